// Stamps on real page geometries: page sizes, boxes that do not start at
// 0,0, a CropBox inside the MediaBox, every /Rotate, stamps of mixed styles
// stacked, and a full column. Each case is signed with automatic placement
// and with a custom position; every output is checked by the validators,
// rendered into output/geometry/ to be looked at, and read back two ways:
// the widget's /Rect must lie inside the visible box and overlap no earlier
// signature widget, and the render (the page as the reader sees it, CropBox
// and /Rotate applied) must change exactly in the rectangle the case
// expects, with the stamp's text upright in it.
#include <gtest/gtest.h>
#include <png.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include <cmath>
#include <filesystem>
#include <cstring>

#include "helper/pdfsign/layout.hpp"
#include "pdf_support.hpp"
#include "support/command.hpp"
#include "support/pdf_objects.hpp"
#include "support/temp_dir.hpp"

namespace ps = quelvar::pdfsign;
namespace pdf = quelvar::pdf;
using nlohmann::json;

namespace quelvar::pdftest {
namespace {

struct Box {
  double x1, y1, x2, y2;
};

struct PageSpec {
  Box media{0, 0, 595, 842};
  std::optional<Box> crop;
  int rotate = 0;
};

std::string box_text(const Box& b) {
  auto n = [](double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return std::string(buf);
  };
  return "[" + n(b.x1) + " " + n(b.y1) + " " + n(b.x2) + " " + n(b.y2) + "]";
}

PageSpec spec(Box media, std::optional<Box> crop = std::nullopt, int rotate = 0) { return {media, crop, rotate}; }

Box visible_of(const PageSpec& p) {
  if (!p.crop) return p.media;
  return {std::max(p.media.x1, p.crop->x1), std::max(p.media.y1, p.crop->y1), std::min(p.media.x2, p.crop->x2),
          std::min(p.media.y2, p.crop->y2)};
}

// One page whose content outlines the visible box and writes "ARRIBA" at
// the top left as the reader sees it, so a render shows which way is up.
std::string make_page_pdf(const PageSpec& p) {
  const Box v = visible_of(p);
  const bool turned = p.rotate == 90 || p.rotate == 270;
  const double dh = turned ? v.x2 - v.x1 : v.y2 - v.y1;
  // The reader's point (20, dh - 40) in page space, and a text matrix that
  // turns with the page.
  const double u = 20, w = dh - 40;
  double x = v.x1 + u, y = v.y1 + w, a = 1, b = 0;
  if (p.rotate == 90) x = v.x2 - w, y = v.y1 + u, a = 0, b = 1;
  if (p.rotate == 180) x = v.x2 - u, y = v.y2 - w, a = -1, b = 0;
  if (p.rotate == 270) x = v.x1 + w, y = v.y2 - u, a = 0, b = -1;
  char content[512];
  std::snprintf(content, sizeof content,
                "q 0 0 1 RG 2 w %g %g %g %g re S Q BT /F1 18 Tf %g %g %g %g %g %g Tm (ARRIBA) Tj ET", v.x1 + 3,
                v.y1 + 3, v.x2 - v.x1 - 6, v.y2 - v.y1 - 6, a, b, -b, a, x, y);
  std::string page = "<< /Type /Page /Parent 2 0 R /MediaBox " + box_text(p.media);
  if (p.crop) page += " /CropBox " + box_text(*p.crop);
  if (p.rotate) page += " /Rotate " + std::to_string(p.rotate);
  page += " /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>";
  const std::string stream = content;
  return testsupport::pdf_of_objects({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      page,
      "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  });
}

// Layout, stamp settings and the layer, as the engine strings them together.
std::string sign_with_layout(const std::string& input, const json& appearance) {
  static int counter = 0;
  const std::string name = "Sig_geometry_" + std::to_string(++counter);
  auto doc = pdf::Document::open(input);
  token::cert_info cert;
  cert.common_name = "Ana Pérez Muñoz";
  const ps::appearance_layout l = ps::_layout_appearance(appearance, std::nullopt, cert, *doc);
  const pdf::FieldSpec field{name, l.page_idx, {l.x, l.y, l.x + l.wd, l.y + l.ht}, l.rotation, l.field};
  const std::optional<pdf::StampStyle> style = ps::_build_stamp_style(appearance, l);
  KeySigner signer(test_cert());
  pdf::SignedPdf out;
  pdf::sign_document(*doc, {name, l.reason_text, l.location_text, false}, signer, nullptr, style ? &*style : nullptr,
                     field, out);
  return out.bytes();
}

// The signature widgets of the only page, in the order of its /Annots.
std::vector<Box> widgets_of(const std::string& bytes) {
  QPDF q;
  q.setSuppressWarnings(true);
  q.processMemoryFile("signed", bytes.data(), bytes.size());
  std::vector<Box> out;
  auto pages = QPDFPageDocumentHelper(q).getAllPages();
  QPDFObjectHandle annots = pages.at(0).getObjectHandle().getKey("/Annots");
  for (auto& a : annots.getArrayAsVector()) {
    if (!a.getKey("/FT").isNameAndEquals("/Sig")) continue;
    auto r = a.getKey("/Rect").getArrayAsVector();
    out.push_back({std::min(r[0].getNumericValue(), r[2].getNumericValue()),
                   std::min(r[1].getNumericValue(), r[3].getNumericValue()),
                   std::max(r[0].getNumericValue(), r[2].getNumericValue()),
                   std::max(r[1].getNumericValue(), r[3].getNumericValue())});
  }
  return out;
}

// A rendered page as 8-bit RGB rows.
struct Picture {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
  const unsigned char* at(int x, int y) const {
    return &rgb[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3];
  }
};

Picture read_png(const std::string& path) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  Picture p;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return p;
  image.format = PNG_FORMAT_RGB;
  p.rgb.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, p.rgb.data(), 0, nullptr)) return {};
  p.width = static_cast<int>(image.width);
  p.height = static_cast<int>(image.height);
  return p;
}

// Pixel rectangle, x right and y down, inclusive; empty when x2 < x1.
struct Pixels {
  int x1 = 1 << 30, y1 = 1 << 30, x2 = -1, y2 = -1;
  void add(int x, int y) {
    x1 = std::min(x1, x), y1 = std::min(y1, y), x2 = std::max(x2, x), y2 = std::max(y2, y);
  }
  bool empty() const { return x2 < x1; }
};

// What signing changed on the rendered page, and where the new black
// (text) pixels lie.
void compare_renders(const Picture& before, const Picture& after, Pixels& changed, Pixels& text) {
  for (int y = 0; y < after.height; ++y)
    for (int x = 0; x < after.width; ++x) {
      const unsigned char* a = after.at(x, y);
      const unsigned char* b = before.at(x, y);
      if (a[0] == b[0] && a[1] == b[1] && a[2] == b[2]) continue;
      changed.add(x, y);
      if (a[0] < 90 && a[1] < 90 && a[2] < 90) text.add(x, y);
    }
}

std::string render(const std::string& pdf_path, const std::string& stem) {
  auto r = testsupport::run_command({"pdftoppm", "-r", "50", "-png", "-cropbox", "-singlefile", pdf_path, stem});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  return stem + ".png";
}

bool inside(const Box& r, const Box& box) {
  const double e = 1e-6;
  return r.x1 >= box.x1 - e && r.y1 >= box.y1 - e && r.x2 <= box.x2 + e && r.y2 <= box.y2 + e;
}
bool overlap(const Box& a, const Box& b) { return a.x1 < b.x2 && b.x1 < a.x2 && a.y1 < b.y2 && b.y1 < a.y2; }

std::string show(const Box& b) { return box_text(b); }

TEST(StampGeometry, InsideTheVisibleBoxUprightAndClearOfEarlierStamps) {
  struct Case {
    const char* name;
    PageSpec page;
    std::vector<const char*> earlier;  // styles of automatic stamps signed before
    const char* style;                 // of the new automatic stamp
    Box automatic;                     // where the reader sees it: u1 v1 u2 v2 from the lower left
  };
  const Box A4_CORNER{315, 30, 565, 88};
  const std::vector<Case> cases = {
      {"a4", spec({0, 0, 595, 842}), {}, "DEFAULT", A4_CORNER},
      {"a4-stacked", spec({0, 0, 595, 842}), {"DEFAULT", "DEFAULT"}, "DEFAULT", {315, 162, 565, 220}},
      {"a5", spec({0, 0, 420, 595}), {}, "DEFAULT", {140, 30, 390, 88}},
      {"letter", spec({0, 0, 612, 792}), {}, "FULL", {322, 30, 582, 130}},
      {"landscape", spec({0, 0, 842, 595}), {}, "COMPACT", {612, 30, 812, 65}},
      {"small-300x144", spec({0, 0, 300, 144}), {}, "DEFAULT", {35.6, 14.4, 285.6, 72.4}},
      {"mediabox-offset", spec({200, 300, 795, 1142}), {}, "DEFAULT", A4_CORNER},
      {"cropbox-inside", spec({0, 0, 595, 842}, Box{50, 100, 450, 700}), {}, "LOGO", {150, 30, 370, 110}},
      {"rotate-90", spec({0, 0, 595, 842}, std::nullopt, 90), {}, "DEFAULT", {562, 30, 812, 88}},
      {"rotate-180", spec({0, 0, 595, 842}, std::nullopt, 180), {}, "DEFAULT", A4_CORNER},
      {"rotate-270", spec({0, 0, 595, 842}, std::nullopt, 270), {"COMPACT"}, "FULL", {552, 73, 812, 173}},
      {"mixed-styles", spec({0, 0, 595, 842}), {"FULL", "DEFAULT", "COMPACT"}, "DEFAULT", {315, 247, 565, 305}},
      {"full-column", spec({0, 0, 595, 842}), std::vector<const char*>(12, "DEFAULT"), "DEFAULT", {57, 30, 307, 88}},
  };
  const std::string dir = output_dir() + "/geometry";
  std::filesystem::create_directories(dir);
  for (const Case& c : cases) {
    std::string base = make_page_pdf(c.page);
    for (const char* s : c.earlier) base = sign_with_layout(base, {{"default_style", s}, {"signer_name", "Previo"}});
    const size_t before = c.earlier.size();
    testsupport::TempDir tmp;
    testsupport::write_file(tmp.file("base.pdf"), base);
    const std::string base_png = render(tmp.file("base.pdf"), tmp.file("base"));
    const Box visible = visible_of(c.page);
    const bool turned = c.page.rotate == 90 || c.page.rotate == 270;
    const double shown_h = turned ? visible.x2 - visible.x1 : visible.y2 - visible.y1;

    const json automatic = {{"default_style", c.style}, {"signer_name", "Nuevo"}};
    const json custom = {{"x", 40}, {"y", 40}, {"w", 200}, {"h", 60}, {"default_style", "COMPACT"},
                         {"signer_name", "Nuevo"}};
    for (const bool is_custom : {false, true}) {
      const std::string mode = is_custom ? "custom" : "automatic";
      SCOPED_TRACE(std::string(c.name) + " " + mode);
      const std::string out = sign_with_layout(base, is_custom ? custom : automatic);
      const std::string path = dir + "/" + c.name + "-" + mode + ".pdf";
      EXPECT_EQ(validate_signed(path, out, before + 1), "");
      const std::string png = render(path, dir + "/" + c.name + "-" + mode);

      const std::vector<Box> widgets = widgets_of(out);
      ASSERT_EQ(widgets.size(), before + 1);
      const Box mine = widgets.back();
      EXPECT_TRUE(inside(mine, visible)) << show(mine) << " outside " << show(visible);
      for (size_t i = 0; i + 1 < widgets.size(); ++i)
        EXPECT_FALSE(overlap(mine, widgets[i])) << show(mine) << " overlaps " << show(widgets[i]);

      // The reader's view (pdftoppm applies the CropBox and /Rotate): what
      // the signing changed is the expected rectangle, and its text starts
      // at the stamp's top left, as upright left-aligned lines do.
      const Box want = is_custom ? Box{40, 40, 240, 100} : c.automatic;
      const Picture before_png = read_png(base_png), after_png = read_png(png);
      ASSERT_GT(after_png.width, 0);
      ASSERT_EQ(after_png.width, before_png.width);
      ASSERT_EQ(after_png.height, before_png.height);
      EXPECT_NEAR(after_png.height, shown_h * 50 / 72, 1.0);
      Pixels changed, text;
      compare_renders(before_png, after_png, changed, text);
      ASSERT_FALSE(changed.empty()) << "the stamp is not visible";
      ASSERT_FALSE(text.empty()) << "the stamp shows no text";
      const double px = 50.0 / 72;
      const double want_left = want.x1 * px, want_right = want.x2 * px;
      const double want_top = (shown_h - want.y2) * px, want_bottom = (shown_h - want.y1) * px;
      EXPECT_NEAR(changed.x1, want_left, 2.0);
      EXPECT_NEAR(changed.x2, want_right, 2.0);
      EXPECT_NEAR(changed.y1, want_top, 2.0);
      EXPECT_NEAR(changed.y2, want_bottom, 2.0);
      EXPECT_LT(text.x1 - changed.x1, changed.x2 - text.x2) << "text not left-aligned as the reader sees it";
      EXPECT_LT(text.y1 - changed.y1, changed.y2 - text.y2) << "text not at the top as the reader sees it";

      if (!is_custom && c.page.rotate == 0 && !c.page.crop && c.page.media.x1 == 0 && c.page.media.y1 == 0) {
        // Page space is the reader's: the rectangle itself is pinned.
        EXPECT_NEAR(mine.x1, want.x1, 1e-6);
        EXPECT_NEAR(mine.y1, want.y1, 1e-6);
        EXPECT_NEAR(mine.x2, want.x2, 1e-6);
        EXPECT_NEAR(mine.y2, want.y2, 1e-6);
      }
      if (!is_custom) {
        // Exactly where the case expects it: the widget, seen by the reader.
        const double sw = turned ? mine.y2 - mine.y1 : mine.x2 - mine.x1;
        const double sh = turned ? mine.x2 - mine.x1 : mine.y2 - mine.y1;
        EXPECT_NEAR(sw, want.x2 - want.x1, 1e-6);
        EXPECT_NEAR(sh, want.y2 - want.y1, 1e-6);
      }
    }
  }
}

}  // namespace
}  // namespace quelvar::pdftest

namespace quelvar::pdftest {
namespace {

// Files that readers open although their bookkeeping is wrong: a page tree
// whose /Count disagrees with its one real page, and a trailer /Size far
// beyond the objects present. Each signs with automatic placement on its
// real last page, validly.
TEST(StampGeometry, FilesWithWrongCountsStillSign) {
  auto with = [](std::string pdf, const std::string& from, const std::string& to) {
    const size_t at = pdf.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return pdf.replace(at, from.size(), to);
  };
  const std::string plain = make_page_pdf(spec({0, 0, 595, 842}));
  struct Case {
    const char* name;
    std::string pdf;
  };
  const std::vector<Case> cases = {
      {"count-5", with(plain, "/Count 1", "/Count 5")},
      {"count-0", with(plain, "/Count 1", "/Count 0")},
      {"size-9000000", with(plain, "/Size 6", "/Size 9000000")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = sign_with_layout(c.pdf, {{"default_style", "DEFAULT"}, {"signer_name", "Nuevo"}});
    EXPECT_EQ(validate_signed(output_dir() + "/geometry/" + c.name + ".pdf", out, 1), "");
    const std::vector<Box> widgets = widgets_of(out);
    ASSERT_EQ(widgets.size(), 1u);
    EXPECT_NEAR(widgets[0].x1, 315, 1e-6);
    EXPECT_NEAR(widgets[0].y1, 30, 1e-6);
    // No huge cross-reference section came with the absurd /Size.
    EXPECT_LT(out.size() - c.pdf.size(), 40000u);
  }
}

}  // namespace
}  // namespace quelvar::pdftest

namespace quelvar::pdftest {
namespace {

// A page of `media` whose /Annots are `annots` (objects 6 on), with the
// same outline and "ARRIBA" as make_page_pdf; `fields` are the numbers of
// the annotations listed in /AcroForm /Fields.
std::string page_with_annots(const Box& media, const std::vector<std::string>& annots, const std::vector<int>& fields,
                             int blank_pages_before = 0) {
  char ops[256];
  std::snprintf(ops, sizeof ops, "q 0 0 1 RG 2 w %g %g %g %g re S Q BT /F1 12 Tf %g %g Td (ARRIBA) Tj ET", media.x1 + 3,
                media.y1 + 3, media.x2 - media.x1 - 6, media.y2 - media.y1 - 6, media.x1 + 10, media.y2 - 20);
  const std::string stream = ops;
  std::string annot_refs, field_refs, kids;
  const int first_blank = 6 + static_cast<int>(annots.size());
  for (size_t i = 0; i < annots.size(); ++i) annot_refs += std::to_string(6 + i) + " 0 R ";
  for (int f : fields) field_refs += std::to_string(f) + " 0 R ";
  for (int i = 0; i < blank_pages_before; ++i) kids += std::to_string(first_blank + i) + " 0 R ";
  kids += "3 0 R";
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R" +
          (fields.empty() ? std::string() : " /AcroForm << /Fields [" + field_refs + "] /SigFlags 3 >>") + " >>",
      "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(blank_pages_before + 1) + " >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox " + box_text(media) +
          " /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R /Annots [" + annot_refs + "] >>",
      "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  for (const auto& a : annots) objects.push_back(a);
  for (int i = 0; i < blank_pages_before; ++i)
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>");
  return testsupport::pdf_of_objects(objects);
}

std::string empty_sig_field(const char* name, const Box& r) {
  return std::string("<< /Type /Annot /Subtype /Widget /FT /Sig /T (") + name + ") /F 4 /Rect " + box_text(r) +
         " /P 3 0 R >>";
}
std::string text_field(const char* name, const Box& r) {
  return std::string("<< /Type /Annot /Subtype /Widget /FT /Tx /T (") + name + ") /F 4 /Rect " + box_text(r) +
         " /P 3 0 R /V (texto) >>";
}

// Widgets of signature fields on a page: name, rectangle, signed or not.
struct SigWidget {
  std::string name;
  Box rect;
  bool is_signed = false;
};
std::vector<SigWidget> sig_widgets_on(const std::string& bytes, size_t page) {
  QPDF q;
  q.setSuppressWarnings(true);
  q.processMemoryFile("signed", bytes.data(), bytes.size());
  std::vector<SigWidget> out;
  auto pages = QPDFPageDocumentHelper(q).getAllPages();
  QPDFObjectHandle annots = pages.at(page).getObjectHandle().getKey("/Annots");
  if (!annots.isArray()) return out;
  for (auto& a : annots.getArrayAsVector()) {
    QPDFObjectHandle field = a.hasKey("/T") ? a : a.getKey("/Parent");
    if (!field.getKey("/FT").isNameAndEquals("/Sig")) continue;
    auto r = a.getKey("/Rect").getArrayAsVector();
    out.push_back({field.getKey("/T").getUTF8Value(),
                   {r[0].getNumericValue(), r[1].getNumericValue(), r[2].getNumericValue(), r[3].getNumericValue()},
                   field.getKey("/V").isDictionary()});
  }
  return out;
}

// The words pdftotext finds on the page, in the page's points from its top
// left: the stamp's words as drawn, without the clipping.
struct Word {
  std::string text;
  double x1, y1, x2, y2;
};
std::vector<Word> words_of(const std::string& pdf_path, int page) {
  auto r = testsupport::run_command(
      {"pdftotext", "-bbox", "-f", std::to_string(page), "-l", std::to_string(page), pdf_path, "-"});
  std::vector<Word> out;
  size_t at = 0;
  while ((at = r.output.find("<word ", at)) != std::string::npos) {
    Word w{};
    std::sscanf(r.output.c_str() + at, "<word xMin=\"%lf\" yMin=\"%lf\" xMax=\"%lf\" yMax=\"%lf\">", &w.x1, &w.y1,
                &w.x2, &w.y2);
    const size_t open = r.output.find('>', at) + 1, close = r.output.find("</word>", open);
    w.text = r.output.substr(open, close - open);
    out.push_back(w);
    at = close;
  }
  return out;
}

// Where the page is full, where a form waits for its signature, and a page
// too small for the stamp's words: automatic placement never covers an
// annotation, signs into the page's empty signature field, goes to the last
// page with room or else makes the signature invisible; a stamp's words lie
// whole inside it. Each output is validated and rendered.
TEST(StampGeometry, FullPagesFormsAndTinyPages) {
  const Box small{0, 0, 300, 144};
  auto fill_small_page = [&](std::string pdf, int page) {
    for (const int y : {0, 72})
      pdf =
          sign_with_layout(pdf, {{"x", 0}, {"y", y}, {"w", 300}, {"h", 72}, {"page", page}, {"signer_name", "Previo"}});
    return pdf;
  };
  struct Case {
    const char* name;
    std::string input;
    size_t earlier;           // signatures already there
    size_t page;              // where the new signature must be
    std::optional<Box> rect;  // its widget's rectangle; none: invisible
    std::string field;        // the field signed into, "" for a new one
  };
  const std::vector<Case> cases = {
      {"full-page", fill_small_page(page_with_annots(small, {}, {}), 1), 2, 0, std::nullopt, ""},
      {"full-last-page", fill_small_page(page_with_annots(small, {}, {}, 1), 2), 2, 0, Box{315, 30, 565, 88}, ""},
      {"form-with-empty-fields",
       page_with_annots({0, 0, 595, 842},
                        {text_field("Nombre", {300, 20, 580, 100}), empty_sig_field("Firma", {40, 700, 290, 758}),
                         empty_sig_field("Firma2", {40, 600, 290, 658})},
                        {6, 7, 8}),
       0, 0, Box{40, 700, 290, 758}, "Firma"},
      {"form-text-field-in-the-corner",
       page_with_annots({0, 0, 595, 842}, {text_field("Nombre", {300, 20, 580, 100})}, {6}), 0, 0,
       Box{315, 108, 565, 166}, ""},
      {"page-72pt", page_with_annots({0, 0, 72, 72}, {}, {}), 0, 0, Box{7.2, 7.2, 64.8, 20.5632}, ""},
  };
  const std::string dir = output_dir() + "/geometry";
  std::filesystem::create_directories(dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = sign_with_layout(c.input, {{"default_style", "DEFAULT"}, {"signer_name", "Nuevo"}});
    const std::string path = dir + "/" + c.name + ".pdf";
    EXPECT_EQ(validate_signed(path, out, c.earlier + 1), "");
    testsupport::TempDir tmp;
    testsupport::write_file(tmp.file("base.pdf"), c.input);
    const int page_no = static_cast<int>(c.page) + 1;
    auto render_page = [&](const std::string& pdf, const std::string& stem) {
      auto r = testsupport::run_command({"pdftoppm", "-r", "100", "-png", "-f", std::to_string(page_no), "-l",
                                         std::to_string(page_no), "-singlefile", pdf, stem});
      EXPECT_EQ(r.exit_code, 0) << r.output;
      return read_png(stem + ".png");
    };
    const Picture before = render_page(tmp.file("base.pdf"), tmp.file("base"));
    const Picture after = render_page(path, dir + "/" + c.name);
    ASSERT_GT(after.width, 0);
    Pixels changed, text;
    compare_renders(before, after, changed, text);

    // The new signature and every earlier one, where the case expects them.
    std::vector<SigWidget> widgets = sig_widgets_on(out, c.page);
    const size_t pages = c.name == std::string("full-last-page") ? 2 : 1;
    std::vector<SigWidget> all;
    for (size_t p = 0; p < pages; ++p)
      for (auto& w : sig_widgets_on(out, p)) all.push_back(w);
    size_t signed_count = 0;
    for (auto& w : all) signed_count += w.is_signed;
    EXPECT_EQ(signed_count, c.earlier + 1);
    const SigWidget* mine = nullptr;
    for (auto& w : widgets)
      if (w.is_signed && (c.field.empty() ? w.name.rfind("Sig_geometry_", 0) == 0 : w.name == c.field)) mine = &w;
    ASSERT_NE(mine, nullptr);
    if (!c.field.empty()) {
      EXPECT_EQ(all.size(), sig_widgets_on(c.input, c.page).size()) << "a field was added";
    }
    if (!c.rect) {
      EXPECT_EQ(mine->rect.x1, 0);
      EXPECT_EQ(mine->rect.x2, 0);
      EXPECT_EQ(mine->rect.y1, 0);
      EXPECT_EQ(mine->rect.y2, 0);
      EXPECT_TRUE(changed.empty()) << "an invisible signature changed the page";
      continue;
    }
    EXPECT_NEAR(mine->rect.x1, c.rect->x1, 1e-3);
    EXPECT_NEAR(mine->rect.y1, c.rect->y1, 1e-3);
    EXPECT_NEAR(mine->rect.x2, c.rect->x2, 1e-3);
    EXPECT_NEAR(mine->rect.y2, c.rect->y2, 1e-3);
    for (const auto& w : all)
      if (w.name != mine->name) {
        EXPECT_FALSE(overlap(mine->rect, w.rect)) << "over " << w.name;
      }
    ASSERT_FALSE(changed.empty()) << "the stamp is not visible";
    const double px = 100.0 / 72, page_h = static_cast<double>(after.height) / px;
    EXPECT_NEAR(changed.x1, c.rect->x1 * px, 2.0);
    EXPECT_NEAR(changed.x2, c.rect->x2 * px, 2.0);
    EXPECT_NEAR(changed.y1, (page_h - c.rect->y2) * px, 2.0);
    EXPECT_NEAR(changed.y2, (page_h - c.rect->y1) * px, 2.0);
    // Every word the stamp draws lies whole inside it (a cut word sticks out).
    for (const Word& w : words_of(path, page_no)) {
      if (w.text == "ARRIBA" || w.text == "texto") continue;
      EXPECT_GE(w.x1, c.rect->x1) << w.text;
      EXPECT_LE(w.x2, c.rect->x2) << w.text;
      EXPECT_GE(page_h - w.y2, c.rect->y1 - 0.5) << w.text;
      EXPECT_LE(page_h - w.y1, c.rect->y2) << w.text;
    }
  }
}

// A document certified with DocMDP level 2 (form filling and signing
// allowed) that holds an empty signature field: the new signature goes into
// that field, and the certification's validator sees no change it forbids.
TEST(StampGeometry, CertifiedFormIsSignedIntoItsEmptyField) {
  const std::string pyhanko = QUELVAR_PYHANKO_DIR;
  if (!std::filesystem::is_directory(pyhanko)) GTEST_SKIP() << "no pyHanko at " << pyhanko;
  testsupport::TempDir tmp;
  const auto& certifier = test_cert();
  testsupport::write_file(tmp.file("plain.pdf"), make_page_pdf(spec({0, 0, 595, 842})));
  const std::string env = "PYTHONPATH=" + pyhanko;
  auto tool = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"env", env, "/usr/bin/python3", QUELVAR_DOCMDP_TOOL});
    return testsupport::run_command(args);
  };
  auto made = tool({"certify", tmp.file("plain.pdf"), tmp.file("certified.pdf"), certifier.key_pem_path,
                    certifier.cert_pem_path, "2", "Firma2"});
  ASSERT_EQ(made.exit_code, 0) << made.output;
  const std::string certified = testsupport::read_file(tmp.file("certified.pdf"));

  const std::string out = sign_with_layout(certified, {{"default_style", "COMPACT"}, {"signer_name", "Nuevo"}});
  const std::string path = output_dir() + "/geometry/certified-form.pdf";
  EXPECT_EQ(validate_signed(path, out, 2), "");
  (void)render(path, output_dir() + "/geometry/certified-form");
  const std::vector<SigWidget> widgets = sig_widgets_on(out, 0);
  ASSERT_EQ(widgets.size(), sig_widgets_on(certified, 0).size()) << "a field was added";
  bool into_field = false;
  for (const auto& w : widgets) into_field = into_field || (w.name == "Firma2" && w.is_signed);
  EXPECT_TRUE(into_field);

  auto verdict = tool({"verdict", path, testsupport::TestCa::instance().cert_pem_path()});
  ASSERT_EQ(verdict.exit_code, 0) << verdict.output;
  EXPECT_NE(verdict.output.find("Certificacion intact=True docmdp_ok=True"), std::string::npos) << verdict.output;
  EXPECT_NE(verdict.output.find("Firma2 intact=True"), std::string::npos) << verdict.output;

  // A position of one's own still adds a new visible field, which the same
  // validator reports as a change the certification does not allow: the
  // verdict above is not one it gives every document.
  const std::string added = sign_with_layout(certified, {{"x", 300}, {"y", 40}, {"w", 200}, {"h", 50}});
  testsupport::write_file(tmp.file("added.pdf"), added);
  auto strict = tool({"verdict", tmp.file("added.pdf"), testsupport::TestCa::instance().cert_pem_path()});
  ASSERT_EQ(strict.exit_code, 0) << strict.output;
  EXPECT_NE(strict.output.find("Certificacion intact=True docmdp_ok=False"), std::string::npos) << strict.output;
}

}  // namespace
}  // namespace quelvar::pdftest
