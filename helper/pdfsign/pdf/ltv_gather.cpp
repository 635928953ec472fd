// Gathering long-term validation data for a signature: the chains of its
// certificate and of its time-stamp's certificate, completed from the
// caIssuers addresses, and for each certificate an OCSP answer or a CRL,
// fetched within the request's time budget and cache and checked before it
// is kept.
#include "helper/pdfsign/pdf/ltv.hpp"

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <set>

#include "helper/common/openssl_ptr.hpp"
#include "helper/pdfsign/pdf/ltv_parts.hpp"
#include "platform/http_client.hpp"

namespace quelvar::pdf {

namespace ltv_parts {

using Clock = std::chrono::steady_clock;

// The largest answer one fetch takes (a CRL of a large CA stays well below).
constexpr std::size_t MAX_FETCHED_BYTES = std::size_t{16} << 20;

// What an address answered, and the request it answered.
struct Answer {
  std::string body;
  std::string request;
  // True only for an answer served from the cache. ocsp_answer and crl_answer read it to tell an
  // old stored answer, worth asking for again, from one that has just come in.
  bool from_cache = false;
};

// The network side: each fetch bounded by the per-fetch limit and by what
// is left of the whole budget, and served from the request's cache when
// the same question was asked before.
class Fetcher {
 public:
  // The deadline is fixed here, so one budget covers every fetch this object makes, for both
  // chains and all their answers. `log` is held by reference and must outlive the Fetcher.
  Fetcher(const LtvSources& s, std::vector<std::string>& log)
      : per_fetch_(s.per_fetch),
        deadline_(Clock::now() + s.in_all),
        allow_loopback_(s.allow_loopback),
        own_port_(s.own_port),
        cache_(s.cache),
        log_(log) {}

  // `key` names the question for the cache: the same key, the same answer.
  std::optional<Answer> fetch(const std::string& method, const std::string& url, const std::string& body,
                              const std::string& content_type, const std::string& what, const std::string& key) {
    // The cache is looked up before the budget is checked, so a stored answer is still served once
    // the time has run out.
    if (cache_)
      if (const FetchCache::Fetched* known = cache_->find(key)) {
        // A stored failure ends the question at once, so an address that does not answer costs its
        // timeout once and not once per certificate.
        if (!known->body) {
          log_.push_back(what + ": " + url + " ya falló en este pedido");
          return std::nullopt;
        }
        // The stored request is handed back, not `body`: a cached OCSP answer belongs to the nonce
        // of the request that fetched it, and the caller has just made a new one.
        return Answer{*known->body, known->request, true};
      }
    std::optional<std::string> got = fetch_now(method, url, body, content_type, what);
    // Failures are kept as well, including a refused address or an exhausted budget. `got` is
    // copied here because its text is moved into the result below.
    if (cache_) cache_->keep(key, {got, body});
    if (!got) return std::nullopt;
    return Answer{std::move(*got), body, false};
  }
  // The next fetch of `key` goes out again.
  void forget(const std::string& key) {
    if (cache_) cache_->forget(key);
  }
  void note(const std::string& line) { log_.push_back(line); }

 private:
  std::optional<std::string> fetch_now(const std::string& method, const std::string& url, const std::string& body,
                                       const std::string& content_type, const std::string& what) {
    // What is left of the whole budget. Zero or less refuses the fetch before any connection, and
    // a positive rest also caps the timeout below.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    if (left.count() <= 0) {
      log_.push_back(what + ": sin tiempo para consultar " + url);
      return std::nullopt;
    }
    // An address a certificate names is outside input: it may not lead to
    // this machine, as a time-stamp URL may not.
    const TsaTarget target = check_tsa_url(url, allow_loopback_, own_port_);
    if (target.refusal != TsaTarget::Refusal::none) {
      log_.push_back(what + ": " + url + " no permitida (" + target.text() + ")");
      return std::nullopt;
    }
    // The comparison is exact and case-sensitive on the first seven characters, so https addresses
    // are refused too.
    if (url.compare(0, 7, "http://") != 0) {
      log_.push_back(what + ": " + url + " no permitida (solo http://)");
      return std::nullopt;
    }
    // Counted only after the refusals above, so fetches() tells how many requests were attempted
    // on the network, including those that then fail.
    if (cache_) cache_->count_fetch();
    // Through the system's proxy, as the time-stamp goes; a direct
    // connection goes to the very address just checked. Bounded in time
    // and in size: the address comes from a certificate.
    const auto bound = std::min(left, per_fetch_);
    platform::HttpExchange ex;
    ex.method = method;
    ex.url = url;
    if (!content_type.empty()) ex.headers.emplace_back("Content-Type", content_type);
    ex.body = body;
    // With 20000 ms in all and 17000 ms used, 3000 ms are left; the smaller of that and the 5000
    // ms per fetch is 3000, which gives 3.0 seconds. Connecting and the whole exchange share this
    // limit.
    ex.connect_timeout_seconds = ex.total_timeout_seconds = static_cast<double>(bound.count()) / 1000.0;
    ex.max_reply_bytes = MAX_FETCHED_BYTES;
    ex.system_proxy = true;
    ex.connect_to = target.address;
    const platform::HttpResponse r = platform::http_exchange(ex);
    if (!r.ok) {
      log_.push_back(what + ": " + url + " no respondió (" + r.error + ")");
      return std::nullopt;
    }
    // Only a 200 yields a body; any other status is logged and becomes a failure that fetch keeps
    // in the cache.
    if (r.status != 200) {
      log_.push_back(what + ": " + url + " respondió HTTP " + std::to_string(r.status));
      return std::nullopt;
    }
    return r.body;
  }

  std::chrono::milliseconds per_fetch_;
  // On the steady clock, so a change of the system's time neither stretches nor cuts the budget.
  Clock::time_point deadline_;
  bool allow_loopback_;
  int own_port_;
  // Not owned, and null when the caller gave no cache; each use checks for that.
  FetchCache* cache_;
  std::vector<std::string>& log_;
};

}  // namespace ltv_parts

using namespace ltv_parts;

std::string ltv_parts::der_of(X509* x) {
  unsigned char* p = nullptr;
  // With a null `p`, OpenSSL allocates the buffer itself, so it has to be released with
  // OPENSSL_free. A certificate that cannot be encoded gives an empty string.
  const int n = i2d_X509(x, &p);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(p), static_cast<size_t>(n));
  OPENSSL_free(p);
  return out;
}

Cert ltv_parts::cert_from_der(std::string_view der) {
  // d2i_X509 moves the pointer it is given, hence the local `p`. Bytes that are not a certificate
  // give an empty Cert.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return Cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

std::string ltv_parts::common_name(X509* x) {
  // Holds at most 255 bytes of name and the terminator. A certificate with no common name, or an
  // empty one, is shown as "?".
  char buf[256] = {};
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, buf, sizeof buf) <= 0) return "?";
  return buf;
}

// A root for build_chain: it must name itself as issuer and its signature must verify with its own
// key. The name check alone would also take a certificate signed by another key under the same
// name, and end the chain too early.
bool ltv_parts::is_self_issued(X509* x) {
  EVP_PKEY* key = X509_get0_pubkey(x);
  return X509_check_issued(x, x) == X509_V_OK && key && X509_verify(x, key) == 1;
}

// Seconds since 1970 in UTC, taken as a difference so that the local time zone plays no part. 2
// January 1970 01:00:00 is 1 day and 3600 seconds from the epoch: 86400 + 3600 = 90000. A null or
// unreadable time gives 0.
std::time_t ltv_parts::asn1_to_time(const ASN1_TIME* t) {
  // ASN1_TIME_diff takes a null time as the present moment, so without this line a missing date
  // would read as now.
  if (!t) return 0;
  ASN1_TIME* epoch = ASN1_TIME_set(nullptr, 0);
  int days = 0, seconds = 0;
  const bool ok = epoch && ASN1_TIME_diff(&days, &seconds, epoch, t) == 1;
  ASN1_TIME_free(epoch);
  if (!ok) return 0;
  return static_cast<std::time_t>(days) * 86400 + seconds;
}

// The caller owns the result and frees it with CMS_ContentInfo_free; null when the bytes cannot be
// parsed.
CMS_ContentInfo* ltv_parts::cms_from_der(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size()));
}

// The token is looked for among the unsigned attributes of the only signer. With no signer, or
// more than one, the result is empty, just as when there is no token.
std::string ltv_parts::timestamp_token_of(CMS_ContentInfo* cms) {
  STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms);
  if (sk_CMS_SignerInfo_num(infos) != 1) return {};
  CMS_SignerInfo* si = sk_CMS_SignerInfo_value(infos, 0);
  const int at = CMS_unsigned_get_attr_by_NID(si, NID_id_smime_aa_timeStampToken, -1);
  if (at < 0) return {};
  X509_ATTRIBUTE* attr = CMS_unsigned_get_attr(si, at);
  ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attr, 0);
  if (!value || value->type != V_ASN1_SEQUENCE) return {};
  // For a SEQUENCE the ASN1_TYPE holds the whole encoding, tag and length included, so the bytes
  // can go straight into cms_from_der. They are copied, so the result stays valid after `cms` is
  // freed.
  return std::string(reinterpret_cast<const char*>(value->value.sequence->data),
                     static_cast<size_t>(value->value.sequence->length));
}

namespace {

std::vector<std::string> uris_of(const STACK_OF(ACCESS_DESCRIPTION) * info, int method_nid) {
  std::vector<std::string> out;
  for (int i = 0; i < sk_ACCESS_DESCRIPTION_num(info); ++i) {
    const ACCESS_DESCRIPTION* ad = sk_ACCESS_DESCRIPTION_value(info, i);
    if (OBJ_obj2nid(ad->method) != method_nid || ad->location->type != GEN_URI) continue;
    const ASN1_IA5STRING* s = ad->location->d.uniformResourceIdentifier;
    // The length comes from the ASN.1 string, not from a terminator, so an address is taken
    // exactly as the certificate encodes it.
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
  }
  return out;
}

std::vector<std::string> aia_uris(X509* x, int method_nid) {
  // The extension is decoded into a new structure that is freed here, after uris_of has copied the
  // addresses out of it.
  auto* info = static_cast<AUTHORITY_INFO_ACCESS*>(X509_get_ext_d2i(x, NID_info_access, nullptr, nullptr));
  if (!info) return {};
  std::vector<std::string> out = uris_of(info, method_nid);
  AUTHORITY_INFO_ACCESS_free(info);
  return out;
}

std::vector<std::string> crl_uris(X509* x) {
  auto* points = static_cast<CRL_DIST_POINTS*>(X509_get_ext_d2i(x, NID_crl_distribution_points, nullptr, nullptr));
  std::vector<std::string> out;
  if (!points) return out;
  for (int i = 0; i < sk_DIST_POINT_num(points); ++i) {
    const DIST_POINT* dp = sk_DIST_POINT_value(points, i);
    // Type 0 is a full name, which may hold addresses; a name relative to the issuer holds none,
    // so that point is skipped.
    if (!dp->distpoint || dp->distpoint->type != 0) continue;
    const GENERAL_NAMES* names = dp->distpoint->name.fullname;
    for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
      const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, j);
      if (n->type != GEN_URI) continue;
      const ASN1_IA5STRING* s = n->d.uniformResourceIdentifier;
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<size_t>(ASN1_STRING_length(s)));
    }
  }
  CRL_DIST_POINTS_free(points);
  return out;
}

// A caIssuers answer: one DER certificate, or a certs-only PKCS#7.
std::vector<Cert> certs_from_issuers_answer(const std::string& body) {
  std::vector<Cert> out;
  // The single certificate is tried first; only when that fails are the bytes read as PKCS#7. A
  // body that is neither gives an empty list.
  if (Cert c = cert_from_der(body)) {
    out.push_back(std::move(c));
    return out;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(body.data());
  PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(body.size()));
  if (p7 && PKCS7_type_is_signed(p7) && p7->d.sign && p7->d.sign->cert)
    for (int i = 0; i < sk_X509_num(p7->d.sign->cert); ++i) {
      X509* x = sk_X509_value(p7->d.sign->cert, i);
      // The PKCS7 owns its certificates and PKCS7_free drops its references, so each one kept
      // needs a reference of its own.
      X509_up_ref(x);
      out.emplace_back(x);
    }
  PKCS7_free(p7);
  return out;
}

// The signer certificate of a SignedData and every certificate it carries.
X509* signer_of(CMS_ContentInfo* cms, Pool& pool) {
  // This stack comes with its own references, released by the pop_free below; the pool gets a
  // further one for each certificate.
  STACK_OF(X509)* certs = CMS_get1_certs(cms);
  for (int i = 0; i < sk_X509_num(certs); ++i) {
    X509* x = sk_X509_value(certs, i);
    X509_up_ref(x);
    pool.add(Cert(x));
  }
  X509* found = nullptr;
  STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms);
  // With exactly one signer, its identifier is compared with each certificate carried. The match
  // is then looked up in the pool, because the stack's pointers are not to be used after the stack
  // is released. No match gives null.
  if (sk_CMS_SignerInfo_num(infos) == 1)
    for (int i = 0; i < sk_X509_num(certs) && !found; ++i)
      if (CMS_SignerInfo_cert_cmp(sk_CMS_SignerInfo_value(infos, 0), sk_X509_value(certs, i)) == 0)
        found = pool.find(sk_X509_value(certs, i));
  sk_X509_pop_free(certs, X509_free);
  return found;
}

}  // namespace

// Climbs from `leaf` to its issuer, and so on. The result has at least the leaf, so callers may
// use back(). When the chain stops short, the part found is still returned, with `reached_root`
// false. A null `net` builds from the pool alone.
std::vector<X509*> ltv_parts::build_chain(X509* leaf, Pool& pool, Fetcher* net, bool& reached_root) {
  std::vector<X509*> chain{leaf};
  reached_root = false;
  // Each turn looks at the last certificate and adds at most one, so the result never has more
  // than nine, and a root is recognised among the first eight.
  for (int depth = 0; depth < 8; ++depth) {
    X509* x = chain.back();
    if (is_self_issued(x)) {
      reached_root = true;
      return chain;
    }
    X509* issuer = pool.issuer_of(x);
    // The network is asked only when the pool has no issuer. What it brings stays in the pool,
    // where the time-stamp's chain can use it too.
    if (!issuer && net)
      for (const std::string& url : aia_uris(x, NID_ad_ca_issuers)) {
        if (auto got = net->fetch("GET", url, "", "", "emisor de '" + common_name(x) + "'", "GET " + url))
          for (Cert& c : certs_from_issuers_answer(got->body)) pool.add(std::move(c));
        // Looked up after each address, so the remaining ones are not fetched once the issuer is
        // known.
        if ((issuer = pool.issuer_of(x))) break;
      }
    if (!issuer) return chain;
    // Two authorities that certify each other would lead round in a circle; an issuer already in
    // the chain ends it, without a root.
    if (std::find(chain.begin(), chain.end(), issuer) != chain.end()) return chain;
    chain.push_back(issuer);
  }
  return chain;
}

// Gives the signer first and then, when there is a token, the time-stamp's signer. It is all or
// nothing: if either certificate is missing the result is empty and `why` says which. `why` is
// left alone on success.
std::vector<X509*> ltv_parts::signers_of(const std::string& der, Pool& pool, std::string& why) {
  CMS_ContentInfo* cms = cms_from_der(der);
  if (!cms) {
    why = "la firma no se pudo leer para buscar sus datos de revocación";
    return {};
  }
  std::vector<X509*> leaves;
  if (X509* signer = signer_of(cms, pool)) leaves.push_back(signer);
  const std::string token = timestamp_token_of(cms);
  CMS_ContentInfo_free(cms);
  if (leaves.empty()) {
    why = "la firma no lleva el certificado del firmante";
    return {};
  }
  if (!token.empty()) {
    CMS_ContentInfo* ts = cms_from_der(token);
    X509* tsa = ts ? signer_of(ts, pool) : nullptr;
    CMS_ContentInfo_free(ts);
    if (!tsa) {
      why = "el sello de tiempo no lleva el certificado de su autoridad";
      return {};
    }
    leaves.push_back(tsa);
  }
  return leaves;
}

namespace {

std::string der_of_request(OCSP_REQUEST* req) {
  unsigned char* p = nullptr;
  const int n = i2d_OCSP_REQUEST(req, &p);
  std::string out(reinterpret_cast<char*>(p), n > 0 ? static_cast<size_t>(n) : 0);
  OPENSSL_free(p);
  return out;
}

// The identifier in hexadecimal, to be part of a cache key as plain text. The byte 0x3a gives 3
// and 10, so "3a".
std::string cert_id_key(OCSP_CERTID* id) {
  unsigned char* p = nullptr;
  const int n = i2d_OCSP_CERTID(id, &p);
  std::string der(reinterpret_cast<char*>(p), n > 0 ? static_cast<size_t>(n) : 0);
  OPENSSL_free(p);
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (char ch : der) {
    // char may be signed, and a byte from 0x80 up would then give a negative index into `digits`.
    const auto c = static_cast<unsigned char>(ch);
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

// ocsp_answer compares the refusal with this very text to decide on a second try, so ocsp_refusal
// must return it unaltered.
constexpr const char* OCSP_TOO_OLD = "la respuesta es anterior a la firma";

// Why the OCSP answer `body` to `req_der` cannot vouch for `id` at
// `signed_at`; "" when it can.
std::string ocsp_refusal(const std::string& body, const std::string& req_der, OCSP_CERTID* id,
                         const std::vector<X509*>& chain, std::time_t signed_at) {
  const auto* p = reinterpret_cast<const unsigned char*>(body.data());
  common::OpensslPtr<OCSP_RESPONSE> resp(d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(body.size())));
  common::OpensslPtr<OCSP_BASICRESP> basic(resp ? OCSP_response_get1_basic(resp.get()) : nullptr);
  const auto* q = reinterpret_cast<const unsigned char*>(req_der.data());
  OCSP_REQUEST* req = d2i_OCSP_REQUEST(nullptr, &q, static_cast<long>(req_der.size()));
  const ChainStore certs(chain);
  int status = -1, reason = -1;
  ASN1_GENERALIZEDTIME *revoked_at = nullptr, *this_update = nullptr, *next_update = nullptr;
  std::string refusal;
  // Age is tested last, so OCSP_TOO_OLD means that everything else held. Only a nonce that differs
  // is refused; an answer without one passes. A revoked status is no refusal either. The validity
  // period has 300 seconds of leeway and no greatest age. For a signature at 1000, an answer made
  // at 940 passes and one made at 939 is too old.
  if (!resp || OCSP_response_status(resp.get()) != OCSP_RESPONSE_STATUS_SUCCESSFUL || !basic)
    refusal = "la respuesta no es una respuesta OCSP exitosa";
  else if (!req || OCSP_check_nonce(req, basic.get()) == 0) refusal = "el nonce de la respuesta no es el pedido";
  else if (OCSP_basic_verify(basic.get(), certs.others, certs.store, 0) != 1)
    refusal = "la firma del respondedor no verifica con la cadena";
  else if (OCSP_resp_find_status(basic.get(), id, &status, &reason, &revoked_at, &this_update, &next_update) != 1)
    refusal = "la respuesta no habla de este certificado";
  else if (status == V_OCSP_CERTSTATUS_UNKNOWN) refusal = "el respondedor no conoce el certificado";
  else if (OCSP_check_validity(this_update, next_update, 300, -1) != 1)
    refusal = "la respuesta está fuera de su período de validez";
  else if (asn1_to_time(this_update) + 60 < signed_at) refusal = OCSP_TOO_OLD;
  OCSP_REQUEST_free(req);
  return refusal;
}

// One checked OCSP answer for `x`, or nullopt with the reason logged.
std::optional<std::string> ocsp_answer(X509* x, X509* issuer, const std::vector<X509*>& chain, Fetcher& net,
                                       std::time_t signed_at) {
  const std::string who = "OCSP de '" + common_name(x) + "'";
  // The addresses are tried in the certificate's order, and the first accepted answer ends the
  // search.
  for (const std::string& url : aia_uris(x, NID_ad_OCSP)) {
    // The SHA-1 hashes here only name the issuer inside the identifier; no signature check rests
    // on them.
    OCSP_CERTID* id = OCSP_cert_to_id(EVP_sha1(), x, issuer);
    if (!id) return std::nullopt;
    // One responder answers for many certificates, so the key needs the identifier as well as the
    // address. The nonce stays out of it: it changes with each request, and nothing would be found
    // again.
    const std::string key = "OCSP " + url + " " + cert_id_key(id);
    std::optional<std::string> answer;
    // An answer this request fetched before, older than this signature, is
    // asked for once more.
    for (int attempt = 0; attempt < 2 && !answer; ++attempt) {
      OCSP_REQUEST* req = OCSP_REQUEST_new();
      // The request takes ownership of the identifier added to it, while `id` is still needed for
      // the check and for a second try, so a copy is added.
      OCSP_CERTID* id_copy = OCSP_CERTID_dup(id);
      const bool added = req && id_copy && OCSP_request_add0_id(req, id_copy) != nullptr;
      // Only a copy that was not added is freed here; otherwise it goes with the request.
      if (!added) OCSP_CERTID_free(id_copy);
      // A null value with length -1 makes OpenSSL generate a random nonce.
      if (!added || OCSP_request_add1_nonce(req, nullptr, -1) != 1) {
        OCSP_REQUEST_free(req);
        break;
      }
      const std::string req_der = der_of_request(req);
      OCSP_REQUEST_free(req);
      const std::optional<Answer> got = net.fetch("POST", url, req_der, "application/ocsp-request", who, key);
      if (!got) break;
      // Checked against got->request and not `req_der`: on a cache hit the two carry different
      // nonces, and a good answer would be refused.
      const std::string refusal = ocsp_refusal(got->body, got->request, id, chain, signed_at);
      if (refusal.empty()) {
        answer = got->body;
      } else if (got->from_cache && refusal == OCSP_TOO_OLD) {
        // The next turn then goes out to the network. Its answer is not from the cache, so any
        // refusal there ends the tries at this address.
        net.forget(key);
      } else {
        net.note(who + ": " + url + " rechazada: " + refusal);
        break;
      }
    }
    OCSP_CERTID_free(id);
    if (answer) return answer;
  }
  return std::nullopt;
}

constexpr const char* CRL_TOO_OLD = "es anterior a la firma";

// Why the CRL `body` cannot vouch for certificates of `issuer` at
// `signed_at`; "" when it can.
std::string crl_refusal(const std::string& body, X509* issuer, std::time_t signed_at) {
  const auto* p = reinterpret_cast<const unsigned char*>(body.data());
  X509_CRL* crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(body.size()));
  std::string refusal;
  EVP_PKEY* key = X509_get0_pubkey(issuer);
  const std::time_t now = std::time(nullptr);
  // The issue date may lie up to 300 seconds ahead of this machine's clock, while a next update
  // already past is refused with no leeway; a CRL without one passes that test. As with OCSP, age
  // against the signature comes last, with 60 seconds of leeway.
  if (!crl) refusal = "no es una CRL en DER";
  else if (X509_NAME_cmp(X509_CRL_get_issuer(crl), X509_get_subject_name(issuer)) != 0)
    refusal = "la emitió otra autoridad";
  else if (!key || X509_CRL_verify(crl, key) != 1) refusal = "su firma no verifica con el emisor";
  else if (asn1_to_time(X509_CRL_get0_lastUpdate(crl)) > now + 300 ||
           (X509_CRL_get0_nextUpdate(crl) && asn1_to_time(X509_CRL_get0_nextUpdate(crl)) < now))
    refusal = "está fuera de su período de validez";
  else if (asn1_to_time(X509_CRL_get0_lastUpdate(crl)) + 60 < signed_at) refusal = CRL_TOO_OLD;
  X509_CRL_free(crl);
  return refusal;
}

// One checked CRL from the certificate's distribution points.
std::optional<std::string> crl_answer(X509* x, X509* issuer, Fetcher& net, std::time_t signed_at) {
  const std::string who = "CRL de '" + common_name(x) + "'";
  for (const std::string& url : crl_uris(x)) {
    // A CRL covers many certificates, so the address alone is the key, and certificates that name
    // the same address share one fetch.
    const std::string key = "GET " + url;
    for (int attempt = 0; attempt < 2; ++attempt) {
      const std::optional<Answer> got = net.fetch("GET", url, "", "", who, key);
      if (!got) break;
      const std::string refusal = crl_refusal(got->body, issuer, signed_at);
      if (refusal.empty()) return got->body;
      // Only a stored CRL can be refreshed this way; one just fetched that is still older than the
      // signature is logged, and the next address is tried.
      if (got->from_cache && refusal == CRL_TOO_OLD) {
        net.forget(key);
        continue;
      }
      net.note(who + ": " + url + " rechazada: " + refusal);
      break;
    }
  }
  return std::nullopt;
}

}  // namespace

// The pointer leads into the map and is valid until forget() removes that key, so Fetcher copies
// what it needs at once.
const FetchCache::Fetched* FetchCache::find(const std::string& key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

// Replaces whatever the key held before, a failure as well as an answer.
void FetchCache::keep(const std::string& key, Fetched fetched) { entries_[key] = std::move(fetched); }

std::vector<std::string> read_pem_bundle(const std::string& path) {
  std::vector<std::string> out;
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return out;
  // Reading ends at the first block that gives no certificate, which is also how the end of the
  // file shows; those read before it are kept.
  while (X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
    out.push_back(der_of(x));
    X509_free(x);
  }
  std::fclose(f);
  return out;
}

ValidationData gather_validation_data(const std::string& cms_der, const LtvSources& sources,
                                      std::chrono::system_clock::time_point signed_at) {
  ValidationData data;
  // The time budget starts running here.
  Fetcher net(sources, data.log);
  Pool pool;
  for (const std::string& der : sources.certs_der) pool.add(cert_from_der(der));

  // On failure signers_of has already written the explanation into data.reason. On success that
  // stays empty, and the end of this function fills it.
  std::vector<X509*> leaves = signers_of(cms_der, pool, data.reason);
  if (leaves.empty()) {
    data.reason_code = "chain_incomplete";
    return data;
  }

  const std::time_t signed_time = std::chrono::system_clock::to_time_t(signed_at);
  // Compared by encoding, so an authority found in both chains is stored once.
  std::set<std::string> kept;
  auto keep_cert = [&](X509* x) {
    std::string der = der_of(x);
    if (kept.insert(der).second) data.certs.push_back(std::move(der));
  };
  std::set<X509*> answered;
  std::vector<std::string> missing;
  bool rooted_all = true;
  for (X509* leaf : leaves) {
    bool rooted = false;
    const std::vector<X509*> chain = build_chain(leaf, pool, &net, rooted);
    // The certificates of a chain that stops short are kept as well.
    for (X509* x : chain) keep_cert(x);
    rooted_all = rooted_all && rooted;
    if (!rooted) missing.push_back("no se encontró la cadena de '" + common_name(chain.back()) + "' hasta una raíz");
    // Each certificate is paired with its issuer, the next in the chain. For signer, authority and
    // root, `i` takes 0 and 1; the last one has no pair and is not asked about.
    for (size_t i = 0; i + 1 < chain.size(); ++i) {
      X509* x = chain[i];
      // A certificate shared by both chains is asked about once, even when that first time gave no
      // answer.
      if (!answered.insert(x).second) continue;
      // A CRL is sought only when no OCSP answer was accepted, so at most one of the two is kept
      // for each certificate.
      if (auto ocsp = ocsp_answer(x, chain[i + 1], chain, net, signed_time)) {
        data.ocsps.push_back(std::move(*ocsp));
      } else if (auto crl = crl_answer(x, chain[i + 1], net, signed_time)) {
        data.crls.push_back(std::move(*crl));
      } else {
        missing.push_back("no hay datos de revocación para '" + common_name(x) + "'");
      }
    }
  }
  data.complete = missing.empty();
  // A chain without its root takes precedence in the code, even when revocation answers are
  // missing too; the reason lists both.
  if (!data.complete) data.reason_code = rooted_all ? "revocation_unavailable" : "chain_incomplete";
  for (const std::string& m : missing) data.reason += (data.reason.empty() ? "" : "; ") + m;
  return data;
}

}  // namespace quelvar::pdf
