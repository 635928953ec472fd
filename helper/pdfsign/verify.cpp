#include "helper/pdfsign/verify.hpp"

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFFormFieldObjectHelper.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "helper/common/utf8.hpp"
#include "helper/token/inventory.hpp"

namespace quelvar::pdfsign {

using nlohmann::ordered_json;

namespace {

// The signing road's sentences for the same two cases, so that a page shows
// one wording whichever call refused the file.
constexpr const char* ENCRYPTED_SENTENCE = "El PDF está protegido con contraseña. Quitale la protección antes de firmarlo.";
constexpr const char* UNREADABLE_SENTENCE =
    "El archivo no parece ser un PDF válido o está dañado. Probá con otro archivo.";

constexpr const char* DETAIL_BYTE_RANGE =
    "La firma no cubre el archivo como corresponde: fuera de lo firmado queda más que el valor de la firma "
    "(/ByteRange).";
constexpr const char* DETAIL_CONTENTS = "El valor de la firma (/Contents) no se puede leer.";
constexpr const char* DETAIL_CMS = "El valor de la firma no es una firma CMS legible.";
constexpr const char* DETAIL_NO_CERT = "La firma no trae el certificado de quien firmó.";
constexpr const char* DETAIL_DIGEST_ALG = "La firma usa un algoritmo de resumen desconocido.";
constexpr const char* DETAIL_ALTERED =
    "El documento cambió después de la firma: el contenido firmado ya no coincide con ella.";
constexpr const char* DETAIL_BAD_SIGNATURE =
    "La firma no corresponde al certificado que trae: su valor fue alterado o es de otro firmante.";
constexpr const char* DETAIL_NO_FIELD_VALUE = "El campo de firma no tiene una firma legible.";
constexpr const char* DETAIL_TOO_MANY =
    "El documento tiene demasiadas firmas: esta no se comprobó.";

// Each checked signature hashes up to the whole file once: a bound on them
// keeps one request's work bounded whatever the file declares.
constexpr size_t MAX_CHECKED_SIGNATURES = 64;

struct CmsFree {
  void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
};
struct CertStackFree {
  void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};
struct Pkcs7Free {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};
struct TstFree {
  void operator()(TS_TST_INFO* p) const { TS_TST_INFO_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

bool is_pdf_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0'; }

// ---- small readers ------------------------------------------------------------

std::optional<long long> integer_of(QPDFObjectHandle h) {
  if (h.isInteger()) return h.getIntValue();
  return std::nullopt;
}

std::optional<std::string> name_of(QPDFObjectHandle h) {
  if (h.isName()) return h.getName();
  return std::nullopt;
}

// Texts from the file go into JSON: only valid UTF-8 may pass.
std::string valid_utf8(const std::string& s) { return common::utf8_dropping_invalid(s); }

std::string utf8_of_pdf_string(QPDFObjectHandle h) {
  if (!h.isString()) return {};
  return valid_utf8(h.getUTF8Value());
}

// "D:YYYYMMDDHHmmSS+HH'mm'" as "YYYY-MM-DDTHH:MM:SS+HH:MM"; the raw text when
// it does not read so; null when absent.
ordered_json pdf_date_as_iso(QPDFObjectHandle h) {
  if (!h.isString()) return nullptr;
  std::string s = valid_utf8(h.getUTF8Value());
  std::string_view v = s;
  if (v.substr(0, 2) == "D:") v.remove_prefix(2);
  auto digits = [&](size_t at, size_t n, const char* fallback) -> std::string {
    if (v.size() < at + n) return fallback;
    for (size_t i = at; i < at + n; ++i)
      if (v[i] < '0' || v[i] > '9') return {};
    return std::string(v.substr(at, n));
  };
  std::string year = digits(0, 4, "");
  if (year.empty()) return s;
  std::string mon = digits(4, 2, "01"), day = digits(6, 2, "01"), hh = digits(8, 2, "00"), mm = digits(10, 2, "00"),
              ss = digits(12, 2, "00");
  if (mon.empty() || day.empty() || hh.empty() || mm.empty() || ss.empty()) return s;
  std::string offset = "+00:00";
  if (v.size() > 14) {
    char sign = v[14];
    if (sign == '+' || sign == '-') {
      std::string oh = digits(15, 2, "00");
      size_t at = 17;
      if (v.size() > at && v[at] == '\'') ++at;
      std::string om = digits(at, 2, "00");
      if (oh.empty() || om.empty()) return s;
      offset = std::string(1, sign) + oh + ":" + om;
    } else if (sign != 'Z') {
      return s;
    }
  }
  return year + "-" + mon + "-" + day + "T" + hh + ":" + mm + ":" + ss + offset;
}

std::string iso_of_asn1_time(const ASN1_TIME* t) {
  struct tm tm {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d+00:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string common_name_of(X509* cert) {
  if (!cert) return {};
  X509_NAME* name = X509_get_subject_name(cert);
  int at = -1, last = -1;
  while ((at = X509_NAME_get_index_by_NID(name, NID_commonName, at)) >= 0) last = at;
  if (last < 0) return {};
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, last)));
  if (n < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return valid_utf8(out);
}

std::string der_of(X509* cert) {
  int n = i2d_X509(cert, nullptr);
  if (n <= 0) return {};
  std::string der(static_cast<size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(cert, &p);
  return der;
}

// ---- the signed ranges ----------------------------------------------------------

struct ByteRange {
  size_t a = 0, b = 0, c = 0, d = 0;  // [a, a+b) and [c, c+d)
  size_t end() const { return c + d; }
};

std::optional<ByteRange> read_byte_range(QPDFObjectHandle br, size_t file_size) {
  if (!br.isArray() || br.getArrayNItems() != 4) return std::nullopt;
  long long v[4];
  for (int i = 0; i < 4; ++i) {
    auto n = integer_of(br.getArrayItem(i));
    if (!n || *n < 0 || static_cast<unsigned long long>(*n) > file_size) return std::nullopt;
    v[i] = *n;
  }
  ByteRange r{static_cast<size_t>(v[0]), static_cast<size_t>(v[1]), static_cast<size_t>(v[2]),
              static_cast<size_t>(v[3])};
  if (r.a != 0 || r.a + r.b > r.c || r.c + r.d > file_size || r.b == 0) return std::nullopt;
  return r;
}

// The hexadecimal string between the two ranges, decoded: what validators
// read, whatever the dictionary's /Contents says. nullopt when the gap holds
// anything but that one string (unsigned bytes the reader would see).
std::optional<std::string> read_gap_contents(std::string_view pdf, const ByteRange& r) {
  std::string_view gap = pdf.substr(r.a + r.b, r.c - (r.a + r.b));
  size_t open = 0;
  while (open < gap.size() && is_pdf_space(gap[open])) ++open;
  size_t close = gap.size();
  while (close > open && is_pdf_space(gap[close - 1])) --close;
  if (close - open < 2 || gap[open] != '<' || gap[close - 1] != '>') return std::nullopt;
  // One hexadecimal string and nothing else: bytes beside it would be unsigned.
  if (gap.substr(open + 1, close - open - 2).find_first_of("<>") != std::string_view::npos) return std::nullopt;
  std::string out;
  out.reserve((close - open) / 2);
  int high = -1;
  for (size_t i = open + 1; i + 1 < close; ++i) {
    char ch = gap[i];
    int v;
    if (ch >= '0' && ch <= '9') v = ch - '0';
    else if (ch >= 'a' && ch <= 'f') v = ch - 'a' + 10;
    else if (ch >= 'A' && ch <= 'F') v = ch - 'A' + 10;
    else if (is_pdf_space(ch)) continue;
    else return std::string();  // not hexadecimal: read as no signature at all
    if (high < 0) {
      high = v;
    } else {
      out += static_cast<char>((high << 4) | v);
      high = -1;
    }
  }
  if (high >= 0) out += static_cast<char>(high << 4);
  return out;
}

std::optional<std::string> digest_of_ranges(const EVP_MD* md, std::string_view pdf, const ByteRange& r) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), pdf.data() + r.a, r.b) != 1 ||
      EVP_DigestUpdate(ctx.get(), pdf.data() + r.c, r.d) != 1 || EVP_DigestFinal_ex(ctx.get(), out, &n) != 1)
    return std::nullopt;
  return std::string(reinterpret_cast<char*>(out), n);
}

std::optional<std::string> digest_of(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out, &n, md, nullptr) != 1) return std::nullopt;
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string octets(const ASN1_STRING* s) {
  if (!s) return {};
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s)));
}

// ---- one CMS signature ------------------------------------------------------------

struct CmsCheck {
  std::string integrity = "invalid";
  std::string detail;
  X509* signer = nullptr;  // owned by `certs`
  std::unique_ptr<STACK_OF(X509), CertStackFree> certs;
  ordered_json timestamp = nullptr;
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

// ---- the document ---------------------------------------------------------------

std::unique_ptr<QPDF> open_qpdf(std::string_view bytes) {
  auto q = std::make_unique<QPDF>();
  q->setSuppressWarnings(true);
  q->setAttemptRecovery(true);
  q->processMemoryFile("document", bytes.data(), bytes.size());
  return q;
}

std::unique_ptr<QPDF> open_for_report(std::string_view pdf) {
  std::unique_ptr<QPDF> q;
  try {
    q = open_qpdf(pdf);
  } catch (const QPDFExc& e) {
    std::string detail = e.getMessageDetail();
    std::string low = detail;
    for (auto& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (e.getErrorCode() == qpdf_e_password || low.find("encrypt") != std::string::npos)
      throw VerifyRefused(VerifyRefused::Reason::encrypted, detail);
    throw VerifyRefused(VerifyRefused::Reason::unreadable, detail);
  } catch (const std::exception& e) {
    throw VerifyRefused(VerifyRefused::Reason::unreadable, e.what());
  }
  if (q->isEncrypted()) throw VerifyRefused(VerifyRefused::Reason::encrypted, "encrypted");
  try {
    if (!q->getRoot().isDictionary()) throw VerifyRefused(VerifyRefused::Reason::unreadable, "no catalogue");
    q->getAllPages();  // numbers direct pages now, before anything is compared
  } catch (const VerifyRefused&) {
    throw;
  } catch (const std::exception& e) {
    throw VerifyRefused(VerifyRefused::Reason::unreadable, e.what());
  }
  return q;
}

// Where each object's latest version lies in the file: its own offset, or
// that of the object stream holding it.
std::map<QPDFObjGen, long long> object_offsets(QPDF& q) {
  std::map<QPDFObjGen, long long> out;
  auto table = q.getXRefTable();
  std::map<int, long long> stream_offsets;
  for (const auto& [og, entry] : table)
    if (entry.getType() == 1) {
      out[og] = entry.getOffset();
      if (og.getGen() == 0) stream_offsets[og.getObj()] = entry.getOffset();
    }
  for (const auto& [og, entry] : table)
    if (entry.getType() == 2) {
      auto it = stream_offsets.find(entry.getObjStreamNumber());
      if (it != stream_offsets.end()) out[og] = it->second;
    }
  return out;
}

enum Change { NONE = 0, SIGNATURES = 1, FORM_FIELDS = 2, ANNOTATIONS = 3, PAGE_CONTENT = 4 };

// The type of the field a widget or field belongs to, inherited.
std::string field_type(QPDFObjectHandle field) {
  for (int depth = 0; depth < 64 && field.isDictionary(); ++depth) {
    if (auto ft = name_of(field.getKey("/FT"))) return *ft;
    field = field.getKey("/Parent");
  }
  return {};
}

Change change_of_annotation(QPDFObjectHandle annot) {
  if (!annot.isDictionary()) return ANNOTATIONS;
  if (name_of(annot.getKey("/Subtype")).value_or("") == "/Widget")
    return field_type(annot) == "/Sig" ? SIGNATURES : FORM_FIELDS;
  return ANNOTATIONS;
}

// Compares the two versions of one dictionary key by key, leaving `skip` out;
// values are compared as written (a reference as "N G R").
bool same_dictionary(QPDFObjectHandle a, QPDFObjectHandle b, const std::set<std::string>& skip) {
  if (!a.isDictionary() || !b.isDictionary()) return false;
  auto ma = a.getDictAsMap(), mb = b.getDictAsMap();
  for (auto* m : {&ma, &mb})
    for (auto it = m->begin(); it != m->end();)
      it = (skip.count(it->first) || it->second.isNull()) ? m->erase(it) : std::next(it);
  if (ma.size() != mb.size()) return false;
  for (auto& [k, v] : ma) {
    auto it = mb.find(k);
    if (it == mb.end() || it->second.unparse() != v.unparse()) return false;
  }
  return true;
}

// What the revisions after offset `end` change, judged by the objects whose
// latest version lies at or after `end` against `before`, the document as it
// stood at `end`.
class ChangeJudge {
 public:
  ChangeJudge(QPDF& after, const std::map<QPDFObjGen, long long>& offsets, size_t end, QPDF* before)
      : after_(after), offsets_(offsets), end_(end), before_(before) {}

  Change judge() {
    Change worst = NONE;
    auto raise = [&](Change c) { worst = std::max(worst, c); };
    const auto& pages = after_.getAllPages();
    std::vector<QPDFObjectHandle> old_pages;
    if (before_) old_pages = before_->getAllPages();
    if (before_ && old_pages.size() != pages.size()) raise(PAGE_CONTENT);
    for (size_t i = 0; i < pages.size(); ++i) {
      QPDFObjectHandle page = pages[i];
      QPDFObjectHandle old = i < old_pages.size() ? old_pages[i] : QPDFObjectHandle::newNull();
      if (written_after(page) && !same_dictionary(page, old, {"/Annots"})) raise(PAGE_CONTENT);
      if (reaches_change(page.getKey("/Contents")) || reaches_change(page.getKey("/Resources"))) raise(PAGE_CONTENT);
      raise(judge_annotations(page, old));
    }
    raise(judge_fields());
    QPDFObjectHandle root = after_.getRoot();
    if (written_after(root) && before_ &&
        !same_dictionary(root, before_->getRoot(), {"/AcroForm", "/DSS", "/Extensions", "/Metadata"}))
      raise(PAGE_CONTENT);
    return worst;
  }

 private:
  bool written_after(QPDFObjectHandle h) {
    if (!h.isIndirect()) return false;
    auto it = offsets_.find(h.getObjGen());
    return it != offsets_.end() && it->second >= static_cast<long long>(end_);
  }

  // Whether any object reachable from `h` (not through a page's parents or
  // annotations) was written after `end`.
  bool reaches_change(QPDFObjectHandle h) {
    std::vector<std::pair<QPDFObjectHandle, int>> todo{{h, 0}};
    while (!todo.empty()) {
      auto [node, depth] = todo.back();
      todo.pop_back();
      if (depth > 64) continue;
      if (node.isIndirect()) {
        if (!visited_.insert(node.getObjGen()).second) continue;
        if (written_after(node)) return true;
      }
      if (node.isArray()) {
        for (auto& item : node.getArrayAsVector()) todo.emplace_back(item, depth + 1);
      } else if (node.isDictionary() || node.isStream()) {
        QPDFObjectHandle dict = node.isStream() ? node.getDict() : node;
        for (auto& [k, v] : dict.getDictAsMap())
          if (k != "/Parent" && k != "/P" && k != "/Annots") todo.emplace_back(v, depth + 1);
      }
    }
    return false;
  }

  static std::string annotation_key(QPDFObjectHandle a) {
    return a.isIndirect() ? a.getObjGen().unparse(' ') : a.unparse();
  }

  Change judge_annotations(QPDFObjectHandle page, QPDFObjectHandle old_page) {
    Change worst = NONE;
    std::set<std::string> old_keys, new_keys;
    QPDFObjectHandle old_annots = old_page.isDictionary() ? old_page.getKey("/Annots") : QPDFObjectHandle::newNull();
    if (old_annots.isArray())
      for (auto& a : old_annots.getArrayAsVector()) old_keys.insert(annotation_key(a));
    QPDFObjectHandle annots = page.getKey("/Annots");
    if (annots.isArray()) {
      for (auto& a : annots.getArrayAsVector()) {
        std::string key = annotation_key(a);
        new_keys.insert(key);
        bool changed = (before_ && !old_keys.count(key)) || written_after(a) ||
                       (a.isDictionary() && reaches_change(a.getKey("/AP")));
        if (changed) worst = std::max(worst, change_of_annotation(a));
      }
    }
    for (auto& k : old_keys)
      if (!new_keys.count(k)) worst = std::max(worst, ANNOTATIONS);
    return worst;
  }

  Change judge_fields() {
    Change worst = NONE;
    QPDFObjectHandle form = after_.getRoot().getKey("/AcroForm");
    if (!form.isDictionary()) return worst;
    std::set<QPDFObjGen> seen;
    std::function<void(QPDFObjectHandle, int)> visit = [&](QPDFObjectHandle f, int depth) {
      if (depth > 64 || !f.isDictionary()) return;
      if (f.isIndirect() && !seen.insert(f.getObjGen()).second) return;
      if (written_after(f) || written_after(f.getKey("/V")))
        worst = std::max(worst, field_type(f) == "/Sig" ? SIGNATURES : FORM_FIELDS);
      QPDFObjectHandle kids = f.getKey("/Kids");
      if (kids.isArray())
        for (auto& k : kids.getArrayAsVector()) visit(k, depth + 1);
    };
    QPDFObjectHandle fields = form.getKey("/Fields");
    if (fields.isArray())
      for (auto& f : fields.getArrayAsVector()) visit(f, 0);
    return worst;
  }

  QPDF& after_;
  const std::map<QPDFObjGen, long long>& offsets_;
  size_t end_;
  QPDF* before_;
  std::set<QPDFObjGen> visited_;
};

// ---- the signature fields -------------------------------------------------------

struct SigField {
  QPDFObjectHandle field;
  QPDFObjectHandle widget;
  QPDFObjectHandle value;
  std::string name;
};

std::vector<SigField> signature_fields(QPDF& q) {
  std::vector<SigField> out;
  QPDFObjectHandle form = q.getRoot().getKey("/AcroForm");
  if (!form.isDictionary()) return out;
  std::set<QPDFObjGen> seen;
  std::function<void(QPDFObjectHandle, int)> visit = [&](QPDFObjectHandle f, int depth) {
    if (depth > 64 || !f.isDictionary()) return;
    if (f.isIndirect() && !seen.insert(f.getObjGen()).second) return;
    QPDFObjectHandle kids = f.getKey("/Kids");
    bool field_kids = false;
    if (kids.isArray())
      for (auto& k : kids.getArrayAsVector())
        if (k.isDictionary() && (k.hasKey("/T") || k.hasKey("/FT"))) field_kids = true;
    QPDFObjectHandle v = f.getKey("/V");
    if (field_type(f) == "/Sig" && v.isDictionary() && !field_kids) {
      SigField s{f, QPDFObjectHandle::newNull(), v, {}};
      if (name_of(f.getKey("/Subtype")).value_or("") == "/Widget") {
        s.widget = f;
      } else if (kids.isArray()) {
        for (auto& k : kids.getArrayAsVector())
          if (k.isDictionary()) {
            s.widget = k;
            break;
          }
      }
      try {
        s.name = valid_utf8(QPDFFormFieldObjectHelper(f).getFullyQualifiedName());
      } catch (const std::exception&) {
        s.name = utf8_of_pdf_string(f.getKey("/T"));
      }
      out.push_back(std::move(s));
      return;
    }
    if (kids.isArray())
      for (auto& k : kids.getArrayAsVector()) visit(k, depth + 1);
  };
  QPDFObjectHandle fields = form.getKey("/Fields");
  if (fields.isArray())
    for (auto& f : fields.getArrayAsVector()) visit(f, 0);
  return out;
}

ordered_json page_of(QPDF& q, QPDFObjectHandle widget) {
  if (!widget.isDictionary()) return nullptr;
  std::vector<QPDFObjectHandle> pages = q.getAllPages();
  QPDFObjectHandle p = widget.getKey("/P");
  if (p.isIndirect())
    for (size_t i = 0; i < pages.size(); ++i)
      if (QPDFObjectHandle(pages[i]).getObjGen() == p.getObjGen()) return i + 1;
  if (!widget.isIndirect()) return nullptr;
  for (size_t i = 0; i < pages.size(); ++i) {
    QPDFObjectHandle annots = pages[i].getKey("/Annots");
    if (!annots.isArray()) continue;
    for (auto& a : annots.getArrayAsVector())
      if (a.isIndirect() && a.getObjGen() == widget.getObjGen()) return i + 1;
  }
  return nullptr;
}

ordered_json rect_of(QPDFObjectHandle widget) {
  if (!widget.isDictionary()) return nullptr;
  QPDFObjectHandle r = widget.getKey("/Rect");
  if (!r.isArray() || r.getArrayNItems() != 4) return nullptr;
  ordered_json out = ordered_json::array();
  for (int i = 0; i < 4; ++i) {
    QPDFObjectHandle n = r.getArrayItem(i);
    if (!n.isNumber()) return nullptr;
    out.push_back(n.getNumericValue());
  }
  return out;
}

// The DocMDP permission of a certification signature, or nullopt.
std::optional<long long> docmdp_permission(QPDF& q, QPDFObjectHandle value) {
  bool certification = false;
  QPDFObjectHandle perms = q.getRoot().getKey("/Perms");
  if (perms.isDictionary()) {
    QPDFObjectHandle mdp = perms.getKey("/DocMDP");
    certification = mdp.isIndirect() && value.isIndirect() && mdp.getObjGen() == value.getObjGen();
  }
  std::optional<long long> p;
  QPDFObjectHandle refs = value.getKey("/Reference");
  if (refs.isArray())
    for (auto& ref : refs.getArrayAsVector()) {
      if (!ref.isDictionary() || name_of(ref.getKey("/TransformMethod")).value_or("") != "/DocMDP") continue;
      certification = true;
      QPDFObjectHandle params = ref.getKey("/TransformParams");
      if (params.isDictionary()) p = integer_of(params.getKey("/P"));
    }
  if (!certification) return std::nullopt;
  if (!p || *p < 1 || *p > 3) return 2;  // the default permission
  return p;
}

ordered_json signer_of(X509* cert) {
  if (!cert) return nullptr;
  std::string der = der_of(cert);
  try {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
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
    return {{"common_name", common_name_of(cert)}, {"fingerprint", token::fp_of_cert(token::Bytes(der.begin(), der.end()))}};
  }
}

}  // namespace

VerifyRefused::VerifyRefused(Reason reason, std::string detail)
    : Error(reason == Reason::encrypted ? ENCRYPTED_SENTENCE : UNREADABLE_SENTENCE),
      reason_(reason),
      detail_(std::move(detail)) {}

int incremental_update_count(std::string_view pdf) {
  int eofs = 0;
  for (size_t at = pdf.find("%%EOF"); at != std::string_view::npos; at = pdf.find("%%EOF", at + 5)) {
    // A marker ends a section only at the end of a line (or of the file).
    size_t after = at + 5;
    if (after < pdf.size() && pdf[after] != '\r' && pdf[after] != '\n' && !is_pdf_space(pdf[after])) continue;
    // "startxref 0" before it: the first-page trailer of a linearised file.
    size_t back = at;
    while (back > 0 && is_pdf_space(pdf[back - 1])) --back;
    size_t digits_end = back;
    while (back > 0 && pdf[back - 1] >= '0' && pdf[back - 1] <= '9') --back;
    std::string_view number = pdf.substr(back, digits_end - back);
    while (back > 0 && is_pdf_space(pdf[back - 1])) --back;
    if (back < 9 || pdf.substr(back - 9, 9) != "startxref") continue;
    if (number == "0") continue;
    ++eofs;
  }
  return std::max(0, eofs - 1);
}

ordered_json pdf_signature_report(std::string_view pdf) {
  std::unique_ptr<QPDF> q = open_for_report(pdf);
  std::vector<SigField> fields;
  std::map<QPDFObjGen, long long> offsets;
  try {
    fields = signature_fields(*q);
    offsets = object_offsets(*q);
  } catch (const std::exception& e) {
    throw VerifyRefused(VerifyRefused::Reason::unreadable, e.what());
  }

  struct Entry {
    size_t end;
    ordered_json json;
  };
  std::vector<Entry> entries;
  // The document as it stood at each signature's end, opened once per end.
  std::map<size_t, std::unique_ptr<QPDF>> before;
  size_t checked = 0;
  for (auto& f : fields) {
    ordered_json s{{"field", f.name},     {"page", nullptr},         {"rect", nullptr},
                   {"sub_filter", nullptr}, {"byte_range", nullptr}, {"signer", nullptr},     {"signing_time", nullptr},
                   {"timestamp", nullptr},  {"integrity", "invalid"}, {"detail", DETAIL_NO_FIELD_VALUE},
                   {"coverage", nullptr},   {"changes_after", nullptr}, {"lock", nullptr},
                   {"trust", "not_checked"}};
    size_t end = 0;
    if (++checked > MAX_CHECKED_SIGNATURES) {
      s["detail"] = DETAIL_TOO_MANY;
      entries.push_back({pdf.size() + checked, std::move(s)});  // after the checked ones
      continue;
    }
    try {
      s["page"] = page_of(*q, f.widget);
      s["rect"] = rect_of(f.widget);
      if (auto sf = name_of(f.value.getKey("/SubFilter"))) s["sub_filter"] = valid_utf8(sf->substr(1));
      s["signing_time"] = pdf_date_as_iso(f.value.getKey("/M"));
      auto range = read_byte_range(f.value.getKey("/ByteRange"), pdf.size());
      if (!range) {
        s["detail"] = DETAIL_BYTE_RANGE;
      } else {
        end = range->end();
        s["byte_range"] = {range->a, range->b, range->c, range->d};
        auto der = read_gap_contents(pdf, *range);
        if (!der) {
          s["detail"] = DETAIL_BYTE_RANGE;
        } else if (der->empty()) {
          s["detail"] = DETAIL_CONTENTS;
        } else {
          CmsCheck check = check_cms(pdf, *range, *der);
          s["signer"] = signer_of(check.signer);
          s["timestamp"] = check.timestamp;
          s["integrity"] = check.integrity;
          s["detail"] = check.detail.empty() ? ordered_json(nullptr) : ordered_json(check.detail);
        }
        // Whatever follows the signed range, blanks aside, is a later revision.
        size_t rest = end;
        while (rest < pdf.size() && is_pdf_space(pdf[rest])) ++rest;
        Change change = NONE;
        if (rest == pdf.size()) {
          s["coverage"] = "whole";
        } else {
          s["coverage"] = "revision";
          auto& prior = before[end];
          if (!prior) {
            try {
              prior = open_qpdf(pdf.substr(0, end));
              prior->getAllPages();
            } catch (const std::exception&) {
              prior.reset();
            }
          }
          change = ChangeJudge(*q, offsets, end, prior.get()).judge();
          s["changes_after"] = CHANGE_KINDS[change];
        }
        if (auto p = docmdp_permission(*q, f.value)) {
          const Change allowed = *p == 1 ? NONE : *p == 2 ? FORM_FIELDS : ANNOTATIONS;
          s["lock"] = {{"permission", *p}, {"violated", change > allowed}};
        }
      }
    } catch (const std::exception&) {
      // A field qpdf cannot resolve is still listed, as unreadable.
      ERR_clear_error();
    }
    entries.push_back({end, std::move(s)});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.end < b.end; });
  ordered_json list = ordered_json::array();
  for (auto& e : entries) list.push_back(std::move(e.json));
  return {{"ok", true}, {"revisions", incremental_update_count(pdf)}, {"signatures", std::move(list)}};
}

}  // namespace quelvar::pdfsign
