#include "helper/encbox/container.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

#include "helper/common/availability.hpp"
#include "helper/token/keyops.hpp"
#include "helper/common/wipe.hpp"

namespace quelvar::encbox {

using nlohmann::ordered_json;

namespace {

// A content key that is wiped when it goes.
struct KeyGuard {
  Key key{};
  KeyGuard() = default;
  KeyGuard(const KeyGuard&) = delete;
  KeyGuard& operator=(const KeyGuard&) = delete;
  ~KeyGuard() { common::wipe(key.data(), key.size()); }
};

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

std::string nth(size_t i) { return std::to_string(i + 1); }

// RSA-OAEP (SHA-256, MGF1-SHA-256, empty label) of the key under the
// certificate's public key. `common_name` is the one the caller gave.
std::string wrap_for_certificate(const std::string& der, const Key& key, const std::optional<std::string>& common_name,
                                 size_t index) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size())
    throw ContainerError("El \"cert_der_b64\" del destinatario " + nth(index) +
                         " no es un certificado X.509 en DER.");
  EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  if (!pub) throw ContainerError("No se pudo leer la clave pública del certificado del destinatario " + nth(index) + ".");
  if (EVP_PKEY_get_base_id(pub) != EVP_PKEY_RSA)
    throw ContainerError("Cert de " + common_name.value_or("?") + " no es RSA");

  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(pub, nullptr));
  size_t len = 0;
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &len, key.data(), key.size()) != 1)
    throw ContainerError("No se pudo envolver la clave para el destinatario " + nth(index) + " (RSA-OAEP).");
  std::string wrapped(len, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(wrapped.data()), &len, key.data(), key.size()) != 1)
    throw ContainerError("No se pudo envolver la clave para el destinatario " + nth(index) + " (RSA-OAEP).");
  wrapped.resize(len);
  return wrapped;
}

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
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw ContainerError("El campo \"" + std::string(name) + "\" " + whose + " no es un texto.");
  return it->get<std::string>();
}

bool falsy(const ordered_json& v) {
  return v.is_null() || (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v.get<double>() == 0) ||
         (v.is_string() && v.get_ref<const std::string&>().empty()) || ((v.is_array() || v.is_object()) && v.empty());
}

Buffer seal(std::span<const std::string_view> pieces, const ordered_json& recipients, const std::string& original_filename,
                 const std::optional<ordered_json>& creator_info, const testing::SealSeams& seams) {
  if (!common::CRYPTO_OK()) throw ContainerError(std::string(common::CRYPTO_LAYER_NAME) + " no instalado");
  if (falsy(recipients)) throw ContainerError(NO_RECIPIENTS_TEXT);
  if (!recipients.is_array()) throw ContainerError("La lista de destinatarios no es una lista JSON de objetos.");

  size_t size = 0;
  for (std::string_view p : pieces) size += p.size();

  KeyGuard key;
  Nonce nonce{};
  if (seams.key) key.key = *seams.key;
  else if (RAND_priv_bytes(key.key.data(), static_cast<int>(key.key.size())) != 1)
    throw ContainerError("No se pudo generar la clave de contenido.");
  if (seams.nonce) nonce = *seams.nonce;
  else if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1)
    throw ContainerError("No se pudo generar el nonce.");

  // Every recipient first: a failure at any of them leaves nothing sealed.
  ordered_json entries = ordered_json::array();
  for (size_t i = 0; i < recipients.size(); ++i) {
    const ordered_json& r = recipients[i];
    const std::string whose = "del destinatario " + nth(i);
    if (!r.is_object()) throw ContainerError("El destinatario " + nth(i) + " no es un objeto JSON.");
    const std::optional<std::string> cert_b64 = text_member(r, "cert_der_b64", whose);
    const std::optional<std::string> common_name = text_member(r, "common_name", whose);
    const std::optional<std::string> fingerprint = text_member(r, "fingerprint", whose);
    if (!cert_b64) throw ContainerError("Falta \"cert_der_b64\" en el destinatario " + nth(i) + ".");
    const std::string der = base64_decode(*cert_b64, "cert_der_b64 " + whose);
    const std::string wrapped = wrap_for_certificate(der, key.key, common_name, i);
    entries.push_back({{"fingerprint", fingerprint && !fingerprint->empty() ? *fingerprint : sha256_hex(der)},
                       {"common_name", common_name.value_or("")},
                       {"wrapped_key_b64", base64_encode(wrapped)}});
  }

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
      {"filename", original_filename},
      {"is_zip", false},
      {"size", size},
      {"nonce_b64", base64_encode(std::span<const unsigned char>(nonce))},
      {"recipients", std::move(entries)},
      {"creator_cn", creator_cn},
      {"creator_fp", creator_fp},
  };
  const std::string text = serialise_header(header);

  // One buffer of the final size; the content is encrypted straight into it.
  Buffer out(PREFIX_SIZE + text.size() + size + TAG_SIZE);
  unsigned char* o = out.data();
  write_prefix(o, text.size());
  std::copy(text.begin(), text.end(), o + PREFIX_SIZE);
  seal_payload(pieces, key.key, nonce, o + PREFIX_SIZE + text.size());
  return out;
}

}  // namespace

std::optional<std::string> string_member(const ordered_json& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Buffer _encrypt_for_recipients(std::string_view plaintext, const ordered_json& recipients,
                                    const std::string& original_filename,
                                    const std::optional<ordered_json>& creator_info) {
  return seal(std::span<const std::string_view>(&plaintext, 1), recipients, original_filename, creator_info, {});
}

Buffer _encrypt_for_recipients(std::span<const std::string_view> pieces, const ordered_json& recipients,
                               const std::string& original_filename, const std::optional<ordered_json>& creator_info) {
  return seal(pieces, recipients, original_filename, creator_info, {});
}

std::vector<Candidate> collect_candidates(const token::inventory& inv) {
  std::vector<Candidate> out;
  for (const auto& slot : inv.slots) {
    if (!slot.has_cert) continue;
    for (const auto& c : slot.certs) out.push_back({slot.slot_id, token::fp_normalize(c.fingerprint)});
  }
  return out;
}

std::optional<std::pair<size_t, size_t>> match_recipient(const ordered_json& recipients,
                                                         const std::vector<Candidate>& candidates) {
  for (size_t i = 0; i < recipients.size(); ++i) {
    const std::string wanted = token::fp_normalize(string_member(recipients[i], "fingerprint"));
    if (wanted.empty()) continue;
    for (size_t j = 0; j < candidates.size(); ++j) {
      const std::string& have = candidates[j].fingerprint;
      if (wanted == have || (wanted.size() <= 32 && wanted.substr(0, 32) == have.substr(0, 32))) return {{i, j}};
    }
  }
  return std::nullopt;
}

std::string not_a_recipient_text(const ordered_json& recipients, const std::vector<Candidate>& candidates) {
  auto list = [](const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? ", '" : "'") + items[i].substr(0, 16) + "'";
    return out + "]";
  };
  std::vector<std::string> avail, wanted;
  for (const auto& c : candidates) avail.push_back(c.fingerprint);
  for (const auto& r : recipients) wanted.push_back(token::fp_normalize(string_member(r, "fingerprint")));
  return "Tu token no figura entre los destinatarios. Tu(s) cert(s) en el token: " + list(avail) +
         ". El doc esperaba: " + list(wanted) + ".";
}

Buffer open_with_key(const ContainerView& view, const Key& key) {
  const Nonce nonce = header_nonce(view.header);
  check_payload(view.payload);
  Buffer content(view.payload.size() - TAG_SIZE, Buffer::Holds::secret);
  open_payload(view.payload, key, nonce, content.data());
  return content;
}

OpenedContainer _decrypt_encbox(std::string_view encbox_bytes, const std::string& pin) {
  if (!common::CRYPTO_OK() || !common::PKCS11_OK()) throw ContainerError(NO_CRYPTO_LIBS_TEXT);
  ContainerView view = parse_container(encbox_bytes);
  const ordered_json& recipients = header_recipients(view.header);
  // A container that can never open is refused before it costs a PIN try.
  header_nonce(view.header);
  check_payload(view.payload);

  const token::inventory inv = token::list_slots_with_tokens();
  if (!inv.ok) throw ContainerError(inv.error());
  const std::vector<Candidate> candidates = collect_candidates(inv);
  const auto match = match_recipient(recipients, candidates);
  if (!match) throw ContainerError(not_a_recipient_text(recipients, candidates));

  const ordered_json& recipient = recipients[match->first];
  const std::optional<std::string> wrapped_b64 = string_member(recipient, "wrapped_key_b64");
  if (!wrapped_b64) throw FormatError("El destinatario elegido no tiene un \"wrapped_key_b64\" de texto.");
  const std::string wrapped = base64_decode(*wrapped_b64, "wrapped_key_b64");
  token::Bytes unwrapped = token::decrypt_with_token(token::Bytes(wrapped.begin(), wrapped.end()), pin,
                                                     candidates[match->second].slot_id,
                                                     string_member(recipient, "fingerprint"));
  KeyGuard key;
  const bool sized = unwrapped.size() == KEY_SIZE;
  if (sized) std::copy(unwrapped.begin(), unwrapped.end(), key.key.begin());
  token::wipe(unwrapped);
  if (!sized) throw ContainerError("La clave desenvuelta por el token no mide 32 bytes.");

  OpenedContainer opened;
  opened.content = open_with_key(view, key.key);
  opened.header = std::move(view.header);
  return opened;
}

namespace testing {
Buffer encrypt_with_seams(std::string_view plaintext, const ordered_json& recipients,
                               const std::string& original_filename, const std::optional<ordered_json>& creator_info,
                               const SealSeams& seams) {
  return seal(std::span<const std::string_view>(&plaintext, 1), recipients, original_filename, creator_info, seams);
}
}  // namespace testing

}  // namespace quelvar::encbox
