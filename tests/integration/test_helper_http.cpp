// Start-up of the real helper: banner, single instance, port taken, origins
// from the environment, the packaged program's log and configuration, and
// /shutdown.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "helper/http/config.hpp"
#include "helper/app/helper_main.hpp"
#include "http_fixture.hpp"
#include "raw_http.hpp"
#include "support/command.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace quelvar;
using namespace quelvar::itest;
using namespace std::chrono_literals;

namespace {

// Builds the expected console text from the program's own banner_lines, one newline after each
// line, with all three layers marked as available. Callers compare it with the whole output, so a
// line too many fails as surely as a missing one.
std::string banner_text(const std::vector<std::string>& origins, const std::optional<std::string>& dll) {
  std::string text;
  for (const auto& l : app::banner_lines(origins, {true, true, true}, dll)) text += l + "\n";
  return text;
}

// Polls up to 100 times with 20 ms between, about 2 s in all. Running out of time is not reported
// here: the caller's next check on the output fails instead. Callers compare the full banner right
// after, so the needle has to come from the banner's end, or the comparison could see half of it.
void wait_for_output(testsupport::HelperProcess& h, const std::string& needle) {
  for (int i = 0; i < 100 && h.output().find(needle) == std::string::npos; ++i) std::this_thread::sleep_for(20ms);
}

}  // namespace

// The second process prints its one message without any banner and exits with 0, so starting the
// helper twice is not an error. The GET afterwards shows that the first one was left undisturbed.
TEST(HelperStart, BannerThenSecondInstanceLeavesTheFirstServing) {
  auto first = start_helper();
  wait_for_output(*first, "DLL token");
  EXPECT_EQ(first->output(), banner_text(http::default_allowed_origins(), std::nullopt));

  testsupport::HelperProcess second(QUELVAR_HELPER_BIN);
  EXPECT_EQ(second.wait_exit(10s), 0);
  EXPECT_EQ(second.output(), "[helper] Ya hay un helper corriendo en el puerto 5099. Salgo.\n");

  auto c = client();
  auto r = c.Get("/status");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// Nothing here calls accept or speaks HTTP. The kernel completes the handshake for a listening
// socket, so the helper's probe connects, and that alone makes it give way.
TEST(HelperStart, AnotherProgramOnThePortCountsAsRunningHelper) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  int yes = 1;
  // Connections of an earlier helper may linger in TIME_WAIT on 5099, and without this option they
  // could make the bind below fail.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(5099);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 4), 0);

  testsupport::HelperProcess h(QUELVAR_HELPER_BIN);
  EXPECT_EQ(h.wait_exit(10s), 0);
  EXPECT_EQ(h.output(), "[helper] Ya hay un helper corriendo en el puerto 5099. Salgo.\n");
  close(fd);
}

TEST(HelperStart, OriginsFromTheEnvironment) {
  struct Case {
    const char* env;
    std::vector<std::string> origins;
  };
  // The first value splits at its commas into four pieces, two of them blank; blanks are dropped
  // and the rest trimmed, which leaves two origins. A value of spaces only counts as not set and
  // gives the defaults, while a lone comma is a set value with no origins in it.
  const Case cases[] = {
      {"  https://a.example , ,https://b.example,", {"https://a.example", "https://b.example"}},
      {"   ", http::default_allowed_origins()},
      {",", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    auto h = start_helper({{"HELPER_ALLOWED_ORIGINS", c.env}});
    wait_for_output(*h, "DLL token");
    EXPECT_EQ(h->output(), banner_text(c.origins, std::nullopt));
    // With an empty list even the development origin gets no CORS headers.
    auto cl = client();
    auto r = cl.Get("/status", origin(kAllowed));
    ASSERT_TRUE(r);
    // The expectation is worked out from the case's own list, so one check covers both the granted
    // and the withheld header.
    EXPECT_EQ(r->has_header("Access-Control-Allow-Origin"),
              std::find(c.origins.begin(), c.origins.end(), kAllowed) != c.origins.end());
    // The next case starts its own helper on the same port, which has to be free by then.
    h->kill();
  }
}

TEST(HelperStart, ShutdownFreesThePortForANewHelper) {
  auto h = start_helper();
  auto c = client();
  auto r = c.Post("/shutdown", "", "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"ok":true,"msg":"Apagando..."})");
  expect_security_headers(*r);
  EXPECT_EQ(h->wait_exit(3s), 0);
  // Checked only after the exit, because the answer is sent before the helper ends and the port
  // may still be open in between.
  EXPECT_FALSE(testsupport::port_is_open(5099));
  auto again = start_helper();
  EXPECT_TRUE(again->running());
}

// Unlike a listening socket, this one refuses connections, so the helper gets past the probe,
// prints its banner and only then fails to bind. It still exits with 0.
TEST(HelperStart, BannerThenTheFailedBind) {
  // Bound but not listening: the probe finds nobody, the bind fails.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(5099);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  // The module path does not exist, so the banner has no token module to name, whatever is
  // installed on the machine. That matches the std::nullopt expected below.
  testsupport::HelperProcess h(QUELVAR_HELPER_BIN, {{"HELPER_PKCS11_MODULES", "/nonexistent/module.so"}});
  EXPECT_EQ(h.wait_exit(10s), 0);
  EXPECT_EQ(h.output(), banner_text(http::default_allowed_origins(), std::nullopt) +
                            "[helper] No pude tomar el puerto 5099 (Address already in use). Probablemente ya hay "
                            "un helper. Salgo.\n");
  // Held until the helper has ended, since this socket is what makes its bind fail.
  close(fd);
}

// /shutdown answers in full before the helper ends, whatever the client
// sends: no body at all (the README's curl command), a body announced and
// never sent, a chunked body left open, or an Expect that waits for leave.
TEST(HelperStart, ShutdownAnswersBeforeTheExitWhateverTheClientSends) {
  const std::string ok = R"({"ok":true,"msg":"Apagando..."})";
  {
    auto h = start_helper();
    // With -s curl prints no progress meter, so the output can be compared with the bare body.
    auto curl = testsupport::run_command({"curl", "-s", "-X", "POST", "http://127.0.0.1:5099/shutdown"});
    EXPECT_EQ(curl.exit_code, 0);
    EXPECT_EQ(curl.output, ok);
    EXPECT_EQ(h->wait_exit(3s), 0);
  }
  // Each request is followed by just "abc". That is 3 of 1000 bytes, then the start of a
  // chunk-size line without its end, then 3 of 10 bytes sent without waiting for the 100. None of
  // these bodies is ever complete.
  for (const std::string fields : {"Content-Length: 1000\r\n", "Transfer-Encoding: chunked\r\n",
                                   "Expect: 100-continue\r\nContent-Length: 10\r\n"}) {
    SCOPED_TRACE(fields);
    auto h = start_helper();
    RawConn conn;
    const auto start = std::chrono::steady_clock::now();
    conn.send(request("POST /shutdown HTTP/1.1", fields) + "abc");
    auto a = conn.read_answer();
    ASSERT_TRUE(a);
    // A helper that waited for the rest of the body would answer only after a time-out, well past
    // this second.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, ok);
    EXPECT_EQ(h->wait_exit(3s), 0);
  }
}

TEST(HelperStart, ShutdownFromAForeignPageIsRefused) {
  auto h = start_helper();
  auto c = client();
  auto r = c.Post("/shutdown", origin(kForeign), "", "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(json_of(r)["ok"], false);
  // An accepted shutdown ends the process a little after its answer, so checking at once could
  // pass even if the request had been obeyed.
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(h->running());
  // From an allowed page it ends the helper.
  auto ok = c.Post("/shutdown", origin(kAllowed), "", "text/plain");
  ASSERT_TRUE(ok);
  expect_cors_for(*ok, kAllowed);
  EXPECT_EQ(h->wait_exit(3s), 0);
}

// The helper looks for its configuration relative to its own executable, so the binary is copied
// into a program folder with an installer folder beside it. LOCALAPPDATA moves the logs into the
// temporary directory.
TEST(PackagedHelper, ConfigBesideInstallerAndLogFile) {
  testsupport::TempDir root;
  fs::create_directories(root.file("program"));
  fs::create_directories(root.file("installer"));
  const std::string exe = root.file("program/quelvar-helper");
  fs::copy_file(QUELVAR_HELPER_PACKAGED_BIN, exe);
  testsupport::write_file(root.file("installer/config.json"), R"({"allowed_origins": ["https://installer.example"]})");
  const std::string appdata = root.file("appdata");
  const fs::path logs = fs::path(appdata) / "Quelvar" / "logs";
  fs::create_directories(logs);
  // An old log over 5 MiB is rotated at start and replaces the old generation.
  testsupport::write_file((logs / "helper.log.old").string(), "previous");
  { std::ofstream(logs / "helper.log").close(); }
  // 5 MiB is 5242880 bytes, so this is one byte over the limit.
  fs::resize_file(logs / "helper.log", 5242881);

  auto h = start_helper({{"LOCALAPPDATA", appdata}}, exe);
  auto c = client();
  auto r = c.Get("/status", origin("https://installer.example"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), "https://installer.example");

  // The size shows that the big log itself was moved here, over the few bytes of "previous".
  EXPECT_EQ(fs::file_size(logs / "helper.log.old"), 5242881u);
  const std::string log = testsupport::read_file((logs / "helper.log").string());
  // The start-up header stands at position 0, so the log was begun anew after the rotation.
  EXPECT_EQ(log.rfind("\n\n========== Helper iniciado ", 0), 0u) << log;
  EXPECT_NE(log.find(banner_text({"https://installer.example"}, std::nullopt)), std::string::npos) << log;
  struct stat st{};
  ASSERT_EQ(stat((logs / "helper.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(h->output(), "");  // nothing on the console in packaged mode

  // An invalid config.json in the program folder: defaults, installer file not read.
  h->kill();
  testsupport::write_file(root.file("program/config.json"), "{broken");
  auto h2 = start_helper({{"LOCALAPPDATA", appdata}}, exe);
  auto r2 = c.Get("/status", origin("https://installer.example"));
  ASSERT_TRUE(r2);
  // The installer file still lists this origin. If the broken file made the helper fall back to
  // it, the header would be present as in the first run.
  EXPECT_FALSE(r2->has_header("Access-Control-Allow-Origin"));
  auto r3 = c.Get("/status", origin(kAllowed));
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->get_header_value("Access-Control-Allow-Origin"), kAllowed);
}

TEST(PackagedHelper, AnExistingLogIsMadeTheOwnersAlone) {
  testsupport::TempDir root;
  fs::create_directories(root.file("program"));
  const std::string exe = root.file("program/quelvar-helper");
  fs::copy_file(QUELVAR_HELPER_PACKAGED_BIN, exe);
  const std::string appdata = root.file("appdata");
  const fs::path logs = fs::path(appdata) / "Quelvar" / "logs";
  fs::create_directories(logs);
  // Both generations left readable by everyone, as an older version made them.
  testsupport::write_file((logs / "helper.log").string(), "earlier lines\n", 0644);
  testsupport::write_file((logs / "helper.log.old").string(), "older lines\n", 0666);
  // The mode given when a file is created is cut by the umask, for example 0666 to 0644 under 022.
  // Setting it again afterwards makes the starting point certain.
  fs::permissions(logs / "helper.log", fs::perms(0644));
  fs::permissions(logs / "helper.log.old", fs::perms(0666));

  auto h = start_helper({{"LOCALAPPDATA", appdata}}, exe);
  // A failed stat gives 07777, which cannot equal 0600, so a missing file fails the check. The
  // mask also keeps the set-id and sticky bits in view.
  auto mode = [](const fs::path& p) {
    struct stat st{};
    return stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 07777u;
  };
  EXPECT_EQ(mode(logs / "helper.log"), 0600u);
  EXPECT_EQ(mode(logs / "helper.log.old"), 0600u);
  // Appended to, not replaced.
  const std::string log = testsupport::read_file((logs / "helper.log").string());
  // The one newline of the earlier line is followed by the two that open each start-up header. The
  // log is far below the rotation size, so it stays in place.
  EXPECT_EQ(log.rfind("earlier lines\n\n\n========== Helper iniciado ", 0), 0u) << log;
  EXPECT_EQ(h->output(), "");
}
