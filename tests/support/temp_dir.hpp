// Temporary folders, scoped environment variables and whole-file I/O for tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelvar::testsupport {

// A fresh folder under $TMPDIR (or /tmp), removed with its contents when the
// object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(std::string_view name) const;

 private:
  std::string path_;
};

// Sets (or, with nullopt, unsets) an environment variable for the object's
// lifetime and puts the previous state back afterwards. Child processes
// started meanwhile inherit it. Not for use while other threads read the
// environment.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

std::string read_file(const std::string& path);             // throws when unreadable
std::vector<unsigned char> read_bytes(const std::string& path);
void write_file(const std::string& path, std::string_view content, unsigned mode = 0600);
std::string to_base64(const std::vector<unsigned char>& bytes);
std::string to_hex(const std::vector<unsigned char>& bytes);  // lower case

}  // namespace quelvar::testsupport
