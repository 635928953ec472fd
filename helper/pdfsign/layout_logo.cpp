/*
 * Turns a finished appearance_layout into the settings the stamp is drawn with. _build_stamp_style
 * takes the rectangle, rotation, style and text that _layout_appearance settled, and reads only
 * the image from the appearance itself. A logo that cannot be read or converted is logged and
 * dropped, so the signing goes on with a text stamp or with none.
 */
#include <stdexcept>

#include "helper/common/base64.hpp"
#include "helper/common/failure_trace.hpp"
#include "helper/common/log_line.hpp"
#include "helper/pdfsign/layout.hpp"
#include "helper/pdfsign/layout_parts.hpp"

// The stamp's settings: the logo behind the text, the template text and its
// font size.
namespace quelvar::pdfsign {

using nlohmann::json;
using namespace layout_parts;

namespace {

// The logo of the appearance, when it carries one and the style uses it.
std::optional<pdf::RasterImage> read_logo(const json& appearance, const appearance_layout& layout) {
  if (!appearance.is_object()) return std::nullopt;
  const json* v = find_key(appearance, "image_base64");
  if (!v || !truth(*v)) return std::nullopt;
  // Tested before any decoding, so a malformed image sent with another style costs nothing and
  // fails nothing.
  if (layout.active_style != "LOGO") {
    common::log_line("[helper] Imagen recibida pero estilo=" + layout.active_style + " (no LOGO) → ignorada");
    return std::nullopt;
  }
  try {
    common::TraceStep step("lectura del logo");
    if (!v->is_string()) throw std::runtime_error("image_base64 no es texto");
    const std::string& text = v->get_ref<const std::string&>();
    const size_t comma = text.find(',');
    // Cuts a data URL's prefix: "data:image/png;base64,iVBO" leaves "iVBO". The filter alone would
    // not do, since it keeps the prefix's letters as if they were Base64 digits.
    std::string bytes = decode_base64_lenient(comma == std::string::npos ? text : text.substr(comma + 1));
    pdf::RasterImage img = pdf::open_image(bytes);
    common::log_line("[helper] Imagen decodificada para LOGO: (" + std::to_string(img.width) + ", " +
                     std::to_string(img.height) + ")");
    return img;
  } catch (const std::exception& e) {
    common::log_line(std::string("[helper] No pude parsear image_base64: ") + e.what());
    return std::nullopt;
  }
}

}  // namespace

std::string decode_base64_lenient(const std::string& text) {
  // White space, line breaks and other ASCII outside the alphabet are
  // skipped; what is left must be strict Base64.
  std::string kept;
  kept.reserve(text.size());
  for (char ch : text) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there and
    // pass the test.
    if (static_cast<unsigned char>(ch) >= 0x80) throw common::Base64Error("base64 inválido: carácter fuera de ASCII");
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '+' || ch == '/' ||
        ch == '=')
      kept += ch;
  }
  std::string why;
  // "=" was kept above, so wrong padding is still refused here. For example, "QU\nJD" arrives as
  // "QUJD" and gives "ABC".
  std::optional<std::string> bytes = common::base64_decode(kept, &why);
  if (!bytes) throw common::Base64Error("base64 inválido: " + why);
  return std::move(*bytes);
}

std::optional<pdf::StampStyle> _build_stamp_style(const json& appearance, const appearance_layout& layout) noexcept {
  try {
    if (layout.invisible) return std::nullopt;  // nothing is drawn
    std::optional<pdf::RasterImage> logo = read_logo(appearance, layout);
    const bool has_text = layout.stamp_text && !layout.stamp_text->empty();
    // A legacy position ends here: its layout has no stamp_text and keeps the DEFAULT style, for
    // which read_logo returns none.
    if (!has_text && !logo) return std::nullopt;
    try {
      common::TraceStep step("_build_stamp_style");
      pdf::StampStyle style;
      const std::string tmpl = stamp_template(layout.stamp_text);
      const style_ref ref = style_ref_of(layout.active_style);
      // The font must fit the box as the reader sees it: at rotation 90, a wd of 80 and ht of 220
      // are fitted as 220 wide and 80 high.
      const bool turned = layout.rotation == 90 || layout.rotation == 270;
      style.font_size = _fit_font_size(tmpl, turned ? layout.ht : layout.wd, turned ? layout.wd : layout.ht,
                                       ref.style_max, ref.ref_chars);
      // Blank when only the logo is drawn, or when the Latin-1 filter removed every character.
      style.text = tmpl.empty() ? " " : tmpl;
      if (layout.active_style == "LOGO" && logo) {
        try {
          common::TraceStep image_step("logo como imagen PDF");
          style.background = pdf::make_pdf_image(*logo);
          style.background_opacity = 0.25;
          style.border_width = 1;
          common::log_line("[helper] LOGO dibujado como fondo del propio sello, opacidad 0.25");
        } catch (const std::exception& e) {
          common::log_line(std::string("[helper] LOGO background falló: ") + e.what());
          common::log_line(common::take_failure_trace(e));
          style.background.reset();
          style.border_width.reset();
        }
      }
      return style;
    } catch (const std::exception& e) {
      common::log_line(std::string("[helper] No pude armar el estilo del sello: ") + e.what());
      return std::nullopt;
    }
  } catch (...) {
    // Also catches what the handlers above throw themselves, such as a failed allocation while
    // logging; leaving a noexcept function would end the process.
    return std::nullopt;
  }
}

}  // namespace quelvar::pdfsign
