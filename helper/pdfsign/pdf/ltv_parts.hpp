// The parts of long-term validation that its sources share: the certificate
// pool, chain building and reading a signature's signers (defined with the
// gathering, ltv_gather.cpp), used again by the check of embedded answers
// (ltv_embedded.cpp) and, for the time-stamp token, by the DSS revision
// (ltv.cpp). Not for use outside these sources.
#pragma once

#include <openssl/cms.h>
#include <openssl/x509.h>

#include <ctime>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "helper/common/openssl_ptr.hpp"

namespace quelvar::pdf::ltv_parts {

using Cert = common::OpensslPtr<X509>;

std::string der_of(X509* x);
Cert cert_from_der(std::string_view der);
std::string common_name(X509* x);
bool is_self_issued(X509* x);

// Seconds since the epoch; 0 when unreadable. (No timegm: Windows lacks it.)
std::time_t asn1_to_time(const ASN1_TIME* t);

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

// The network side of the gathering; chains built without it use only the
// pool.
class Fetcher;

// The chain of `leaf` up to a self-issued root, completed from the AIA
// caIssuers where the pool has no issuer. Empty root flag when it stops
// short.
std::vector<X509*> build_chain(X509* leaf, Pool& pool, Fetcher* net, bool& reached_root);

CMS_ContentInfo* cms_from_der(std::string_view der);

// The time-stamp token among the signer's unsigned attributes, as DER.
std::string timestamp_token_of(CMS_ContentInfo* cms);

// The signer of `der` (a CMS signature or a time-stamp token) and, when it
// carries a time-stamp token, that token's signer; every certificate both
// carry goes to the pool. Empty, with `why`, when one is missing.
std::vector<X509*> signers_of(const std::string& der, Pool& pool, std::string& why);

}  // namespace quelvar::pdf::ltv_parts
