/*
 * Turns JSON text into a Config of slots, objects, delays and failure rules, with the PKCS#11
 * attributes of an object worked out in advance as raw bytes. The text is parsed first, then the
 * slots are walked in order; keys and certificates are read through OpenSSL and their public
 * fields derived from them. Input that is refused ends in a std::runtime_error, so a caller gets a
 * whole Config or none. The running object handle is the one piece of state that spans the slots.
 */
#include "fake_config.hpp"
#include "fake_crypto.hpp"
#include "helper/common/openssl_ptr.hpp"

#include "ck_names.hpp"

#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quelvar::fake_pkcs11 {
namespace {

using nlohmann::json;

// Used when a slot has no "flags" entry; a given entry replaces this set and is not added to it.
constexpr CK_FLAGS DEFAULT_TOKEN_FLAGS =
    CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;

// Being noreturn, it can end a function that returns a value without a return statement after it.
[[noreturn]] void fail(const std::string& why) { throw std::runtime_error(why); }

// Keeps the machine's own width and byte order, since PKCS#11 callers read numeric attributes
// straight into a CK_ULONG.
Bytes ulong_bytes(CK_ULONG v) {
  Bytes out(sizeof v);
  std::memcpy(out.data(), &v, sizeof v);
  return out;
}

Bytes bool_bytes(bool v) { return Bytes{static_cast<unsigned char>(v ? CK_TRUE : CK_FALSE)}; }

// The bytes carry no terminating zero; an attribute's length is the vector's size.
Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Only a leading slash marks a path as absolute. With base "/tmp/x", "cert.pem" becomes
// "/tmp/x/cert.pem", while "/a/cert.pem" stays as it is.
std::string resolve(const std::string& path, const std::string& base_dir) {
  if (path.empty() || path.front() == '/' || base_dir.empty()) return path;
  return base_dir + "/" + path;
}

std::string read_file(const std::string& path) {
  // Binary mode keeps DER bytes from being altered by newline translation.
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// Colons and spaces are dropped before pairing, so "01:a2 ff" gives the three bytes 01 a2 ff. A
// single digit such as "1" is refused, and an empty string gives an empty value.
Bytes hex_bytes(const std::string& hex) {
  std::string digits;
  for (char c : hex)
    if (c != ':' && c != ' ') digits += c;
  if (digits.size() % 2 != 0) fail("odd number of hex digits in \"" + hex + "\"");
  Bytes out;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    unsigned value = 0;
    if (std::sscanf(digits.substr(i, 2).c_str(), "%2x", &value) != 1) fail("bad hex \"" + hex + "\"");
    out.push_back(static_cast<unsigned char>(value));
  }
  return out;
}

// Whitespace is removed first, so wrapped base64 text is accepted, and text with nothing else in
// it gives an empty value.
Bytes base64_bytes(const std::string& text) {
  std::string clean;
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) clean += c;
  if (clean.empty()) return {};
  Bytes out(clean.size() / 4 * 3 + 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(clean.data()),
                          static_cast<int>(clean.size()));
  // The length test also guards the padding arithmetic below, which relies on whole groups of four
  // characters.
  if (n < 0 || clean.size() % 4 != 0) fail("bad base64 value");
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off here. "TWE=" decodes
  // to n = 3 with one pad character, which leaves the 2 bytes of "Ma".
  std::size_t pad = 0;
  if (clean.back() == '=') ++pad;
  if (clean.size() > 1 && clean[clean.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// A certificate file holds DER or PEM; either way CKA_VALUE is the DER.
Bytes certificate_der(const std::string& content) {
  // Content without a PEM header passes through unchecked, so a file may hold broken DER on
  // purpose.
  if (content.find("-----BEGIN") == std::string::npos) return Bytes(content.begin(), content.end());
  BIO* bio = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) fail("PEM file holds no certificate");
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  X509_free(cert);
  if (len <= 0) fail("cannot encode certificate");
  Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

// Runs an OpenSSL i2d function. Given a null output pointer, it allocates the buffer itself, which
// is copied and then freed with OPENSSL_free. An encoding failure gives an empty value instead of
// an exception.
template <class T, class Encode>
Bytes der_of(const T* value, Encode encode) {
  unsigned char* der = nullptr;
  int len = encode(value, &der);
  if (len <= 0) return {};
  Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

// CKA_SUBJECT, CKA_ISSUER and CKA_SERIAL_NUMBER, when the value is a certificate.
void add_certificate_fields(Object& obj, const Bytes& der) {
  // d2i_X509 moves the pointer it is given, so it works on a copy.
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert) return;  // deliberately broken values stay readable as they are
  // The get calls return pointers that still belong to the certificate, so they are encoded before
  // X509_free and not freed on their own.
  obj.attributes[CKA_SUBJECT] = der_of(X509_get_subject_name(cert), i2d_X509_NAME);
  obj.attributes[CKA_ISSUER] = der_of(X509_get_issuer_name(cert), i2d_X509_NAME);
  obj.attributes[CKA_SERIAL_NUMBER] = der_of(X509_get0_serialNumber(cert), i2d_ASN1_INTEGER);
  X509_free(cert);
}

// An inline "key_pem" wins over "key_path". The PEM must hold a private key even for a public key
// object, whose fields are taken from it. The shared pointer carries the OpenSSL deleter, so
// copies of an Object share one key.
Pkey load_key(const json& spec, const std::string& base_dir) {
  std::string pem;
  if (spec.contains("key_pem")) {
    pem = spec.at("key_pem").get<std::string>();
  } else if (spec.contains("key_path")) {
    pem = read_file(resolve(spec.at("key_path").get<std::string>(), base_dir));
  } else {
    fail("key object needs \"key_path\" or \"key_pem\"");
  }
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key) fail("cannot read the private key PEM");
  return Pkey(key, common::OpensslFree{});
}

// Gives the number as unsigned big-endian bytes without leading zeros, the form PKCS#11 uses for
// big integers: the exponent 65537 becomes 01 00 01. A parameter the key lacks gives an empty
// value.
Bytes bn_param(const EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (!EVP_PKEY_get_bn_param(key, name, &bn)) return {};
  Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}

// Public attributes of a key object: modulus and exponent, or curve and point.
void add_key_fields(Object& obj, const EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "RSA")) {
    obj.attributes[CKA_KEY_TYPE] = ulong_bytes(CKK_RSA);
    obj.attributes[CKA_MODULUS] = bn_param(key, OSSL_PKEY_PARAM_RSA_N);
    obj.attributes[CKA_PUBLIC_EXPONENT] = bn_param(key, OSSL_PKEY_PARAM_RSA_E);
    obj.attributes[CKA_MODULUS_BITS] = ulong_bytes(static_cast<CK_ULONG>(EVP_PKEY_get_bits(key)));
  } else if (EVP_PKEY_is_a(key, "EC")) {
    obj.attributes[CKA_KEY_TYPE] = ulong_bytes(CKK_EC);
    char group[80] = {};
    // PKCS#11 names the curve by its DER object identifier, so the group name is turned into one.
    // A key without a group name leaves CKA_EC_PARAMS unset.
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr)) {
      ASN1_OBJECT* oid = OBJ_txt2obj(group, 0);
      if (oid) {
        obj.attributes[CKA_EC_PARAMS] = der_of(oid, i2d_ASN1_OBJECT);
        ASN1_OBJECT_free(oid);
      }
    }
    unsigned char point[256];
    std::size_t point_len = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &point_len)) {
      // CKA_EC_POINT is the point wrapped in a DER OCTET STRING, not the bare point. An
      // uncompressed P-256 point of 65 bytes becomes 67, with 04 41 in front.
      ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
      ASN1_OCTET_STRING_set(os, point, static_cast<int>(point_len));
      obj.attributes[CKA_EC_POINT] = der_of(os, i2d_ASN1_OCTET_STRING);
      ASN1_OCTET_STRING_free(os);
    }
  } else {
    fail("only RSA and EC keys are supported");
  }
}

// Fractions, booleans and null are refused; a string goes through parse_rv_text, so it may be a
// name or a number.
CK_RV rv_of(const json& value) {
  if (value.is_number_unsigned() || value.is_number_integer()) return value.get<CK_RV>();
  if (value.is_string()) return parse_rv_text(value.get<std::string>());
  fail("a return value must be a CKR name or a number");
}

CK_ATTRIBUTE_TYPE attribute_of(const std::string& name) {
  if (auto v = value_of(ATTRIBUTE_NAMES, name)) return *v;
  fail("unknown attribute " + name);
}

// A number is the whole flag word; a list is combined with OR and may mix names and numbers. For
// example, ["CKF_TOKEN_INITIALIZED", 4] gives 0x400 | 0x4 = 1028. An empty list gives no flags at
// all.
CK_FLAGS token_flags_of(const json& value) {
  if (value.is_number()) return value.get<CK_FLAGS>();
  if (!value.is_array()) fail("\"flags\" must be a list of names or a number");
  CK_FLAGS flags = 0;
  for (const auto& item : value) {
    if (item.is_number()) {
      flags |= item.get<CK_FLAGS>();
      continue;
    }
    auto v = value_of(TOKEN_FLAG_NAMES, item.get<std::string>());
    if (!v) fail("unknown token flag " + item.get<std::string>());
    flags |= *v;
  }
  return flags;
}

CK_OBJECT_CLASS class_of(const std::string& name) {
  if (name == "certificate" || name == "CKO_CERTIFICATE") return CKO_CERTIFICATE;
  if (name == "private_key" || name == "CKO_PRIVATE_KEY") return CKO_PRIVATE_KEY;
  if (name == "public_key" || name == "CKO_PUBLIC_KEY") return CKO_PUBLIC_KEY;
  if (name == "data" || name == "CKO_DATA") return CKO_DATA;
  fail("unknown object class " + name);
}

// Builds one object with its attributes; the handle stays 0 until parse_config assigns it.
// Attributes common to the classes come first, then those of the class, and last the configured
// read failures.
Object parse_object(const json& spec, const std::string& base_dir) {
  Object obj;
  obj.object_class = class_of(spec.value("class", std::string("certificate")));
  // The default depends on the class just read: private keys are private, the others public.
  obj.is_private = spec.value("private", obj.object_class == CKO_PRIVATE_KEY);
  obj.attributes[CKA_CLASS] = ulong_bytes(obj.object_class);
  obj.attributes[CKA_TOKEN] = bool_bytes(true);
  obj.attributes[CKA_PRIVATE] = bool_bytes(obj.is_private);
  obj.attributes[CKA_MODIFIABLE] = bool_bytes(false);
  obj.attributes[CKA_LABEL] = text_bytes(spec.value("label", std::string()));
  obj.attributes[CKA_ID] = hex_bytes(spec.value("id", std::string()));

  switch (obj.object_class) {
    case CKO_CERTIFICATE:
    case CKO_DATA: {
      Bytes value;
      // The first match wins: "value_empty", then "value_b64", then "value_path". With none of
      // them the value is empty too, but CKA_VALUE is still present.
      if (spec.value("value_empty", false)) {
        value.clear();
      } else if (spec.contains("value_b64")) {
        value = base64_bytes(spec.at("value_b64").get<std::string>());
      } else if (spec.contains("value_path")) {
        // The PEM conversion applies to data objects as well, so a data file containing a PEM
        // header must hold a certificate. Bytes from "value_b64" are taken unconverted.
        value = certificate_der(read_file(resolve(spec.at("value_path").get<std::string>(), base_dir)));
      }
      obj.attributes[CKA_VALUE] = value;
      if (obj.object_class == CKO_CERTIFICATE) {
        obj.attributes[CKA_CERTIFICATE_TYPE] = ulong_bytes(CKC_X_509);
        obj.attributes[CKA_TRUSTED] = bool_bytes(false);
        add_certificate_fields(obj, value);
      }
      break;
    }
    case CKO_PRIVATE_KEY: {
      obj.key = load_key(spec, base_dir);
      add_key_fields(obj, obj.key.get());
      bool rsa = EVP_PKEY_is_a(obj.key.get(), "RSA");
      obj.attributes[CKA_SIGN] = bool_bytes(spec.value("sign", true));
      // Decryption is on by default for RSA keys only.
      obj.attributes[CKA_DECRYPT] = bool_bytes(spec.value("decrypt", rsa));
      obj.attributes[CKA_SENSITIVE] = bool_bytes(true);
      obj.attributes[CKA_EXTRACTABLE] = bool_bytes(false);
      obj.attributes[CKA_ALWAYS_AUTHENTICATE] = bool_bytes(false);
      obj.attributes[CKA_ALWAYS_SENSITIVE] = bool_bytes(true);
      obj.attributes[CKA_NEVER_EXTRACTABLE] = bool_bytes(true);
      obj.attributes[CKA_UNWRAP] = bool_bytes(false);
      obj.attributes[CKA_DERIVE] = bool_bytes(false);
      obj.attributes[CKA_LOCAL] = bool_bytes(false);
      // These attributes are listed, not stored, so that reads of them can be answered as
      // sensitive without the private values being copied out of the key.
      obj.sensitive = {CKA_VALUE, CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2,
                       CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT};
      break;
    }
    case CKO_PUBLIC_KEY: {
      Pkey key = load_key(spec, base_dir);  // the public half is all that is kept
      add_key_fields(obj, key.get());
      obj.attributes[CKA_VERIFY] = bool_bytes(true);
      obj.attributes[CKA_ENCRYPT] = bool_bytes(EVP_PKEY_is_a(key.get(), "RSA"));
      break;
    }
    default:
      break;
  }

  // "attribute_rv" is applied second, so an entry there for CKA_VALUE replaces "value_rv".
  if (spec.contains("value_rv")) obj.attribute_rv[CKA_VALUE] = rv_of(spec.at("value_rv"));
  if (spec.contains("attribute_rv"))
    for (const auto& [name, rv] : spec.at("attribute_rv").items()) obj.attribute_rv[attribute_of(name)] = rv_of(rv);
  return obj;
}

}  // namespace

// Known names are tried first. Base 0 lets the prefix pick the number system, so "0xA4" and "164"
// give the same value.
CK_RV parse_rv_text(const std::string& text) {
  if (auto v = value_of(CKR_NAMES, text)) return *v;
  try {
    std::size_t used = 0;
    unsigned long v = std::stoul(text, &used, 0);
    // The whole text must be used up: "0xA4z" stops after 4 of its 5 characters and is refused.
    if (used == text.size()) return v;
  } catch (const std::exception&) {
  }
  // Thrown outside the try block, as the handler above would swallow it.
  fail("unknown return value " + text);
}

// A null pin must come with length 0; it then hashes as the empty string. The digest's 32 bytes
// fill the array exactly.
PinHash pin_hash(const unsigned char* pin, std::size_t len) {
  PinHash out{};
  unsigned int n = 0;
  static const unsigned char none = 0;
  EVP_Digest(pin ? pin : &none, len, out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

// JSON errors, such as a wrong type or a required key that is absent, are rethrown as
// std::runtime_error. Errors raised by fail are not json exceptions, so they pass the handlers
// with their own text.
Config parse_config(const std::string& text, const std::string& base_dir) {
  json root;
  try {
    root = json::parse(text);
  } catch (const json::exception& e) {
    fail(std::string("configuration is not JSON: ") + e.what());
  }
  if (!root.is_object()) fail("configuration must be a JSON object");

  Config cfg;
  try {
    cfg.counters_path = root.value("counters_path", std::string());
    cfg.trace_calls = root.value("trace_calls", false);
    // Handles start at 1 because 0 is PKCS#11's invalid handle, and they run on across slots, so
    // no two objects share one.
    CK_OBJECT_HANDLE next_handle = 1;
    const json slots = root.value("slots", json::array());
    for (std::size_t i = 0; i < slots.size(); ++i) {
      const json& s = slots[i];
      Slot slot;
      slot.id = s.value("id", static_cast<CK_SLOT_ID>(i));
      // A default id can clash with a given one: if the first slot has id 1 and the second has
      // none, the second gets its index, 1, and is refused.
      for (const Slot& other : cfg.slots)
        if (other.id == slot.id) fail("slot id " + std::to_string(slot.id) + " appears twice");
      slot.token_present = s.value("token_present", true);
      slot.label = s.value("label", "Fake token " + std::to_string(slot.id));
      slot.serial = s.value("serial", "FAKE" + std::to_string(slot.id));
      slot.token_flags = s.contains("flags") ? token_flags_of(s.at("flags")) : DEFAULT_TOKEN_FLAGS;
      if (s.contains("pin_sha256")) {
        const std::string hex = s.at("pin_sha256").get<std::string>();
        // The length and digits are checked first, so the stoul calls below cannot fail or read
        // past the text.
        if (hex.size() != 64 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
          fail("\"pin_sha256\" must be 64 hexadecimal digits");
        for (std::size_t k = 0; k < 32; ++k)
          slot.pin_sha256[k] = static_cast<unsigned char>(std::stoul(hex.substr(2 * k, 2), nullptr, 16));
      } else {
        std::string pin = s.value("pin", std::string("123456"));
        slot.pin_sha256 = pin_hash(reinterpret_cast<const unsigned char*>(pin.data()), pin.size());
        OPENSSL_cleanse(pin.data(), pin.size());
      }
      // A null "pin_tries" counts as absent, which leaves counting off.
      if (s.contains("pin_tries") && !s.at("pin_tries").is_null()) {
        slot.pin_tries = s.at("pin_tries").get<unsigned long>();
        if (*slot.pin_tries == 0) fail("\"pin_tries\" must be at least 1");
        // The count defaults to all tries. It may be 0, which starts the token with its PIN
        // locked, but may not exceed the total.
        slot.pin_tries_left = s.value("pin_tries_left", *slot.pin_tries);
        if (slot.pin_tries_left > *slot.pin_tries) fail("\"pin_tries_left\" exceeds \"pin_tries\"");
      }
      for (const json& o : s.value("objects", json::array())) {
        Object obj = parse_object(o, base_dir);
        obj.handle = next_handle++;
        slot.objects.push_back(std::move(obj));
      }
      cfg.slots.push_back(std::move(slot));
    }
    // Kept in a named variable because items() refers to the object it was called on, and a
    // temporary would be gone before the loop ran.
    const json delays = root.value("delays_ms", json::object());
    for (const auto& [fn, ms] : delays.items()) cfg.delays_ms[fn] = ms.get<unsigned long>();
    if (root.contains("mechanisms")) {
      // Set even for an empty list, so [] offers no mechanism while an absent key offers all of
      // them.
      cfg.mechanisms.emplace();
      for (const auto& name : root.at("mechanisms")) {
        const MechanismEntry* m = find_mechanism(name.get<std::string>());
        if (!m) throw std::runtime_error("unknown mechanism " + name.dump());
        cfg.mechanisms->push_back(m->type);
      }
    }
    for (const json& r : root.value("failures", json::array())) {
      FailureRule rule;
      // "fn" and "rv" are required; at() throws when one is absent. Leaving out "slot" or "times"
      // keeps the optional empty, meaning any slot and no limit.
      rule.fn = r.at("fn").get<std::string>();
      rule.rv = rv_of(r.at("rv"));
      rule.after = r.value("after", 0UL);
      if (r.contains("slot") && !r.at("slot").is_null()) rule.slot = r.at("slot").get<CK_SLOT_ID>();
      if (r.contains("times") && !r.at("times").is_null()) rule.times = r.at("times").get<unsigned long>();
      rule.pull_token = r.value("pull_token", false);
      cfg.failures.push_back(rule);
    }
  } catch (const json::exception& e) {
    fail(std::string("bad configuration: ") + e.what());
  }
  return cfg;
}

}  // namespace quelvar::fake_pkcs11
