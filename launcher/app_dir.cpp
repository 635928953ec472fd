// The launcher's folder. Compiled into each launcher program on its own so
// that a program can be built for the packaged layout (QUELVAR_LAUNCHER_PACKAGED=1)
// while the rest of the launcher stays the same.
#include <filesystem>

#include "launcher/settings.hpp"
#include "launcher_settings.hpp"
#include "platform/self_exe.hpp"
#include "platform/utf8_path.hpp"

#ifndef QUELVAR_LAUNCHER_PACKAGED
#define QUELVAR_LAUNCHER_PACKAGED 0
#endif

namespace quelvar::launcher {

std::string app_dir() {
  if (QUELVAR_LAUNCHER_PACKAGED || build::PACKAGED) {
    std::filesystem::path exe = std::filesystem::u8path(platform::executable_path());
    std::error_code ec;
    auto resolved = std::filesystem::weakly_canonical(exe, ec);
    return platform::utf8_path((ec ? exe : resolved).parent_path());
  }
  return build::LAUNCHER_SOURCE_DIR;
}

}  // namespace quelvar::launcher
