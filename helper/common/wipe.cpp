/*
 * Clears secrets through OPENSSL_cleanse, with overloads that cover a whole container or just one
 * field inside it.
 */
#include "helper/common/wipe.hpp"

#include <openssl/crypto.h>

#include <functional>

namespace quelvar::common {

void wipe(void* data, std::size_t size) noexcept {
  if (data && size) OPENSSL_cleanse(data, size);
}

void wipe(std::string& s) noexcept {
  wipe(s.data(), s.capacity());
  s.clear();
}

void wipe(std::vector<unsigned char>& b) noexcept {
  wipe(b.data(), b.capacity());
  b.clear();
}

void wipe_within(std::string& whole, std::string_view part) noexcept {
  if (part.empty() || whole.empty()) return;
  // The built-in comparison of pointers into different objects has no specified result;
  // std::less_equal gives a total order, so an unrelated `part` is reliably recognised.
  const std::less_equal<const char*> not_after;
  const char* begin = whole.data();
  const char* end = begin + whole.size();
  if (!not_after(begin, part.data()) || !not_after(part.data() + part.size(), end)) return;
  wipe(whole.data() + (part.data() - begin), part.size());
}

}  // namespace quelvar::common
