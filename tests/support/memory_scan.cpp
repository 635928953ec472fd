/*
 * Searches another process's memory for given byte strings while that process keeps running.
 * scan_memory() walks /proc/<pid>/maps, reads each readable mapping in windows and turns matches
 * into hits; thread_stacks() supplies the labels for mappings that are stacks. mappings_holding()
 * and describe() only reshape such hits. The maps are read separately for labels and for the scan,
 * so a mapping that changes in between may lack its label, and the result is no single frozen
 * picture.
 */
#include "support/memory_scan.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quelvar::testsupport {

namespace {

std::string printable(const std::string& bytes) {
  std::string out;
  for (char ch : bytes) {
    // Without the unsigned cast a byte such as 0xff could be negative and print as ffffffff. The
    // backslash is escaped as well, to \x5c, so an escape in the output is unambiguous.
    const auto c = static_cast<unsigned char>(ch);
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

// `lo` is the first address and `hi` the one after the last. The whole line is kept because
// scan_memory() matches stacks by its text.
struct Mapping {
  unsigned long lo = 0, hi = 0;
  std::string perms, line;
  bool anonymous = false;
};

std::vector<Mapping> mappings_of(const std::string& proc) {
  std::vector<Mapping> out;
  std::ifstream maps(proc + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    Mapping m;
    char perms[5] = {};
    unsigned long offset = 0;
    char dev[16] = {};
    unsigned long inode = 0;
    int path_at = 0;
    // %n is not counted in sscanf's result, so six means that all fields up to the inode were
    // read. path_at is then where a name would start; "[heap]" has inode 0 but a name, and so is
    // not anonymous.
    if (std::sscanf(line.c_str(), "%lx-%lx %4s %lx %15s %lu %n", &m.lo, &m.hi, perms, &offset, dev, &inode, &path_at) <
        6)
      continue;
    m.perms = perms;
    m.line = line;
    m.anonymous =
        inode == 0 && (path_at == 0 || line.find_first_not_of(' ', static_cast<size_t>(path_at)) == std::string::npos);
    out.push_back(m);
  }
  return out;
}

// The stack pointer of each live thread that waits in a system call
// (/proc/<pid>/task/<tid>/syscall: the number, six arguments, then the
// stack pointer and the program counter).
std::vector<std::pair<pid_t, unsigned long>> stack_pointers(const std::string& proc) {
  std::vector<std::pair<pid_t, unsigned long>> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(proc + "/task", ec)) {
    std::ifstream f(task.path() / "syscall");
    std::string text;
    // A thread may end between the listing and this read; it is then skipped.
    if (!std::getline(f, text)) continue;
    std::istringstream words(text);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    // Nine words are the number, six arguments, stack pointer and program counter, which puts the
    // stack pointer at w[7].
    if (w.size() < 9) continue;  // "running", or no system call
    out.emplace_back(static_cast<pid_t>(std::stol(task.path().filename().string())), std::stoul(w[7], nullptr, 16));
  }
  return out;
}

}  // namespace

std::vector<ThreadStack> thread_stacks(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const auto maps = mappings_of(proc);
  const auto sps = stack_pointers(proc);
  std::vector<ThreadStack> out;
  for (size_t i = 0; i < maps.size(); ++i) {
    const Mapping& m = maps[i];
    if (m.perms.substr(0, 2) != "rw") continue;
    std::string whose;
    if (m.line.find("[stack]") != std::string::npos) whose = "the main thread";
    for (const auto& [tid, sp] : sps)
      if (sp >= m.lo && sp < m.hi && whose.empty()) whose = "thread " + std::to_string(tid);
    // The weakest evidence comes last: this guess is made only when neither the name nor a stack
    // pointer has settled whose mapping it is. The inaccessible mapping must end exactly where
    // this one starts.
    if (whose.empty() && m.anonymous && i > 0 && maps[i - 1].hi == m.lo && maps[i - 1].perms.substr(0, 3) == "---")
      whose = "a thread's (kept or running)";
    if (!whose.empty()) out.push_back({m.line, whose});
  }
  return out;
}

std::vector<MemoryHit> scan_memory(pid_t pid, const std::vector<Needle>& needles, size_t max_hits) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream maps(proc + "/maps");
  const int mem = open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0 || !maps) {
    if (mem >= 0) close(mem);
    return {{"cannot read", proc + "/mem", 0, std::strerror(errno)}};
  }
  // Starting at 1 keeps `longest - 1` from wrapping around when there are no needles or only empty
  // ones.
  size_t longest = 1;
  for (const auto& n : needles) longest = std::max(longest, n.bytes.size());
  const auto stacks = thread_stacks(pid);
  std::vector<MemoryHit> hits;
  std::string line;
  std::vector<char> window(1 << 20);
  while (std::getline(maps, line) && hits.size() < max_hits) {
    unsigned long lo = 0, hi = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &lo, &hi, perms) != 3 || perms[0] != 'r') continue;
    if (line.find("[vvar]") != std::string::npos || line.find("[vsyscall]") != std::string::npos) continue;
    if (hi - lo > (1ul << 32)) continue;
    std::string where = line;
    for (const auto& st : stacks)
      if (st.mapping == line) where += "  <- the stack of " + st.whose;
    // `seen` holds the tail of the previous window, so that a needle across
    // a window boundary is found too; `base` is the address of seen[0].
    std::string seen;
    unsigned long base = lo;
    for (unsigned long at = lo; at < hi && hits.size() < max_hits; at += window.size()) {
      const ssize_t n = pread(mem, window.data(), std::min<unsigned long>(window.size(), hi - at), static_cast<off_t>(at));
      // Ends this mapping only; the scan goes on with the next line of maps.
      if (n <= 0) break;
      seen.append(window.data(), static_cast<size_t>(n));
      for (const auto& needle : needles) {
        // An empty string is found at every position and would use up max_hits.
        if (needle.bytes.empty()) continue;
        // Moving on by one byte also finds overlapping matches: "aa" in "aaa" gives two.
        for (size_t pos = seen.find(needle.bytes); pos != std::string::npos && hits.size() < max_hits;
             pos = seen.find(needle.bytes, pos + 1)) {
          // A hit wholly inside the carried tail was reported with the previous window.
          if (at > lo && pos + needle.bytes.size() <= at - base) continue;
          // The context is up to 24 bytes before the needle and 48 after it: a match at 100 starts
          // at 76, one at 10 starts at 0.
          const size_t from = pos >= 24 ? pos - 24 : 0;
          hits.push_back(
              {needle.name, where, base + pos, printable(seen.substr(from, pos - from + needle.bytes.size() + 48))});
        }
      }
      // One byte less than the longest needle is enough. With 16 bytes as the longest, 15 are
      // kept: a split needle is completed by the next window, while a 4-byte one lying within
      // those 15 is not reported again.
      const size_t keep = std::min(seen.size(), longest - 1);
      base += seen.size() - keep;
      seen.erase(0, seen.size() - keep);
    }
  }
  close(mem);
  std::fill(window.begin(), window.end(), 0);
  return hits;
}

// Each mapping is named once, in the order of its first hit, with any stack label attached. If the
// memory cannot be opened, the result holds the path of the mem file and is not empty.
std::vector<std::string> mappings_holding(pid_t pid, const std::string& needle) {
  std::vector<std::string> found;
  for (const auto& hit : scan_memory(pid, {{"needle", needle}}, 1000))
    if (std::find(found.begin(), found.end(), hit.mapping) == found.end()) found.push_back(hit.mapping);
  return found;
}

// An empty list gives an empty string. The context has its newlines escaped already, so a hit's
// found bytes cannot break its line.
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
