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

#include <array>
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

// A recipient whose certificate holds no RSA key: nothing can be sealed for
// it. The text names the holder.
class RecipientUnsupported : public ContainerError {
 public:
  explicit RecipientUnsupported(const std::string& what) : ContainerError(Reason::recipient_unsupported, what) {}
};

// A container addressed to the token that could not be opened: the wrapped
// key is not one the matched certificate can unwrap (missing, not Base64,
// of another length, not below the modulus, not OAEP of this key), the
// token failed to unwrap it, or the content did not pass its check. One
// text for every one of them, thrown after the same work.
inline constexpr const char* OPEN_FAILED_TEXT = "no se pudo abrir el contenedor";
class OpenFailure : public Error {
 public:
  OpenFailure() : Error(Reason::container_invalid, OPEN_FAILED_TEXT) {}
  std::string_view kind() const noexcept override { return "ContainerError"; }
};

inline constexpr const char* NO_RECIPIENTS_TEXT = "Sin destinatarios";
// True for a recipients value that names nobody: null, false, 0, "", or an
// empty list or object.
bool falsy(const nlohmann::ordered_json& v);
inline constexpr const char* NO_CRYPTO_LIBS_TEXT =
    "El helper no tiene las librerías de cifrado. Reinstalá Quelvar desde el instalador.";

// The recipients of a container, checked and their public keys read before
// anything is sealed (or, for a signed PDF, before the token is asked to
// sign): each an object with "cert_der_b64" (an RSA certificate), optional
// "common_name" and "fingerprint". Throws ContainerError, or FormatError for
// bad Base64, with the texts of the writer.
class RecipientKeys {
 public:
  explicit RecipientKeys(const nlohmann::ordered_json& recipients);
  ~RecipientKeys();
  RecipientKeys(RecipientKeys&&) noexcept;
  RecipientKeys& operator=(RecipientKeys&&) noexcept;
  RecipientKeys(const RecipientKeys&) = delete;
  RecipientKeys& operator=(const RecipientKeys&) = delete;

  struct Entry;
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// A container sealed in place: the content's own bytes now hold the
// ciphertext; `head` is the prefix and the header that go before it, `tag`
// what goes after. The container is head, the pieces in order, tag.
struct SealedInPlace {
  std::string head;
  std::array<unsigned char, TAG_SIZE> tag{};
};

// Seals content held in consecutive writable pieces for checked recipients,
// encrypting each piece where it lies (one GCM pass, nothing copied).
// `original_filename` is stored as UTF-8 (text that is not UTF-8 is read as
// Latin-1). Throws ContainerError or FormatError; on failure the pieces may
// hold part ciphertext, part content.
SealedInPlace seal_in_place(std::span<const std::span<char>> pieces, const RecipientKeys& recipients,
                            const std::string& original_filename,
                            const std::optional<nlohmann::ordered_json>& creator_info);

// Seals `plaintext` for `recipients` (a JSON array of objects with
// "cert_der_b64", optional "common_name" and "fingerprint"). The container is
// written into one buffer of its final size and the content encrypted
// straight into it. `creator_info` is an optional object with "common_name"
// and "fingerprint".
SecretBuffer _encrypt_for_recipients(std::string_view plaintext, const nlohmann::ordered_json& recipients,
                               const std::string& original_filename,
                               const std::optional<nlohmann::ordered_json>& creator_info);

// The same for content held in consecutive pieces (a signed PDF: the
// original and its update), sealed in one pass without joining them.
SecretBuffer _encrypt_for_recipients(std::span<const std::string_view> pieces, const nlohmann::ordered_json& recipients,
                               const std::string& original_filename,
                               const std::optional<nlohmann::ordered_json>& creator_info);

struct OpenedContainer {
  SecretBuffer content;                 // the caller wipes it
  nlohmann::ordered_json header;  // as parsed, every member
};

// Opens a container addressed to one of the token's certificates with the
// PIN (used only for the unwrap).
OpenedContainer _decrypt_encbox(std::string_view encbox_bytes, const std::string& pin);

// The same, opening the payload in place: `content` is a view into
// `encbox_bytes`, which then holds the opened content (the caller wipes it).
// When the tag does not verify, those bytes are wiped before the failure.
struct OpenedInPlace {
  std::string_view content;
  nlohmann::ordered_json header;
};
OpenedInPlace _decrypt_encbox_in_place(std::span<char> encbox_bytes, const std::string& pin);

// The reader's recipient match: recipients in header order, for each the
// candidates in order; canonical fingerprints equal, or the recipient's at
// most 32 characters long and both agreeing on the first 32.
struct Candidate {
  CK_SLOT_ID slot_id = 0;
  std::string fingerprint;  // canonical (fp_normalize)
  token::Bytes cert_der;
};
std::vector<Candidate> collect_candidates(const token::inventory& inv);
// Index of the matched recipient and candidate, or nullopt.
std::optional<std::pair<size_t, size_t>> match_recipient(const nlohmann::ordered_json& recipients,
                                                         const std::vector<Candidate>& candidates);
// "Tu token no figura entre los destinatarios. Tu(s) cert(s) en el token: [...]. El doc esperaba: [...]."
// Each list shows at most MAX_LISTED_FINGERPRINTS excerpts, then "y N más".
inline constexpr size_t MAX_LISTED_FINGERPRINTS = 10;
std::string not_a_recipient_text(const nlohmann::ordered_json& recipients, const std::vector<Candidate>& candidates);

// The steps of opening that come before the token: the container split,
// its recipients listed, its nonce and payload length checked. Throws
// FormatError.
struct CheckedContainer {
  ContainerView view;
  Nonce nonce{};
};
CheckedContainer check_container(std::string_view bytes);

// The wrapped key of the matched recipient, decoded, and checked against the
// modulus of the matched certificate: as long as it and below it (any other
// can never unwrap, so no PIN try is spent on it). Throws OpenFailure.
std::string wrapped_key_for(const nlohmann::ordered_json& recipient, const Candidate& candidate);

// What comes after the match, the one step that uses the PIN: the wrapped
// key checked, unwrapped on the token with the matched certificate's key,
// and the payload opened where it lies. Every failure of the wrapped key,
// of the unwrap or of the content is one OpenFailure, and each unwrap that
// fails is followed by the same GCM pass over the whole payload under a
// random key, so that neither the answer nor its time tells them apart.
// PIN faults and a token gone away pass on as they are. When it fails, the
// payload's bytes are wiped.
void unwrap_and_open_in_place(std::span<char> payload, const Nonce& nonce, const nlohmann::ordered_json& recipient,
                              const Candidate& candidate, const std::string& pin);

// The string value of a member, or nullopt when it is absent, null or not a
// string.
std::optional<std::string> string_member(const nlohmann::ordered_json& object, const char* name);

// Opens the payload of a parsed container under an unwrapped key into a new
// buffer (the key stays the caller's to wipe).
SecretBuffer open_with_key(const ContainerView& view, const Key& key);

namespace testing {
// Fixed content key, nonce and clock for rebuilding the published test
// vectors. Never used outside tests.
struct SealSeams {
  std::optional<Key> key;
  std::optional<Nonce> nonce;
  std::optional<std::chrono::system_clock::time_point> now;
};
SecretBuffer encrypt_with_seams(std::string_view plaintext, const nlohmann::ordered_json& recipients,
                               const std::string& original_filename,
                               const std::optional<nlohmann::ordered_json>& creator_info, const SealSeams& seams);
}  // namespace testing

}  // namespace quelvar::encbox
