// quelvar-test-tsa --dir DIR [--port N] [--refuse|--garbage|--hang|--hold|--wrong-nonce|--bad-signature|--weak-eku]
//
// An RFC 3161 time-stamp service on 127.0.0.1 built on OpenSSL's responder.
// At start it makes (or reuses) in DIR a CA (ca.pem) and a TSA certificate
// with a critical timeStamping extended key usage (tsa.pem, tsa.key). It
// prints "port N" once it listens (N chosen by the system for --port 0).
//   --refuse       every request gets status rejection
//   --garbage      every answer is a body that is not DER
//   --hang         requests are accepted and never answered
//   --hold         each request writes DIR/held and is answered normally
//                  once DIR/release exists
//   --wrong-nonce  the answer's nonce differs from the request's
//   --bad-signature  a granted, matching answer whose token signature has
//                  one bit flipped
//   --weak-eku     a granted, matching, soundly signed answer whose token
//                  carries the service's certificate with a timeStamping
//                  extended key usage that is not critical
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ts.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

namespace {

enum class Mode { normal, refuse, garbage, hang, hold, wrong_nonce, bad_signature, weak_eku };

// Ends the process with status 2 and writes to stderr, so stdout carries nothing but the port
// line.
[[noreturn]] void die(const std::string& what) {
  std::cerr << "quelvar-test-tsa: " << what << std::endl;
  std::exit(2);
}

// Parses value in OpenSSL's configuration syntax, where a leading "critical," sets the critical
// flag. The context supplies the subject certificate, which "hash" needs to compute a key
// identifier, so the public key must be set before that extension is added.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext || !X509_add_ext(cert, ext, -1)) die(std::string("cannot add extension ") + value);
  // X509_add_ext stores its own copy, so this one still has to be freed here.
  X509_EXTENSION_free(ext);
}

// With a null issuer and issuer_key the certificate names itself as issuer and is signed with its
// own key, which is how the CA is made. The caller owns the result.
X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial, bool ca) {
  X509* cert = X509_new();
  // X.509 versions count from zero, so 2 means version 3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Validity starts a day in the past, so a verifier whose clock runs slightly behind still
  // accepts a fresh certificate; it ends 3650 days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -86400);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 3650);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Quelvar Test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert, key);
  X509* iss = issuer ? issuer : cert;
  if (ca) {
    add_ext(cert, iss, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert, iss, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert, iss, NID_key_usage, "critical,digitalSignature,nonRepudiation");
    add_ext(cert, iss, NID_ext_key_usage, "critical,timeStamping");
  }
  add_ext(cert, iss, NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers every field and extension set above.
  if (!X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256())) die("cannot sign a certificate");
  return cert;
}

template <class F>
void write_pem(const std::string& path, F&& writer) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) die("cannot write " + path);
  if (!writer(f)) die("cannot encode " + path);
  std::fclose(f);
}

// Owns its three objects for the life of the process. The CA's private key is deliberately not
// part of it: once the TSA certificate is issued, nothing here signs with that key again.
struct Identity {
  X509* ca = nullptr;
  X509* tsa = nullptr;
  EVP_PKEY* key = nullptr;
};

Identity load_or_make(const std::string& dir) {
  namespace fs = std::filesystem;
  fs::create_directories(dir);
  Identity id;
  const std::string ca_path = dir + "/ca.pem", tsa_path = dir + "/tsa.pem", key_path = dir + "/tsa.key";
  // Reuse needs all three files. If even one is missing, the whole set is made anew and
  // overwritten, since the CA key is never saved and could not issue a matching certificate later.
  // A client that trusted the old ca.pem must then load the new one.
  if (fs::exists(ca_path) && fs::exists(tsa_path) && fs::exists(key_path)) {
    FILE* f = std::fopen(ca_path.c_str(), "r");
    id.ca = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    f = std::fopen(tsa_path.c_str(), "r");
    id.tsa = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    f = std::fopen(key_path.c_str(), "r");
    id.key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (!id.ca || !id.tsa || !id.key) die("cannot read the identity in " + dir);
    return id;
  }
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  id.key = EVP_EC_gen("P-256");
  if (!ca_key || !id.key) die("cannot make keys");
  id.ca = make_cert(ca_key, "Quelvar Test TSA CA", nullptr, nullptr, 1, true);
  id.tsa = make_cert(id.key, "Quelvar Test TSA", id.ca, ca_key, 2, false);
  write_pem(ca_path, [&](FILE* f) { return PEM_write_X509(f, id.ca); });
  write_pem(tsa_path, [&](FILE* f) { return PEM_write_X509(f, id.tsa); });
  write_pem(key_path, [&](FILE* f) { return PEM_write_PrivateKey(f, id.key, nullptr, nullptr, 0, nullptr, nullptr); });
  EVP_PKEY_free(ca_key);
  return id;
}

// Atomic because the HTTP server runs handlers on several threads. Tokens get 1, 2, 3 and so on;
// the count restarts at 1 with each process, even when the identity is reused.
std::atomic<long> serial_counter{1};

ASN1_INTEGER* next_serial(TS_RESP_CTX*, void*) {
  ASN1_INTEGER* s = ASN1_INTEGER_new();
  if (s) ASN1_INTEGER_set(s, serial_counter++);
  return s;
}

// With a null output pointer, i2d allocates the buffer itself, hence the OPENSSL_free. An encoding
// failure yields an empty string.
std::string to_der(TS_RESP* resp) {
  unsigned char* der = nullptr;
  int len = i2d_TS_RESP(resp, &der);
  if (len <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

// The request with its nonce moved by one, for --wrong-nonce.
std::string shifted_nonce(const std::string& body) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(body.data());
  TS_REQ* req = d2i_TS_REQ(nullptr, &p, static_cast<long>(body.size()));
  // A body that does not parse is passed on unchanged, leaving respond to deal with it.
  if (!req) return body;
  const ASN1_INTEGER* nonce = TS_REQ_get_nonce(req);
  // A nonce of 41 becomes 42. A request without one starts from zero and gains nonce 1, so the
  // reply carries a nonce the client never sent.
  BIGNUM* bn = nonce ? ASN1_INTEGER_to_BN(nonce, nullptr) : BN_new();
  BN_add_word(bn, 1);
  ASN1_INTEGER* moved = BN_to_ASN1_INTEGER(bn, nullptr);
  TS_REQ_set_nonce(req, moved);
  ASN1_INTEGER_free(moved);
  BN_free(bn);
  unsigned char* der = nullptr;
  int len = i2d_TS_REQ(req, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len > 0 ? len : 0));
  OPENSSL_free(der);
  TS_REQ_free(req);
  return out;
}

// Flips one bit of the token's signature value.
void spoil_signature(TS_RESP* resp) {
  PKCS7* token = resp ? TS_RESP_get_token(resp) : nullptr;
  STACK_OF(PKCS7_SIGNER_INFO)* infos = token ? PKCS7_get_signer_info(token) : nullptr;
  if (!infos || sk_PKCS7_SIGNER_INFO_num(infos) < 1) return;
  ASN1_OCTET_STRING* value = sk_PKCS7_SIGNER_INFO_value(infos, 0)->enc_digest;
  if (!value || ASN1_STRING_length(value) < 1) return;
  // Changes the lowest bit of the middle byte: in a 70-byte signature, byte 35. The length stays
  // the same, and so do the status and the time-stamp data.
  value->data[ASN1_STRING_length(value) / 2] ^= 0x01;
}

// The service's certificate again (same subject, issuer, serial and key),
// with a timeStamping extended key usage that is not critical. Signed with
// the service's own key: only its extensions matter to the check it feeds.
X509* weak_eku_copy(const Identity& id) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  X509_set_serialNumber(cert, X509_get_serialNumber(id.tsa));
  X509_set1_notBefore(cert, X509_get0_notBefore(id.tsa));
  X509_set1_notAfter(cert, X509_get0_notAfter(id.tsa));
  X509_set_subject_name(cert, X509_get_subject_name(id.tsa));
  X509_set_issuer_name(cert, X509_get_issuer_name(id.tsa));
  X509_set_pubkey(cert, id.key);
  add_ext(cert, id.ca, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert, id.ca, NID_key_usage, "critical,digitalSignature,nonRepudiation");
  add_ext(cert, id.ca, NID_ext_key_usage, "timeStamping");
  if (!X509_sign(cert, id.key, EVP_sha256())) die("cannot sign the weak certificate");
  return cert;
}

// Puts `weak` in place of the service's certificate among the token's.
void swap_in_certificate(TS_RESP* resp, const Identity& id, X509* weak) {
  PKCS7* token = resp ? TS_RESP_get_token(resp) : nullptr;
  if (!token || !PKCS7_type_is_signed(token) || !token->d.sign->cert) return;
  STACK_OF(X509)* certs = token->d.sign->cert;
  for (int i = 0; i < sk_X509_num(certs); ++i) {
    if (X509_cmp(sk_X509_value(certs, i), id.tsa) != 0) continue;
    X509_free(sk_X509_value(certs, i));
    // The token drops its reference to the old certificate and takes one on weak. Freeing the
    // reply releases that reference, so the caller's copy survives for the next request.
    X509_up_ref(weak);
    sk_X509_set(certs, i, weak);
  }
}

// Builds a new responder context per call, so concurrent handlers share no OpenSSL responder
// state. Returns an empty string if setup or encoding fails or no reply could be created.
std::string respond(const Identity& id, const std::string& request, bool bad_signature = false,
                    X509* weak = nullptr) {
  TS_RESP_CTX* ctx = TS_RESP_CTX_new();
  STACK_OF(X509)* chain = sk_X509_new_null();
  sk_X509_push(chain, id.ca);
  ASN1_OBJECT* policy = OBJ_txt2obj("1.3.6.1.4.1.99999.1.1", 1);
  std::string out;
  // Requests may use SHA-256, SHA-384, SHA-512 or SHA-1 digests; OpenSSL answers others with a
  // rejection. The stated accuracy is one second.
  if (ctx && TS_RESP_CTX_set_signer_cert(ctx, id.tsa) && TS_RESP_CTX_set_signer_key(ctx, id.key) &&
      TS_RESP_CTX_set_certs(ctx, chain) && TS_RESP_CTX_set_def_policy(ctx, policy) &&
      TS_RESP_CTX_add_md(ctx, EVP_sha256()) && TS_RESP_CTX_add_md(ctx, EVP_sha384()) &&
      TS_RESP_CTX_add_md(ctx, EVP_sha512()) && TS_RESP_CTX_add_md(ctx, EVP_sha1()) &&
      TS_RESP_CTX_set_accuracy(ctx, 1, 0, 0)) {
    TS_RESP_CTX_set_serial_cb(ctx, next_serial, nullptr);
    BIO* in = BIO_new_mem_buf(request.data(), static_cast<int>(request.size()));
    TS_RESP* resp = TS_RESP_create_response(ctx, in);
    if (resp && bad_signature) spoil_signature(resp);
    if (resp && weak) swap_in_certificate(resp, id, weak);
    if (resp) out = to_der(resp);
    TS_RESP_free(resp);
    BIO_free(in);
  }
  ASN1_OBJECT_free(policy);
  // Frees just the stack: id.ca was pushed without taking a reference and must outlive this call.
  sk_X509_free(chain);
  TS_RESP_CTX_free(ctx);
  return out;
}

std::string rejection() {
  TS_RESP* resp = TS_RESP_new();
  TS_STATUS_INFO* status = TS_STATUS_INFO_new();
  TS_STATUS_INFO_set_status(status, TS_STATUS_REJECTION);
  TS_RESP_set_status_info(resp, status);
  std::string out = to_der(resp);
  // TS_RESP_set_status_info copies the status, so both objects are freed separately.
  TS_STATUS_INFO_free(status);
  TS_RESP_free(resp);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  int port = 0;
  Mode mode = Mode::normal;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--dir" && i + 1 < argc) dir = argv[++i];
    else if (a == "--port" && i + 1 < argc) port = std::atoi(argv[++i]);
    else if (a == "--refuse") mode = Mode::refuse;
    else if (a == "--garbage") mode = Mode::garbage;
    else if (a == "--hang") mode = Mode::hang;
    else if (a == "--hold") mode = Mode::hold;
    else if (a == "--wrong-nonce") mode = Mode::wrong_nonce;
    else if (a == "--bad-signature") mode = Mode::bad_signature;
    else if (a == "--weak-eku") mode = Mode::weak_eku;
    else
      die("usage: quelvar-test-tsa --dir DIR [--port N] "
          "[--refuse|--garbage|--hang|--hold|--wrong-nonce|--bad-signature|--weak-eku]");
  }
  if (dir.empty()) die("--dir is required");
  const Identity id = load_or_make(dir);
  X509* weak = mode == Mode::weak_eku ? weak_eku_copy(id) : nullptr;

  httplib::Server server;
  std::atomic<bool> stopping{false};
  server.Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
    if (mode == Mode::hold) {
      std::FILE* held = std::fopen((dir + "/held").c_str(), "a");
      if (held) std::fclose(held);
      while (!stopping && !std::filesystem::exists(dir + "/release"))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    switch (mode) {
      case Mode::hang:
        while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return;
      case Mode::garbage:
        res.set_content("this is not a time-stamp response", "application/timestamp-reply");
        return;
      case Mode::refuse:
        res.set_content(rejection(), "application/timestamp-reply");
        return;
      case Mode::wrong_nonce:
        res.set_content(respond(id, shifted_nonce(req.body)), "application/timestamp-reply");
        return;
      case Mode::normal:
      case Mode::hold:
      case Mode::bad_signature:
      case Mode::weak_eku: {
        std::string der = respond(id, req.body, mode == Mode::bad_signature, weak);
        if (der.empty()) {
          res.status = 400;
          return;
        }
        res.set_content(der, "application/timestamp-reply");
        return;
      }
    }
  });
  int bound = port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) die("cannot listen on 127.0.0.1:" + std::to_string(port));
  std::cout << "port " << bound << std::endl;
  server.listen_after_bind();
  stopping = true;
  return 0;
}
