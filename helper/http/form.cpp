#include "helper/http/form.hpp"

#include <algorithm>
#include <cstring>
#include <functional>

namespace quelvar::http {

namespace {

// Bounds on what a form may make us keep track of; a browser form of this
// system has half a dozen parts with short heads.
constexpr size_t MAX_PARTS = 256;
constexpr size_t MAX_PART_HEAD = 16 * 1024;
constexpr size_t MAX_BOUNDARY = 70;  // RFC 2046

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower_ascii(x) == lower_ascii(y);
         });
}

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Parameters of a header value such as `form-data; name="a"; filename="b.pdf"`
// or `multipart/form-data; boundary=xyz`. Calls `on(name, value)` for each;
// quoted values may hold backslash escapes.
void for_each_param(std::string_view value, const std::function<void(std::string_view, std::string)>& on) {
  size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    size_t eq = value.find_first_of("=;", i);
    if (eq == std::string_view::npos || value[eq] == ';') {
      i = eq;
      continue;
    }
    std::string_view name = trim(value.substr(i, eq - i));
    size_t j = eq + 1;
    while (j < value.size() && (value[j] == ' ' || value[j] == '\t')) ++j;
    std::string v;
    if (j < value.size() && value[j] == '"') {
      ++j;
      while (j < value.size() && value[j] != '"') {
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        v.push_back(value[j++]);
      }
      if (j < value.size()) ++j;  // closing quote
      i = value.find(';', j);
    } else {
      size_t end = value.find(';', j);
      v = std::string(trim(value.substr(j, end == std::string_view::npos ? std::string_view::npos : end - j)));
      i = end;
    }
    on(name, std::move(v));
  }
}

std::string media_type(std::string_view content_type) {
  std::string_view t = trim(content_type.substr(0, content_type.find(';')));
  std::string out(t);
  std::transform(out.begin(), out.end(), out.begin(), lower_ascii);
  return out;
}

// Reads one part's head (the lines before the blank line) into `part`.
// False when the head is malformed or lacks a form-data disposition.
bool read_part_head(std::string_view head, FormPart& part) {
  bool disposition = false;
  while (!head.empty()) {
    size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view name = trim(line.substr(0, colon));
    std::string_view value = trim(line.substr(colon + 1));
    if (iequals(name, "Content-Disposition")) {
      if (!iequals(trim(value.substr(0, value.find(';'))), "form-data")) return false;
      disposition = true;
      for_each_param(value, [&](std::string_view key, std::string v) {
        if (iequals(key, "name")) {
          part.name = std::move(v);
        } else if (iequals(key, "filename")) {
          part.filename = std::move(v);
        }
      });
    } else if (iequals(name, "Content-Type")) {
      part.content_type = std::string(value);
    }
  }
  return disposition;
}

// The first `delimiter` at or after `from`, or npos. The delimiter begins
// with CR: memchr (vectorised) skips to each CR, which in binary data comes
// about once in 256 bytes; this beats a Horspool search on a 50 MiB file.
size_t find_delimiter(std::string_view body, std::string_view delimiter, size_t from) {
  const char* p = body.data() + std::min(from, body.size());
  const char* const end = body.data() + body.size();
  while (static_cast<size_t>(end - p) >= delimiter.size()) {
    p = static_cast<const char*>(std::memchr(p, delimiter[0], static_cast<size_t>(end - p) - delimiter.size() + 1));
    if (!p) break;
    if (std::memcmp(p, delimiter.data(), delimiter.size()) == 0) return static_cast<size_t>(p - body.data());
    ++p;
  }
  return std::string_view::npos;
}

}  // namespace

Form Form::parse(std::string_view body, std::string_view content_type) {
  Form form;
  if (media_type(content_type) != "multipart/form-data") return form;
  std::string boundary;
  for_each_param(content_type, [&](std::string_view key, std::string v) {
    if (iequals(key, "boundary")) boundary = std::move(v);
  });
  if (boundary.empty() || boundary.size() > MAX_BOUNDARY) return form;

  const std::string first = "--" + boundary;
  const std::string delimiter = "\r\n--" + boundary;

  // The first boundary may open the body or follow a preamble.
  size_t pos;
  if (body.substr(0, first.size()) == first) {
    pos = first.size();
  } else {
    const size_t at = find_delimiter(body, delimiter, 0);
    if (at == std::string_view::npos) return form;
    pos = at + delimiter.size();
  }

  std::vector<FormPart> parts;
  while (true) {
    // After a boundary: "--" closes the form, CRLF opens a part (transport
    // padding of blanks is allowed before it).
    if (body.substr(pos, 2) == "--") break;
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) != "\r\n") return Form();
    pos += 2;

    // Every part names itself in a Content-Disposition head line.
    if (body.substr(pos, 2) == "\r\n") return Form();
    size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos || head_end - pos > MAX_PART_HEAD) return Form();
    FormPart part;
    if (!read_part_head(body.substr(pos, head_end - pos), part)) return Form();
    size_t data_start = head_end + 4;

    const size_t data_end = find_delimiter(body, delimiter, data_start);
    if (data_end == std::string_view::npos) return Form();  // a form that never closes is not a form
    part.data = body.substr(data_start, data_end - data_start);
    if (parts.size() == MAX_PARTS) return Form();
    parts.push_back(std::move(part));
    pos = data_end + delimiter.size();
  }
  form.parts_ = std::move(parts);
  return form;
}

Form Form::read(Request& req) { return parse(req.body(), req.header("Content-Type")); }

const FormPart* Form::file(std::string_view name) const {
  for (const auto& p : parts_) {
    if (p.name == name && p.is_file()) return &p;
  }
  return nullptr;
}

std::optional<std::string_view> Form::text(std::string_view name) const {
  for (const auto& p : parts_) {
    if (p.name == name && !p.is_file()) return p.data;
  }
  return std::nullopt;
}

std::string_view Form::text_or_empty(std::string_view name) const { return text(name).value_or(std::string_view()); }

}  // namespace quelvar::http
