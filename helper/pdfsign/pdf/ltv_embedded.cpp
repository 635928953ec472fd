// The signature report's check of the OCSP answers and CRLs a document
// carries: which certificate of the signature's chains each speaks of, what
// it says, and whether it vouches for the signature (its signer verifies,
// its validity period is sound, it was made after signing).
#include "helper/pdfsign/pdf/ltv.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <ctime>

#include "helper/common/openssl_ptr.hpp"
#include "helper/pdfsign/pdf/ltv_parts.hpp"

namespace quelvar::pdf {

using namespace ltv_parts;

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
}  // namespace quelvar::pdf
