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

// Wipes a string, a byte vector or a fixed array when the scope ends: a
// string in its whole capacity, as wipe() above does, which then empties
// it; anything else (data() and size()) over its size, which it keeps.
// Nothing for a null pointer.
template <class T>
class WipeGuard {
 public:
  explicit WipeGuard(T& value) noexcept : value_(&value) {}
  explicit WipeGuard(T* value) noexcept : value_(value) {}
  WipeGuard(const WipeGuard&) = delete;
  WipeGuard& operator=(const WipeGuard&) = delete;
  ~WipeGuard() {
    if (value_) wipe_value(*value_);
  }

 private:
  static void wipe_value(std::string& s) noexcept { wipe(s); }
  template <class A>
  static void wipe_value(A& a) noexcept {
    wipe(a.data(), a.size());
  }
  T* value_;
};

}  // namespace quelvar::common
