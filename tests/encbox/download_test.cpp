// The download name of a file in the Content-Disposition header.
#include <gtest/gtest.h>

#include "helper/http/download.hpp"

using quelvar::http::content_disposition;

// The header carries the name twice, as a quoted ASCII fallback and as filename* with
// percent-encoded UTF-8. Comparing the whole header pins both forms and their order.
TEST(DownloadName, FallbackAndPercentEncodedUtf8) {
  struct Case {
    std::string stored;
    std::string header;
  };
  // The fallback has one underscore for each non-ASCII character, not for each byte: the euro sign
  // (3 bytes) and the emoji (4) give "__", while filename* spells out all seven bytes. A quote or
  // a colon becomes an underscore in both forms, a percent sign only in the fallback. The name
  // with a NUL needs its explicit length of 10, or the string would end after "a".
  const Case cases[] = {
      {"informe.pdf", "attachment; filename=\"informe.pdf\"; filename*=UTF-8''informe.pdf"},
      {"contrato año ñ.pdf",
       "attachment; filename=\"contrato a_o _.pdf\"; filename*=UTF-8''contrato%20a%C3%B1o%20%C3%B1.pdf"},
      {"€😀.txt", "attachment; filename=\"__.txt\"; filename*=UTF-8''%E2%82%AC%F0%9F%98%80.txt"},
      {"../../x", "attachment; filename=\"x\"; filename*=UTF-8''x"},
      {"C:\\Users\\ana\\doc.pdf", "attachment; filename=\"doc.pdf\"; filename*=UTF-8''doc.pdf"},
      {"dir/", "attachment; filename=\"descarga\"; filename*=UTF-8''descarga"},
      {"..", "attachment; filename=\"descarga\"; filename*=UTF-8''descarga"},
      {"", "attachment; filename=\"descarga\"; filename*=UTF-8''descarga"},
      {"a\r\nSet-Cookie: x=1", "attachment; filename=\"aSet-Cookie_ x=1\"; filename*=UTF-8''aSet-Cookie_%20x%3D1"},
      {std::string("a\0b\x7f\xc2\x85.txt", 10), "attachment; filename=\"ab.txt\"; filename*=UTF-8''ab.txt"},
      {"\"q\" 100%.txt", "attachment; filename=\"_q_ 100_.txt\"; filename*=UTF-8''_q_%20100%25.txt"},
      {"bad\xff\xc3(.txt", "attachment; filename=\"bad(.txt\"; filename*=UTF-8''bad%28.txt"},
      {"  espacios  ", "attachment; filename=\"espacios\"; filename*=UTF-8''espacios"},
      // Never a hidden file.
      {".pdf.encbox", "attachment; filename=\"descarga.pdf.encbox\"; filename*=UTF-8''descarga.pdf.encbox"},
      {"dir/ .bashrc", "attachment; filename=\"descarga.bashrc\"; filename*=UTF-8''descarga.bashrc"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_disposition(c.stored), c.header) << c.stored;
}

// A name from a container's header is anybody's: what the user reads in the
// save dialog must be what is saved, with its real extension in sight.
TEST(DownloadName, NothingHidesTheExtension) {
  // The label is printed on failure instead of the stored name, which may hold invisible
  // characters or be a million bytes long.
  struct Case {
    std::string what, stored, header;
  };
  // Far over the limit, so the cut has to come out of the stem and leave ".pdf" whole.
  const std::string long_stem(1000000, 'a');
  const std::string cut_stem(251, 'a');  // 255 bytes with ".pdf"
  // The limit counts UTF-8 bytes: 249 letters, three two-byte ñ and ".pdf" make 259, so the stem
  // may keep 251, which is room for one ñ. Device names match in either case and with a blank
  // before the dot, but "console" is no match for "CON".
  const Case cases[] = {
      {"right-to-left override", "factura\u202Efdp.exe",
       "attachment; filename=\"facturafdp.exe\"; filename*=UTF-8''facturafdp.exe"},
      {"isolates and embeddings", "a\u2066\u202Ab\u2069.pdf",
       "attachment; filename=\"ab.pdf\"; filename*=UTF-8''ab.pdf"},
      {"zero-width space", "informe\u200B.pdf\u200B.exe",
       "attachment; filename=\"informe.pdf.exe\"; filename*=UTF-8''informe.pdf.exe"},
      {"Hangul filler", "informe.pdf\u3164\u3164.exe",
       "attachment; filename=\"informe.pdf.exe\"; filename*=UTF-8''informe.pdf.exe"},
      {"byte-order mark and soft hyphen", "\uFEFFfac\u00ADtura.pdf",
       "attachment; filename=\"factura.pdf\"; filename*=UTF-8''factura.pdf"},
      {"blanks that push the extension away", "informe.pdf" + std::string(200, ' ') + ".bat",
       "attachment; filename=\"informe.pdf .bat\"; filename*=UTF-8''informe.pdf%20.bat"},
      {"other spaces", "informe.pdf\u00A0\u2003\u3000.bat",
       "attachment; filename=\"informe.pdf .bat\"; filename*=UTF-8''informe.pdf%20.bat"},
      {"dots and blanks at the end", "informe.pdf.bat. . .",
       "attachment; filename=\"informe.pdf.bat\"; filename*=UTF-8''informe.pdf.bat"},
      {"device name", "CON", "attachment; filename=\"_CON\"; filename*=UTF-8''_CON"},
      {"device name with an extension", "nul.txt", "attachment; filename=\"_nul.txt\"; filename*=UTF-8''_nul.txt"},
      {"numbered device", "Com1 .pdf", "attachment; filename=\"_Com1 .pdf\"; filename*=UTF-8''_Com1%20.pdf"},
      {"not a device", "console.txt", "attachment; filename=\"console.txt\"; filename*=UTF-8''console.txt"},
      {"a million characters", long_stem + ".pdf",
       "attachment; filename=\"" + cut_stem + ".pdf\"; filename*=UTF-8''" + cut_stem + ".pdf"},
      {"cut on a character", std::string(249, 'a') + "\u00F1\u00F1\u00F1.pdf",
       "attachment; filename=\"" + std::string(249, 'a') + "_.pdf\"; filename*=UTF-8''" + std::string(249, 'a') +
           "%C3%B1.pdf"},
      {"emoji kept", "\U0001F600 informe.pdf",
       "attachment; filename=\"_ informe.pdf\"; filename*=UTF-8''%F0%9F%98%80%20informe.pdf"},
      {"only invisible", "\u200B\u202E", "attachment; filename=\"descarga\"; filename*=UTF-8''descarga"},
  };
  for (const auto& c : cases) {
    const std::string got = content_disposition(c.stored);
    EXPECT_EQ(got, c.header) << c.what;
    // A name of 255 bytes takes at most 255 in the fallback and 765 when each byte is escaped;
    // with 42 bytes of fixed text that is 1062, so the bound holds for any name that was cut.
    EXPECT_LT(got.size(), 1200u) << c.what;
  }
}
