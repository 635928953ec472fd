// Sealing content for recipients' certificates and opening it with the token.
//
// The writer encrypts the content once under a fresh AES-256-GCM key and
// wraps that key for every recipient with RSA-OAEP (SHA-256, MGF1-SHA-256,
// empty label). The reader finds which recipient the token holds, unwraps the
// key on the token and opens the content. Both fail with a Spanish message
// (std::exception); neither keeps anything between calls, and content keys
// are wiped before they return.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "helper/encbox/format.hpp"
#include "helper/token/inventory.hpp"
#include "helper/common/error.hpp"

namespace quelvar::encbox {

// A failure of the container functions whose text is meant for the user.
class ContainerError : public Error {
 public:
  using Error::Error;
  std::string_view kind() const noexcept override { return "ContainerError"; }
};

inline constexpr const char* NO_RECIPIENTS_TEXT = "Sin destinatarios";
inline constexpr const char* NO_CRYPTO_LIBS_TEXT =
    "El helper no tiene las librerías de cifrado. Reinstalá Quelvar desde el instalador.";

// Seals `plaintext` for `recipients` (a JSON array of objects with
// "cert_der_b64", optional "common_name" and "fingerprint"). The container is
// written into one buffer of its final size and the content encrypted
// straight into it. `creator_info` is an optional object with "common_name"
// and "fingerprint".
Buffer _encrypt_for_recipients(std::string_view plaintext, const nlohmann::ordered_json& recipients,
                                    const std::string& original_filename,
                                    const std::optional<nlohmann::ordered_json>& creator_info);

// The same for content held in consecutive pieces (a signed PDF: the
// original and its update), sealed in one pass without joining them.
Buffer _encrypt_for_recipients(std::span<const std::string_view> pieces, const nlohmann::ordered_json& recipients,
                               const std::string& original_filename,
                               const std::optional<nlohmann::ordered_json>& creator_info);

struct OpenedContainer {
  Buffer content;                 // the caller wipes it
  nlohmann::ordered_json header;  // as parsed, every member
};

// Opens a container addressed to one of the token's certificates with the
// PIN (used only for the unwrap).
OpenedContainer _decrypt_encbox(std::string_view encbox_bytes, const std::string& pin);

// The reader's recipient match: recipients in header order, for each the
// candidates in order; canonical fingerprints equal, or the recipient's at
// most 32 characters long and both agreeing on the first 32.
struct Candidate {
  CK_SLOT_ID slot_id = 0;
  std::string fingerprint;  // canonical (fp_normalize)
};
std::vector<Candidate> collect_candidates(const token::inventory& inv);
// Index of the matched recipient and candidate, or nullopt.
std::optional<std::pair<size_t, size_t>> match_recipient(const nlohmann::ordered_json& recipients,
                                                         const std::vector<Candidate>& candidates);
// "Tu token no figura entre los destinatarios. Tu(s) cert(s) en el token: [...]. El doc esperaba: [...]."
std::string not_a_recipient_text(const nlohmann::ordered_json& recipients, const std::vector<Candidate>& candidates);

// The string value of a member, or nullopt when it is absent, null or not a
// string.
std::optional<std::string> string_member(const nlohmann::ordered_json& object, const char* name);

// Opens the payload of a parsed container under an unwrapped key into a new
// buffer (the key stays the caller's to wipe).
Buffer open_with_key(const ContainerView& view, const Key& key);

namespace testing {
// Fixed content key, nonce and clock for rebuilding the published test
// vectors. Never used outside tests.
struct SealSeams {
  std::optional<Key> key;
  std::optional<Nonce> nonce;
  std::optional<std::chrono::system_clock::time_point> now;
};
Buffer encrypt_with_seams(std::string_view plaintext, const nlohmann::ordered_json& recipients,
                               const std::string& original_filename,
                               const std::optional<nlohmann::ordered_json>& creator_info, const SealSeams& seams);
}  // namespace testing

}  // namespace quelvar::encbox
