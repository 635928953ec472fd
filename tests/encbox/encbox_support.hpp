// Shared pieces of the container tests: recipient inputs, the software side
// of the key wrap (unwrapping with a test key's PEM file), containers with a
// changed header, and the parts of the endpoints' forms.
#pragma once

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "helper/encbox/container.hpp"
#include "support/failure_of.hpp"
#include "support/test_ca.hpp"

namespace quelvar::encboxtest {

// Members without a value are left out, not written as empty, so a test can tell an absent name or
// fingerprint from an empty one.
inline nlohmann::ordered_json recipient(const testsupport::IssuedCert& cert, std::optional<std::string> common_name = {},
                                        std::optional<std::string> fingerprint = {}) {
  nlohmann::ordered_json r = {{"cert_der_b64", cert.der_b64}};
  if (common_name) r["common_name"] = *common_name;
  if (fingerprint) r["fingerprint"] = *fingerprint;
  return r;
}

// RSA-OAEP (SHA-256, MGF1-SHA-256) decryption with a PEM private key.
inline std::string unwrap_with_pem(const std::string& key_pem_path, const std::string& wrapped) {
  // Failures are thrown, so a test stops at the unwrap instead of comparing an empty key.
  FILE* f = std::fopen(key_pem_path.c_str(), "r");
  if (!f) throw std::runtime_error("cannot open " + key_pem_path);
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!key) throw std::runtime_error("no key in " + key_pem_path);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  // RSA output needs room for the whole modulus, so 512 bytes serve keys up to 4096 bits. len goes
  // in as the capacity and comes back as the length of the plain text.
  std::string out(512, '\0');
  size_t len = out.size();
  // The order matters: the OAEP digests can be set only after the padding mode, and && stops at
  // the first failure.
  const bool ok = EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
                  EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) == 1 &&
                  EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) == 1 &&
                  EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                                   reinterpret_cast<const unsigned char*>(wrapped.data()), wrapped.size()) == 1;
  // Both objects are freed before the result is looked at, so the throw leaks nothing.
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!ok) throw std::runtime_error("RSA-OAEP decryption failed");
  out.resize(len);
  return out;
}

// "AB:CD:..." from a lower-case hexadecimal fingerprint.
inline std::string upper_with_colons(const std::string& fp) {
  // Works on pairs, so the fingerprint must have an even number of characters: "ab12" gives
  // "AB:12".
  std::string out;
  for (size_t i = 0; i < fp.size(); i += 2) {
    if (i) out += ':';
    // The cast is needed because std::toupper is undefined for negative char values.
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(fp[i])));
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(fp[i + 1])));
  }
  return out;
}

using quelvar::testsupport::failure_of;

// A container with its header changed (the payload and wrapped keys kept).
inline std::string with_header(const std::string& container,
                               const std::function<void(nlohmann::ordered_json&)>& change) {
  encbox::ContainerView v = encbox::parse_container(container);
  nlohmann::ordered_json h = v.header;
  change(h);
  const std::string text = encbox::serialise_header(h);
  std::string out(12, '\0');
  encbox::write_prefix(reinterpret_cast<unsigned char*>(out.data()), text.size());
  return out + text + std::string(v.payload);
}

inline const std::string HELPER_ORIGIN = "http://127.0.0.1:5050";

inline httplib::MultipartFormData file_part(const std::string& content, const std::string& filename = "doc.bin") {
  return {"file", content, filename, "application/octet-stream"};
}
inline httplib::MultipartFormData text_part(const std::string& name, const std::string& value) {
  return {name, value, "", ""};
}

}  // namespace quelvar::encboxtest
