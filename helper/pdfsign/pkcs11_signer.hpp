// The signature value made by the token: a pdf::Signer over a logged-in
// PKCS#11 session, with the mechanism and digest of the certificate's key
// (token/key_signing.hpp) and every value checked against the certificate.
#pragma once

#include <optional>
#include <string>

#include "helper/pdfsign/pdf/pdf_layer.hpp"
#include "helper/token/pkcs11.hpp"
#include "helper/token/token_session.hpp"

namespace quelvar::pdf {

// How certificate and key are found on the token: by the same CKA_ID bytes,
// by the same CKA_LABEL text, or by nothing (the token's only one).
struct ObjectSelector {
  std::optional<token::Bytes> id;
  std::optional<std::string> label;
};

class Pkcs11Signer : public Signer {
 public:
  // Locates the private key, and the certificate unless `signing_cert_der`
  // is given, on the session's token: exactly one object must match.
  // Throws PdfError (no match, several matches) or token::Pkcs11Error.
  // The session must outlive the signer.
  Pkcs11Signer(token::TokenSession& session, const ObjectSelector& select, std::optional<std::string> signing_cert_der);

  const std::string& certificate_der() const override { return cert_der_; }
  // Logs in again first when the session was set aside (and finds the key
  // again: its handle may have gone with the login).
  std::string sign(std::string_view data) override;
  const EVP_MD* digest() const override;
  // The session is set aside: its login lock goes to whoever waits for it.
  void value_made() override;
  // The login back, when it was set aside. Throws token::TokenBusyError when
  // the lock is not had in time, or what the login throws.
  void resume();

 private:
  token::TokenSession& session_;
  ObjectSelector select_;
  CK_OBJECT_HANDLE key_ = CK_INVALID_HANDLE;
  std::string cert_der_;
  const EVP_MD* md_ = EVP_sha256();  // the certificate's key's digest
};

}  // namespace quelvar::pdf
