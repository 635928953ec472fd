// The slot and certificate inventory: every slot of the chosen module that
// holds a token, and every certificate on it, read without a PIN. It is the
// one source of certificate data in the helper and is never cached.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "helper/token/pkcs11.hpp"
#include "helper/common/error.hpp"

namespace quelvar::token {

// Lower-case hexadecimal SHA-256 of a certificate's DER (64 digits).
std::string fp_of_cert(const Bytes& der);
// A fingerprint from outside in the same form: lower case, every ":", " ",
// "-" and "." removed; nothing else is checked.
std::string fp_normalize(const std::optional<std::string>& fp);

// Whether `given` (a fingerprint from outside, in any of the forms pages
// send: upper case, ":", blanks, "-", ".") names the certificate whose
// fingerprint is `fingerprint`: equal once normalised, or equal on the first
// 32 hexadecimal digits. Every endpoint that takes a cert_fingerprint
// matches with this.
bool fp_matches(const std::string& fingerprint, const std::string& given);

std::string hex_lower(const Bytes& data);

// The DER is not a certificate that can be decoded (or one of the extensions
// the inventory reads cannot be).
class CertDecodeError : public Error {
 public:
  using Error::Error;
  std::string_view kind() const noexcept override { return "CertDecodeError"; }
};

// One certificate of a slot; fields in the order of its JSON form.
struct cert_info {
  CK_SLOT_ID slot_id = 0;
  std::string token_label;
  std::string cka_id_hex;
  std::string cert_label;
  std::string common_name;
  std::string issuer_cn;
  std::string cuit;
  std::string email;
  std::string serial_number;
  std::string fingerprint;
  std::string cert_der_b64;
  std::string valid_from;
  std::string valid_to;
  bool expired = false;
  bool not_yet_valid = false;
  bool expiring_soon = false;
  std::int64_t days_remaining = 0;
  bool can_sign = true;
  // The public key's kind, after the listed fields: "RSA-2048", "EC-P256",
  // "EC-P384", "EC-P521" (others: "EC-<curve>", "DSA", ...); "" unreadable.
  std::string key_type;
};
void to_json(nlohmann::ordered_json& j, const cert_info& c);

// The certificate-derived fields of a cert_info (slot_id, token_label,
// cka_id_hex and cert_label are left for the caller). `now` is seconds since
// 1970 in UTC. Throws CertDecodeError.
cert_info cert_info_from_der(const Bytes& der, std::int64_t now);

// One slot that holds a token; fields in the order of its JSON form.
struct slot_entry {
  CK_SLOT_ID slot_id = 0;
  std::string label;
  std::string serial;
  bool has_cert = false;
  std::vector<cert_info> certs;
  std::optional<std::string> cert_der_b64;  // the representative certificate's
  std::string common_name;                  // the first enumerated certificate's
  std::optional<std::string> fingerprint;   // the first enumerated certificate's

  // The PIN's state as the token's flags tell it before any login
  // (CKF_USER_PIN_COUNT_LOW, _FINAL_TRY, _LOCKED), and in one word for a
  // page: "locked", "final_try", "count_low" or "ok", the first that holds.
  bool pin_count_low = false;
  bool pin_final_try = false;
  bool pin_locked = false;
  std::string pin_state = "ok";
};
void to_json(nlohmann::ordered_json& j, const slot_entry& s);

// Fills the PIN-state fields of `s` from a token's flags.
void set_pin_state(slot_entry& s, CK_FLAGS token_flags);

// Index of the representative certificate: the first after a stable sort by
// (expired, cannot sign, fewer days left). Requires a non-empty list.
size_t representative_index(const std::vector<cert_info>& certs);
slot_entry make_slot_entry(CK_SLOT_ID slot_id, std::string label, std::string serial, std::vector<cert_info> certs);

struct slot_diag {
  CK_SLOT_ID slot_id = 0;
  std::string label;
  std::int64_t n_certs = 0;
  std::int64_t n_private_keys = -1;
  std::int64_t n_all_objects = -1;
  std::vector<std::string> cert_read_errors;  // at most 5; left out of the JSON when empty
};
void to_json(nlohmann::ordered_json& j, const slot_diag& d);

inline constexpr size_t MAX_CERT_READ_ERRORS = 5;

inline constexpr const char* NO_TOKEN_MESSAGE =
    "No se detecta ningún token conectado. Conectalo al puerto USB y reintentá.";

// The result of list_slots_with_tokens.
struct inventory {
  bool ok = false;
  nlohmann::ordered_json failure;  // when !ok: the failure object, whole ("ok" false, "error", ...)
  std::vector<slot_entry> slots;   // slots with a certificate first, then by slot id
  std::string dll;
  std::optional<std::string> provider;
  std::vector<slot_diag> slots_diag;

  Reason reason = Reason::unknown;  // when !ok: the failure's code
  std::string error() const;  // the failure's "error"; empty on success
};
void to_json(nlohmann::ordered_json& j, const inventory& inv);

// Reads every slot with a token of the module discovery chooses (with the
// cache). Never fails: every failure is described in the result.
inventory list_slots_with_tokens();

}  // namespace quelvar::token
