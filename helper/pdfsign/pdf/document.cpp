/*
 * Opens PDF bytes with qpdf and answers what signing needs to know: page boxes and rotation, form
 * fields, earlier signatures and the state of the cross-reference table. The QpdfDocument
 * constructor runs its checks in a fixed order and fills the page list and flags that the later
 * queries use. Walks through the file's trees limit their depth and remember visited objects,
 * because a damaged file can contain loops. Document::open first takes a turn from process-wide
 * counters, waiting when too many documents are open, and ties that turn to the document's
 * lifetime.
 */
#include "helper/pdfsign/pdf/document.hpp"
#include "helper/pdfsign/pdf/xref_budget.hpp"

#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <cstring>
#include <functional>

namespace quelvar::pdf {

namespace {

constexpr const char* ENCRYPTED_TEXT =
    "The PDF is encrypted (password-protected): an encrypted PDF cannot be signed";
constexpr const char* CERTIFIED_TEXT =
    "The PDF carries a certification signature (DocMDP) that forbids all changes: it cannot be signed again";

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0'; }

// True when `s` at `pos` reads "N G obj".
bool object_header_at(std::string_view s, size_t pos) {
  auto digits = [&](size_t& p) {
    size_t start = p;
    while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p]))) ++p;
    return p > start;
  };
  auto spaces = [&](size_t& p) {
    size_t start = p;
    while (p < s.size() && is_space(s[p])) ++p;
    return p > start;
  };
  size_t p = pos;
  // Each step moves p on and the chain stops at the first mismatch: "12 0 obj" passes, "12 0 R"
  // does not. Leading blanks are not accepted, so a caller that allows them must skip them first.
  return digits(p) && spaces(p) && digits(p) && spaces(p) && s.substr(p, 3) == "obj";
}

}  // namespace

void throw_unreadable(const std::string& detail) {
  throw PdfError(
      Reason::pdf_damaged,
      "Damaged file, not a PDF that can be read: its xref/startxref or PDF header is unusable (" + detail + ")");
}

FileTail read_file_tail(std::string_view bytes) { return read_file_tail(bytes, 0); }

// The piece is the end of a file and starts at offset piece_at. The number after startxref counts
// from the start of the file, so with piece_at 1000 a value of 1500 is found at index 500 of the
// piece.
FileTail read_file_tail(std::string_view piece, size_t piece_at) {
  FileTail tail;
  const size_t window = std::min<size_t>(piece.size(), 2048);
  std::string_view end = piece.substr(piece.size() - window);
  // The last occurrence counts, because every incremental update appends a startxref of its own.
  size_t at = end.rfind("startxref");
  if (at == std::string_view::npos) return tail;
  size_t p = at + 9;
  while (p < end.size() && is_space(end[p])) ++p;
  long long value = 0;
  size_t digits = 0;
  // Fifteen digits at most keep value far below the overflow of long long.
  while (p < end.size() && std::isdigit(static_cast<unsigned char>(end[p])) && digits < 15) {
    value = value * 10 + (end[p] - '0');
    ++p;
    ++digits;
  }
  // An offset before or beyond the piece cannot be checked here, so the tail is returned without a
  // startxref.
  if (digits == 0 || value < static_cast<long long>(piece_at) ||
      value - static_cast<long long>(piece_at) >= static_cast<long long>(piece.size()))
    return tail;
  tail.startxref = value;
  size_t q = static_cast<size_t>(value) - piece_at;
  while (q < piece.size() && is_space(piece[q])) ++q;
  // A classic table begins with the word "xref", a cross-reference stream with an object header.
  // If neither is there, startxref stays set and form keeps its default.
  if (piece.substr(q, 4) == "xref") tail.form = XrefForm::table;
  else if (object_header_at(piece, q)) tail.form = XrefForm::stream;
  return tail;
}

// size_ is computed from the members because the parameter second has been moved from by then.
// This needs first_ and second_ to be declared before size_ in the class.
JoinedInput::JoinedInput(std::string_view first, std::string second)
    : first_(first), second_(std::move(second)), size_(static_cast<qpdf_offset_t>(first_.size() + second_.size())) {}

// Offsets run on across the seam: with 100 bytes in first_, offset 130 is second_[30]. There is no
// range check, so callers must stay below size_.
char JoinedInput::at(qpdf_offset_t offset) const {
  const auto o = static_cast<size_t>(offset);
  return o < first_.size() ? first_[o] : second_[o - first_.size()];
}

// Returns where the line end begins and leaves the position after the whole run of CR and LF. From
// the start of "ab\r\n\ncd" it returns 2 and moves to 5. Without a line end both are the size.
qpdf_offset_t JoinedInput::findAndSkipNextEOL() {
  if (offset_ >= size_) {
    last_offset = size_;
    return size_;
  }
  qpdf_offset_t p = offset_;
  while (p < size_ && at(p) != '\r' && at(p) != '\n') ++p;
  if (p >= size_) {
    offset_ = size_;
    return size_;
  }
  const qpdf_offset_t result = p;
  offset_ = p + 1;
  while (offset_ < size_ && (at(offset_) == '\r' || at(offset_) == '\n')) ++offset_;
  return result;
}

// A position past the end is accepted, and read then returns 0. Only one before the beginning is
// an error.
void JoinedInput::seek(qpdf_offset_t offset, int whence) {
  switch (whence) {
    case SEEK_SET: offset_ = offset; break;
    case SEEK_END: offset_ = size_ + offset; break;
    case SEEK_CUR: offset_ += offset; break;
    default: throw std::logic_error("JoinedInput: invalid seek");
  }
  if (offset_ < 0) throw std::runtime_error(name_ + ": seek before the beginning of the file");
}

size_t JoinedInput::read(char* into, size_t length) {
  if (offset_ >= size_) {
    last_offset = size_;
    return 0;
  }
  last_offset = offset_;
  size_t done = 0;
  // A read across the seam takes two rounds: the first copies up to the end of first_, the second
  // goes on in second_.
  while (done < length && offset_ < size_) {
    const auto o = static_cast<size_t>(offset_);
    const std::string_view piece =
        o < first_.size() ? first_.substr(o) : std::string_view(second_).substr(o - first_.size());
    const size_t n = std::min(piece.size(), length - done);
    std::memcpy(into + done, piece.data(), n);
    done += n;
    offset_ += static_cast<qpdf_offset_t>(n);
  }
  return done;
}

// The character itself is ignored: the input is read-only, so stepping back brings the same byte
// again.
void JoinedInput::unreadCh(char) {
  if (offset_ > 0) --offset_;
}

// qpdf reads from the caller's buffer without copying it, so the bytes must outlive this object.
QpdfDocument::QpdfDocument(std::string_view bytes, Purpose purpose) : bytes_(bytes), qpdf_(std::make_unique<QPDF>()) {
  qpdf_->setSuppressWarnings(true);
  qpdf_->setAttemptRecovery(true);
  // Before qpdf allocates for every entry the cross-reference declares.
  if (std::string unbacked = unbacked_xref(bytes); !unbacked.empty()) throw_unreadable(unbacked);
  try {
    qpdf_->processMemoryFile("document", bytes.data(), bytes.size());
  } catch (const QPDFExc& e) {
    // A password failure has a reason of its own, so that the user hears about encryption and not
    // about a damaged file.
    if (e.getErrorCode() == qpdf_e_password) throw PdfError(Reason::pdf_encrypted, ENCRYPTED_TEXT);
    // An encryption qpdf cannot handle (public-key security handlers, a
    // malformed /Encrypt) is still an encrypted file.
    std::string detail = e.getMessageDetail();
    std::string low = detail;
    for (auto& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (low.find("encrypt") != std::string::npos)
      throw PdfError(Reason::pdf_encrypted, std::string(ENCRYPTED_TEXT) + " (" + detail + ")");
    throw_unreadable(detail);
  } catch (const std::exception& e) {
    throw_unreadable(e.what());
  }
  // A file with an empty user password opens without an error, so encryption has to be asked for
  // as well.
  if (qpdf_->isEncrypted()) throw PdfError(Reason::pdf_encrypted, ENCRYPTED_TEXT);
  try {
    QPDFObjectHandle root = qpdf_->getRoot();
    if (!root.isDictionary()) throw_unreadable("the catalogue is not a dictionary");
    // This has to come before find_normalised_pages: listing the pages is what makes qpdf turn
    // direct or repeated page objects into new indirect ones, and those are what that method looks
    // for.
    auto helper_pages = QPDFPageDocumentHelper(*qpdf_).getAllPages();
    for (auto& page : helper_pages) pages_.push_back(page.getObjectHandle());
    find_normalised_pages();
    // A damaged table is rebuilt now, by reading every object, so that the
    // update is written as a complete section over what qpdf found. An
    // intact one is left alone: reading all of a file of a million objects
    // takes seconds and many times its size in memory.
    if (suspicious_xref_) highest_object_ = std::max(highest_object_, static_cast<int>(qpdf_->getObjectCount()));
    // Only an update is refused, so a certified document can still be opened for other purposes.
    // has_docmdp_ is set inside this check and therefore stays unset for them.
    if (purpose == Purpose::update) refuse_if_certified_against_changes();
    find_signed_fields();
  } catch (const PdfError&) {
    // Passed on unchanged, so that a refusal for certification keeps its reason and is not
    // reported as damage by the handler below.
    throw;
  } catch (const std::exception& e) {
    throw_unreadable(std::string("page tree or catalogue unreadable: ") + e.what());
  }
  tail_ = read_file_tail(bytes_);
  // Called for its effect: it stores in reconstructed_ whether qpdf has rebuilt the table so far.
  xref_reconstructed();
}

bool QpdfDocument::xref_reconstructed() const {
  // getWarnings empties qpdf's list as it returns it, so a finding must be kept in reconstructed_
  // or the next call would miss it. Later calls also notice a rebuild set off by objects read in
  // the meantime.
  for (const auto& w : qpdf_->getWarnings()) {
    const std::string& text = w.getMessageDetail();
    if (text.find("reconstruct") != std::string::npos) reconstructed_ = true;
  }
  return reconstructed_;
}

// Makes one pass over the cross-reference table for the highest object number and signs of damage,
// then walks the page tree for objects that exist only in memory. normalised_ receives those
// objects and the ones that refer to them, since the file's own bytes no longer match either.
void QpdfDocument::find_normalised_pages() {
  std::vector<QPDFObjGen> in_file;  // sorted, as the table is
  // One copy of the table (qpdf hands it out by value); never
  // QPDF::getObjectCount(), which reads every object of the file first.
  for (const auto& [og, entry] : qpdf_->getXRefTable()) {
    in_file.push_back(og);
    highest_object_ = std::max(highest_object_, og.getObj());
    // An entry that does not point at its object's "N G obj": the table is
    // damaged and qpdf will rebuild it once it reads that object.
    if (entry.getType() == 1 && !suspicious_xref_) {
      // Type 1 entries carry a byte offset. Objects inside object streams have none and cannot be
      // checked this way.
      const long long at = entry.getOffset();
      // The place must name this very object, not just any: for object 12 the bytes there have to
      // begin with "12 ", so an offset that leads to "7 0 obj" marks the table as damaged.
      suspicious_xref_ = at < 0 || static_cast<size_t>(at) >= bytes_.size() ||
                         !object_header_at(bytes_, static_cast<size_t>(at)) ||
                         bytes_.compare(static_cast<size_t>(at), std::to_string(og.getObj()).size() + 1,
                                        std::to_string(og.getObj()) + " ") != 0;
    }
  }
  QPDFObjectHandle root = qpdf_->getRoot();
  QPDFObjectHandle pages = root.getKey("/Pages");
  if (!pages.isDictionary()) return;
  std::set<QPDFObjGen> seen;
  // holder is the indirect object in whose bytes the node is written. A direct node has no number
  // of its own, so a change in it counts as a change of its holder.
  std::function<void(QPDFObjectHandle, QPDFObjGen, int)> walk = [&](QPDFObjectHandle node, QPDFObjGen holder,
                                                                      int depth) {
    // Direct nodes have no identity for seen to remember, so the depth limit is what bounds them.
    if (depth > 256) return;
    if (node.isIndirect()) {
      if (!seen.insert(node.getObjGen()).second) return;
      holder = node.getObjGen();
    }
    QPDFObjectHandle kids = node.getKey("/Kids");
    if (!kids.isArray()) return;
    // A /Kids array can be an object of its own, and then it is what changes when a kid is
    // replaced, not the node.
    QPDFObjGen kids_holder = kids.isIndirect() ? kids.getObjGen() : holder;
    for (auto& kid : kids.getArrayAsVector()) {
      if (kid.isIndirect() && !std::binary_search(in_file.begin(), in_file.end(), kid.getObjGen())) {
        // If object 2 held a page directly and qpdf made it object 40 in a file that ends at 39,
        // both 2 and 40 are recorded and highest_object_ becomes 40, so that number is not given
        // out twice.
        normalised_.insert(kids_holder);
        normalised_.insert(kid.getObjGen());
        highest_object_ = std::max(highest_object_, kid.getObjGen().getObj());
      }
      if (kid.isDictionary() && kid.hasKey("/Kids")) walk(kid, kids_holder, depth + 1);
    }
  };
  QPDFObjGen holder = pages.isIndirect() ? pages.getObjGen() : root.getObjGen();
  // The page tree's root is itself new here, so the catalogue that points to it differs from the
  // file.
  if (pages.isIndirect() && !std::binary_search(in_file.begin(), in_file.end(), pages.getObjGen()))
    normalised_.insert(root.getObjGen());
  walk(pages, holder, 0);
}

void QpdfDocument::refuse_if_certified_against_changes() {
  QPDFObjectHandle perms = qpdf_->getRoot().getKey("/Perms");
  if (!perms.isDictionary()) return;
  QPDFObjectHandle sig = perms.getKey("/DocMDP");
  if (!sig.isDictionary()) return;
  // Set before /Reference is looked at: a certification whose details are unreadable still rules
  // out a second one.
  has_docmdp_ = true;
  QPDFObjectHandle refs = sig.getKey("/Reference");
  if (!refs.isArray()) return;
  for (auto& ref : refs.getArrayAsVector()) {
    if (!ref.isDictionary()) continue;
    QPDFObjectHandle method = ref.getKey("/TransformMethod");
    if (!method.isName() || method.getName() != "/DocMDP") continue;
    // 2 is the standard's default when /P is absent. Levels 2 and 3 allow further signatures, so
    // only 1 is refused below.
    long long p = 2;
    QPDFObjectHandle params = ref.getKey("/TransformParams");
    if (params.isDictionary()) {
      QPDFObjectHandle pv = params.getKey("/P");
      if (pv.isInteger()) p = pv.getIntValue();
    }
    if (p == 1) throw PdfError(Reason::pdf_certified, CERTIFIED_TEXT);
  }
}

// Gives the reason why a certification cannot be added, or nothing when it can. Both flags may be
// set at once, and the more specific DocMDP text then wins.
std::optional<std::string> QpdfDocument::certification_refusal() const {
  if (has_docmdp_)
    return std::string("The PDF already carries a certification signature (DocMDP): a second one cannot be added");
  if (has_signed_field_)
    return std::string(
        "The PDF is already signed: a certification (DocMDP) must be the first signature of a document, and viewers "
        "may ignore a later one");
  return std::nullopt;
}

namespace {

// True for a signature field (its own /FT or an inherited one) whose /V holds
// a signature dictionary.
bool is_signed_field(QPDFObjectHandle field) {
  std::set<QPDFObjGen> seen;
  QPDFObjectHandle node = field;
  bool sig = false;
  for (int depth = 0; depth < 64 && node.isDictionary(); ++depth) {
    if (node.isIndirect() && !seen.insert(node.getObjGen()).second) break;
    QPDFObjectHandle ft = node.getKey("/FT");
    if (ft.isName()) {
      // The nearest /FT decides, even when it names another type, as a field's own type overrides
      // an inherited one.
      sig = ft.getName() == "/Sig";
      break;
    }
    node = node.getKey("/Parent");
  }
  // The value is taken from the field itself, not from its parents. find_signed_fields visits the
  // parents too, so a value held there is found at that level.
  return sig && field.getKey("/V").isDictionary();
}

}  // namespace

void QpdfDocument::find_signed_fields() try {
  QPDFObjectHandle form = qpdf_->getRoot().getKey("/AcroForm");
  if (!form.isDictionary()) return;
  QPDFObjectHandle fields = form.getKey("/Fields");
  if (!fields.isArray()) return;
  std::set<QPDFObjGen> seen;
  std::function<void(QPDFObjectHandle, int)> visit = [&](QPDFObjectHandle field, int depth) {
    // One signed field settles the question, so the flag ends the rest of the walk early.
    if (has_signed_field_ || depth > 64 || !field.isDictionary()) return;
    if (field.isIndirect() && !seen.insert(field.getObjGen()).second) return;
    if (is_signed_field(field)) {
      has_signed_field_ = true;
      return;
    }
    QPDFObjectHandle kids = field.getKey("/Kids");
    if (kids.isArray())
      for (auto& kid : kids.getArrayAsVector()) visit(kid, depth + 1);
  };
  for (auto& f : fields.getArrayAsVector()) visit(f, 0);
} catch (const std::exception&) {
  // A form that cannot be read holds no signature a certification could
  // come after; signing then finds out what else is wrong with it.
}

// The number the page tree states for itself, which is not compared with the pages actually found
// and may differ from them. Nothing is returned when it is missing, not an integer or unreadable.
std::optional<long long> QpdfDocument::declared_page_count() const {
  try {
    QPDFObjectHandle pages = qpdf_->getRoot().getKey("/Pages");
    if (!pages.isDictionary()) return std::nullopt;
    QPDFObjectHandle count = pages.getKey("/Count");
    if (!count.isInteger()) return std::nullopt;
    return count.getIntValue();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Counts the end fields of type /Sig, signed or not. Unlike the page queries that return nothing
// on an unreadable form, this one throws, so a failure cannot pass for a count of 0.
size_t QpdfDocument::signature_field_count() const {
  try {
    QPDFObjectHandle form = qpdf_->getRoot().getKey("/AcroForm");
    if (!form.isDictionary()) return 0;
    QPDFObjectHandle fields = form.getKey("/Fields");
    if (!fields.isArray()) return 0;
    size_t count = 0;
    std::set<QPDFObjGen> seen;
    std::function<void(QPDFObjectHandle, bool, int)> visit = [&](QPDFObjectHandle field, bool parent_sig, int depth) {
      if (depth > 64 || !field.isDictionary()) return;
      if (field.isIndirect() && !seen.insert(field.getObjGen()).second) return;
      bool is_sig = parent_sig;
      QPDFObjectHandle ft = field.getKey("/FT");
      if (ft.isName()) is_sig = ft.getName() == "/Sig";
      QPDFObjectHandle kids = field.getKey("/Kids");
      bool has_field_kids = false;
      if (kids.isArray()) {
        for (auto& kid : kids.getArrayAsVector())
          if (kid.isDictionary() && (kid.hasKey("/T") || kid.hasKey("/FT") || kid.hasKey("/Kids"))) {
            has_field_kids = true;
            visit(kid, is_sig, depth + 1);
          }
      }
      if (!has_field_kids && is_sig) ++count;
    };
    for (auto& f : fields.getArrayAsVector()) visit(f, false, 0);
    return count;
  } catch (const std::exception& e) {
    throw PdfError(std::string("The PDF's form fields cannot be enumerated: ") + e.what());
  }
}

namespace {

std::optional<Rect> rect_of(QPDFObjectHandle box) {
  if (!box.isArray() || box.getArrayNItems() != 4) return std::nullopt;
  double v[4];
  for (int i = 0; i < 4; ++i) {
    QPDFObjectHandle item = box.getArrayItem(i);
    if (!item.isNumber()) return std::nullopt;
    v[i] = item.getNumericValue();
    if (!std::isfinite(v[i])) return std::nullopt;
  }
  // PDF allows any two opposite corners, so they are put in order: [200 50 100 80] becomes 100,
  // 50, 200, 80.
  return Rect{std::min(v[0], v[2]), std::min(v[1], v[3]), std::max(v[0], v[2]), std::max(v[1], v[3])};
}

// The first value of `key` up the page tree from `page` (the page's own, then
// its parents') that `takes` accepts; a null object when none does.
QPDFObjectHandle up_the_tree(QPDFObjectHandle page, const char* key,
                             const std::function<bool(QPDFObjectHandle)>& takes) {
  QPDFObjectHandle node = page;
  std::set<QPDFObjGen> seen;
  for (int depth = 0; depth < 64 && node.isDictionary(); ++depth) {
    if (node.isIndirect() && !seen.insert(node.getObjGen()).second) break;
    QPDFObjectHandle v = node.getKey(key);
    if (takes(v)) return v;
    node = node.getKey("/Parent");
  }
  return QPDFObjectHandle::newNull();
}

PdfError no_such_page(size_t page_idx, size_t pages) {
  // Indexes start at 0 and the message counts from 1: index 4 is reported as page 5.
  return PdfError(
      Reason::page_out_of_range,
      "Page " + std::to_string(page_idx + 1) + " does not exist: the document has " + std::to_string(pages) + " pages");
}

}  // namespace

Rect QpdfDocument::page_box(size_t page_idx) const {
  if (page_idx >= pages_.size()) throw no_such_page(page_idx, pages_.size());
  // A /MediaBox that is not a box is passed over for the parent's.
  const QPDFObjectHandle box =
      up_the_tree(pages_[page_idx], "/MediaBox", [](QPDFObjectHandle b) { return rect_of(b).has_value(); });
  if (std::optional<Rect> r = rect_of(box)) return *r;
  // An A4 page in whole points, for a page tree without any usable /MediaBox.
  return Rect{0, 0, 595, 842};
}

QPDFObjectHandle QpdfDocument::inherited(size_t page_idx, const char* key) const {
  if (page_idx >= pages_.size()) throw no_such_page(page_idx, pages_.size());
  // qpdf returns null for a missing key, so an explicit null and an absent key both lead on to the
  // parent.
  return up_the_tree(pages_[page_idx], key, [](QPDFObjectHandle v) { return !v.isNull(); });
}

namespace {

// The annotations of a page that are dictionaries; none when it has no
// /Annots array.
std::vector<QPDFObjectHandle> annotations_of(QPDFObjectHandle page) {
  std::vector<QPDFObjectHandle> out;
  QPDFObjectHandle annots = page.getKey("/Annots");
  if (!annots.isArray()) return out;
  for (auto& a : annots.getArrayAsVector())
    if (a.isDictionary()) out.push_back(a);
  return out;
}

bool has_subtype(QPDFObjectHandle annotation, const char* subtype) {
  QPDFObjectHandle s = annotation.getKey("/Subtype");
  return s.isName() && s.getName() == subtype;
}

// The field type is the field's own or its parent field's.
bool is_signature_type(QPDFObjectHandle field) {
  QPDFObjectHandle ft = field.getKey("/FT");
  if (!ft.isName() && field.getKey("/Parent").isDictionary()) ft = field.getKey("/Parent").getKey("/FT");
  return ft.isName() && ft.getName() == "/Sig";
}

// The annotation's /Rect when it covers some area.
std::optional<Rect> area_of(QPDFObjectHandle annotation) {
  std::optional<Rect> r = rect_of(annotation.getKey("/Rect"));
  // The widget of an invisible signature often has a /Rect such as [0 0 0 0]. It covers nothing
  // and is left out.
  if (r && r->x2 > r->x1 && r->y2 > r->y1) return r;
  return std::nullopt;
}

}  // namespace

Rect QpdfDocument::visible_box(size_t page_idx) const {
  const Rect media = page_box(page_idx);
  std::optional<Rect> crop = rect_of(inherited(page_idx, "/CropBox"));
  if (!crop) return media;
  // Only the part inside the MediaBox is visible: a CropBox of 50 50 700 800 on a 595 x 842 page
  // gives 50 50 595 800.
  Rect r{std::max(media.x1, crop->x1), std::max(media.y1, crop->y1), std::min(media.x2, crop->x2),
         std::min(media.y2, crop->y2)};
  // A CropBox that misses the MediaBox altogether: readers fall back to the
  // MediaBox, and so do we.
  if (r.x2 - r.x1 <= 0 || r.y2 - r.y1 <= 0) return media;
  return r;
}

int QpdfDocument::rotation(size_t page_idx) const {
  QPDFObjectHandle rot = inherited(page_idx, "/Rotate");
  if (!rot.isNumber()) return 0;
  const double v = rot.getNumericValue();
  // The limit keeps the conversion to an integer in range and the multiplication below exact.
  if (!std::isfinite(v) || std::fabs(v) > 1e9) return 0;
  const long long quarter = static_cast<long long>(std::llround(v / 90.0));
  if (static_cast<double>(quarter) * 90.0 != v) return 0;  // not a multiple of 90: readers ignore it
  // The added 4 brings negative turns into range: -90 is quarter -1, which becomes 3 and so 270.
  // 450 is quarter 5 and gives 90.
  return static_cast<int>(((quarter % 4) + 4) % 4) * 90;
}

// An empty list means that the page has no such widgets, and nullopt that this could not be found
// out. Callers must keep the two apart.
std::optional<std::vector<Rect>> QpdfDocument::signature_widgets(size_t page_idx) const {
  if (page_idx >= pages_.size()) return std::nullopt;
  try {
    std::vector<Rect> out;
    for (auto& a : annotations_of(pages_[page_idx])) {
      if (!has_subtype(a, "/Widget") || !is_signature_type(a)) continue;
      if (std::optional<Rect> r = area_of(a)) out.push_back(*r);
    }
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::vector<Rect>> QpdfDocument::occupied_rects(size_t page_idx) const {
  if (page_idx >= pages_.size()) return std::nullopt;
  try {
    std::vector<Rect> out;
    for (auto& a : annotations_of(pages_[page_idx])) {
      // A popup shows only while its note is opened.
      if (has_subtype(a, "/Popup")) continue;
      QPDFObjectHandle flags = a.getKey("/F");
      if (flags.isInteger() && (flags.getIntValue() & 2) != 0) continue;  // hidden
      if (std::optional<Rect> r = area_of(a)) out.push_back(*r);
    }
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<EmptySignatureField> QpdfDocument::empty_signature_fields(size_t page_idx) const {
  std::vector<EmptySignatureField> out;
  if (page_idx >= pages_.size()) return out;
  try {
    for (auto& a : annotations_of(pages_[page_idx])) {
      // The result carries object numbers for the widget and the field, so a direct object, which
      // has none, cannot be offered.
      if (!a.isIndirect() || !has_subtype(a, "/Widget")) continue;
      // The field is the widget itself or its parent; the type and the value
      // can each come from either.
      QPDFObjectHandle field = a;
      if (!a.hasKey("/T") && a.getKey("/Parent").isDictionary()) field = a.getKey("/Parent");
      if (!field.isIndirect() || !is_signature_type(field)) continue;
      // A value on either object means that the field is already in use.
      if (!field.getKey("/V").isNull() || !a.getKey("/V").isNull()) continue;
      // rect_of, not area_of: an empty field without area is still listed, so a caller that needs
      // room to draw must check the size.
      std::optional<Rect> r = rect_of(a.getKey("/Rect"));
      if (!r) continue;
      // The full name: the partial names of the field and its parents.
      std::string name;
      std::set<QPDFObjGen> seen;
      QPDFObjectHandle node = field;
      for (int depth = 0; depth < 64 && node.isDictionary(); ++depth) {
        if (node.isIndirect() && !seen.insert(node.getObjGen()).second) break;
        QPDFObjectHandle t = node.getKey("/T");
        // Names are put in front on the way up: "firma" under a parent named "datos" gives
        // "datos.firma". Levels without /T add nothing.
        if (t.isString()) name = name.empty() ? t.getUTF8Value() : t.getUTF8Value() + "." + name;
        node = node.getKey("/Parent");
      }
      if (name.empty()) continue;
      out.push_back({name, *r, field.getObjGen().getObj(), field.getObjGen().getGen(), a.getObjGen().getObj(),
                     a.getObjGen().getGen()});
    }
  } catch (const std::exception&) {
    // Fields found before the failure are dropped as well, so an unreadable page looks like one
    // without empty fields.
    out.clear();
  }
  return out;
}

namespace {

// The counters behind Document::open, shared by all threads and guarded by m. held maps each
// opening thread to its number of open documents, and peak is the highest value open has reached.
struct Turns {
  std::mutex m;
  std::condition_variable cv;
  int open = 0;
  int waiting = 0;
  int peak = 0;
  std::map<std::thread::id, int> held;
};
Turns& turns() {
  static Turns t;
  return t;
}

}  // namespace

// A thread that already holds a turn (a caller with documents of its own
// open) is never made to wait for itself: Turns::held counts them per
// opening thread.
class Document::Turn {
 public:
  explicit Turn(const std::function<void(int)>& on_wait) : owner_(std::this_thread::get_id()) {
    Turns& t = turns();
    std::unique_lock<std::mutex> lock(t.m);
    // The limit applies only to a thread without a turn. One that holds a turn goes straight on,
    // so open can rise above MAX_OPEN_DOCUMENTS.
    if (t.open >= MAX_OPEN_DOCUMENTS && t.held[owner_] == 0) {
      const int open_now = t.open;
      ++t.waiting;
      if (on_wait) {
        // The callback runs without the lock, so a slow one does not stop other threads from
        // opening or closing documents. open_now was copied before for the same reason.
        lock.unlock();
        try {
          // What the callback throws is swallowed: leaving here would skip the decrement of
          // waiting and the open itself.
          on_wait(open_now);
        } catch (...) {
        }
        lock.lock();
      }
      // The condition is tested before sleeping, so a turn freed during the callback is not
      // missed.
      t.cv.wait(lock, [&] { return t.open < MAX_OPEN_DOCUMENTS; });
      --t.waiting;
    }
    ++t.open;
    ++t.held[owner_];
    t.peak = std::max(t.peak, t.open);
  }
  ~Turn() {
    Turns& t = turns();
    {
      std::lock_guard<std::mutex> lock(t.m);
      --t.open;
      // Charged to the thread that opened the document, even if another one destroys it. Removing
      // the entry at 0 keeps the map from growing with every thread that ever opened one.
      if (--t.held[owner_] <= 0) t.held.erase(owner_);
    }
    t.cv.notify_one();
  }
  // A copy would give the same turn back twice.
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

 private:
  std::thread::id owner_;
};

std::unique_ptr<Document> Document::open(std::string_view bytes, const std::function<void(int)>& on_wait,
                                         Purpose purpose) {
  // The turn is taken before parsing, which is what costs memory. If the constructor throws, the
  // local pointer gives the turn back.
  auto turn = std::make_shared<Turn>(on_wait);
  std::unique_ptr<Document> doc = std::make_unique<QpdfDocument>(bytes, purpose);
  // turn_ belongs to the base class and is destroyed after the members of QpdfDocument, so qpdf's
  // memory is released before a waiting thread goes on.
  doc->turn_ = std::move(turn);
  return doc;
}

namespace testing {
int documents_open() {
  std::lock_guard<std::mutex> lock(turns().m);
  return turns().open;
}
int documents_waiting() {
  std::lock_guard<std::mutex> lock(turns().m);
  return turns().waiting;
}
int peak_documents_open() {
  std::lock_guard<std::mutex> lock(turns().m);
  return turns().peak;
}
void reset_peak_documents_open() {
  std::lock_guard<std::mutex> lock(turns().m);
  // Starts from the documents open now, not from 0, because the peak can never be lower than that.
  turns().peak = turns().open;
}
}  // namespace testing

}  // namespace quelvar::pdf
