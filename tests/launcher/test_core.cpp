// The launcher's portable core: settings, helper search, status probe,
// browser debounce, autostart entry and the icon sources.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "launcher/browser.hpp"
#include "launcher_settings.hpp"
#include "launcher/supervisor.hpp"
#include "launcher/tray_model.hpp"
#include "mini_http_server.hpp"
#include "platform/autostart.hpp"
#include "test_support.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace quelvar::launcher;
using namespace quelvar::test;

// ---- settings --------------------------------------------------------------

struct ConfigCase {
  // Also the suffix of the test's name, so it may hold letters, digits and underscores but no
  // blanks or dashes.
  const char* name;
  std::optional<std::string> file;  // nullopt: no config.json
  bool error_printed;
  std::string server_url;           // expected
  int helper_port;                  // expected
  const char* extra_key;            // expected to be kept, or nullptr
};

class LoadConfig : public testing::TestWithParam<ConfigCase> {};

TEST_P(LoadConfig, MergesFileOverDefaults) {
  const ConfigCase& c = GetParam();
  TempDir dir;
  if (c.file) write_file(dir.path() / "config.json", *c.file);
  // Output is captured around the load alone, because the error message goes to standard output
  // and is part of what is checked.
  testing::internal::CaptureStdout();
  Settings s = load_config_from(dir.str());
  std::string out = testing::internal::GetCapturedStdout();
  // rfind with position 0 means "starts with". Comparing the result with error_printed checks both
  // directions: a good or missing file must not print the message either.
  EXPECT_EQ(out.rfind("Error leyendo config.json: ", 0) == 0, c.error_printed) << out;
  EXPECT_EQ(s["server_url"], c.server_url);
  EXPECT_EQ(s["helper_port"], c.helper_port);
  // No case sets helper_url or auto_open_browser, so their defaults have to survive both a merge
  // and a rejected file.
  EXPECT_EQ(s["helper_url"], "http://127.0.0.1:5099");
  EXPECT_EQ(s["auto_open_browser"], true);
  if (c.extra_key) {
    EXPECT_TRUE(s.contains(c.extra_key));
  }
  for (const char* key : {"server_url", "helper_url", "helper_port", "helper_exe", "auto_open_browser"})
    EXPECT_TRUE(s.contains(key)) << key;
}

// Taken from the build settings, so the cases hold for whatever address the build was configured
// with.
const std::string DEF_URL = quelvar::build::SERVER_URL;

INSTANTIATE_TEST_SUITE_P(
    Cases, LoadConfig,
    testing::Values(ConfigCase{"missing_file", std::nullopt, false, DEF_URL, 5099, nullptr},
                    ConfigCase{"invalid_json", std::string("{\"server_url\": "), true, DEF_URL, 5099, nullptr},
                    ConfigCase{"top_level_array", std::string("[1, 2]"), true, DEF_URL, 5099, nullptr},
                    ConfigCase{"top_level_string", std::string("\"x\""), true, DEF_URL, 5099, nullptr},
                    ConfigCase{"keys_replace_defaults",
                               std::string("{\"server_url\": \"https://otra.example/base/\", \"helper_port\": 6001}"),
                               false, "https://otra.example/base/", 6001, nullptr},
                    ConfigCase{"extra_keys_kept", std::string("{\"allowed_origins\": [\"https://a.example\"]}"), false,
                               DEF_URL, 5099, "allowed_origins"},
                    ConfigCase{"utf8_bom_free_text", std::string("{\"server_url\": \"https://año.example\"}"), false,
                               "https://año.example", 5099, nullptr}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(Settings, WrongTypesFallBackToDefaults) {
  Settings s = DEFAULT_CONFIG;
  s["helper_port"] = "5099";
  // A number where text is expected is not turned into "12"; the default address comes back
  // instead.
  s["helper_url"] = 12;
  EXPECT_EQ(setting_int(s, "helper_port"), 5099);
  EXPECT_EQ(setting_string(s, "helper_url"), "http://127.0.0.1:5099");
  // The flag goes by truthiness, not by type: null, 0, the empty string and the empty array count
  // as off. "no" counts as on because it is a non-empty string, so its meaning is not looked at.
  for (auto [value, expected] : std::vector<std::pair<Settings, bool>>{
           {false, false}, {nullptr, false}, {0, false}, {"", false}, {Settings::array(), false},
           {true, true}, {1, true}, {"no", true}}) {
    s["auto_open_browser"] = value;
    EXPECT_EQ(setting_flag(s, "auto_open_browser"), expected) << value.dump();
  }
}

TEST(LoginUrl, DropsEveryTrailingSlash) {
  Settings s = DEFAULT_CONFIG;
  for (auto [base, expected] : std::vector<std::pair<std::string, std::string>>{
           {"https://app.example", "https://app.example/login"},
           {"https://app.example///", "https://app.example/login"},
           {"https://app.example/sub/", "https://app.example/sub/login"}}) {
    s["server_url"] = base;
    EXPECT_EQ(_login_url(s), expected);
  }
}

// A login_url takes precedence over server_url. Blanks around it are trimmed and no "/login" is
// appended, since a deployment may use another path, here "/entrar".
TEST(LoginUrl, DeployedAddressStandsAsItIs) {
  Settings s = DEFAULT_CONFIG;
  s["server_url"] = "https://app.example";
  s["login_url"] = " https://intranet.example/entrar ";
  EXPECT_EQ(_login_url(s), "https://intranet.example/entrar");
  s["login_url"] = "  ";  // blank: as if unset
  EXPECT_EQ(_login_url(s), "https://app.example/login");
}

// ---- helper search ---------------------------------------------------------

TEST(FindHelperExe, FirstExistingCandidateWins) {
  // The suffix keeps the expected names right on each platform; the older name is a separate
  // candidate with its own folder.
  const std::string exe = std::string("quelvar-helper") + EXE_SUFFIX;
  const std::string legacy = std::string("bravant-helper") + EXE_SUFFIX;
  // Candidates relative to a root that holds the program folder "Quelvar".
  const fs::path cand[] = {fs::path("Quelvar") / exe, fs::path("Quelvar") / "quelvar-helper" / exe,
                           fs::path("quelvar-helper") / exe, fs::path("Quelvar") / "bravant-helper" / legacy,
                           fs::path("bravant-helper") / legacy};
  // With nothing present the expected index is 0: the search still returns the first candidate's
  // path, which gives launch_helper something to name in its error. The case {2, 4} shows that
  // gaps are skipped and the earlier of the two wins.
  struct Case {
    std::vector<int> present;  // indexes into cand
    int expected;
  };
  // Without ".exe" candidates 1 and 2 cannot both exist (a file and a folder
  // of the same name), so they are never asked for together here.
  const Case cases[] = {{{}, 0},        {{0, 2, 3, 4}, 0}, {{1, 2, 3, 4}, 1}, {{2, 3, 4}, 2},
                        {{3, 4}, 3},    {{4}, 4},          {{0, 4}, 0},       {{2, 4}, 2}};
  for (const Case& c : cases) {
    // A new root per case, so that files written for one case cannot satisfy the next.
    TempDir root;
    fs::create_directories(root.path() / "Quelvar");
    for (int i : c.present) write_file(root.path() / cand[i], "x");
    EXPECT_EQ(fs::path(find_helper_exe(DEFAULT_CONFIG, (root.path() / "Quelvar").string())),
              root.path() / cand[c.expected])
        << "expected candidate " << c.expected + 1;
  }
}

TEST(FindHelperExe, OtherNameAppliesToFirstThreeOnly) {
  TempDir root;
  const fs::path base = root.path() / "Quelvar";
  const std::string legacy = std::string("bravant-helper") + EXE_SUFFIX;
  Settings s = DEFAULT_CONFIG;
  s["helper_exe"] = "otro-helper.bin";
  // The files are added from the lowest priority upwards. The legacy helper is found while it
  // stands alone, and loses once a file with the configured name appears in an earlier place.
  write_file(root.path() / "bravant-helper" / legacy, "x");
  EXPECT_EQ(fs::path(find_helper_exe(s, base.string())), root.path() / "bravant-helper" / legacy);
  write_file(root.path() / "quelvar-helper" / "otro-helper.bin", "x");
  EXPECT_EQ(fs::path(find_helper_exe(s, base.string())), root.path() / "quelvar-helper" / "otro-helper.bin");
  // A legacy folder holding the configured name does not count.
  TempDir other;
  write_file(other.path() / "Q" / "bravant-helper" / "otro-helper.bin", "x");
  // No candidate matches here, so the answer is the first one, built with the configured name,
  // although no such file exists.
  EXPECT_EQ(fs::path(find_helper_exe(s, (other.path() / "Q").string())), other.path() / "Q" / "otro-helper.bin");
}

TEST(LaunchHelper, MissingFileIsReported) {
  TempDir dir;
  std::string path = (dir.path() / "nada").string();
  // A missing program comes back as a false result with a message for the user that holds the full
  // path, not as an exception.
  auto [ok, error] = launch_helper(path);
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, "No se encontró " + path);
}

// ---- status probe ----------------------------------------------------------

TEST(HelperResponds, OnlyAnObjectWithOkTrue) {
  struct Case {
    int status;
    const char* body;
    bool expected;
  };
  // The value of "ok" has to be the JSON boolean true: the text "true" and the number 1 are
  // refused, and so is a correct body under status 500. This keeps another program that happens to
  // serve on the port from being taken for the helper.
  const Case cases[] = {{200, "{\"ok\": true, \"version\": \"x\"}", true},
                        {200, "{\"ok\": \"true\"}", false},
                        {200, "{\"ok\": 1}", false},
                        {200, "{\"ok\": false}", false},
                        {200, "[true]", false},
                        {200, "no es json", false},
                        {500, "{\"ok\": true}", false}};
  MiniHttpServer server;
  ASSERT_TRUE(server.listening());
  server.start();
  for (const Case& c : cases) {
    // The reply may be changed while the server runs. It is set before the probe connects, so the
    // worker copies the new one.
    server.reply_with(c.status, c.body);
    EXPECT_EQ(helper_responds(server.base_url()), c.expected) << c.status << " " << c.body;
  }
  auto seen = server.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/status");
  // The recorded head stops before the blank line, so its last header has no line end. Adding one
  // lets the search match Origin wherever it stands.
  EXPECT_NE((seen[0].head + "\r\n").find("\r\nOrigin: http://127.0.0.1:5050\r\n"), std::string::npos) << seen[0].head;
}

TEST(HelperResponds, NoServerOrSilentServerIsFalse) {
  // Nothing listens on a port that was just released, so this is the refused connection, as
  // opposed to the time-out below.
  EXPECT_FALSE(helper_responds("http://127.0.0.1:" + std::to_string(free_port())));
  MiniHttpServer server;
  server.never_reply();
  server.start();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(helper_responds(server.base_url(), 0.5));
  // The probe is given 0.5 s; the limit of 5 s leaves room for a slow machine and still catches a
  // probe that ignores its time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));  // it gives up
  // A silent server still accepts connections. The port check therefore says open where the status
  // probe says no, and the difference is what lets check_helper tell a taken port from a free one.
  EXPECT_TRUE(is_port_open("127.0.0.1", server.port()));
  EXPECT_FALSE(is_port_open("127.0.0.1", free_port()));
}

// The resident launcher's look at its helper: an answering helper is left
// alone; one that is gone and cannot be started again is reported down
// (the tooltip then says so) instead of counted as running.
TEST(CheckHelper, AnsweringOrDown) {
  MiniHttpServer server;
  ASSERT_TRUE(server.listening());
  server.reply_with(200, "{\"ok\": true}");
  server.start();
  Settings s = DEFAULT_CONFIG;
  // The address and the port are separate settings and have to be changed together, or the status
  // probe and the port check would look at different places.
  s["helper_url"] = server.base_url();
  s["helper_port"] = server.port();
  EXPECT_EQ(check_helper(s), HelperCheck::Answering);

  const int port = free_port();
  s["helper_url"] = "http://127.0.0.1:" + std::to_string(port);
  s["helper_port"] = port;
  // A name that exists nowhere makes the start fail, so the test launches no real helper.
  s["helper_exe"] = "no-existe-helper.bin";
  EXPECT_EQ(check_helper(s), HelperCheck::Down);
}

// Another program on the helper's port: no helper is started (it would end
// at once), and the look says why instead of waiting for one.
TEST(CheckHelper, PortHeldByAnotherProgram) {
  MiniHttpServer other;
  ASSERT_TRUE(other.listening());
  other.reply_with(404, "not here");
  other.start();
  Settings s = DEFAULT_CONFIG;
  s["helper_url"] = other.base_url();
  s["helper_port"] = other.port();
  // If check_helper tried to start a helper here, the missing file would give Down. PortTaken
  // therefore shows that the port was looked at first.
  s["helper_exe"] = "no-existe-helper.bin";
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(check_helper(s), HelperCheck::PortTaken);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));  // no 15 s wait for a helper
}

// ---- browser debounce ------------------------------------------------------

class Debounce : public testing::Test {
 protected:
  // Has to stay the first member: members are built in order of declaration, and the variables
  // below take their value from dir.
  TempDir dir;
#ifdef _WIN32
  ScopedEnv tmp{"TMP", dir.str()};
  ScopedEnv temp{"TEMP", dir.str()};
#else
  ScopedEnv runtime{"XDG_RUNTIME_DIR", dir.str()};
#endif
  fs::path file() const { return fs::path(last_open_file_path()); }
  // The stamp is compared between separate runs of the launcher, so it is wall-clock time in
  // seconds since the epoch; a steady clock's zero point would not carry over.
  static double now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
};

TEST_F(Debounce, FileLivesInThePrivateFolder) { EXPECT_EQ(file(), dir.path() / LAST_OPEN_FILE); }

TEST_F(Debounce, SecondCallWithinThreeSecondsIsRefused) {
  EXPECT_TRUE(should_open_browser());
  auto first = read_file(file());
  ASSERT_TRUE(first);
  double written = std::stod(*first);
  EXPECT_NEAR(written, now(), 2.0);
  // A refused call leaves the old stamp in place, so repeated clicks do not stretch the wait.
  // After opening at 0 s, a click at 2 s is refused and one at 4 s opens, even though only 2 s
  // have passed since the last click.
  EXPECT_FALSE(should_open_browser());
  EXPECT_EQ(read_file(file()), first);  // a refusal writes nothing
}

TEST_F(Debounce, OldFutureBlankOrDamagedStampsLetItOpen) {
  const double t = now();
  // The stamp of 3.5 s ago lies just outside the three seconds. The one 100 s ahead covers a clock
  // that was set back: a plain "now minus stamp is below 3" would give -100 and block the browser
  // until the clock caught up.
  for (std::string stamp : {std::to_string(t - 3.5), std::to_string(t + 100), std::string("   "), std::string(""),
                            std::string("ayer"), std::string("12abc")}) {
    write_file(file(), stamp);
    EXPECT_TRUE(should_open_browser()) << "'" << stamp << "'";
    auto now_text = read_file(file());
    ASSERT_TRUE(now_text);
    EXPECT_NEAR(std::stod(*now_text), now(), 2.0) << "rewritten after '" << stamp << "'";
  }
  // Blanks and a line end around a good number are accepted, so this stamp of about a second ago
  // still refuses. t was taken before the loop, which therefore has to finish within about two
  // seconds.
  write_file(file(), "  " + std::to_string(t - 1) + "\n");
  EXPECT_FALSE(should_open_browser());
}

TEST_F(Debounce, WrittenStampReadsBackExactly) {
  ASSERT_TRUE(should_open_browser());
  std::string text = *read_file(file());
  // The comma would come from a locale with decimal commas, and such a stamp would not read back
  // in full.
  EXPECT_EQ(text.find_first_of(" \n,"), std::string::npos) << text;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  EXPECT_EQ(*end, '\0');
  // 1.6e9 seconds after the epoch falls in 2020. A stamp counted from the machine's start would be
  // far smaller.
  EXPECT_GT(v, 1.6e9);
}

#ifndef _WIN32
TEST_F(Debounce, PlantedLinkIsNotFollowed) {
  TempDir elsewhere;
  fs::path victim = elsewhere.path() / "victim.txt";
  write_file(victim, "contenido ajeno");
  fs::create_symlink(victim, file());
  // The result is left unchecked on purpose of scope: whether the browser may open is not the
  // point here, just that the link's target keeps its text.
  should_open_browser();
  EXPECT_EQ(read_file(victim), "contenido ajeno");
}

TEST(PrivateFolder, FallsBackToCacheWhenRuntimeFolderIsShared) {
  TempDir home;
  fs::path shared = home.path() / "shared";
  fs::create_directories(shared);
  // Replacing the permissions is not subject to the umask, which would otherwise take away the
  // write bits this test depends on.
  fs::permissions(shared, fs::perms::all, fs::perm_options::replace);  // world-writable, like /tmp
  ScopedEnv runtime("XDG_RUNTIME_DIR", shared.string());
  ScopedEnv cache("XDG_CACHE_HOME", (home.path() / "cache").string());
  EXPECT_EQ(fs::path(last_open_file_path()), home.path() / "cache" / "quelvar" / LAST_OPEN_FILE);
  struct stat st {};
  // Nothing in the test creates this folder, so a successful stat shows that asking for the path
  // also made it. Mode 0700 keeps other users from planting a file or link there.
  ASSERT_EQ(stat((home.path() / "cache" / "quelvar").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}
#endif

TEST(OpenUrl, RefusesAddressesThatAreNotWeb) {
  testing::internal::CaptureStdout();
  EXPECT_FALSE(open_url_in_default_browser("file:///etc/passwd"));
  // A Windows path has a colon after its first letter, so a check for just any scheme would let it
  // through.
  EXPECT_FALSE(open_url_in_default_browser("C:\\Windows\\System32\\calc.exe"));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("[open_url] ", 0), 0u) << out;
}

// ---- autostart -------------------------------------------------------------

TEST(AutostartCommand, PathWithBlanksIsQuoted) {
#ifdef _WIN32
  EXPECT_EQ(quelvar::platform::autostart_command("C:\\Program Files\\Quelvar\\quelvar-launcher.exe"),
            "\"C:\\Program Files\\Quelvar\\quelvar-launcher.exe\" --silent");
#else
  // Two layers of escaping meet in the second example below. Quoting puts a backslash before the
  // quote, the dollar and the backslash, and the rule for string values then doubles those
  // backslashes. So a quote ends up behind two backslashes, and a single backslash becomes four.
  // The percent sign is doubled separately.
  EXPECT_EQ(quelvar::platform::autostart_command("/opt/Mis Programas/quelvar-launcher"),
            "\"/opt/Mis Programas/quelvar-launcher\" --silent");
  // Desktop-entry escapes: quote, dollar and backslash inside the quotes, % as a field code.
  EXPECT_EQ(quelvar::platform::autostart_command("/a\"b$c\\d%e"), "\"/a\\\\\"b\\\\$c\\\\\\\\d%%e\" --silent");
#endif
}

class Autostart : public testing::Test {
 protected:
#ifndef _WIN32
  // Declared before xdg, which takes its value from it. The entry is then written below this
  // folder and not in the user's own configuration.
  TempDir config;
  ScopedEnv xdg{"XDG_CONFIG_HOME", config.str()};
#endif
  void SetUp() override {
#ifdef _WIN32
    // A fresh Windows profile may lack the Run key; the launcher never makes it.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
#endif
    std::string error;
    // Each test starts without an entry. On Windows this works on the registry of the user who
    // runs the tests, so an autostart entry that user already has is removed.
    ASSERT_TRUE(quelvar::platform::autostart_remove(error)) << error;
  }
  void TearDown() override {
    // The error is dropped, because failing to clean up says nothing about the test that just ran.
    std::string error;
    quelvar::platform::autostart_remove(error);
  }
};

TEST_F(Autostart, ToggleTwiceReturnsToFirstState) {
  TrayContext ctx;
  int refreshed = 0;
  // Counts the redraws: each toggle has to ask for one, or the menu's check mark would show the
  // old state.
  ctx.refresh_menu = [&] { ++refreshed; };
  EXPECT_FALSE(is_autostart_checked());
  on_toggle_autostart(ctx);
  EXPECT_TRUE(is_autostart_checked());
  on_toggle_autostart(ctx);
  EXPECT_FALSE(is_autostart_checked());
  EXPECT_EQ(refreshed, 2);
}

TEST_F(Autostart, DisableWithoutEntrySucceeds) {
  // Called twice with no entry there, so a missing entry counts as already disabled and not as an
  // error.
  EXPECT_TRUE(autostart_disable());
  EXPECT_TRUE(autostart_disable());
}

TEST_F(Autostart, StoredCommandNamesThisProgram) {
  ASSERT_TRUE(autostart_enable());
#ifndef _WIN32
  auto text = read_file(quelvar::platform::autostart_location());
  ASSERT_TRUE(text);
  // The link is resolved because the stored command has to name the real program, which in this
  // test is the test binary itself.
  std::string self = fs::canonical("/proc/self/exe").string();
  // The line ends on both sides make this match the whole Exec line, so trailing text would be
  // noticed.
  EXPECT_NE(text->find("\nExec=" + quelvar::platform::autostart_command(self) + "\n"), std::string::npos) << *text;
  // An entry without a command counts as off; toggling then writes it.
  write_file(quelvar::platform::autostart_location(), "[Desktop Entry]\nType=Application\nExec=\n");
  // The file exists at this point, so the state is judged by the command in it and not by its
  // presence.
  EXPECT_FALSE(autostart_is_enabled());
  TrayContext ctx;
  on_toggle_autostart(ctx);
  EXPECT_TRUE(autostart_is_enabled());
#endif
}

// ---- quit ------------------------------------------------------------------

#ifndef _WIN32
// on_quit ends the process: it runs in a forked child while the stand-in
// helper keeps serving in this process.
TEST(Quit, SendsBareShutdownStopsIconAndExitsZero) {
  // The fast style forks right here, so the child keeps ctx and the port of the server above. The
  // threadsafe style would run the test again in a new process, with a server of its own on
  // another port.
  GTEST_FLAG_SET(death_test_style, "fast");
  MiniHttpServer helper;
  ASSERT_TRUE(helper.listening());
  helper.start();
  TrayContext ctx;
  ctx.settings = DEFAULT_CONFIG;
  // EXPECT_EXIT matches its pattern against the child's standard error. A counter would not do,
  // since the child's memory is gone once it exits.
  ctx.stop_icon = [] { std::fputs("icono detenido\n", stderr); };
  for (const std::string& url : {helper.base_url(), "http://127.0.0.1:" + std::to_string(free_port())}) {
    ctx.settings["helper_url"] = url;  // a helper that answers, then one already gone
    EXPECT_EXIT(on_quit(ctx), testing::ExitedWithCode(0), "icono detenido") << url;
  }
  auto seen = helper.requests();
  // One request in all: quitting does not probe /status first, and the second address reaches no
  // server yet still has to end with exit code 0.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/shutdown");
  EXPECT_EQ(seen[0].body, "");
  std::string head = seen[0].head + "\r\n";
  // Header names ignore case, so the head is lowered before the search. Unlike the status probe,
  // the shutdown request must carry no Origin.
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(head.find("\r\norigin:"), std::string::npos) << seen[0].head;
}
#endif

// ---- icon sources ----------------------------------------------------------

TEST(IconSources, BrandMarkIsA64PixelRgbaPng) {
  auto png = brand_mark_png();
  // The 8-byte signature and the IHDR chunk (4 length, 4 type, 13 data, 4 checksum) take 33 bytes.
  // Checking for more first keeps the reads below within bounds.
  ASSERT_GT(png.size(), 33u);
  const unsigned char sig[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  EXPECT_EQ(std::memcmp(png.data(), sig, 8), 0);
  // PNG stores numbers with the highest byte first: 0, 0, 0, 64 reads as 64. Width starts at 16,
  // straight after the chunk type at 12, and height at 20.
  auto be32 = [&](size_t at) { return (png[at] << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3]; };
  EXPECT_EQ(std::string(png.begin() + 12, png.begin() + 16), "IHDR");
  EXPECT_EQ(be32(16), 64);
  EXPECT_EQ(be32(20), 64);
  EXPECT_EQ(png[24], 8);  // bits per channel
  EXPECT_EQ(png[25], 6);  // RGBA
}

TEST(IconSources, GeneratedSquare) {
  RgbaImage img = generated_icon_rgba();
  ASSERT_EQ(img.width, 64);
  ASSERT_EQ(img.height, 64);
  // Pixels are stored row by row, 4 bytes each: (32, 32) starts at (32 * 64 + 32) * 4 = 8320.
  auto px = [&](int x, int y) { return std::vector<int>(img.pixels.begin() + (y * 64 + x) * 4, img.pixels.begin() + (y * 64 + x) * 4 + 4); };
  const std::vector<int> violet = {124, 77, 219, 255}, clear = {0, 0, 0, 0};
  EXPECT_EQ(px(32, 32), violet);
  EXPECT_EQ(px(0, 32), violet);   // straight edges reach the box
  EXPECT_EQ(px(63, 32), violet);
  EXPECT_EQ(px(32, 63), violet);
  EXPECT_EQ(px(0, 0), clear);     // rounded corners
  EXPECT_EQ(px(63, 63), clear);
  EXPECT_EQ(px(2, 2), clear);
  // Together with the clear pixel at (2, 2) this bounds the rounding: for a quarter circle, a
  // radius of roughly 7 to 17 pixels.
  EXPECT_EQ(px(5, 5), violet);
}

TEST(Base64, StandardAlphabetWithPadding) {
  // The same vector serves all the calls, so a decode has to replace its content: appending would
  // give "ManMa" on the second one.
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(base64_decode("TWFu", out));
  EXPECT_EQ(std::string(out.begin(), out.end()), "Man");
  EXPECT_TRUE(base64_decode("TWE=", out));
  EXPECT_EQ(std::string(out.begin(), out.end()), "Ma");
  EXPECT_TRUE(base64_decode("TQ==", out));
  EXPECT_EQ(std::string(out.begin(), out.end()), "M");
  // In order: an incomplete group of four, padding inside a group, the URL-safe alphabet, and more
  // data after the padding.
  for (const char* bad : {"TWF", "TW=u", "T-_u", "TQ==TWFu"}) EXPECT_FALSE(base64_decode(bad, out)) << bad;
}
