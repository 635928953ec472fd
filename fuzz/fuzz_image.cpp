// Logo decoding on arbitrary bytes: open_image and make_pdf_image either
// fail with a PdfError or give samples that match the image's size.
#include <cstdlib>

#include "helper/pdfsign/pdf/pdf_layer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    auto raster = quelvar::pdf::open_image(std::string_view(reinterpret_cast<const char*>(data), size));
    auto image = quelvar::pdf::make_pdf_image(raster);
    const size_t pixels = static_cast<size_t>(image.width) * static_cast<size_t>(image.height);
    if (image.filter.empty()) {
      const size_t comps = image.color_space == "/DeviceRGB" ? 3 : 1;
      if (image.data.size() != pixels * comps) std::abort();
    }
    if (!image.smask.empty() && image.smask.size() != pixels) std::abort();
  } catch (const quelvar::pdf::PdfError&) {
  }
  return 0;
}
