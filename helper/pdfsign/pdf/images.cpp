// Logos: PNG through libpng's simplified reader, JPEG through libjpeg-turbo
// (decoded once to prove it whole, then passed through as /DCTDecode).
#include <png.h>
#include <jpeglib.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include "helper/pdfsign/pdf/pdf_layer.hpp"

namespace quelvar::pdf {

namespace {

// A logo bigger than this is refused rather than decoded (a small file can
// claim a huge image).
constexpr unsigned long long MAX_PIXELS = 16ull * 1024 * 1024;

// The length test comes first, so memcmp never reads past the end of a short or empty input.
bool is_png(std::string_view b) { return b.size() >= 8 && std::memcmp(b.data(), "\x89PNG\r\n\x1a\n", 8) == 0; }
bool is_jpeg(std::string_view b) {
  // Plain char may be signed, in which case 0xFF would read as -1 and never match; hence the
  // casts.
  return b.size() >= 3 && static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) == 0xD8 &&
         static_cast<unsigned char>(b[2]) == 0xFF;
}

struct PngPixels {
  int width = 0, height = 0;
  bool color = false, alpha = false;
  std::vector<unsigned char> samples;  // 8-bit, G/GA/RGB/RGBA
};

// Decodes in two stages: the header gives size and format, and only after the pixel limit has
// passed is the sample buffer allocated and filled.
PngPixels decode_png(std::string_view bytes) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
    throw PdfError(std::string("logo PNG cannot be read: ") + image.message);
  PngPixels px;
  px.width = static_cast<int>(image.width);
  px.height = static_cast<int>(image.height);
  // The product is taken in 64 bits so it cannot wrap. 4096x4096 is exactly 16777216 and passes;
  // 4097x4096 is refused.
  if (image.width == 0 || image.height == 0 ||
      static_cast<unsigned long long>(image.width) * image.height > MAX_PIXELS) {
    png_image_free(&image);
    throw PdfError("logo PNG is too large (" + std::to_string(image.width) + "x" + std::to_string(image.height) + ")");
  }
  px.color = (image.format & PNG_FORMAT_FLAG_COLOR) != 0;
  px.alpha = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  // Asks libpng for 8-bit samples whatever the file stores, keeping only colour and alpha as
  // found. This must precede PNG_IMAGE_SIZE, which computes the buffer size from the format.
  image.format = px.color ? (px.alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB) : (px.alpha ? PNG_FORMAT_GA : PNG_FORMAT_GRAY);
  px.samples.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, px.samples.data(), 0, nullptr)) {
    std::string msg = image.message;
    png_image_free(&image);
    throw PdfError("logo PNG is damaged: " + msg);
  }
  return px;
}

// mgr must stay the first member: libjpeg hands back a pointer to it, and jpeg_fail casts that to
// the whole struct.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {0};
};

// libjpeg requires that error_exit never return. The text is formatted into err before the jump,
// while cinfo is still intact.
void jpeg_fail(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// Warnings (a truncated file among them) count as damage.
void jpeg_warn(j_common_ptr cinfo, int level) {
  // libjpeg passes -1 for a warning and 0 or more for trace messages, which are ignored here.
  if (level < 0) jpeg_fail(cinfo);
}

struct JpegInfo {
  int width = 0, height = 0, components = 0;
  bool adobe = false;
};

JpegInfo read_jpeg(std::string_view bytes) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  // jpeg_std_error fills in every default handler, so the two replacements have to come after it.
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  err.mgr.emit_message = jpeg_warn;
  JpegInfo info;
  std::vector<unsigned char> row;
  // The first pass returns 0 and goes on; a jump from jpeg_fail lands here with 1, so the
  // exception is thrown from here and not through libjpeg's C frames.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    throw PdfError(std::string("logo JPEG is damaged: ") + err.message);
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  info.width = static_cast<int>(cinfo.image_width);
  info.height = static_cast<int>(cinfo.image_height);
  info.components = cinfo.num_components;
  info.adobe = cinfo.saw_Adobe_marker;
  if (info.width <= 0 || info.height <= 0 ||
      static_cast<unsigned long long>(info.width) * static_cast<unsigned long long>(info.height) > MAX_PIXELS) {
    jpeg_destroy_decompress(&cinfo);
    throw PdfError("logo JPEG is too large (" + std::to_string(info.width) + "x" + std::to_string(info.height) + ")");
  }
  // These are the component counts make_pdf_image can map to a colour space; there, anything but 1
  // or 3 becomes /DeviceCMYK.
  if (cinfo.data_precision != 8 || (info.components != 1 && info.components != 3 && info.components != 4)) {
    jpeg_destroy_decompress(&cinfo);
    throw PdfError("logo JPEG has an unsupported sample format");
  }
  jpeg_start_decompress(&cinfo);
  // One row is enough, as each scanline overwrites the last: the decoding only shows whether the
  // data is whole.
  row.resize(static_cast<size_t>(cinfo.output_width) * static_cast<size_t>(cinfo.output_components));
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW rows[1] = {row.data()};
    jpeg_read_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return info;
}

}  // namespace

// Decodes the whole logo to check it, then keeps only its size and a copy of the encoded bytes;
// make_pdf_image decodes them again.
RasterImage open_image(std::string_view bytes) {
  RasterImage image;
  if (is_png(bytes)) {
    PngPixels px = decode_png(bytes);
    image.format = RasterImage::Format::PNG;
    image.width = px.width;
    image.height = px.height;
  } else if (is_jpeg(bytes)) {
    JpegInfo info = read_jpeg(bytes);
    image.format = RasterImage::Format::JPEG;
    image.width = info.width;
    image.height = info.height;
  } else {
    throw PdfError("logo is not a PNG or JPEG image");
  }
  image.bytes.assign(bytes.data(), bytes.size());
  return image;
}

PdfImage make_pdf_image(const RasterImage& raster) {
  PdfImage out;
  if (raster.format == RasterImage::Format::JPEG) {
    // Read again because RasterImage holds neither the component count nor the Adobe marker.
    JpegInfo info = read_jpeg(raster.bytes);
    out.width = info.width;
    out.height = info.height;
    out.filter = "/DCTDecode";
    out.color_space = info.components == 1 ? "/DeviceGray" : info.components == 3 ? "/DeviceRGB" : "/DeviceCMYK";
    // Adobe applications write CMYK JPEGs inverted.
    if (info.components == 4 && info.adobe) out.decode = "[1 0 1 0 1 0 1 0]";
    out.data = raster.bytes;
    return out;
  }
  PngPixels px = decode_png(raster.bytes);
  out.width = px.width;
  out.height = px.height;
  out.color_space = px.color ? "/DeviceRGB" : "/DeviceGray";
  const size_t comps = px.color ? 3 : 1;
  const size_t pixels = static_cast<size_t>(px.width) * static_cast<size_t>(px.height);
  // Without alpha the samples are already in the order PDF wants, and smask stays empty to mark
  // the image opaque.
  if (!px.alpha) {
    out.data.assign(reinterpret_cast<const char*>(px.samples.data()), px.samples.size());
    return out;
  }
  out.data.resize(pixels * comps);
  out.smask.resize(pixels);
  const unsigned char* s = px.samples.data();
  // Splits interleaved pixels into colour and alpha. For RGBA, comps is 3 and the stride 4: pixel
  // 2 copies samples 8 to 10 into data 6 to 8, and sample 11 into smask 2.
  for (size_t i = 0; i < pixels; ++i) {
    for (size_t c = 0; c < comps; ++c) out.data[i * comps + c] = static_cast<char>(s[i * (comps + 1) + c]);
    out.smask[i] = static_cast<char>(s[i * (comps + 1) + comps]);
  }
  return out;
}

}  // namespace quelvar::pdf
