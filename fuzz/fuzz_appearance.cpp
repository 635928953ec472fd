// The appearance settings of /sign-pdf ("appearance", read with the request
// nesting limit) and of the combined endpoints ("appearance_json"), the
// layout worked out from them against a few documents, and the stamp drawn
// from the layout. The input's first byte picks the document (A4 without
// fields, three landscape Letter pages with two signature fields, a tiny page
// without /Count, a page box off the origin), the field (sign-pdf or
// combined) and whether a legacy position is given; the rest is the field's
// text. A malformed appearance may be refused with AppearanceError; beyond
// that the layout must be usable: a page index of at least 0, a finite
// rectangle, an automatic one inside its page's visible box and over no
// annotation there (or invisible, or the empty field it signs into), the smallest size of its style
// for a custom one, and a stamp style that the PDF layer draws without
// refusing it.
#include <cmath>
#include <cstdint>
#include <utility>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "helper/http/json_request.hpp"
#include "helper/encbox/combined.hpp"
#include "helper/pdfsign/layout.hpp"
#include "helper/pdfsign/pdf/appearance.hpp"
#include "helper/token/messages.hpp"
#include "tests/support/pdf_objects.hpp"
#include "helper/common/text.hpp"

namespace ps = quelvar::pdfsign;
namespace pdf = quelvar::pdf;

namespace {

std::string pdf_with(const std::vector<std::string>& objects) { return quelvar::testsupport::pdf_of_objects(objects); }

struct Docs {
  std::vector<std::string> bytes;
  std::vector<std::unique_ptr<pdf::Document>> docs;
};

const Docs& documents() {
  static const Docs docs = [] {
    Docs d;
    d.bytes.push_back(pdf_with({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>"}));
    d.bytes.push_back(pdf_with(
        {"<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [6 0 R 7 0 R] /SigFlags 3 >> >>",
         "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 /MediaBox [0 0 792 612] >>",
         "<< /Type /Page /Parent 2 0 R >>", "<< /Type /Page /Parent 2 0 R /Rotate 90 >>",
         "<< /Type /Page /Parent 2 0 R /Annots [6 0 R 7 0 R] >>",
         "<< /FT /Sig /T (Sig_1) /Type /Annot /Subtype /Widget /Rect [30 30 280 88] /P 5 0 R >>",
         "<< /FT /Sig /T (Sig_2) /Type /Annot /Subtype /Widget /Rect [30 96 280 154] /P 5 0 R >>"}));
    d.bytes.push_back(pdf_with({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] >>",
                                "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] >>"}));
    d.bytes.push_back(pdf_with({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                "<< /Type /Page /Parent 2 0 R /MediaBox [-200 -100 400 700] /CropBox [0 0 300 300] >>"}));
    for (const auto& b : d.bytes) d.docs.push_back(pdf::Document::open(b));
    return d;
  }();
  return docs;
}

bool is_finite(double v) { return std::isfinite(v); }

// The content stream without its literal strings: what is left are the
// operators and their numbers.
std::string without_strings(const std::string& content) {
  std::string out;
  int depth = 0;
  for (size_t i = 0; i < content.size(); ++i) {
    const char c = content[i];
    if (depth > 0) {
      if (c == '\\') ++i;
      else if (c == '(') ++depth;
      else if (c == ')') --depth;
      continue;
    }
    if (c == '(') ++depth;
    else out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    fuzz::quiet_stdout();
    ps::testing::set_clock([] {
      std::tm tm{};
      tm.tm_year = 126, tm.tm_mon = 11, tm.tm_mday = 21, tm.tm_hour = 9, tm.tm_min = 5;
      return tm;
    });
    return true;
  }();
  (void)ready;
  if (size == 0) return 0;
  const unsigned pick = data[0];
  const pdf::Document& doc = *documents().docs[pick % 4];
  const std::string_view field(reinterpret_cast<const char*>(data) + 1, size - 1);

  nlohmann::json appearance = nullptr;
  if (pick & 4) {
    appearance = quelvar::encbox::_appearance_from_field(field, "[fuzz]");
  } else {
    const std::string text = quelvar::common::trim(std::string(field));
    if (!text.empty()) {
      auto parsed = quelvar::http::parse_request_json(text);
      if (!parsed) return 0;  // answered "appearance JSON inválido"
      appearance = std::move(*parsed);
    }
  }
  std::optional<ps::sig_position> position;
  if (pick & 8) position = ps::sig_position{0, 100, 120, 180, 60};

  quelvar::token::cert_info cert;
  cert.common_name = "PÉREZ Juan Ñandú";
  cert.cuit = "20123456789";
  cert.email = "juan@example.org";

  ps::appearance_layout layout;
  try {
    layout = ps::_layout_appearance(appearance, position, cert, doc);
  } catch (const ps::AppearanceError&) {
    return 0;
  }
  if (layout.page_idx < 0) fuzz::finding("a negative page index");
  if (!is_finite(layout.x) || !is_finite(layout.y) || !is_finite(layout.wd) || !is_finite(layout.ht))
    fuzz::finding("a rectangle that is not finite");
  const bool custom = appearance.is_object() && appearance.contains("x");
  // A legacy position places the stamp unless the appearance names a style
  // ("default_style" 0, false, null or "" names none).
  const bool styled = appearance.is_object() && ps::_named_style(appearance).has_value();
  if (!custom && !(position && !styled)) {
    // Automatic placement: inside the page as the reader sees it (the
    // visible box), whatever the page's size or origin.
    // An invisible signature (no page has room) has a zero rectangle.
    const pdf::Rect box = doc.visible_box(static_cast<size_t>(layout.page_idx));
    const double slack = 0.01;
    if (layout.invisible) {
      if (layout.wd != 0 || layout.ht != 0) fuzz::finding("an invisible signature with a rectangle");
    } else if (layout.wd <= 0 || layout.ht <= 0 || layout.x < box.x1 - slack || layout.y < box.y1 - slack ||
               layout.x + layout.wd > box.x2 + slack || layout.y + layout.ht > box.y2 + slack) {
      fuzz::finding("an automatic rectangle outside the page's visible box");
    }
    // Never over an annotation of the page, unless it is the empty field
    // signed into.
    if (!layout.invisible && !layout.field) {
      const pdf::Rect mine{layout.x, layout.y, layout.x + layout.wd, layout.y + layout.ht};
      if (auto taken = doc.occupied_rects(static_cast<size_t>(layout.page_idx)))
        for (const pdf::Rect& t : *taken)
          if (mine.x1 < t.x2 - slack && t.x1 < mine.x2 - slack && mine.y1 < t.y2 - slack && t.y1 < mine.y2 - slack)
            fuzz::finding("an automatic stamp over an annotation of the page");
    }
  }
  if (custom) {
    // A page number past the first never comes back as the first page.
    auto page = appearance.find("page");
    if (page != appearance.end() && page->is_number_unsigned() && page->get<std::uint64_t>() > 1 &&
        layout.page_idx < 1)
      fuzz::finding("a page number past the first came back as the first page");
  }
  if (custom) {
    // The style's smallest size holds as the reader sees the page: on a page
    // turned a quarter, the rectangle's width is the stamp's height.
    double seen_w = layout.wd, seen_h = layout.ht;
    int turned = 0;
    try {
      turned = doc.rotation(static_cast<size_t>(layout.page_idx));
    } catch (const pdf::PdfError&) {
      // A page the document lacks: the signing refuses it later.
    }
    if (turned % 180 != 0) std::swap(seen_w, seen_h);
    for (const auto& m : ps::STYLE_MIN)
      if (layout.active_style == m.style && (seen_w < m.w || seen_h < m.h))
        fuzz::finding("a custom rectangle below its style's smallest size");
  }

  const std::optional<pdf::StampStyle> style = ps::_build_stamp_style(appearance, layout);
  const double w = std::fabs(layout.wd), h = std::fabs(layout.ht);
  const pdf::Rect rect{layout.x, layout.y, layout.x + layout.wd, layout.y + layout.ht};
  const bool drawable = is_finite(rect.x2) && is_finite(rect.y2) && w > 0 && h > 0;
  if (style) {
    if (style->font_size < 6 || style->font_size > 28) fuzz::finding("a font size outside 6 to 28");
    if (drawable) {
      try {
        const pdf::AppearanceStream ap = pdf::stamp_appearance(*style, w, h, cert.common_name, 1766307900);
        const std::string ops = without_strings(ap.content);
        if (ops.find("nan") != std::string::npos || ops.find("inf") != std::string::npos)
          fuzz::finding("a number that is not finite in the stamp");
      } catch (const pdf::StampRejected&) {
        fuzz::finding("the layer refused a stamp style the layout built");
      }
    }
  }
  if (drawable) (void)pdf::default_appearance(w, h, cert.common_name);
  return 0;
}
