// PDFs to sign, and what the signing tests check on a signed one: the
// validators' verdicts (pdfsig, qpdf --check), the original as a prefix,
// and the new field in /AcroForm /Fields and on its page's /Annots.
#pragma once

#include <gtest/gtest.h>
#include <png.h>
#include <jpeglib.h>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/testsupport.hpp"

namespace quelvar::signtest {

namespace ts = quelvar::testsupport;

// A PDF of `pages` A4 pages, each with a line of text. With `docmdp_p`,
// the catalogue names a certification signature of that permission level
// (/Perms /DocMDP), as a certified document carries it.
inline std::string make_pdf(int pages, int docmdp_p = 0) {
  QPDF q;
  q.emptyPDF();
  // The dictionary has no /Contents or /ByteRange and no form field refers to it, so the document
  // counts as certified only for code that reads /Perms /DocMDP. A docmdp_p of 0 leaves the entry
  // out.
  if (docmdp_p) {
    QPDFObjectHandle sig = q.makeIndirectObject(QPDFObjectHandle::parse(
        "<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /ETSI.CAdES.detached /Reference [ << /Type /SigRef "
        "/TransformMethod /DocMDP /TransformParams << /Type /TransformParams /V /1.2 /P " +
        std::to_string(docmdp_p) + " >> >> ] >>"));
    QPDFObjectHandle perms = QPDFObjectHandle::newDictionary();
    perms.replaceKey("/DocMDP", sig);
    q.getRoot().replaceKey("/Perms", perms);
  }
  QPDFPageDocumentHelper pages_helper(q);
  QPDFObjectHandle font = q.makeIndirectObject(
      QPDFObjectHandle::parse("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"));
  for (int i = 0; i < pages; ++i) {
    QPDFObjectHandle page = QPDFObjectHandle::newDictionary();
    page.replaceKey("/Type", QPDFObjectHandle::newName("/Page"));
    // 595 by 842 points is A4. The text below starts 72 points from the left edge, with its
    // baseline 842 - 760 = 82 points under the top.
    page.replaceKey("/MediaBox", QPDFObjectHandle::parse("[0 0 595 842]"));
    QPDFObjectHandle fonts = QPDFObjectHandle::newDictionary();
    fonts.replaceKey("/F1", font);
    QPDFObjectHandle res = QPDFObjectHandle::newDictionary();
    res.replaceKey("/Font", fonts);
    page.replaceKey("/Resources", res);
    page.replaceKey("/Contents", QPDFObjectHandle::newStream(
                                     &q, "BT /F1 24 Tf 72 760 Td (Documento de prueba, pagina " +
                                             std::to_string(i + 1) + ") Tj ET"));
    // false adds the page after those already there, so the printed numbers follow the page order.
    pages_helper.addPage(q.makeIndirectObject(page), false);
  }
  QPDFWriter w(q);
  w.setOutputMemory();
  // The file ID may differ from run to run, so two calls with equal arguments need not give equal
  // bytes. A test must keep the very string it sent for signing and compare with that.
  w.setStaticID(false);
  w.write();
  auto buf = w.getBufferSharedPointer();
  // Copied by length, as a PDF may hold null bytes.
  return std::string(reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize());
}

struct SigField {
  std::string name;
  int page = -1;  // index of the page whose /Annots holds the widget; -1: none
  // The numbers of /Rect in file order; all stay 0 when the array does not have four entries.
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  // Read from the signature dictionary in /V, so both stay empty for a field that is not signed
  // yet.
  std::string reason, location;
  bool certifies = false;  // the catalogue's /Perms /DocMDP points at it
};

// Every signature field of /AcroForm /Fields, in order.
inline std::vector<SigField> sig_fields(const std::string& bytes) {
  QPDF q;
  q.setSuppressWarnings(true);
  // qpdf reads from the caller's memory, so bytes must stay in place while q is in use. The name
  // serves only for messages.
  q.processMemoryFile("signed.pdf", bytes.data(), bytes.size());
  std::vector<SigField> out;
  QPDFObjectHandle root = q.getRoot();
  QPDFObjectHandle fields = root.getKey("/AcroForm").getKey("/Fields");
  if (!fields.isArray()) return out;
  auto pages = QPDFPageDocumentHelper(q).getAllPages();
  QPDFObjectHandle mdp = root.getKey("/Perms").getKey("/DocMDP");
  for (int i = 0; i < fields.getArrayNItems(); ++i) {
    QPDFObjectHandle f = fields.getArrayItem(i);
    if (!f.getKey("/FT").isNameAndEquals("/Sig")) continue;
    SigField s;
    s.name = f.getKey("/T").getUTF8Value();
    // A field and its widget may be one merged dictionary or two objects joined by /Kids; of
    // several kids only the first is read.
    QPDFObjectHandle widget = f.hasKey("/Kids") ? f.getKey("/Kids").getArrayItem(0) : f;
    auto rect = widget.getKey("/Rect").getArrayAsVector();
    if (rect.size() == 4) {
      s.x1 = rect[0].getNumericValue();
      s.y1 = rect[1].getNumericValue();
      s.x2 = rect[2].getNumericValue();
      s.y2 = rect[3].getNumericValue();
    }
    for (size_t p = 0; p < pages.size(); ++p) {
      QPDFObjectHandle annots = pages[p].getObjectHandle().getKey("/Annots");
      if (!annots.isArray()) continue;
      // Compares object and generation numbers, not contents, so two widgets that look alike are
      // kept apart. Should several pages list the widget, the last one wins.
      for (int k = 0; k < annots.getArrayNItems(); ++k)
        if (annots.getArrayItem(k).getObjGen() == widget.getObjGen()) s.page = static_cast<int>(p);
    }
    QPDFObjectHandle v = f.getKey("/V");
    if (v.isDictionary()) {
      if (v.getKey("/Reason").isString()) s.reason = v.getKey("/Reason").getUTF8Value();
      if (v.getKey("/Location").isString()) s.location = v.getKey("/Location").getUTF8Value();
      s.certifies = mdp.isDictionary() && mdp.getObjGen() == v.getObjGen();
    }
    out.push_back(s);
  }
  return out;
}

struct Verdict {
  int valid_signatures = 0;  // "Signature is Valid." lines of pdfsig
  bool whole_document = false;  // the last signature covers the whole file
  std::string pdfsig;
  // -1 until qpdf has run, so an unfilled verdict cannot pass for exit code 0.
  int qpdf_exit = -1;
  std::string qpdf;
};

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
inline int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

inline Verdict validate(const std::string& bytes) {
  ts::TempDir dir;
  const std::string path = dir.file("signed.pdf");
  ts::write_file(path, bytes);
  Verdict v;
  auto sig = ts::run_command({"pdfsig", path});
  v.pdfsig = sig.output;
  v.valid_signatures = count_of(sig.output, "Signature is Valid.");
  // The capital T matters: pdfsig words the opposite case as "Not total document signed", which
  // this search does not match.
  v.whole_document = sig.output.rfind("Total document signed") != std::string::npos;
  auto check = ts::run_command({"qpdf", "--check", path});
  v.qpdf_exit = check.exit_code;
  v.qpdf = check.output;
  return v;
}

// A signed revision of `original`: valid for pdfsig with `signatures`
// signatures, clean for qpdf --check, the original bytes unchanged at the
// start.
inline void expect_signed(const std::string& original, const std::string& signed_pdf, int signatures) {
  // Strictly longer, so the original handed back unsigned fails here. The ASSERT leaves only this
  // function, and the calling test goes on.
  ASSERT_GT(signed_pdf.size(), original.size());
  EXPECT_EQ(signed_pdf.compare(0, original.size(), original), 0) << "the original is not a prefix";
  Verdict v = validate(signed_pdf);
  EXPECT_EQ(v.valid_signatures, signatures) << v.pdfsig;
  EXPECT_TRUE(v.whole_document) << v.pdfsig;
  // qpdf exits with 3 for mere warnings, so asking for 0 rejects those files as well.
  EXPECT_EQ(v.qpdf_exit, 0) << v.qpdf;
}

// Folder for pictures of signed pages: QUELVAR_TEST_OUTPUT_DIR or the
// current folder's "test-output".
inline std::string output_dir() {
  const char* env = std::getenv("QUELVAR_TEST_OUTPUT_DIR");
  // A variable that is set but empty counts as not set.
  std::string dir = env && *env ? env : "test-output";
  std::filesystem::create_directories(dir);
  return dir;
}

// Renders one page (0-based) of a PDF to <output_dir>/<name>.png.
inline void render_page(const std::string& bytes, int page_idx, const std::string& name) {
  ts::TempDir dir;
  const std::string path = dir.file("page.pdf");
  ts::write_file(path, bytes);
  // pdftoppm counts pages from 1, so index 0 becomes "1"; using it for both -f and -l picks that
  // one page.
  const std::string page = std::to_string(page_idx + 1);
  // -singlefile keeps the page number out of the file name. The exit code is not looked at, so a
  // failed rendering does not fail a test here.
  ts::run_command({"pdftoppm", "-png", "-r", "60", "-f", page, "-l", page, "-singlefile", path,
                   output_dir() + "/" + name});
}

// A small logo: a PNG with an alpha channel, or a JPEG.
inline std::string make_png(int w, int h) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng hands over the output in pieces. The lambda must be a plain function pointer and so
  // captures nothing; it gets back to out through the io pointer.
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), n);
      },
      nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8, PNG_COLOR_TYPE_RGBA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<unsigned char> row(static_cast<size_t>(w) * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      unsigned char* px = &row[static_cast<size_t>(x) * 4];
      // Multiplying before dividing keeps the integer division from giving 0 for each x below w.
      // With w = 100, red runs from 20 at x = 0 to 20 + 198 = 218 at x = 99.
      px[0] = static_cast<unsigned char>(20 + 200 * x / w);
      px[1] = 60;
      px[2] = static_cast<unsigned char>(220 - 200 * y / h);
      // A chequerboard of 10-pixel squares: the one at the top left is half transparent (128), the
      // one beside it, from x = 10, opaque. Both kinds of alpha appear once the picture is wider
      // or higher than 10 pixels.
      px[3] = ((x / 10 + y / 10) % 2) ? 255 : 128;
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

inline std::string make_jpeg(int w, int h) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  // Must be in place before jpeg_create_compress, which already reports its errors through it.
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  // Starting from a null pointer, libjpeg allocates the buffer itself and enlarges it as needed.
  // It then belongs to the caller, hence the free below.
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  // Picks its defaults from in_color_space, so that has to be set first.
  jpeg_set_defaults(&c);
  jpeg_start_compress(&c, TRUE);
  std::vector<unsigned char> row(static_cast<size_t>(w) * 3);
  // jpeg_write_scanlines advances next_scanline, which ends the loop; the same counter serves as
  // the y of the green gradient.
  while (c.next_scanline < c.image_height) {
    for (int x = 0; x < w; ++x) {
      row[static_cast<size_t>(x) * 3] = static_cast<unsigned char>(255 * x / w);
      row[static_cast<size_t>(x) * 3 + 1] = static_cast<unsigned char>(255 * c.next_scanline / c.image_height);
      row[static_cast<size_t>(x) * 3 + 2] = 128;
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  // mem and size are final only after jpeg_finish_compress, and jpeg_destroy_compress does not
  // free mem, so it can still be copied here.
  std::string out(reinterpret_cast<const char*>(mem), size);
  free(mem);
  return out;
}

inline std::string b64(const std::string& bytes) {
  return ts::to_base64(std::vector<unsigned char>(bytes.begin(), bytes.end()));
}

}  // namespace quelvar::signtest
