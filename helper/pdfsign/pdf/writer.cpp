/*
 * Builds the bytes appended to a PDF as an update: objects, then a cross-reference section as a
 * classic table or a stream, then the trailer. UpdateWriter collects the text in out_ and notes
 * each object's file offset, base_ plus the length so far, in entries_. finish has to come after
 * the objects, since it takes its own offset from the end of out_ and lists what entries_ holds by
 * then. The free functions produce the dictionary, array, trailer and compressed text that callers
 * pass in.
 */
#include "helper/pdfsign/pdf/writer.hpp"

#include <openssl/rand.h>
#include <zlib.h>

#include <cctype>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <vector>

#include "helper/pdfsign/pdf/pdf_layer.hpp"
#include "helper/pdfsign/pdf/pdf_text.hpp"

namespace quelvar::pdf {

std::string ref(QPDFObjGen og) { return std::to_string(og.getObj()) + " " + std::to_string(og.getGen()) + " R"; }

// Returns where the body starts within out_, not within the file, so a caller can find it again.
// With base_ 1000 and 20 bytes already in out_, object "7 0" is recorded at offset 1020 and 28 is
// returned, after the 8 bytes of "7 0 obj" and its newline. Adding the same number again replaces
// its entry, though the earlier bytes stay.
size_t UpdateWriter::add_object(QPDFObjGen og, std::string_view body) {
  entries_[og.getObj()] = XrefEntry{1, static_cast<long long>(base_ + out_.size()), og.getGen()};
  out_ += std::to_string(og.getObj()) + " " + std::to_string(og.getGen()) + " obj\n";
  size_t at = out_.size();
  out_ += body;
  out_ += "\nendobj\n";
  return at;
}

// The data is written as given, so any filter named in dict_entries must already have been
// applied. /Length is added here and must not be among those entries; it leaves out the newline
// before "endstream".
void UpdateWriter::add_stream(QPDFObjGen og, std::string_view dict_entries, std::string_view data) {
  entries_[og.getObj()] = XrefEntry{1, static_cast<long long>(base_ + out_.size()), og.getGen()};
  out_ += std::to_string(og.getObj()) + " " + std::to_string(og.getGen()) + " obj\n<<";
  out_ += dict_entries;
  out_ += " /Length " + std::to_string(data.size()) + " >>\nstream\n";
  out_ += data;
  out_ += "\nendstream\nendobj\n";
}

namespace {

// Zero still takes one byte; 65535 needs two and 65536 three. The limit of 8 also keeps the shift
// below 64 bits.
int bytes_for(long long v) {
  int n = 1;
  while (n < 8 && (v >> (8 * n)) != 0) ++n;
  return n;
}

// Most significant byte first, padded with zeros: 0x0102 at width 3 gives 00 01 02.
void put_be(std::string& out, long long v, int width) {
  for (int i = width - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

// Without prev the section stands alone and must describe the whole file; with prev it is chained
// to an earlier one. base_entries go in first and the writer's own entries are laid over them, so
// a rewritten object points to its new copy.
void UpdateWriter::finish(bool as_stream, int size, const std::map<int, XrefEntry>& base_entries,
                          std::optional<long long> prev, std::string_view trailer_entries, int stream_number) {
  const bool complete = !prev.has_value();
  std::map<int, XrefEntry> all = base_entries;
  if (complete) all[0] = XrefEntry{0, 0, 65535};
  // Taken before any of the section is appended, because startxref must give its first byte. A
  // cross-reference stream is an object too and lists itself at this same offset.
  const long long xref_offset = static_cast<long long>(base_ + out_.size());
  if (as_stream) all[stream_number] = XrefEntry{1, xref_offset, 0};
  for (const auto& [num, e] : entries_) all[num] = e;
  if (as_stream) entries_[stream_number] = XrefEntry{1, xref_offset, 0};

  // Runs of consecutive numbers. A complete section starts at 0 and fills
  // small gaps with free entries; a large gap (object numbers a damaged file
  // made up) starts a new run rather than thousands of free entries.
  constexpr int MAX_FILLED_GAP = 1024;
  if (complete) {
    // Numbers are gathered first and inserted after the walk, so the map does not change under the
    // loop. Objects 5 and 8 yield free entries 6 and 7; between 5 and 2000 there are 1994 missing
    // numbers, more than the limit, and the gap stays open.
    std::vector<int> gaps;
    int last = -1;
    for (const auto& [num, e] : all) {
      if (last >= 0 && num - last - 1 <= MAX_FILLED_GAP)
        for (int n = last + 1; n < num; ++n) gaps.push_back(n);
      last = num;
    }
    for (int n : gaps) all[n] = XrefEntry{0, 0, 0};
  }
  // Entries 0, 1, 2, 7 and 8 become the runs (0, 3) and (7, 2).
  std::vector<std::pair<int, int>> runs;  // first, count
  for (const auto& [num, e] : all) {
    if (!runs.empty() && runs.back().first + runs.back().second == num)
      ++runs.back().second;
    else
      runs.emplace_back(num, 1);
  }
  std::string prev_text = prev ? " /Prev " + std::to_string(*prev) : "";

  if (!as_stream) {
    out_ += "xref\n";
    char line[32];
    for (auto [first, count] : runs) {
      out_ += std::to_string(first) + " " + std::to_string(count) + "\n";
      for (int n = first; n < first + count; ++n) {
        const XrefEntry& e = all[n];
        // A classic table has no way to say that an object lives inside an object stream. Part of
        // the table is already in out_ when this throws, so the writer's output cannot be used
        // afterwards.
        if (e.type == 2) throw PdfError("internal: compressed object in a classic xref table");
        // Readers find entries by position, so each line must be exactly 20 bytes including the
        // two-byte line end: offset 1020 gives "0000001020 00000 n". Free entries are written with
        // 0 in the first field, and object 0 gets generation 65535.
        std::snprintf(line, sizeof line, "%010lld %05lld %c\r\n", e.type == 1 ? e.a : 0LL,
                      e.type == 1 ? e.b : (n == 0 ? 65535LL : e.b), e.type == 1 ? 'n' : 'f');
        out_ += line;
      }
    }
    out_ += "trailer\n<< /Size " + std::to_string(size);
    out_ += trailer_entries;
    out_ += prev_text + " >>\nstartxref\n" + std::to_string(xref_offset) + "\n%%EOF\n";
    return;
  }

  // Field widths follow the largest values present: a largest offset of 70000 and a largest third
  // field of 65535 give /W [1 3 2], six bytes for each entry.
  long long max_a = 0, max_b = 0;
  for (const auto& [num, e] : all) {
    max_a = std::max(max_a, e.a);
    max_b = std::max(max_b, e.b);
  }
  const int w1 = 1, w2 = bytes_for(max_a), w3 = bytes_for(max_b);
  std::string data;
  std::string index;
  for (auto [first, count] : runs) {
    index += " " + std::to_string(first) + " " + std::to_string(count);
    for (int n = first; n < first + count; ++n) {
      const XrefEntry& e = all[n];
      put_be(data, e.type, w1);
      put_be(data, e.a, w2);
      put_be(data, e.b, w3);
    }
  }
  // Each run put a space in front of its numbers, so the first character of index is skipped. At
  // least one run exists, since the stream's own entry is in the map.
  out_ += std::to_string(stream_number) + " 0 obj\n<< /Type /XRef /Size " + std::to_string(size) + " /W [" +
          std::to_string(w1) + " " + std::to_string(w2) + " " + std::to_string(w3) + "] /Index [" +
          index.substr(1) + "]";
  out_ += trailer_entries;
  out_ += prev_text + " /Length " + std::to_string(data.size()) + " >>\nstream\n";
  out_ += data;
  out_ += "\nendstream\nendobj\nstartxref\n" + std::to_string(xref_offset) + "\n%%EOF\n";
}

// Values in replace are finished PDF text and are written after the kept entries, whether or not
// the key existed. remove filters only the old entries, so a key in both sets is still written.
// From /A 1 and /B 2, replacing /A with "5" and removing /B gives "<< /A 5 >>".
std::string serialize_dict(QPDFObjectHandle dict, const std::map<std::string, std::string>& replace,
                           const std::set<std::string>& remove) {
  std::string out = "<<";
  for (auto& [key, value] : dict.getDictAsMap()) {
    if (replace.count(key) || remove.count(key)) continue;
    // A direct null means the same as a missing key; a reference is kept even if its target is
    // null.
    if (!value.isIndirect() && value.isNull()) continue;
    out += " " + QPDFObjectHandle::newName(key).unparse() + " " + value.unparse();
  }
  for (const auto& [key, value] : replace) out += " " + QPDFObjectHandle::newName(key).unparse() + " " + value;
  out += " >>";
  return out;
}

// Anything that is not an array counts as empty, so a missing entry yields just the extra items.
// An array holding "1 0 R" with "5 0 R" added gives "[1 0 R 5 0 R]".
std::string serialize_array(QPDFObjectHandle array, std::string_view extra_items) {
  std::string out = "[";
  if (array.isArray())
    for (auto& item : array.getArrayAsVector()) out += item.unparse() + " ";
  out += extra_items;
  out += "]";
  return out;
}

namespace {

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// A "#" that does not open a two-digit escape: a name qpdf read leniently.
bool stray_hash_at(std::string_view s, size_t i) {
  // "#41" is an escape; "#4" at the end of the text and "#zz" are stray.
  return s[i] == '#' && !(i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2]));
}

}  // namespace

bool has_stray_hash(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i)
    if (stray_hash_at(s, i)) return true;
  return false;
}

// The name as qpdf holds it ("/Name", escapes kept) written validly: a stray
// "#" becomes "#23", and what qpdf would write otherwise stays as it writes it.
std::string valid_name(const std::string& name) {
  const std::string written = QPDFObjectHandle::newName(name).unparse();
  std::string out;
  out.reserve(written.size());
  for (size_t i = 0; i < written.size(); ++i) {
    if (stray_hash_at(written, i)) out += "#23";
    else out += written[i];
  }
  return out;
}

// Leaves out the keys that describe the old cross-reference section, because finish writes its
// own, and /ID, which is rebuilt below. /Root is pointed at the given object.
std::string carried_trailer_entries(QPDFObjectHandle trailer, QPDFObjGen root) {
  std::string entries;
  static const std::set<std::string> dropped = {"/Size",  "/Prev",   "/XRefStm", "/Type",        "/W",
                                                "/Index", "/Length", "/Filter",  "/DecodeParms", "/ID"};
  for (auto& [key, value] : trailer.getDictAsMap()) {
    if (dropped.count(key)) continue;
    if (!value.isIndirect() && value.isNull()) continue;
    if (key == "/Root") {
      entries += " /Root " + ref(root);
      continue;
    }
    // A name read with a stray "#" is written with that "#" as "#23", the
    // same name in a form every reader takes; a direct value holding such a
    // name elsewhere is not carried over.
    std::string text = value.isName() ? valid_name(value.getName()) : value.unparse();
    // Strings may hold "#" as ordinary text, names were repaired just above, and a reference is
    // only numbers, so the test is left to the remaining direct values such as arrays and
    // dictionaries.
    if (!value.isName() && !value.isIndirect() && !value.isString() && has_stray_hash(text)) continue;
    entries += " " + valid_name(key) + " " + text;
  }
  unsigned char id1[16];
  if (RAND_bytes(id1, sizeof id1) != 1) throw PdfError("no random bytes for the document /ID");
  const std::string fresh = pdf_hex(std::string_view(reinterpret_cast<char*>(id1), sizeof id1));
  // The first half of /ID identifies the document across updates and is kept if there is one; the
  // second changes with each update. Without an old /ID both halves are the same fresh value.
  std::string id0 = fresh;
  QPDFObjectHandle old_id = trailer.getKey("/ID");
  if (old_id.isArray() && old_id.getArrayNItems() >= 1 && old_id.getArrayItem(0).isString())
    id0 = old_id.getArrayItem(0).unparse();
  entries += " /ID [" + id0 + " " + fresh + "]";
  return entries;
}

std::string deflate_bytes(std::string_view data) {
  // zlib counts in uLong, 32 bits on Windows.
  if (data.size() > std::numeric_limits<uLong>::max() / 2) throw PdfError("stream data too large to compress");
  const auto size = static_cast<uLong>(data.size());
  // compressBound gives the worst case, so the buffer suffices even for data that does not shrink.
  // The size limit above leaves room for what it adds, and compress2 then sets len to the bytes
  // really used.
  uLongf len = compressBound(size);
  std::string out(len, '\0');
  int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(data.data()), size, 6);
  if (rc != Z_OK) throw PdfError("could not compress stream data (zlib " + std::to_string(rc) + ")");
  out.resize(len);
  return out;
}

}  // namespace quelvar::pdf
