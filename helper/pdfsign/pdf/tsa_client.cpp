// RFC 3161 client: a TimeStampReq over SHA-256 with a 63-bit nonce and a
// certificate request, POSTed as application/timestamp-query; the answer's
// status, imprint and nonce are checked before its token is handed back.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>  // getaddrinfo, getnameinfo
#include <netinet/in.h>
#endif
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ts.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>

#include "helper/common/openssl_ptr.hpp"
#include "helper/common/text.hpp"
#include "helper/pdfsign/pdf/pdf_layer.hpp"
#include "platform/http_client.hpp"

namespace quelvar::pdf {

namespace {

// Equals 1,048,576 bytes and is handed to the HTTP exchange as its reply limit. The too_big
// message in timestamp_of_digest spells out "1 MiB" by hand, so change both together.
constexpr size_t MAX_REPLY = 1 << 20;

// A parsed URL as parse_url leaves it: scheme in lower case, host without the brackets of an IPv6
// literal, port filled in and made of digits, path starting with "/" and still carrying any query.
// Code that rebuilds a URL from it has to put the brackets back.
struct Url {
  std::string scheme, host, port, path, user, password;
  std::string shown;  // without credentials
};

Url parse_url(const std::string& text) {
  Url u;
  size_t sep = text.find("://");
  if (sep == std::string::npos) throw TsaError(Reason::tsa_failed, "TSA URL is not an http(s) address: " + text);
  u.scheme = common::lower(text.substr(0, sep));
  if (u.scheme != "http" && u.scheme != "https")
    throw TsaError(Reason::tsa_failed, "TSA URL scheme must be http or https, not " + u.scheme);
  std::string rest = text.substr(sep + 3);
  size_t slash = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, slash);
  u.path = slash == std::string::npos ? "/" : rest.substr(slash);
  if (u.path[0] != '/') u.path = "/" + u.path;
  // A fragment has meaning only on the client's side and is not part of a request, so it is cut
  // off.
  if (size_t hash = u.path.find('#'); hash != std::string::npos) u.path.resize(hash);
  // The last "@" ends the credentials and the first ":" inside them ends the user name, so a
  // password may hold both characters: "a:b@c@host" gives user "a", password "b@c" and host
  // "host". Percent escapes are kept as written.
  if (size_t at = authority.rfind('@'); at != std::string::npos) {
    std::string userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    size_t colon = userinfo.find(':');
    u.user = userinfo.substr(0, colon);
    if (colon != std::string::npos) u.password = userinfo.substr(colon + 1);
  }
  std::string host = authority;
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string::npos) throw TsaError(Reason::tsa_failed, "TSA URL has a malformed host: " + text);
    u.host = host.substr(1, close - 1);
    if (close + 1 < host.size() && host[close + 1] == ':') u.port = host.substr(close + 2);
  } else {
    size_t colon = host.rfind(':');
    u.host = host.substr(0, colon);
    if (colon != std::string::npos) u.port = host.substr(colon + 1);
  }
  if (u.host.empty()) throw TsaError(Reason::tsa_failed, "TSA URL has no host: " + text);
  // Spaces and control characters, line breaks among them, must not reach the request built from
  // these parts. Where char is signed, bytes from 0x80 up are negative and fail the first test;
  // the cast catches them where char is unsigned, and DEL in both cases.
  for (char c : u.host + u.port)
    if (c <= ' ' || c == '/' || c == '\\' || static_cast<unsigned char>(c) >= 0x7F)
      throw TsaError(Reason::tsa_failed, "TSA URL has a malformed host: " + u.host);
  for (char c : u.port)
    if (!std::isdigit(static_cast<unsigned char>(c)))
      throw TsaError(Reason::tsa_failed, "TSA URL has a malformed port: " + u.port);
  for (char c : u.path)
    if (c <= ' ' || static_cast<unsigned char>(c) >= 0x7F)
      throw TsaError(Reason::tsa_failed, "TSA URL path holds characters that need escaping");
  if (u.port.empty()) u.port = u.scheme == "https" ? "443" : "80";
  const std::string bracketed = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  u.shown = u.scheme + "://" + bracketed + ":" + u.port + u.path;
  return u;
}

// Loopback, link-local and unspecified addresses: this machine, or a
// neighbour reached without any router (and past the browser's prompt for
// the local network).
bool is_local_address(const sockaddr* a) {
  if (a->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(a);
    const uint32_t v = ntohl(in->sin_addr.s_addr);
    return (v >> 24) == 127 || (v >> 24) == 0 || (v >> 16) == 0xA9FE;  // 127/8, 0/8, 169.254/16
  }
  if (a->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a);
    const unsigned char* b = in6->sin6_addr.s6_addr;
    // An IPv4 address can also arrive in its IPv6-mapped form, such as ::ffff:127.0.0.1. The last
    // four bytes are then judged by the IPv4 rules, through one recursive call that ends in the
    // AF_INET branch.
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(b, mapped, 12) == 0) {
      sockaddr_in v4{};
      v4.sin_family = AF_INET;
      std::memcpy(&v4.sin_addr, b + 12, 4);
      return is_local_address(reinterpret_cast<const sockaddr*>(&v4));
    }
    bool zero_to_14 = true;
    for (int i = 0; i < 15; ++i) zero_to_14 = zero_to_14 && b[i] == 0;
    if (zero_to_14 && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
    // The prefix is ten bits long, so only the top two bits of the second byte count: fe80 through
    // febf match, fec0 does not.
    return b[0] == 0xFE && (b[1] & 0xC0) == 0x80;               // fe80::/10
  }
  return false;
}

// Writes the address as digits without a reverse name lookup; a failure gives an empty string.
std::string numeric_host(const sockaddr* a, size_t len) {
  char text[NI_MAXHOST] = {};
  if (getnameinfo(a, static_cast<socklen_t>(len), text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) return "";
  return text;
}

// Takes the oldest queued error, then empties the queue, so a second call in a row returns "no
// detail". The text fits the failure only if the queue was empty before the failing call, which is
// why callers clear it first.
std::string ssl_error() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return "no detail";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// The token's own signature, checked with the certificate it carries, and
// that certificate's critical timeStamping extended key usage (RFC 3161
// §2.3). Whether the service is trusted is left to whoever reads the
// signature; this only refuses a token that no validator could accept.
// Returns the cause, or "" when the token is sound.
std::string token_signature_problem(PKCS7* token) {
  ERR_clear_error();
  if (!PKCS7_type_is_signed(token)) return "the time-stamp token is not signed data";
  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(token);
  // The signer list belongs to the token and is not freed here. With exactly one signer, the
  // certificate found below and the signature verified at the end concern the same signer.
  if (!infos || sk_PKCS7_SIGNER_INFO_num(infos) != 1) return "the time-stamp token must have exactly one signer";
  PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(infos, 0);
  // With no extra certificates passed in, the signer's certificate is looked for only among those
  // the token itself carries.
  STACK_OF(X509)* signers = PKCS7_get0_signers(token, nullptr, 0);
  if (!signers || sk_X509_num(signers) != 1) {
    sk_X509_free(signers);
    return "the time-stamp token does not carry its signer's certificate (" + ssl_error() + ")";
  }
  X509* signer = sk_X509_value(signers, 0);
  sk_X509_free(signers);  // the certificate stays owned by the token

  // The search by index has to come first: X509_get_extended_key_usage reports all bits set when
  // the extension is absent, so the XKU_TIMESTAMP test alone would accept a certificate without
  // it.
  const int at = X509_get_ext_by_NID(signer, NID_ext_key_usage, -1);
  if (at < 0 || !X509_EXTENSION_get_critical(X509_get_ext(signer, at)) ||
      !(X509_get_extended_key_usage(signer) & XKU_TIMESTAMP))
    return "the time-stamp certificate lacks a critical timeStamping extended key usage";

  ERR_clear_error();
  // The null argument makes OpenSSL read the content embedded in the token, through a BIO that
  // hashes what passes.
  common::OpensslPtr<BIO> content(PKCS7_dataInit(token, nullptr));
  if (!content) return "the time-stamp token's content cannot be read (" + ssl_error() + ")";
  char buf[4096];
  // The bytes themselves are not needed, but reading to the end feeds all of them to the digest
  // that PKCS7_signatureVerify picks up from this BIO chain. Without the loop the digest would
  // cover nothing and a good token would fail.
  while (BIO_read(content.get(), buf, sizeof buf) > 0) {
  }
  if (PKCS7_signatureVerify(content.get(), token, si, signer) != 1)
    return "the time-stamp token's signature does not verify with its certificate (signature failure: " +
           ssl_error() + ")";
  return "";
}

// The request: version 1, SHA-256 imprint, 63-bit random nonce, certReq.
// A request over `digest_bytes`, the SHA-256 of what is time-stamped.
common::OpensslPtr<TS_REQ> make_request(std::string_view digest_bytes) {
  if (digest_bytes.size() != 32) throw TsaError(Reason::tsa_failed, "TSA timestamp request: not a SHA-256 digest");
  unsigned char digest[32];
  std::memcpy(digest, digest_bytes.data(), sizeof digest);
  common::OpensslPtr<TS_REQ> req(TS_REQ_new());
  TS_MSG_IMPRINT* imprint = TS_MSG_IMPRINT_new();
  X509_ALGOR* algo = X509_ALGOR_new();
  unsigned char nonce_bytes[8];
  BIGNUM* bn = nullptr;
  ASN1_INTEGER* nonce = nullptr;
  // The chain stops at the first failure and nothing throws before the frees below have run. The
  // TS setters store copies, so imprint, algo and nonce stay owned here and are freed on success
  // too.
  bool ok = req && imprint && algo && X509_ALGOR_set0(algo, OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr) &&
            TS_MSG_IMPRINT_set_algo(imprint, algo) && TS_MSG_IMPRINT_set_msg(imprint, digest, sizeof digest) &&
            TS_REQ_set_version(req.get(), 1) && TS_REQ_set_msg_imprint(req.get(), imprint) &&
            RAND_bytes(nonce_bytes, sizeof nonce_bytes) == 1;
  if (ok) {
    // Clearing the top bit keeps the number positive without an extra leading zero byte in DER,
    // and a first byte of zero is raised to 1 so the encoding does not shrink. A first byte of
    // 0x80 becomes 0x00 and then 0x01; the nonce thus takes eight bytes each time.
    nonce_bytes[0] &= 0x7F;
    if (nonce_bytes[0] == 0) nonce_bytes[0] = 0x01;
    bn = BN_bin2bn(nonce_bytes, sizeof nonce_bytes, nullptr);
    nonce = bn ? BN_to_ASN1_INTEGER(bn, nullptr) : nullptr;
    ok = nonce && TS_REQ_set_nonce(req.get(), nonce) && TS_REQ_set_cert_req(req.get(), 1);
  }
  ASN1_INTEGER_free(nonce);
  BN_free(bn);
  X509_ALGOR_free(algo);
  TS_MSG_IMPRINT_free(imprint);
  if (!ok) throw TsaError(Reason::tsa_failed, "TSA timestamp request cannot be built: " + ssl_error());
  return req;
}

}  // namespace

// Resolves the host and judges the addresses found. A malformed URL or a name that does not
// resolve comes back with no refusal set and no address, so a missing refusal alone does not mean
// the service can be reached.
TsaTarget check_tsa_url(const std::string& url, bool allow_loopback, int own_port) {
  TsaTarget t;
  const size_t sep = url.find("://");
  // Looked at before parse_url, whose exception for a bad scheme would be swallowed below and lose
  // its specific refusal.
  const std::string scheme = sep == std::string::npos ? "" : common::lower(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") {
    t.refusal = TsaTarget::Refusal::scheme;
    return t;
  }
  Url u;
  try {
    u = parse_url(url);
  } catch (const TsaError&) {
    return t;  // malformed: the client's own refusal says how
  }
  addrinfo hints{};
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(u.host.c_str(), u.port.c_str(), &hints, &found) != 0 || !found) return t;  // said when asked
  bool local = false;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    if (!is_local_address(a->ai_addr)) continue;
    local = true;
    if (std::to_string(own_port) == u.port) t.refusal = TsaTarget::Refusal::own_port;
  }
  if (t.refusal == TsaTarget::Refusal::none && local && !allow_loopback) t.refusal = TsaTarget::Refusal::local;
  // The first address found is the one timestamp_of_digest later connects to. It must be turned
  // into text before freeaddrinfo releases the list.
  if (t.refusal == TsaTarget::Refusal::none) t.address = numeric_host(found->ai_addr, found->ai_addrlen);
  freeaddrinfo(found);
  return t;
}

const char* TsaTarget::text() const {
  switch (refusal) {
    case Refusal::scheme: return "TSA URL scheme must be http or https";
    case Refusal::own_port: return "TSA URL points at the helper itself";
    case Refusal::local: return "TSA URL points at a loopback or link-local address, which this helper does not allow";
    case Refusal::none: break;
  }
  return "";
}

// The parse result is dropped; the call is there for its exception, so no client is built around a
// malformed URL. It reads url_ because the parameter has already been moved from.
TsaClient::TsaClient(std::string url) : url_(std::move(url)) { parse_url(url_); }

std::string TsaClient::timestamp(std::string_view data) const {
  unsigned char digest[32];
  if (!EVP_Digest(data.data(), data.size(), digest, nullptr, EVP_sha256(), nullptr))
    throw TsaError(Reason::tsa_failed, "TSA timestamp request: cannot hash the signature");
  return timestamp_of_digest(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
}

// Takes the 32 raw digest bytes, not hex, and returns the DER of the token alone, without the
// response's status wrapper. Each failure ends in a TsaError, so a returned string has passed the
// status, imprint, nonce and signature checks.
std::string TsaClient::timestamp_of_digest(std::string_view sha256) const {
  const Url u = parse_url(url_);
  const std::string what = "TSA timestamp request to " + u.shown + " failed: ";
  ERR_clear_error();
  auto req = make_request(sha256);
  unsigned char* der = nullptr;
  // With a null pointer passed in, OpenSSL allocates the buffer itself; it is copied into body and
  // must be released with OPENSSL_free.
  int der_len = i2d_TS_REQ(req.get(), &der);
  if (der_len <= 0) throw TsaError(Reason::tsa_failed, "TSA timestamp request cannot be encoded: " + ssl_error());
  std::string body(reinterpret_cast<char*>(der), static_cast<size_t>(der_len));
  OPENSSL_free(der);

  // Checked again now, and the connection goes to the very address checked:
  // a name that resolved to a public address before the login cannot lead
  // to this machine now.
  const TsaTarget target = check_tsa_url(url_, allow_loopback_, own_port_);
  if (target.refusal != TsaTarget::Refusal::none) throw TsaError(what + target.text());
  // Through the system's proxy, bounded as a whole: connecting, sending and
  // the answer together never take longer than the whole time-out.
  const std::string bracketed = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  platform::HttpExchange ex;
  ex.method = "POST";
  // The URL keeps the host name and leaves out the credentials; the checked address and the login
  // travel in fields of their own.
  ex.url = u.scheme + "://" + bracketed + ":" + u.port + u.path;
  ex.headers = {{"Content-Type", "application/timestamp-query"}, {"Accept", "application/timestamp-reply"}};
  ex.body = body;
  ex.user = u.user;
  ex.password = u.password;
  ex.connect_timeout_seconds = static_cast<double>(connect_timeout_.count()) / 1000.0;
  ex.total_timeout_seconds = static_cast<double>(whole_timeout_.count()) / 1000.0;
  ex.max_reply_bytes = MAX_REPLY;
  ex.system_proxy = true;
  ex.connect_to = target.address;
  const platform::HttpResponse response = platform::http_exchange(ex);
  if (!response.ok) {
    using platform::HttpFailure;
    switch (response.failure) {
      case HttpFailure::too_big: throw TsaError(Reason::tsa_failed, what + "the answer exceeds 1 MiB");
      case HttpFailure::timeout:
        // std::to_string prints six decimals and four characters are kept: 10000 becomes "10.0",
        // 2500 becomes "2.50".
        throw TsaError(Reason::tsa_failed,
                       what + "timed out after " +
                           std::to_string(static_cast<double>(whole_timeout_.count()) / 1000.0).substr(0, 4) + " s");
      case HttpFailure::connect_timeout: throw TsaError(Reason::tsa_failed, what + "connection timed out");
      case HttpFailure::resolve:
        throw TsaError(Reason::tsa_failed, what + "could not resolve host " + u.host + " (name resolution failed)");
      case HttpFailure::refused: throw TsaError(Reason::tsa_failed, what + "connection refused");
      case HttpFailure::tls:
        throw TsaError(Reason::tsa_failed, what + "TLS connection failed (" + response.error + ")");
      case HttpFailure::certificate:
        throw TsaError(Reason::tsa_failed, what + "the service's certificate was refused: " + response.error);
      case HttpFailure::reset:
        throw TsaError(Reason::tsa_failed, what + "connection closed without an answer (connection reset)");
      default: throw TsaError(Reason::tsa_failed, what + "connection error (" + response.error + ")");
    }
  }
  if (response.status != 200)
    throw TsaError(Reason::tsa_failed, what + "the service answered HTTP " + std::to_string(response.status));

  const unsigned char* p = reinterpret_cast<const unsigned char*>(response.body.data());
  // d2i moves the pointer it is given, so p is a separate variable and not the start of the body.
  common::OpensslPtr<TS_RESP> resp(d2i_TS_RESP(nullptr, &p, static_cast<long>(response.body.size())));
  if (!resp) throw TsaError(Reason::tsa_failed, what + "the answer is not a time-stamp response");
  TS_STATUS_INFO* status = TS_RESP_get_status_info(resp.get());
  // 0 means granted and 1 granted with modifications; both carry a token. A missing status becomes
  // -1 and is refused with the others.
  long st = status ? ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(status)) : -1;
  if (st != 0 && st != 1) {
    std::string text;
    // Only the first status text is quoted, giving for instance "(status 2: bad request)"; without
    // one the message ends after the number.
    if (status && TS_STATUS_INFO_get0_text(status) && sk_ASN1_UTF8STRING_num(TS_STATUS_INFO_get0_text(status)) > 0) {
      ASN1_UTF8STRING* s = sk_ASN1_UTF8STRING_value(TS_STATUS_INFO_get0_text(status), 0);
      text = ": " + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                static_cast<size_t>(ASN1_STRING_length(s)));
    }
    throw TsaError(Reason::tsa_failed,
                   what + "the TSA refused the timestamp request (status " + std::to_string(st) + text + ")");
  }
  // Each check starts with an empty error queue, so that its failure text
  // names its own cause and not something left over from earlier work.
  ERR_clear_error();
  common::OpensslPtr<TS_VERIFY_CTX> vctx(TS_REQ_to_TS_VERIFY_CTX(req.get(), nullptr));
  if (!vctx) throw TsaError(Reason::tsa_failed, what + "cannot check the answer: " + ssl_error());
  // Replaces the flags derived from the request. The signature flag is left out because it needs a
  // store of trusted roots; token_signature_problem checks the signature without one.
  TS_VERIFY_CTX_set_flags(vctx.get(), TS_VFY_VERSION | TS_VFY_IMPRINT | TS_VFY_NONCE);
  ERR_clear_error();
  if (TS_RESP_verify_response(vctx.get(), resp.get()) != 1)
    throw TsaError(Reason::tsa_failed,
                   what + "the time-stamp does not match the request (imprint or nonce): " + ssl_error());
  // The token still belongs to resp, so it is not freed here and resp must outlive its use.
  PKCS7* token = TS_RESP_get_token(resp.get());
  if (!token) throw TsaError(Reason::tsa_failed, what + "the answer carries no time-stamp token");
  if (std::string problem = token_signature_problem(token); !problem.empty())
    throw TsaError(Reason::tsa_failed, what + problem);
  unsigned char* tder = nullptr;
  int tlen = i2d_PKCS7(token, &tder);
  if (tlen <= 0) throw TsaError(Reason::tsa_failed, what + "the time-stamp token cannot be encoded");
  std::string out(reinterpret_cast<char*>(tder), static_cast<size_t>(tlen));
  OPENSSL_free(tder);
  return out;
}

}  // namespace quelvar::pdf
