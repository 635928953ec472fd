// Overwriting memory that held a secret (a PIN, a content key, plaintext),
// in a way the compiler may not leave out.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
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

// Wipes a string, a byte vector, a fixed array or a container of strings
// when the scope (or the object it is a member of) ends: a string in its
// whole capacity, as wipe() above does, which then empties it; each string
// of a container so; anything else (data() and size()) over its size, which
// it keeps. Nothing for a null pointer. A member guard comes after the
// member it wipes, so that it goes first.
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
    if constexpr (std::is_same_v<typename A::value_type, std::string>) {
      for (std::string& s : a) wipe(s);
    } else {
      wipe(a.data(), a.size());
    }
  }
  T* value_;
};

// A copy of a secret field of a request body (a PIN), taken out of it: the
// field's bytes in `body` are overwritten at once, and the copy is wiped when
// it goes. An absent field is "".
class SecretCopy {
 public:
  SecretCopy(std::string& body, std::optional<std::string_view> part) : value_(part.value_or("")) {
    if (part) wipe_within(body, *part);
  }
  const std::string& value() const { return value_; }

 private:
  std::string value_;
  WipeGuard<std::string> wiped_{value_};
};

}  // namespace quelvar::common
