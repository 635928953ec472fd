// Windows facilities that need no desktop: the named mutex, the Run key, the
// detached start of the helper and the WinHTTP client. Run under Wine in CI.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>

#include "launcher/start_flow.hpp"
#include "launcher/supervisor.hpp"
#include "launcher/tray_model.hpp"
#include "platform/autostart.hpp"
#include "platform/end_request.hpp"
#include "mini_http_server.hpp"
#include "platform/http_client.hpp"
#include "platform/open_url.hpp"
#include "platform/win_text.hpp"

using namespace quelvar::launcher;
namespace fs = std::filesystem;
using quelvar::platform::to_wide;

namespace {

// Tests the launcher's Windows side against the real system, so the tests share state outside
// their own code: the user's registry, the process environment and one single-instance lock. Tests
// that start a program copy it from this executable's folder into a fresh temporary one, hand it a
// random port through config.json or the FAKE_HELPER_* variables, and judge it by exit code or
// HTTP answers. The registry tests work on one value under the key below, which their fixture
// clears before and after each. A test that takes the lock must release it, or a launcher started
// later ends as a second instance.
const wchar_t* const RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

fs::path own_folder() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return fs::path(std::wstring(buf, n)).parent_path();
}

fs::path fresh_dir() {
  std::random_device rd;
  fs::path p = fs::temp_directory_path() / ("quelvar-win-test-" + std::to_string(rd()));
  fs::create_directories(p);
  return p;
}

int free_port() {
  // Ports above the helper's that nothing in these tests listens on.
  std::random_device rd;
  // Gives 20000 to 39999: a draw of 45678 leaves 5678 and yields 25678. The port is only drawn,
  // not reserved.
  return 20000 + static_cast<int>(rd() % 20000);
}

// Runs a program and returns its exit code (-1 when it did not end in time);
// its output goes to `output` when one is named.
int run_and_wait(const std::wstring& cmdline, DWORD timeout_ms, const fs::path& output = {}) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  HANDLE out = INVALID_HANDLE_VALUE;
  if (!output.empty()) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    out = CreateFileW(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr);
    if (out == INVALID_HANDLE_VALUE) return -3;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = si.hStdError = out;
  }
  PROCESS_INFORMATION pi{};
  std::wstring cmd = cmdline;
  const BOOL started =
      CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, out != INVALID_HANDLE_VALUE, 0, nullptr, nullptr, &si, &pi);
  if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
  if (!started) return -2;
  DWORD code = static_cast<DWORD>(-1);
  if (WaitForSingleObject(pi.hProcess, timeout_ms) == WAIT_OBJECT_0) GetExitCodeProcess(pi.hProcess, &code);
  else TerminateProcess(pi.hProcess, 9);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

std::wstring read_run_value() {
  wchar_t buf[2048];
  DWORD size = sizeof buf;
  DWORD type = 0;
  if (RegGetValueW(HKEY_CURRENT_USER, RUN_KEY, L"Quelvar", RRF_RT_ANY, &type, buf, &size) != ERROR_SUCCESS)
    return L"<none>";
  return type == REG_SZ ? std::wstring(buf) : L"<wrong type>";
}

// RegCreateKeyExW opens the key if it exists and creates it if not, so this works in both states.
// A failed ASSERT leaves only this function; the caller goes on.
void ensure_run_key() {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

}  // namespace

TEST(Mutex, SecondLauncherSeesTheFirst) {
  // A staged launcher whose helper port is closed and whose helper is missing:
  // as the first instance it ends with 1, as a second one with 0.
  fs::path dir = fresh_dir();
  fs::copy_file(own_folder() / LAUNCHER_UNDER_TEST, dir / "quelvar-launcher.exe");
  int port = free_port();
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // launcher starts. Both entries must name the same port.
  std::ofstream(dir / "config.json") << "{\"helper_port\": " << port << ", \"helper_url\": \"http://127.0.0.1:" << port
                                     << "\"}";
  std::wstring cmd = L"\"" + (dir / "quelvar-launcher.exe").wstring() + L"\" --silent";

  ASSERT_TRUE(acquire_singleton_lock());
  // The lock is not counted: its holder is refused a second time, and the single release below is
  // enough to free it.
  EXPECT_FALSE(acquire_singleton_lock()) << "the mutex is already ours";
  EXPECT_EQ(run_and_wait(cmd, 60000), 0) << "another launcher runs";
  release_singleton_lock();
  EXPECT_EQ(run_and_wait(cmd, 60000), 1) << "first instance, helper missing";
  fs::remove_all(dir);
}

class RunKey : public testing::Test {
 protected:
  void SetUp() override {
    ensure_run_key();
    // The result is ignored, since deleting a value that is not there fails, and that is the usual
    // case.
    RegDeleteKeyValueW(HKEY_CURRENT_USER, RUN_KEY, L"Quelvar");
  }
  void TearDown() override { RegDeleteKeyValueW(HKEY_CURRENT_USER, RUN_KEY, L"Quelvar"); }
};

TEST_F(RunKey, EnableWritesQuotedPathAndSilent) {
  // The space in the path makes the quotes matter: without them Windows could end the program name
  // at "C:\Program".
  const std::string path = "C:\\Program Files\\Quelvar\\quelvar-launcher.exe";
  std::string error;
  ASSERT_TRUE(quelvar::platform::autostart_set(path, error)) << error;
  EXPECT_EQ(read_run_value(), L"\"C:\\Program Files\\Quelvar\\quelvar-launcher.exe\" --silent");
  EXPECT_TRUE(autostart_is_enabled());
  ASSERT_TRUE(autostart_enable());  // this program's own path
  std::wstring data = read_run_value();
  EXPECT_EQ(data.front(), L'"');
  EXPECT_NE(data.find(L"launcher_win_tests.exe\" --silent"), std::wstring::npos) << quelvar::platform::to_utf8(data);
}

TEST_F(RunKey, EmptyValueCountsAsOffAndToggleEnables) {
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
  RegSetValueExW(key, L"Quelvar", 0, REG_SZ, reinterpret_cast<const BYTE*>(L""), sizeof(wchar_t));
  RegCloseKey(key);
  EXPECT_FALSE(is_autostart_checked());
  TrayContext ctx;
  on_toggle_autostart(ctx);
  EXPECT_TRUE(is_autostart_checked());
  on_toggle_autostart(ctx);
  EXPECT_FALSE(is_autostart_checked());
  EXPECT_EQ(read_run_value(), L"<none>");
}

TEST_F(RunKey, MissingKeyIsNeverCreated) {
  // RegDeleteKeyW takes all the key's values with it and refuses a key that has subkeys.
  ASSERT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, RUN_KEY), ERROR_SUCCESS);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(autostart_enable());
  EXPECT_FALSE(autostart_disable());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(autostart_is_enabled());
  HKEY key = nullptr;
  EXPECT_NE(RegOpenKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, KEY_READ, &key), ERROR_SUCCESS);
  EXPECT_NE(out.find("Error activando autostart: "), std::string::npos) << out;
  EXPECT_NE(out.find("Error desactivando autostart: "), std::string::npos) << out;
  // TearDown deletes only a value and would not bring the key back for later tests.
  ensure_run_key();
}

// An entry that starts another install's launcher (on disk) is neither this
// launcher's check mark nor removed by it; a stale one (its file gone) is.
TEST_F(RunKey, AnotherInstallsEntryIsLeftAlone) {
  const fs::path other = fresh_dir() / "quelvar-launcher.exe";
  std::ofstream(other) << "MZ";
  std::string error;
  ASSERT_TRUE(quelvar::platform::autostart_set(quelvar::platform::to_utf8(other.wstring()), error)) << error;
  EXPECT_FALSE(autostart_is_enabled());
  EXPECT_TRUE(autostart_disable());
  EXPECT_NE(read_run_value(), L"<none>");
  fs::remove_all(other.parent_path());
  EXPECT_TRUE(autostart_is_enabled());
  EXPECT_TRUE(autostart_disable());
  EXPECT_EQ(read_run_value(), L"<none>");
}

TEST(DetachedStart, HelperStartsInItsFolderAndAnswers) {
  fs::path dir = fresh_dir();
  fs::copy_file(own_folder() / "quelvar-fake-helper.exe", dir / "quelvar-helper.exe");
  int port = free_port();
  fs::path record = dir / "record.txt";
  // A child inherits the environment as it stands at its start, so both variables must be set
  // before launch_helper.
  SetEnvironmentVariableW(L"FAKE_HELPER_PORT", std::to_wstring(port).c_str());
  SetEnvironmentVariableW(L"FAKE_HELPER_RECORD", record.wstring().c_str());
  Settings s = DEFAULT_CONFIG;
  std::string exe = find_helper_exe(s, dir.string());
  EXPECT_EQ(fs::path(exe), dir / "quelvar-helper.exe");
  auto [ok, error] = launch_helper(exe);
  ASSERT_TRUE(ok) << error;
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  // A started process may not be listening yet, so the wait comes before the single check of the
  // port.
  EXPECT_TRUE(wait_for_helper(base, 15.0));
  EXPECT_TRUE(helper_is_running(port));
  auto bye = quelvar::platform::http_request("POST", base + "/shutdown", {}, "", 2.0);
  EXPECT_TRUE(bye.ok) << bye.error;
  EXPECT_EQ(bye.status, 200);
  std::ifstream in(record);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("GET /status"), std::string::npos) << text;
  EXPECT_NE(text.find("POST /shutdown"), std::string::npos) << text;
  // Windows does not delete the file of a running program, so the helper gets a second to end. The
  // error_code overload keeps a leftover file from throwing.
  Sleep(1000);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST(DetachedStart, MissingOrBrokenProgramIsReported) {
  fs::path dir = fresh_dir();
  auto [ok, error] = launch_helper((dir / "nada.exe").string());
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, "No se encontró " + (dir / "nada.exe").string());
  std::ofstream(dir / "roto.exe") << "not a program";
  auto [ok2, error2] = launch_helper((dir / "roto.exe").string());
  EXPECT_FALSE(ok2);
  EXPECT_FALSE(error2.empty());
  fs::remove_all(dir);
}

// Without a desktop the tray's hidden window cannot be made: the launcher
// tries again for a while (a logon's desktop may come late), then says so,
// gives up its single-instance lock and ends with code 0 instead of waiting
// for ever behind an icon nobody can reach.
TEST(Tray, WithoutATrayTheLauncherEndsWithZero) {
  fs::path dir = fresh_dir();
  fs::copy_file(own_folder() / LAUNCHER_UNDER_TEST, dir / "quelvar-launcher.exe");
  fs::copy_file(own_folder() / "quelvar-fake-helper.exe", dir / "quelvar-helper.exe");
  int port = free_port();
  SetEnvironmentVariableW(L"FAKE_HELPER_PORT", std::to_wstring(port).c_str());
  SetEnvironmentVariableW(L"FAKE_HELPER_RECORD", (dir / "record.txt").wstring().c_str());
  std::ofstream(dir / "config.json") << "{\"helper_port\": " << port << ", \"helper_url\": \"http://127.0.0.1:" << port
                                     << "\"}";
  SetEnvironmentVariableW(L"QUELVAR_TEST_TRAY_WAIT_SECONDS", L"3");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(run_and_wait(L"\"" + (dir / "quelvar-launcher.exe").wstring() + L"\" --silent", 60000, dir / "out.txt"), 0);
  SetEnvironmentVariableW(L"QUELVAR_TEST_TRAY_WAIT_SECONDS", nullptr);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3)) << "it did not wait for a desktop";
  std::ifstream in(dir / "out.txt");
  const std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(out.find("[launcher] no hay escritorio para la bandeja tras "), std::string::npos) << out;
  EXPECT_TRUE(acquire_singleton_lock()) << "the lock was not given up";
  release_singleton_lock();
  // The helper it started stays, as always; end it.
  quelvar::platform::http_request("POST", "http://127.0.0.1:" + std::to_string(port) + "/shutdown", {}, "", 2.0);
  Sleep(1000);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// ShellExecuteW answers with its own SE_ERR_* values, which read differently
// as system error codes.
TEST(OpenUrl, ShellExecuteFailuresNameTheirOwnCodes) {
  // The number alone would mislead: 32 is SE_ERR_DLLNOTFOUND here but ERROR_SHARING_VIOLATION
  // among the system codes, while a sharing failure is 26 here.
  const std::pair<INT_PTR, const char*> cases[] = {
      {SE_ERR_NOASSOC, "SE_ERR_NOASSOC, 31)"},
      {SE_ERR_DLLNOTFOUND, "SE_ERR_DLLNOTFOUND, 32)"},
      {SE_ERR_SHARE, "SE_ERR_SHARE, 26)"},
      {SE_ERR_FNF, "SE_ERR_FNF, 2)"},
  };
  for (const auto& [code, tail] : cases) {
    std::string text = quelvar::platform::shell_execute_error_text(code);
    EXPECT_NE(text.find(tail), std::string::npos) << text;
  }
  std::string error;
  // The scheme has no program registered. The checks accept whichever SE_ERR_ code the system
  // picks, as long as it is named.
  EXPECT_FALSE(quelvar::platform::open_url_system("quelvar-no-such-scheme:abc", error));
  EXPECT_EQ(error.rfind("ShellExecuteW: ", 0), 0u) << error;
  EXPECT_NE(error.find("SE_ERR_"), std::string::npos) << error;
}

// A request that was sent but never answered fails in the response read,
// and says so.
TEST(HttpClient, UnansweredRequestIsAReadFailure) {
  quelvar::test::MiniHttpServer server;
  ASSERT_TRUE(server.listening());
  server.never_reply();
  server.start();
  auto r = quelvar::platform::http_request("GET", server.base_url() + "/status", {}, "", 1.0);
  EXPECT_FALSE(r.ok);
  // r.ok alone could not tell a silent server from an unreachable one; the prefix, matched at
  // position 0, ties the failure to reading the response.
  EXPECT_EQ(r.error.rfind("WinHttpReceiveResponse: ", 0), 0u) << r.error;
  server.stop();
}

// The exchange with a service (the time-stamp client's): one deadline over
// the whole of it, even while the answer keeps coming a byte at a time; the
// answer bounded as it comes in; each failure of its own kind.
TEST(HttpClient, WholeExchangeIsBoundedWhileTheAnswerTrickles) {
  quelvar::test::MiniHttpServer server;
  ASSERT_TRUE(server.listening());
  server.drip(200, std::string(200, 'x'), 50);  // 10 s in all, a byte every 50 ms
  server.start();
  quelvar::platform::HttpExchange ex;
  ex.url = server.base_url() + "/tsa";
  ex.connect_timeout_seconds = 1;
  ex.total_timeout_seconds = 1.5;
  const auto t0 = std::chrono::steady_clock::now();
  const auto r = quelvar::platform::http_exchange(ex);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.failure, quelvar::platform::HttpFailure::timeout) << r.error;
  EXPECT_LT(took, 4.0);
  server.stop();
}

TEST(HttpClient, AnswerIsBoundedAsItComesIn) {
  quelvar::test::MiniHttpServer server;
  ASSERT_TRUE(server.listening());
  server.reply_with(200, std::string(300000, 'x'));
  server.start();
  quelvar::platform::HttpExchange ex;
  ex.url = server.base_url() + "/tsa";
  ex.max_reply_bytes = 300000;
  auto r = quelvar::platform::http_exchange(ex);
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.body.size(), 300000u);
  ex.max_reply_bytes = 299999;
  r = quelvar::platform::http_exchange(ex);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.failure, quelvar::platform::HttpFailure::too_big) << r.error;
  EXPECT_TRUE(r.body.empty());
  server.stop();
}

// A direct connection goes to the address the caller checked, the URL's
// host in the Host header; the URL's credentials go as basic
// authentication; a POST body arrives whole.
TEST(HttpClient, PinnedAddressCredentialsAndBody) {
  quelvar::test::MiniHttpServer server;
  ASSERT_TRUE(server.listening());
  server.start();
  quelvar::platform::HttpExchange ex;
  ex.method = "POST";
  ex.url = "http://tsa.invalid:" + std::to_string(server.port()) + "/sello?x=1";
  ex.connect_to = "127.0.0.1";
  ex.headers = {{"Content-Type", "application/timestamp-query"}};
  ex.body = std::string("\x30\x29\x02\x01\x01", 5) + std::string(40, '\0');
  ex.user = "usuario";
  ex.password = "clave";
  const auto r = quelvar::platform::http_exchange(ex);
  ASSERT_TRUE(r.ok) << r.error;
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/sello?x=1");
  EXPECT_NE((seen[0].head + "\r\n").find("\r\nHost: tsa.invalid:" + std::to_string(server.port()) + "\r\n"),
            std::string::npos)
      << seen[0].head;
  EXPECT_NE((seen[0].head + "\r\n").find("\r\nAuthorization: Basic dXN1YXJpbzpjbGF2ZQ==\r\n"), std::string::npos)
      << seen[0].head;
  EXPECT_EQ(seen[0].body, ex.body);
  server.stop();
}

TEST(HttpClient, FailuresHaveTheirKinds) {
  using quelvar::platform::HttpFailure;
  struct Case {
    std::string url;
    HttpFailure failure;
  };
  const Case cases[] = {
      {"ftp://127.0.0.1/", HttpFailure::bad_url},
      {"http://127.0.0.1:" + std::to_string(quelvar::test::free_port()) + "/", HttpFailure::refused},
      {"http://no-such-host.invalid/", HttpFailure::resolve},
  };
  for (const Case& c : cases) {
    quelvar::platform::HttpExchange ex;
    ex.url = c.url;
    ex.connect_timeout_seconds = 5;
    ex.total_timeout_seconds = 5;
    const auto r = quelvar::platform::http_exchange(ex);
    EXPECT_FALSE(r.ok) << c.url;
    EXPECT_EQ(r.failure, c.failure) << c.url << ": " << r.error;
  }
}

// The machine-wide end request reaches a program that listens, whoever
// puts it out (last in this file: the request, once heard, stays heard); while an install runs (Windows Installer's mutex) or a
// request is out, no watchdog starts a helper.
TEST(EndRequest, ReachesListenersAndPausesTheWatchdog) {
  HANDLE installing = CreateMutexW(nullptr, FALSE, L"Global\\_MSIExecute");
  ASSERT_NE(installing, nullptr);
  EXPECT_TRUE(quelvar::platform::end_requested_or_installing());
  CloseHandle(installing);
  EXPECT_FALSE(quelvar::platform::end_requested_or_installing());

  HANDLE heard = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(quelvar::platform::listen_for_end_request([heard] { SetEvent(heard); }));
  const auto result = quelvar::platform::end_running_programs({"no-existe-quelvar.exe"}, {}, 2000);
  EXPECT_TRUE(result.left.empty());
  EXPECT_EQ(WaitForSingleObject(heard, 5000), WAIT_OBJECT_0);
  EXPECT_TRUE(quelvar::platform::end_requested_or_installing());
  CloseHandle(heard);
}
