// One certificate of a token as the helper describes it: the X.509 decoding
// of its DER (names, CUIT, e-mail, serial, validity, key usage, key kind)
// and its fingerprint, into the record the inventory lists.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "helper/common/error.hpp"
#include "helper/token/pkcs11.hpp"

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
  Bytes cka_id;  // CKA_ID; "cka_id_hex" in the JSON form
  std::string cert_label;
  std::string common_name;
  std::string issuer_cn;
  std::string cuit;
  std::string email;
  std::string serial_number;
  std::string fingerprint;
  Bytes cert_der;  // the certificate's DER; "cert_der_b64" in the JSON form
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
// The certificate's DER as the JSON form writes it (Base64).
std::string der_base64(const cert_info& c);

// The certificate-derived fields of a cert_info (slot_id, token_label,
// cka_id and cert_label are left for the caller). `now` is seconds since
// 1970 in UTC. Throws CertDecodeError.
cert_info cert_info_from_der(const Bytes& der, std::int64_t now);

}  // namespace quelvar::token
