// The CRBX container (.encbox) as bytes, without the token: the byte layout,
// the one-line JSON header, strict Base64, and the AES-256-GCM payload.
//
//   offset 0   4 bytes  "CRBX"
//          4   1 byte   version (1)
//          5   3 bytes  reserved (0)
//          8   4 bytes  header length N, big-endian
//         12   N bytes  JSON header, UTF-8
//     12 + N   L + 16   AES-256-GCM ciphertext of the L content bytes, then the tag
//
// Nothing here trusts a length taken from the file: every read is checked
// against the data's end, and every failure carries a Spanish text.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "helper/common/base64.hpp"
#include "helper/common/error.hpp"
#include "helper/common/utf8.hpp"

namespace quelvar::encbox {

inline constexpr std::string_view MAGIC = "CRBX";
inline constexpr unsigned char FORMAT_VERSION = 1;
inline constexpr size_t PREFIX_SIZE = 12;  // magic, version, reserved, N
inline constexpr size_t KEY_SIZE = 32;
inline constexpr size_t NONCE_SIZE = 12;
inline constexpr size_t TAG_SIZE = 16;
// Deepest nesting of arrays and objects a header may have.
inline constexpr int MAX_JSON_DEPTH = 32;

inline constexpr const char* ALG_NAME = "AES-256-GCM";
inline constexpr const char* KDF_NAME = "RSA-OAEP-SHA256";
inline constexpr const char* TAG_FAILED_TEXT =
    "el contenido cifrado no pasó la verificación de integridad (GCM): el archivo está dañado o la clave no es la "
    "correcta";

using Key = std::array<unsigned char, KEY_SIZE>;
using Nonce = std::array<unsigned char, NONCE_SIZE>;

// Bytes of a container or of opened content, allocated once at their final
// size and not zero-filled, so that sealing or opening costs about one pass
// over the content; a large one gets its pages in one call instead of one
// fault at a time. Nothing is kept between requests: each buffer is freed
// when released. A buffer made as `Holds::secret` (opened content) is wiped
// before it is freed. Move-only; wipe() overwrites the bytes.
class SecretBuffer {
 public:
  enum class Holds { bytes, secret };

  SecretBuffer() = default;
  explicit SecretBuffer(size_t size, Holds holds = Holds::bytes);
  SecretBuffer(SecretBuffer&& other) noexcept;
  SecretBuffer& operator=(SecretBuffer&& other) noexcept;
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  ~SecretBuffer();

  unsigned char* data() { return p_; }
  const unsigned char* data() const { return p_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {reinterpret_cast<const char*>(p_), size_}; }
  std::string str() const { return std::string(view()); }
  // Overwrites the bytes; a secret buffer wiped here is not wiped again
  // when released.
  void wipe() noexcept;

 private:
  void release() noexcept;

  unsigned char* p_ = nullptr;
  size_t size_ = 0;
  bool secret_ = false;
};

// A container, or a piece of one, that cannot be decoded. Its text says what
// is wrong and where.
class FormatError : public Error {
 public:
  explicit FormatError(const std::string& what) : Error(Reason::container_invalid, what) {}
  // A piece the request itself gave (a recipient's certificate), not a container.
  FormatError(Reason reason, const std::string& what) : Error(reason, what) {}
  std::string_view kind() const noexcept override { return "FormatError"; }
};

// True when the data begins with "CRBX" (false for fewer than four bytes).
bool has_magic(std::string_view bytes);

// A container split into its parts. `header_text` and `payload` are views
// into the data handed to parse_container.
struct ContainerView {
  unsigned char version = 0;
  std::string_view header_text;
  nlohmann::ordered_json header;  // an object
  std::string_view payload;       // ciphertext followed by the tag
};

// Splits the data into prefix, header and sealed payload, decodes the header
// as strict UTF-8 (a byte-order mark in front is refused: the header is
// strict JSON) and parses it as a JSON object (at most MAX_JSON_DEPTH
// levels deep). The magic is checked; version and reserved bytes are not.
// Throws FormatError.
ContainerView parse_container(std::string_view bytes);

// The most recipients a container may list. The writer refuses a longer
// list before it reads a single certificate, and the reader a header that
// lists more, so the helper never writes a container it would not read.
inline constexpr size_t MAX_RECIPIENTS = 1000;
// "Demasiados destinatarios: un contenedor admite hasta 1000."
std::string too_many_recipients_text();
// The number of items of a JSON text's outermost array, counted without
// parsing it (0 when the text is not an array; the parser judges the rest).
// Stops counting past `limit`.
size_t top_level_items(std::string_view text, size_t limit);

// The header's "recipients": a list of at most MAX_RECIPIENTS objects.
// Throws FormatError.
const nlohmann::ordered_json& header_recipients(const nlohmann::ordered_json& header);
// The header's "nonce_b64", decoded and exactly NONCE_SIZE bytes. Throws FormatError.
Nonce header_nonce(const nlohmann::ordered_json& header);
// Checks that a payload can hold the tag. Throws FormatError.
void check_payload(std::string_view payload);

// Parses JSON text with the nesting limit. When the text is not JSON or
// nests too deep the result is discarded (is_discarded()) and `failure`, when
// given, receives the reason.
nlohmann::ordered_json parse_json_limited(std::string_view text, std::string* failure = nullptr);

// Strict UTF-8 and Base64 (RFC 4648 section 4, padded) of the floor.
using common::base64_encode;
using common::first_invalid_utf8;

// The text itself when it is strict UTF-8; otherwise each byte that begins
// no valid sequence read as one Latin-1 character (so "a\xf1o" becomes "año").
using common::utf8_or_latin1;

// Strict decoding: only the alphabet, length a multiple of four, padding only
// at the end, unused bits zero. Throws FormatError naming `what`.
std::string base64_decode(std::string_view text, std::string_view what);

// The header as one line of JSON: ", " and ": " as separators; in strings
// only '"', '\\' and U+0000..U+001F escaped (short forms where they exist,
// \u00xx otherwise), everything else as raw UTF-8; integers in decimal.
// Objects keep their member order.
std::string serialise_header(const nlohmann::ordered_json& header);

// "YYYY-MM-DDTHH:MM:SS+00:00", with ".ffffff" after the seconds when the
// microseconds are not zero.
std::string created_at_text(std::chrono::system_clock::time_point t);

// Writes the 12-byte prefix for a header of `header_size` bytes.
void write_prefix(unsigned char* out, size_t header_size);

// Encrypts `plaintext` into `out` (plaintext.size() + TAG_SIZE bytes: the
// ciphertext, then the tag). `out` may not overlap the plaintext. Throws
// FormatError.
void seal_payload(std::string_view plaintext, const Key& key, const Nonce& nonce, unsigned char* out);
// The same for content held in consecutive pieces (their total size plus
// TAG_SIZE bytes of output): one GCM pass, no joined copy.
void seal_payload(std::span<const std::string_view> pieces, const Key& key, const Nonce& nonce, unsigned char* out);

// Encrypts content held in consecutive writable pieces where it lies, and
// writes the TAG_SIZE-byte tag to `tag`. Throws FormatError.
void seal_payload_in_place(std::span<const std::span<char>> pieces, const Key& key, const Nonce& nonce,
                           unsigned char* tag);

// Decrypts `payload` (ciphertext and tag) where it lies: its first
// payload.size() - TAG_SIZE bytes then hold the content, and only once the
// tag has verified; on any failure they are wiped and FormatError thrown
// (TAG_FAILED_TEXT when the tag does not verify).
void open_payload_in_place(std::span<char> payload, const Key& key, const Nonce& nonce);

// Decrypts `payload` (ciphertext and tag) into `out`, which must hold
// payload.size() - TAG_SIZE bytes. On any failure `out` is wiped and
// FormatError thrown (TAG_FAILED_TEXT when the tag does not verify).
void open_payload(std::string_view payload, const Key& key, const Nonce& nonce, unsigned char* out);

}  // namespace quelvar::encbox
