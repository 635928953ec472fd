#include "helper/pdfsign/layout.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "helper/common/base64.hpp"
#include "helper/common/failure_trace.hpp"
#include "helper/common/local_time.hpp"
#include "helper/common/text.hpp"
#include "helper/common/utf8.hpp"
#include "helper/common/log_line.hpp"
#include "helper/pdfsign/engine.hpp"

namespace quelvar::pdfsign {

using nlohmann::json;

namespace {

std::mutex& clock_lock() {
  static std::mutex m;
  return m;
}
std::function<std::tm()>& clock_override() {
  static std::function<std::tm()> f;
  return f;
}

std::tm local_now() {
  {
    std::lock_guard<std::mutex> g(clock_lock());
    if (clock_override()) return clock_override()();
  }
  return common::local_time(std::time(nullptr));
}

// "%d/%m/%Y %H:%M" of the local clock.
std::string stamp_date() {
  std::tm tm = local_now();
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%d/%m/%Y %H:%M", &tm);
  return std::string(buf, n);
}

std::string upper_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// null, false, 0 and "": the values that count as an absent key.
bool is_absent_value(const json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v.get<double>() == 0.0;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  return false;
}

// The truth value of a JSON value, as "show_date" reads it.
bool truth(const json& v) {
  if (is_absent_value(v)) return false;
  return true;
}

const json* find_key(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A text key, trimmed; none when absent or blank.
std::optional<std::string> read_text(const json& app, const char* key) {
  const json* v = find_key(app, key);
  if (!v || is_absent_value(*v)) return std::nullopt;
  if (!v->is_string()) throw AppearanceError(std::string("appearance: \"") + key + "\" debe ser texto");
  std::string t = common::trim(v->get<std::string>());
  if (t.empty()) return std::nullopt;
  return t;
}

// "default_style", upper-cased; none when absent.
std::optional<std::string> read_style(const json& app) {
  const json* v = find_key(app, "default_style");
  if (!v || is_absent_value(*v)) return std::nullopt;
  if (!v->is_string()) throw AppearanceError("appearance: \"default_style\" debe ser texto");
  return upper_ascii(v->get<std::string>());
}

[[noreturn]] void bad_number(const char* key, const char* what) {
  throw AppearanceError(std::string("appearance: \"") + key + "\" no es " + what);
}

double to_real(const json& v, const char* key) {
  double d = 0;
  if (v.is_boolean()) {
    d = v.get<bool>() ? 1 : 0;
  } else if (v.is_number()) {
    d = v.get<double>();
  } else if (v.is_string()) {
    const std::string t = common::trim(v.get<std::string>());
    char* end = nullptr;
    d = t.empty() ? 0 : std::strtod(t.c_str(), &end);
    if (t.empty() || end != t.c_str() + t.size()) bad_number(key, "un número");
  } else {
    bad_number(key, "un número");
  }
  if (!std::isfinite(d)) bad_number(key, "un número finito");
  return d;
}

long long to_whole(const json& v, const char* key) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  // A whole number past the range of long long lies beyond any page: it is
  // held at the largest value (the PDF layer then refuses the page) rather
  // than wrapped round to a negative one, which would become the first page.
  if (v.is_number_unsigned()) return static_cast<long long>(std::min<std::uint64_t>(v.get<std::uint64_t>(), LLONG_MAX));
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d) || std::fabs(d) > 9e15) bad_number(key, "un número entero");
    return static_cast<long long>(std::trunc(d));
  }
  if (v.is_string()) {
    const std::string t = common::trim(v.get<std::string>());
    size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
    if (i == t.size() || t.size() - i > 15) bad_number(key, "un número entero");
    for (size_t k = i; k < t.size(); ++k)
      if (t[k] < '0' || t[k] > '9') bad_number(key, "un número entero");
    return std::strtoll(t.c_str(), nullptr, 10);
  }
  bad_number(key, "un número entero");
}

double required_real(const json& app, const char* key) {
  const json* v = find_key(app, key);
  if (!v) throw AppearanceError(std::string("appearance: falta \"") + key + "\" junto a \"x\"");
  return to_real(*v, key);
}

double page_dimension(const json& app, const char* key, double fallback) {
  const json* v = find_key(app, key);
  if (!v || is_absent_value(*v)) return fallback;
  return to_real(*v, key);
}

bool show_date_of(const json& app) {
  const json* v = find_key(app, "show_date");
  return !v || truth(*v);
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

struct Texts {
  std::optional<std::string> signer_name, reason, location, extra_text;
  bool any() const { return signer_name || reason || location || extra_text; }
};

Texts read_texts(const json& app) {
  Texts t;
  t.signer_name = read_text(app, "signer_name");
  t.reason = read_text(app, "reason");
  t.location = read_text(app, "location");
  t.extra_text = read_text(app, "extra_text");
  return t;
}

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

void record_reason_location(appearance_layout& l, const Texts& t) {
  if (t.reason) l.reason_text = *t.reason;
  if (t.location) l.location_text = *t.location;
}

bool is_known_style(const std::string& s) {
  return s == "DEFAULT" || s == "COMPACT" || s == "FULL" || s == "LOGO";
}

// The page as the reader sees it: the visible box turned by /Rotate.
// Displayed coordinates (u, v) run right and up from the corner the reader
// sees as lower left.
struct PageFrame {
  pdf::Rect box{0, 0, A4_WIDTH, A4_HEIGHT};  // visible box, page space
  int rotation = 0;

  bool turned() const { return rotation == 90 || rotation == 270; }
  double width() const { return turned() ? box.y2 - box.y1 : box.x2 - box.x1; }
  double height() const { return turned() ? box.x2 - box.x1 : box.y2 - box.y1; }

  // A displayed point in page space.
  void to_page(double u, double v, double& x, double& y) const {
    switch (rotation) {
      case 90: x = box.x2 - v, y = box.y1 + u; break;
      case 180: x = box.x2 - u, y = box.y2 - v; break;
      case 270: x = box.x1 + v, y = box.y2 - u; break;
      default: x = box.x1 + u, y = box.y1 + v; break;
    }
  }
  // A page-space point in displayed coordinates.
  void to_display(double x, double y, double& u, double& v) const {
    switch (rotation) {
      case 90: u = y - box.y1, v = box.x2 - x; break;
      case 180: u = box.x2 - x, v = box.y2 - y; break;
      case 270: u = box.y2 - y, v = x - box.x1; break;
      default: u = x - box.x1, v = y - box.y1; break;
    }
  }
  // A displayed rectangle (u, v, w, h) in page space, as the layout's x, y,
  // wd, ht.
  void place(appearance_layout& l, double u, double v, double w, double h) const {
    double xa = 0, ya = 0, xb = 0, yb = 0;
    to_page(u, v, xa, ya);
    to_page(u + w, v + h, xb, yb);
    l.x = std::min(xa, xb);
    l.y = std::min(ya, yb);
    l.wd = std::fabs(xb - xa);
    l.ht = std::fabs(yb - ya);
    l.rotation = rotation;
  }
  pdf::Rect display_rect(const pdf::Rect& r) const {
    double ua = 0, va = 0, ub = 0, vb = 0;
    to_display(r.x1, r.y1, ua, va);
    to_display(r.x2, r.y2, ub, vb);
    return {std::min(ua, ub), std::min(va, vb), std::max(ua, ub), std::max(va, vb)};
  }
};

// The frame of a page; an A4 page upright when the document cannot say.
PageFrame frame_of(const pdf::Document& doc, long long page_idx) {
  PageFrame f;
  if (page_idx < 0) return f;
  try {
    const pdf::Rect box = doc.visible_box(static_cast<size_t>(page_idx));
    if (std::isfinite(box.x1) && std::isfinite(box.y1) && std::isfinite(box.x2) && std::isfinite(box.y2) &&
        box.x2 - box.x1 > 0 && box.y2 - box.y1 > 0)
      f.box = box;
    f.rotation = doc.rotation(static_cast<size_t>(page_idx));
  } catch (...) {
  }
  return f;
}

constexpr double EDGE = 30;  // from the right and bottom edges of the visible box
constexpr double GAP = 8;    // between stacked stamps

bool overlaps(const pdf::Rect& a, const pdf::Rect& b) {
  return a.x1 < b.x2 && b.x1 < a.x2 && a.y1 < b.y2 && b.y1 < a.y2;
}

// Automatic placement's rectangle for a style, at the bottom right of the
// page as the reader sees it, above the signature widgets already there:
// 30 points from the right and bottom edges of the visible box, 8 points
// apart. A column that is full starts a new one to its left. A box too
// small for the style gets a smaller stamp of the same proportions and
// smaller edges. When the document cannot list its widgets, the stamps are
// stacked by the number of signature fields.
void place_automatic(appearance_layout& l, const std::string& style, const pdf::Document& doc) {
  double wd = 250, ht = 58;
  if (style == "COMPACT") wd = 200, ht = 35;
  else if (style == "FULL") wd = 260, ht = 100;
  else if (style == "LOGO") wd = 220, ht = 80;

  const PageFrame frame = frame_of(doc, l.page_idx);
  const double W = frame.width(), H = frame.height();
  double edge = EDGE;
  if (wd + 2 * EDGE > W || ht + 2 * EDGE > H) {
    edge = std::min({EDGE, W / 10, H / 10});
    const double scale = std::min({1.0, (W - 2 * edge) / wd, (H - 2 * edge) / ht});
    wd *= scale;
    ht *= scale;
    core::log_line("[helper] Página de " + std::to_string(static_cast<int>(W)) + "x" + std::to_string(static_cast<int>(H)) +
              " pt: sello reducido a " + std::to_string(static_cast<int>(wd)) + "x" +
              std::to_string(static_cast<int>(ht)));
  }

  std::optional<std::vector<pdf::Rect>> widgets;
  if (l.page_idx >= 0) {
    try {
      widgets = doc.signature_widgets(static_cast<size_t>(l.page_idx));
    } catch (...) {
    }
  }
  if (!widgets) {
    const double n = static_cast<double>(_count_existing_signatures(doc));
    frame.place(l, W - wd - edge, edge + n * (ht + GAP), wd, ht);
    return;
  }
  std::vector<pdf::Rect> taken;
  for (const auto& w : *widgets) taken.push_back(frame.display_rect(w));

  // Column by column from the right: above the highest widget the column
  // meets.
  double right = W - edge;
  while (right - wd >= -1e-9) {
    const double x = right - wd;
    double y = edge;
    double left_of_column = x;
    for (const auto& t : taken) {
      if (t.x1 < x + wd && x < t.x2) {
        y = std::max(y, t.y2 + GAP);
        left_of_column = std::min(left_of_column, t.x1);
      }
    }
    if (y + ht <= H + 1e-9) {
      frame.place(l, x, y, wd, ht);
      return;
    }
    right = left_of_column - GAP;
  }
  // Every column is full up to the top: the lowest free place that overlaps
  // nothing, scanning from the bottom right.
  for (double x = W - edge - wd; x >= -1e-9; x -= GAP) {
    for (double y = edge; y + ht <= H + 1e-9; y += GAP) {
      const pdf::Rect r{x, y, x + wd, y + ht};
      bool free = true;
      for (const auto& t : taken) free = free && !overlaps(r, t);
      if (free) {
        frame.place(l, x, y, wd, ht);
        return;
      }
    }
  }
  core::log_line("[helper] La página no tiene lugar libre para otro sello: lo pongo abajo a la derecha, sobre los demás");
  frame.place(l, W - edge - wd, edge, wd, ht);
}

long long last_page_idx(const pdf::Document& doc) {
  std::optional<long long> count;
  try {
    count = doc.declared_page_count();
  } catch (...) {
  }
  if (!count) return 0;
  std::optional<size_t> real;
  try {
    real = doc.real_page_count();
  } catch (...) {
  }
  // A page tree whose /Count disagrees with the pages it really holds: the
  // last real page.
  if (real && *real > 0 && static_cast<long long>(*real) != *count) {
    core::log_line("[helper] El árbol de páginas declara /Count " + std::to_string(*count) + " pero tiene " +
              std::to_string(*real) + " página(s): uso la última");
    return static_cast<long long>(*real) - 1;
  }
  return *count - 1;
}

void layout_custom(appearance_layout& l, const json& app, const token::cert_info& cert, const pdf::Document& doc) {
  const json* page = find_key(app, "page");
  const long long page_no = page ? to_whole(*page, "page") : 1;
  l.page_idx = page_no < 1 ? 0 : page_no - 1;  // no "page_no - 1" below the range
  l.x = to_real(*find_key(app, "x"), "x");
  l.y = required_real(app, "y");
  l.wd = required_real(app, "w");
  l.ht = required_real(app, "h");

  // Measured from the lower-left corner of the visible box as the reader
  // sees it.
  const PageFrame frame = frame_of(doc, l.page_idx);
  const std::string style = read_style(app).value_or("");
  if (is_known_style(style)) {
    l.active_style = style;
    core::log_line("[helper] Posición custom + style=" + l.active_style);
  }

  if (l.active_style != "DEFAULT") {
    for (const auto& m : STYLE_MIN) {
      if (l.active_style != m.style) continue;
      l.wd = std::max(l.wd, m.w);
      l.ht = std::max(l.ht, m.h);
    }
    const double pw = page_dimension(app, "page_width", frame.width());
    const double ph = page_dimension(app, "page_height", frame.height());
    if (l.x + l.wd > pw) l.x = std::max(0.0, pw - l.wd);
    if (l.y + l.ht > ph) l.y = std::max(0.0, ph - l.ht);
    if (l.x < 0) l.x = 0;
    if (l.y < 0) l.y = 0;
  }
  frame.place(l, l.x, l.y, l.wd, l.ht);

  const Texts t = read_texts(app);
  if (l.active_style == "FULL") {
    l.stamp_text = full_text(t, cert, show_date_of(app));
    record_reason_location(l, t);
  } else if (l.active_style == "COMPACT") {
    l.stamp_text = compact_text(t, cert, show_date_of(app));
  } else if (l.active_style == "LOGO") {
    std::vector<std::string> lines;
    add_if(lines, signer_of(t, cert));
    logo_tail(lines, t, show_date_of(app));
    l.stamp_text = join_lines(lines);
    record_reason_location(l, t);
  } else if (!t.any()) {
    l.stamp_text = default_stamp_text(cert.common_name);
  } else {
    std::vector<std::string> lines;
    if (t.signer_name) lines.push_back(*t.signer_name);
    if (show_date_of(app)) lines.push_back(stamp_date());
    if (t.reason) lines.push_back("Motivo: " + *t.reason);
    if (t.location) lines.push_back(*t.location);
    if (t.extra_text) {
      size_t start = 0;
      const std::string& extra = *t.extra_text;
      while (start <= extra.size()) {
        size_t nl = extra.find('\n', start);
        if (nl == std::string::npos) nl = extra.size();
        add_if(lines, common::trim(extra.substr(start, nl - start)));
        start = nl + 1;
      }
    }
    l.stamp_text = join_lines(lines);
    record_reason_location(l, t);
  }
}

// Automatic placement reads only the keys that its style shows: a malformed
// "extra_text" (or, for COMPACT, "reason") does not fail a stamp that never
// uses it.
void layout_automatic(appearance_layout& l, const json& app, const std::string& style,
                      const token::cert_info& cert, const pdf::Document& doc) {
  l.page_idx = last_page_idx(doc);
  l.active_style = style;
  place_automatic(l, style, doc);
  Texts t;
  if (style == "FULL") {
    t.signer_name = read_text(app, "signer_name");
    t.reason = read_text(app, "reason");
    t.location = read_text(app, "location");
    l.stamp_text = full_text(t, cert, show_date_of(app));
    record_reason_location(l, t);
  } else if (style == "COMPACT") {
    t.signer_name = read_text(app, "signer_name");
    l.stamp_text = compact_text(t, cert, show_date_of(app));
  } else if (style == "LOGO") {
    // The first line is always there: the name as sent when it is a
    // non-empty value (blanks included), trimmed afterwards.
    const json* sent = find_key(app, "signer_name");
    const bool given = sent && !is_absent_value(*sent);
    if (given && !sent->is_string()) throw AppearanceError("appearance: \"signer_name\" debe ser texto");
    const std::string first = given ? sent->get<std::string>() : cert.common_name;
    t.reason = read_text(app, "reason");
    t.location = read_text(app, "location");
    std::vector<std::string> lines{common::trim(first)};
    logo_tail(lines, t, show_date_of(app));
    l.stamp_text = join_lines(lines);
  } else {
    t.signer_name = read_text(app, "signer_name");
    l.stamp_text = default_stamp_text(signer_of(t, cert));
  }
}

size_t code_points(std::string_view s) {
  size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// The logo of the appearance, when it carries one and the style uses it.
std::optional<pdf::RasterImage> read_logo(const json& appearance, const appearance_layout& layout) {
  if (!appearance.is_object()) return std::nullopt;
  const json* v = find_key(appearance, "image_base64");
  if (!v || !truth(*v)) return std::nullopt;
  if (layout.active_style != "LOGO") {
    core::log_line("[helper] Imagen recibida pero estilo=" + layout.active_style + " (no LOGO) → ignorada");
    return std::nullopt;
  }
  try {
    common::TraceStep step("lectura del logo");
    if (!v->is_string()) throw std::runtime_error("image_base64 no es texto");
    const std::string& text = v->get_ref<const std::string&>();
    const size_t comma = text.find(',');
    std::string bytes = decode_base64_lenient(comma == std::string::npos ? text : text.substr(comma + 1));
    pdf::RasterImage img = pdf::open_image(bytes);
    core::log_line("[helper] Imagen decodificada para LOGO: (" + std::to_string(img.width) + ", " +
              std::to_string(img.height) + ")");
    return img;
  } catch (const std::exception& e) {
    core::log_line(std::string("[helper] No pude parsear image_base64: ") + e.what());
    return std::nullopt;
  }
}

}  // namespace

style_ref style_ref_of(const std::string& active_style) {
  for (const auto& r : STYLE_REF)
    if (active_style == r.style) return r;
  return STYLE_REF_OTHER;
}

bool is_empty_appearance(const json& a) {
  if (is_absent_value(a)) return true;
  if (a.is_array() || a.is_object()) return a.empty();
  return false;
}

appearance_layout _layout_appearance(const json& appearance, const std::optional<sig_position>& position,
                                     const token::cert_info& cert, const pdf::Document& doc) {
  common::TraceStep step("_layout_appearance");
  const bool present = !is_empty_appearance(appearance);
  if (present && !appearance.is_object())
    throw AppearanceError("appearance debe ser un objeto JSON, no " + std::string(appearance.type_name()));

  appearance_layout l;
  if (present && appearance.contains("x")) {
    layout_custom(l, appearance, cert, doc);
    return l;
  }
  if (present) {
    if (auto style = read_style(appearance)) {
      layout_automatic(l, appearance, *style, cert, doc);
      return l;
    }
  }
  if (position) {
    l.page_idx = position->page_idx;
    l.x = position->x;
    l.y = position->y;
    l.wd = position->w;
    l.ht = position->h;
    return l;
  }
  l.page_idx = last_page_idx(doc);
  place_automatic(l, "DEFAULT", doc);
  l.stamp_text = default_stamp_text(cert.common_name);
  return l;
}

std::optional<std::string> _named_style(const json& appearance) { return read_style(appearance); }

size_t _count_existing_signatures(const pdf::Document& doc) noexcept {
  try {
    return doc.signature_field_count();
  } catch (...) {
    return 0;
  }
}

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
  if (t.find("%(signer)s") != std::string::npos || t.find("%(ts)s") != std::string::npos) return t;
  std::string out;
  out.reserve(t.size());
  for (char c : t) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

std::string decode_base64_lenient(const std::string& text) {
  // White space, line breaks and other ASCII outside the alphabet are
  // skipped; what is left must be strict Base64.
  std::string kept;
  kept.reserve(text.size());
  for (char ch : text) {
    if (static_cast<unsigned char>(ch) >= 0x80) throw common::Base64Error("base64 inválido: carácter fuera de ASCII");
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '+' || ch == '/' ||
        ch == '=')
      kept += ch;
  }
  std::string why;
  std::optional<std::string> bytes = common::base64_decode(kept, &why);
  if (!bytes) throw common::Base64Error("base64 inválido: " + why);
  return std::move(*bytes);
}

std::optional<pdf::StampStyle> _build_stamp_style(const json& appearance, const appearance_layout& layout) noexcept {
  try {
    std::optional<pdf::RasterImage> logo = read_logo(appearance, layout);
    const bool has_text = layout.stamp_text && !layout.stamp_text->empty();
    if (!has_text && !logo) return std::nullopt;
    try {
      common::TraceStep step("_build_stamp_style");
      pdf::StampStyle style;
      const std::string tmpl = stamp_template(layout.stamp_text);
      const style_ref ref = style_ref_of(layout.active_style);
      const bool turned = layout.rotation == 90 || layout.rotation == 270;
      style.font_size = _fit_font_size(tmpl, turned ? layout.ht : layout.wd, turned ? layout.wd : layout.ht,
                                       ref.style_max, ref.ref_chars);
      style.text = tmpl.empty() ? " " : tmpl;
      if (layout.active_style == "LOGO" && logo) {
        try {
          common::TraceStep image_step("logo como imagen PDF");
          style.background = pdf::make_pdf_image(*logo);
          style.background_opacity = 0.25;
          style.border_width = 1;
          core::log_line("[helper] LOGO dibujado como fondo del propio sello, opacidad 0.25");
        } catch (const std::exception& e) {
          core::log_line(std::string("[helper] LOGO background falló: ") + e.what());
          core::log_line(common::take_failure_trace(e));
          style.background.reset();
          style.border_width.reset();
        }
      }
      return style;
    } catch (const std::exception& e) {
      core::log_line(std::string("[helper] No pude armar el estilo del sello: ") + e.what());
      return std::nullopt;
    }
  } catch (...) {
    return std::nullopt;
  }
}

namespace testing {
void set_clock(std::function<std::tm()> clock) {
  std::lock_guard<std::mutex> g(clock_lock());
  clock_override() = std::move(clock);
}
}  // namespace testing

}  // namespace quelvar::pdfsign
