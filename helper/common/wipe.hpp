// Overwriting memory that held a secret (a PIN, a content key, plaintext),
// in a way the compiler may not leave out.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quelvar::common {

void wipe(void* data, std::size_t size) noexcept;

// The whole storage of the string or vector (its capacity, so that what a
// shorter value left behind goes too), which is then emptied.
void wipe(std::string& s) noexcept;
void wipe(std::vector<unsigned char>& b) noexcept;

// Overwrites the bytes of `part` when it lies inside `whole` (a field of a
// request body, say); anything else is left alone.
void wipe_within(std::string& whole, std::string_view part) noexcept;

}  // namespace quelvar::common
