// The published test vectors: every container opens with its published key,
// every wrapped key unwraps with its holder's private key, and the writer,
// given the same key, nonce and clock, rebuilds each container byte for byte
// except for the wrapped keys (RSA-OAEP is randomised).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "encbox_support.hpp"
#include "helper/app/layers.hpp"
#include "helper/encbox/container.hpp"
#include "support/temp_dir.hpp"

namespace eb = quelvar::encbox;
using nlohmann::ordered_json;

namespace {

// A file that can't be opened gives an empty string, not an error, so callers have to check what
// they got; the size assertion on each container does that.
std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A wrong length is reported but doesn't stop the test: the loop takes whole digit pairs only and
// the other bytes stay zero. With five digits, i = 0 and 1 fill two bytes, and i = 2 stops because
// 2 * 2 + 1 is not below 5.
template <size_t N>
std::array<unsigned char, N> from_hex(const std::string& h) {
  std::array<unsigned char, N> out{};
  EXPECT_EQ(h.size(), 2 * N);
  for (size_t i = 0; i < N && 2 * i + 1 < h.size(); ++i)
    out[i] = static_cast<unsigned char>(std::stoi(h.substr(2 * i, 2), nullptr, 16));
  return out;
}

// Parsed on the first call and kept for the whole run. The ordered type keeps object keys in file
// order, so creator_info reaches the writer in that order.
const ordered_json& vectors() {
  static const ordered_json v = ordered_json::parse(read(std::string(QUELVAR_VECTORS_DIR) + "/vectors.json"));
  return v;
}

}  // namespace

TEST(Vectors, OpenUnwrapAndRebuild) {
  quelvar::common::set_availability({true, true, true});
  const ordered_json& all = vectors();
  // Without this, an empty list would skip the loop and the test would pass having checked
  // nothing.
  ASSERT_GE(all["vectors"].size(), 3u);
  quelvar::testsupport::TempDir keys;
  for (const auto& v : all["vectors"]) {
    SCOPED_TRACE(v["name"].get<std::string>());
    const std::string published = read(std::string(QUELVAR_VECTORS_DIR) + "/" + v["file"].get<std::string>());
    ASSERT_EQ(published.size(), v["container_size"]);
    const eb::Key key = from_hex<eb::KEY_SIZE>(v["content_key_hex"]);
    const eb::Nonce nonce = from_hex<eb::NONCE_SIZE>(v["nonce_hex"]);
    const std::string content = eb::base64_decode(v["content_b64"].get<std::string>(), "content_b64");

    const eb::ContainerView view = eb::parse_container(published);
    EXPECT_EQ(view.header_text.size(), v["header_length"]);
    EXPECT_EQ(eb::header_nonce(view.header), nonce);
    EXPECT_EQ(eb::open_with_key(view, key).str(), content);

    // Each wrapped key opens with its holder's private key to the content key.
    ordered_json inputs = ordered_json::array();
    const auto& entries = eb::header_recipients(view.header);
    // Fatal on a mismatch, because the loop uses one index for both lists.
    ASSERT_EQ(entries.size(), v["recipients"].size());
    for (size_t i = 0; i < entries.size(); ++i) {
      const auto& r = v["recipients"][i];
      const auto& holder = all["holders"][r["holder"].get<std::string>()];
      const std::string pem_path = keys.path() + "/" + r["holder"].get<std::string>() + ".pem";
      // The temporary stream closes at the end of this statement, so the PEM is fully on disk
      // before unwrap_with_pem reads it.
      std::ofstream(pem_path) << holder["private_key_pem"].get<std::string>();
      const std::string unwrapped = quelvar::encboxtest::unwrap_with_pem(
          pem_path, eb::base64_decode(entries[i]["wrapped_key_b64"].get<std::string>(), "wrapped_key_b64"));
      EXPECT_EQ(unwrapped, std::string(key.begin(), key.end()));
      ordered_json in = {{"cert_der_b64", holder["cert_der_b64"]}};
      // The vector is const, and reading a missing key from a const json is undefined, hence the
      // test first.
      if (r.contains("common_name")) in["common_name"] = r["common_name"];
      if (r.contains("fingerprint")) in["fingerprint"] = r["fingerprint"];
      inputs.push_back(in);
    }

    // The writer with the published key, nonce and clock.
    eb::testing::SealSeams seams{key, nonce,
                                 std::chrono::system_clock::time_point(
                                     std::chrono::microseconds(v["created_at_unix_us"].get<long long>()))};
    std::optional<ordered_json> creator;
    // A JSON null has to become an empty optional, not an optional holding null.
    if (!v["creator_info"].is_null()) creator = v["creator_info"];
    const std::string rebuilt = eb::testing::encrypt_with_seams(content, inputs, v["original_filename"], creator, seams).str();
    // Sizes can match although the wrapped keys differ: RSA-OAEP output is always as long as the
    // modulus.
    ASSERT_EQ(rebuilt.size(), published.size());
    eb::ContainerView again = eb::parse_container(rebuilt);
    EXPECT_EQ(again.payload, view.payload);
    ordered_json header = again.header;
    for (size_t i = 0; i < entries.size(); ++i) {
      // Equal values would mean the wrapping wasn't randomised. The published value then replaces
      // the new one, so the rest of the header can be compared as exact text.
      EXPECT_NE(header["recipients"][i]["wrapped_key_b64"], entries[i]["wrapped_key_b64"]);
      header["recipients"][i]["wrapped_key_b64"] = entries[i]["wrapped_key_b64"];
    }
    const std::string text = eb::serialise_header(header);
    EXPECT_EQ(text, view.header_text);
    // Taken from the rebuilt bytes themselves, since the header text compared above was patched
    // first.
    EXPECT_EQ(rebuilt.substr(0, 12), published.substr(0, 12));
  }
}
