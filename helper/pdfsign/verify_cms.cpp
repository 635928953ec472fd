/*
 * Judges one CMS signature value taken from a PDF and reports an integrity word, a Spanish detail,
 * the signer's certificate and a time-stamp record. check_cms drives it: it parses the DER, takes
 * a SignerInfo and finds its certificate, then sends a TSTInfo payload down the document
 * time-stamp path and other content down the ordinary signature path. Both paths rely on
 * check_token for time-stamp tokens and on signing_certificate for the ESS identity. The result
 * starts as "invalid", so a branch that sets only a detail leaves that verdict standing. OpenSSL's
 * error queue outlives a call, so it is cleared after checks that may fail.
 */
#include "helper/pdfsign/verify_cms.hpp"

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/ess.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/ts.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdint>

#include "helper/pdfsign/pdf/cms.hpp"
#include "helper/token/inventory.hpp"

namespace quelvar::pdfsign::report {

namespace {

// The details pair with the integrity words: DETAIL_ALTERED goes with "altered",
// DETAIL_UNSUPPORTED with "unsupported", and the others with "invalid".
constexpr const char* DETAIL_CMS = "El valor de la firma no es una firma CMS legible.";
constexpr const char* DETAIL_NO_CERT = "La firma no trae el certificado de quien firmó.";
constexpr const char* DETAIL_UNSUPPORTED =
    "La firma usa un algoritmo que el helper no sabe comprobar: no se puede decir si el documento cambió.";
constexpr const char* DETAIL_ALTERED =
    "El documento cambió después de la firma: el contenido firmado ya no coincide con ella.";
constexpr const char* DETAIL_BAD_SIGNATURE =
    "La firma no corresponde al certificado que trae: su valor fue alterado o es de otro firmante.";
constexpr const char* DETAIL_CERT_MISSING_ID =
    "La firma no identifica el certificado de quien firmó (atributo signing-certificate): el certificado que "
    "trae pudo ser cambiado.";
constexpr const char* DETAIL_CERT_CHANGED =
    "El certificado que trae la firma no es el que firmó: fue cambiado después de la firma.";
constexpr const char* DETAIL_TIMESTAMP_BAD =
    "El sello de tiempo de la firma no es válido: su propia firma no verifica, o no la hizo un certificado de "
    "sellado de tiempo.";
constexpr const char* DETAIL_TIMESTAMP_OTHER = "El sello de tiempo de la firma no corresponde a esta firma.";

// Null covers both unreadable DER and a readable CMS that is not SignedData, so callers handle one
// case. The parse stops at the end of the outer structure, so zero padding after it, usual in a
// /Contents, does no harm.
common::OpensslPtr<CMS_ContentInfo> cms_of(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  common::OpensslPtr<CMS_ContentInfo> cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
  if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) return nullptr;
  return cms;
}

// Takes the first SignerInfo and looks at no others. The pointer belongs to `cms`, which must
// outlive it.
CMS_SignerInfo* only_signer_info(CMS_ContentInfo* cms) {
  STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms);
  if (!infos || sk_CMS_SignerInfo_num(infos) < 1) return nullptr;
  return sk_CMS_SignerInfo_value(infos, 0);
}

// The match is by the identifier the SignerInfo carries (issuer and serial, or subject key
// identifier), with 0 meaning equal. It does not show that the certificate's key made the
// signature; that is checked later. The result is borrowed from `certs`.
X509* certificate_of(CMS_SignerInfo* si, STACK_OF(X509) * certs) {
  for (int i = 0; certs && i < sk_X509_num(certs); ++i)
    if (CMS_SignerInfo_cert_cmp(si, sk_X509_value(certs, i)) == 0) return sk_X509_value(certs, i);
  return nullptr;
}

// The ESS signing-certificate attributes (v2, and v1 where present) against
// the certificate that verified the signature: its hash, and its issuer and
// serial where the attribute names them. Further identifiers name the rest
// of the chain, which must then be among the certificates the CMS carries.
enum class SigningCertificate { matches, missing, differs };

// `missing` is kept strictly for a SignerInfo with neither attribute, because check_cms accepts
// that outside PAdES. An attribute that is there but repeated, malformed or undecodable gives
// `differs`, which is refused either way.
SigningCertificate signing_certificate(CMS_SignerInfo* si, X509* signer, STACK_OF(X509) * certs) {
  auto attribute = [&](int nid) -> std::pair<bool, const ASN1_STRING*> {
    // Presence is asked separately, since the strict lookup below returns null both for an absent
    // attribute and for a repeated one.
    const bool present = CMS_signed_get_attr_by_NID(si, nid, -1) >= 0;
    // -3: exactly one such attribute holding one value.
    auto* value =
        static_cast<const ASN1_STRING*>(CMS_signed_get0_data_by_OBJ(si, OBJ_nid2obj(nid), -3, V_ASN1_SEQUENCE));
    return {present, value};
  };
  auto [has_v2, v2_der] = attribute(NID_id_smime_aa_signingCertificateV2);
  auto [has_v1, v1_der] = attribute(NID_id_smime_aa_signingCertificate);
  if (!has_v1 && !has_v2) return SigningCertificate::missing;
  if ((has_v2 && !v2_der) || (has_v1 && !v1_der)) return SigningCertificate::differs;
  common::OpensslPtr<ESS_SIGNING_CERT_V2> v2;
  common::OpensslPtr<ESS_SIGNING_CERT> v1;
  if (v2_der) {
    const unsigned char* p = ASN1_STRING_get0_data(v2_der);
    v2.reset(d2i_ESS_SIGNING_CERT_V2(nullptr, &p, ASN1_STRING_length(v2_der)));
    if (!v2) return SigningCertificate::differs;
  }
  if (v1_der) {
    const unsigned char* p = ASN1_STRING_get0_data(v1_der);
    v1.reset(d2i_ESS_SIGNING_CERT(nullptr, &p, ASN1_STRING_length(v1_der)));
    if (!v1) return SigningCertificate::differs;
  }
  // The signer first, as the check wants it.
  common::BorrowedCerts chain(sk_X509_new_null());
  if (!chain || !sk_X509_push(chain.get(), signer)) return SigningCertificate::differs;
  // `signer` is itself one of `certs`, so comparing pointers is enough to avoid listing it twice.
  // Pushing takes no reference: the chain only borrows the certificates.
  for (int i = 0; certs && i < sk_X509_num(certs); ++i)
    if (sk_X509_value(certs, i) != signer) sk_X509_push(chain.get(), sk_X509_value(certs, i));
  // The check returns a negative value on some errors, so the result is compared with 0 instead of
  // being used as a truth value.
  const bool ok = OSSL_ESS_check_signing_certs(v1.get(), v2.get(), chain.get(), 1) > 0;
  ERR_clear_error();
  return ok ? SigningCertificate::matches : SigningCertificate::differs;
}

// RFC 3161: the service's certificate has one extended key usage,
// timeStamping, marked critical.
bool time_stamping_certificate(X509* cert) {
  int critical = 0;
  common::OpensslPtr<STACK_OF(ASN1_OBJECT)> usages(
      static_cast<STACK_OF(ASN1_OBJECT)*>(X509_get_ext_d2i(cert, NID_ext_key_usage, &critical, nullptr)));
  ERR_clear_error();
  // `critical` is 1 only when the extension occurs once and is marked critical; OpenSSL sets -1
  // for an absent one and -2 for a repeated one. A certificate with timeStamping plus another
  // usage fails on the count.
  return usages && critical == 1 && sk_ASN1_OBJECT_num(usages.get()) == 1 &&
         OBJ_obj2nid(sk_ASN1_OBJECT_value(usages.get(), 0)) == NID_time_stamp;
}

// A time-stamp token (a SignedData over a TSTInfo), checked against the
// certificate it carries: its signature, that certificate's ESS identity and
// its time-stamping usage; then its imprint against `stamped` (the signature
// value, or the document's signed ranges).
struct TokenCheck {
  // False when the content is not a TSTInfo, cannot be decoded or has no SignerInfo; the other
  // fields then keep their defaults.
  bool readable = false;
  bool signature_ok = false;
  bool imprint_ok = false;
  // False when OpenSSL has no digest for the imprint's algorithm. imprint_ok is then false without
  // any comparison, so read this field first to tell the two apart.
  bool digest_known = false;
  std::string gen_time;
  std::string tsa_cn;
};

// The imprint names its own digest algorithm, known only after parsing, so the caller passes a
// function from a digest to the hash of the stamped bytes. Signature and imprint are judged
// independently, so the report can show one holding while the other fails.
template <typename Digest>
TokenCheck check_token(CMS_ContentInfo* cms, const Digest& digest_of_stamped) {
  TokenCheck out;
  if (OBJ_obj2nid(CMS_get0_eContentType(cms)) != NID_id_smime_ct_TSTInfo) return out;
  ASN1_OCTET_STRING** content = CMS_get0_content(cms);
  if (!content || !*content) return out;
  const unsigned char* p = ASN1_STRING_get0_data(*content);
  common::OpensslPtr<TS_TST_INFO> info(d2i_TS_TST_INFO(nullptr, &p, ASN1_STRING_length(*content)));
  CMS_SignerInfo* si = only_signer_info(cms);
  if (!info || !si) return out;
  out.readable = true;
  out.gen_time = iso_of_asn1_time(TS_TST_INFO_get_time(info.get()));
  common::OpensslPtr<STACK_OF(X509)> certs(CMS_get1_certs(cms));
  X509* tsa = certificate_of(si, certs.get());
  if (tsa) out.tsa_cn = common_name_of(tsa);
  // The order matters: `tsa` must be known non-null before it is used for the identity and usage
  // checks. CMS_NO_SIGNER_CERT_VERIFY means no chain is built to a root, so signature_ok speaks of
  // the token and its own certificate, not of who issued that certificate. CMS_BINARY keeps the
  // content from being treated as text.
  out.signature_ok =
      tsa && CMS_verify(cms, nullptr, nullptr, nullptr, nullptr, CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) == 1 &&
      signing_certificate(si, tsa, certs.get()) == SigningCertificate::matches && time_stamping_certificate(tsa);
  ERR_clear_error();
  TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(info.get());
  X509_ALGOR* alg = imprint ? TS_MSG_IMPRINT_get_algo(imprint) : nullptr;
  const EVP_MD* md = alg ? EVP_get_digestbyobj(alg->algorithm) : nullptr;
  out.digest_known = md != nullptr;
  if (md) {
    std::optional<std::string> expected = digest_of_stamped(md);
    out.imprint_ok = expected && *expected == octets(TS_MSG_IMPRINT_get_msg(imprint));
  }
  return out;
}

ordered_json timestamp_json(const TokenCheck& t) {
  return {{"gen_time", t.gen_time.empty() ? ordered_json(nullptr) : ordered_json(t.gen_time)},
          {"tsa_cn", t.tsa_cn.empty() ? ordered_json(nullptr) : ordered_json(t.tsa_cn)},
          {"imprint_ok", t.imprint_ok},
          {"signature_ok", t.signature_ok}};
}

// The embedded time-stamp token of a SignerInfo, if any. Returns null when
// there is none.
ordered_json embedded_timestamp(CMS_SignerInfo* si, bool& vouches) {
  // No token is no failure, so `vouches` starts true. Once the attribute exists it has to prove
  // itself: an unreadable token leaves `vouches` false and yields a record with both flags false
  // and null texts.
  vouches = true;
  int at = CMS_unsigned_get_attr_by_NID(si, NID_id_smime_aa_timeStampToken, -1);
  if (at < 0) return nullptr;
  vouches = false;
  X509_ATTRIBUTE* attr = CMS_unsigned_get_attr(si, at);
  ASN1_TYPE* value = attr ? X509_ATTRIBUTE_get0_type(attr, 0) : nullptr;
  TokenCheck t;
  if (value && value->type == V_ASN1_SEQUENCE) {
    const std::string der = octets(value->value.sequence);
    if (auto token = cms_of(der)) {
      // An embedded token stamps the signature value, not the document's bytes, so the imprint is
      // compared with a digest of these octets.
      const std::string signature_value = octets(CMS_SignerInfo_get0_signature(si));
      t = check_token(token.get(), [&](const EVP_MD* md) { return digest_of(md, signature_value); });
    }
  }
  ERR_clear_error();
  vouches = t.signature_ok && t.imprint_ok;
  return timestamp_json(t);
}

// A document time-stamp (/ETSI.RFC3161): the CMS is a time-stamp token whose
// imprint covers the signed ranges.
void check_document_timestamp(CMS_ContentInfo* cms, std::string_view pdf, const ByteRange& r, CmsCheck& out) {
  TokenCheck t = check_token(cms, [&](const EVP_MD* md) { return digest_of_ranges(md, pdf, r); });
  if (!t.readable) {
    out.detail = DETAIL_CMS;
    return;
  }
  out.timestamp = timestamp_json(t);
  // An unknown digest also leaves imprint_ok false, so it must be ruled out first or it would read
  // as an altered document. The token's signature comes before the imprint because an imprint from
  // a token that fails its own check proves nothing about the ranges.
  if (!t.digest_known) {
    out.integrity = "unsupported";
    out.detail = DETAIL_UNSUPPORTED;
  } else if (!t.signature_ok) {
    out.detail = DETAIL_TIMESTAMP_BAD;
  } else if (!t.imprint_ok) {
    out.integrity = "altered";
    out.detail = DETAIL_ALTERED;
  } else {
    out.integrity = "ok";
  }
}

bool is_eddsa(EVP_PKEY* key) {
  const int type = key ? EVP_PKEY_get_base_id(key) : NID_undef;
  return type == EVP_PKEY_ED25519 || type == EVP_PKEY_ED448;
}

// RFC 8419: Ed25519 over SHA-512 digests, Ed448 over SHAKE256 ones, and the
// signature (pure EdDSA) over the signed attributes themselves, which
// OpenSSL 3.0's CMS does not verify.
std::optional<bool> verify_eddsa(CMS_SignerInfo* si, X509* signer, const EVP_MD* md) {
  EVP_PKEY* key = X509_get0_pubkey(signer);
  const int type = EVP_PKEY_get_base_id(key);
  X509_ALGOR* signature_alg = nullptr;
  CMS_SignerInfo_get0_algs(si, nullptr, nullptr, nullptr, &signature_alg);
  const int wanted_md = type == EVP_PKEY_ED25519 ? NID_sha512 : NID_shake256;
  // `type` serves as the expected algorithm too, since OpenSSL's key type constants are NIDs.
  // nullopt means the combination is not handled, and check_cms reports "unsupported"; false means
  // it was checked and failed. An Ed25519 key with a SHA-256 digest, for example, gives nullopt.
  if (!signature_alg || OBJ_obj2nid(signature_alg->algorithm) != type || EVP_MD_get_type(md) != wanted_md)
    return std::nullopt;
  std::string to_be_signed;
  try {
    to_be_signed = pdf::signed_attributes_der(si);
  } catch (const std::exception&) {
    return false;
  }
  const std::string value = octets(CMS_SignerInfo_get0_signature(si));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The digest argument is null because pure EdDSA takes the whole message in one call and does
  // its own hashing.
  const bool ok =
      ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
      EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(value.data()), value.size(),
                       reinterpret_cast<const unsigned char*>(to_be_signed.data()), to_be_signed.size()) == 1;
  EVP_MD_CTX_free(ctx);
  ERR_clear_error();
  return ok;
}

// Whether OpenSSL knows how to verify the signer's signature: its key type
// and signatureAlgorithm.
bool signature_algorithm_known(CMS_SignerInfo* si, X509* signer) {
  X509_ALGOR* signature_alg = nullptr;
  CMS_SignerInfo_get0_algs(si, nullptr, nullptr, nullptr, &signature_alg);
  // A public key OpenSSL cannot decode (an algorithm it does not know, or
  // broken bytes) is no key it can check with.
  const EVP_PKEY* key = signer ? X509_get0_pubkey(signer) : nullptr;
  if (!key) return false;
  const int key_type = EVP_PKEY_get_base_id(key);
  const bool key_known =
      key_type == EVP_PKEY_RSA || key_type == EVP_PKEY_RSA_PSS || key_type == EVP_PKEY_EC || key_type == EVP_PKEY_DSA;
  // EdDSA keys give false here; check_cms asks is_eddsa first and sends them to verify_eddsa.
  return key_known && signature_alg && OBJ_obj2nid(signature_alg->algorithm) != NID_undef;
}

}  // namespace

// `r` must lie inside `pdf`, as read_byte_range ensures, because the ranges are sliced without
// another check.
CmsCheck check_cms(std::string_view pdf, const ByteRange& r, const std::string& der, bool pades) {
  CmsCheck out;
  common::OpensslPtr<CMS_ContentInfo> cms = cms_of(der);
  CMS_SignerInfo* si = cms ? only_signer_info(cms.get()) : nullptr;
  if (!si) {
    out.detail = DETAIL_CMS;
    ERR_clear_error();
    return out;
  }
  // The stack holds its own references to the certificates, so `signer`, which points into it,
  // stays valid after `cms` is freed on return.
  out.certs.reset(CMS_get1_certs(cms.get()));
  out.signer = certificate_of(si, out.certs.get());
  if (!out.signer) {
    out.detail = DETAIL_NO_CERT;
    return out;
  }
  if (OBJ_obj2nid(CMS_get0_eContentType(cms.get())) == NID_id_smime_ct_TSTInfo) {
    check_document_timestamp(cms.get(), pdf, r, out);
    ERR_clear_error();
    return out;
  }
  bool timestamp_vouches = true;
  // Read before any verdict on the signature, so the report carries the time-stamp even when a
  // later check fails.
  out.timestamp = embedded_timestamp(si, timestamp_vouches);
  X509_ALGOR* digest_alg = nullptr;
  CMS_SignerInfo_get0_algs(si, nullptr, nullptr, &digest_alg, nullptr);
  const EVP_MD* md = digest_alg ? EVP_get_digestbyobj(digest_alg->algorithm) : nullptr;
  const bool eddsa = is_eddsa(X509_get0_pubkey(out.signer));
  if (!md || (!eddsa && !signature_algorithm_known(si, out.signer))) {
    out.integrity = "unsupported";
    out.detail = DETAIL_UNSUPPORTED;
    return out;
  }
  // Stays `missing` when there are no signed attributes, since the ESS attribute could only be one
  // of them. Such a signature can end "ok" only when `pades` is false.
  SigningCertificate identity = SigningCertificate::missing;
  if (CMS_signed_get_attr_count(si) > 0) {
    // The signature covers the signed attributes, and their messageDigest
    // the ranges: one pass over the file, as the signing made it.
    ASN1_OCTET_STRING* message_digest = static_cast<ASN1_OCTET_STRING*>(
        CMS_signed_get0_data_by_OBJ(si, OBJ_nid2obj(NID_pkcs9_messageDigest), -3, V_ASN1_OCTET_STRING));
    std::optional<bool> signature_ok;
    if (eddsa) {
      signature_ok = verify_eddsa(si, out.signer, md);
    } else {
      // Parsing does not tie a certificate to the SignerInfo, and CMS_SignerInfo_verify has no
      // public key to use until this is set.
      CMS_SignerInfo_set1_signer_cert(si, out.signer);
      signature_ok = CMS_SignerInfo_verify(si) == 1;
    }
    ERR_clear_error();
    // Only verify_eddsa can leave this empty; the other branch gives true or false.
    if (!signature_ok) {
      out.integrity = "unsupported";
      out.detail = DETAIL_UNSUPPORTED;
      return out;
    }
    if (!*signature_ok) {
      out.detail = DETAIL_BAD_SIGNATURE;
      return out;
    }
    // The messageDigest is evidence only once the signature over the attributes holds, hence the
    // order: a bad signature is "invalid", and only a good one whose digest disagrees with the
    // ranges is "altered".
    auto digest = digest_of_ranges(md, pdf, r);
    if (!message_digest || !digest || *digest != octets(message_digest)) {
      out.integrity = "altered";
      out.detail = DETAIL_ALTERED;
      return out;
    }
    identity = signing_certificate(si, out.signer, out.certs.get());
  } else {
    // No signed attributes: the signature is over the content's digest
    // itself, which CMS_verify recomputes from the ranges.
    std::string content;
    // The ranges are joined because the BIO reads one buffer: with a=0, b=100, c=300, d=50, bytes
    // 0 to 99 and 300 to 349 make 150. The BIO does not copy them, so `content` must outlive it.
    content.reserve(r.b + r.d);
    content.append(pdf.substr(r.a, r.b)).append(pdf.substr(r.c, r.d));
    BIO* bio = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
    const bool ok =
        bio && CMS_verify(cms.get(), nullptr, nullptr, bio, nullptr, CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) == 1;
    BIO_free(bio);
    ERR_clear_error();
    if (!ok) {
      out.integrity = "altered";
      out.detail = DETAIL_ALTERED;
      return out;
    }
  }
  // The certificate's hash is signed in the ESS attribute: without it (a
  // PAdES signature must carry it) or against it, the name and CUIT shown
  // could be anyone's.
  if (identity == SigningCertificate::differs) {
    out.detail = DETAIL_CERT_CHANGED;
  } else if (identity == SigningCertificate::missing && pades) {
    out.detail = DETAIL_CERT_MISSING_ID;
  } else if (!timestamp_vouches) {
    // `vouches` is false only when a token attribute was found, so `timestamp` is an object here.
    // If the imprint matches, the token's own signature must be what failed; if not, the token is
    // reported as belonging to another signature.
    out.detail = out.timestamp["imprint_ok"] == true ? DETAIL_TIMESTAMP_BAD : DETAIL_TIMESTAMP_OTHER;
  } else {
    out.integrity = "ok";
  }
  return out;
}

// Certificates that cert_info_from_der rejects with an exception still give a name and a
// fingerprint, so readers of this JSON must allow for the other keys being absent.
ordered_json signer_of(X509* cert) {
  if (!cert) return nullptr;
  std::string der = der_of(cert);
  try {
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    token::cert_info c = token::cert_info_from_der(token::Bytes(der.begin(), der.end()), now);
    return {{"common_name", c.common_name},
            {"cuit", c.cuit},
            {"email", c.email},
            {"issuer_cn", c.issuer_cn},
            {"serial_number", c.serial_number},
            {"valid_from", c.valid_from},
            {"valid_to", c.valid_to},
            {"fingerprint", c.fingerprint},
            {"cert_der_b64", token::der_base64(c)}};
  } catch (const std::exception&) {
    return {{"common_name", common_name_of(cert)},
            {"fingerprint", token::fp_of_cert(token::Bytes(der.begin(), der.end()))}};
  }
}

}  // namespace quelvar::pdfsign::report
