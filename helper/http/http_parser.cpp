// Request heads and body framing as they come off the wire: the parser of
// the helper's HTTP server.
#include "helper/http/http_parser.hpp"

#include "helper/http/http_wire.hpp"

namespace quelvar::http {

using namespace wire;

namespace {

// Whether the bytes can still be the start of a request line: a method of
// token characters, then a space. Only the first bytes are looked at, so that
// a head arriving a byte at a time costs nothing more; what they cannot show
// (a method longer than that) is the parser's to refuse. A TLS handshake or
// any other protocol sent to this port is refused at its first byte instead
// of waiting out the head's time-out.
bool can_begin_request_line(std::string_view data) {
  constexpr size_t LOOKED_AT = 32;
  for (size_t i = 0; i < std::min(data.size(), LOOKED_AT); ++i) {
    if (data[i] == ' ') return i > 0;
    if (!is_tchar(data[i])) return false;
  }
  return true;
}

}  // namespace

// ---- parsing ------------------------------------------------------------------------

ParsedHead parse_request_head(std::string_view head) {
  ParsedHead out;
  auto& req = out.req;
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < head.size()) {
    size_t lf = head.find('\n', start);
    if (lf == std::string_view::npos) lf = head.size();
    std::string_view line = head.substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = lf + 1;
  }
  auto refuse = [&](int status) {
    out.status = status;
    return out;
  };
  if (lines.empty()) return refuse(400);
  const std::string_view line = lines.front();
  if (line.size() > MAX_REQUEST_LINE) return refuse(414);
  // method SP request-target SP HTTP-version, nothing else.
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return refuse(400);
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!is_token(method) || target.empty()) return refuse(400);
  for (char c : target)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return refuse(400);
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !std::isdigit(static_cast<unsigned char>(version[5])) ||
      version[6] != '.' || !std::isdigit(static_cast<unsigned char>(version[7])))
    return refuse(400);
  if (version[5] != '1') return refuse(505);
  req.method = std::string(method);
  req.version = std::string(version);
  req.target = std::string(target);

  if (lines.size() - 1 > MAX_HEADER_FIELDS) return refuse(431);
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view field = lines[i];
    if (field.empty()) return refuse(400);
    if (field.front() == ' ' || field.front() == '\t') return refuse(400);  // obsolete line folding
    const size_t colon = field.find(':');
    if (colon == std::string_view::npos) return refuse(400);
    const std::string_view name = field.substr(0, colon);
    if (!is_token(name)) return refuse(400);  // also a blank before the colon
    const std::string_view value = trim(field.substr(colon + 1));
    for (char c : value)
      if (c == '\0' || c == '\r' || c == '\n') return refuse(400);
    req.headers.emplace(std::string(name), std::string(value));
  }

  // Absolute form: the authority in the target stands for the Host field.
  std::string_view path_query = target;
  if (lower(target.substr(0, std::min<size_t>(7, target.size()))) == "http://") {
    std::string_view rest = target.substr(7);
    const size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    path_query = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    req.headers.erase("Host");
    req.headers.emplace("Host", std::string(authority));
  }
  // HTTP/1.1 requires exactly one Host field.
  const size_t hosts = req.headers.count("Host");
  if (hosts > 1 || (hosts == 0 && req.version == "HTTP/1.1")) return refuse(400);
  const size_t q = path_query.find('?');
  req.path = percent_decode(path_query.substr(0, q));
  if (q != std::string_view::npos) req.query = std::string(path_query.substr(q + 1));
  return out;
}

BodyFraming body_framing(const RequestHead& req) {
  BodyFraming f;
  const auto te = list_values(req, "Transfer-Encoding");
  const size_t cl_fields = req.headers.count("Content-Length");
  if (req.has_header("Transfer-Encoding")) {
    // Both framings at once is how requests get smuggled: refuse.
    if (cl_fields > 0) return f.status = 400, f;
    if (te.size() != 1 || te.front() != "chunked") return f.status = 501, f;
    f.chunked = true;
  } else if (cl_fields > 0) {
    const std::string v = req.get_header_value("Content-Length");
    if (cl_fields > 1 || v.empty() || v.size() > 18 ||
        !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return f.status = 400, f;
    f.length = static_cast<size_t>(std::stoull(v));
  }
  // Compressed bodies would grow past every limit once expanded.
  for (const auto& coding : list_values(req, "Content-Encoding"))
    if (coding != "identity" && f.has_body()) return f.status = 415, f;
  if (req.has_header("Expect") && req.version == "HTTP/1.1") {
    const auto expect = list_values(req, "Expect");
    if (expect.size() != 1 || expect.front() != "100-continue") return f.status = 417, f;
    f.expect_continue = f.has_body();
  }
  return f;
}

// ---- the head's end ------------------------------------------------------------------

HeadScan scan_head(std::string_view data, size_t& scanned) {
  HeadScan out;
  for (size_t i = std::max<size_t>(scanned, 1); i < data.size(); ++i) {
    if (data[i] != '\n') continue;
    // The head ends with an empty line (LF LF, or CR LF CR LF).
    size_t empty_line = std::string_view::npos;
    if (data[i - 1] == '\n') empty_line = i;
    else if (i >= 2 && data[i - 1] == '\r' && data[i - 2] == '\n') empty_line = i - 1;
    if (empty_line == std::string_view::npos) continue;
    if (empty_line > MAX_REQUEST_HEAD) return out.status = 431, out;
    out.complete = true;
    out.length = empty_line;
    out.end = i + 1;
    return out;
  }
  scanned = data.size();
  // A request line may end in CR LF: room for the CR before its LF came.
  const size_t first_lf = data.find('\n');
  if (!can_begin_request_line(data)) out.status = 400;
  else if (first_lf == std::string_view::npos ? data.size() > MAX_REQUEST_LINE + 1 : first_lf > MAX_REQUEST_LINE + 1)
    out.status = 414;
  else if (data.size() > MAX_REQUEST_HEAD) out.status = 431;
  return out;
}

}  // namespace quelvar::http
