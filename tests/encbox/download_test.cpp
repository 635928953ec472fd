// The download name of a file in the Content-Disposition header.
#include <gtest/gtest.h>

#include "helper/http/download.hpp"

using quelvar::core::content_disposition;

// The quoted name is the ASCII fallback: a character outside ASCII, a double quote or a percent
// sign becomes one underscore per character, not per byte. "€😀.txt" is 3 + 4 bytes before the dot
// and gives "__.txt", while filename* carries seven escapes.
TEST(DownloadName, FallbackAndPercentEncodedUtf8) {
  struct Case {
    std::string stored;
    std::string header;
  };
  // The last path component is cut first, at either slash, then trimmed, and only then checked for
  // a leading dot: "dir/ .bashrc" becomes ".bashrc" and gets the prefix. Control characters and
  // invalid UTF-8 bytes are dropped, not replaced. The explicit length 10 keeps the NUL byte
  // inside the stored name.
  const Case cases[] = {
      {"informe.pdf", "attachment; filename=\"informe.pdf\"; filename*=UTF-8''informe.pdf"},
      {"contrato año ñ.pdf", "attachment; filename=\"contrato a_o _.pdf\"; filename*=UTF-8''contrato%20a%C3%B1o%20%C3%B1.pdf"},
      {"€😀.txt", "attachment; filename=\"__.txt\"; filename*=UTF-8''%E2%82%AC%F0%9F%98%80.txt"},
      {"../../x", "attachment; filename=\"x\"; filename*=UTF-8''x"},
      {"C:\\Users\\ana\\doc.pdf", "attachment; filename=\"doc.pdf\"; filename*=UTF-8''doc.pdf"},
      {"dir/", "attachment; filename=\"descarga\"; filename*=UTF-8''descarga"},
      {"..", "attachment; filename=\"descarga\"; filename*=UTF-8''descarga"},
      {"", "attachment; filename=\"descarga\"; filename*=UTF-8''descarga"},
      {"a\r\nSet-Cookie: x=1", "attachment; filename=\"aSet-Cookie: x=1\"; filename*=UTF-8''aSet-Cookie%3A%20x%3D1"},
      {std::string("a\0b\x7f\xc2\x85.txt", 10), "attachment; filename=\"ab.txt\"; filename*=UTF-8''ab.txt"},
      {"\"q\" 100%.txt", "attachment; filename=\"_q_ 100_.txt\"; filename*=UTF-8''%22q%22%20100%25.txt"},
      {"bad\xff\xc3(.txt", "attachment; filename=\"bad(.txt\"; filename*=UTF-8''bad%28.txt"},
      {"  espacios  ", "attachment; filename=\"espacios\"; filename*=UTF-8''espacios"},
      // Never a hidden file.
      {".pdf.encbox", "attachment; filename=\"descarga.pdf.encbox\"; filename*=UTF-8''descarga.pdf.encbox"},
      {"dir/ .bashrc", "attachment; filename=\"descarga.bashrc\"; filename*=UTF-8''descarga.bashrc"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_disposition(c.stored), c.header) << c.stored;
}
