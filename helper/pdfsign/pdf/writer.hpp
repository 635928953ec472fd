// The incremental writer: appends objects to the update buffer and closes it
// with a cross-reference section (classic table or xref stream) and trailer.
#pragma once

#include <qpdf/QPDFObjGen.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace quelvar::pdf {

// One cross-reference entry: type 0 free, 1 in the file at `a` with
// generation `b`, 2 compressed in object stream `a` at index `b`.
struct XrefEntry {
  int type = 1;
  long long a = 0;
  long long b = 0;
};

class UpdateWriter {
 public:
  // `base` is the length of the original file: offsets count from its start.
  UpdateWriter(std::string& out, size_t base) : out_(out), base_(base) {}

  // Writes "N G obj <body> endobj"; returns the offset (in the update) where
  // the body starts.
  size_t add_object(QPDFObjGen og, std::string_view body);
  // A stream whose dictionary entries are `dict_entries` (without /Length).
  void add_stream(QPDFObjGen og, std::string_view dict_entries, std::string_view data);

  // Closes the update. `base_entries` are written before ours (the complete
  // section of a file whose xref was rebuilt); `prev` is the previous
  // section's offset (none for a complete section). `trailer_entries` holds
  // the copied trailer keys (/Root, /Info, /ID, ...). For an xref stream,
  // `stream_number` is the stream's own object number.
  void finish(bool as_stream, int size, const std::map<int, XrefEntry>& base_entries, std::optional<long long> prev,
              std::string_view trailer_entries, int stream_number);

  const std::map<int, XrefEntry>& entries() const { return entries_; }
  std::string& out() { return out_; }

 private:
  std::string& out_;
  size_t base_;
  std::map<int, XrefEntry> entries_;
};

// Serialises a dictionary from its current state, each value with unparse()
// (references stay "N G R" and are never resolved), with keys replaced by
// already serialised values and keys removed.
std::string serialize_dict(QPDFObjectHandle dict, const std::map<std::string, std::string>& replace,
                           const std::set<std::string>& remove = {});
// Serialises an array with further serialised items appended.
std::string serialize_array(QPDFObjectHandle array, std::string_view extra_items);
// Whether `s` holds a "#" that does not open a two-digit escape (a name qpdf
// read leniently).
bool has_stray_hash(std::string_view s);
// The name as qpdf holds it ("/Name", escapes kept) written validly: a stray
// "#" becomes "#23", and what qpdf would write otherwise stays as it writes it.
std::string valid_name(const std::string& name);

// The trailer entries a new section carries over from `trailer`: every key
// but the section's own (/Size, /Prev, /XRefStm, /Type, /W, /Index, /Length,
// /Filter, /DecodeParms), names written validly (a direct value holding a
// stray "#" elsewhere is dropped), /Root naming `root`, and /ID with its first
// string kept and a new second one.
std::string carried_trailer_entries(QPDFObjectHandle trailer, QPDFObjGen root);
// "N G R"
std::string ref(QPDFObjGen og);
// zlib compression for /FlateDecode streams.
std::string deflate_bytes(std::string_view data);

}  // namespace quelvar::pdf
