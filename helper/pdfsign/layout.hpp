// Where the new signature field of one signing lies, what its stamp says,
// which reason and location the signature records, and how the stamp is
// drawn. Works on values only: the appearance sent by the web page, the
// chosen certificate, two facts of the document and the local clock.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <ctime>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "helper/pdfsign/pdf/pdf_layer.hpp"
#include "helper/token/inventory.hpp"
#include "helper/common/error.hpp"

namespace quelvar::pdfsign {

// The appearance sent by the web page was malformed (a key of the wrong
// type, a number that cannot be read, "x" without "y", "w" or "h").
class AppearanceError : public Error {
 public:
  explicit AppearanceError(const std::string& what) : Error(Reason::appearance_invalid, what) {}
  std::string_view kind() const noexcept override { return "AppearanceError"; }

 protected:
  AppearanceError(Reason reason, const std::string& what) : Error(reason, what) {}
};

// An appearance the signing would have to change to carry out (an unknown
// style, a rectangle nobody would see, a page the document lacks): refused
// before the login. what() is the sentence the user reads.
class AppearanceRefused : public AppearanceError {
 public:
  AppearanceRefused(const std::string& sentence, Reason reason) : AppearanceError(reason, sentence) {}
  std::string_view kind() const noexcept override { return "AppearanceRefused"; }
};

inline constexpr double A4_WIDTH = 595;
inline constexpr double A4_HEIGHT = 842;
inline constexpr const char* DEFAULT_REASON = "Firma digital";
inline constexpr const char* DEFAULT_LOCATION = "Argentina";

struct style_min {
  const char* style;
  double w;
  double h;
};
// Smallest rectangle of a custom position, per style (DEFAULT has none).
inline constexpr std::array<style_min, 3> STYLE_MIN = {{
    {"COMPACT", 200, 32},
    {"FULL", 260, 100},
    {"LOGO", 220, 80},
}};

struct style_ref {
  const char* style;
  int style_max;  // lines the style is made for
  int ref_chars;  // characters of a line the style is made for
};
inline constexpr std::array<style_ref, 4> STYLE_REF = {{
    {"DEFAULT", 3, 25},
    {"COMPACT", 1, 38},
    {"FULL", 6, 30},
    {"LOGO", 4, 22},
}};
// Font metrics of a style name that is none of the four.
inline constexpr style_ref STYLE_REF_OTHER = {"", 4, 20};

// The style's row of STYLE_REF, or STYLE_REF_OTHER.
style_ref style_ref_of(const std::string& active_style);

// The legacy position: page counted from 0 and the rectangle as given.
struct sig_position {
  long long page_idx = 0;
  double x = 0, y = 0, w = 0, h = 0;
};

struct appearance_layout {
  long long page_idx = 0;
  double x = 0, y = 0, wd = 0, ht = 0;
  std::optional<std::string> stamp_text;  // lines joined with "\n"; none: no text
  std::string reason_text = DEFAULT_REASON;
  std::string location_text = DEFAULT_LOCATION;
  std::string active_style = "DEFAULT";
  // The page's /Rotate: x, y, wd, ht are in the page's own (unrotated) space,
  // and for 90 and 270 the reader sees the stamp ht wide and wd high.
  int rotation = 0;
  // No stamp: the signature's widget has a zero rectangle (no page had room,
  // or the empty field signed into has none).
  bool invisible = false;
  // An empty signature field of the document to sign into, instead of a new
  // field; x, y, wd, ht are then its rectangle.
  std::optional<pdf::EmptySignatureField> field = std::nullopt;
};

// True for a JSON value that counts as no appearance: null, false, 0, "",
// [] and {}.
bool is_empty_appearance(const nlohmann::json& appearance);

// `appearance` null (or another empty value) means no appearance. Throws
// AppearanceError for a malformed one.
appearance_layout _layout_appearance(const nlohmann::json& appearance, const std::optional<sig_position>& position,
                                     const token::cert_info& cert, const pdf::Document& doc);

// The style "default_style" names (in upper case), or none when the key is
// missing or holds a value that counts as absent (null, false, 0, ""): then
// a legacy position, where one is given, places the stamp. Throws
// AppearanceError for a value that is not text, AppearanceRefused for a
// name that is none of the four.
std::optional<std::string> _named_style(const nlohmann::json& appearance);

// Signature fields already in the document, 0 when they cannot be counted.
size_t _count_existing_signatures(const pdf::Document& doc) noexcept;

// The stamp settings, or none when there is nothing to draw or they cannot
// be built. Never fails.
std::optional<pdf::StampStyle> _build_stamp_style(const nlohmann::json& appearance,
                                                  const appearance_layout& layout) noexcept;

// The text without its characters above U+00FF (UTF-8 in and out).
std::string _sanitize_stamp_text(const std::string& text);

// Whole points from 6 to 28; 8 for a text that is blank.
int _fit_font_size(const std::string& text, double box_w, double box_h, int style_max, int ref_chars);

// The template text of a stamp text: filtered to Latin-1, and every "%"
// doubled unless the text holds a placeholder.
std::string stamp_template(const std::optional<std::string>& stamp_text);

// Standard base64, skipping ASCII characters outside the alphabet. Throws
// common::Base64Error on a non-ASCII character or wrong padding.
std::string decode_base64_lenient(const std::string& text);

namespace testing {
// Replaces the local clock of the stamp's date; nullptr restores it.
void set_clock(std::function<std::tm()> clock);
}  // namespace testing

}  // namespace quelvar::pdfsign
