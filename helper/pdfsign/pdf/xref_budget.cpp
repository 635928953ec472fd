/*
 * Tells whether cross-reference streams claim more than the file's bytes can back. A small value
 * reader parses the dictionaries, read_chain() follows the links from the last startxref and
 * collects the streams, and EntryDecoder inflates their data piece by piece and hands each entry
 * to a callback. unbacked_xref() compares the declared total with the budget first, which needs no
 * inflating, then decodes the streams up to twice: to gather the object streams in use, and to
 * find where those stand. The collected streams are views into the caller's bytes, which must
 * outlive them. An unreadable section is skipped, not reported.
 */
#include "helper/pdfsign/pdf/xref_budget.hpp"

#include <zlib.h>

#include <array>
#include <cctype>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "helper/pdfsign/pdf/document.hpp"

namespace quelvar::pdf {

namespace {

// What qpdf holds per declared entry (the table, a placeholder object), and
// the libraries and the rest of one reading, measured with qpdf 11.3.
constexpr size_t BYTES_PER_ENTRY = 224;
constexpr size_t BASE_BYTES = size_t{48} << 20;
constexpr size_t MAX_SECTIONS = 4096;
// The outermost value is at depth 0, so 16 levels of nesting below it are read and the 17th fails;
// this bounds the recursion of value().
constexpr int MAX_DEPTH = 16;
constexpr size_t MAX_TOKENS = 4096;  // a cross-reference dictionary is small
// How many entries of one section may point into an object stream beyond its /N: with /N 100, 1124
// pass and 1125 are refused.
constexpr size_t MAX_SHARED_INDEXES = 1024;

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0'; }
bool is_delimiter(char c) {
  return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' || c == '/' ||
         c == '%';
}

// The few PDF values a cross-reference dictionary holds.
struct Value {
  // none stands for text that was read past but whose content is not kept: strings, real numbers
  // and keywords.
  enum class Type { none, integer, name, array, dictionary, reference } type = Type::none;
  // The value of an integer, or the object number of a reference, whose generation is dropped.
  long long integer = 0;
  // Kept with its leading slash and with # escapes undecoded, so lookups use keys such as "/W".
  std::string name;
  std::vector<Value> items;
  std::map<std::string, Value> keys;

  const Value* get(const std::string& key) const {
    auto it = keys.find(key);
    return it == keys.end() ? nullptr : &it->second;
  }
  // A missing key, a value of another type and a reference such as "12 0 R" all give nullopt:
  // nothing is resolved here.
  std::optional<long long> integer_at(const std::string& key) const {
    const Value* v = get(key);
    if (!v || v->type != Type::integer) return std::nullopt;
    return v->integer;
  }
};

class Reader {
 public:
  Reader(std::string_view s, size_t at) : s_(s), p_(at) {}
  size_t at() const { return p_; }

  void skip_blanks() {
    while (p_ < s_.size()) {
      if (is_space(s_[p_])) {
        ++p_;
      } else if (s_[p_] == '%') {
        while (p_ < s_.size() && s_[p_] != '\n' && s_[p_] != '\r') ++p_;
      } else {
        break;
      }
    }
  }

  // One value; nullopt when the text is not one the reader knows.
  std::optional<Value> value(int depth = 0) {
    // Both limits turn an oversized or deeply nested dictionary into a failure of the outermost
    // call, since each level passes nullopt up.
    if (depth > MAX_DEPTH || ++tokens_ > MAX_TOKENS) return std::nullopt;
    skip_blanks();
    if (p_ >= s_.size()) return std::nullopt;
    const char c = s_[p_];
    Value v;
    if (c == '/') {
      size_t start = p_++;
      while (p_ < s_.size() && !is_space(s_[p_]) && !is_delimiter(s_[p_])) ++p_;
      v.type = Value::Type::name;
      v.name = std::string(s_.substr(start, p_ - start));
      return v;
    }
    if (s_.compare(p_, 2, "<<") == 0) {
      p_ += 2;
      v.type = Value::Type::dictionary;
      for (;;) {
        skip_blanks();
        if (s_.compare(p_, 2, ">>") == 0) {
          p_ += 2;
          return v;
        }
        auto key = value(depth + 1);
        if (!key || key->type != Value::Type::name) return std::nullopt;
        auto item = value(depth + 1);
        if (!item) return std::nullopt;
        // A key given twice keeps its last value.
        v.keys[key->name] = std::move(*item);
      }
    }
    if (c == '[') {
      ++p_;
      v.type = Value::Type::array;
      for (;;) {
        skip_blanks();
        if (p_ < s_.size() && s_[p_] == ']') {
          ++p_;
          return v;
        }
        auto item = value(depth + 1);
        if (!item) return std::nullopt;
        v.items.push_back(std::move(*item));
      }
    }
    if (c == '(') return literal_string();
    if (c == '<') {
      size_t end = s_.find('>', p_);
      if (end == std::string_view::npos) return std::nullopt;
      p_ = end + 1;
      return v;
    }
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.') {
      auto n = number();
      if (!n) return v;  // a real number: nothing the reader needs
      // "N G R" is a reference.
      const size_t back = p_;
      // Looks ahead for a generation and an R; in "[1 2 3]" the 2 is read on trial and p_ goes
      // back to just after the 1.
      skip_blanks();
      if (p_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[p_]))) {
        auto g = number();
        skip_blanks();
        if (g && p_ < s_.size() && s_[p_] == 'R' &&
            (p_ + 1 == s_.size() || is_space(s_[p_ + 1]) || is_delimiter(s_[p_ + 1]))) {
          ++p_;
          v.type = Value::Type::reference;
          v.integer = *n;
          return v;
        }
      }
      p_ = back;
      v.type = Value::Type::integer;
      v.integer = *n;
      return v;
    }
    // A keyword (true, false, null).
    size_t start = p_;
    while (p_ < s_.size() && !is_space(s_[p_]) && !is_delimiter(s_[p_])) ++p_;
    // A stray delimiter such as ')' consumes nothing and is refused, as an array loop would
    // otherwise read it again and again.
    if (p_ == start) return std::nullopt;
    return v;
  }

  // Matches by prefix, so "obj<<" is accepted without a blank; on a mismatch only the blanks are
  // consumed.
  bool keyword(std::string_view word) {
    skip_blanks();
    if (s_.compare(p_, word.size(), word) != 0) return false;
    p_ += word.size();
    return true;
  }

 private:
  // An integer; nullopt (the text consumed) for a real number.
  std::optional<long long> number() {
    bool negative = false;
    if (s_[p_] == '-' || s_[p_] == '+') negative = s_[p_++] == '-';
    long long n = 0;
    bool digits = false, real = false;
    while (p_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[p_])) || s_[p_] == '.')) {
      if (s_[p_] == '.') {
        real = true;
      } else if (!real) {
        digits = true;
        if (n > (std::numeric_limits<long long>::max() - 9) / 10) real = true;  // too large: not an integer we use
        else n = n * 10 + (s_[p_] - '0');
      }
      ++p_;
    }
    if (real || !digits) return std::nullopt;
    return negative ? -n : n;
  }

  // Parentheses nest and a backslash hides the next character: in "(a(b)\))" open goes 1, 2, 1,
  // the escaped ')' is passed over, and the last one brings it to 0.
  std::optional<Value> literal_string() {
    int open = 0;
    for (; p_ < s_.size(); ++p_) {
      if (s_[p_] == '\\') {
        ++p_;
      } else if (s_[p_] == '(') {
        ++open;
      } else if (s_[p_] == ')' && --open == 0) {
        ++p_;
        return Value{};
      }
    }
    return std::nullopt;
  }

  std::string_view s_;
  size_t p_;
  size_t tokens_ = 0;
};

// "N G obj" at `at` (after blanks): the object number and where its value
// starts.
std::optional<std::pair<long long, size_t>> object_at(std::string_view bytes, size_t at) {
  Reader r(bytes, at);
  auto num = r.value();
  auto gen = num ? r.value() : std::nullopt;
  if (!num || !gen || num->type != Value::Type::integer || gen->type != Value::Type::integer || !r.keyword("obj"))
    return std::nullopt;
  return std::make_pair(num->integer, r.at());
}

// One cross-reference stream, as its dictionary declares it.
struct XrefStream {
  std::array<int, 3> widths{};
  std::vector<std::pair<long long, long long>> subsections;  // first, count
  size_t declared = 0;
  std::string_view data;  // as stored
  bool flate = false;
  // False when the filter or predictor is one EntryDecoder does not handle; the stream's declared
  // entries still count against the budget.
  bool decodable = false;
  long long predictor = 1;
  long long columns = 1;
};

std::optional<XrefStream> read_xref_stream(std::string_view bytes, const Value& dict, size_t after_dict) {
  XrefStream x;
  const Value* w = dict.get("/W");
  if (!w || w->type != Value::Type::array || w->items.size() != 3) return std::nullopt;
  for (size_t i = 0; i < 3; ++i) {
    if (w->items[i].type != Value::Type::integer || w->items[i].integer < 0 || w->items[i].integer > 8)
      return std::nullopt;
    x.widths[i] = static_cast<int>(w->items[i].integer);
  }
  auto size = dict.integer_at("/Size");
  if (!size || *size < 0) return std::nullopt;
  const Value* index = dict.get("/Index");
  // /Index [0 3 10 2] gives objects 0 to 2 and 10 to 11, five declared entries. Without a usable
  // array of pairs the section is one run from 0 to /Size - 1.
  if (index && index->type == Value::Type::array && index->items.size() % 2 == 0) {
    for (size_t i = 0; i < index->items.size(); i += 2) {
      const Value &first = index->items[i], &count = index->items[i + 1];
      if (first.type != Value::Type::integer || count.type != Value::Type::integer || first.integer < 0 ||
          count.integer < 0)
        return std::nullopt;
      x.subsections.emplace_back(first.integer, count.integer);
    }
  } else {
    x.subsections.emplace_back(0, *size);
  }
  for (auto& [first, count] : x.subsections) {
    (void)first;
    const auto n = static_cast<unsigned long long>(count);
    if (n > std::numeric_limits<size_t>::max() - x.declared) return std::nullopt;
    x.declared += static_cast<size_t>(n);
  }
  // The stream's data: /Length when it is a number that fits, else up to
  // "endstream".
  Reader r(bytes, after_dict);
  if (!r.keyword("stream")) return std::nullopt;
  size_t begin = r.at();
  // Skips one line end and no more: skip_blanks() would also eat leading data bytes that happen to
  // be zero or blank.
  if (begin < bytes.size() && bytes[begin] == '\r') ++begin;
  if (begin < bytes.size() && bytes[begin] == '\n') ++begin;
  auto length = dict.integer_at("/Length");
  // A /Length given as a reference is not an integer here and takes the endstream search instead.
  if (length && *length >= 0 && static_cast<unsigned long long>(*length) <= bytes.size() - begin) {
    x.data = bytes.substr(begin, static_cast<size_t>(*length));
  } else {
    size_t end = bytes.find("endstream", begin);
    if (end == std::string_view::npos) return std::nullopt;
    x.data = bytes.substr(begin, end - begin);
  }
  const Value* filter = dict.get("/Filter");
  const Value* parms = dict.get("/DecodeParms");
  if (filter && filter->type == Value::Type::array && filter->items.size() == 1) filter = &filter->items[0];
  if (parms && parms->type == Value::Type::array && parms->items.size() == 1) parms = &parms->items[0];
  x.flate = filter && filter->type == Value::Type::name && (filter->name == "/FlateDecode" || filter->name == "/Fl");
  x.decodable = !filter || x.flate;
  if (parms && parms->type == Value::Type::dictionary) {
    x.predictor = parms->integer_at("/Predictor").value_or(1);
    x.columns = parms->integer_at("/Columns").value_or(1);
    const long long colors = parms->integer_at("/Colors").value_or(1);
    const long long bits = parms->integer_at("/BitsPerComponent").value_or(8);
    // The PNG decoding below works on one byte per pixel, so other colours or depths are left
    // undecoded, as is predictor 2.
    if (colors != 1 || bits != 8 || x.columns < 1 || x.columns > 64 || (x.predictor != 1 && x.predictor < 10))
      x.decodable = false;
  }
  return x;
}

// Decodes the fields of each entry, in order, until the stream's data or
// its declared entries end; `entry(type, field 2, field 3)` returns false to
// stop.
class EntryDecoder {
 public:
  // Keeps a reference to the stream, which must outlive the decoder, and a copy of the callback.
  EntryDecoder(const XrefStream& x, const std::function<bool(long long, long long, long long)>& entry)
      : x_(x), entry_(entry), left_(x.declared), columns_(static_cast<size_t>(x.columns)), previous_(columns_, 0) {
    entry_size_ = static_cast<size_t>(x.widths[0] + x.widths[1] + x.widths[2]);
  }

  void run() {
    if (!x_.decodable || entry_size_ == 0 || left_ == 0) return;
    const auto* in = reinterpret_cast<const unsigned char*>(x_.data.data());
    if (!x_.flate) return decoded(in, x_.data.size());
    if (x_.data.size() > std::numeric_limits<uInt>::max()) return;
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return;
    std::array<unsigned char, 65536> out{};
    z.next_in = const_cast<unsigned char*>(in);
    z.avail_in = static_cast<uInt>(x_.data.size());
    int status = Z_OK;
    // A full output buffer may mean more is waiting inside zlib even with the input used up.
    // Whatever came out before an error has already been decoded.
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      status = inflate(&z, Z_NO_FLUSH);
      decoded(out.data(), out.size() - z.avail_out);
    } while (status == Z_OK && !stopped_ && (z.avail_in > 0 || z.avail_out == 0));
    inflateEnd(&z);
  }

 private:
  // Chunks may end anywhere: row_ and pending_ carry a partial row or entry over to the next call.
  // With columns 5 a row takes 6 bytes, the filter byte first.
  void decoded(const unsigned char* p, size_t n) {
    if (x_.predictor < 10) return entry_bytes(p, n);
    for (size_t i = 0; i < n && !stopped_; ++i) {
      row_.push_back(p[i]);
      if (row_.size() < columns_ + 1) continue;
      unprediced_row();
      entry_bytes(previous_.data(), columns_);
      row_.clear();
    }
  }

  // PNG filters, one byte per pixel: the decoded row replaces `previous_`.
  void unprediced_row() {
    const unsigned char filter = row_[0];
    std::vector<unsigned char> current(columns_);
    for (size_t k = 0; k < columns_; ++k) {
      const int raw = row_[k + 1];
      // left comes from the row being decoded, up and up_left from the finished row above; left
      // and up_left are 0 in the first column.
      const int left = k > 0 ? current[k - 1] : 0, up = previous_[k], up_left = k > 0 ? previous_[k - 1] : 0;
      int value = raw;
      if (filter == 1) {
        value += left;
      } else if (filter == 2) {
        value += up;
      } else if (filter == 3) {
        value += (left + up) / 2;
      } else if (filter == 4) {
        // The Paeth choice, ties going to left, then up: with left 10, up 20 and up_left 15 the
        // guess is 15, the distances are 5, 5 and 0, and up_left is added.
        const int guess = left + up - up_left;
        const int pa = std::abs(guess - left), pb = std::abs(guess - up), pc = std::abs(guess - up_left);
        value += (pa <= pb && pa <= pc) ? left : (pb <= pc ? up : up_left);
      }
      current[k] = static_cast<unsigned char>(value);
    }
    previous_.swap(current);
  }

  void entry_bytes(const unsigned char* p, size_t n) {
    for (size_t i = 0; i < n && !stopped_; ++i) {
      pending_.push_back(p[i]);
      if (pending_.size() < entry_size_) continue;
      // A type field of width 0 means type 1; the other fields default to 0.
      long long field[3] = {x_.widths[0] == 0 ? 1 : 0, 0, 0};
      size_t at = 0;
      for (size_t k = 0; k < 3; ++k) {
        if (x_.widths[k] == 0) continue;
        long long v = 0;
        for (int b = 0; b < x_.widths[k]; ++b) v = (v << 8) | pending_[at++];
        field[k] = v;
      }
      pending_.clear();
      const bool more = entry_(field[0], field[1], field[2]);
      // left_ goes down for every entry, so bytes after the declared ones are ignored even if they
      // would form more.
      if (--left_ == 0 || !more) stopped_ = true;
    }
  }

  const XrefStream& x_;
  std::function<bool(long long, long long, long long)> entry_;
  size_t left_;
  size_t entry_size_ = 0;
  // Must stay declared before previous_, whose size is initialised from it.
  size_t columns_;
  std::vector<unsigned char> previous_, row_, pending_;
  bool stopped_ = false;
};

// The sections of the chain, newest first.
struct Chain {
  std::vector<XrefStream> streams;
  size_t declared = 0;
};

std::optional<Chain> read_chain(std::string_view bytes) {
  const FileTail tail = read_file_tail(bytes);
  if (tail.startxref < 0) return std::nullopt;
  Chain chain;
  std::vector<long long> todo{tail.startxref};
  std::set<long long> seen;
  while (!todo.empty() && seen.size() < MAX_SECTIONS) {
    const long long offset = todo.back();
    todo.pop_back();
    // seen ends chains whose /Prev leads back to an offset already visited, and its size is what
    // MAX_SECTIONS limits.
    if (offset < 0 || static_cast<unsigned long long>(offset) >= bytes.size() || !seen.insert(offset).second) continue;
    Reader r(bytes, static_cast<size_t>(offset));
    std::optional<Value> dict;
    if (r.keyword("xref")) {
      // The rows of a classic table are not read: they add nothing to the declared count and give
      // no object offsets.
      const size_t trailer = bytes.find("trailer", r.at());
      if (trailer == std::string_view::npos) continue;
      Reader t(bytes, trailer + 7);
      dict = t.value();
      if (!dict || dict->type != Value::Type::dictionary) continue;
      if (auto stm = dict->integer_at("/XRefStm")) todo.push_back(*stm);
    } else if (auto obj = object_at(bytes, static_cast<size_t>(offset))) {
      Reader d(bytes, obj->second);
      dict = d.value();
      if (!dict || dict->type != Value::Type::dictionary) continue;
      const Value* type = dict->get("/Type");
      if (!type || type->type != Value::Type::name || type->name != "/XRef") continue;
      auto stream = read_xref_stream(bytes, *dict, d.at());
      if (!stream) continue;
      // Saturates instead of wrapping, so a huge total still exceeds the budget.
      chain.declared += std::min(stream->declared, std::numeric_limits<size_t>::max() - chain.declared);
      chain.streams.push_back(std::move(*stream));
    } else {
      continue;
    }
    if (auto prev = dict->integer_at("/Prev")) todo.push_back(*prev);
  }
  return chain;
}

}  // namespace

// An empty file gets 224694 entries, one of 1 MiB 234057: (2097152 + 50331648) / 224.
size_t xref_entry_budget(size_t size) { return (2 * size + BASE_BYTES) / BYTES_PER_ENTRY; }

std::string unbacked_xref(std::string_view bytes) {
  auto chain = read_chain(bytes);
  if (!chain) return {};
  const size_t budget = xref_entry_budget(bytes.size());
  // Done before any decoding, so the total alone settles it and the passes below stay within the
  // budget.
  if (chain->declared > budget)
    return "its cross-reference streams declare " + std::to_string(chain->declared) + " entries, more than " +
           std::to_string(budget) + " that " + std::to_string(bytes.size()) + " bytes could hold";
  // Compressed entries against their object streams' /N: per section, none
  // at an index beyond the objects a stream holds, and not many more entries
  // into one stream than it holds objects.
  struct Use {
    size_t count = 0;
    long long highest_index = -1;
  };
  std::vector<std::map<long long, Use>> uses(chain->streams.size());
  std::map<long long, long long> stream_offsets;  // object stream -> offset (newest section first)
  for (size_t i = 0; i < chain->streams.size(); ++i) {
    EntryDecoder(chain->streams[i], [&](long long type, long long f2, long long f3) {
      if (type == 2) {
        if (uses[i].size() >= budget) return false;
        Use& u = uses[i][f2];
        ++u.count;
        u.highest_index = std::max(u.highest_index, f3);
      }
      return true;
    }).run();
    // emplace leaves a number already noted alone; -1 marks an offset still to be found.
    for (auto& [number, use] : uses[i]) stream_offsets.emplace(number, -1);
  }
  if (stream_offsets.empty()) return {};
  for (size_t i = 0; i < chain->streams.size(); ++i) {
    const XrefStream& x = chain->streams[i];
    size_t sub = 0;
    long long number = x.subsections.empty() ? 0 : x.subsections[0].first;
    long long left_in_sub = x.subsections.empty() ? 0 : x.subsections[0].second;
    EntryDecoder(x, [&](long long type, long long f2, long long) {
      // Keeps number in step with the entries, passing over empty subsections: /Index [0 3 10 2]
      // numbers them 0, 1, 2, 10, 11.
      while (left_in_sub == 0 && ++sub < x.subsections.size()) {
        number = x.subsections[sub].first;
        left_in_sub = x.subsections[sub].second;
      }
      // Offsets can be filled only now that the first pass has named every object stream, since
      // the entry that places one may come earlier than those that use it. The first one found
      // stays.
      if (type == 1) {
        auto it = stream_offsets.find(number);
        if (it != stream_offsets.end() && it->second < 0) it->second = f2;
      }
      ++number;
      --left_in_sub;
      return true;
    }).run();
  }
  for (size_t i = 0; i < uses.size(); ++i) {
    for (auto& [number, use] : uses[i]) {
      const long long offset = stream_offsets[number];
      // An object stream that no cross-reference stream places still has -1 and is passed over.
      if (offset < 0 || static_cast<unsigned long long>(offset) >= bytes.size()) continue;
      auto obj = object_at(bytes, static_cast<size_t>(offset));
      if (!obj || obj->first != number) continue;
      Reader d(bytes, obj->second);
      auto dict = d.value();
      if (!dict || dict->type != Value::Type::dictionary) continue;
      // Valid indexes run from 0 to /N - 1, so with /N 100 an entry at index 100 is refused.
      auto n = dict->integer_at("/N");
      if (!n) continue;
      // A few entries sharing an index are a writer's slip that qpdf reads
      // past; thousands are not objects at all.
      if (*n < 0 || use.count > static_cast<unsigned long long>(*n) + MAX_SHARED_INDEXES || use.highest_index >= *n)
        return "its cross-reference stream puts " + std::to_string(use.count) + " objects, up to index " +
               std::to_string(use.highest_index) + ", into object stream " + std::to_string(number) + ", which holds " +
               std::to_string(*n);
    }
  }
  return {};
}

}  // namespace quelvar::pdf
