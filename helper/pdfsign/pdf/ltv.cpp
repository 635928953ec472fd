// Long-term validation data: chains, OCSP answers and CRLs, checked, and the
// revision that stores them in the document security store.
#include "helper/pdfsign/pdf/ltv.hpp"

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <set>

#include "helper/common/openssl_ptr.hpp"
#include "helper/pdfsign/pdf/document.hpp"
#include "helper/pdfsign/pdf/writer.hpp"
#include "platform/http_client.hpp"

namespace quelvar::pdf {

namespace {

using Clock = std::chrono::steady_clock;

using Cert = common::OpensslPtr<X509>;

std::string der_of(X509* x) {
  unsigned char* p = nullptr;
  const int n = i2d_X509(x, &p);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(p), static_cast<size_t>(n));
  OPENSSL_free(p);
  return out;
}

Cert cert_from_der(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return Cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

std::string common_name(X509* x) {
  char buf[256] = {};
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, buf, sizeof buf) <= 0) return "?";
  return buf;
}

bool is_self_issued(X509* x) {
  EVP_PKEY* key = X509_get0_pubkey(x);
  return X509_check_issued(x, x) == X509_V_OK && key && X509_verify(x, key) == 1;
}

// The certificates one chain needs, gathered as they are found.
class Pool {
 public:
  void add(Cert c) {
    if (!c) return;
    const std::string der = der_of(c.get());
    if (der.empty() || seen_.count(der)) return;
    seen_.insert(der);
    certs_.push_back(std::move(c));
  }
  // The pool's own object for the certificate `x` is a copy of.
  X509* find(X509* x) const {
    for (const auto& c : certs_)
      if (X509_cmp(c.get(), x) == 0) return c.get();
    return nullptr;
  }
  // The certificate that issued `x`: its name and key identifier match, and
  // its key verifies x's signature (a look-alike served by a caIssuers
  // address does not pass).
  X509* issuer_of(X509* x) const {
    for (const auto& c : certs_) {
      if (c.get() == x || X509_check_issued(c.get(), x) != X509_V_OK) continue;
      EVP_PKEY* key = X509_get0_pubkey(c.get());
      if (key && X509_verify(x, key) == 1) return c.get();
    }
    return nullptr;
  }
  const std::vector<Cert>& all() const { return certs_; }

 private:
  std::vector<Cert> certs_;
  std::set<std::string> seen_;
};

// What an address answered, and the request it answered.
struct Answer {
  std::string body;
  std::string request;
  bool from_cache = false;
};

// The network side: each fetch bounded by the per-fetch limit and by what
// is left of the whole budget, and served from the request's cache when
// the same question was asked before.
class Fetcher {
 public:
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
    if (cache_)
      if (const FetchCache::Fetched* known = cache_->find(key)) {
        if (!known->body) {
          log_.push_back(what + ": " + url + " ya falló en este pedido");
          return std::nullopt;
        }
        return Answer{*known->body, known->request, true};
      }
    std::optional<std::string> got = fetch_now(method, url, body, content_type, what);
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
    if (cache_) cache_->count_fetch();
    const auto bound = std::min(left, per_fetch_);
    std::vector<std::pair<std::string, std::string>> headers;
    if (!content_type.empty()) headers.emplace_back("Content-Type", content_type);
    const platform::HttpResponse r =
        platform::http_request(method, url, headers, body, static_cast<double>(bound.count()) / 1000.0);
    if (!r.ok) {
      log_.push_back(what + ": " + url + " no respondió (" + r.error + ")");
      return std::nullopt;
    }
    if (r.status != 200) {
      log_.push_back(what + ": " + url + " respondió HTTP " + std::to_string(r.status));
      return std::nullopt;
    }
    return r.body;
  }

  std::chrono::milliseconds per_fetch_;
  Clock::time_point deadline_;
  bool allow_loopback_;
  int own_port_;
  FetchCache* cache_;
  std::vector<std::string>& log_;
};

std::vector<std::string> uris_of(const STACK_OF(ACCESS_DESCRIPTION) * info, int method_nid) {
  std::vector<std::string> out;
  for (int i = 0; i < sk_ACCESS_DESCRIPTION_num(info); ++i) {
    const ACCESS_DESCRIPTION* ad = sk_ACCESS_DESCRIPTION_value(info, i);
    if (OBJ_obj2nid(ad->method) != method_nid || ad->location->type != GEN_URI) continue;
    const ASN1_IA5STRING* s = ad->location->d.uniformResourceIdentifier;
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
  }
  return out;
}

std::vector<std::string> aia_uris(X509* x, int method_nid) {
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
  if (Cert c = cert_from_der(body)) {
    out.push_back(std::move(c));
    return out;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(body.data());
  PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(body.size()));
  if (p7 && PKCS7_type_is_signed(p7) && p7->d.sign && p7->d.sign->cert)
    for (int i = 0; i < sk_X509_num(p7->d.sign->cert); ++i) {
      X509* x = sk_X509_value(p7->d.sign->cert, i);
      X509_up_ref(x);
      out.emplace_back(x);
    }
  PKCS7_free(p7);
  return out;
}

// The chain of `leaf` up to a self-issued root, completed from the AIA
// caIssuers where the pool has no issuer. Empty root flag when it stops
// short.
std::vector<X509*> build_chain(X509* leaf, Pool& pool, Fetcher* net, bool& reached_root) {
  std::vector<X509*> chain{leaf};
  reached_root = false;
  for (int depth = 0; depth < 8; ++depth) {
    X509* x = chain.back();
    if (is_self_issued(x)) {
      reached_root = true;
      return chain;
    }
    X509* issuer = pool.issuer_of(x);
    if (!issuer && net)
      for (const std::string& url : aia_uris(x, NID_ad_ca_issuers)) {
        if (auto got = net->fetch("GET", url, "", "", "emisor de '" + common_name(x) + "'", "GET " + url))
          for (Cert& c : certs_from_issuers_answer(got->body)) pool.add(std::move(c));
        if ((issuer = pool.issuer_of(x))) break;
      }
    if (!issuer) return chain;
    if (std::find(chain.begin(), chain.end(), issuer) != chain.end()) return chain;
    chain.push_back(issuer);
  }
  return chain;
}

// Seconds since the epoch; 0 when unreadable. (No timegm: Windows lacks it.)
std::time_t asn1_to_time(const ASN1_TIME* t) {
  if (!t) return 0;
  ASN1_TIME* epoch = ASN1_TIME_set(nullptr, 0);
  int days = 0, seconds = 0;
  const bool ok = epoch && ASN1_TIME_diff(&days, &seconds, epoch, t) == 1;
  ASN1_TIME_free(epoch);
  if (!ok) return 0;
  return static_cast<std::time_t>(days) * 86400 + seconds;
}

std::string der_of_request(OCSP_REQUEST* req) {
  unsigned char* p = nullptr;
  const int n = i2d_OCSP_REQUEST(req, &p);
  std::string out(reinterpret_cast<char*>(p), n > 0 ? static_cast<size_t>(n) : 0);
  OPENSSL_free(p);
  return out;
}

std::string cert_id_key(OCSP_CERTID* id) {
  unsigned char* p = nullptr;
  const int n = i2d_OCSP_CERTID(id, &p);
  std::string der(reinterpret_cast<char*>(p), n > 0 ? static_cast<size_t>(n) : 0);
  OPENSSL_free(p);
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (char ch : der) {
    const auto c = static_cast<unsigned char>(ch);
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

constexpr const char* OCSP_TOO_OLD = "la respuesta es anterior a la firma";

// Why the OCSP answer `body` to `req_der` cannot vouch for `id` at
// `signed_at`; "" when it can.
// The chain's certificates as OpenSSL's checks take them: all of them as
// helpers, the self-issued ones as the store's anchors.
struct ChainStore {
  STACK_OF(X509) * others = sk_X509_new_null();
  X509_STORE* store = X509_STORE_new();
  explicit ChainStore(const std::vector<X509*>& certs) {
    for (X509* c : certs) {
      sk_X509_push(others, c);
      if (is_self_issued(c)) X509_STORE_add_cert(store, c);
    }
  }
  ~ChainStore() {
    X509_STORE_free(store);
    sk_X509_free(others);
  }
  ChainStore(const ChainStore&) = delete;
  ChainStore& operator=(const ChainStore&) = delete;
};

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
  for (const std::string& url : aia_uris(x, NID_ad_OCSP)) {
    OCSP_CERTID* id = OCSP_cert_to_id(EVP_sha1(), x, issuer);
    if (!id) return std::nullopt;
    const std::string key = "OCSP " + url + " " + cert_id_key(id);
    std::optional<std::string> answer;
    // An answer this request fetched before, older than this signature, is
    // asked for once more.
    for (int attempt = 0; attempt < 2 && !answer; ++attempt) {
      OCSP_REQUEST* req = OCSP_REQUEST_new();
      OCSP_CERTID* id_copy = OCSP_CERTID_dup(id);
      const bool added = req && id_copy && OCSP_request_add0_id(req, id_copy) != nullptr;
      if (!added) OCSP_CERTID_free(id_copy);
      if (!added || OCSP_request_add1_nonce(req, nullptr, -1) != 1) {
        OCSP_REQUEST_free(req);
        break;
      }
      const std::string req_der = der_of_request(req);
      OCSP_REQUEST_free(req);
      const std::optional<Answer> got = net.fetch("POST", url, req_der, "application/ocsp-request", who, key);
      if (!got) break;
      const std::string refusal = ocsp_refusal(got->body, got->request, id, chain, signed_at);
      if (refusal.empty()) {
        answer = got->body;
      } else if (got->from_cache && refusal == OCSP_TOO_OLD) {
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
    const std::string key = "GET " + url;
    for (int attempt = 0; attempt < 2; ++attempt) {
      const std::optional<Answer> got = net.fetch("GET", url, "", "", who, key);
      if (!got) break;
      const std::string refusal = crl_refusal(got->body, issuer, signed_at);
      if (refusal.empty()) return got->body;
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

// The signer certificate of a SignedData and every certificate it carries.
X509* signer_of(CMS_ContentInfo* cms, Pool& pool) {
  STACK_OF(X509)* certs = CMS_get1_certs(cms);
  for (int i = 0; i < sk_X509_num(certs); ++i) {
    X509* x = sk_X509_value(certs, i);
    X509_up_ref(x);
    pool.add(Cert(x));
  }
  X509* found = nullptr;
  STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms);
  if (sk_CMS_SignerInfo_num(infos) == 1)
    for (int i = 0; i < sk_X509_num(certs) && !found; ++i)
      if (CMS_SignerInfo_cert_cmp(sk_CMS_SignerInfo_value(infos, 0), sk_X509_value(certs, i)) == 0)
        found = pool.find(sk_X509_value(certs, i));
  sk_X509_pop_free(certs, X509_free);
  return found;
}

CMS_ContentInfo* cms_from_der(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size()));
}

// The time-stamp token among the signer's unsigned attributes, as DER.
std::string timestamp_token_of(CMS_ContentInfo* cms) {
  STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms);
  if (sk_CMS_SignerInfo_num(infos) != 1) return {};
  CMS_SignerInfo* si = sk_CMS_SignerInfo_value(infos, 0);
  const int at = CMS_unsigned_get_attr_by_NID(si, NID_id_smime_aa_timeStampToken, -1);
  if (at < 0) return {};
  X509_ATTRIBUTE* attr = CMS_unsigned_get_attr(si, at);
  ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attr, 0);
  if (!value || value->type != V_ASN1_SEQUENCE) return {};
  return std::string(reinterpret_cast<const char*>(value->value.sequence->data),
                     static_cast<size_t>(value->value.sequence->length));
}

// The signer of `der` (a CMS signature or a time-stamp token) and, when it
// carries a time-stamp token, that token's signer; every certificate both
// carry goes to the pool. Empty, with `why`, when one is missing.
std::vector<X509*> signers_of(const std::string& der, Pool& pool, std::string& why) {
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

}  // namespace

const FetchCache::Fetched* FetchCache::find(const std::string& key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

void FetchCache::keep(const std::string& key, Fetched fetched) { entries_[key] = std::move(fetched); }

std::vector<std::string> read_pem_bundle(const std::string& path) {
  std::vector<std::string> out;
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return out;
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
  Fetcher net(sources, data.log);
  Pool pool;
  for (const std::string& der : sources.certs_der) pool.add(cert_from_der(der));

  std::vector<X509*> leaves = signers_of(cms_der, pool, data.reason);
  if (leaves.empty()) {
    data.reason_code = "chain_incomplete";
    return data;
  }

  const std::time_t signed_time = std::chrono::system_clock::to_time_t(signed_at);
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
    for (X509* x : chain) keep_cert(x);
    rooted_all = rooted_all && rooted;
    if (!rooted) missing.push_back("no se encontró la cadena de '" + common_name(chain.back()) + "' hasta una raíz");
    for (size_t i = 0; i + 1 < chain.size(); ++i) {
      X509* x = chain[i];
      if (!answered.insert(x).second) continue;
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
  if (!data.complete) data.reason_code = rooted_all ? "revocation_unavailable" : "chain_incomplete";
  for (const std::string& m : missing) data.reason += (data.reason.empty() ? "" : "; ") + m;
  return data;
}

namespace {

// A certificate of a signature's chains and the one that issued it.
struct Link {
  X509* cert;
  X509* issuer;
};

// Whether `time` (seconds) vouches for a signature made at `signed_at`: made
// after it, a minute's leeway for clocks.
bool after_signing(std::time_t time, std::time_t signed_at) { return time + 60 >= signed_at; }

EmbeddedAnswer check_one_ocsp(const std::string& der, const std::vector<Link>& links, const std::vector<X509*>& certs,
                              std::time_t signed_at) {
  EmbeddedAnswer a;
  a.kind = "ocsp";
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  common::OpensslPtr<OCSP_RESPONSE> resp(d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(der.size())));
  common::OpensslPtr<OCSP_BASICRESP> basic(resp ? OCSP_response_get1_basic(resp.get()) : nullptr);
  if (!resp || OCSP_response_status(resp.get()) != OCSP_RESPONSE_STATUS_SUCCESSFUL || !basic) {
    a.detail = "no es una respuesta OCSP exitosa";
    return a;
  }
  // The certificate it speaks of: the first of its answers that names one
  // of the chains' certificates, with the hash its identifier uses.
  int status = -1, reason = -1;
  ASN1_GENERALIZEDTIME *revoked_at = nullptr, *this_update = nullptr, *next_update = nullptr;
  const Link* about = nullptr;
  for (int i = 0; i < OCSP_resp_count(basic.get()) && !about; ++i) {
    OCSP_SINGLERESP* single = OCSP_resp_get0(basic.get(), i);
    const OCSP_CERTID* id = OCSP_SINGLERESP_get0_id(single);
    ASN1_OBJECT* md_oid = nullptr;
    if (!OCSP_id_get0_info(nullptr, &md_oid, nullptr, nullptr, const_cast<OCSP_CERTID*>(id))) continue;
    const EVP_MD* md = EVP_get_digestbyobj(md_oid);
    if (!md) continue;
    for (const Link& l : links) {
      OCSP_CERTID* mine = OCSP_cert_to_id(md, l.cert, l.issuer);
      const bool same = mine && OCSP_id_cmp(mine, id) == 0;
      OCSP_CERTID_free(mine);
      if (!same) continue;
      about = &l;
      status = OCSP_single_get0_status(single, &reason, &revoked_at, &this_update, &next_update);
      break;
    }
  }
  if (!about) {
    a.detail = "no habla de ningún certificado de esta firma";
    return a;
  }
  a.subject = about->cert;
  a.status = status == V_OCSP_CERTSTATUS_GOOD ? "good" : status == V_OCSP_CERTSTATUS_REVOKED ? "revoked" : "unknown";
  if (revoked_at) a.revoked_at = asn1_to_time(revoked_at);
  if (this_update) a.this_update = asn1_to_time(this_update);
  if (next_update) a.next_update = asn1_to_time(next_update);
  const ChainStore chain(certs);
  if (OCSP_basic_verify(basic.get(), chain.others, chain.store, 0) != 1) {
    ERR_clear_error();
    a.detail = "la firma del respondedor no verifica con la cadena";
  } else if (!this_update) {
    a.detail = "la respuesta no dice cuándo se hizo";
  } else if (next_update && asn1_to_time(next_update) < asn1_to_time(this_update)) {
    a.detail = "su período de validez termina antes de empezar";
  } else if (!after_signing(asn1_to_time(this_update), signed_at)) {
    a.detail = "es anterior a la firma";
  } else if (status == V_OCSP_CERTSTATUS_UNKNOWN) {
    a.detail = "el respondedor no conoce el certificado";
  } else {
    a.valid = true;
  }
  return a;
}

EmbeddedAnswer check_one_crl(const std::string& der, const std::vector<Link>& links, std::time_t signed_at) {
  EmbeddedAnswer a;
  a.kind = "crl";
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  common::OpensslPtr<X509_CRL> crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size())));
  if (!crl) {
    a.detail = "no es una CRL en DER";
    return a;
  }
  // The certificate of the chains whose issuer issued the CRL.
  const Link* about = nullptr;
  for (const Link& l : links)
    if (X509_NAME_cmp(X509_CRL_get_issuer(crl.get()), X509_get_subject_name(l.issuer)) == 0) {
      about = &l;
      break;
    }
  if (!about) {
    a.detail = "no habla de ningún certificado de esta firma";
    return a;
  }
  a.subject = about->cert;
  X509_REVOKED* entry = nullptr;
  const bool revoked = X509_CRL_get0_by_cert(crl.get(), &entry, about->cert) == 1;
  a.status = revoked ? "revoked" : "good";
  if (revoked && entry) a.revoked_at = asn1_to_time(X509_REVOKED_get0_revocationDate(entry));
  a.this_update = asn1_to_time(X509_CRL_get0_lastUpdate(crl.get()));
  if (X509_CRL_get0_nextUpdate(crl.get())) a.next_update = asn1_to_time(X509_CRL_get0_nextUpdate(crl.get()));
  EVP_PKEY* key = X509_get0_pubkey(about->issuer);
  if (!key || X509_CRL_verify(crl.get(), key) != 1) {
    ERR_clear_error();
    a.detail = "su firma no verifica con el emisor";
  } else if (a.next_update && *a.next_update < *a.this_update) {
    a.detail = "su período de validez termina antes de empezar";
  } else if (!after_signing(*a.this_update, signed_at)) {
    a.detail = "es anterior a la firma";
  } else {
    a.valid = true;
  }
  return a;
}

}  // namespace

EmbeddedRevocation check_embedded_revocation(const std::string& signature_der,
                                             const std::vector<std::string>& certs_der,
                                             const std::vector<std::string>& ocsps,
                                             const std::vector<std::string>& crls,
                                             std::chrono::system_clock::time_point signed_at, bool keep_unrelated) {
  EmbeddedRevocation out;
  Pool pool;
  // A file chooses how much it carries: what one signature's check costs is
  // bounded (certificates to build chains from, answers to verify).
  for (size_t i = 0; i < certs_der.size() && i < MAX_EMBEDDED_CERTS; ++i) pool.add(cert_from_der(certs_der[i]));
  std::string why;
  const std::vector<X509*> leaves = signers_of(signature_der, pool, why);
  std::vector<Link> links;
  std::vector<X509*> certs;
  for (X509* leaf : leaves) {
    bool rooted = false;
    const std::vector<X509*> chain = build_chain(leaf, pool, nullptr, rooted);
    for (size_t i = 0; i < chain.size(); ++i) {
      if (std::find(certs.begin(), certs.end(), chain[i]) == certs.end()) certs.push_back(chain[i]);
      if (i + 1 < chain.size() &&
          std::none_of(links.begin(), links.end(), [&](const Link& l) { return l.cert == chain[i]; }))
        links.push_back({chain[i], chain[i + 1]});
    }
    if (!rooted) out.unanswered.push_back(common_name(chain.back()));
  }
  const std::time_t at = std::chrono::system_clock::to_time_t(signed_at);
  auto keep = [&](EmbeddedAnswer a) {
    if (!a.subject && !keep_unrelated) return;
    out.answers.push_back(std::move(a));
  };
  size_t checked = 0;
  for (const std::string& der : ocsps)
    if (checked++ < MAX_EMBEDDED_ANSWERS) keep(check_one_ocsp(der, links, certs, at));
  for (const std::string& der : crls)
    if (checked++ < MAX_EMBEDDED_ANSWERS) keep(check_one_crl(der, links, at));
  for (const Link& l : links) {
    const bool answered = std::any_of(out.answers.begin(), out.answers.end(),
                                      [&](const EmbeddedAnswer& a) { return a.valid && a.subject == l.cert; });
    if (!answered) out.unanswered.push_back(common_name(l.cert));
  }
  for (EmbeddedAnswer& a : out.answers)
    if (a.subject) a.subject_name = common_name(a.subject);
  // The pool's certificates go with it: no pointer outlives this call.
  for (EmbeddedAnswer& a : out.answers) a.subject = nullptr;
  return out;
}

namespace {

std::string sha1_upper_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha1(), nullptr);
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += digits[md[i] >> 4];
    out += digits[md[i] & 15];
  }
  return out;
}

// The items of an existing /DSS array, as references.
std::string existing_items(QPDFObjectHandle dss, const char* key) {
  std::string out;
  if (!dss.isDictionary()) return out;
  QPDFObjectHandle a = dss.getKey(key);
  if (a.isArray())
    for (auto& item : a.getArrayAsVector()) out += item.unparse() + " ";
  return out;
}

void write_dss(SignedPdf& out, const ValidationData& data, std::string_view given) {
  // qpdf reads the signed file from its two pieces: the original (a view of
  // the request) and a copy of the update, which grows while it is written.
  QPDF q;
  q.setSuppressWarnings(true);
  q.processInputSource(std::make_shared<JoinedInput>(out.original, out.update));
  // The last section stands in the update when there is one (the writer
  // ends each revision with its own).
  const FileTail tail =
      out.update.empty() ? read_file_tail(out.original) : read_file_tail(out.update, out.original.size());
  if (tail.startxref < 0 || tail.form == XrefForm::unknown)
    throw PdfError("the signed file's last cross-reference section cannot be found");
  QPDFObjectHandle root = q.getRoot();
  if (!root.isIndirect()) throw PdfError("the signed file's catalogue is not an object of its own");
  QPDFObjectHandle dss = root.getKey("/DSS");
  QPDFObjectHandle vri = dss.isDictionary() ? dss.getKey("/VRI") : QPDFObjectHandle::newNull();
  const std::string old_certs = existing_items(dss, "/Certs"), old_ocsps = existing_items(dss, "/OCSPs"),
                    old_crls = existing_items(dss, "/CRLs");
  std::string old_vri;
  if (vri.isDictionary())
    for (auto& [key, value] : vri.getDictAsMap())
      old_vri += " " + QPDFObjectHandle::newName(key).unparse() + " " + value.unparse();

  long long next = static_cast<long long>(q.getObjectCount()) + 1;
  QPDFObjectHandle size = q.getTrailer().getKey("/Size");
  if (size.isInteger() && size.getIntValue() > next) next = size.getIntValue();
  auto fresh = [&next] { return QPDFObjGen(static_cast<int>(next++), 0); };
  const std::string trailer_entries = carried_trailer_entries(q.getTrailer(), root.getObjGen());

  const std::string_view last_piece = out.update.empty() ? out.original : std::string_view(out.update);
  if (!last_piece.empty() && last_piece.back() != '\n') out.update += "\n";
  // The writer counts from the end of the original: the signing revision
  // already stands in the update buffer.
  UpdateWriter w(out.update, out.original.size());
  auto streams = [&](const std::vector<std::string>& items, std::string& refs) {
    for (const std::string& der : items) {
      const QPDFObjGen og = fresh();
      w.add_stream(og, " /Filter /FlateDecode", deflate_bytes(der));
      refs += ref(og) + " ";
    }
  };
  std::string cert_refs, ocsp_refs, crl_refs;
  streams(data.certs, cert_refs);
  streams(data.ocsps, ocsp_refs);
  streams(data.crls, crl_refs);

  std::string contents(given);
  if (contents.empty()) {
    contents = out.cms_der;
    contents.resize(SIGNATURE_SPACE, '\0');
  }
  const QPDFObjGen vri_entry = fresh(), dss_obj = fresh();
  std::string entry = "<< /Type /VRI /Cert [" + cert_refs + "]";
  if (!ocsp_refs.empty()) entry += " /OCSP [" + ocsp_refs + "]";
  if (!crl_refs.empty()) entry += " /CRL [" + crl_refs + "]";
  entry += " >>";
  w.add_object(vri_entry, entry);
  std::string dss_body = "<< /Type /DSS /VRI <<" + old_vri + " /" + sha1_upper_hex(contents) + " " + ref(vri_entry) +
                         " >> /Certs [" + old_certs + cert_refs + "]";
  if (!old_ocsps.empty() || !ocsp_refs.empty()) dss_body += " /OCSPs [" + old_ocsps + ocsp_refs + "]";
  if (!old_crls.empty() || !crl_refs.empty()) dss_body += " /CRLs [" + old_crls + crl_refs + "]";
  dss_body += " >>";
  w.add_object(dss_obj, dss_body);
  w.add_object(root.getObjGen(), serialize_dict(root, {{"/DSS", ref(dss_obj)}}));

  const bool as_stream = tail.form == XrefForm::stream;
  const QPDFObjGen xref_stream = as_stream ? fresh() : QPDFObjGen();
  w.finish(as_stream, static_cast<int>(next), {}, tail.startxref, trailer_entries, xref_stream.getObj());
}

}  // namespace

void append_dss_update(SignedPdf& out, const ValidationData& data, std::string_view contents) {
  if (out.cms_der.empty() && contents.empty()) throw PdfError("there is no signature to add validation data for");
  const size_t signed_size = out.update.size();
  try {
    write_dss(out, data, contents);
  } catch (const PdfError&) {
    out.update.resize(signed_size);
    throw;
  } catch (const std::exception& e) {
    out.update.resize(signed_size);
    throw PdfError(std::string("the signed file cannot be read again for its validation data: ") + e.what());
  }
}

namespace {

// The time a time-stamp token (a CMS SignedData over TSTInfo) states.
std::optional<std::chrono::system_clock::time_point> token_time(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS7* token = d2i_PKCS7(nullptr, &p, static_cast<long>(der.size()));
  TS_TST_INFO* info = token ? PKCS7_to_TS_TST_INFO(token) : nullptr;
  std::optional<std::chrono::system_clock::time_point> out;
  if (info) {
    const std::time_t t = asn1_to_time(TS_TST_INFO_get_time(info));
    if (t > 0) out = std::chrono::system_clock::from_time_t(t);
  }
  TS_TST_INFO_free(info);
  PKCS7_free(token);
  return out;
}

}  // namespace

std::optional<LastTimestamp> last_timestamp(std::string_view pdf) {
  QPDF q;
  q.setSuppressWarnings(true);
  try {
    q.processMemoryFile("document.pdf", pdf.data(), pdf.size());
  } catch (const std::exception& e) {
    throw_unreadable(e.what());
  }
  long long best_end = -1;
  std::optional<LastTimestamp> best;
  for (QPDFObjectHandle o : q.getAllObjects()) {
    if (!o.isDictionary() || o.isStream()) continue;
    QPDFObjectHandle range = o.getKey("/ByteRange"), contents = o.getKey("/Contents");
    if (!range.isArray() || range.getArrayNItems() != 4 || !contents.isString()) continue;
    QPDFObjectHandle c = range.getArrayItem(2), d = range.getArrayItem(3);
    if (!c.isInteger() || !d.isInteger()) continue;
    const long long end = c.getIntValue() + d.getIntValue();
    if (end <= best_end) continue;
    const std::string value = contents.getStringValue();
    std::string token;
    if (o.getKey("/SubFilter").isNameAndEquals("/ETSI.RFC3161")) {
      token = value;
    } else if (CMS_ContentInfo* cms = cms_from_der(value)) {
      token = timestamp_token_of(cms);
      CMS_ContentInfo_free(cms);
    }
    auto time = token.empty() ? std::nullopt : token_time(token);
    if (!time) continue;
    best_end = end;
    best = LastTimestamp{value, *time};
  }
  return best;
}

}  // namespace quelvar::pdf
