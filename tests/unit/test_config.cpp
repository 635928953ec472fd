/*
 * Checks how the helper finds its configuration and works out which origins it accepts. Tree
 * builds a throwaway pair of folders, load_capturing loads from it and keeps what was printed, and
 * the tables compare both results. The origin tests pass the loaded settings, the environment
 * value and the deployed value as plain arguments, so no real environment is touched. The last
 * test uses a list held outside the tests, which it sets before asking.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "helper/http/config.hpp"

namespace fs = std::filesystem;
using namespace quelvar::core;

namespace {

// A temporary folder with "program" and its sibling "installer", removed when the object goes out
// of scope. The loader is given just the program path, so it has to reach the installer folder
// from there.
struct Tree {
  fs::path root;
  Tree() {
    // The random number keeps trees of parallel or earlier runs apart.
    root = fs::temp_directory_path() / ("quelvar-config-" + std::to_string(std::random_device{}()));
    fs::create_directories(root / "program");
    fs::create_directories(root / "installer");
  }
  ~Tree() { fs::remove_all(root); }
  // The stream is a temporary, so the file is flushed and closed at the end of the statement,
  // before the loader opens it. Binary mode writes the text byte for byte.
  void write(const fs::path& rel, const std::string& text) const { std::ofstream(root / rel, std::ios::binary) << text; }
  fs::path program() const { return root / "program"; }
};

// Capture has to start before the load and end after it, since the failure line goes to standard
// output and not into the returned value.
nlohmann::json load_capturing(const fs::path& folder, std::string& out) {
  testing::internal::CaptureStdout();
  auto cfg = _load_helper_config(folder);
  out = testing::internal::GetCapturedStdout();
  return cfg;
}

// Just the fixed start of the line is compared; the reason after it depends on the failure.
const std::string kFailure = "[helper] No pude leer config.json: ";

}  // namespace

// A config.json in the program folder decides alone: when it is broken the result is an empty
// object and a failure line, with no fall back to the installer's file. A null allowed_origins is
// no failure and is passed on as it is.
TEST(HelperConfig, LookupOrderAndFailures) {
  struct Case {
    const char* name;
    const char* program_file;    // nullptr: absent
    const char* installer_file;  // nullptr: absent
    nlohmann::json expected;
    bool failure_line;
  };
  const nlohmann::json installer_cfg = {{"allowed_origins", {"https://installer.example"}}};
  const Case cases[] = {
      {"neither file", nullptr, nullptr, nlohmann::json::object(), false},
      {"installer beside program folder", nullptr, R"({"allowed_origins":["https://installer.example"]})",
       installer_cfg, false},
      {"program folder wins", R"({"allowed_origins":["https://program.example"],"x":1})",
       R"({"allowed_origins":["https://installer.example"]})",
       {{"allowed_origins", {"https://program.example"}}, {"x", 1}}, false},
      {"invalid JSON: installer not read", "{not json", R"({"allowed_origins":["https://installer.example"]})",
       nlohmann::json::object(), true},
      {"top level not an object", R"(["https://a.example"])", nullptr, nlohmann::json::object(), true},
      {"origins not a list", R"({"allowed_origins":"https://a.example"})", nullptr, nlohmann::json::object(), true},
      {"origins not all texts", R"({"allowed_origins":["https://a.example", 5]})", nullptr, nlohmann::json::object(),
       true},
      {"null origins are absent", R"({"allowed_origins":null})", nullptr, {{"allowed_origins", nullptr}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    if (c.program_file) t.write("program/config.json", c.program_file);
    if (c.installer_file) t.write("installer/config.json", c.installer_file);
    std::string out;
    auto cfg = load_capturing(t.program(), out);
    EXPECT_EQ(cfg, c.expected);
    if (c.failure_line) {
      // rfind with position 0 can match at the very start or not at all, so this tests for a
      // prefix.
      EXPECT_EQ(out.rfind(kFailure, 0), 0u) << out;
      EXPECT_EQ(out.back(), '\n');
    } else {
      EXPECT_EQ(out, "");
    }
  }
}

TEST(HelperConfig, UnreadableFileGivesFailureLine) {
  Tree t;
  // The path exists, so the lookup stops at it, and the failure comes from reading and not from
  // parsing.
  fs::create_directories(t.program() / "config.json");  // a folder cannot be read as a file
  std::string out;
  EXPECT_EQ(load_capturing(t.program(), out), nlohmann::json::object());
  EXPECT_EQ(out.rfind(kFailure, 0), 0u) << out;
}

TEST(AllowedOrigins, PrecedenceAndSplitting) {
  const auto defaults = default_allowed_origins();
  ASSERT_EQ(defaults.size(), 6u);
  EXPECT_EQ(defaults[0], "http://127.0.0.1:5050");
  EXPECT_EQ(defaults[1], "http://localhost:5050");
  // The other four defaults are pinned by their scheme alone.
  for (size_t i = 2; i < 6; ++i) EXPECT_EQ(defaults[i].rfind("https://", 0), 0u);

  const nlohmann::json from_file = {{"allowed_origins", {"https://file.example"}}};
  struct Case {
    const char* name;
    nlohmann::json config;
    std::optional<std::string> env;
    std::vector<std::string> expected;
    // The default lets rows that do not test the deployed value leave it out.
    std::optional<std::string> deployed = std::nullopt;
  };
  const std::vector<Case> cases = {
      {"no config, no env", nlohmann::json::object(), std::nullopt, defaults},
      {"empty array gives defaults", {{"allowed_origins", nlohmann::json::array()}}, std::nullopt, defaults},
      {"file list", from_file, std::nullopt, {"https://file.example"}},
      {"env over file", from_file, "https://env.example", {"https://env.example"}},
      {"env items trimmed, empties dropped", from_file, "  https://a.example , ,https://b.example,  ",
       {"https://a.example", "https://b.example"}},
      {"env of blanks ignored", from_file, "   \t ", {"https://file.example"}},
      {"env of one comma: empty list", from_file, ",", {}},
      // The administrator's deployed value (installer property or registry)
      // sits between the environment and the shipped file.
      {"deployed over file", from_file, std::nullopt, {"https://intranet.example", "https://b.example"},
       " https://intranet.example,https://b.example "},
      {"env over deployed", from_file, "https://env.example", {"https://env.example"}, "https://intranet.example"},
      {"blank deployed value ignored", from_file, std::nullopt, {"https://file.example"}, "  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compute_allowed_origins(c.config, c.env, c.deployed), c.expected);
  }
}

TEST(AllowedOrigins, ExactCaseSensitiveMatch) {
  // Replaces the list that is_allowed_origin reads; it outlives this test, so a test that depends
  // on it sets its own.
  set_allowed_origins({"http://127.0.0.1:5050", "https://app.example"});
  EXPECT_TRUE(is_allowed_origin("http://127.0.0.1:5050"));
  EXPECT_TRUE(is_allowed_origin("https://app.example"));
  // Near misses: another case, a trailing slash and another port each fail. "null" is what
  // browsers send for an opaque origin.
  for (const char* o : {"", "null", "https://APP.example", "https://app.example/", "http://127.0.0.1:5051"})
    EXPECT_FALSE(is_allowed_origin(o)) << o;
}
