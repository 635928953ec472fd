/*
 * Reads and writes the encrypted container: a 12-byte prefix, a JSON header, then AES-256-GCM
 * ciphertext ending in a 16-byte tag. For reading, parse_container splits and checks the bytes,
 * header_recipients and header_nonce take typed values out of the parsed header, and open_payload
 * decrypts and verifies the tag. For writing, serialise_header yields the header text,
 * write_prefix records its length, and one of the seal functions encrypts the content.
 * SecretBuffer owns the large byte buffers and wipes those marked secret before freeing them. The
 * functions share no state, and malformed containers or failed cipher calls end in a FormatError.
 */
#include "helper/encbox/format.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <cstdlib>
#include <new>
#include <cstdio>
#include <ctime>
#include <memory>
#include <utility>

#include "helper/common/json_budget.hpp"
#include "helper/common/openssl_ptr.hpp"
#include "platform/memory.hpp"
#include "helper/common/local_time.hpp"
#include "helper/common/wipe.hpp"
#include "helper/common/text.hpp"

namespace quelvar::encbox {

using nlohmann::ordered_json;

namespace {

using CipherCtx = common::OpensslPtr<EVP_CIPHER_CTX>;

// EVP works in int-sized steps.
constexpr size_t CHUNK = size_t{1} << 30;

std::uint32_t read_be32(const unsigned char* p) {
  // Each byte is widened to 32 unsigned bits before the shift; a plain byte would be promoted to
  // int, and a first byte of 0x80 or more would shift into the sign bit. Bytes 00 00 01 2C give
  // 300.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Deepest nesting of arrays and objects outside strings, stopping once past
// `limit`. Works on any text; the JSON parser judges the rest.
int nesting_depth(std::string_view text, int limit) {
  // Depth rises on an opening bracket and falls on a closing one without checking that the kinds
  // match. With a limit of 2, "[[[" returns 3 at the third bracket and the rest is not scanned, so
  // a result above the limit means "too deep", not the true depth.
  int depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      if (deepest > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// Appends s as a quoted JSON string. Quotes, backslashes and control bytes are escaped; bytes from
// 0x80 up pass through, so UTF-8 text stays UTF-8 and the caller must supply valid text.
void serialise_string(const std::string& s, std::string& out) {
  static const char* const HEX = "0123456789abcdef";
  out += '"';
  for (unsigned char c : common::bytes_of(s)) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += HEX[c >> 4];
          out += HEX[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Writes a value recursively with ", " and ": " as separators, unlike the library's compact
// dump(). Object members keep their insertion order because the type is ordered_json.
void serialise_value(const ordered_json& v, std::string& out) {
  switch (v.type()) {
    case ordered_json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [name, member] : v.items()) {
        if (!first) out += ", ";
        first = false;
        serialise_string(name, out);
        out += ": ";
        serialise_value(member, out);
      }
      out += '}';
      break;
    }
    case ordered_json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        serialise_value(item, out);
      }
      out += ']';
      break;
    }
    case ordered_json::value_t::string: serialise_string(v.get_ref<const std::string&>(), out); break;
    case ordered_json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case ordered_json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    case ordered_json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    // A number or literal has no inner separators, so the library's own float formatting can be
    // used here without changing the spacing.
    case ordered_json::value_t::number_float: out += v.dump(); break;
    default: out += "null"; break;
  }
}

}  // namespace

// ---- buffer -----------------------------------------------------------------

namespace {
// From this size on a buffer's pages are asked for in one call.
constexpr size_t LARGE = size_t{1} << 20;
}  // namespace

// Ordinary pages, not huge ones: with requests seconds apart, as the helper
// gets them, each fresh 50 MiB on transparent huge pages stalled 80-180 ms
// while the kernel found free 2 MiB blocks (back to back it took 5 ms),
// against 20-30 ms for 4 KiB pages populated in one call.
SecretBuffer::SecretBuffer(size_t size, Holds holds) : size_(size), secret_(holds == Holds::secret) {
  // A zero size leaves p_ as set by its declaration and allocates nothing, so an empty buffer does
  // not depend on what malloc(0) returns.
  if (size == 0) return;
  p_ = static_cast<unsigned char*>(std::malloc(size));
  if (!p_) throw std::bad_alloc();
  if (size >= LARGE) platform::prefault_for_writing(reinterpret_cast<char*>(p_), size);
}

// The source is left with a null pointer and zero size, so its destructor frees nothing and the
// block has one owner.
SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : p_(std::exchange(other.p_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      secret_(std::exchange(other.secret_, false)) {}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  if (this != &other) {
    // The old block must go first, while secret_ still describes it; taking over the other
    // buffer's flag earlier could skip its wipe.
    release();
    p_ = std::exchange(other.p_, nullptr);
    size_ = std::exchange(other.size_, 0);
    secret_ = std::exchange(other.secret_, false);
  }
  return *this;
}

SecretBuffer::~SecretBuffer() { release(); }

void SecretBuffer::release() noexcept {
  if (!p_) return;
  // The wipe has to come before free, after which the bytes no longer belong to this buffer.
  if (secret_) wipe();
  std::free(p_);
  p_ = nullptr;
  size_ = 0;
}

void SecretBuffer::wipe() noexcept {
  common::wipe(p_, size_);
  // Clearing the flag spares release() a second pass over the same bytes. The block stays
  // allocated at its full size.
  secret_ = false;
}

bool has_magic(std::string_view bytes) { return bytes.size() >= MAGIC.size() && bytes.substr(0, MAGIC.size()) == MAGIC; }

// Never lets the JSON library's own exceptions out: a refused or malformed text gives a discarded
// value, which callers must test with is_discarded(). The reason goes to failure when that pointer
// is given. Depth is checked first, then the number of values, and only then is the text parsed.
ordered_json parse_json_limited(std::string_view text, std::string* failure) {
  if (nesting_depth(text, MAX_JSON_DEPTH) > MAX_JSON_DEPTH) {
    if (failure) *failure = "anida más de " + std::to_string(MAX_JSON_DEPTH) + " niveles de listas u objetos";
    return ordered_json(ordered_json::value_t::discarded);
  }
  // Counted before anything is built: a wide list costs far more than its text.
  if (common::json_budget(text, MAX_JSON_DEPTH) == common::JsonBudget::too_many_values) {
    if (failure) *failure = common::json_budget_reason(common::JsonBudget::too_many_values, MAX_JSON_DEPTH);
    return ordered_json(ordered_json::value_t::discarded);
  }
  try {
    return ordered_json::parse(text.begin(), text.end());
  } catch (const ordered_json::exception& e) {
    if (failure) *failure = e.what();
    return ordered_json(ordered_json::value_t::discarded);
  }
}

// Splits a container as magic at 0, version at 4, big-endian header length at 8, header from 12,
// and payload after it. The payload is a view into bytes, so the caller must keep those alive and
// unmoved. The version is passed on without being judged, and the payload's length is left to
// check_payload.
ContainerView parse_container(std::string_view bytes) {
  if (!has_magic(bytes)) throw FormatError("El archivo no es un archivo cifrado válido de Quelvar (formato CRBX).");
  if (bytes.size() < PREFIX_SIZE)
    throw FormatError("El contenedor está truncado: tiene " + std::to_string(bytes.size()) +
                      " bytes y la cabecera fija ocupa 12.");
  const auto* p = bytes_of(bytes);
  const std::uint32_t n = read_be32(p + 8);
  const size_t rest = bytes.size() - PREFIX_SIZE;
  // Comparing with what remains, not adding the length to the prefix size, leaves no sum to
  // overflow. In a 100-byte file 88 bytes remain: a declared 89 is refused, while 88 is accepted
  // and leaves an empty payload.
  if (n > rest)
    throw FormatError("El contenedor está truncado: declara una cabecera de " + std::to_string(n) +
                      " bytes pero solo quedan " + std::to_string(rest) + ".");

  ContainerView view;
  view.version = p[4];
  view.header_text = bytes.substr(PREFIX_SIZE, n);
  view.payload = bytes.substr(PREFIX_SIZE + n);
  // The JSON parser would skip this mark silently, so it has to be refused before parsing.
  if (view.header_text.substr(0, 3) == "\xEF\xBB\xBF")
    throw FormatError("La cabecera del contenedor empieza con una marca de orden de bytes (BOM): no es JSON estricto.");
  // The reported position counts from the start of the header; add 12 for the position in the
  // file.
  const size_t bad = first_invalid_utf8(view.header_text);
  if (bad != std::string_view::npos)
    throw FormatError("La cabecera del contenedor no es UTF-8 válido (byte " + std::to_string(bad) + ").");
  std::string why;
  view.header = parse_json_limited(view.header_text, &why);
  if (view.header.is_discarded()) throw FormatError("La cabecera del contenedor no es JSON válido: " + why);
  if (!view.header.is_object()) throw FormatError("La cabecera del contenedor no es un objeto JSON.");
  return view;
}

std::string too_many_recipients_text() {
  return "Demasiados destinatarios: un contenedor admite hasta " + std::to_string(MAX_RECIPIENTS) + ".";
}

// Counts the items of a top-level array without building any of them, so an oversized list is
// refused cheaply. Text that is not an array gives 0. Counting stops at limit + 1, so a caller
// tests for "greater than limit" and must not read that result as the exact size.
size_t top_level_items(std::string_view text, size_t limit) {
  // The JSON reader passes over a byte-order mark in front, and so does this.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  size_t i = text.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos || text[i] != '[') return 0;
  size_t items = 0, depth = 0;
  bool in_string = false, escaped = false, empty = true;
  for (++i; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    // Only the bracket closing the outer array is met at depth 0. For "[]" this happens before any
    // item is seen, so the result is 0.
    if (depth == 0 && c == ']') break;
    // The first non-blank character starts item one, and each comma at depth 0 adds another. In
    // [{"a":1,"b":2},{}] the comma inside the object is at depth 1, so the count is 2.
    if (empty) {
      empty = false;
      items = 1;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') ++depth;
    else if ((c == ']' || c == '}') && depth > 0) --depth;
    else if (c == ',' && depth == 0 && ++items > limit) return items;
  }
  return items;
}

// Returns a reference into header, which must outlive its use. The size is checked before the
// entries are walked; an empty list is accepted.
const ordered_json& header_recipients(const ordered_json& header) {
  auto it = header.find("recipients");
  if (it == header.end()) throw FormatError("La cabecera del contenedor no tiene \"recipients\".");
  if (!it->is_array()) throw FormatError("El campo \"recipients\" de la cabecera no es una lista.");
  if (it->size() > MAX_RECIPIENTS) throw FormatError(too_many_recipients_text());
  for (const auto& r : *it)
    if (!r.is_object()) throw FormatError("Un destinatario de la cabecera no es un objeto JSON.");
  return *it;
}

Nonce header_nonce(const ordered_json& header) {
  auto it = header.find("nonce_b64");
  if (it == header.end() || !it->is_string())
    throw FormatError("La cabecera del contenedor no tiene un \"nonce_b64\" de texto.");
  std::string raw = base64_decode(it->get_ref<const std::string&>(), "nonce_b64");
  // The exact length must hold before the copy below, which writes every decoded byte into a
  // fixed-size array.
  if (raw.size() != NONCE_SIZE)
    throw FormatError("El nonce del contenedor tiene " + std::to_string(raw.size()) + " bytes en lugar de 12.");
  Nonce nonce;
  std::copy(raw.begin(), raw.end(), nonce.begin());
  return nonce;
}

void check_payload(std::string_view payload) {
  // Exactly 16 bytes is valid: the tag alone, sealing empty content.
  if (payload.size() < TAG_SIZE)
    throw FormatError("El contenido cifrado está truncado: tiene " + std::to_string(payload.size()) +
                      " bytes y solo la etiqueta GCM ocupa 16.");
}

// Turns the decoder's empty result into a FormatError; what is the field name shown in the
// message.
std::string base64_decode(std::string_view text, std::string_view what) {
  std::string why;
  std::optional<std::string> bytes = common::base64_decode(text, &why);
  if (!bytes) throw FormatError("\"" + std::string(what) + "\" no es Base64 válido: " + why + ".");
  return std::move(*bytes);
}

std::string serialise_header(const ordered_json& header) {
  std::string out;
  serialise_value(header, out);
  return out;
}

// Formats a UTC time with a +00:00 offset. The six-digit fraction appears only when the
// microseconds are not zero, so the text has two possible lengths.
std::string created_at_text(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto micros_total = duration_cast<microseconds>(t.time_since_epoch()).count();
  std::int64_t secs = micros_total / 1000000;
  std::int64_t micros = micros_total % 1000000;
  // Division truncates towards zero, so times before 1970 leave a negative remainder. For -1.5 s,
  // secs is -1 and micros -500000; borrowing one second gives -2 and 500000, that is
  // 23:59:58.500000.
  if (micros < 0) {
    micros += 1000000;
    --secs;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  const std::tm tm = common::utc_time(tt);
  char buf[96];
  if (micros != 0) {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld+00:00", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(micros));
  } else {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d+00:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
  }
  return buf;
}

// Fills the 12 bytes that parse_container reads back; out must have room for them. The length must
// be that of the serialised header in bytes.
void write_prefix(unsigned char* out, size_t header_size) {
  // The length field is 32 bits wide; a larger size would be cut short by the cast below and
  // misplace the payload.
  if (header_size > 0xFFFFFFFFu) throw FormatError("La cabecera del contenedor supera los 4 GiB.");
  std::copy(MAGIC.begin(), MAGIC.end(), out);
  out[4] = FORMAT_VERSION;
  out[5] = out[6] = out[7] = 0;
  const auto n = static_cast<std::uint32_t>(header_size);
  out[8] = static_cast<unsigned char>(n >> 24);
  out[9] = static_cast<unsigned char>(n >> 16);
  out[10] = static_cast<unsigned char>(n >> 8);
  out[11] = static_cast<unsigned char>(n);
}

// Wraps the single text in a one-element span; the span points at the parameter, which lives until
// the call returns.
void seal_payload(std::string_view plaintext, const Key& key, const Nonce& nonce, unsigned char* out) {
  seal_payload(std::span<const std::string_view>(&plaintext, 1), key, nonce, out);
}

// Encrypts the pieces as one continuous stream, so the result equals sealing them joined. out
// needs room for the sum of the pieces plus TAG_SIZE. A key and nonce pair must never seal two
// different contents, since GCM then loses both its secrecy and its integrity.
void seal_payload(std::span<const std::string_view> pieces, const Key& key, const Nonce& nonce, unsigned char* out) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // The cipher is chosen first, without key or nonce, because the nonce length is set on that
  // cipher's context and must be known before the nonce is read.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(NONCE_SIZE), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
    throw FormatError("No se pudo preparar el cifrado AES-256-GCM.");
  size_t written_total = 0;
  for (std::string_view piece : pieces) {
    const unsigned char* in = bytes_of(piece);
    size_t done = 0;
    while (done < piece.size()) {
      // Keeps each step within an int: a 2.5 GiB piece goes in as 1 GiB, 1 GiB and 0.5 GiB. GCM
      // adds no padding, so each step must write as many bytes as it takes.
      const size_t take = std::min(CHUNK, piece.size() - done);
      int written = 0;
      if (EVP_EncryptUpdate(ctx.get(), out + written_total, &written, in + done, static_cast<int>(take)) != 1 ||
          static_cast<size_t>(written) != take)
        throw FormatError("Falló el cifrado AES-256-GCM del contenido.");
      done += take;
      written_total += take;
    }
  }
  int tail = 0;
  // Closing produces no further ciphertext, so the tag can go right after the last byte. It is
  // available only once the final call has succeeded.
  if (EVP_EncryptFinal_ex(ctx.get(), out + written_total, &tail) != 1 || tail != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(TAG_SIZE), out + written_total) != 1)
    throw FormatError("Falló el cierre del cifrado AES-256-GCM.");
}

// Gives the same ciphertext and tag as seal_payload, but overwrites each piece and puts the tag in
// a separate 16-byte place, as there may be no room after the last piece.
void seal_payload_in_place(std::span<const std::span<char>> pieces, const Key& key, const Nonce& nonce,
                           unsigned char* tag) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(NONCE_SIZE), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
    throw FormatError("No se pudo preparar el cifrado AES-256-GCM.");
  for (std::span<char> piece : pieces) {
    auto* p = reinterpret_cast<unsigned char*>(piece.data());
    size_t done = 0;
    while (done < piece.size()) {
      const size_t take = std::min(CHUNK, piece.size() - done);
      int written = 0;
      // GCM is a stream mode: the output may be the input itself.
      if (EVP_EncryptUpdate(ctx.get(), p + done, &written, p + done, static_cast<int>(take)) != 1 ||
          static_cast<size_t>(written) != take)
        throw FormatError("Falló el cifrado AES-256-GCM del contenido.");
      done += take;
    }
  }
  // The final call needs an output pointer although GCM has nothing left to write; a nonzero tail
  // is treated as a failure.
  unsigned char none[1];
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), none, &tail) != 1 || tail != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(TAG_SIZE), tag) != 1)
    throw FormatError("Falló el cierre del cifrado AES-256-GCM.");
}

// On success the content fills all but the last 16 bytes of payload, which still hold the tag; the
// caller has to leave them out.
void open_payload_in_place(std::span<char> payload, const Key& key, const Nonce& nonce) {
  auto* p = reinterpret_cast<unsigned char*>(payload.data());
  open_payload(std::string_view(payload.data(), payload.size()), key, nonce, p);
}

// Decrypts into out, which needs payload.size() - TAG_SIZE bytes and may be the start of payload
// itself. Plaintext is written before the tag is verified, so out must not be used until this
// returns normally.
void open_payload(std::string_view payload, const Key& key, const Nonce& nonce, unsigned char* out) {
  check_payload(payload);
  const size_t len = payload.size() - TAG_SIZE;
  // Wipes the whole output before building the exception, so content that failed its check does
  // not stay in the caller's buffer.
  auto failed = [&](const char* text) -> FormatError {
    common::wipe(out, len);
    return FormatError(text);
  };
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(NONCE_SIZE), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1)
    throw FormatError("No se pudo preparar el descifrado AES-256-GCM.");
  const unsigned char* in = bytes_of(payload);
  size_t done = 0;
  // Empty content skips the loop, but its tag is still verified below.
  while (done < len) {
    const size_t take = std::min(CHUNK, len - done);
    int written = 0;
    if (EVP_DecryptUpdate(ctx.get(), out + done, &written, in + done, static_cast<int>(take)) != 1 ||
        static_cast<size_t>(written) != take)
      throw failed("Falló el descifrado AES-256-GCM del contenido.");
    done += take;
  }
  // The tag is only read, but EVP's interface wants it writable.
  unsigned char tag[TAG_SIZE];
  // When decrypting in place the tag is still intact here, because the loop writes only the first
  // len bytes.
  std::copy(in + len, in + len + TAG_SIZE, tag);
  int tail = 0;
  // The expected tag must be set before the final call, which compares it with the computed one; a
  // wrong key, wrong nonce or altered byte shows up here.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(TAG_SIZE), tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + done, &tail) != 1)
    throw failed(TAG_FAILED_TEXT);
}

}  // namespace quelvar::encbox
