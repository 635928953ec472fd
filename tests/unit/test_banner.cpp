/*
 * Checks banner_lines, which turns the allowed origins, three status flags and an optional token
 * library path into banner text, one string per line.
 */
#include <gtest/gtest.h>

#include "helper/app/helper_main.hpp"

using namespace quelvar::app;

TEST(Banner, LineByLine) {
  const std::string rule = "  " + std::string(52, '=');
  auto lines = banner_lines({"http://127.0.0.1:5050", "https://app.example"}, {true, false, true},
                            std::string("/usr/lib/libeTPkcs11.so"));
  const std::vector<std::string> expected = {
      "",
      rule,
      "   Quelvar Helper Local  (puerto 5099)",
      rule,
      "   Solo acepta peticiones de:",
      "     - http://127.0.0.1:5050",
      "     - https://app.example",
      "   PKCS11 OK:    True",
      "   Crypto OK:    False",
      "   qpdf OK:      True",
      "   DLL token:   /usr/lib/libeTPkcs11.so",
      rule,
      "",
  };
  // Comparing the whole vector fixes the order, the spacing and the blank first and last lines.
  EXPECT_EQ(lines, expected);
  // The three flags start in the same column.
  for (size_t i : {7u, 8u, 9u}) EXPECT_EQ(lines[i].find_first_of("TF", 4), 17u) << lines[i];
}

TEST(Banner, NoOriginsAndNoModule) {
  auto lines = banner_lines({}, {false, false, false}, std::nullopt);
  // Without origins the two list lines go, 13 - 2 = 11, and what follows the heading moves up by
  // two.
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[4], "   Solo acepta peticiones de:");
  EXPECT_EQ(lines[5], "   PKCS11 OK:    False");
  EXPECT_EQ(lines[8], "   DLL token:   NO ENCONTRADA");
}
