/*
 * Hides the platforms' differing time conversion calls behind one signature, so that fields() can
 * take either conversion as a parameter.
 */
#include "helper/common/local_time.hpp"

namespace quelvar::common {

namespace {

#ifdef _WIN32
// The Windows functions take the result first and the POSIX ones take it last.
void to_local(const std::time_t* when, std::tm* tm) { localtime_s(tm, when); }
void to_utc(const std::time_t* when, std::tm* tm) { gmtime_s(tm, when); }
#else
void to_local(const std::time_t* when, std::tm* tm) { localtime_r(when, tm); }
void to_utc(const std::time_t* when, std::tm* tm) { gmtime_r(when, tm); }
#endif

std::tm fields(void (*convert)(const std::time_t*, std::tm*), std::time_t when) {
  std::tm tm{};
  convert(&when, &tm);
  return tm;
}

}  // namespace

std::tm local_time(std::time_t when) { return fields(to_local, when); }
std::tm utc_time(std::time_t when) { return fields(to_utc, when); }

long utc_offset_minutes(std::time_t when) {
  std::tm tm = local_time(when);
#ifdef _WIN32
  // No tm_gmtoff: the local fields read as UTC, less the instant.
  return static_cast<long>((_mkgmtime(&tm) - when) / 60);
#else
  // The field is in seconds east of UTC: three hours behind is -10800, which gives -180.
  return tm.tm_gmtoff / 60;
#endif
}

}  // namespace quelvar::common
