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

#include "helper/token/certificate.hpp"
#include "helper/token/pkcs11.hpp"
#include "helper/common/error.hpp"

namespace quelvar::token {

// One slot that holds a token; fields in the order of its JSON form.
struct slot_entry {
  CK_SLOT_ID slot_id = 0;
  std::string label;
  std::string serial;
  bool has_cert = false;
  std::vector<cert_info> certs;
  std::optional<Bytes> cert_der;            // the representative certificate's ("cert_der_b64")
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
