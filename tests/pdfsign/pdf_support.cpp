/*
 * Makes the input files for the signing tests and judges what comes out. PDFs are built in memory,
 * sign_simple signs them with one shared KeySigner, and validate_signed stores the result and has
 * it checked by pdfsig, qpdf and openssl. For the openssl checks it relies on find_signatures,
 * which reads the signature fields back through qpdf and takes the signature value and timestamp
 * token out of the CMS data. The checking functions return an empty string when nothing is wrong
 * and a description otherwise, so tests compare them with "". The certificate is issued once per
 * process and shared by all callers.
 */
#include "pdf_support.hpp"

#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>

#include "support/command.hpp"
#include "support/temp_dir.hpp"

namespace quelvar::pdftest {

using testsupport::run_command;

// Copies the certificate and loads its private key from the PEM file, throwing if that cannot be
// read. The key is held as an untyped pointer, hence the casts wherever OpenSSL needs it.
KeySigner::KeySigner(const testsupport::IssuedCert& cert, const EVP_MD* digest)
    : der_(cert.der.begin(), cert.der.end()) {
  std::string pem = testsupport::read_file(cert.key_pem_path);
  // The BIO reads straight from pem without copying, so the string has to outlive it.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  key_ = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!key_) throw std::runtime_error("cannot read the test key");
  const int type = EVP_PKEY_get_base_id(static_cast<EVP_PKEY*>(key_));
  eddsa_ = type == EVP_PKEY_ED25519 || type == EVP_PKEY_ED448;
  // A digest passed in takes precedence. Otherwise the choice follows the key type: SHA-512 for
  // Ed25519, SHAKE256 for Ed448 and SHA-256 for the rest.
  digest_ = digest                     ? digest
            : type == EVP_PKEY_ED25519 ? EVP_sha512()
            : type == EVP_PKEY_ED448   ? EVP_shake256()
                                       : EVP_sha256();
}

KeySigner::~KeySigner() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

std::string KeySigner::sign(std::string_view data) {
  // Counted before anything can fail, so the number is that of attempts.
  ++calls;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  std::string out;
  // EdDSA hashes the message itself and OpenSSL accepts no digest for it, hence the null. The call
  // without a buffer only asks for the largest possible length; the real signature can be shorter,
  // as with ECDSA, so the string is cut to the length reported by the second call.
  if (EVP_DigestSignInit(ctx, nullptr, eddsa_ ? nullptr : EVP_sha256(), nullptr, static_cast<EVP_PKEY*>(key_)) == 1 &&
      EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1) {
    out.resize(len);
    if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
      out.clear();
    out.resize(len);
  }
  EVP_MD_CTX_free(ctx);
  if (out.empty()) throw std::runtime_error("test signing failed");
  return out;
}

// The file stays small while its xref stream inflates to 7 bytes per entry: 10 million entries
// become 70 MB. At least 7 entries are needed for objects 0 to 6 to have their rows.
std::string make_xref_bomb(size_t entries) {
  std::string pdf = "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n";
  std::map<size_t, size_t> offsets;
  auto object = [&](size_t number, const std::string& body) {
    offsets[number] = pdf.size();
    pdf += std::to_string(number) + " 0 obj\n" + body + "\nendobj\n";
  };
  object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>");
  // An object stream holding a single null as object 5. Its index "5 0 " takes 4 bytes, which is
  // /First, and the whole content takes 8, which is /Length.
  object(4, "<< /Type /ObjStm /N 1 /First 4 /Length 8 >>\nstream\n5 0 null\nendstream");
  const size_t xref_at = pdf.size();
  // The xref stream is an object too and lists itself. Its position is known already, since
  // nothing more is written before it.
  offsets[6] = xref_at;
  // Entries of 1 + 4 + 2 bytes, deflated as they are made.
  z_stream z{};
  deflateInit(&z, Z_BEST_COMPRESSION);
  std::string packed;
  std::vector<unsigned char> rows, out(1 << 16);
  // Compresses the collected rows and empties them. A full output buffer means that deflate may
  // hold more, so the loop repeats; when finishing it goes on until the end of the stream is
  // reported.
  auto flush = [&](int mode) {
    z.next_in = rows.data();
    z.avail_in = static_cast<uInt>(rows.size());
    int status;
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      status = deflate(&z, mode);
      packed.append(reinterpret_cast<char*>(out.data()), out.size() - z.avail_out);
    } while (z.avail_out == 0 || (mode == Z_FINISH && status != Z_STREAM_END));
    rows.clear();
  };
  for (size_t i = 0; i < entries; ++i) {
    // By default an entry is of type 2, an object held in an object stream: here stream 4, index
    // 0. All rows without a real object are therefore alike and compress to almost nothing.
    unsigned char type = 2;
    unsigned long field = 4, index = 0;
    if (i == 0) {
      type = 0;
      field = 0;
      index = 65535;
    } else if (auto it = offsets.find(i); it != offsets.end()) {
      // Type 1 is an ordinary object at a byte offset, with generation 0 in the last column.
      type = 1;
      field = it->second;
    }
    rows.push_back(type);
    // High byte first, as xref streams require: offset 700 is written as 00 00 02 BC.
    for (int b = 3; b >= 0; --b) rows.push_back(static_cast<unsigned char>(field >> (8 * b)));
    rows.push_back(static_cast<unsigned char>(index >> 8));
    rows.push_back(static_cast<unsigned char>(index));
    // Handing over about 1 MiB at a time, roughly 150,000 rows, keeps memory use level however
    // many entries are asked for.
    if (rows.size() >= (1 << 20)) flush(Z_NO_FLUSH);
  }
  flush(Z_FINISH);
  deflateEnd(&z);
  // Written last because /Length needs the compressed size. The widths in /W must match the 1, 4
  // and 2 bytes pushed per row.
  pdf += "6 0 obj\n<< /Type /XRef /Size " + std::to_string(entries) +
         " /W [1 4 2] /Root 1 0 R /Filter /FlateDecode /Length " + std::to_string(packed.size()) + " >>\nstream\n" +
         packed + "\nendstream\nendobj\nstartxref\n" + std::to_string(xref_at) + "\n%%EOF\n";
  return pdf;
}

// Linux reports the peak resident size in kB on the VmHWM line; it is returned in bytes. The
// result is 0 if the process is gone or the line is absent, so it has to be read while the process
// still runs.
size_t peak_rss_of(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  return 0;
}

const testsupport::IssuedCert& test_cert() {
  // Issued on first use and kept until the process ends, so references to it stay valid. The
  // accented name carries non-ASCII text into the certificate.
  static testsupport::IssuedCert cert = testsupport::issue_cert({.cn = "Ana Pérez Muñoz"});
  return cert;
}

std::string make_test_pdf(int pages, bool xref_stream) {
  QPDF q;
  q.emptyPDF();
  QPDFPageDocumentHelper helper(q);
  QPDFObjectHandle font = q.makeIndirectObject(
      QPDFObjectHandle::parse("<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman >>"));
  for (int i = 0; i < pages; ++i) {
    std::string content = "BT /F1 24 Tf 72 720 Td (Quelvar test page " + std::to_string(i + 1) + ") Tj ET";
    QPDFObjectHandle stream = QPDFObjectHandle::newStream(&q, content);
    // The parser needs the QPDF object here because the text contains a reference: the font is one
    // shared object, and unparse() gives its "n 0 R" form.
    QPDFObjectHandle page = q.makeIndirectObject(QPDFObjectHandle::parse(
        &q, "<< /Type /Page /MediaBox [0 0 595 842] /Resources << /Font << /F1 " + font.unparse() + " >> >> >>"));
    page.replaceKey("/Contents", stream);
    helper.addPage(QPDFPageObjectHelper(page), false);
  }
  QPDFWriter w(q);
  w.setOutputMemory();
  w.setStaticID(false);
  // Object streams can be located only through an xref stream, so generating them makes qpdf write
  // one in place of the classic table.
  if (xref_stream) w.setObjectStreamMode(qpdf_o_generate);
  w.write();
  auto buffer = w.getBufferSharedPointer();
  return std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
}

namespace {

// The space for /Contents is reserved before the signature exists, so filler follows the CMS data.
// The length in the DER header tells where it ends: 30 82 01 00 has two length octets giving 256,
// so 4 + 256 = 260 bytes are kept. Data that does not start with a SEQUENCE is returned unchanged.
std::string der_without_padding(const std::string& contents) {
  // SEQUENCE with a definite length: tag, length octets, body.
  if (contents.size() < 2 || static_cast<unsigned char>(contents[0]) != 0x30) return contents;
  unsigned char l = static_cast<unsigned char>(contents[1]);
  size_t len = 0, hdr = 2;
  if (l < 0x80) {
    len = l;
  } else {
    size_t n = l & 0x7F;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<unsigned char>(contents[2 + i]);
    hdr += n;
  }
  return contents.substr(0, std::min(contents.size(), hdr + len));
}

// Fills in the signature value and timestamp token of the first signer. If the data cannot be
// parsed, both stay empty. OpenSSL's get0 results belong to the CMS structure, so they are copied
// before it is freed.
void read_cms(FoundSignature& s) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.cms_der.data());
  CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(s.cms_der.size()));
  if (!cms) return;
  STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms);
  if (infos && sk_CMS_SignerInfo_num(infos) > 0) {
    CMS_SignerInfo* si = sk_CMS_SignerInfo_value(infos, 0);
    ASN1_OCTET_STRING* sig = CMS_SignerInfo_get0_signature(si);
    s.signature_value.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(sig)),
                             static_cast<size_t>(ASN1_STRING_length(sig)));
    int idx = CMS_unsigned_get_attr_by_NID(si, NID_id_smime_aa_timeStampToken, -1);
    if (idx >= 0) {
      X509_ATTRIBUTE* attr = CMS_unsigned_get_attr(si, idx);
      ASN1_TYPE* t = X509_ATTRIBUTE_get0_type(attr, 0);
      // For a SEQUENCE, OpenSSL keeps the complete encoding with tag and length, so the bytes can
      // be saved as they are and given to openssl as a token file.
      if (t && t->type == V_ASN1_SEQUENCE)
        s.timestamp_token.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(t->value.sequence)),
                                 static_cast<size_t>(ASN1_STRING_length(t->value.sequence)));
    }
  }
  CMS_ContentInfo_free(cms);
}

}  // namespace

std::vector<FoundSignature> find_signatures(const std::string& pdf) {
  QPDF q;
  q.setSuppressWarnings(true);
  q.processMemoryFile("signed", pdf.data(), pdf.size());
  std::vector<FoundSignature> out;
  QPDFObjectHandle root = q.getRoot();
  // qpdf answers a missing key with a null object, even when asked on a null object, so a file
  // without a form or permissions passes through these chains and is sorted out by the type checks
  // further down.
  QPDFObjectHandle fields = root.getKey("/AcroForm").getKey("/Fields");
  QPDFObjectHandle perms_sig = root.getKey("/Perms").getKey("/DocMDP");
  // Widgets are matched by object number and generation, so only annotations that are indirect
  // objects can be found again.
  std::set<QPDFObjGen> annotated;
  for (auto& page : QPDFPageDocumentHelper(q).getAllPages()) {
    QPDFObjectHandle annots = page.getObjectHandle().getKey("/Annots");
    if (annots.isArray())
      for (auto& a : annots.getArrayAsVector())
        if (a.isIndirect()) annotated.insert(a.getObjGen());
  }
  if (!fields.isArray()) return out;
  for (auto& f : fields.getArrayAsVector()) {
    QPDFObjectHandle v = f.getKey("/V");
    // Fields of other kinds and signature fields not yet signed are passed over.
    if (!f.getKey("/FT").isName() || f.getKey("/FT").getName() != "/Sig" || !v.isDictionary()) continue;
    FoundSignature s;
    s.field_name = f.getKey("/T").getUTF8Value();
    s.in_fields = true;
    s.in_annots = annotated.count(f.getObjGen()) > 0;
    for (auto& n : v.getKey("/ByteRange").getArrayAsVector()) s.byte_range.push_back(n.getIntValue());
    s.cms_der = der_without_padding(v.getKey("/Contents").getStringValue());
    if (v.getKey("/Reason").isString()) s.reason = v.getKey("/Reason").getUTF8Value();
    if (v.getKey("/Location").isString()) s.location = v.getKey("/Location").getUTF8Value();
    QPDFObjectHandle refs = v.getKey("/Reference");
    if (refs.isArray())
      for (auto& r : refs.getArrayAsVector())
        if (r.getKey("/TransformMethod").isName() && r.getKey("/TransformMethod").getName() == "/DocMDP")
          s.docmdp_p = r.getKey("/TransformParams").getKey("/P").getIntValue();
    // Both must be the same indirect object; a direct dictionary with equal content does not
    // count.
    s.catalogue_perms = perms_sig.isIndirect() && perms_sig.getObjGen() == v.getObjGen();
    read_cms(s);
    out.push_back(std::move(s));
  }
  return out;
}

std::string pdfsig_verdict(const std::string& path, size_t expect) {
  auto r = run_command({"pdfsig", path});
  size_t valid = 0;
  // The count must match exactly, so an extra valid signature is reported as well as a missing
  // one.
  for (size_t at = 0; (at = r.output.find("Signature is Valid.", at)) != std::string::npos; ++at) ++valid;
  if (valid != expect) return "pdfsig found " + std::to_string(valid) + " valid signatures:\n" + r.output;
  if (expect > 0 && r.output.find("Total document signed") == std::string::npos)
    return "pdfsig: the last signature does not cover the whole document:\n" + r.output;
  return "";
}

std::string qpdf_check(const std::string& path) {
  auto r = run_command({"qpdf", "--check", path});
  // A warning alone is a failure here, as a correctly appended revision should give qpdf nothing
  // to remark on.
  if (r.exit_code != 0 || r.output.find("WARNING") != std::string::npos) return r.output;
  return "";
}

// Collects the complaints of all checks instead of stopping at the first, so one failed run shows
// the whole picture. The file is written first because the command-line tools read it from the
// given path.
std::string validate_signed(const std::string& path, const std::string& pdf, size_t expect, const std::string& tsa_ca) {
  testsupport::write_file(path, pdf, 0644);
  std::string problems;
  if (auto v = pdfsig_verdict(path, expect); !v.empty()) problems += v + "\n";
  if (auto c = qpdf_check(path); !c.empty()) problems += "qpdf --check:\n" + c + "\n";
  auto sigs = find_signatures(pdf);
  if (sigs.size() < expect) problems += "only " + std::to_string(sigs.size()) + " signature fields in /Fields\n";
  testsupport::TempDir tmp;
  for (auto& s : sigs) {
    if (!s.in_annots) problems += s.field_name + " is missing from its page's /Annots\n";
    if (s.byte_range.size() != 4) {
      problems += s.field_name + ": bad /ByteRange\n";
      continue;
    }
    const auto at = [&](size_t k) { return static_cast<size_t>(s.byte_range[k]); };
    // The signed bytes are the two spans around /Contents: a range of 0 1000 9000 500 joins bytes
    // 0 to 999 with 9000 to 9499. The check for four numbers above has to come first.
    std::string content = pdf.substr(at(0), at(1)) + pdf.substr(at(2), at(3));
    testsupport::write_file(tmp.file("content"), content);
    testsupport::write_file(tmp.file("sig.der"), s.cms_der);
    // The signature is detached, so the content is passed separately, and -binary keeps openssl
    // from converting its line ends. With -noverify the signer's certificate chain is not checked,
    // only the signature over the content.
    auto r = run_command({"openssl", "cms", "-verify", "-binary", "-noverify", "-inform", "DER", "-in",
                          tmp.file("sig.der"), "-content", tmp.file("content"), "-out", "/dev/null"});
    if (r.exit_code != 0) problems += s.field_name + ": openssl cms -verify failed:\n" + r.output + "\n";
    if (!s.timestamp_token.empty() && !tsa_ca.empty()) {
      testsupport::write_file(tmp.file("ts.der"), s.timestamp_token);
      testsupport::write_file(tmp.file("value"), s.signature_value);
      // The timestamp is made over the signature value, not over the document, so that value is
      // the data to compare. The option -token_in is needed because the file holds a bare token
      // and not a full response.
      auto t = run_command({"openssl", "ts", "-verify", "-token_in", "-in", tmp.file("ts.der"), "-data",
                            tmp.file("value"), "-CAfile", tsa_ca});
      if (t.exit_code != 0 || t.output.find("Verification: OK") == std::string::npos)
        problems += s.field_name + ": openssl ts -verify failed:\n" + t.output + "\n";
    }
  }
  return problems;
}

std::string output_dir() {
  std::string dir = QUELVAR_PDF_TEST_OUTPUT;
  std::filesystem::create_directories(dir);
  return dir;
}

pdf::SignedPdf sign_simple(pdf::Document& doc, const pdf::StampStyle* style, long long page, pdf::Rect rect,
                           bool certify) {
  // One signer serves every call, so its call counter adds up over all tests in the process.
  static KeySigner signer(test_cert());
  // A random name keeps a second signature in the same file from clashing with the first field.
  // Errors from sign_document pass straight through, and the tests for refusals depend on that.
  pdf::SignatureMeta meta{"Sig_" + std::to_string(std::rand()), "Firma digital", "Argentina", certify};
  pdf::FieldSpec field{meta.field_name, page, rect};
  pdf::SignedPdf out;
  pdf::sign_document(doc, meta, signer, nullptr, style, field, out);
  return out;
}

}  // namespace quelvar::pdftest
