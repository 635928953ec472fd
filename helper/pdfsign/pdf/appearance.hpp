// The stamp's appearance stream: text lines in Helvetica, a border, and the
// logo as a faint background. The stream names its resources /F1 (the font),
// /Im1 (the logo) and /GS1 (the logo's opacity); the caller writes them.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "helper/pdfsign/pdf/pdf_layer.hpp"

namespace quelvar::pdf {

// The layer's default border: 1 pt, mid grey.
inline constexpr double DEFAULT_BORDER_WIDTH = 1.0;

struct AppearanceStream {
  std::string content;
  bool uses_font = false;
  bool uses_image = false;
};

// Throws StampRejected for settings that cannot be drawn.
void validate_stamp_style(const StampStyle& style, double width, double height);

// Fills the template: "%(signer)s" the signer's name, "%(ts)s" the signing
// time (dd/mm/YYYY HH:MM, local), "%%" a single "%". Returns UTF-8.
std::string fill_stamp_template(std::string_view tmpl, std::string_view signer, std::time_t when);

// The stamp drawn in a box of width x height.
AppearanceStream stamp_appearance(const StampStyle& style, double width, double height, std::string_view signer,
                                  std::time_t when);
// Without stamp settings: "Firmado digitalmente por:" and the signer's name,
// small, in the default border; nothing for a box without area.
AppearanceStream default_appearance(double width, double height, std::string_view signer);

}  // namespace quelvar::pdf
