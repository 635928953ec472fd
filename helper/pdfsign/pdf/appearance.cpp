/*
 * Turns stamp settings into the PDF drawing operators of a signature's appearance. A styled stamp
 * is validated, its template filled in UTF-8, the result converted to Latin-1 and cut into lines,
 * and the parts are then painted as image, border and text. Later operators paint over earlier
 * ones, so this order keeps the text on top of the logo. The returned flags tell which resources
 * the stream refers to. Without settings, a fixed heading and the signer's name are drawn in a
 * font size computed from the box.
 */
#include "helper/pdfsign/pdf/appearance.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "helper/pdfsign/pdf/pdf_text.hpp"
#include "helper/common/text.hpp"

namespace quelvar::pdf {

namespace {

constexpr double LEADING = 1.18;     // line spacing, in font sizes
constexpr double ASCENT = 0.78;      // Helvetica's cap height and a little
constexpr double AVG_WIDTH = 0.55;   // Helvetica's average glyph width, in font sizes

// Latin-1 lines as WinAnsiEncoding draws them: control characters and the
// C1 range (which WinAnsi maps to other glyphs) are dropped, tabs become
// blanks.
std::vector<std::string> drawable_lines(std::string_view latin1) {
  // Starts with one empty line, so back() is valid from the first character and the result is
  // never empty, which callers of front() rely on.
  std::vector<std::string> lines(1);
  for (unsigned char c : common::bytes_of(latin1)) {
    if (c == '\n') {
      lines.emplace_back();
    } else if (c == '\t') {
      lines.back() += ' ';
    } else if (c >= 0x20 && c != 0x7F && !(c >= 0x80 && c <= 0x9F)) {
      lines.back() += static_cast<char>(c);
    }
  }
  return lines;
}

// A stroke is centred on its path, so the rectangle is inset by half the line width to stay inside
// the box: with w 200 and bw 1 it starts at 0.5 and is 199 wide.
std::string border_ops(double w, double h, double bw) {
  if (bw <= 0) return "";
  return "q 0.5 G " + pdf_number(bw) + " w " + pdf_number(bw / 2) + " " + pdf_number(bw / 2) + " " +
         pdf_number(w - bw) + " " + pdf_number(h - bw) + " re S Q\n";
}

// Clips to the box less its margin, so long lines are cut instead of spilling out. PDF's y axis
// points up, hence the first baseline is measured down from the top: h 80, margin 4 and size 10
// give 80 - 4 - 7.8 = 68.2, and the next line lies 11.8 lower.
std::string text_ops(const std::vector<std::string>& lines, double w, double h, double fs, double margin) {
  std::string out = "q " + pdf_number(margin) + " " + pdf_number(margin) + " " + pdf_number(std::max(0.0, w - 2 * margin)) +
                    " " + pdf_number(std::max(0.0, h - 2 * margin)) + " re W n\nBT /F1 " + pdf_number(fs) +
                    " Tf 0 g " + pdf_number(fs * LEADING) + " TL " + pdf_number(margin) + " " +
                    pdf_number(h - margin - fs * ASCENT) + " Td\n";
  bool first = true;
  for (const auto& line : lines) {
    // Td has already placed the first baseline. Blank lines emit T* too, so they keep their
    // height.
    if (!first) out += "T* ";
    first = false;
    out += pdf_literal(line) + " Tj\n";
  }
  out += "ET Q\n";
  return out;
}

bool finite_positive(double v) { return std::isfinite(v) && v > 0; }

}  // namespace

void validate_stamp_style(const StampStyle& style, double width, double height) {
  if (!finite_positive(width) || !finite_positive(height))
    throw StampRejected("stamp rectangle must have a finite, positive width and height");
  if (style.font_size <= 0) throw StampRejected("stamp font size must be positive, got " + std::to_string(style.font_size));
  if (style.border_width && (!std::isfinite(*style.border_width) || *style.border_width < 0))
    throw StampRejected("stamp border width must be a finite number of at least 0");
  if (!std::isfinite(style.background_opacity) || style.background_opacity < 0 || style.background_opacity > 1)
    throw StampRejected("stamp background opacity must lie between 0 and 1");
  if (!utf8_to_latin1(style.text)) throw StampRejected("stamp text is not valid UTF-8");
  if (style.background) {
    const PdfImage& im = *style.background;
    if (im.width <= 0 || im.height <= 0 || im.bits_per_component != 8)
      throw StampRejected("stamp background image has no usable size or depth");
    size_t comps = im.color_space == "/DeviceRGB"    ? 3
                   : im.color_space == "/DeviceGray" ? 1
                   : im.color_space == "/DeviceCMYK" ? 4
                                                     : 0;
    if (comps == 0) throw StampRejected("stamp background image has an unknown colour space");
    // Both sides are known to be positive here, and widening them before the product avoids int
    // overflow.
    const size_t pixels = static_cast<size_t>(im.width) * static_cast<size_t>(im.height);
    // Raw samples have a predictable length, 600 bytes for a 10 x 20 RGB image; JPEG data is
    // compressed, so it is merely required to be present.
    if (im.filter.empty()) {
      if (im.data.size() != pixels * comps) throw StampRejected("stamp background image samples do not match its size");
    } else if (im.filter != "/DCTDecode" || im.data.empty()) {
      throw StampRejected("stamp background image has an unknown filter");
    }
    if (!im.smask.empty() && im.smask.size() != pixels)
      throw StampRejected("stamp background image alpha does not match its size");
  }
}

// One pass from left to right, and inserted text is not scanned again, so a signer's name holding
// "%(ts)s" stays as it is. "%%(ts)s" yields the literal "%(ts)s", and a lone "%" is copied.
std::string fill_stamp_template(std::string_view tmpl, std::string_view signer, std::time_t when) {
  std::string out;
  for (size_t i = 0; i < tmpl.size();) {
    if (tmpl.compare(i, 10, "%(signer)s") == 0) {
      out += signer;
      i += 10;
    } else if (tmpl.compare(i, 6, "%(ts)s") == 0) {
      out += stamp_date(when);
      i += 6;
    } else if (tmpl.compare(i, 2, "%%") == 0) {
      out += '%';
      i += 2;
    } else {
      out += tmpl[i++];
    }
  }
  return out;
}

AppearanceStream stamp_appearance(const StampStyle& style, double w, double h, std::string_view signer,
                                  std::time_t when) {
  // Must come first: the scaling below divides by the image's width and height.
  validate_stamp_style(style, w, h);
  AppearanceStream a;
  const double bw = style.border_width.value_or(DEFAULT_BORDER_WIDTH);
  const double fs = style.font_size;
  std::string latin1 = *utf8_to_latin1(fill_stamp_template(style.text, signer, when));
  a.content = "q\n";
  if (style.background) {
    const PdfImage& im = *style.background;
    // The smaller ratio keeps the proportions and fits both sides: a 100 x 100 image in a 200 x 80
    // box gets s 0.8, is drawn 80 x 80 and starts at x 60, y 0.
    const double s = std::min(w / im.width, h / im.height);
    const double dw = im.width * s, dh = im.height * s;
    a.content += "q /GS1 gs " + pdf_number(dw) + " 0 0 " + pdf_number(dh) + " " + pdf_number((w - dw) / 2) + " " +
                 pdf_number((h - dh) / 2) + " cm /Im1 Do Q\n";
    a.uses_image = true;
  }
  a.content += border_ops(w, h, bw);
  auto lines = drawable_lines(latin1);
  // Text made of blanks alone gets no text block, and the font is then not reported as used.
  bool any_text = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find_first_not_of(' ') != std::string::npos;
  });
  if (any_text) {
    a.content += text_ops(lines, w, h, fs, bw + std::max(2.0, fs * 0.3));
    a.uses_font = true;
  }
  a.content += "Q\n";
  return a;
}

AppearanceStream default_appearance(double w, double h, std::string_view signer) {
  AppearanceStream a;
  if (!finite_positive(w) || !finite_positive(h)) return a;
  std::vector<std::string> lines = {"Firmado digitalmente por:"};
  std::string name = utf8_to_latin1(signer).value_or("");
  // Only the first line of the name is taken, so a line break inside it cannot add a third line.
  if (!name.empty()) lines.push_back(drawable_lines(name).front());
  size_t longest = 0;
  for (auto& l : lines) longest = std::max(longest, l.size());
  const double bw = DEFAULT_BORDER_WIDTH;
  const double inner_w = w - 2 * (bw + 2), inner_h = h - 2 * (bw + 2);
  // Takes the tightest of 12 pt, the height and the estimated width. A 100 x 30 box with 25
  // characters as its longest line gives 24 / 2.36 = 10.2 and 94 / 13.75 = 6.8, which is rounded
  // down to 6.5 when drawn.
  double fs = std::min({12.0, inner_h / (static_cast<double>(lines.size()) * LEADING),
                        inner_w / (static_cast<double>(longest) * AVG_WIDTH)});
  a.content = "q\n" + border_ops(w, h, std::min({bw, w / 4, h / 4}));
  // Below 3 pt, or when the margins leave no room and fs is negative, the border stands alone.
  if (fs >= 3) {
    a.content += text_ops(lines, w, h, std::floor(fs * 2) / 2, bw + 2);
    a.uses_font = true;
  }
  a.content += "Q\n";
  return a;
}

}  // namespace quelvar::pdf
