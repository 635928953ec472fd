// A staged program folder for running the launcher program: the launcher
// (packaged layout) and around it a home, a runtime folder and a bin folder
// with a recording stand-in for the browser opener. The stand-in helper and
// the browser stand-in record what they were asked into files of the stage.
#pragma once
#include <signal.h>

#include <chrono>
#include <map>
#include <thread>

#include "process_runner.hpp"
#include "test_support.hpp"

namespace quelvar::test {

inline const std::string LOGIN = "https://app.quelvar.example/login";

// A program folder holding the launcher, and around it a home, a runtime
// folder and a bin folder with the browser stand-ins.
class Stage {
 public:
  explicit Stage(int port) : port_(port) {
    app_ = root_.path() / "Quelvar";
    fs::create_directories(app_);
    fs::copy_file(LAUNCHER_UNDER_TEST, app_ / "quelvar-launcher");
    for (const char* d : {"run", "home", "bin", "config"}) fs::create_directories(root_.path() / d);
    fs::permissions(root_.path() / "run", fs::perms::owner_all, fs::perm_options::replace);
    browser_standin("xdg-open");
    config(R"("server_url": "https://app.quelvar.example///")");
  }
  ~Stage() {
    // A stand-in helper left running by the test ends here.
    if (auto rec = read_file(record_file())) {
      size_t at = rec->find("pid ");
      if (at != std::string::npos) kill(std::stoi(rec->substr(at + 4)), SIGKILL);
    }
  }

  const fs::path& app() const { return app_; }
  fs::path root() const { return root_.path(); }
  int port() const { return port_; }
  fs::path record_file() const { return root_.path() / "helper-record.txt"; }
  fs::path opened_file() const { return root_.path() / "opened.txt"; }
  fs::path debounce_file() const { return root_.path() / "run" / "quelvar_last_browser_open.txt"; }

  // config.json with our port and the given extra members.
  void config(const std::string& members) {
    write_file(app_ / "config.json", "{\"helper_url\": \"http://127.0.0.1:" + std::to_string(port_) +
                                         "\", \"helper_port\": " + std::to_string(port_) +
                                         (members.empty() ? "" : ", " + members) + "}");
  }
  // The stand-in helper at `where` (relative to the root).
  void helper_at(const fs::path& where) {
    fs::create_directories((root_.path() / where).parent_path());
    fs::copy_file(FAKE_HELPER, root_.path() / where);
  }
  void browser_standin(const std::string& name) {
    write_file(root_.path() / "bin" / name, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$OPEN_RECORD\"\n");
    fs::permissions(root_.path() / "bin" / name, fs::perms::owner_all);
  }
  void remove_browser_standin(const std::string& name) { fs::remove(root_.path() / "bin" / name); }

  // A further variable for the programs the stage runs.
  void set_env(const std::string& name, const std::string& value) { extra_env_[name] = value; }

  std::map<std::string, std::string> env(const std::string& helper_mode = "ok") const {
    std::map<std::string, std::string> all = extra_env_;
    all.insert({{"PATH", (root_.path() / "bin").string()},
            {"HOME", (root_.path() / "home").string()},
            {"XDG_RUNTIME_DIR", (root_.path() / "run").string()},
            {"XDG_CONFIG_HOME", (root_.path() / "config").string()},
            {"OPEN_RECORD", opened_file().string()},
            {"FAKE_HELPER_PORT", std::to_string(port_)},
            {"FAKE_HELPER_MODE", helper_mode},
            {"FAKE_HELPER_RECORD", record_file().string()}});
    return all;
  }
  RunResult run(const std::vector<std::string>& args = {}, const std::string& helper_mode = "ok",
                double timeout = 40) const {
    std::vector<std::string> argv = {(app_ / "quelvar-launcher").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, env(helper_mode), timeout);
  }

  // Lines the browser stand-in got, after giving it a moment to run.
  std::vector<std::string> opened(double settle = 1.0) const {
    std::this_thread::sleep_for(std::chrono::duration<double>(settle));
    std::vector<std::string> lines;
    std::string text = read_file(opened_file()).value_or("");
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      lines.push_back(text.substr(start, end - start));
      start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
  }
  bool helper_started() const { return read_file(record_file()).value_or("").find("pid ") != std::string::npos; }
  bool helper_alive() const {
    auto rec = read_file(record_file());
    if (!rec || rec->find("pid ") == std::string::npos) return false;
    return process_alive(std::stoi(rec->substr(rec->find("pid ") + 4)));
  }

 private:
  TempDir root_;
  fs::path app_;
  std::map<std::string, std::string> extra_env_;
  int port_;
};

}  // namespace quelvar::test
