// The stamp as a reader sees it: text extracted with pdftotext, pages
// rendered with pdftoppm, logos decoded from PNG and JPEG.
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>
#include <qpdf/QPDF.hh>

#include <cstring>
#include <ctime>

#include "pdf_support.hpp"
#include "support/command.hpp"
#include "support/temp_dir.hpp"

namespace quelvar::pdftest {
namespace {

using testsupport::run_command;

// A 240 x 120 picture: a colour gradient with a disc; alpha fades left to
// right when asked.
std::string make_png(png_uint_32 format) {
  // libpng's simplified API rejects an image whose version is not set, and the memset leaves its
  // opaque pointer null, as a fresh write requires.
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = 240;
  image.height = 120;
  image.format = format;
  // Channels and sample size come from the format flags, so one loop serves each layout. RGBA
  // gives 4 channels of 1 byte, linear RGB gives 3 channels of 2 bytes.
  const int channels = static_cast<int>(PNG_IMAGE_SAMPLE_CHANNELS(format));
  const int comp_size = static_cast<int>(PNG_IMAGE_SAMPLE_COMPONENT_SIZE(format));
  std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
  std::vector<png_color> palette;
  for (png_uint_32 y = 0; y < image.height; ++y)
    for (png_uint_32 x = 0; x < image.width; ++x) {
      // The subtraction is done in double because x and y are unsigned and would wrap to the left
      // of or above the centre.
      const bool disc = (x - 120.0) * (x - 120.0) + (y - 60.0) * (y - 60.0) < 45 * 45;
      // Samples stay within 0 to 255 for a width of 240: 255 - x falls no lower than 16 and x + 15
      // rises to 254. Formats with fewer channels take the leading entries, so in grey with alpha
      // the second value acts as alpha, 40 inside the disc and 80 outside.
      unsigned v[4] = {disc ? 230u : x, disc ? 40u : 80u, disc ? 40u : 255u - x, x + 15u};
      for (int c = 0; c < channels; ++c) {
        size_t at = ((y * image.width + x) * static_cast<png_uint_32>(channels) + static_cast<png_uint_32>(c)) *
                    static_cast<png_uint_32>(comp_size);
        if (comp_size == 2) {
          // Multiplying by 257 repeats the byte in both halves, so 40 (0x28) becomes 10280
          // (0x2828) and 255 would reach 65535. The memcpy stores it in native byte order, as
          // libpng expects, without an unaligned write into the byte vector.
          unsigned short s = static_cast<unsigned short>(v[c] * 257);
          std::memcpy(&pixels[at], &s, 2);
        } else {
          pixels[at] = static_cast<unsigned char>(v[c]);
        }
      }
    }
  png_alloc_size_t size = 0;
  // With a null buffer libpng only reports the space needed. The second call then writes the data
  // and sets size to the bytes really used, which the final resize applies.
  png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr);
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr))
    throw std::runtime_error(image.message);
  out.resize(size);
  return out;
}

// A palette PNG, written by the simplified writer from a colour map.
std::string make_palette_png() {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = 64;
  image.height = 32;
  image.format = PNG_FORMAT_RGB_COLORMAP;
  // Each index must stay below this count. The colour map holds four RGB triples, and the pixel
  // loop takes its value modulo 4, changing it after a run of 8 pixels.
  image.colormap_entries = 4;
  unsigned char colormap[12] = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 0};
  std::vector<unsigned char> idx(64 * 32);
  for (size_t i = 0; i < idx.size(); ++i) idx[i] = static_cast<unsigned char>((i / 8) % 4);
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&image, nullptr, &size, 0, idx.data(), 0, colormap);
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, idx.data(), 0, colormap))
    throw std::runtime_error(image.message);
  out.resize(size);
  return out;
}

// Compresses an RGB gradient in memory, one row at a time. At the default size red reaches 199 and
// green 198; larger pictures wrap round in the casts to a byte, which is harmless for a test
// pattern.
std::string make_jpeg(JDIMENSION width = 200, JDIMENSION height = 100) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // The library allocates and may regrow this buffer while compressing, so buf and size can be
  // relied on only after jpeg_finish_compress. The caller owns the memory, hence the copy into a
  // string before free.
  jpeg_mem_dest(&cinfo, &buf, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<unsigned char> row(width * 3);
  // jpeg_write_scanlines advances next_scanline itself, which is what ends this loop and also
  // supplies the row number for the green sample.
  while (cinfo.next_scanline < cinfo.image_height) {
    for (JDIMENSION x = 0; x < width; ++x) {
      row[x * 3] = static_cast<unsigned char>(x);
      row[x * 3 + 1] = static_cast<unsigned char>(cinfo.next_scanline * 2);
      row[x * 3 + 2] = 160;
    }
    JSAMPROW r[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, r, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::string out(reinterpret_cast<char*>(buf), size);
  jpeg_destroy_compress(&cinfo);
  free(buf);
  return out;
}

// Extracts the first page alone, with "-" sending the text to standard output. A stamp has to be
// on page index 0 to be found here.
std::string page_text(const std::string& path) {
  return run_command({"pdftotext", "-layout", "-f", "1", "-l", "1", path, "-"}).output;
}

// With -singlefile the picture is named png_stem plus ".png", with no page number added. It is not
// compared with a reference; the check is that pdftoppm can draw the page.
void render(const std::string& pdf_path, const std::string& png_stem) {
  auto r = run_command({"pdftoppm", "-png", "-r", "100", "-f", "1", "-l", "1", "-singlefile", pdf_path, png_stem});
  EXPECT_EQ(r.exit_code, 0) << r.output;
}

TEST(PdfStamp, TemplateTextIsFilledInAndDrawnInLatin1) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> shown;
    std::vector<std::string> absent;
  };
  char today[16];
  std::time_t now = std::time(nullptr);
  // Only the date part of the timestamp is predicted, in local time, because the time of day at
  // signing is not known beforehand. The text takes 10 characters and a terminator, which fits the
  // 16 bytes.
  std::strftime(today, sizeof today, "%d/%m/%Y", std::localtime(&now));
  // The absent lists catch templates copied through unexpanded: "100%%" must come out as "100%".
  // The blank case uses a single space and expects no "Firmado", so a style with blank text must
  // not fall back to the default wording.
  const std::vector<Case> cases = {
      {"placeholders", "Firmado por: %(signer)s\nFecha: %(ts)s\nAvance 100%% · ñandú",
       {"Firmado por: Ana Pérez Muñoz", std::string("Fecha: ") + today, "Avance 100% · ñandú"},
       {"%(signer)s", "%(ts)s", "100%%"}},
      {"plain lines", "Firmado digitalmente por:\nAna Pérez Muñoz\nMotivo: Aprobación\nCórdoba",
       {"Firmado digitalmente por:", "Ana Pérez Muñoz", "Motivo: Aprobación", "Córdoba"},
       {}},
      {"single line", "Ana Pérez · 05/03/2025 14:07", {"Ana Pérez · 05/03/2025 14:07"}, {}},
      {"blank", " ", {}, {"Firmado"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = make_test_pdf(1);
    auto doc = pdf::Document::open(input);
    pdf::StampStyle style;
    style.text = c.text;
    style.font_size = 9;
    auto out = sign_simple(*doc, &style, 0, {300, 30, 560, 110});
    std::string stem = c.name;
    // Case names become file names, so "plain lines" is saved as stamp-plain-lines.pdf.
    for (auto& ch : stem)
      if (ch == ' ') ch = '-';
    const std::string path = output_dir() + "/stamp-" + stem + ".pdf";
    // This call also writes the file to path, so it has to come before page_text and render, which
    // read it from disk.
    EXPECT_EQ(validate_signed(path, out.bytes(), 1), "");
    const std::string text = page_text(path);
    for (auto& s : c.shown) EXPECT_NE(text.find(s), std::string::npos) << "missing '" << s << "' in:\n" << text;
    for (auto& s : c.absent) EXPECT_EQ(text.find(s), std::string::npos) << "unexpected '" << s << "' in:\n" << text;
    render(path, path.substr(0, path.size() - 4));
  }
}

// Follows each logo through three stages: the decoded raster, the converted PDF image, and the
// image object read back from the signed file. The expected colour space, alpha and filter are
// checked again at the last stage, so a loss while writing shows up too.
TEST(PdfStamp, LogosBecomeImagesBehindTheText) {
  struct Case {
    const char* name;
    std::string bytes;
    pdf::RasterImage::Format format;
    const char* color_space;
    bool alpha;
    const char* filter;
  };
  const std::vector<Case> cases = {
      {"png-rgba", make_png(PNG_FORMAT_RGBA), pdf::RasterImage::Format::PNG, "/DeviceRGB", true, "/FlateDecode"},
      {"png-grey-alpha", make_png(PNG_FORMAT_GA), pdf::RasterImage::Format::PNG, "/DeviceGray", true, "/FlateDecode"},
      {"png-16bit", make_png(PNG_FORMAT_LINEAR_RGB), pdf::RasterImage::Format::PNG, "/DeviceRGB", false, "/FlateDecode"},
      {"png-palette", make_palette_png(), pdf::RasterImage::Format::PNG, "/DeviceRGB", false, "/FlateDecode"},
      {"jpeg", make_jpeg(), pdf::RasterImage::Format::JPEG, "/DeviceRGB", false, "/DCTDecode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pdf::RasterImage raster = pdf::open_image(c.bytes);
    EXPECT_EQ(raster.format, c.format);
    EXPECT_GT(raster.width, 0);
    pdf::PdfImage image = pdf::make_pdf_image(raster);
    EXPECT_EQ(image.color_space, c.color_space);
    // Eight bits are expected even for the 16-bit PNG, so conversion has to reduce its samples.
    // The palette case likewise has to be expanded to plain RGB.
    EXPECT_EQ(image.bits_per_component, 8);
    // PDF keeps transparency apart from colour, in a soft mask image, so a logo with alpha must
    // yield a mask and one without must leave it empty.
    EXPECT_EQ(!image.smask.empty(), c.alpha);

    const std::string input = make_test_pdf(1);
    auto doc = pdf::Document::open(input);
    pdf::StampStyle style;
    style.text = "%(signer)s\nAprobación del balance\n%(ts)s\nCórdoba";
    style.font_size = 10;
    style.background = image;
    style.border_width = 1;
    auto out = sign_simple(*doc, &style, 0, {320, 30, 560, 130});
    const std::string path = output_dir() + "/logo-" + c.name + ".pdf";
    // Held in a local variable because processMemoryFile does not copy its input; the bytes must
    // outlive the QPDF object below.
    const std::string bytes = out.bytes();
    EXPECT_EQ(validate_signed(path, bytes, 1), "");
    EXPECT_NE(page_text(path).find("Ana Pérez Muñoz"), std::string::npos);
    render(path, path.substr(0, path.size() - 4));

    QPDF q;
    q.processMemoryFile("out", bytes.data(), bytes.size());
    // The input has no form, so the new signature is the first entry in /Fields. Field and widget
    // are one merged dictionary here, which is why /AP can be read straight from it.
    QPDFObjectHandle widget = q.getRoot().getKey("/AcroForm").getKey("/Fields").getArrayItem(0);
    QPDFObjectHandle ap = widget.getKey("/AP").getKey("/N");
    QPDFObjectHandle im = ap.getDict().getKey("/Resources").getKey("/XObject").getKey("/Im1");
    // A fatal assertion, because the dictionary lookups below make sense only on a stream. /Im1
    // and /GS1 are the resource names the stamp must keep using.
    ASSERT_TRUE(im.isStream());
    EXPECT_EQ(im.getDict().getKey("/Filter").getName(), c.filter);
    EXPECT_EQ(im.getDict().getKey("/ColorSpace").getName(), c.color_space);
    EXPECT_EQ(im.getDict().hasKey("/SMask"), c.alpha);
    // /ca is the constant alpha for filling and also applies to images. The test sets no opacity
    // of its own, so 0.25 is the value used by default.
    EXPECT_EQ(ap.getDict().getKey("/Resources").getKey("/ExtGState").getKey("/GS1").getKey("/ca").getNumericValue(),
              0.25);
  }
}

TEST(PdfStamp, FilesThatAreNotWholeImagesAreRefused) {
  const std::string png = make_png(PNG_FORMAT_RGBA), jpeg = make_jpeg();
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Each input fails at a different depth. Forty bytes of PNG hold the 8-byte signature, the
  // 25-byte IHDR chunk and 7 bytes of the next chunk. In the last JPEG case "xx" is read as a
  // segment length of 0x7878, or 30840, far beyond the 30 bytes present.
  for (const Case& c : {Case{"text", "GIF89a is not supported, and this is text"}, Case{"empty", ""},
                        Case{"truncated png", png.substr(0, png.size() / 2)},
                        Case{"png header only", png.substr(0, 40)},
                        Case{"truncated jpeg", jpeg.substr(0, jpeg.size() / 2)},
                        Case{"jpeg magic only", std::string("\xFF\xD8\xFF\xE0", 4) + std::string(30, 'x')}}) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(pdf::open_image(c.bytes), pdf::PdfError);
  }
}

// A null style differs from a style with blank text: the stamp must then show the built-in heading
// and the common name from the signing certificate.
TEST(PdfStamp, WithoutSettingsTheFieldGetsTheLayersOwnAppearance) {
  const std::string input = make_test_pdf(1);
  auto doc = pdf::Document::open(input);
  auto out = sign_simple(*doc, nullptr, 0, {315, 30, 565, 88});
  const std::string path = output_dir() + "/layer-default.pdf";
  EXPECT_EQ(validate_signed(path, out.bytes(), 1), "");
  const std::string text = page_text(path);
  EXPECT_NE(text.find("Firmado digitalmente por:"), std::string::npos) << text;
  EXPECT_NE(text.find("Ana Pérez Muñoz"), std::string::npos) << text;
  render(path, path.substr(0, path.size() - 4));
}

}  // namespace
}  // namespace quelvar::pdftest
