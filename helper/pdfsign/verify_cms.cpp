#include "helper/pdfsign/verify_cms.hpp"

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>

#include <chrono>
#include <cstdint>

#include "helper/token/inventory.hpp"

namespace quelvar::pdfsign::report {

namespace {

constexpr const char* DETAIL_CMS = "El valor de la firma no es una firma CMS legible.";
constexpr const char* DETAIL_NO_CERT = "La firma no trae el certificado de quien firmó.";
constexpr const char* DETAIL_DIGEST_ALG = "La firma usa un algoritmo de resumen desconocido.";
constexpr const char* DETAIL_ALTERED =
    "El documento cambió después de la firma: el contenido firmado ya no coincide con ella.";
constexpr const char* DETAIL_BAD_SIGNATURE =
    "La firma no corresponde al certificado que trae: su valor fue alterado o es de otro firmante.";

struct CmsFree {
  void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
};
struct Pkcs7Free {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};
struct TstFree {
  void operator()(TS_TST_INFO* p) const { TS_TST_INFO_free(p); }
};

// The embedded time-stamp token of a SignerInfo, if any: its time, the
// issuing service's name, and whether its imprint is the signature value's.
ordered_json timestamp_of(CMS_SignerInfo* si) {
  int at = CMS_unsigned_get_attr_by_NID(si, NID_id_smime_aa_timeStampToken, -1);
  if (at < 0) return nullptr;
  X509_ATTRIBUTE* attr = CMS_unsigned_get_attr(si, at);
  ASN1_TYPE* value = attr ? X509_ATTRIBUTE_get0_type(attr, 0) : nullptr;
  ordered_json ts{{"gen_time", nullptr}, {"tsa_cn", nullptr}, {"imprint_ok", false}};
  if (!value || value->type != V_ASN1_SEQUENCE) return ts;
  const unsigned char* p = value->value.sequence->data;
  std::unique_ptr<PKCS7, Pkcs7Free> p7(d2i_PKCS7(nullptr, &p, value->value.sequence->length));
  if (!p7) return ts;
  std::unique_ptr<TS_TST_INFO, TstFree> info(PKCS7_to_TS_TST_INFO(p7.get()));
  if (!info) return ts;
  std::string gen = iso_of_asn1_time(TS_TST_INFO_get_time(info.get()));
  if (!gen.empty()) ts["gen_time"] = gen;
  if (STACK_OF(X509)* signers = PKCS7_get0_signers(p7.get(), nullptr, 0)) {
    if (sk_X509_num(signers) > 0) {
      std::string cn = common_name_of(sk_X509_value(signers, 0));
      if (!cn.empty()) ts["tsa_cn"] = cn;
    }
    sk_X509_free(signers);
  }
  ERR_clear_error();
  TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(info.get());
  X509_ALGOR* alg = imprint ? TS_MSG_IMPRINT_get_algo(imprint) : nullptr;
  const EVP_MD* md = alg ? EVP_get_digestbyobj(alg->algorithm) : nullptr;
  if (md) {
    auto expected = digest_of(md, octets(CMS_SignerInfo_get0_signature(si)));
    ts["imprint_ok"] = expected && *expected == octets(TS_MSG_IMPRINT_get_msg(imprint));
  }
  return ts;
}

// A document time-stamp (/ETSI.RFC3161): the CMS is a time-stamp token whose
// imprint covers the signed ranges.
void check_document_timestamp(CMS_ContentInfo* cms, std::string_view pdf, const ByteRange& r, CmsCheck& out) {
  if (CMS_verify(cms, nullptr, nullptr, nullptr, nullptr, CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) != 1) {
    out.detail = DETAIL_BAD_SIGNATURE;
    return;
  }
  ASN1_OCTET_STRING** content = CMS_get0_content(cms);
  if (!content || !*content) {
    out.detail = DETAIL_CMS;
    return;
  }
  const unsigned char* p = ASN1_STRING_get0_data(*content);
  std::unique_ptr<TS_TST_INFO, TstFree> info(d2i_TS_TST_INFO(nullptr, &p, ASN1_STRING_length(*content)));
  TS_MSG_IMPRINT* imprint = info ? TS_TST_INFO_get_msg_imprint(info.get()) : nullptr;
  X509_ALGOR* alg = imprint ? TS_MSG_IMPRINT_get_algo(imprint) : nullptr;
  const EVP_MD* md = alg ? EVP_get_digestbyobj(alg->algorithm) : nullptr;
  if (!md) {
    out.detail = DETAIL_DIGEST_ALG;
    return;
  }
  auto digest = digest_of_ranges(md, pdf, r);
  if (!digest || *digest != octets(TS_MSG_IMPRINT_get_msg(imprint))) {
    out.integrity = "altered";
    out.detail = DETAIL_ALTERED;
    return;
  }
  std::string gen = iso_of_asn1_time(TS_TST_INFO_get_time(info.get()));
  out.timestamp = {{"gen_time", gen.empty() ? ordered_json(nullptr) : ordered_json(gen)},
                   {"tsa_cn", out.signer ? ordered_json(common_name_of(out.signer)) : ordered_json(nullptr)},
                   {"imprint_ok", true}};
  out.integrity = "ok";
}

}  // namespace

CmsCheck check_cms(std::string_view pdf, const ByteRange& r, const std::string& der) {
  CmsCheck out;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<CMS_ContentInfo, CmsFree> cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
  if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) {
    out.detail = DETAIL_CMS;
    ERR_clear_error();
    return out;
  }
  STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
  if (!infos || sk_CMS_SignerInfo_num(infos) < 1) {
    out.detail = DETAIL_CMS;
    return out;
  }
  CMS_SignerInfo* si = sk_CMS_SignerInfo_value(infos, 0);
  out.certs.reset(CMS_get1_certs(cms.get()));
  for (int i = 0; out.certs && i < sk_X509_num(out.certs.get()); ++i) {
    X509* x = sk_X509_value(out.certs.get(), i);
    if (CMS_SignerInfo_cert_cmp(si, x) == 0) {
      out.signer = x;
      break;
    }
  }
  if (!out.signer) {
    out.detail = DETAIL_NO_CERT;
    return out;
  }
  if (OBJ_obj2nid(CMS_get0_eContentType(cms.get())) == NID_id_smime_ct_TSTInfo) {
    check_document_timestamp(cms.get(), pdf, r, out);
    ERR_clear_error();
    return out;
  }
  out.timestamp = timestamp_of(si);
  X509_ALGOR* digest_alg = nullptr;
  CMS_SignerInfo_get0_algs(si, nullptr, nullptr, &digest_alg, nullptr);
  const EVP_MD* md = digest_alg ? EVP_get_digestbyobj(digest_alg->algorithm) : nullptr;
  if (!md) {
    out.detail = DETAIL_DIGEST_ALG;
    return out;
  }
  if (CMS_signed_get_attr_count(si) > 0) {
    // The signature covers the signed attributes, and their messageDigest
    // the ranges: one pass over the file, as the signing made it.
    ASN1_OCTET_STRING* message_digest = static_cast<ASN1_OCTET_STRING*>(
        CMS_signed_get0_data_by_OBJ(si, OBJ_nid2obj(NID_pkcs9_messageDigest), -3, V_ASN1_OCTET_STRING));
    CMS_SignerInfo_set1_signer_cert(si, out.signer);
    const bool signature_ok = CMS_SignerInfo_verify(si) == 1;
    auto digest = digest_of_ranges(md, pdf, r);
    ERR_clear_error();
    if (!signature_ok) {
      out.detail = DETAIL_BAD_SIGNATURE;
    } else if (!message_digest || !digest || *digest != octets(message_digest)) {
      out.integrity = "altered";
      out.detail = DETAIL_ALTERED;
    } else {
      out.integrity = "ok";
    }
    return out;
  }
  // No signed attributes: the signature is over the content's digest itself,
  // which CMS_verify recomputes from the ranges.
  std::string content;
  content.reserve(r.b + r.d);
  content.append(pdf.substr(r.a, r.b)).append(pdf.substr(r.c, r.d));
  BIO* bio = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
  const bool ok =
      bio && CMS_verify(cms.get(), nullptr, nullptr, bio, nullptr, CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) == 1;
  BIO_free(bio);
  ERR_clear_error();
  if (ok) {
    out.integrity = "ok";
  } else {
    out.integrity = "altered";
    out.detail = DETAIL_ALTERED;
  }
  return out;
}

ordered_json signer_of(X509* cert) {
  if (!cert) return nullptr;
  std::string der = der_of(cert);
  try {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    token::cert_info c = token::cert_info_from_der(token::Bytes(der.begin(), der.end()), now);
    return {{"common_name", c.common_name}, {"cuit", c.cuit},           {"email", c.email},
            {"issuer_cn", c.issuer_cn},     {"serial_number", c.serial_number},
            {"valid_from", c.valid_from},   {"valid_to", c.valid_to},   {"fingerprint", c.fingerprint},
            {"cert_der_b64", c.cert_der_b64}};
  } catch (const std::exception&) {
    return {{"common_name", common_name_of(cert)}, {"fingerprint", token::fp_of_cert(token::Bytes(der.begin(), der.end()))}};
  }
}

}  // namespace quelvar::pdfsign::report
