// Calendar fields of an instant, on every system through one function.
#pragma once

#include <ctime>

namespace quelvar::common {

// The instant in the local time zone.
std::tm local_time(std::time_t when);
// The instant in UTC.
std::tm utc_time(std::time_t when);
// How far the local time zone is ahead of UTC at that instant, in minutes.
long utc_offset_minutes(std::time_t when);

}  // namespace quelvar::common
