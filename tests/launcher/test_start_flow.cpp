// The launcher program's start against a stand-in helper and a recording
// stand-in browser, each test in a staged program folder of its own. Without
// a display the launcher prints its boxes as "[{title}] {text}" and, having
// no tray, ends with code 0 once the helper answers.
#include <gtest/gtest.h>

#include "build_settings.hpp"
#include "mini_http_server.hpp"
#include "stage.hpp"

using namespace quelvar::test;

namespace {

const std::string BOX_A_HEAD = "[Error] No se encontró el helper en ninguna ubicación esperada.\n\nBuscado en: ";
const std::string BOX_C =
    "[Advertencia] El helper inició pero no responde después de 15 segundos.\n\nProbá reiniciar la PC. Si persiste, "
    "contactá soporte.\n";

}  // namespace

// With nothing running, the launcher has to find the helper, start it, ask /status until it
// answers and only then open the page. The request record shows that the question really reached
// the helper.
TEST(StartFlow, ColdStartLaunchesHelperAndOpensLoginOnce) {
  Stage stage(free_port());
  stage.helper_at("Quelvar/quelvar-helper");
  RunResult r = stage.run();
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_TRUE(stage.helper_started());
  EXPECT_TRUE(stage.helper_alive()) << "the helper outlives a launcher that has no tray";
  EXPECT_EQ(stage.opened(), std::vector<std::string>{LOGIN});
  EXPECT_NE(read_file(stage.record_file())->find("GET /status"), std::string::npos);
  EXPECT_EQ(r.output.find("[Error]"), std::string::npos) << r.output;
}

// Three runs share one stage in which no helper is ever placed. The silent one must suppress only
// the box: the exit code stays 1, so a calling program can still tell that the start failed.
TEST(StartFlow, HelperMissingShowsBoxAUnlessSilent) {
  Stage stage(free_port());
  RunResult r = stage.run();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.output.find(BOX_A_HEAD + (stage.app() / "quelvar-helper").string() + "\n\nReinstalá Quelvar.\n"),
            std::string::npos)
      << r.output;
  RunResult silent = stage.run({"--silent"});
  EXPECT_EQ(silent.exit_code, 1);
  EXPECT_EQ(silent.output.find("[Error]"), std::string::npos) << silent.output;
  EXPECT_TRUE(stage.opened(0).empty());

  // The folder of candidate 2, with no helper in it, has candidate 1's name
  // where file names carry no ".exe": the helper is still missing.
  fs::create_directories(stage.app() / "quelvar-helper");
  RunResult folder_only = stage.run();
  EXPECT_EQ(folder_only.exit_code, 1);
  EXPECT_NE(folder_only.output.find(BOX_A_HEAD + (stage.app() / "quelvar-helper").string() + "\n\n"),
            std::string::npos)
      << folder_only.output;
}

TEST(StartFlow, HelperThatCannotStartShowsBoxB) {
  Stage stage(free_port());
  write_file(stage.app() / "quelvar-helper", "not a program");
  // The file is there, so the search succeeds, but without the execute bit it cannot be run. That
  // separates this case from the missing helper of box A.
  fs::permissions(stage.app() / "quelvar-helper", fs::perms::owner_read | fs::perms::owner_write);
  RunResult r = stage.run();
  EXPECT_EQ(r.exit_code, 1);
  // Only the head and the tail of the box are compared; the reason between them may vary in
  // wording.
  EXPECT_NE(r.output.find("[Error] No pude iniciar el helper:\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("\n\nRevisá que el antivirus no lo esté bloqueando.\n"), std::string::npos) << r.output;
  EXPECT_EQ(stage.run({"--silent"}).output.find("[Error]"), std::string::npos);
}

// Both wait the whole start wait, which a test build shortens from 15 s
// to 1.5 s (the box still says what the real wait is).
class HelperNotAnswering : public testing::TestWithParam<const char*> {};

// The helper process starts but gives no acceptable answer, so the launcher must wait out its
// limit, show the box, end with 1 and open no page.
TEST_P(HelperNotAnswering, ShowsBoxCAfterWaiting) {
  Stage stage(free_port());
  stage.helper_at("Quelvar/quelvar-helper");
  stage.set_env("QUELVAR_TEST_START_WAIT_SECONDS", "1.5");
  // The clock runs around the whole launcher process, so the time measured can only be longer than
  // the wait inside it. That makes the lower bound of 1500 ms dependable.
  auto t0 = std::chrono::steady_clock::now();
  RunResult r = stage.run({}, GetParam());
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_NE(r.output.find(BOX_C), std::string::npos) << r.output;
  EXPECT_GE(waited, std::chrono::milliseconds(1500));
  // The upper bound is asked only of a build with test hooks, the kind that shortens the wait; any
  // other build waits the full 15 s.
  if (quelvar::build::TEST_HOOKS) EXPECT_LT(waited, std::chrono::seconds(15));
  EXPECT_TRUE(stage.helper_started());
  EXPECT_TRUE(stage.opened(0).empty());
}

// Each value becomes a test of its own and reaches the stage through GetParam() as the helper's
// mode.
INSTANTIATE_TEST_SUITE_P(Modes, HelperNotAnswering, testing::Values("ok_string", "silent"));

TEST(StartFlow, SilentModeOpensNothing) {
  Stage stage(free_port());
  stage.helper_at("Quelvar/quelvar-helper");
  // The unknown argument comes first on purpose: it must neither stop the launcher nor hide the
  // --silent after it.
  RunResult r = stage.run({"--otro", "--silent"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_TRUE(stage.helper_started());
  EXPECT_TRUE(stage.opened().empty());
}

TEST(StartFlow, AutoOpenOffOpensNothing) {
  Stage stage(free_port());
  // The text is a bare JSON member without the outer braces.
  stage.config(R"("auto_open_browser": false)");
  stage.helper_at("Quelvar/quelvar-helper");
  EXPECT_EQ(stage.run().exit_code, 0);
  EXPECT_TRUE(stage.opened().empty());
}

// No other helper is placed in this stage, so a started helper proves that the older folder is
// searched too.
TEST(StartFlow, HelperOnlyInEarlierVersionFolderIsStarted) {
  Stage stage(free_port());
  stage.helper_at("bravant-helper/bravant-helper");  // beside the program folder's parent
  RunResult r = stage.run();
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_TRUE(stage.helper_started());
}

// A configured name changes both the file searched for and the path shown in the box. The first
// run must fail in spite of the decoy; the second succeeds once the same name lies in a folder
// that is searched.
TEST(StartFlow, HelperOfAnotherNameUsesFirstThreeCandidates) {
  Stage stage(free_port());
  stage.config(R"("helper_exe": "mi-helper")");
  stage.helper_at("Quelvar/bravant-helper/mi-helper");  // not a candidate
  RunResult missing = stage.run();
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.output.find(BOX_A_HEAD + (stage.app() / "mi-helper").string()), std::string::npos)
      << missing.output;
  stage.helper_at("quelvar-helper/mi-helper");  // candidate 3
  RunResult r = stage.run();
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_TRUE(stage.helper_started());
}

TEST(StartFlow, PortTakenByAnotherProgramCountsAsTheHelper) {
  // The server has to be listening before the stage is built, because the stage takes over its
  // port number.
  MiniHttpServer other;  // accepts and never speaks HTTP
  other.never_reply();
  other.start();
  Stage stage(other.port());
  stage.helper_at("Quelvar/quelvar-helper");
  RunResult r = stage.run();
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_FALSE(stage.helper_started());
  EXPECT_TRUE(other.requests().empty()) << "no /status probe when the port answers";
  EXPECT_EQ(stage.opened(), std::vector<std::string>{LOGIN});
}

TEST(StartFlow, StatusAnsweringBeforeLaunchStartsNothing) {
  // The port probe goes to a closed port; the status probe finds a helper
  // elsewhere.
  MiniHttpServer helper;
  helper.start();
  Stage stage(free_port());
  // The two settings point to different places on purpose: helper_url leads to the running server,
  // helper_port to a port where nothing listens. Only the status probe can therefore find the
  // helper.
  write_file(stage.app() / "config.json", "{\"helper_url\": \"" + helper.base_url() +
                                              "\", \"helper_port\": " + std::to_string(stage.port()) + "}");
  stage.helper_at("Quelvar/quelvar-helper");
  RunResult r = stage.run();
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("[launcher] helper ya está corriendo, no lanzo otro\n"), std::string::npos) << r.output;
  EXPECT_FALSE(stage.helper_started());
}

// The second start, one second after the first, must find the fresh stamp and open nothing, so the
// record holds one page. After three more seconds the stamp has run out and the count goes to 2.
TEST(StartFlow, TwoLaunchersOneSecondApartOpenOnePage) {
  Stage stage(free_port());
  stage.helper_at("Quelvar/quelvar-helper");
  // Started as a Process because stage.run() returns only when the launcher has ended, and here
  // the two starts must be able to overlap.
  Process first({(stage.app() / "quelvar-launcher").string()}, stage.env(), (stage.root() / "first.txt").string());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  RunResult second = stage.run();
  auto first_code = first.wait(30);
  EXPECT_EQ(first_code, 0) << first.output();
  EXPECT_EQ(second.exit_code, 0) << second.output;
  EXPECT_EQ(stage.opened(), std::vector<std::string>{LOGIN});
  // Three seconds later the page opens again.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(stage.run().exit_code, 0);
  EXPECT_EQ(stage.opened().size(), 2u);
}

TEST(StartFlow, DebounceFileWithFutureOrTextStampIsRewritten) {
  // If the future stamp were believed, the page would stay suppressed for a very long time; the
  // word cannot be read as a number at all. Both must count as no stamp.
  for (const char* stamp : {"99999999999.5", "hola"}) {
    Stage stage(free_port());
    stage.helper_at("Quelvar/quelvar-helper");
    write_file(stage.debounce_file(), stamp);
    EXPECT_EQ(stage.run().exit_code, 0);
    EXPECT_EQ(stage.opened(), std::vector<std::string>{LOGIN}) << stamp;
    double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A missing file reads as 0, which is far outside the 30 s tolerance. A stamp left as text
    // makes stod throw, which also fails the test.
    EXPECT_NEAR(std::stod(read_file(stage.debounce_file()).value_or("0")), now, 30) << stamp;
  }
}

TEST(StartFlow, BrowserFallbackAndBoxD) {
  Stage stage(free_port());
  stage.helper_at("Quelvar/quelvar-helper");
  stage.remove_browser_standin("xdg-open");
  stage.browser_standin("x-www-browser");
  RunResult r = stage.run();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.output.find("[open_url] "), std::string::npos) << r.output;
  EXPECT_EQ(stage.opened(), std::vector<std::string>{LOGIN});

  // Lets the debounce run out; otherwise the next start would not try to open a page and box D
  // could not appear.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  stage.remove_browser_standin("x-www-browser");
  RunResult none = stage.run();
  // Failing to open a browser is no failed start: the helper runs, and the user gets the address
  // to type in.
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_NE(none.output.find("[Aviso] No pude abrir el navegador automáticamente.\n\nAbra su navegador y vaya a:\n" +
                             LOGIN + "\n"),
            std::string::npos)
      << none.output;
}

TEST(StartFlow, SecondInstanceLeavesEverythingToTheFirst) {
  // The first launcher holds the lock while it waits for a helper that never
  // answers; the second finds the port answering and only asks the debounce.
  Stage stage(free_port());
  stage.helper_at("Quelvar/quelvar-helper");
  Process first({(stage.app() / "quelvar-launcher").string()}, stage.env("silent"),
                (stage.root() / "first.txt").string());
  // Waits up to about 5 s (100 pauses of 50 ms) for the helper. Starting the second launcher
  // earlier could make it the one that launches the helper.
  for (int i = 0; i < 100 && !stage.helper_started(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(stage.helper_started());
  RunResult second = stage.run();
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(stage.opened(), std::vector<std::string>{LOGIN});
  EXPECT_EQ(second.output.find("[Error]"), std::string::npos) << second.output;
  // The first launcher may still be waiting for its silent helper, so it is ended here instead of
  // sitting out that wait.
  first.kill_now();
}

