/*
 * Turns the request's optional texts and the signer's certificate into the strings a stamp draws.
 * The builders append lines in display order, skip absent parts and share one clock function,
 * which tests can replace through a mutex-guarded override. A caller's own stamp text takes
 * another path: undrawable characters are dropped and percent signs escaped, so that the later
 * template fill returns it unchanged. Font size is estimated from line and character counts, not
 * from glyph widths.
 */
#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "helper/common/local_time.hpp"
#include "helper/common/text.hpp"
#include "helper/common/utf8.hpp"
#include "helper/pdfsign/layout.hpp"
#include "helper/pdfsign/layout_parts.hpp"

// What a stamp says: its lines per style, the date, the characters the
// stamp's font can draw and the font size that fits the rectangle.
namespace quelvar::pdfsign {

namespace {

std::mutex& clock_lock() {
  static std::mutex m;
  return m;
}
std::function<std::tm()>& clock_override() {
  static std::function<std::tm()> f;
  return f;
}

// The override runs with the lock held, so a test clock must not call set_clock: std::mutex is not
// recursive.
std::tm local_now() {
  {
    std::lock_guard<std::mutex> g(clock_lock());
    if (clock_override()) return clock_override()();
  }
  return common::local_time(std::time(nullptr));
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "ó" is C3 B3 and counts once.
size_t code_points(std::string_view s) {
  size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

namespace layout_parts {

// "%d/%m/%Y %H:%M" of the local clock.
std::string stamp_date() {
  std::tm tm = local_now();
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%d/%m/%Y %H:%M", &tm);
  return std::string(buf, n);
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

void add_if(std::vector<std::string>& lines, const std::string& line) {
  if (!line.empty()) lines.push_back(line);
}

// A name in the request wins over the certificate's. The result can be empty, which is why the
// callers that build lines pass it through add_if.
std::string signer_of(const Texts& t, const token::cert_info& cert) {
  return t.signer_name ? *t.signer_name : cert.common_name;
}

std::string default_stamp_text(const std::string& signer) {
  std::vector<std::string> lines{"Firmado digitalmente por:"};
  add_if(lines, signer);
  lines.push_back("Fecha: " + stamp_date());
  return join_lines(lines);
}

std::string full_text(const Texts& t, const token::cert_info& cert, bool show_date) {
  std::vector<std::string> lines{"Firmado digitalmente por:"};
  add_if(lines, signer_of(t, cert));
  if (!cert.cuit.empty()) lines.push_back("CUIT: " + cert.cuit);
  if (!cert.email.empty()) lines.push_back("Email: " + cert.email);
  if (show_date) lines.push_back("Fecha: " + stamp_date());
  if (t.reason) lines.push_back("Motivo: " + *t.reason);
  if (t.location) lines.push_back("Ubicación: " + *t.location);
  return join_lines(lines);
}

std::string compact_text(const Texts& t, const token::cert_info& cert, bool show_date) {
  std::string line = signer_of(t, cert);
  if (show_date) line += " \u00B7 " + stamp_date();
  return line;
}

// The lines after the signer's in a LOGO stamp.
void logo_tail(std::vector<std::string>& lines, const Texts& t, bool show_date) {
  if (t.reason) lines.push_back(*t.reason);
  if (show_date) lines.push_back(stamp_date());
  if (t.location) lines.push_back(*t.location);
}

}  // namespace layout_parts

std::string _sanitize_stamp_text(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const common::CodePoint cp = common::utf8_code_point(text, i);
    if (cp.length == 0) {
      ++i;  // not UTF-8: the byte is left out
      continue;
    }
    // The stamp is drawn from Latin-1, so "ñ" (U+00F1) stays and "€" (U+20AC) is dropped. The kept
    // characters remain UTF-8.
    if (cp.value <= 0xFF) out.append(text, i, cp.length);
    i += cp.length;
  }
  return out;
}

int _fit_font_size(const std::string& text, double box_w, double box_h, int style_max, int ref_chars) {
  const std::string t = common::trim(text);
  if (t.empty()) return 8;
  size_t lines = 0, longest = 0, start = 0;
  while (start <= t.size()) {
    size_t nl = t.find('\n', start);
    if (nl == std::string::npos) nl = t.size();
    ++lines;
    longest = std::max(longest, code_points(std::string_view(t).substr(start, nl - start)));
    start = nl + 1;
  }
  // The counts are raised to the style's minimums, so short texts do not get oversized letters.
  // Two lines, the longest of 25 characters, in a 200 x 60 box with style_max 3 and ref_chars 20
  // give L = 3 and C = 25: 60 / 7.6 = 7.9 by height, 200 / 16.5 = 12.1 by width, so the size is 7.
  const double L = static_cast<double>(std::max<size_t>(lines, static_cast<size_t>(style_max)));
  const double C = static_cast<double>(std::max<size_t>(longest, static_cast<size_t>(ref_chars)));
  const double by_height = box_h / (L * 2.2 + 1.0);
  const double by_width = box_w / std::max(1.0, C * 0.66);
  const double size = std::clamp(std::min(by_height, by_width), 6.0, 28.0);
  return static_cast<int>(size);
}

std::string stamp_template(const std::optional<std::string>& stamp_text) {
  if (!stamp_text || stamp_text->empty()) return "";
  std::string t = _sanitize_stamp_text(*stamp_text);
  // A text with a placeholder is already a template and keeps its percent signs. In any other text
  // each one is doubled: "50%" becomes "50%%", which the template fill turns back into "50%".
  if (t.find("%(signer)s") != std::string::npos || t.find("%(ts)s") != std::string::npos) return t;
  std::string out;
  out.reserve(t.size());
  for (char c : t) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

namespace testing {
// An empty function brings the real clock back, since local_now tests the override before calling
// it.
void set_clock(std::function<std::tm()> clock) {
  std::lock_guard<std::mutex> g(clock_lock());
  clock_override() = std::move(clock);
}
}  // namespace testing

}  // namespace quelvar::pdfsign
