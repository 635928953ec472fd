// The revision that stores long-term validation data in the document
// security store (/DSS with /Certs, /OCSPs, /CRLs and a /VRI entry for the
// signature), and the last time-stamp a document carries.
#include "helper/pdfsign/pdf/ltv.hpp"

#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <qpdf/QPDF.hh>

#include <ctime>
#include <memory>

#include "helper/pdfsign/pdf/document.hpp"
#include "helper/pdfsign/pdf/ltv_parts.hpp"
#include "helper/pdfsign/pdf/writer.hpp"

namespace quelvar::pdf {

using namespace ltv_parts;

namespace {

// Builds the key under which write_dss files a signature's /VRI entry. Each digest byte gives two
// digits, high half first: 0x3F becomes "3F", so the 20 bytes of SHA-1 make 40 characters.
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
  // No store or no such array yields an empty string, which write_dss also reads as "nothing to
  // carry over". The space after each item lets new references be appended directly.
  if (!dss.isDictionary()) return out;
  QPDFObjectHandle a = dss.getKey(key);
  if (a.isArray())
    for (auto& item : a.getArrayAsVector()) out += item.unparse() + " ";
  return out;
}

// Everything needed from the existing file is read first, then the streams, the /VRI entry, the
// new store, the catalogue and the cross-reference section are appended to out.update. A throw
// midway can leave a partial revision there; append_dss_update cuts it off.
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
  // The catalogue is written again under its own object number, so it must have one.
  if (!root.isIndirect()) throw PdfError("the signed file's catalogue is not an object of its own");
  QPDFObjectHandle dss = root.getKey("/DSS");
  QPDFObjectHandle vri = dss.isDictionary() ? dss.getKey("/VRI") : QPDFObjectHandle::newNull();
  const std::string old_certs = existing_items(dss, "/Certs"), old_ocsps = existing_items(dss, "/OCSPs"),
                    old_crls = existing_items(dss, "/CRLs");
  std::string old_vri;
  // The new store replaces the old one as a whole, so entries of earlier signatures are copied
  // into it or they would drop out of reach.
  if (vri.isDictionary())
    for (auto& [key, value] : vri.getDictAsMap())
      old_vri += " " + QPDFObjectHandle::newName(key).unparse() + " " + value.unparse();

  long long next = static_cast<long long>(q.getObjectCount()) + 1;
  QPDFObjectHandle size = q.getTrailer().getKey("/Size");
  // Numbering starts at the larger of the two candidates, so new objects don't collide with
  // numbers in use: an object count of 41 gives 42, but a /Size of 50 moves the start to 50.
  if (size.isInteger() && size.getIntValue() > next) next = size.getIntValue();
  auto fresh = [&next] { return QPDFObjGen(static_cast<int>(next++), 0); };
  const std::string trailer_entries = carried_trailer_entries(q.getTrailer(), root.getObjGen());

  const std::string_view last_piece = out.update.empty() ? out.original : std::string_view(out.update);
  // The first new object must start on its own line. The newline goes to the update even when the
  // original is the last piece, since the original is only a view; the append may also invalidate
  // last_piece.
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
  // The key is a hash over the whole /Contents value, zero padding included. Without a given
  // value, the bare CMS is therefore filled up to SIGNATURE_SPACE before hashing.
  if (contents.empty()) {
    contents = out.cms_der;
    contents.resize(SIGNATURE_SPACE, '\0');
  }
  // Both numbers are taken before either body is built, because the store refers to the entry.
  const QPDFObjGen vri_entry = fresh(), dss_obj = fresh();
  std::string entry = "<< /Type /VRI /Cert [" + cert_refs + "]";
  if (!ocsp_refs.empty()) entry += " /OCSP [" + ocsp_refs + "]";
  if (!crl_refs.empty()) entry += " /CRL [" + crl_refs + "]";
  entry += " >>";
  w.add_object(vri_entry, entry);
  std::string dss_body = "<< /Type /DSS /VRI <<" + old_vri + " /" + sha1_upper_hex(contents) + " " + ref(vri_entry) +
                         " >> /Certs [" + old_certs + cert_refs + "]";
  // The array is left out only when neither the old store nor the new data has items for it.
  if (!old_ocsps.empty() || !ocsp_refs.empty()) dss_body += " /OCSPs [" + old_ocsps + ocsp_refs + "]";
  if (!old_crls.empty() || !crl_refs.empty()) dss_body += " /CRLs [" + old_crls + crl_refs + "]";
  dss_body += " >>";
  w.add_object(dss_obj, dss_body);
  w.add_object(root.getObjGen(), serialize_dict(root, {{"/DSS", ref(dss_obj)}}));

  const bool as_stream = tail.form == XrefForm::stream;
  // A cross-reference stream is itself an object, so its number is taken before next is passed on:
  // if next is 57, the stream gets 57 and finish receives 58.
  const QPDFObjGen xref_stream = as_stream ? fresh() : QPDFObjGen();
  w.finish(as_stream, static_cast<int>(next), {}, tail.startxref, trailer_entries, xref_stream.getObj());
}

}  // namespace

// Adds a whole revision or, when a standard exception or PdfError stops it, leaves out.update as
// it was. Empty contents means the signature in out.cms_der is meant.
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
  // d2i_PKCS7 reads one DER structure and ignores bytes after it, so zero padding behind a token
  // does not matter. It advances p, not the caller's view.
  PKCS7* token = d2i_PKCS7(nullptr, &p, static_cast<long>(der.size()));
  TS_TST_INFO* info = token ? PKCS7_to_TS_TST_INFO(token) : nullptr;
  std::optional<std::chrono::system_clock::time_point> out;
  if (info) {
    const std::time_t t = asn1_to_time(TS_TST_INFO_get_time(info));
    // A zero or negative result counts as no time.
    if (t > 0) out = std::chrono::system_clock::from_time_t(t);
  }
  // The info is a separate object from the token, so each is freed; both calls accept null.
  TS_TST_INFO_free(info);
  PKCS7_free(token);
  return out;
}

}  // namespace

// Looks through the file's objects for signature dictionaries and keeps the time-stamp whose
// signed range reaches furthest. The result is empty when no readable time-stamp is found.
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
    // The end of the second signed range: [0 1000 9000 500] gives 9500. Later revisions are
    // appended, so a larger end means a later signature.
    const long long end = c.getIntValue() + d.getIntValue();
    if (end <= best_end) continue;
    const std::string value = contents.getStringValue();
    std::string token;
    // A document time-stamp holds the token directly in /Contents; another signature carries it
    // inside its CMS.
    if (o.getKey("/SubFilter").isNameAndEquals("/ETSI.RFC3161")) {
      token = value;
    } else if (CMS_ContentInfo* cms = cms_from_der(value)) {
      token = timestamp_token_of(cms);
      CMS_ContentInfo_free(cms);
    }
    auto time = token.empty() ? std::nullopt : token_time(token);
    // best_end moves only once a time has been read, so a later signature without a time-stamp
    // does not hide an earlier one that has it.
    if (!time) continue;
    best_end = end;
    best = LastTimestamp{value, *time};
  }
  return best;
}

}  // namespace quelvar::pdf
