/*
 * Lays out a ZIP archive of uncompressed entries as a list of views and serves byte ranges of it.
 * add() writes a local header into a string of its own and lists it ahead of the caller's content;
 * finish() writes the central directory from the entries recorded on the way. Both go through
 * append_piece(), which keeps the running length and the offsets that write_range() searches. Call
 * finish() before using size() as the length of a reply, since the directory adds to it.
 */
#include "helper/pdfsign/zip_archive.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace quelvar::pdfsign {

namespace {

constexpr std::uint32_t LOCAL_HEADER = 0x04034b50;
constexpr std::uint32_t CENTRAL_HEADER = 0x02014b50;
constexpr std::uint32_t END_OF_CENTRAL = 0x06054b50;
constexpr std::uint16_t VERSION_NEEDED = 20;           // 2.0: stored entries
constexpr std::uint16_t VERSION_MADE_BY = (3 << 8) | 20;  // Unix, 2.0: the attributes below are Unix modes
constexpr std::uint16_t FLAG_UTF8 = 1 << 11;
constexpr std::uint32_t FILE_MODE = 0100644u << 16;  // regular file, rw-r--r--

void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
// Low half first, so LOCAL_HEADER comes out as the bytes 50 4b 03 04 whatever the host's byte
// order.
void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v & 0xffff));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}

// The checksum runs on from part to part, so it equals that of the parts joined; an empty list
// gives 0.
std::uint32_t crc_of(const std::vector<std::string_view>& parts) {
  uLong crc = crc32(0L, Z_NULL, 0);
  for (std::string_view part : parts) {
    // zlib takes lengths as uInt: feed large parts in slices.
    while (!part.empty()) {
      const std::size_t n = std::min<std::size_t>(part.size(), 1u << 30);
      crc = crc32(crc, reinterpret_cast<const Bytef*>(part.data()), static_cast<uInt>(n));
      part.remove_prefix(n);
    }
  }
  return static_cast<std::uint32_t>(crc);
}

}  // namespace

StoredZip::StoredZip(std::time_t modified) {
  std::tm t{};
#ifdef _WIN32
  localtime_s(&t, &modified);
#else
  localtime_r(&modified, &t);
#endif
  // MS-DOS time keeps years from 1980 and seconds in steps of two.
  const int year = std::clamp(t.tm_year + 1900, 1980, 2107);
  // Hours sit above 6 bits of minutes and 5 bits of half-seconds: 13:45:30 gives 26624 + 1440 + 15
  // = 28079.
  dos_time_ = static_cast<std::uint16_t>((t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec / 2));
  dos_date_ = static_cast<std::uint16_t>(((year - 1980) << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday);
}

// Empty pieces are left out, so starts_ is strictly increasing and no write gets a zero length.
void StoredZip::append_piece(std::string_view piece) {
  if (piece.empty()) return;
  starts_.push_back(size_);
  pieces_.push_back(piece);
  size_ += piece.size();
}

void StoredZip::add(const std::string& name, const std::vector<std::string_view>& parts) {
  if (finished_) throw std::logic_error("StoredZip: entry added after finish()");
  std::size_t content = 0;
  for (std::string_view p : parts) content += p.size();
  constexpr std::size_t MAX32 = std::numeric_limits<std::uint32_t>::max();
  // 30 is the size of the local header's fixed fields. The check comes before any member changes,
  // so a refused entry leaves the archive as it was.
  if (central_.size() >= 0xffff || name.size() > 0xffff || content > MAX32 || size_ + content + 30 + name.size() > MAX32)
    throw std::length_error("the archive would pass the limits of the ZIP format");

  // size_ is still the offset of this entry's local header here, which the central directory has
  // to record.
  Central entry{name, crc_of(parts), static_cast<std::uint32_t>(content), static_cast<std::uint32_t>(size_)};
  std::string& header = owned_.emplace_back();
  put32(header, LOCAL_HEADER);
  put16(header, VERSION_NEEDED);
  put16(header, FLAG_UTF8);
  put16(header, 0);  // stored
  put16(header, dos_time_);
  put16(header, dos_date_);
  put32(header, entry.crc);
  put32(header, entry.size);  // compressed size
  put32(header, entry.size);  // uncompressed size
  put16(header, static_cast<std::uint16_t>(name.size()));
  put16(header, 0);  // no extra field
  header += name;
  // The view is taken once the header is complete: a later append could reallocate the string and
  // leave the view dangling.
  append_piece(header);
  for (std::string_view p : parts) append_piece(p);
  central_.push_back(std::move(entry));
}

void StoredZip::finish() {
  if (finished_) return;
  finished_ = true;
  std::string& dir = owned_.emplace_back();
  const std::size_t dir_offset = size_;
  for (const Central& e : central_) {
    put32(dir, CENTRAL_HEADER);
    put16(dir, VERSION_MADE_BY);
    put16(dir, VERSION_NEEDED);
    put16(dir, FLAG_UTF8);
    put16(dir, 0);  // stored
    put16(dir, dos_time_);
    put16(dir, dos_date_);
    put32(dir, e.crc);
    put32(dir, e.size);
    put32(dir, e.size);
    put16(dir, static_cast<std::uint16_t>(e.name.size()));
    put16(dir, 0);  // extra field
    put16(dir, 0);  // comment
    put16(dir, 0);  // disk number
    put16(dir, 0);  // internal attributes
    put32(dir, FILE_MODE);
    put32(dir, e.offset);
    dir += e.name;
  }
  // Measured before the end record joins the same string, because the recorded size covers the
  // central headers alone.
  const std::size_t dir_size = dir.size();
  put32(dir, END_OF_CENTRAL);
  put16(dir, 0);  // this disk
  put16(dir, 0);  // disk of the central directory
  put16(dir, static_cast<std::uint16_t>(central_.size()));
  put16(dir, static_cast<std::uint16_t>(central_.size()));
  put32(dir, static_cast<std::uint32_t>(dir_size));
  put32(dir, static_cast<std::uint32_t>(dir_offset));
  put16(dir, 0);  // no comment
  append_piece(dir);
}

bool StoredZip::write_range(std::size_t offset, std::size_t length,
                            const std::function<bool(const char*, std::size_t)>& write) const {
  // A range starting at or past the end succeeds with nothing written; one that runs over the end
  // is cut short.
  if (offset >= size_ || length == 0) return true;
  length = std::min(length, size_ - offset);
  // The piece that holds `offset`: the last one starting at or before it.
  auto it = std::upper_bound(starts_.begin(), starts_.end(), offset);
  // The first piece starts at 0, so the subtraction cannot wrap. With pieces starting at 0 and 40,
  // offset 50 gives index 1 and 10 bytes to skip.
  std::size_t i = static_cast<std::size_t>(it - starts_.begin()) - 1;
  while (length > 0 && i < pieces_.size()) {
    const std::size_t within = offset - starts_[i];
    const std::size_t n = std::min(pieces_[i].size() - within, length);
    if (!write(pieces_[i].data() + within, n)) return false;
    offset += n;
    length -= n;
    ++i;
  }
  return true;
}

}  // namespace quelvar::pdfsign
