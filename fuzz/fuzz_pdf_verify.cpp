// The signature report of arbitrary bytes: refused with VerifyRefused, or a
// report that serialises to JSON, with one of the known verdicts per
// signature and signed ranges inside the file; never a crash, a hang or a
// read out of bounds.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "helper/pdfsign/verify.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  try {
    auto report = quelvar::pdfsign::pdf_signature_report(input);
    (void)report.dump();  // every text in it is UTF-8
    if (report["ok"] != true || !report["revisions"].is_number_integer() || report["revisions"] < 0) std::abort();
    for (const auto& s : report["signatures"]) {
      const auto& integrity = s["integrity"];
      if (integrity != "ok" && integrity != "altered" && integrity != "invalid" && integrity != "unsupported")
        std::abort();
      // A time-stamp vouches only when both of its checks pass.
      const auto& ts = s["timestamp"];
      if (integrity == "ok" && ts.is_object() && (ts["imprint_ok"] != true || ts["signature_ok"] != true)) std::abort();
      if (integrity != "ok" && !s["detail"].is_string()) std::abort();
      if (s["trust"] != "not_checked") std::abort();
      if (s["byte_range"].is_array()) {
        const auto& br = s["byte_range"];
        if (br[2].get<size_t>() + br[3].get<size_t>() > size) std::abort();
      } else if (integrity == "ok") {
        std::abort();  // nothing can be intact without its ranges
      }
    }
  } catch (const quelvar::pdfsign::VerifyRefused&) {
  }
  return 0;
}
