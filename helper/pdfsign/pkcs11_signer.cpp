/*
 * Signs with one private key on a token, giving the login up between signatures. The constructor
 * looks up the key, and the certificate unless it was given, and takes the digest from the
 * certificate. value_made() sets the session aside, and sign() calls resume() to log in and find
 * the key again before signing. The lookups go through only_one(), which turns none or several
 * matches into an error.
 */
#include "helper/pdfsign/pkcs11_signer.hpp"

#include "helper/token/key_signing.hpp"

namespace quelvar::pdf {

namespace {

// With both id and label set an object must match both; with neither, the class alone decides.
token::Template template_for(CK_OBJECT_CLASS cls, const ObjectSelector& select) {
  token::Template t = token::class_template(cls);
  if (select.id) t.push_back({CKA_ID, *select.id});
  if (select.label) t.push_back({CKA_LABEL, token::Bytes(select.label->begin(), select.label->end())});
  return t;
}

// Used for error texts: names just the id when both are set; the bytes 0a ff read "0aff".
std::string described(const ObjectSelector& select) {
  if (select.id) {
    static const char* hex = "0123456789abcdef";
    std::string h;
    for (unsigned char b : *select.id) {
      h += hex[b >> 4];
      h += hex[b & 15];
    }
    return "CKA_ID " + h;
  }
  if (select.label) return "CKA_LABEL '" + *select.label + "'";
  return "sin identificador";
}

CK_OBJECT_HANDLE only_one(const token::Session& session, CK_OBJECT_CLASS cls, const ObjectSelector& select,
                          const char* what) {
  auto found = session.find_objects(template_for(cls, select));
  if (found.empty()) throw PdfError(std::string("no ") + what + " found on the token (" + described(select) + ")");
  if (found.size() > 1)
    throw PdfError(std::to_string(found.size()) + " " + what + "s match on the token (" + described(select) +
                   "); exactly one is required");
  return found.front();
}

}  // namespace

Pkcs11Signer::Pkcs11Signer(token::TokenSession& session, const ObjectSelector& select,
                           std::optional<std::string> signing_cert_der)
    : session_(session), select_(select) {
  key_ = only_one(session.session(), CKO_PRIVATE_KEY, select, "private key");
  if (signing_cert_der) {
    cert_der_ = std::move(*signing_cert_der);
  } else {
    token::Bytes der =
        session.session().attribute(only_one(session.session(), CKO_CERTIFICATE, select, "certificate"), CKA_VALUE);
    cert_der_.assign(der.begin(), der.end());
  }
  // A key the helper cannot sign with keeps SHA-256 here and fails in sign().
  if (const EVP_MD* md = token::signing_key_kind(token::Bytes(cert_der_.begin(), cert_der_.end())).md) md_ = md;
}

void Pkcs11Signer::value_made() { session_.set_aside(); }

void Pkcs11Signer::resume() {
  // Does nothing while the login is held, so sign() can call it each time.
  if (!session_.set_aside_now()) return;
  // The login comes before the search, as private objects are visible only to a logged-in session.
  session_.take_again();
  key_ = only_one(session_.session(), CKO_PRIVATE_KEY, select_, "private key");
}

std::string Pkcs11Signer::sign(std::string_view data) {
  resume();
  // The mechanism follows the certificate's key, and the value is checked
  // against the certificate: a key that is not the certificate's fails here
  // instead of giving a document whose signature does not verify.
  token::Bytes sig = token::sign_verified(session_.session(), key_, token::Bytes(cert_der_.begin(), cert_der_.end()),
                                          token::Bytes(data.begin(), data.end()));
  return std::string(sig.begin(), sig.end());
}

// Fixed at construction from the certificate, so it can be asked for while the session is set
// aside.
const EVP_MD* Pkcs11Signer::digest() const { return md_; }

}  // namespace quelvar::pdf
