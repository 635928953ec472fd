/*
 * Builds and opens encrypted containers: a prefix, a JSON header, then the encrypted content and
 * its tag. Sealing turns the recipient records into RSA keys, draws a content key and a nonce,
 * writes a header holding that key wrapped once per recipient, and last encrypts the content into
 * a new buffer or over the caller's own. Opening runs the other way: the structure is checked, the
 * token's certificates are matched against the recipients, the token unwraps the content key, and
 * the payload is decrypted where it lies. The order matters on both sides: sealing leaves the
 * content untouched until the header is complete, and opening uses the PIN after the container and
 * the match have passed.
 */
#include "helper/encbox/container.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/x509.h>

#include <functional>
#include <memory>

#include "helper/common/openssl_ptr.hpp"
#include "helper/common/availability.hpp"
#include "helper/common/failure_trace.hpp"
#include "helper/token/keyops.hpp"
#include "helper/common/wipe.hpp"

namespace quelvar::encbox {

using nlohmann::ordered_json;

namespace {

// A content key that is wiped when it goes.
struct KeyGuard {
  Key key{};
  // Declared after `key`, so it is destroyed first, while the bytes it wipes still exist. Swapping
  // the two members would break that.
  common::WipeGuard<Key> wiped{key};
};

// Messages count recipients from one: index 0 gives "1".
std::string nth(size_t i) { return std::to_string(i + 1); }

}  // namespace

// One checked recipient, ready for wrapping. The key is owned here; the two texts go into the
// header, where opening later looks for the fingerprint.
struct RecipientKeys::Entry {
  common::OpensslPtr<EVP_PKEY> key;
  std::string fingerprint;
  std::string common_name;
};

namespace {

// The common name of a certificate's subject, or "".
std::string subject_cn(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  // Searching from -1 finds the first common name when the subject holds several.
  const int at = subject ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
  if (at < 0) return "";
  unsigned char* utf8 = nullptr;
  // OpenSSL allocates the UTF-8 text, whatever string type the certificate used, so it has to be
  // copied out and released with OPENSSL_free. A negative length means that the conversion failed.
  const int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
  if (len < 0) return "";
  std::string out(reinterpret_cast<const char*>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

// The certificate's RSA public key. `common_name` is the one the caller gave;
// without one, a refusal names the certificate's holder.
EVP_PKEY* rsa_key_of(const std::string& der, const std::optional<std::string>& common_name, size_t index) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_X509 moves `p` past what it parsed. Comparing it with the end refuses trailing bytes: a
  // 900-byte certificate followed by one more byte leaves `p` one short of the end.
  common::OpensslPtr<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size())
    throw ContainerError(Reason::bad_request,
                         "El \"cert_der_b64\" del destinatario " + nth(index) + " no es un certificado X.509 en DER.");
  // This returns a reference the caller owns. It stays a raw pointer here, so the refusal below
  // must free it before throwing, and callers put the result in an OpensslPtr at once.
  EVP_PKEY* pub = X509_get_pubkey(cert.get());
  if (!pub)
    throw ContainerError(Reason::bad_request,
                         "No se pudo leer la clave pública del certificado del destinatario " + nth(index) + ".");
  // OpenSSL gives RSA-PSS keys a base id of their own, so they are refused along with
  // elliptic-curve keys; neither can do the OAEP encryption in wrap_key.
  if (EVP_PKEY_get_base_id(pub) != EVP_PKEY_RSA) {
    EVP_PKEY_free(pub);
    std::string holder = common_name.value_or("");
    // The caller's name comes first, then the certificate's own, then the position in the list, so
    // that the refusal can point at someone even when both names are empty.
    if (holder.empty()) holder = utf8_or_latin1(subject_cn(cert.get()));
    if (holder.empty()) holder = "destinatario " + nth(index);
    throw RecipientUnsupported("Cert de " + holder + " no es RSA");
  }
  return pub;
}

// RSA-OAEP (SHA-256, MGF1-SHA-256, empty label) of the key.
std::string wrap_key(EVP_PKEY* pub, const Key& key, size_t index) {
  // The context works with `pub` without taking over the caller's ownership. The encrypt call with
  // a null output asks for the room needed, which is the modulus size: 256 bytes for a 2048-bit
  // key.
  common::OpensslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(pub, nullptr));
  size_t len = 0;
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &len, key.data(), key.size()) != 1)
    throw ContainerError(Reason::bad_request,
                         "No se pudo envolver la clave para el destinatario " + nth(index) + " (RSA-OAEP).");
  std::string wrapped(len, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(wrapped.data()), &len, key.data(), key.size()) != 1)
    throw ContainerError(Reason::bad_request,
                         "No se pudo envolver la clave para el destinatario " + nth(index) + " (RSA-OAEP).");
  // The second call sets `len` to the bytes really written, which may not exceed the room asked
  // for.
  wrapped.resize(len);
  return wrapped;
}

// Lower-case hex, high half of each byte first: 0xAF becomes "af", and the 32-byte digest gives 64
// digits. It stands in for a fingerprint the caller did not send.
std::string sha256_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1)
    throw ContainerError("No se pudo calcular la huella SHA-256 del certificado.");
  static const char* const HEX = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += HEX[md[i] >> 4];
    out += HEX[md[i] & 0xF];
  }
  return out;
}

// A text member of a recipient or creator record: nullopt when absent or
// null; a failure when it is there but not a string.
std::optional<std::string> text_member(const ordered_json& object, const char* name, const std::string& whose) {
  // Strict on purpose of the request: a wrong type is reported to the caller. string_member, used
  // on container headers, treats the same case as absent.
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string())
    throw ContainerError(Reason::bad_request, "El campo \"" + std::string(name) + "\" " + whose + " no es un texto.");
  return it->get<std::string>();
}

// The secrets of one sealing. The key and nonce are drawn together for each container, since
// reusing a nonce under the same key breaks an authenticated stream or counter cipher.
struct Drawn {
  KeyGuard key;
  Nonce nonce{};
};

// A seam replaces its value one by one; whatever is not given comes from OpenSSL's generators, the
// key from the one kept for private values. A generator failure throws before anything is
// encrypted.
void draw(Drawn& d, const testing::SealSeams& seams) {
  if (seams.key) d.key.key = *seams.key;
  else if (RAND_priv_bytes(d.key.key.data(), static_cast<int>(d.key.key.size())) != 1)
    throw ContainerError("No se pudo generar la clave de contenido.");
  if (seams.nonce) d.nonce = *seams.nonce;
  else if (RAND_bytes(d.nonce.data(), static_cast<int>(d.nonce.size())) != 1)
    throw ContainerError("No se pudo generar el nonce.");
}

// Prefix and header text of a container of `size` content bytes.
std::string head_text(const RecipientKeys& recipients, const Key& key, const Nonce& nonce, size_t size,
                      const std::string& original_filename, const std::optional<ordered_json>& creator_info,
                      const testing::SealSeams& seams) {
  // Each recipient gets the same content key under its own RSA key, so adding a recipient
  // lengthens the header and leaves the payload as it is. The index serves the error text if
  // wrapping fails.
  ordered_json entries = ordered_json::array();
  size_t i = 0;
  for (const auto& r : recipients.entries()) {
    entries.push_back({{"fingerprint", r.fingerprint},
                       {"common_name", r.common_name},
                       {"wrapped_key_b64", base64_encode(wrap_key(r.key.get(), key, i))}});
    ++i;
  }
  // Without a creator record both fields are still written, as empty strings, so the header keeps
  // the same members either way.
  std::string creator_cn, creator_fp;
  if (creator_info && creator_info->is_object()) {
    creator_cn = text_member(*creator_info, "common_name", "del creador").value_or("");
    creator_fp = text_member(*creator_info, "fingerprint", "del creador").value_or("");
  }
  const ordered_json header = {
      {"version", 1},
      {"alg", ALG_NAME},
      {"kdf", KDF_NAME},
      {"created_at", created_at_text(seams.now.value_or(std::chrono::system_clock::now()))},
      {"filename", utf8_or_latin1(original_filename)},
      {"is_zip", false},
      {"size", size},
      {"nonce_b64", base64_encode(std::span<const unsigned char>(nonce))},
      {"recipients", std::move(entries)},
      {"creator_cn", utf8_or_latin1(creator_cn)},
      {"creator_fp", utf8_or_latin1(creator_fp)},
  };
  // The prefix carries the length of the serialised header, so the text must be final before the
  // prefix is written. Changing the header afterwards would leave a length that no longer fits.
  const std::string text = serialise_header(header);
  std::string head(PREFIX_SIZE, '\0');
  write_prefix(reinterpret_cast<unsigned char*>(head.data()), text.size());
  return head + text;
}

SecretBuffer seal(std::span<const std::string_view> pieces, const ordered_json& recipients, const std::string& original_filename,
            const std::optional<ordered_json>& creator_info, const testing::SealSeams& seams) {
  // Checks all recipients before a key is drawn or the output buffer is allocated.
  const RecipientKeys keys(recipients);
  size_t size = 0;
  for (std::string_view p : pieces) size += p.size();
  Drawn d;
  draw(d, seams);
  const std::string head = head_text(keys, d.key.key, d.nonce, size, original_filename, creator_info, seams);

  // One buffer of the final size; the content is encrypted straight into it.
  SecretBuffer out(head.size() + size + TAG_SIZE);
  unsigned char* o = out.data();
  std::copy(head.begin(), head.end(), o);
  // The payload starts right after the head, and the buffer leaves TAG_SIZE bytes beyond the
  // content. With a 700-byte head and 1000 content bytes, writing starts at offset 700.
  seal_payload(pieces, d.key.key, d.nonce, o + head.size());
  return out;
}

}  // namespace

// Treats null, false, any zero number, "" and an empty list or object alike as "nothing given". A
// non-empty list is not falsy even if its items are, so [null] passes here and is refused item by
// item in RecipientKeys.
bool falsy(const ordered_json& v) {
  return v.is_null() || (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v.get<double>() == 0) ||
         (v.is_string() && v.get_ref<const std::string&>().empty()) || ((v.is_array() || v.is_object()) && v.empty());
}

RecipientKeys::RecipientKeys(const ordered_json& recipients) {
  if (!common::CRYPTO_OK())
    throw ContainerError(Reason::component_missing, std::string(common::CRYPTO_LAYER_NAME) + " no instalado");
  if (falsy(recipients)) throw ContainerError(Reason::bad_request, NO_RECIPIENTS_TEXT);
  if (!recipients.is_array())
    throw ContainerError(Reason::bad_request, "La lista de destinatarios no es una lista JSON de objetos.");
  // Checked here as well as in the endpoints, because _encrypt_for_recipients reaches this
  // constructor directly.
  if (recipients.size() > MAX_RECIPIENTS) throw ContainerError(Reason::bad_request, too_many_recipients_text());
  // Every recipient first: a failure at any of them leaves nothing sealed.
  for (size_t i = 0; i < recipients.size(); ++i) {
    const ordered_json& r = recipients[i];
    const std::string whose = "del destinatario " + nth(i);
    if (!r.is_object())
      throw ContainerError(Reason::bad_request, "El destinatario " + nth(i) + " no es un objeto JSON.");
    const std::optional<std::string> cert_b64 = text_member(r, "cert_der_b64", whose);
    const std::optional<std::string> common_name = text_member(r, "common_name", whose);
    const std::optional<std::string> fingerprint = text_member(r, "fingerprint", whose);
    if (!cert_b64)
      throw ContainerError(Reason::bad_request, "Falta \"cert_der_b64\" en el destinatario " + nth(i) + ".");
    std::string der;
    try {
      der = base64_decode(*cert_b64, "cert_der_b64 " + whose);
    } catch (const FormatError& e) {
      throw FormatError(Reason::bad_request, e.what());  // the request's recipient, not a container
    }
    Entry e;
    e.key.reset(rsa_key_of(der, common_name, i));
    // A fingerprint sent by the caller is kept as it was written, not compared with the
    // certificate; an absent or empty one is computed from the DER bytes. Normalising waits until
    // match_recipient reads the header.
    e.fingerprint = fingerprint && !fingerprint->empty() ? *fingerprint : sha256_hex(der);
    e.common_name = common_name.value_or("");
    entries_.push_back(std::move(e));
  }
}

// Defaulted here, where Entry is a complete type, because destroying or moving the entries needs
// its full definition.
RecipientKeys::~RecipientKeys() = default;
RecipientKeys::RecipientKeys(RecipientKeys&&) noexcept = default;
RecipientKeys& RecipientKeys::operator=(RecipientKeys&&) noexcept = default;

// Overwrites `pieces` with their ciphertext, treating them as one content in the order given. The
// caller must send the head, the same pieces in that order, and then the tag. Pieces of 1000 and
// 200 bytes give a "size" of 1200.
SealedInPlace seal_in_place(std::span<const std::span<char>> pieces, const RecipientKeys& recipients,
                            const std::string& original_filename, const std::optional<ordered_json>& creator_info) {
  size_t size = 0;
  for (const auto& p : pieces) size += p.size();
  Drawn d;
  draw(d, {});
  SealedInPlace out;
  // Wrapping and serialising can throw, so they come before the content is touched: a failure here
  // leaves the caller's pieces in plain form.
  out.head = head_text(recipients, d.key.key, d.nonce, size, original_filename, creator_info, {});
  seal_payload_in_place(pieces, d.key.key, d.nonce, out.tag.data());
  return out;
}

std::optional<std::string> string_member(const ordered_json& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

SecretBuffer _encrypt_for_recipients(std::string_view plaintext, const ordered_json& recipients,
                               const std::string& original_filename, const std::optional<ordered_json>& creator_info) {
  return seal(std::span<const std::string_view>(&plaintext, 1), recipients, original_filename, creator_info, {});
}

SecretBuffer _encrypt_for_recipients(std::span<const std::string_view> pieces, const ordered_json& recipients,
                               const std::string& original_filename, const std::optional<ordered_json>& creator_info) {
  return seal(pieces, recipients, original_filename, creator_info, {});
}

// Flattens the inventory into one list in slot order, then certificate order. Fingerprints are
// normalised now so that match_recipient compares like with like, and each candidate keeps its
// slot for the later decryption.
std::vector<Candidate> collect_candidates(const token::inventory& inv) {
  std::vector<Candidate> out;
  for (const auto& slot : inv.slots) {
    if (!slot.has_cert) continue;
    for (const auto& c : slot.certs) out.push_back({slot.slot_id, token::fp_normalize(c.fingerprint), c.cert_der});
  }
  return out;
}

// Returns the recipient's index and the candidate's. Header order decides first, then candidate
// order, so a token matching several recipients opens through the earliest one listed.
std::optional<std::pair<size_t, size_t>> match_recipient(const ordered_json& recipients,
                                                         const std::vector<Candidate>& candidates) {
  for (size_t i = 0; i < recipients.size(); ++i) {
    const std::string wanted = token::fp_normalize(string_member(recipients[i], "fingerprint"));
    // An entry with no usable fingerprint is skipped; otherwise it would equal a candidate whose
    // fingerprint is empty too.
    if (wanted.empty()) continue;
    for (size_t j = 0; j < candidates.size(); ++j) {
      const std::string& have = candidates[j].fingerprint;
      // A 32-digit fingerprint also matches a longer one that begins with it, as a shortened
      // SHA-256 does. Shorter excerpts do not: 16 digits are compared with the candidate's first
      // 32 and differ. A wanted value over 32 digits needs full equality.
      if (wanted == have || (wanted.size() <= 32 && wanted.substr(0, 32) == have.substr(0, 32))) return {{i, j}};
    }
  }
  return std::nullopt;
}

std::string not_a_recipient_text(const ordered_json& recipients, const std::vector<Candidate>& candidates) {
  // At most MAX_LISTED_FINGERPRINTS excerpts: a container may list any
  // number of recipients, and neither the reply nor the log line may grow
  // with them.
  auto list = [](size_t count, const std::function<std::string(size_t)>& item) {
    std::string out = "[";
    // The excerpts are cut to 16 characters each. With two items above the limit the text ends in
    // " y 2 más"; with none at all it is "[]".
    const size_t shown = std::min(count, MAX_LISTED_FINGERPRINTS);
    for (size_t i = 0; i < shown; ++i) out += (i ? ", '" : "'") + item(i).substr(0, 16) + "'";
    out += "]";
    if (count > shown) out += " y " + std::to_string(count - shown) + " más";
    return out;
  };
  return "Tu token no figura entre los destinatarios. Tu(s) cert(s) en el token: " +
         list(candidates.size(), [&](size_t i) { return candidates[i].fingerprint; }) + ". El doc esperaba: " +
         list(recipients.size(), [&](size_t i) { return token::fp_normalize(string_member(recipients[i], "fingerprint")); }) +
         ".";
}

// Opens with a content key already at hand, without token or PIN. The payload check precedes the
// subtraction below, which would wrap around for a payload shorter than its tag.
SecretBuffer open_with_key(const ContainerView& view, const Key& key) {
  const Nonce nonce = header_nonce(view.header);
  check_payload(view.payload);
  SecretBuffer content(view.payload.size() - TAG_SIZE, SecretBuffer::Holds::secret);
  open_payload(view.payload, key, nonce, content.data());
  return content;
}

CheckedContainer check_container(std::string_view bytes) {
  // The view refers to `bytes`, so the caller's buffer must outlive the result.
  CheckedContainer c{parse_container(bytes), {}};
  header_recipients(c.view.header);
  // A container that can never open is refused before it costs a PIN try.
  c.nonce = header_nonce(c.view.header);
  check_payload(c.view.payload);
  return c;
}

// Settles, before the token is asked for anything, whether the wrapped key can be an RSA
// ciphertext for this certificate. Each refusal made here is the same OpenFailure, whatever the
// cause.
std::string wrapped_key_for(const ordered_json& recipient, const Candidate& candidate) {
  const std::optional<std::string> wrapped_b64 = string_member(recipient, "wrapped_key_b64");
  if (!wrapped_b64) throw OpenFailure();
  std::optional<std::string> wrapped = common::base64_decode(*wrapped_b64);
  if (!wrapped) throw OpenFailure();
  // The certificate came from the token's own inventory; its modulus is
  // public, so comparing with it tells nothing about the key.
  common::OpensslPtr<EVP_PKEY> pub;
  try {
    pub.reset(rsa_key_of(std::string(candidate.cert_der.begin(), candidate.cert_der.end()), std::nullopt, 0));
  } catch (const std::exception&) {
    throw OpenFailure();
  }
  BIGNUM* n = nullptr;
  if (EVP_PKEY_get_bn_param(pub.get(), OSSL_PKEY_PARAM_RSA_N, &n) != 1) throw OpenFailure();
  const common::OpensslPtr<BIGNUM> modulus(n);
  const size_t size = static_cast<size_t>(BN_num_bytes(modulus.get()));
  // An RSA ciphertext is as long as the modulus, so a 2048-bit key takes exactly 256 bytes,
  // leading zeros included.
  if (wrapped->size() != size) throw OpenFailure();
  const common::OpensslPtr<BIGNUM> value(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(wrapped->data()), static_cast<int>(wrapped->size()), nullptr));
  // Equal length is not enough: read as a number, the ciphertext must also be below the modulus,
  // or RSA cannot process it.
  if (!value || BN_cmp(value.get(), modulus.get()) >= 0) throw OpenFailure();
  return std::move(*wrapped);
}

void unwrap_and_open_in_place(std::span<char> payload, const Nonce& nonce, const ordered_json& recipient,
                              const Candidate& candidate, const std::string& pin) {
  const std::string wrapped = wrapped_key_for(recipient, candidate);
  KeyGuard key;
  bool unwrapped = false;
  {
    common::TraceStep step("decrypt_with_token");
    // The matched certificate's own fingerprint picks its key on the token.
    token::Bytes plain;
    // An UnwrapError is held back and goes on to the random-key pass below. Other exceptions leave
    // from here, with the payload still as it arrived.
    try {
      plain = token::decrypt_with_token(token::Bytes(wrapped.begin(), wrapped.end()), pin, candidate.slot_id,
                                        candidate.fingerprint);
    } catch (const token::UnwrapError&) {
      plain.clear();
    }
    // A result of any other length counts as a failed unwrap, which also keeps the copy within the
    // key's bounds.
    unwrapped = plain.size() == KEY_SIZE;
    if (unwrapped) std::copy(plain.begin(), plain.end(), key.key.begin());
    token::wipe(plain);
  }
  // A key that did not unwrap is replaced by a random one and the payload
  // goes through the same pass; its tag then fails like a wrong key's, as
  // a bad RSA padding in TLS goes on with a random premaster secret.
  if (!unwrapped && RAND_bytes(key.key.data(), static_cast<int>(key.key.size())) != 1) key.key.fill(0);
  try {
    open_payload_in_place(payload, key.key, nonce);
  } catch (const FormatError&) {
    throw OpenFailure();  // the payload is wiped
  }
  if (!unwrapped) {  // a random key whose tag held: not to be trusted either
    common::wipe(payload.data(), payload.size());
    throw OpenFailure();
  }
}

// On success the plaintext lies over the ciphertext in `encbox_bytes`, and `content` is a view of
// it, so the buffer must stay alive and unmoved while the result is used. The container cannot be
// opened from that buffer a second time.
OpenedInPlace _decrypt_encbox_in_place(std::span<char> encbox_bytes, const std::string& pin) {
  if (!common::CRYPTO_OK() || !common::PKCS11_OK())
    throw ContainerError(Reason::component_missing, NO_CRYPTO_LIBS_TEXT);
  const std::string_view bytes(encbox_bytes.data(), encbox_bytes.size());
  CheckedContainer checked = check_container(bytes);
  const ordered_json& recipients = header_recipients(checked.view.header);

  const token::inventory inv = token::list_slots_with_tokens();
  if (!inv.ok) throw ContainerError(inv.reason, inv.error());
  const std::vector<Candidate> candidates = collect_candidates(inv);
  const auto match = match_recipient(recipients, candidates);
  if (!match) throw ContainerError(Reason::not_recipient, not_a_recipient_text(recipients, candidates));

  const std::string_view payload = checked.view.payload;
  // The parsed view is read-only, so its offset is applied to the writable buffer: a payload
  // starting at byte 500 is reached at data() + 500.
  char* at = encbox_bytes.data() + (payload.data() - encbox_bytes.data());
  unwrap_and_open_in_place(std::span<char>(at, payload.size()), checked.nonce, recipients[match->first],
                           candidates[match->second], pin);
  OpenedInPlace opened;
  opened.content = std::string_view(at, payload.size() - TAG_SIZE);
  // `recipients` refers into this header, so the move has to wait until the match and the
  // unwrapping are done with it.
  opened.header = std::move(checked.view.header);
  return opened;
}

// For callers whose bytes must stay unchanged. The content is copied once more into a buffer of
// its own, because the in-place result points into `copy`, which ends with this call.
OpenedContainer _decrypt_encbox(std::string_view encbox_bytes, const std::string& pin) {
  // Opened in a copy of its own, wiped when it goes.
  SecretBuffer copy(encbox_bytes.size(), SecretBuffer::Holds::secret);
  std::copy(encbox_bytes.begin(), encbox_bytes.end(), copy.data());
  OpenedInPlace in_place =
      _decrypt_encbox_in_place(std::span<char>(reinterpret_cast<char*>(copy.data()), copy.size()), pin);
  OpenedContainer opened;
  opened.content = SecretBuffer(in_place.content.size(), SecretBuffer::Holds::secret);
  std::copy(in_place.content.begin(), in_place.content.end(), opened.content.data());
  opened.header = std::move(in_place.header);
  return opened;
}

namespace testing {
// Fixing the key, nonce and clock makes the payload and the time repeatable, but not the whole
// container: OAEP is randomised, so the wrapped keys differ from run to run.
SecretBuffer encrypt_with_seams(std::string_view plaintext, const ordered_json& recipients,
                               const std::string& original_filename, const std::optional<ordered_json>& creator_info,
                               const SealSeams& seams) {
  return seal(std::span<const std::string_view>(&plaintext, 1), recipients, original_filename, creator_info, seams);
}
}  // namespace testing

}  // namespace quelvar::encbox
