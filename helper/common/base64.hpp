// Base64 of RFC 4648 section 4: the standard alphabet, with padding.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "helper/common/error.hpp"

namespace quelvar::common {

std::string base64_encode(std::span<const unsigned char> data);
std::string base64_encode(std::string_view data);

// The bytes of strict Base64: a length that is a multiple of 4, "=" only as
// the last one or two characters, zero padding bits, nothing outside the
// alphabet. None on anything else; `why`, when given, then says in Spanish
// what was wrong (e.g. "carácter no permitido en la posición 3").
std::optional<std::string> base64_decode(std::string_view text, std::string* why = nullptr);

// Text that is not Base64 where Base64 was required.
class Base64Error : public Error {
 public:
  using Error::Error;
  std::string_view kind() const noexcept override { return "Base64Error"; }
};

}  // namespace quelvar::common
