// libFuzzer target for the container reader: prefix and header length, strict
// UTF-8, JSON with the nesting limit, the recipients list, strict Base64 of
// nonce and wrapped keys, and the GCM opening under a fixed in-memory key.
// Also: the count of a JSON list's items taken before it is parsed, and the
// download name made from the header's "filename".
// A FormatError is the expected answer to bad input; anything else (another
// exception, a crash, an over-read under ASan) is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "helper/encbox/format.hpp"
#include "helper/http/download.hpp"

namespace eb = quelvar::encbox;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  eb::Key key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i);
  // The count that refuses a long recipient list before it is parsed is
  // the count of the list the JSON reader would make.
  const auto as_json = eb::parse_json_limited(bytes);
  if (!as_json.is_discarded() && as_json.is_array() &&
      eb::top_level_items(bytes, static_cast<size_t>(-1)) != as_json.size())
    std::abort();
  try {
    const eb::ContainerView view = eb::parse_container(bytes);
    // A download named by the header: one header line of bounded length,
    // no control character, a name of at most 255 bytes.
    if (auto it = view.header.find("filename"); it != view.header.end() && it->is_string()) {
      const std::string cd = quelvar::http::content_disposition(it->get_ref<const std::string&>());
      if (cd.size() > 2 * 255 + 3 * 255 + 64 || cd.rfind("attachment; filename=\"", 0) != 0) std::abort();
      for (const char c : cd)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) std::abort();
    }
    // What the serialiser writes of a parsed header reads back the same.
    const std::string again = eb::serialise_header(view.header);
    if (eb::parse_json_limited(again) != view.header) std::abort();

    const auto& recipients = eb::header_recipients(view.header);
    for (const auto& r : recipients) {
      auto it = r.find("wrapped_key_b64");
      if (it != r.end() && it->is_string()) {
        const std::string raw = eb::base64_decode(it->get_ref<const std::string&>(), "wrapped_key_b64");
        if (eb::base64_encode(raw) != it->get_ref<const std::string&>()) std::abort();
      }
    }
    const eb::Nonce nonce = eb::header_nonce(view.header);
    eb::check_payload(view.payload);
    std::string out(view.payload.size() - eb::TAG_SIZE, '\0');
    eb::open_payload(view.payload, key, nonce, reinterpret_cast<unsigned char*>(out.data()));
  } catch (const eb::FormatError&) {
  }
  return 0;
}
