/*
 * Prepares an SSL_CTX so that OpenSSL checks the server's chain and address during the handshake,
 * and records why it refused. expect_tls_peer loads the roots, sets the expected host and stores a
 * pointer to the caller's TlsPeerCheck in the context; verify_callback finds it again through the
 * connection and fills it in, and describe turns it into text.
 */
#include "platform/tls_peer.hpp"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/trust_roots.hpp"

namespace quelvar::platform {

namespace {

// The index under which the SSL_CTX keeps its TlsPeerCheck.
int check_index() {
  // Reserved once per process; the static's initialisation is thread-safe. A negative index means
  // failure, which expect_tls_peer tests first.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

bool is_ip_address(const std::string& host) {
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(host.c_str());
  ASN1_OCTET_STRING_free(ip);
  return ip != nullptr;
}

// A server certificate of the old kind: no subjectAltName at all, the IP
// address in its CN.
bool legacy_cn_names_ip(X509* cert, const std::string& host) {
  // Any subjectAltName, even one without an IP address, rules this exception out.
  if (X509_get_ext_by_NID(cert, NID_subject_alt_name, -1) >= 0) return false;
  X509_NAME* subject = X509_get_subject_name(cert);
  const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  // A second CN makes the name ambiguous, so it is refused.
  if (at < 0 || X509_NAME_get_index_by_NID(subject, NID_commonName, at) >= 0) return false;
  const ASN1_STRING* cn = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn)),
                     static_cast<size_t>(ASN1_STRING_length(cn))) == host;
}

int verify_callback(int ok, X509_STORE_CTX* store) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* check = ssl ? static_cast<TlsPeerCheck*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), check_index())) : nullptr;
  if (ok || !check) return ok;
  const int error = X509_STORE_CTX_get_error(store);
  // Only the server's own certificate (depth 0) can be excused, and only for the address mismatch;
  // other errors reach this callback separately and still fail.
  if (error == X509_V_ERR_IP_ADDRESS_MISMATCH && X509_STORE_CTX_get_error_depth(store) == 0 &&
      legacy_cn_names_ip(X509_STORE_CTX_get_current_cert(store), check->host)) {
    // Without this the mismatch would remain as the connection's verify result despite the return
    // of 1.
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }
  // The first error is kept, as later ones could hide the cause.
  if (check->error == 0) {
    check->error = error;
    check->depth = X509_STORE_CTX_get_error_depth(store);
  }
  return 0;
}

}  // namespace

std::string TlsPeerCheck::describe() const {
  const std::string reason = X509_verify_cert_error_string(error);
  if (error == X509_V_ERR_IP_ADDRESS_MISMATCH || error == X509_V_ERR_HOSTNAME_MISMATCH)
    return "the certificate is not valid for " + host + " (" + reason + ")";
  return "the certificate is not trusted (" + reason + ")";
}

// `check` is stored by address, so it must outlive every handshake made with `ctx`, and its host
// must be set before this call.
bool expect_tls_peer(SSL_CTX* ctx, TlsPeerCheck& check) {
  if (!ctx || check_index() < 0) return false;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  const auto roots = system_trusted_roots_der();
  if (roots.empty()) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) return false;
  } else {
    for (const auto& der : roots) {
      // d2i_X509 moves the pointer it is given, hence a separate one. A root that does not parse
      // is skipped.
      const auto* p = reinterpret_cast<const unsigned char*>(der.data());
      if (X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()))) {
        X509_STORE_add_cert(store, cert);  // a root already there is no failure
        // The store holds its own reference, so ours is released.
        X509_free(cert);
      }
    }
  }
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  const bool named = is_ip_address(check.host) ? X509_VERIFY_PARAM_set1_ip_asc(param, check.host.c_str()) == 1
                                               : X509_VERIFY_PARAM_set1_host(param, check.host.c_str(), 0) == 1;
  if (!named) return false;
  // A pattern such as f*.example.com then matches no host; *.example.com still does.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_CTX_set_ex_data(ctx, check_index(), &check) != 1) return false;
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, verify_callback);
  return true;
}

}  // namespace quelvar::platform
