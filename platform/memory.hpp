// Memory hints for large buffers.
#pragma once

#include <cstddef>

namespace quelvar::platform {

// Asks the system to back [data, data + size) with writable pages now, in
// one call, instead of one page fault at a time while the buffer is first
// written (a 50 MiB request body is 12,800 faults). A hint only: where the
// system has no such call, or refuses, nothing happens.
void prefault_for_writing(char* data, size_t size) noexcept;

}  // namespace quelvar::platform
