// Ending the process at once: no exit handlers, no static destructors, no
// module finalisation (some PKCS#11 modules crash when finalised from exit
// handlers).
#pragma once

namespace quelvar::platform {

[[noreturn]] void immediate_exit(int code);

}  // namespace quelvar::platform
