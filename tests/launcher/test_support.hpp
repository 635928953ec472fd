// Small helpers shared by the launcher tests.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

namespace quelvar::test {

namespace fs = std::filesystem;

// A fresh folder removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    // Two random numbers keep test processes that run at the same time out of each other's
    // folders.
    path_ = fs::temp_directory_path() / ("quelvar-launcher-test-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
#ifndef _WIN32
    // Replaces the mode instead of adding to it, so only the owner has access whatever the umask
    // was.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::replace);
#endif
  }
  ~TempDir() {
    std::error_code ec;
    // The overload with an error code does not throw, which matters in a destructor; a folder that
    // cannot be removed is left behind.
    fs::remove_all(path_, ec);
  }
  // A copy would remove the same folder a second time, while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

// An empty optional means the file could not be opened; an existing but empty file gives an empty
// string.
inline std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void set_env(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  setenv(name, value.c_str(), 1);
#endif
}

inline void unset_env(const char* name) {
#ifdef _WIN32
  _putenv_s(name, "");
#else
  unsetenv(name);
#endif
}

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copied before the change, since setting the variable may invalidate the pointer from getenv.
    if (const char* old = std::getenv(name)) old_ = old;
    set_env(name, value);
  }
  ~ScopedEnv() {
    if (old_) set_env(name_, *old_);
    else unset_env(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive this object; a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace quelvar::test
