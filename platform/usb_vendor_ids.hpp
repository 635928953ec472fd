// The present USB devices as text, for recognising a plugged token by its
// USB vendor id before any driver is installed.
#pragma once

#include <optional>
#include <string>

namespace quelvar::platform {

// Text with one line per present USB device, each holding "VID_" and the
// device's four-digit vendor id (in whatever case the system writes it).
// Nothing on any failure.
//
// Windows: the standard output of
//   powershell -NoProfile -NonInteractive -Command "Get-PnpDevice -PresentOnly
//   -ErrorAction SilentlyContinue | Where-Object { $_.InstanceId -like '*USB*' }
//   | Select-Object -ExpandProperty InstanceId"
// run without a window, its output captured, for at most 4 seconds.
// POSIX: one line "USB\VID_<idVendor>&PID_<idProduct>" per device folder of
// /sys/bus/usb/devices that has an idVendor file.
std::optional<std::string> usb_devices_text();

inline constexpr int USB_PROBE_TIMEOUT_MS = 4000;

namespace testing {
// POSIX: the folder read instead of /sys/bus/usb/devices (empty restores it).
void set_usb_devices_dir(const std::string& dir);
}  // namespace testing

}  // namespace quelvar::platform
