// Multipart forms: the Content-Type's boundary and the body, as the form
// endpoints receive them. The input's first byte picks the way in:
//   0-1  Form::parse alone: every part is a view inside the body, file() and
//        text() give parts of the kind they name, at most 256 parts;
//   2    a well-formed form built from the input: parse gives back exactly
//        the parts it was built from;
//   3-7  the whole request through the helper's application to /sign-pdf,
//        /encrypt, /decrypt, /sign-and-encrypt or /decrypt-sign-encrypt
//        (no token module on the machine: the handlers stop at "no token").
// The rest of the input is the Content-Type value up to the first newline,
// then the body.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "helper/common/text.hpp"
#include "helper/http/form.hpp"

namespace {

using quelvar::http::Form;
using quelvar::http::FormPart;

void check_views(const Form& form, std::string_view body) {
  if (form.parts().size() > 256) fuzz::finding("more than 256 parts");
  for (const FormPart& p : form.parts()) {
    if (p.data.empty()) continue;
    if (p.data.data() < body.data() || p.data.data() + p.data.size() > body.data() + body.size())
      fuzz::finding("a part's data lies outside the body");
    const FormPart* f = form.file(p.name);
    if (f && (!f->is_file() || f->name != p.name)) fuzz::finding("file() gave a part of another kind or name");
    if (auto t = form.text(p.name); t && p.is_file() && !form.file(p.name)) fuzz::finding("text() of a file part");
  }
}

// Draws values from the input's bytes, zeros once they run out (the replay
// build has no libFuzzer headers, so no FuzzedDataProvider).
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
  bool flag() { return byte() & 1; }
  size_t in_range(size_t lo, size_t hi) { return lo + (static_cast<size_t>(byte()) << 8 | byte()) % (hi - lo + 1); }
  std::string text(size_t max) {
    const size_t n = std::min<size_t>(in_range(0, max), static_cast<size_t>(end_ - p_));
    std::string s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return s;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// Bytes allowed in a boundary (RFC 2046 bchars, without the blank).
constexpr std::string_view BCHARS = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ'()+_,-./:=?";

std::string field_text(Bytes& in, size_t max) {
  std::string s = in.text(max);
  std::string out;
  for (unsigned char c : quelvar::common::bytes_of(s))
    if (c >= 0x20 && c != 0x7F) out += static_cast<char>(c);
  return out;
}

std::string quote_param(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

constexpr const char* CONTENT_TYPES[] = {"application/pdf", "application/octet-stream", "text/plain"};

struct Built {
  std::string name;
  std::optional<std::string> filename;
  std::string content_type;
  std::string data;
};

void round_trip(Bytes& in) {
  std::string boundary;
  const size_t blen = in.in_range(1, 70);
  for (size_t i = 0; i < blen; ++i) boundary += BCHARS[in.in_range(0, BCHARS.size() - 1)];
  const bool quote_boundary = in.flag();
  const std::string content_type =
      std::string(in.flag() ? "multipart/form-data" : "Multipart/Form-Data") + "; boundary=" +
      (quote_boundary ? quote_param(boundary) : boundary);
  const std::string delimiter = "\r\n--" + boundary;

  std::vector<Built> parts(in.in_range(0, 8));
  std::string body = in.flag() ? "" : "preamble " + field_text(in, 16) + "\r\n";
  body += "--" + boundary;
  for (auto& p : parts) {
    p.name = field_text(in, 24);
    if (in.flag()) p.filename = field_text(in, 24);
    if (in.flag()) p.content_type = std::string(CONTENT_TYPES[in.in_range(0, 2)]);
    p.data = in.text(512);
    if ((p.data + "\r\n").find(delimiter) != std::string::npos) return;  // not a form this body can carry
    body += "\r\nContent-Disposition: form-data; name=" + quote_param(p.name);
    if (p.filename) body += "; filename=" + quote_param(*p.filename);
    if (!p.content_type.empty()) body += "\r\nContent-Type: " + p.content_type;
    body += "\r\n\r\n" + p.data + delimiter;
  }
  body += "--\r\n";

  const Form form = Form::parse(body, content_type);
  check_views(form, body);
  if (form.parts().size() != parts.size()) fuzz::finding("a well-formed form lost or gained parts");
  for (size_t i = 0; i < parts.size(); ++i) {
    const FormPart& got = form.parts()[i];
    if (got.name != parts[i].name || got.filename != parts[i].filename ||
        got.content_type != parts[i].content_type || got.data != parts[i].data)
      fuzz::finding("a part of a well-formed form came back changed");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned mode = data[0] % 8;
  if (mode == 2) {
    Bytes in(data + 1, size - 1);
    round_trip(in);
    return 0;
  }
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t nl = rest.find('\n');
  const std::string_view content_type = rest.substr(0, nl);
  const std::string_view body = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  if (mode < 2) {
    // A copy of exactly the body's size, so that ASan sees any read past it.
    std::vector<char> held(body.begin(), body.end());
    const std::string_view view(held.data(), held.size());
    check_views(Form::parse(view, content_type), view);
    return 0;
  }
  static const char* const PATHS[] = {"/sign-pdf", "/encrypt", "/decrypt", "/sign-and-encrypt", "/decrypt-sign-encrypt"};
  fuzz::dispatch_and_check(fuzz::post(PATHS[mode - 3], content_type, body));
  return 0;
}
