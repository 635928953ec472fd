// sign_document: lays out the new objects of one signed revision (signature
// dictionary, field and widget, appearance, form and catalogue changes),
// writes them after the original bytes, and fills in the signature.
#include <openssl/evp.h>
#include <qpdf/QPDFExc.hh>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <set>

#include "helper/pdfsign/pdf/appearance.hpp"
#include "helper/pdfsign/pdf/cms.hpp"
#include "helper/pdfsign/pdf/document.hpp"
#include "helper/pdfsign/pdf/pdf_layer.hpp"
#include "helper/pdfsign/pdf/pdf_text.hpp"
#include "helper/pdfsign/pdf/writer.hpp"

namespace quelvar::pdf {

namespace {

// The width is fixed so that the real numbers can be written over the blanks without moving any
// later byte or cross-reference offset. Three numbers of ten digits and two separators just fill
// it.
constexpr size_t BYTERANGE_WIDTH = 32;     // three numbers and blanks

// What the revision changes in existing objects: dictionaries with keys
// replaced or removed, and arrays with items appended.
struct Changes {
  // Values are finished PDF text, keyed by object and then by dictionary key with its slash.
  std::map<QPDFObjGen, std::map<std::string, std::string>> replace;
  std::map<QPDFObjGen, std::set<std::string>> remove;
  // The text of the item to add, here a reference to the new widget.
  std::map<QPDFObjGen, std::string> append;  // array objects
  // Decides which existing objects are written again. An entry in the other maps has no effect
  // unless its object is also listed here.
  std::set<QPDFObjGen> touched;
};

// Positions are counted from the start of the update, so sign_document adds the original size to
// get file offsets.
struct Layout {
  std::string update;
  size_t byterange_at = 0;  // in the update
  size_t contents_at = 0;   // the '<' of /Contents, in the update
};

// The first number for new objects: past every object present and past the
// trailer's /Size. A /Size far beyond what the file can hold (more entries
// than its bytes could describe) is not believed: numbering then starts
// after the highest object actually present, so no huge xref is implied.
int next_object_number(QpdfDocument& doc) {
  QPDF& q = doc.qpdf();
  long long next = static_cast<long long>(doc.highest_object_number()) + 1;
  QPDFObjectHandle size = q.getTrailer().getKey("/Size");
  // With highest object 120 in a 10,000-byte file, numbering would start at 121 and the limit is
  // 5121. A /Size of 500 is accepted and moves the start to 500, while a /Size of 9,000,000 is
  // ignored and the start stays at 121.
  if (size.isInteger() && size.getIntValue() > next) {
    // Each cross-reference entry takes at least a couple of bytes, even in a
    // compressed stream.
    const long long plausible = next + static_cast<long long>(doc.bytes().size() / 2);
    if (size.getIntValue() <= plausible) next = size.getIntValue();
  }
  // The upper bound also keeps the narrowing to int below from losing digits.
  if (next <= 0 || next > 8'000'000) throw_unreadable("object numbers out of range");
  return static_cast<int>(next);
}

std::string rect_text(const Rect& r) {
  return "[" + pdf_number(r.x1) + " " + pdf_number(r.y1) + " " + pdf_number(r.x2) + " " + pdf_number(r.y2) + "]";
}

std::string image_dict(const PdfImage& im, const std::string& smask_ref) {
  // An empty filter means the pixel data is still raw. It is labelled /FlateDecode here, so the
  // caller must deflate the data before writing it.
  std::string d = " /Type /XObject /Subtype /Image /Width " + std::to_string(im.width) + " /Height " +
                  std::to_string(im.height) + " /ColorSpace " + im.color_space + " /BitsPerComponent " +
                  std::to_string(im.bits_per_component) + " /Filter " + (im.filter.empty() ? "/FlateDecode" : im.filter);
  if (!im.decode.empty()) d += " /Decode " + im.decode;
  if (!smask_ref.empty()) d += " /SMask " + smask_ref;
  return d;
}

// Builds the whole update with the signature placeholders.
// `doc_timestamp`: the dictionary is a document time-stamp's (no signer, no
// time of its own: the token says it) and its field invisible, with no
// appearance.
Layout lay_out(QpdfDocument& doc, const SignatureMeta& meta, const StampStyle* style, const FieldSpec& field,
               const std::string& signer_name, std::time_t now, bool doc_timestamp = false) {
  QPDF& q = doc.qpdf();
  QPDFObjectHandle root = q.getRoot();
  QPDFObjectHandle page = doc.pages()[static_cast<size_t>(field.page_idx)];
  if (!page.isIndirect() || !page.isDictionary()) throw_unreadable("the page object is not a dictionary");

  const Rect& fr = field.existing ? field.existing->rect : field.rect;
  Rect r{std::min(fr.x1, fr.x2), std::min(fr.y1, fr.y2), std::max(fr.x1, fr.x2), std::max(fr.y1, fr.y2)};
  // An empty field of the document: its field and widget objects get the
  // value and the appearance; nothing is added to the page or the form.
  QPDFObjectHandle old_field, old_widget;
  if (field.existing) {
    old_field = q.getObject(field.existing->field_object, field.existing->field_generation);
    old_widget = q.getObject(field.existing->widget_object, field.existing->widget_generation);
    if (!old_field.isDictionary() || !old_widget.isDictionary() || !old_field.getKey("/V").isNull())
      throw PdfError("the empty signature field " + field.existing->name + " cannot be signed into");
  }
  // On a turned page the stamp is drawn as the reader sees it (w x h) and
  // turned back by the form's /Matrix.
  const int rot = (field.rotation == 90 || field.rotation == 180 || field.rotation == 270) ? field.rotation : 0;
  const bool turned = rot == 90 || rot == 270;
  const double w = turned ? r.y2 - r.y1 : r.x2 - r.x1, h = turned ? r.x2 - r.x1 : r.y2 - r.y1;

  AppearanceStream ap = doc_timestamp ? AppearanceStream{}
                        : style       ? stamp_appearance(*style, w, h, signer_name, now)
                                      : default_appearance(w, h, signer_name);

  // Read everything the revision changes before numbering new objects: a
  // damaged file can make qpdf rebuild its xref (and find more objects) while
  // objects are read.
  for (const char* key : {"/AcroForm", "/Perms"}) {
    QPDFObjectHandle v = root.getKey(key);
    if (v.isDictionary()) (void)v.getKey(std::string(key) == "/AcroForm" ? "/Fields" : "/DocMDP").isArray();
  }
  (void)page.getKey("/Annots").isArray();
  (void)q.getTrailer().getKey("/Size").isInteger();
  (void)doc.xref_reconstructed();

  int next = next_object_number(doc);
  const int first_new = next;
  const bool reconstructed_at_numbering = doc.xref_reconstructed();
  auto fresh = [&next] { return QPDFObjGen(next++, 0); };
  const QPDFObjGen sig = fresh();
  const QPDFObjGen widget = field.existing ? old_widget.getObjGen() : fresh();
  const QPDFObjGen ap_obj = doc_timestamp ? QPDFObjGen() : fresh();
  const QPDFObjGen font = ap.uses_font ? fresh() : QPDFObjGen();
  const QPDFObjGen image = ap.uses_image ? fresh() : QPDFObjGen();
  const QPDFObjGen smask = (ap.uses_image && !style->background->smask.empty()) ? fresh() : QPDFObjGen();

  Changes ch;
  for (auto og : doc.normalised_objects()) ch.touched.insert(og);
  // A catalogue written directly into the trailer becomes an object of its own.
  const QPDFObjGen root_og = root.isIndirect() ? root.getObjGen() : fresh();
  ch.touched.erase(QPDFObjGen());

  // The page's /Annots: an indirect array is rewritten in place.
  QPDFObjectHandle annots = page.getKey("/Annots");
  if (field.existing) {
    ch.replace[old_field.getObjGen()]["/V"] = ref(sig);
    ch.replace[old_widget.getObjGen()]["/AP"] = "<< /N " + ref(ap_obj) + " >>";
    if (!old_widget.getKey("/P").isIndirect()) ch.replace[old_widget.getObjGen()]["/P"] = ref(page.getObjGen());
    ch.touched.insert(old_field.getObjGen());
    ch.touched.insert(old_widget.getObjGen());
  } else if (annots.isIndirect() && annots.isArray()) {
    ch.append[annots.getObjGen()] = ref(widget);
  } else {
    ch.replace[page.getObjGen()]["/Annots"] = serialize_array(annots, ref(widget));
    ch.touched.insert(page.getObjGen());
  }

  // The interactive form: the new field in /Fields, /SigFlags 3, no
  // /NeedAppearances.
  QPDFObjectHandle form = root.getKey("/AcroForm");
  std::string new_form_body;
  QPDFObjGen new_form;
  auto form_changes = [&](QPDFObjectHandle f, std::map<std::string, std::string>& repl) {
    QPDFObjectHandle fields = f.getKey("/Fields");
    if (!field.existing) {  // an existing field is in the form already
      if (fields.isIndirect() && fields.isArray()) ch.append[fields.getObjGen()] = ref(widget);
      else repl["/Fields"] = serialize_array(fields, ref(widget));
    }
    repl["/SigFlags"] = "3";
  };
  // Signing into a field of a form that is already as it should be leaves
  // the form alone: a certified document allows no more than the field.
  const bool form_ready = field.existing && form.isDictionary() && !form.hasKey("/NeedAppearances") &&
                          form.getKey("/SigFlags").isInteger() && form.getKey("/SigFlags").getIntValue() == 3;
  if (form_ready) {
  } else if (form.isDictionary() && form.isIndirect()) {
    form_changes(form, ch.replace[form.getObjGen()]);
    ch.remove[form.getObjGen()].insert("/NeedAppearances");
    ch.touched.insert(form.getObjGen());
  } else if (form.isDictionary()) {
    std::map<std::string, std::string> repl;
    form_changes(form, repl);
    ch.replace[root_og]["/AcroForm"] = serialize_dict(form, repl, {"/NeedAppearances"});
    ch.touched.insert(root_og);
  } else {
    new_form = fresh();
    new_form_body = "<< /Fields [" + ref(widget) + "] /SigFlags 3 >>";
    ch.replace[root_og]["/AcroForm"] = ref(new_form);
    ch.touched.insert(root_og);
  }
  if (meta.certify_no_changes) {
    QPDFObjectHandle perms = root.getKey("/Perms");
    std::map<std::string, std::string> repl{{"/DocMDP", ref(sig)}};
    ch.replace[root_og]["/Perms"] =
        perms.isDictionary() ? serialize_dict(perms, repl) : "<< /DocMDP " + ref(sig) + " >>";
    ch.touched.insert(root_og);
  }
  for (auto& [og, item] : ch.append) ch.touched.insert(og);

  // Where the file stands: an update after the last section, or a complete
  // section when the cross-reference had to be rebuilt.
  const bool rebuilt = doc.xref_reconstructed() || doc.tail().startxref < 0 || doc.tail().form == XrefForm::unknown;
  std::map<int, XrefEntry> base_entries;
  bool compressed = false;
  if (rebuilt) {
    for (const auto& [og, e] : q.getXRefTable()) {
      if (e.getType() == 1)
        base_entries[og.getObj()] = XrefEntry{1, e.getOffset(), og.getGen()};
      else if (e.getType() == 2) {
        base_entries[og.getObj()] = XrefEntry{2, e.getObjStreamNumber(), e.getObjStreamIndex()};
        compressed = true;
      }
    }
  }
  const bool as_stream = compressed || (!rebuilt && doc.tail().form == XrefForm::stream);
  const QPDFObjGen xref_stream = as_stream ? fresh() : QPDFObjGen();

  // The trailer: the previous one without its section keys, a new /ID[1].
  const std::string trailer_entries = carried_trailer_entries(q.getTrailer(), root_og);

  // Writing.
  Layout out;
  const std::string_view original = doc.bytes();
  if (!original.empty() && original.back() != '\n' && original.back() != '\r') out.update += "\n";
  UpdateWriter writer(out.update, original.size());

  std::string sig_body = doc_timestamp
                             ? "<< /Type /DocTimeStamp /Filter /Adobe.PPKLite /SubFilter /ETSI.RFC3161 /ByteRange [0 "
                             : "<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /ETSI.CAdES.detached /ByteRange [0 ";
  const size_t byterange_offset = sig_body.size();
  sig_body += std::string(BYTERANGE_WIDTH, ' ') + "] /Contents ";
  const size_t contents_offset = sig_body.size();
  sig_body += "<" + std::string(SIGNATURE_SPACE * 2, '0') + ">";
  if (!doc_timestamp) sig_body += " /M " + pdf_literal(pdf_date(now));
  if (!signer_name.empty()) sig_body += " /Name " + pdf_text_string(signer_name);
  if (!meta.reason.empty()) sig_body += " /Reason " + pdf_text_string(meta.reason);
  if (!meta.location.empty()) sig_body += " /Location " + pdf_text_string(meta.location);
  if (meta.certify_no_changes)
    sig_body += " /Reference [<< /Type /SigRef /TransformMethod /DocMDP /TransformParams << /Type /TransformParams "
                "/V /1.2 /P 1 >> >>]";
  sig_body += " >>";
  const size_t sig_at = writer.add_object(sig, sig_body);
  out.byterange_at = sig_at + byterange_offset;
  out.contents_at = sig_at + contents_offset;

  const std::string& name = field.name.empty() ? meta.field_name : field.name;
  if (!field.existing)
    writer.add_object(widget, "<< /Type /Annot /Subtype /Widget /FT /Sig /T " + pdf_text_string(name) + " /V " +
                                  ref(sig) + " /F 132 /P " + ref(page.getObjGen()) + " /Rect " + rect_text(r) +
                                  (rot ? " /MK << /R " + std::to_string(rot) + " >>" : std::string()) +
                                  (ap_obj.getObj() ? " /AP << /N " + ref(ap_obj) + " >>" : std::string()) + " >>");

  std::string resources = " /Resources <<";
  if (ap.uses_font) resources += " /Font << /F1 " + ref(font) + " >>";
  if (ap.uses_image) {
    resources += " /XObject << /Im1 " + ref(image) + " >> /ExtGState << /GS1 << /Type /ExtGState /ca " +
                 pdf_number(style->background_opacity) + " /CA " + pdf_number(style->background_opacity) + " >> >>";
  }
  resources += " >>";
  // Turns the box [0 0 w h] counter-clockwise by the page's rotation, onto
  // the widget's rectangle.
  std::string matrix;
  if (rot == 90) matrix = " /Matrix [0 1 -1 0 " + pdf_number(h) + " 0]";
  if (rot == 180) matrix = " /Matrix [-1 0 0 -1 " + pdf_number(w) + " " + pdf_number(h) + "]";
  if (rot == 270) matrix = " /Matrix [0 -1 1 0 0 " + pdf_number(w) + "]";
  if (ap_obj.getObj())
    writer.add_stream(ap_obj,
                      " /Type /XObject /Subtype /Form /BBox [0 0 " + pdf_number(w) + " " + pdf_number(h) + "]" +
                          matrix + resources + " /Filter /FlateDecode",
                      deflate_bytes(ap.content));
  if (ap.uses_font)
    writer.add_object(font, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  if (ap.uses_image) {
    const PdfImage& im = *style->background;
    writer.add_stream(image, image_dict(im, smask.getObj() ? ref(smask) : ""),
                      im.filter.empty() ? deflate_bytes(im.data) : std::string_view(im.data));
    if (smask.getObj()) {
      PdfImage alpha{im.width, im.height, "", "/DeviceGray", 8, "", "", ""};
      writer.add_stream(smask, image_dict(alpha, ""), deflate_bytes(im.smask));
    }
  }
  if (new_form.getObj()) writer.add_object(new_form, new_form_body);

  if (!root.isIndirect()) ch.touched.insert(root_og);
  for (const QPDFObjGen& og : ch.touched) {
    QPDFObjectHandle obj = og == root_og ? root : q.getObject(og);
    if (ch.append.count(og)) {
      writer.add_object(og, serialize_array(obj, ch.append[og]));
    } else if (obj.isDictionary() && !obj.isStream()) {
      writer.add_object(og, serialize_dict(obj, ch.replace[og], ch.remove[og]));
    } else if (obj.isArray()) {
      writer.add_object(og, serialize_array(obj, ""));
    } else {
      throw_unreadable("object " + std::to_string(og.getObj()) + " cannot be rewritten");
    }
  }

  // Only a rebuilt cross-reference brings objects qpdf had not seen.
  if (doc.xref_reconstructed() != reconstructed_at_numbering)
    for (const auto& [og, e] : q.getXRefTable())
      if (og.getObj() >= first_new) throw_unreadable("object numbers changed while the file was read");
  int size = next;
  for (const auto& [num, e] : writer.entries()) size = std::max(size, num + 1);
  for (const auto& [num, e] : base_entries) size = std::max(size, num + 1);
  std::optional<long long> prev;
  if (!rebuilt) prev = doc.tail().startxref;
  writer.finish(as_stream, size, base_entries, prev, trailer_entries, xref_stream.getObj());
  return out;
}

// Writes the /ByteRange of the laid-out revision after `original` and
// returns the digest (`md_type`) of everything but the /Contents hole, read
// in place.
std::string patch_and_digest(std::string_view original, Layout& layout, const EVP_MD* md_type) {
  std::string& update = layout.update;
  const size_t base = original.size();
  const size_t hole_begin = base + layout.contents_at;
  const size_t hole_end = hole_begin + SIGNATURE_SPACE * 2 + 2;
  const size_t total = base + update.size();
  char br[BYTERANGE_WIDTH + 1];
  int n = std::snprintf(br, sizeof br, "%zu %zu %zu", hole_begin, hole_end, total - hole_end);
  if (n < 0 || static_cast<size_t>(n) > BYTERANGE_WIDTH) throw PdfError("The PDF is too large for its /ByteRange");
  std::memcpy(&update[layout.byterange_at], br, static_cast<size_t>(n));

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  const size_t in_update_begin = layout.contents_at, in_update_end = layout.contents_at + SIGNATURE_SPACE * 2 + 2;
  bool ok = md && EVP_DigestInit_ex(md, md_type, nullptr) && EVP_DigestUpdate(md, original.data(), original.size()) &&
            EVP_DigestUpdate(md, update.data(), in_update_begin) &&
            EVP_DigestUpdate(md, update.data() + in_update_end, update.size() - in_update_end);
  // An extendable-output digest (SHAKE256 beside Ed448) gives 512 bits.
  if (ok && (EVP_MD_get_flags(md_type) & EVP_MD_FLAG_XOF) != 0) {
    digest_len = 64;
    ok = EVP_DigestFinalXOF(md, digest, digest_len);
  } else if (ok) {
    ok = EVP_DigestFinal_ex(md, digest, &digest_len);
  }
  EVP_MD_CTX_free(md);
  if (!ok) throw PdfError("cannot hash the signed byte ranges");
  return std::string(reinterpret_cast<char*>(digest), digest_len);
}

// Puts `der` into the /Contents hole as hex digits.
void fill_contents(Layout& layout, const std::string& der, const std::string& what) {
  if (der.size() > SIGNATURE_SPACE)
    throw PdfError(what + " (" + std::to_string(der.size()) + " bytes) does not fit the " +
                   std::to_string(SIGNATURE_SPACE) + " bytes reserved for it");
  static const char* digits = "0123456789ABCDEF";
  for (size_t i = 0; i < der.size(); ++i) {
    layout.update[layout.contents_at + 1 + 2 * i] = digits[static_cast<unsigned char>(der[i]) >> 4];
    layout.update[layout.contents_at + 2 + 2 * i] = digits[static_cast<unsigned char>(der[i]) & 15];
  }
}

}  // namespace

void sign_document(Document& document, const SignatureMeta& meta, Signer& signer, const TsaClient* tsa,
                   const StampStyle* style, const FieldSpec& field, SignedPdf& out) {
  out.original = {};
  out.update.clear();
  out.cms_der.clear();
  auto* doc = dynamic_cast<QpdfDocument*>(&document);
  if (!doc) throw PdfError("sign_document needs a Document opened with Document::open");
  if (doc->pages().empty()) throw_unreadable("no page can be read from its page tree");
  if (field.page_idx < 0 || static_cast<size_t>(field.page_idx) >= doc->pages().size())
    throw PdfError(Reason::page_out_of_range, "Page index " + std::to_string(field.page_idx) +
                                                  " is beyond the last page: the document has " +
                                                  std::to_string(doc->pages().size()) + " pages");
  const Rect& fr = field.rect;
  if (!std::isfinite(fr.x1) || !std::isfinite(fr.y1) || !std::isfinite(fr.x2) || !std::isfinite(fr.y2)) {
    if (style) throw StampRejected("stamp rectangle is not made of finite numbers");
    throw PdfError("The signature field's rectangle is not made of finite numbers");
  }
  if (meta.certify_no_changes)
    if (auto refusal = doc->certification_refusal()) throw PdfError(Reason::pdf_certified, *refusal);

  const std::string signer_name = certificate_common_name(signer.certificate_der());
  const std::time_t now = std::time(nullptr);
  Layout layout;
  try {
    layout = lay_out(*doc, meta, style, field, signer_name, now);
  } catch (const PdfError&) {
    throw;
  } catch (const QPDFExc& e) {
    throw_unreadable(e.getMessageDetail());
  } catch (const std::exception& e) {
    throw PdfError(std::string("The PDF cannot be prepared for signing: ") + e.what());
  }

  std::string& update = layout.update;
  const std::string_view original = doc->bytes();
  const std::string digest = patch_and_digest(original, layout, signer.digest());
  const std::string cms = build_cades_signature(digest, signer, tsa);
  fill_contents(layout, cms, "The CMS signature");
  out.original = original;
  out.update = std::move(update);
  out.cms_der = cms;
}

void append_document_timestamp(SignedPdf& out, const TsaClient& tsa, const std::string& field_name) {
  // qpdf reads from one buffer: the file as it stands, joined once.
  const std::string file = out.bytes();
  std::unique_ptr<Document> opened = Document::open(file);
  auto* doc = dynamic_cast<QpdfDocument*>(opened.get());
  if (!doc || doc->pages().empty()) throw_unreadable("no page can be read from its page tree");
  FieldSpec field;
  field.name = field_name;
  SignatureMeta meta;
  meta.field_name = field_name;
  Layout layout;
  try {
    layout = lay_out(*doc, meta, nullptr, field, "", std::time(nullptr), true);
  } catch (const PdfError&) {
    throw;
  } catch (const QPDFExc& e) {
    throw_unreadable(e.getMessageDetail());
  } catch (const std::exception& e) {
    throw PdfError(std::string("The PDF cannot be prepared for its document time-stamp: ") + e.what());
  }
  const std::string digest = patch_and_digest(file, layout, EVP_sha256());
  fill_contents(layout, tsa.timestamp_of_digest(digest), "The document time-stamp");
  out.update += layout.update;
}

}  // namespace quelvar::pdf
