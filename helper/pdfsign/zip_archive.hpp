// A ZIP archive of stored (uncompressed) entries, laid out over the bytes it
// holds instead of copying them: every entry's content is a list of views
// (a signed PDF is the original from the request body and its update from
// a buffer of its own), and the archive is read back in ranges for a
// streamed reply. Only the headers and the central directory are written
// here, into small buffers of their own.
//
// Entries are stored, not deflated: signed PDFs are compressed where it
// matters already, and a stored entry's size is known before a byte is sent.
// Names are UTF-8 (general-purpose flag bit 11). The archive stays below the
// limits of the classic format (65 535 entries, 4 GiB), which the helper's
// body limit keeps far away; add() refuses what would pass them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quelvar::pdfsign {

class StoredZip {
 public:
  // `modified` is the entries' modification time (local time, as ZIP keeps it).
  explicit StoredZip(std::time_t modified);

  // Appends an entry whose content is the concatenation of `parts`. The views
  // must outlive the archive. Throws std::length_error past the format's limits.
  void add(const std::string& name, const std::vector<std::string_view>& parts);
  // Writes the central directory; no entry can be added afterwards.
  void finish();

  std::size_t size() const { return size_; }
  // Hands the archive's bytes [offset, offset + length) to `write` in pieces;
  // false as soon as `write` returns false.
  bool write_range(std::size_t offset, std::size_t length,
                   const std::function<bool(const char*, std::size_t)>& write) const;

 private:
  struct Central {
    std::string name;
    std::uint32_t crc = 0;
    std::uint32_t size = 0;
    std::uint32_t offset = 0;
  };
  void append_piece(std::string_view piece);

  std::uint16_t dos_time_ = 0, dos_date_ = 0;
  std::deque<std::string> owned_;        // headers and the central directory (never moved)
  std::vector<std::string_view> pieces_;  // the archive in order
  std::vector<std::size_t> starts_;       // offset of each piece
  std::vector<Central> central_;
  std::size_t size_ = 0;
  bool finished_ = false;
};

}  // namespace quelvar::pdfsign
