// Looking for secrets in another process's memory: every readable mapping
// (which includes every writable one) read through /proc/<pid>/mem.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace quelvar::testsupport {

// One thing to look for: a name for the report and its exact bytes.
struct Needle {
  std::string name;
  std::string bytes;
};

// Where a needle was found: the line of /proc/<pid>/maps, the address, and
// the bytes around it (printable as they are, others as \xNN).
struct MemoryHit {
  std::string needle;
  std::string mapping;
  unsigned long address = 0;
  std::string context;
};

// The thread stacks of a process, each a line of /proc/<pid>/maps with what
// it is: the main thread's ([stack]), the mapping that holds a live
// thread's stack pointer, and every anonymous writable mapping right above
// a guard page (the stacks that the system keeps from ended threads for
// threads to come, and those of live threads not in a system call).
struct ThreadStack {
  std::string mapping;
  std::string whose;  // "the main thread", "thread 1234", "a thread's (kept or running)"
};
std::vector<ThreadStack> thread_stacks(pid_t pid);

// Every occurrence of every needle (at most `max_hits` in all), in every
// readable mapping: the heaps, every thread stack (a hit there names whose),
// the data of the program and its libraries. Mappings that
// cannot be read ([vvar], [vsyscall]) and reservations over 4 GiB (sanitizer
// shadow) are left out. A failure to open the process's memory is reported
// as a hit named "cannot read", so that it never passes for a clean scan.
std::vector<MemoryHit> scan_memory(pid_t pid, const std::vector<Needle>& needles, size_t max_hits = 20);

// The mappings of a process that hold `needle`.
std::vector<std::string> mappings_holding(pid_t pid, const std::string& needle);

// One line per hit, for a failure message.
std::string describe(const std::vector<MemoryHit>& hits);

}  // namespace quelvar::testsupport
