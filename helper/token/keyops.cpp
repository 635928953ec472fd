#include "helper/token/keyops.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <atomic>

#include "helper/common/availability.hpp"
#include "helper/common/test_hooks.hpp"
#include "helper/common/log_line.hpp"
#include "helper/token/discovery.hpp"
#include "helper/token/driver_diag.hpp"
#include "helper/token/inventory.hpp"
#include "helper/token/key_signing.hpp"
#include "helper/token/messages.hpp"
#include "helper/token/token_session.hpp"

namespace quelvar::token {

MissingDriverError::MissingDriverError(nlohmann::ordered_json missing)
    : UserMessageError(missing_driver_reason(missing), missing_driver_sentence(missing)),
      missing_(std::move(missing)) {}

namespace {

// The PIN status of a token, read by `read_flags`; a failed read is nothing.
template <class ReadFlags>
std::optional<std::string> pin_status(ReadFlags&& read_flags) {
  CK_FLAGS flags = 0;
  try {
    flags = read_flags();
  } catch (...) {
    return std::nullopt;
  }
  if (flags & CKF_USER_PIN_LOCKED) return std::string(PIN_LOCKED_MESSAGE);
  if (flags & CKF_USER_PIN_FINAL_TRY) return std::string(PIN_FINAL_TRY_MESSAGE);
  if (flags & CKF_USER_PIN_COUNT_LOW) return std::string(PIN_COUNT_LOW_MESSAGE);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_pin_status(const Module& module, CK_SLOT_ID slot) {
  return pin_status([&] { return module.token_info(slot).flags; });
}

Reason pin_refusal_reason(std::string_view status) {
  if (status == PIN_LOCKED_MESSAGE) return Reason::pin_locked;
  if (status == PIN_FINAL_TRY_MESSAGE) return Reason::pin_final_try;
  return Reason::unknown;
}

bool is_pin_refusal(const std::optional<std::string>& status) {
  return status && status->rfind(SOFT_WARNING_PREFIX, 0) != 0;
}

void login_with_safeguard(Session& session, const std::string& pin, const LockWait& wait) {
  const double seconds = common::test_hook_number("QUELVAR_TEST_LOGIN_WAIT_SECONDS").value_or(wait.seconds);
  const auto take = session.take_login_lock(std::chrono::milliseconds(static_cast<long long>(seconds * 1000)));
  if (take == Session::LockTake::timed_out) throw TokenBusyError(Reason::token_error, wait.sentence);
  const bool taken = take == Session::LockTake::taken;
  // Read under the lock: a login that was under way has spent its try by now.
  auto status = pin_status([&] { return session.slot_token_info().flags; });
  if (is_pin_refusal(status)) {
    if (taken) session.drop_login_lock();  // a login this session holds stays
    throw UserMessageError(pin_refusal_reason(*status), *status);
  }
  session.login_locked(pin);
}

namespace {

// The safeguarded login of a key operation: a failed C_Login becomes its
// user message, a failure on the PIN a PinError.
void log_in_for_key_use(TokenSession& ts, const std::string& pin) {
  try {
    ts.login(pin);
  } catch (const Pkcs11Error& e) {
    const CK_RV rv = e.rv();
    if (rv == CKR_PIN_INCORRECT || rv == CKR_PIN_INVALID || rv == CKR_PIN_LOCKED || rv == CKR_PIN_EXPIRED ||
        rv == CKR_PIN_LEN_RANGE)
      throw PinError(e.reason(), friendly_pkcs11_error(e));
    throw UserMessageError(e.reason(), friendly_pkcs11_error(e));
  } catch (const TokenBusyError&) {
    throw;  // the token is busy, the PIN was not tried
  } catch (const UserMessageError& e) {
    throw PinError(e.reason(), e.what());  // refused by the PIN flags before C_Login
  }
}

std::vector<CK_OBJECT_HANDLE> private_keys_for(const Session& s, const Bytes& id) {
  return s.find_objects(class_and_id_template(CKO_PRIVATE_KEY, id));
}

std::string without(const std::string& s, const char* drop) {
  std::string out;
  for (char c : s)
    if (!std::char_traits<char>::find(drop, std::char_traits<char>::length(drop), c)) out += c;
  return out;
}

// The first `n` characters of UTF-8 text (never a broken sequence).
std::string utf8_prefix(const std::string& s, size_t n) {
  size_t i = 0, chars = 0;
  while (i < s.size() && chars < n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++chars;
  }
  return s.substr(0, i);
}

// The fingerprint rule of the unwrap: lower case, ":", " " and "-" removed,
// cut to 32 characters.
std::string decrypt_form(const std::string& fp) { return without(lowered(fp), ": -").substr(0, 32); }

// Equal, or the same first 32 characters.
bool fingerprints_match(const std::string& a, const std::string& b) {
  return a == b || a.substr(0, 32) == b.substr(0, 32);
}

bool given(const std::optional<std::string>& s) { return s && !s->empty(); }

void require_token_layer() {
  if (!common::PKCS11_OK())
    throw UserMessageError(Reason::component_missing, std::string(common::PKCS11_LAYER_NAME) + " no instalado");
}

inventory inventory_or_fail() {
  inventory inv = list_slots_with_tokens();
  if (!inv.ok) throw UserMessageError(inv.reason, inv.error());
  return inv;
}

std::optional<CK_SLOT_ID> first_slot_with_cert(const inventory& inv) {
  for (const auto& s : inv.slots)
    if (s.has_cert) return s.slot_id;
  return std::nullopt;
}

[[noreturn]] void fail_missing_driver() { throw MissingDriverError(missing_driver_error()); }

}  // namespace

SignResult sign_with_token(const Bytes& data, const std::string& pin, std::optional<CK_SLOT_ID> slot_id,
                           const std::optional<std::string>& cert_fingerprint) {
  require_token_layer();
  DllChoice choice = find_dll_with_token(true);
  if (!choice.dll) fail_missing_driver();
  const inventory inv = inventory_or_fail();

  // No certificate chosen: the first valid one whose key usage allows
  // signatures, when there is one (in the given slot, when one is given).
  std::optional<std::string> chosen_fp = cert_fingerprint;
  if (!given(chosen_fp)) {
    for (const auto& s : inv.slots) {
      if (slot_id && s.slot_id != *slot_id) continue;
      for (const auto& c : s.certs)
        if (!chosen_fp && c.can_sign && !c.expired && !c.not_yet_valid) chosen_fp = c.fingerprint;
    }
  }
  const bool by_fingerprint = given(chosen_fp);
  const std::string target = by_fingerprint ? fp_normalize(*chosen_fp) : std::string();
  const std::string fp16 = by_fingerprint ? utf8_prefix(*chosen_fp, 16) : std::string();
  CK_SLOT_ID slot = 0;
  if (by_fingerprint) {
    std::optional<CK_SLOT_ID> found;
    size_t total_certs = 0;
    for (const auto& s : inv.slots) {
      total_certs += s.certs.size();
      if (!s.has_cert || found) continue;
      for (const auto& c : s.certs) {
        if (fp_matches(c.fingerprint, target)) {
          found = s.slot_id;
          break;
        }
      }
    }
    if (!found)
      throw UserMessageError(Reason::cert_not_found, "No se encontró el certificado con fingerprint " + fp16 +
                                                         "... en el token. Tenés " + std::to_string(total_certs) +
                                                         " cert(s) disponibles en " + std::to_string(inv.slots.size()) +
                                                         " slot(s).");
    slot = *found;
  } else if (!slot_id) {
    auto first = first_slot_with_cert(inv);
    if (!first) throw UserMessageError(Reason::cert_not_found, "Ningún slot tiene certificado");
    slot = *first;
  } else {
    slot = *slot_id;
  }

  TokenSession ks(*choice.dll, slot);
  log_in_for_key_use(ks, pin);

  const Session& s = ks.session();
  auto certs = s.find_objects(class_template(CKO_CERTIFICATE));
  if (certs.empty()) throw UserMessageError(Reason::cert_not_found, "Sin certificados en el slot");
  CK_OBJECT_HANDLE chosen = CK_INVALID_HANDLE;
  Bytes der;
  if (by_fingerprint) {
    for (CK_OBJECT_HANDLE obj : certs) {
      Bytes value;
      try {
        value = s.attribute(obj, CKA_VALUE);
      } catch (...) {
        continue;
      }
      if (fp_matches(fp_of_cert(value), target)) {
        chosen = obj;
        der = std::move(value);
        break;
      }
    }
    if (chosen == CK_INVALID_HANDLE)
      throw UserMessageError(Reason::cert_not_found,
                             "El cert con fingerprint " + fp16 + "... no se pudo cargar del slot.");
  } else {
    chosen = certs.front();
    der = s.attribute(chosen, CKA_VALUE);
  }

  auto keys = private_keys_for(s, s.attribute(chosen, CKA_ID));
  if (keys.empty()) throw UserMessageError(Reason::cert_not_found, "Sin clave privada asociada al cert");
  Bytes signature = sign_verified(s, keys.front(), der, data);
  std::string alg = signing_key_kind(der).alg;
  return {std::move(signature), std::move(der), std::move(alg)};
}

Bytes decrypt_with_token(const Bytes& wrapped_aes_key, const std::string& pin, std::optional<CK_SLOT_ID> slot_id,
                         const std::optional<std::string>& cert_fingerprint) {
  require_token_layer();
  DllChoice choice = find_dll_with_token(true);
  const inventory inv = inventory_or_fail();
  if (!slot_id) slot_id = first_slot_with_cert(inv);
  if (!slot_id) throw UserMessageError(Reason::cert_not_found, "Ningún slot tiene certificado");

  TokenSession ks(choice.dll ? *choice.dll : inv.dll, *slot_id);
  log_in_for_key_use(ks, pin);

  const Session& s = ks.session();
  auto certs = s.find_objects(class_template(CKO_CERTIFICATE));
  if (certs.empty()) throw UserMessageError(Reason::cert_not_found, "Sin certificados");
  std::optional<Bytes> id;
  if (given(cert_fingerprint)) {
    const std::string target = decrypt_form(*cert_fingerprint);
    for (CK_OBJECT_HANDLE obj : certs) {
      try {
        if (!fingerprints_match(fp_of_cert(s.attribute(obj, CKA_VALUE)), target)) continue;
        id = s.attribute(obj, CKA_ID);
        break;
      } catch (...) {
        // an object whose value or identifier cannot be read is passed over
      }
    }
  }
  if (!id) id = s.attribute(certs.front(), CKA_ID);

  auto keys = private_keys_for(s, *id);
  if (keys.empty()) throw UserMessageError(Reason::cert_not_found, "Sin priv key asociada al cert");
  try {
    return unwrap_oaep_sha256(s, keys.front(), wrapped_aes_key);
  } catch (const Pkcs11Error& e) {
    const CK_RV rv = e.rv();
    // A token pulled out or a session gone is told as it is; every other
    // return value may depend on the block, so they all read alike.
    if (rv == CKR_DEVICE_REMOVED || rv == CKR_TOKEN_NOT_PRESENT || rv == CKR_SESSION_CLOSED ||
        rv == CKR_SESSION_HANDLE_INVALID)
      throw;
    throw UnwrapError();
  }
}

// ---- the unwrap: on the token, or raw RSA with the padding checked here -------

namespace {

// What every failure of the raw path reports, whatever went wrong in it: the
// same error a token answers for a block that is not OAEP of this key. One
// answer for all of them, so that nobody learns from the reply (or from which
// step failed) anything about the decrypted block.
[[noreturn]] void fail_unwrap() { throw Pkcs11Error(CKR_ENCRYPTED_DATA_INVALID); }

}  // namespace

Bytes oaep_sha256_unpad(Bytes& block, size_t modulus_size) {
  const common::WipeGuard<Bytes> wipe_block{block};
  // The block as long as the modulus (a token may leave out leading zeros).
  if (modulus_size == 0 || block.size() > modulus_size || modulus_size > 2048) fail_unwrap();
  Bytes em(modulus_size, 0);
  const common::WipeGuard<Bytes> wipe_em{em};
  std::copy(block.begin(), block.end(), em.begin() + static_cast<std::ptrdiff_t>(modulus_size - block.size()));
  Bytes out(modulus_size, 0);
  const int k = static_cast<int>(modulus_size);
  // OpenSSL's own OAEP decoding, constant-time over the block: a wrong
  // leading byte, hash of the label, separator or length are one outcome.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
  const int n = RSA_padding_check_PKCS1_OAEP_mgf1(out.data(), k, em.data(), k, k, nullptr, 0, EVP_sha256(), EVP_sha256());
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
  ERR_clear_error();
  if (n < 0) {
    OPENSSL_cleanse(out.data(), out.size());
    fail_unwrap();
  }
  out.resize(static_cast<size_t>(n));
  return out;
}

namespace {

// The road of the unwrap is logged the first time it is taken, not at each
// unwrap: a line per unwrap, written or not as the block turned out, would
// tell the log's reader more than which road the token needs.
std::atomic<bool> oaep_road_logged{false};
std::atomic<bool> raw_road_logged{false};

void log_road_once(std::atomic<bool>& logged, const std::string& line) {
  if (!logged.exchange(true)) common::log_line(line);
}

}  // namespace

Bytes unwrap_oaep_sha256(const Session& session, CK_OBJECT_HANDLE key, const Bytes& wrapped) {
  const char* const OAEP_ROAD = "[decrypt] las claves de contenido se desenvuelven en el token con RSA-OAEP SHA-256";
  Bytes plain;
  try {
    plain = session.decrypt_oaep_sha256(key, wrapped);
  } catch (const MechanismRefused& refused) {
    log_road_once(raw_road_logged,
                  std::string("[decrypt] el token no acepta RSA-OAEP SHA-256 (") + refused.what() +
                      "): las claves se desenvuelven con RSA sin relleno (CKM_RSA_X_509) y el helper comprueba el "
                      "relleno OAEP");
    Bytes block;
    try {
      block = session.decrypt_raw_rsa(key, wrapped);
    } catch (const Pkcs11Error& e) {
      // A key or token that allows no raw RSA either: the first refusal says
      // more; anything else (a token pulled out) is passed on as it is.
      if (dynamic_cast<const MechanismRefused*>(&e) || e.rv() == CKR_KEY_FUNCTION_NOT_PERMITTED ||
          e.rv() == CKR_KEY_TYPE_INCONSISTENT)
        throw refused;
      throw;
    }
    return oaep_sha256_unpad(block, wrapped.size());
  } catch (...) {
    log_road_once(oaep_road_logged, OAEP_ROAD);
    throw;
  }
  log_road_once(oaep_road_logged, OAEP_ROAD);
  return plain;
}

}  // namespace quelvar::token
