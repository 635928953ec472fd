/*
 * Tests reading config.json from disk, choosing the allowed origins from several layers, and
 * reading single flags and URLs out of a layer. The loader tests build a throwaway folder tree and
 * check the returned JSON together with the failure text, which goes to stdout or into a list of
 * notes. The precedence tests hand ready-made layer values to compute_allowed_origins, so one
 * table shows the whole ranking without touching the registry. The last test stores a list with
 * set_allowed_origins before asking is_allowed_origin about it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "helper/http/config.hpp"

namespace fs = std::filesystem;
using namespace quelvar::http;

namespace {

// The program and installer folders sit side by side under one temporary root. The random number
// in its name keeps simultaneous runs apart. The destructor deletes the root, so a Tree has to
// live until the loader has returned.
struct Tree {
  fs::path root;
  Tree() {
    root = fs::temp_directory_path() / ("quelvar-config-" + std::to_string(std::random_device{}()));
    fs::create_directories(root / "program");
    fs::create_directories(root / "installer");
  }
  ~Tree() { fs::remove_all(root); }
  // The stream is a temporary that closes at the end of the statement, so the text is written out
  // before the loader runs. Binary mode keeps the bytes unchanged, which the UTF-16 case needs.
  void write(const fs::path& rel, const std::string& text) const { std::ofstream(root / rel, std::ios::binary) << text; }
  fs::path program() const { return root / "program"; }
};

// Calls the loader without a notes list, the form in which a failure is printed. The capture has
// to end here, because gtest allows only one stdout capture at a time.
nlohmann::json load_capturing(const fs::path& folder, std::string& out) {
  testing::internal::CaptureStdout();
  auto cfg = _load_helper_config(folder);
  out = testing::internal::GetCapturedStdout();
  return cfg;
}

// Fixed start of a failure message. The tests look for it with rfind(kFailure, 0), which can match
// at position 0 only, so it is a prefix check that leaves the reason after it open.
const std::string kFailure = "[helper] No pude leer config.json: ";

}  // namespace

// The installer folder is consulted only when the program folder has no config.json. A file that
// is present but broken ends the search: with "{not json" in program/, the result is an empty
// object plus a failure line, although the installer's file is valid.
TEST(HelperConfig, LookupOrderAndFailures) {
  struct Case {
    const char* name;
    const char* program_file;    // nullptr: absent
    const char* installer_file;  // nullptr: absent
    nlohmann::json expected;
    bool failure_line;
  };
  // nlohmann takes a braced pair that starts with a string as an object member, and the inner
  // braces as an array, so this is an object whose allowed_origins is a list of one text.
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
    // A new tree for each case, so that a file written for one row cannot be found by the next.
    Tree t;
    if (c.program_file) t.write("program/config.json", c.program_file);
    if (c.installer_file) t.write("installer/config.json", c.installer_file);
    std::string out;
    auto cfg = load_capturing(t.program(), out);
    // Accepted files come back whole: the unrelated key x and a null allowed_origins are both kept
    // in the result.
    EXPECT_EQ(cfg, c.expected);
    if (c.failure_line) {
      EXPECT_EQ(out.rfind(kFailure, 0), 0u) << out;
      EXPECT_EQ(out.back(), '\n');
    } else {
      EXPECT_EQ(out, "");
    }
  }
}

// Present but unreadable is not the same as absent: an absent file is silent, while this one must
// be reported, with the same empty object as result.
TEST(HelperConfig, UnreadableFileGivesFailureLine) {
  Tree t;
  fs::create_directories(t.program() / "config.json");  // a folder cannot be read as a file
  std::string out;
  EXPECT_EQ(load_capturing(t.program(), out), nlohmann::json::object());
  EXPECT_EQ(out.rfind(kFailure, 0), 0u) << out;
}

namespace {
using quelvar::common::LayerValue;
// The braces fill LayerValue by position: where it was found, whether it is a policy, its kind,
// its texts, its number and, for an unsupported kind, the name of the type. A text value is passed
// as one unsplit entry, separators included.
LayerValue text_at(const char* where, const std::string& text, bool policy = false) {
  return {where, policy, LayerValue::Kind::Text, {text}, 0, ""};
}
LayerValue list_at(const char* where, std::vector<std::string> texts) {
  return {where, false, LayerValue::Kind::List, std::move(texts), 0, ""};
}
const char* const kUser = "HKCU\\Software\\Quelvar\\Settings\\AllowedOrigins";
const char* const kMachine = "HKLM\\Software\\Quelvar\\Settings\\AllowedOrigins";
const char* const kPolicy = "HKLM\\Software\\Policies\\Quelvar\\AllowedOrigins";

// Looks for a part of a note, in whichever note it occurs, so the tests do not depend on the full
// wording or the order.
bool has_note(const std::vector<std::string>& notes, const std::string& part) {
  for (const auto& n : notes)
    if (n.find(part) != std::string::npos) return true;
  return false;
}
}  // namespace

// From strongest to weakest: policy, environment, user value, machine value, config.json, built-in
// defaults. A blank layer is passed over, and the first usable one supplies the whole list; lists
// from different layers are not merged.
TEST(AllowedOrigins, PrecedenceAndSplitting) {
  const auto defaults = default_allowed_origins();
  // Asserted, not just expected, because the lines below index up to defaults[5].
  ASSERT_EQ(defaults.size(), 6u);
  EXPECT_EQ(defaults[0], "http://127.0.0.1:5050");
  EXPECT_EQ(defaults[1], "http://localhost:5050");
  for (size_t i = 2; i < 6; ++i) EXPECT_EQ(defaults[i].rfind("https://", 0), 0u);

  const nlohmann::json from_file = {{"allowed_origins", {"https://file.example"}}};
  struct Case {
    const char* name;
    nlohmann::json config;
    std::optional<std::string> env;
    std::vector<std::string> expected;
    // A policy value travels in the same list as the other deployed values, yet it outranks env
    // while they rank below it.
    std::vector<LayerValue> deployed = {};
    const char* note = nullptr;  // a part of one of the notes, when one is due
  };
  const std::vector<Case> cases = {
      {"no config, no env", nlohmann::json::object(), std::nullopt, defaults},
      {"empty array gives defaults", {{"allowed_origins", nlohmann::json::array()}}, std::nullopt, defaults},
      {"file list", from_file, std::nullopt, {"https://file.example"}},
      {"env over file", from_file, "https://env.example", {"https://env.example"}},
      {"env items trimmed, empties dropped",
       from_file,
       "  https://a.example , ,https://b.example,  ",
       {"https://a.example", "https://b.example"}},
      {"env of blanks ignored", from_file, "   \t ", {"https://file.example"}},
      {"env of one comma: empty list", from_file, ",", {}},
      // The administrator's deployed values (installer property or
      // registry) sit between the environment and the shipped file.
      {"deployed over file",
       from_file,
       std::nullopt,
       {"https://intranet.example", "https://b.example"},
       {text_at(kUser, " https://intranet.example,https://b.example ")}},
      {"env over deployed",
       from_file,
       "https://env.example",
       {"https://env.example"},
       {text_at(kUser, "https://intranet.example")}},
      {"blank deployed value ignored", from_file, std::nullopt, {"https://file.example"}, {text_at(kUser, "  ")}},
      // A blank user value is unset: the machine's value below it applies,
      // never the built-in development origins.
      {"blank user value: machine value",
       nlohmann::json::object(),
       std::nullopt,
       {"https://policy.example"},
       {text_at(kUser, " "), text_at(kMachine, "https://policy.example")}},
      {"list value (REG_MULTI_SZ)",
       from_file,
       std::nullopt,
       {"https://a.example", "https://b.example:8443"},
       {list_at(kMachine, {"https://a.example", "", " https://b.example:8443 "})}},
      {"bad origins dropped, each named",
       from_file,
       std::nullopt,
       {"https://a.example"},
       {text_at(kUser, "https://a.example; intranet.example")},
       "\"intranet.example\""},
      {"a value of bad origins only is unset",
       from_file,
       std::nullopt,
       {"https://m.example"},
       {text_at(kUser, "https://a.example/"), text_at(kMachine, "https://m.example")},
       "ninguno de sus"},
      {"wrong type is unset and named",
       from_file,
       std::nullopt,
       {"https://file.example"},
       {{kUser, false, LayerValue::Kind::Number, {}, 1, ""}},
       "tipo"},
      {"bad env origin dropped", from_file, "https://ok.example,ftp//x", {"https://ok.example"}, {}, "ftp//x"},
      {"bad file origins dropped",
       {{"allowed_origins", {"https://a.example/", "https://f.example"}}},
       std::nullopt,
       {"https://f.example"},
       {},
       "config.json"},
      // The policy comes before everything and rules alone.
      {"policy over env and user",
       from_file,
       "https://env.example",
       {"https://gpo.example"},
       {text_at(kPolicy, "https://gpo.example", true), text_at(kUser, "https://user.example")},
       "directiva"},
      {"unusable policy: the next layer",
       from_file,
       "https://env.example",
       {"https://env.example"},
       {text_at(kPolicy, "   ", true)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> notes;
    EXPECT_EQ(compute_allowed_origins(c.config, c.env, c.deployed, notes), c.expected);
    // Rows without a note demand complete silence, so they also prove that blank values, and good
    // values overruled by env, are not reported.
    if (c.note) EXPECT_TRUE(has_note(notes, c.note)) << testing::PrintToString(notes);
    else EXPECT_TRUE(notes.empty()) << testing::PrintToString(notes);
  }
}

TEST(AllowedOrigins, OriginShape) {
  for (const char* good : {"http://127.0.0.1:5050", "http://localhost:5050", "https://app.example",
                           "https://a-b.example.com:8443", "http://[::1]:5050", "chrome-extension://abcdef"})
    EXPECT_TRUE(quelvar::common::is_origin_shape(good)) << good;
  for (const char* bad :
       {"", "app.example", "https://", "https://app.example/", "https://app.example/x", "https://APP.example",
        "HTTPS://app.example", "https://app.example:443", "http://app.example:80", "https://app.example:0",
        "https://app.example:65536", "https://app.example:", "https://u@app.example", "https://app .example",
        "https://app.example?x", "https://..example", "http://[::1", "://x"})
    EXPECT_FALSE(quelvar::common::is_origin_shape(bad)) << bad;
}

// A flag may come as text or as a number, but only 0 and 1 count. Anything else, such as 7 or
// "yes", leaves it unset and adds a note.
TEST(DeployedFlags, TypesAndShapes) {
  using quelvar::common::flag_of;
  using quelvar::common::url_of;
  struct Case {
    LayerValue value;
    std::optional<bool> expected;
    bool note;
  };
  const Case cases[] = {
      {text_at("A", "1"), true, false},
      {text_at("A", " 0 "), false, false},
      {{"A", false, LayerValue::Kind::Number, {}, 1, ""}, true, false},  // REG_DWORD, as GPP writes it
      {{"A", false, LayerValue::Kind::Number, {}, 0, ""}, false, false},
      {{"A", false, LayerValue::Kind::Number, {}, 7, ""}, std::nullopt, true},
      {text_at("A", "yes"), std::nullopt, true},
      {text_at("A", ""), std::nullopt, false},
      {{"A", false, LayerValue::Kind::Unsupported, {}, 0, "REG_BINARY"}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> notes;
    // The optional keeps "set to false" apart from "unset": " 0 " must give false, not nullopt, or
    // a weaker layer could turn the flag back on.
    EXPECT_EQ(flag_of(c.value, notes), c.expected) << c.value.texts.size();
    EXPECT_EQ(!notes.empty(), c.note);
  }
  std::vector<std::string> notes;
  EXPECT_EQ(url_of(text_at("U", " https://intranet.example/entrar "), notes), "https://intranet.example/entrar");
  EXPECT_EQ(url_of(text_at("U", "intranet.example/entrar"), notes), std::nullopt);
  EXPECT_EQ(url_of(list_at("U", {"https://a.example", "https://b.example"}), notes), std::nullopt);
  // One note for the URL without a scheme and one for the list of two; the padded URL, which is
  // merely trimmed, adds none.
  EXPECT_EQ(notes.size(), 2u);
  // The policy wins over the layers after it, and says so.
  notes.clear();
  // flag_of is passed in as the reader for each layer. The policy's "0" is a usable value, so the
  // search stops there with false and the "1" after it is not used.
  EXPECT_EQ(quelvar::common::first_usable({text_at("P", "0", true), text_at("U", "1")}, notes, flag_of), false);
  EXPECT_TRUE(has_note(notes, "directiva P"));
}

TEST(HelperConfig, FailuresKeptForTheLog) {
  struct Case {
    const char* name;
    // A std::string, not a char pointer, because the UTF-16 bytes contain NULs; the length 6 given
    // below keeps them all.
    std::string text;
    const char* part;
  };
  const Case cases[] = {
      {"UTF-16", std::string("\xff\xfe{\0}\0", 6), "UTF-16"},
      {"not JSON", "{\"allowed_origins\": [", ""},
      {"a text instead of a list", R"({"allowed_origins":"https://a.example"})", "no es una lista"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    t.write("program/config.json", c.text);
    std::vector<std::string> notes;
    testing::internal::CaptureStdout();
    // With a notes list the failure goes there instead of to stdout, under the same prefix.
    EXPECT_EQ(_load_helper_config(t.program(), &notes), nlohmann::json::object());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // nothing before the log is up
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].rfind(kFailure, 0), 0u);
    EXPECT_NE(notes[0].find(c.part), std::string::npos) << notes[0];
  }
}

// The match is on the exact string: a different case, a trailing slash or port 5051 instead of
// 5050 is enough to refuse. "null" is what browsers send for a page with no origin of its own, and
// it has to be refused like any unlisted text.
TEST(AllowedOrigins, ExactCaseSensitiveMatch) {
  set_allowed_origins({"http://127.0.0.1:5050", "https://app.example"});
  EXPECT_TRUE(is_allowed_origin("http://127.0.0.1:5050"));
  EXPECT_TRUE(is_allowed_origin("https://app.example"));
  for (const char* o : {"", "null", "https://APP.example", "https://app.example/", "http://127.0.0.1:5051"})
    EXPECT_FALSE(is_allowed_origin(o)) << o;
}
