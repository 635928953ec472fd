#include "platform/memory.hpp"

namespace quelvar::platform {

// Windows commits the pages of a large allocation on first touch as well;
// the faults there are cheap enough that no hint is given.
void prefault_for_writing(char*, size_t) noexcept {}

}  // namespace quelvar::platform
