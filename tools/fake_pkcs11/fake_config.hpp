// The fake PKCS#11 module's view of its JSON configuration: slots, tokens,
// objects and failure rules. Parsed afresh at every C_Initialize.
//
// Configuration (file named by QUELVAR_FAKE_PKCS11_CONFIG; no variable means
// a module without slots):
//
//   {
//     "counters_path": "/tmp/x/counters.log",          // optional event log
//     "trace_calls": true,                              // log "call C_Xxx" for every entry point
//     "slots": [{
//       "id": 7,                                        // default: index in the list
//       "token_present": true,                          // default true
//       "label": "Token A", "serial": "0001",           // blank-padded to 32 / 16
//       "flags": ["CKF_TOKEN_INITIALIZED", "CKF_USER_PIN_FINAL_TRY"] or 1028,
//                                                       // default RNG|LOGIN_REQUIRED|
//                                                       // USER_PIN_INITIALIZED|TOKEN_INITIALIZED
//       "pin": "123456",                                // user PIN, default "123456"
//       "pin_sha256": "8d969e...",                      // or only its SHA-256 (64 hex
//                                                       // digits), so that nothing in the
//                                                       // process holds the PIN itself
//       "pin_tries": 3, "pin_tries_left": 2,            // optional: count PIN tries like a
//                                                       // real token (see below)
//       "objects": [
//         {"class": "certificate", "id": "01", "label": "Firma",
//          "value_path": "cert.der|cert.pem" | "value_b64": "MII...",
//          "value_empty": true,                         // CKA_VALUE of length 0
//          "value_rv": "CKR_ATTRIBUTE_SENSITIVE",       // reading CKA_VALUE fails so
//          "attribute_rv": {"CKA_LABEL": "CKR_DEVICE_ERROR"},
//          "private": false},                           // certificates default public
//         {"class": "private_key", "id": "01", "label": "Firma",
//          "key_path": "key.pem" | "key_pem": "-----BEGIN ...", "private": true},
//         {"class": "public_key", "id": "01", "key_path": "key.pem"}
//       ]
//     }],
//     "delays_ms": {"C_Login": 50, "C_CloseAllSessions": 200},
//     "failures": [
//       {"fn": "C_Sign", "rv": "CKR_DEVICE_REMOVED", "after": 0, "slot": 7,
//        "times": 1, "pull_token": true}
//     ]
//   }
//
// A failure rule counts the calls of `fn` (on `slot`, when given) and makes
// every call after the first `after` ones return `rv`, at most `times` times.
// With "pull_token", a firing rule also removes the token (whatever its
// "rv": CKR_DEVICE_REMOVED and CKR_TOKEN_NOT_PRESENT are what a real module
// answers the call during which the token goes): it is no longer listed with
// tokenPresent, and its open sessions answer CKR_DEVICE_REMOVED. Rule counts and pulled tokens persist across
// C_Finalize/C_Initialize (and dlclose) for as long as the configuration file
// keeps the same path and content; any change of the file starts them afresh.
//
// With "pin_tries" the token counts wrong PINs as a real one does: each wrong
// C_Login spends a try (CKR_PIN_INCORRECT), a right one restores them all;
// the token's flags then show CKF_USER_PIN_COUNT_LOW after a wrong PIN,
// CKF_USER_PIN_FINAL_TRY with one try left and CKF_USER_PIN_LOCKED with none
// (C_Login then answers CKR_PIN_LOCKED and spends nothing). "pin_tries_left"
// is the count at the start (default: all). The count lasts like the rule
// counts above.
//
// With "trace_calls" every call of an entry point (C_GetFunctionList aside)
// appends "call C_Xxx" to the event log once it has run, in the order the
// module served them: the sequence of PKCS#11 calls an operation makes. A
// few calls add what they were about: C_OpenSession "ro" or "rw",
// C_FindObjectsInit "certificates", "private_keys", "objects" (another
// class) or "all" (no class), C_GetAttributeValue the attribute names.
//
// "mechanisms": ["CKM_ECDSA_SHA256", ...] limits what the token offers to
// these (C_GetMechanismList, C_GetMechanismInfo, C_SignInit, C_DecryptInit),
// as a token that lacks a mechanism does; without it every mechanism of
// MECHANISMS (fake_crypto.hpp) is offered.
//
// "delays_ms" makes the named entry points wait that long before they take
// the module's lock and do their work, as a slow token does: other threads'
// calls are answered meanwhile, and what the call decides is decided after
// the wait.
#pragma once

#include <p11-kit/pkcs11.h>
#include <openssl/evp.h>

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quelvar::fake_pkcs11 {

using Bytes = std::vector<unsigned char>;
using PinHash = std::array<unsigned char, 32>;

// SHA-256 of a PIN as C_Login receives it.
PinHash pin_hash(const unsigned char* pin, std::size_t len);

using Pkey = std::shared_ptr<EVP_PKEY>;

struct Object {
  CK_OBJECT_HANDLE handle = 0;
  CK_OBJECT_CLASS object_class = CKO_DATA;
  bool is_private = false;
  std::map<CK_ATTRIBUTE_TYPE, Bytes> attributes;
  std::map<CK_ATTRIBUTE_TYPE, CK_RV> attribute_rv;  // reads that fail with this code
  std::vector<CK_ATTRIBUTE_TYPE> sensitive;          // reads answer CKR_ATTRIBUTE_SENSITIVE
  Pkey key;                                          // private keys only
};

struct Slot {
  CK_SLOT_ID id = 0;
  bool token_present = true;
  std::string label;
  std::string serial;
  CK_FLAGS token_flags = 0;
  PinHash pin_sha256{};  // the module keeps only the PIN's SHA-256
  std::optional<unsigned long> pin_tries;  // counting on
  unsigned long pin_tries_left = 0;        // at the start
  std::vector<Object> objects;
};

struct FailureRule {
  std::string fn;
  CK_RV rv = CKR_GENERAL_ERROR;
  unsigned long after = 0;
  std::optional<CK_SLOT_ID> slot;
  std::optional<unsigned long> times;
  bool pull_token = false;
};

struct Config {
  std::string counters_path;
  bool trace_calls = false;
  std::vector<Slot> slots;
  std::vector<FailureRule> failures;
  std::map<std::string, unsigned long> delays_ms;
  std::optional<std::vector<CK_MECHANISM_TYPE>> mechanisms;  // none: all offered
};

// Parses the configuration text; relative file paths are taken from
// `base_dir`. Throws std::runtime_error with a readable reason.
Config parse_config(const std::string& text, const std::string& base_dir);

// Return value from a name ("CKR_PIN_LOCKED") or a number (JSON integer or
// "0xA4"). Throws std::runtime_error for an unknown name.
CK_RV parse_rv_text(const std::string& text);

}  // namespace quelvar::fake_pkcs11
