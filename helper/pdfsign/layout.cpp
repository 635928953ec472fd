#include "helper/pdfsign/layout.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "helper/common/failure_trace.hpp"
#include "helper/common/text.hpp"
#include "helper/common/log_line.hpp"
#include "helper/pdfsign/layout_parts.hpp"

// The appearance request: reading its keys, choosing how the stamp is placed,
// and putting the stamp's texts and reason and location together.
namespace quelvar::pdfsign {

using nlohmann::json;

namespace layout_parts {

// null, false, 0 and "": the values that count as an absent key.
bool is_absent_value(const json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v.get<double>() == 0.0;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  // Arrays and objects count as present even when empty, so "reason": [] is refused by read_text
  // as not being text, while "reason": 0 passes as absent.
  return false;
}

// The truth value of a JSON value, as "show_date" reads it.
bool truth(const json& v) {
  if (is_absent_value(v)) return false;
  return true;
}

// The pointer refers into obj and holds only while obj lives unchanged.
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

// Reads all four keys, so in a custom placement a wrong type in one of them fails the layout even
// if the style does not show it.
Texts read_texts(const json& app) {
  Texts t;
  t.signer_name = read_text(app, "signer_name");
  t.reason = read_text(app, "reason");
  t.location = read_text(app, "location");
  t.extra_text = read_text(app, "extra_text");
  return t;
}

}  // namespace layout_parts

using namespace layout_parts;

namespace {

// Touches a to z alone, so the result does not depend on the locale and the bytes of multi-byte
// UTF-8 characters stay as they are.
std::string upper_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

bool is_known_style(const std::string& s) { return s == "DEFAULT" || s == "COMPACT" || s == "FULL" || s == "LOGO"; }

// "default_style", upper-cased; none when absent. A name that is none of the
// four is refused: the stamp would come out in a style nobody asked for.
std::optional<std::string> read_style(const json& app) {
  const json* v = find_key(app, "default_style");
  if (!v || is_absent_value(*v)) return std::nullopt;
  if (!v->is_string()) throw AppearanceError("appearance: \"default_style\" debe ser texto");
  std::string style = upper_ascii(v->get<std::string>());
  if (!is_known_style(style))
    throw AppearanceRefused("El estilo de sello \"" + common::trim(v->get<std::string>()) +
                                "\" no existe: usá DEFAULT, COMPACT, FULL o LOGO.",
                            Reason::appearance_invalid);
  return style;
}

// Marked noreturn because to_whole ends in a call to it, with no return of its own.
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
    // The whole trimmed text must be consumed: "12.5" passes, "12.5pt" stops at the "p" and is
    // refused, and so is a blank string.
    if (t.empty() || end != t.c_str() + t.size()) bad_number(key, "un número");
  } else {
    bad_number(key, "un número");
  }
  // strtod accepts "inf" and "nan" and turns "1e999" into infinity. None of them may reach the
  // geometry, where comparisons with NaN are all false.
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
    // 9e15 lies below 2^53, so a double within the limit still holds whole numbers exactly and the
    // cast cannot overflow. The fraction is cut towards zero: 2.9 gives 2 and -0.5 gives 0.
    if (!std::isfinite(d) || std::fabs(d) > 9e15) bad_number(key, "un número entero");
    return static_cast<long long>(std::trunc(d));
  }
  if (v.is_string()) {
    const std::string t = common::trim(v.get<std::string>());
    size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
    // A lone sign or an empty text has no digits and is refused. At most 15 digits are let
    // through, so strtoll below cannot overflow.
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

// A dimension sent as null, 0, false or "" means not known and gives the fallback, unlike
// required_real, which takes 0 as a value and refuses null.
double page_dimension(const json& app, const char* key, double fallback) {
  const json* v = find_key(app, key);
  if (!v || is_absent_value(*v)) return fallback;
  return to_real(*v, key);
}

// A missing key shows the date, but a key that is there with null, 0, false or "" hides it.
bool show_date_of(const json& app) {
  const json* v = find_key(app, "show_date");
  return !v || truth(*v);
}

// Apart from the text drawn in the stamp, these two fields become the reason and location of the
// signature itself in SigningRun::sign.
void record_reason_location(appearance_layout& l, const Texts& t) {
  if (t.reason) l.reason_text = *t.reason;
  if (t.location) l.location_text = *t.location;
}

// The page as the reader sees it: the visible box turned by /Rotate.
// Displayed coordinates (u, v) run right and up from the corner the reader

// A custom rectangle that lies wholly outside the visible box would give a
// stamp nobody sees. One partly inside is kept; a rectangle of no area asks
// for no stamp and is kept too.
void refuse_if_unseen(const appearance_layout& l, const PageFrame& frame) {
  if (!(l.wd > 0 && l.ht > 0)) return;
  const pdf::Rect& b = frame.box;
  if (l.x < b.x2 && b.x1 < l.x + l.wd && l.y < b.y2 && b.y1 < l.y + l.ht) return;
  throw AppearanceRefused("El rectángulo del sello queda fuera de la parte visible de la página " +
                              std::to_string(l.page_idx + 1) +
                              ": nadie lo vería. Elegí una posición dentro de la página.",
                          Reason::appearance_invalid);
}

// The page of automatic placement: "page" when sent, else the last page.
long long automatic_page(const json& app, const pdf::Document& doc) {
  const json* page = app.is_object() ? find_key(app, "page") : nullptr;
  if (!page || is_absent_value(*page)) return last_page_idx(doc);
  const long long page_no = to_whole(*page, "page");
  const long long idx = page_no < 1 ? 0 : page_no - 1;
  std::optional<size_t> pages;
  try {
    pages = doc.real_page_count();
  } catch (...) {
  }
  if (pages && idx >= static_cast<long long>(*pages))
    throw AppearanceRefused("El documento tiene " + std::to_string(*pages) + " página(s): no hay página " +
                                std::to_string(page_no) + " para el sello.",
                            Reason::page_out_of_range);
  return idx;
}

// Automatic placement: the first empty signature field of the page when it
// has one, else a free place.
void place_on(appearance_layout& l, const json& app, const std::string& style, const pdf::Document& doc) {
  l.page_idx = automatic_page(app, doc);
  if (!sign_into_empty_field(l, doc)) place_automatic(l, style, doc);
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
  if (const std::optional<std::string> style = read_style(app)) {
    l.active_style = *style;
    common::log_line("[helper] Posición custom + style=" + l.active_style);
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
  refuse_if_unseen(l, frame);

  const Texts t = read_texts(app);
  if (l.active_style == "FULL") {
    l.stamp_text = full_text(t, cert, show_date_of(app));
    record_reason_location(l, t);
  } else if (l.active_style == "COMPACT") {
    l.stamp_text = compact_text(t, cert, show_date_of(app));
    record_reason_location(l, t);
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

// Automatic placement reads the keys that its style shows and the reason
// and location, which the signature records whatever the stamp shows: a
// malformed "extra_text" does not fail a stamp that never uses it.
void layout_automatic(appearance_layout& l, const json& app, const std::string& style, const token::cert_info& cert,
                      const pdf::Document& doc) {
  l.active_style = style;
  place_on(l, app, style, doc);
  Texts t;
  t.reason = read_text(app, "reason");
  t.location = read_text(app, "location");
  record_reason_location(l, t);
  if (style == "FULL") {
    t.signer_name = read_text(app, "signer_name");
    l.stamp_text = full_text(t, cert, show_date_of(app));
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
    std::vector<std::string> lines{common::trim(first)};
    logo_tail(lines, t, show_date_of(app));
    l.stamp_text = join_lines(lines);
  } else {
    t.signer_name = read_text(app, "signer_name");
    l.stamp_text = default_stamp_text(signer_of(t, cert));
  }
}
}  // namespace

style_ref style_ref_of(const std::string& active_style) {
  for (const auto& r : STYLE_REF)
    if (active_style == r.style) return r;
  return STYLE_REF_OTHER;
}

bool is_empty_appearance(const json& a) {
  // Unlike is_absent_value alone, this also takes {} and [] as no appearance. A non-empty array is
  // present, and _layout_appearance refuses it.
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
  // The default stamp; an appearance without "x" or a style still chooses
  // its page, and its reason and location are recorded.
  if (present) {
    Texts t;
    t.reason = read_text(appearance, "reason");
    t.location = read_text(appearance, "location");
    record_reason_location(l, t);
  }
  place_on(l, present ? appearance : json(nullptr), "DEFAULT", doc);
  l.stamp_text = default_stamp_text(cert.common_name);
  return l;
}

std::optional<std::string> _named_style(const json& appearance) { return read_style(appearance); }

}  // namespace quelvar::pdfsign
