// Input files of the benchmarks: mapped read-only with their pages read in
// (no copy), as the helper holds a request body, or read whole.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace quelvar::bench {

// The file's bytes; empty when it cannot be read.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Unmapped and closed when it goes.
class MappedInput {
 public:
  explicit MappedInput(const char* path) : fd_(open(path, O_RDONLY)) {
    struct stat st {};
    if (fd_ < 0 || fstat(fd_, &st) != 0 || st.st_size == 0) return;
    const size_t size = static_cast<size_t>(st.st_size);
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd_, 0);
    if (map == MAP_FAILED) return;
    map_ = map;
    size_ = size;
  }
  ~MappedInput() {
    if (map_) munmap(map_, size_);
    if (fd_ >= 0) close(fd_);
  }
  MappedInput(const MappedInput&) = delete;
  MappedInput& operator=(const MappedInput&) = delete;

  // False when the file cannot be opened or mapped, or is empty.
  bool ok() const { return map_ != nullptr; }
  std::string_view bytes() const { return {static_cast<const char*>(map_), size_}; }
  size_t size() const { return size_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  void* map_ = nullptr;
  size_t size_ = 0;
};

}  // namespace quelvar::bench
