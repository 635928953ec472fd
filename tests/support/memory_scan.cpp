/*
 * Finds byte patterns in a process by walking its mapping list and copying readable ranges out in
 * 1 MiB windows. scan_memory does the search and turns matches into hits with escaped context.
 * mappings_holding runs it for a single pattern and reduces the hits to distinct mappings, while
 * describe turns hits into report text. Nothing is shared between calls.
 */
#include "support/memory_scan.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace quelvar::testsupport {

namespace {

std::string printable(const std::string& bytes) {
  std::string out;
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    // A backslash is escaped too, as \x5c, so that a literal "\x41" in memory can't be confused
    // with an escaped byte.
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

}  // namespace

std::vector<MemoryHit> scan_memory(pid_t pid, const std::vector<Needle>& needles, size_t max_hits) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream maps(proc + "/maps");
  const int mem = open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0 || !maps) {
    if (mem >= 0) close(mem);
    return {{"cannot read", proc + "/mem", 0, std::strerror(errno)}};
  }
  size_t longest = 1;
  for (const auto& n : needles) longest = std::max(longest, n.bytes.size());
  std::vector<MemoryHit> hits;
  std::string line;
  std::vector<char> window(1 << 20);
  while (std::getline(maps, line) && hits.size() < max_hits) {
    unsigned long lo = 0, hi = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &lo, &hi, perms) != 3 || perms[0] != 'r') continue;
    if (line.find("[vvar]") != std::string::npos || line.find("[vsyscall]") != std::string::npos) continue;
    if (hi - lo > (1ul << 32)) continue;
    // `seen` holds the tail of the previous window, so that a needle across
    // a window boundary is found too; `base` is the address of seen[0].
    std::string seen;
    unsigned long base = lo;
    for (unsigned long at = lo; at < hi && hits.size() < max_hits; at += window.size()) {
      const ssize_t n = pread(mem, window.data(), std::min<unsigned long>(window.size(), hi - at), static_cast<off_t>(at));
      if (n <= 0) break;
      seen.append(window.data(), static_cast<size_t>(n));
      for (const auto& needle : needles) {
        // An empty pattern would match at every position and use up max_hits.
        if (needle.bytes.empty()) continue;
        // Resuming at pos + 1 also finds overlapping matches: "aa" in "aaa" hits at 0 and 1.
        for (size_t pos = seen.find(needle.bytes); pos != std::string::npos && hits.size() < max_hits;
             pos = seen.find(needle.bytes, pos + 1)) {
          // A hit wholly inside the carried tail was reported with the previous window.
          if (at > lo && pos + needle.bytes.size() <= at - base) continue;
          const size_t from = pos >= 24 ? pos - 24 : 0;
          hits.push_back({needle.name, line, base + pos, printable(seen.substr(from, pos - from + needle.bytes.size() + 48))});
        }
      }
      // One byte less than the longest needle is enough to complete a split match. With longest =
      // 5, 4 bytes stay, so at - base is 4 in the next window: a 3-byte match at pos 1 ends at 4
      // and is skipped, a 5-byte one at pos 0 ends at 5 and is new.
      const size_t keep = std::min(seen.size(), longest - 1);
      // Must come before the erase, since it needs the old size of seen.
      base += seen.size() - keep;
      seen.erase(0, seen.size() - keep);
    }
  }
  close(mem);
  std::fill(window.begin(), window.end(), 0);
  return hits;
}

std::vector<std::string> mappings_holding(pid_t pid, const std::string& needle) {
  std::vector<std::string> found;
  // A failed open comes back here as a mapping named /proc/<pid>/mem, so the result isn't empty
  // then.
  for (const auto& hit : scan_memory(pid, {{"needle", needle}}, 1000))
    if (std::find(found.begin(), found.end(), hit.mapping) == found.end()) found.push_back(hit.mapping);
  return found;
}

std::string describe(const std::vector<MemoryHit>& hits) {
  std::string out;
  char address[32];
  for (const auto& h : hits) {
    std::snprintf(address, sizeof address, "0x%lx", h.address);
    out += h.needle + " at " + address + " in " + h.mapping + ": " + h.context + "\n";
  }
  return out;
}

}  // namespace quelvar::testsupport
