// How a TLS client of the helper built on OpenSSL checks the server it
// reached (the https time-stamp service through http_exchange on Windows):
// the chain against the system's trusted roots (platform/trust_roots.hpp,
// or OpenSSL's default paths), and the
// certificate against the address asked for by OpenSSL's own rules: an IP
// address against the certificate's subjectAltName iPAddress entries, a
// name against its DNS names (its CN only when it has no DNS name). A
// certificate without any subjectAltName whose CN is the very IP address
// is still taken, as such servers always were. Any client built on OpenSSL
// can use it on its SSL_CTX before connecting (cpp-httplib through
// ssl_context(), libcurl through CURLOPT_SSL_CTX_FUNCTION; the POSIX client
// leaves it to libcurl, which checks addresses the same way). Helper builds
// only (the launcher has no OpenSSL).
#pragma once
#include <openssl/ssl.h>

#include <string>

namespace quelvar::platform {

// What the check found; lives as long as the connection it watches.
struct TlsPeerCheck {
  std::string host;
  int error = 0;  // the first X509_V_ERR_* met (0: none)
  int depth = -1;
  // "the certificate is not valid for 127.0.0.1 (IP address mismatch)"
  std::string describe() const;
};

// Sets `ctx` up to verify the peer (SSL_VERIFY_PEER): the handshake fails
// on a certificate that does not pass, and `check` says why. False when
// the context could not be set up (`check` then names nothing).
bool expect_tls_peer(SSL_CTX* ctx, TlsPeerCheck& check);

}  // namespace quelvar::platform
