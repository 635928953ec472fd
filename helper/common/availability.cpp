/*
 * Holds the process-wide layer flags, all false until set_availability() replaces the whole set.
 */
#include "helper/common/availability.hpp"

namespace quelvar::common {

namespace {
Availability g_availability;
}  // namespace

const Availability& availability() { return g_availability; }
void set_availability(const Availability& a) { g_availability = a; }

}  // namespace quelvar::common
