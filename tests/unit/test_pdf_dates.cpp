// Dates written into signed PDFs: the signing time with the local zone's
// offset from UTC, and the stamp's day and time, in a fixed zone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "helper/pdfsign/pdf/pdf_text.hpp"

namespace {

void set_zone(const char* tz) {
#ifdef _WIN32
  _putenv_s("TZ", tz ? tz : "");
  _tzset();
#else
  if (tz)
    setenv("TZ", tz, 1);
  else
    unsetenv("TZ");
  tzset();
#endif
}

}  // namespace

TEST(PdfDates, LocalTimeWithItsOffsetFromUtc) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  struct Case {
    const char* tz;  // "NAMEh": h hours west of UTC, in both runtimes' syntax
    const char* pdf;
    const char* stamp;
  };
  const Case cases[] = {
      {"ART3", "D:20240315093000-03'00'", "15/03/2024 09:30"},
      {"UTC0", "D:20240315123000+00'00'", "15/03/2024 12:30"},
      {"XYZ-5:30", "D:20240315180000+05'30'", "15/03/2024 18:00"},
  };
  const std::time_t when = 1710505800;  // 2024-03-15 12:30:00 UTC
  for (const auto& c : cases) {
    set_zone(c.tz);
    EXPECT_EQ(quelvar::pdf::pdf_date(when), c.pdf) << c.tz;
    EXPECT_EQ(quelvar::pdf::stamp_date(when), c.stamp) << c.tz;
  }
  set_zone(old ? saved.c_str() : nullptr);
}
