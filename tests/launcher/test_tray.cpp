// The tray for real: an X server (Xvfb) with a notification area (trayer).
// Skips when those programs are missing; fails, saying which, when they are
// there but do not come up. Screenshots of the open menu go to the output
// folder beside this test's binary.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <functional>
#include <QImage>
#include <QSystemTrayIcon>

#include "launcher/tray_qt.hpp"
#include "mini_http_server.hpp"
#include "stage.hpp"

using namespace quelvar::launcher;
using namespace quelvar::test;

// Qt's D-Bus connection keeps a buffer that libdbus never frees.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

namespace {

const fs::path OUTPUT = TEST_OUTPUT_DIR;

// Takes a full path, since access() does not search PATH.
bool have(const char* program) { return access(program, X_OK) == 0; }

// Xvfb on a display of its choosing, and trayer docked at its top-left corner.
class Desktop {
 public:
  Desktop() {
    if (!have("/usr/bin/Xvfb") || !have("/usr/bin/trayer") || !have("/usr/bin/xdotool")) {
      skip_reason_ = "Xvfb, trayer or xdotool is not installed";
      installed_ = false;
      return;
    }
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "640x480x24", "-nolisten", "tcp",
                          nullptr};
    posix_spawn(&xvfb_, argv[0], &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c;
    // Xvfb writes its display number once it takes connections; on a loaded
    // machine (the sanitizer stage runs many tests at once) that may be long.
    while (poll(&p, 1, 60000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) {
      skip_reason_ = "Xvfb did not start";
      return;
    }
    display_ = ":" + number;
    trayer_ = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/trayer", "--edge", "top", "--align", "left", "--widthtype", "pixel",
                                 "--width", "160", "--heighttype", "pixel", "--height", "32", "--transparent",
                                 "false", "--tint", "0xdddddd", "--SetDockType", "true"},
        env(), (scratch_.path() / "trayer.txt").string());
    // Its panel window is mapped once it runs; it may take a while under
    // load, so the wait ends when the panel is there or trayer has ended.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (windows("--name", "^panel$") == 0 && !trayer_->wait(0) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ready_ = windows("--name", "^panel$") > 0;
    if (!ready_) skip_reason_ = "trayer's panel never came up: " + trayer_->output();
  }
  ~Desktop() {
    trayer_.reset();
    if (xvfb_ > 0) {
      kill(xvfb_, SIGTERM);
      waitpid(xvfb_, nullptr, 0);
    }
  }
  bool installed() const { return installed_; }
  bool ready() const { return ready_; }
  const std::string& skip_reason() const { return skip_reason_; }
  const std::string& display() const { return display_; }
  std::map<std::string, std::string> env() const {
    return {{"DISPLAY", display_}, {"PATH", "/usr/bin:/bin"}, {"HOME", scratch_.str()}};
  }
  // How many windows match, e.g. ("--classname", "quelvar-launcher").
  size_t windows(const std::string& by, const std::string& pattern) const {
    std::string out = run_program({"/usr/bin/xdotool", "search", by, pattern}, env(), 5).output;
    size_t n = 0;
    for (char c : out) n += c == '\n';
    return n;
  }
  // Screenshot of the whole screen; false when ImageMagick is missing.
  // `pump` keeps a window of this process painting while the shot is taken.
  bool screenshot(const fs::path& png, const std::function<void()>& pump = {}) const {
    if (!have("/usr/bin/import")) return false;
    fs::create_directories(png.parent_path());
    Process shot({"/usr/bin/import", "-window", "root", png.string()}, env(), (scratch_.path() / "import.txt").string());
    for (int i = 0; i < 400; ++i) {
      if (auto code = shot.wait(0.05)) return *code == 0;
      if (pump) pump();
    }
    return false;
  }
  bool xdotool(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"/usr/bin/xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, env(), 10).exit_code == 0;
  }

 private:
  TempDir scratch_;
  pid_t xvfb_ = -1;
  std::string display_;
  std::unique_ptr<Process> trayer_;
  bool installed_ = true;
  bool ready_ = false;
  // Holds from the start, so a return without a reason of its own, as when pipe() fails, still
  // gives the skip a text.
  std::string skip_reason_ = "the test desktop did not start";
};

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Moves on by one character only, so overlapping matches count: "aa" is found twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

template <class Pred>
bool wait_until(Pred pred, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    // Tray and menu live in this process, so their docking and painting advance only while events
    // are handled here.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look after the deadline, so a condition that came true during the final pause still
  // counts.
  return pred();
}


}  // namespace

// ---- image sources (no display needed) -------------------------------------

TEST(TrayImage, SourcesInOrder) {
  // Must be set before the application object is built, because Qt picks its platform plugin
  // there.
  ScopedEnv offscreen("QT_QPA_PLATFORM", "offscreen");
  int argc = 1;
  char name[] = "test";
  char* argv[] = {name, nullptr};
  QGuiApplication app(argc, argv);
  QImage mark = _generate_default_icon();
  ASSERT_EQ(mark.size(), QSize(64, 64));
  EXPECT_EQ(mark.format(), QImage::Format_RGBA8888);
  EXPECT_EQ(QColor(mark.pixel(32, 5)).rgb(), QColor(124, 77, 219).rgb()) << "violet frame";
  EXPECT_EQ(qAlpha(mark.pixel(0, 0)), 0) << "transparent corner";

  TempDir dir;
  write_file(dir.path() / "broken.ico", "esto no es una imagen");
  // A damaged file and a missing one must both yield the generated mark, compared by image
  // content.
  EXPECT_EQ(tray_image((dir.path() / "broken.ico").string()), mark);
  EXPECT_EQ(tray_image((dir.path() / "missing.ico").string()), mark);
  QImage ico = tray_image(TRAY_ICO);
  EXPECT_FALSE(ico.isNull());
  // A lower bound only, so the test does not depend on which size is taken from the icon file.
  EXPECT_GE(ico.width(), 16);
}

// ---- the icon in a notification area ---------------------------------------

class Tray : public testing::Test {
 protected:
  static void SetUpTestSuite() { desktop_ = new Desktop(); }
  static void TearDownTestSuite() {
    delete desktop_;
    desktop_ = nullptr;
  }
  void SetUp() override {
    if (!desktop_->installed()) GTEST_SKIP() << desktop_->skip_reason();
    ASSERT_TRUE(desktop_->ready()) << desktop_->skip_reason();
  }
  static Desktop* desktop_;
};
Desktop* Tray::desktop_ = nullptr;

TEST_F(Tray, IconMenuAndAutostartToggle) {
  TempDir home;
  ScopedEnv display("DISPLAY", desktop_->display());
  ScopedEnv config("XDG_CONFIG_HOME", (home.path() / "config").string());
  ScopedEnv path("PATH", (home.path() / "bin").string());
  ScopedEnv record("OPEN_RECORD", (home.path() / "opened.txt").string());
  write_file(home.path() / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$OPEN_RECORD\"\n");
  fs::permissions(home.path() / "bin" / "xdg-open", fs::perms::owner_all);
  int argc = 3;
  char name[] = "test", flag[] = "-platform", xcb[] = "xcb";
  char* argv[] = {name, flag, xcb, nullptr};
  QApplication app(argc, argv);

  // The panel is mapped before it takes the tray's selection: the icon has
  // somewhere to go only from then on.
  ASSERT_TRUE(wait_until([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 30))
      << "the notification area never took the tray's selection";
  auto tray = try_setup_tray(DEFAULT_CONFIG);
  ASSERT_TRUE(tray) << "no notification area";
  ASSERT_TRUE(wait_until([&] { return !tray->icon().geometry().isEmpty(); }, 10)) << "the icon never docked";
  EXPECT_TRUE(tray->icon().isVisible());
  EXPECT_EQ(tray->icon().toolTip(), QString::fromUtf8("Quelvar \u00b7 Activo"));

  // Five entries in order, with their exact labels.
  auto actions = tray->menu().actions();
  ASSERT_EQ(actions.size(), 5);
  EXPECT_EQ(actions[0]->text(), QString::fromUtf8("\U0001F4C2 Abrir Quelvar"));
  EXPECT_TRUE(actions[1]->isSeparator());
  EXPECT_EQ(actions[2]->text(), QString::fromUtf8("Iniciar con Windows"));
  EXPECT_TRUE(actions[3]->isSeparator());
  EXPECT_EQ(actions[4]->text(), QString::fromUtf8("\u274C Cerrar Quelvar"));
  EXPECT_EQ(tray->menu().defaultAction(), actions[0]);
  EXPECT_TRUE(actions[2]->isCheckable());
  EXPECT_FALSE(actions[0]->isCheckable());

  // Toggling twice: the entry comes and goes, the check mark follows.
  const fs::path entry = home.path() / "config" / "autostart" / "quelvar.desktop";
  EXPECT_FALSE(actions[2]->isChecked());
  actions[2]->trigger();
  EXPECT_TRUE(fs::exists(entry));
  EXPECT_TRUE(actions[2]->isChecked());
  tray->menu().popup(QPoint(20, 20));
  wait_until([&] { return tray->menu().isVisible(); }, 5);
  EXPECT_TRUE(actions[2]->isChecked()) << "still checked when the menu opens";
  auto pump = [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 20); };
  for (int i = 0; i < 25; ++i) pump();  // let the menu and the icon paint
  desktop_->screenshot(OUTPUT / "tray-menu-autostart-on.png", pump);
  tray->menu().hide();
  actions[2]->trigger();
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(actions[2]->isChecked());

  // The open entry goes straight to the browser, without the debounce.
  actions[0]->trigger();
  actions[0]->trigger();
  EXPECT_TRUE(wait_until([&] { return count(read_file(home.path() / "opened.txt").value_or(""), "/login\n") == 2; }, 5));
  EXPECT_EQ(read_file(home.path() / "opened.txt").value_or(""),
            "https://app.quelvar.example/login\nhttps://app.quelvar.example/login\n");
}

TEST_F(Tray, LauncherShowsIconAndQuitsFromItsMenu) {
  Stage stage(free_port());
  stage.helper_at("Quelvar/quelvar-helper");
  write_file(stage.app() / "assets" / "tray.ico", "no es un icono");  // falls back to the embedded mark
  auto env = stage.env();
  // With a display the launcher can dock its icon and stay; without one it would end as soon as
  // the helper answers.
  env["DISPLAY"] = desktop_->display();
  env["ASAN_OPTIONS"] = "detect_leaks=0";  // Qt's D-Bus buffer, see above
  Process launcher({(stage.app() / "quelvar-launcher").string()}, env, (stage.root() / "launcher.txt").string());

  // The icon and, later, the open menu are the launcher's windows with a class.
  auto launcher_windows = [&] { return desktop_->windows("--classname", "quelvar-launcher"); };
  ASSERT_TRUE(wait_until([&] { return launcher_windows() >= 1; }, 20)) << launcher.output();
  // Waiting 0 seconds only asks: an empty result means the process is still running.
  EXPECT_FALSE(launcher.wait(0)) << "the launcher stays resident";
  EXPECT_GE(desktop_->windows("--class", "^quelvar$"), 1u) << "the icon goes by the name \"quelvar\"";
  EXPECT_EQ(stage.opened(), std::vector<std::string>{LOGIN});

  // Right-click the icon (docked at the panel's left end): the menu opens.
  ASSERT_TRUE(desktop_->xdotool({"mousemove", "12", "16", "click", "3"}));
  EXPECT_TRUE(wait_until([&] { return launcher_windows() >= 2; }, 5)) << "the menu did not open";
  // The menu's window exists before its content is painted, so the screenshot waits half a second
  // more.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const fs::path shot = OUTPUT / "tray-menu.png";
  // Without ImageMagick only the colour check is left out; the menu steps below still run.
  if (desktop_->screenshot(shot)) {
    QImage screen(QString::fromStdString(shot.string()));
    ASSERT_FALSE(screen.isNull());
    // Counts pixels in columns 1 to 22 and rows 1 to 30, where the icon is docked. Each channel
    // may differ from (124, 77, 219) by up to 29, which leaves room for blending when the mark is
    // scaled: (140, 90, 200) counts, with differences of 16, 13 and 19.
    int violet = 0;
    for (int y = 1; y < 31; ++y)
      for (int x = 1; x < 23; ++x) {
        QColor c = screen.pixelColor(x, y);
        if (std::abs(c.red() - 124) < 30 && std::abs(c.green() - 77) < 30 && std::abs(c.blue() - 219) < 30) ++violet;
      }
    EXPECT_GT(violet, 20) << "the brand mark's violet in the tray";
  }

  // The last entry is "Cerrar Quelvar": the helper gets /shutdown, the launcher ends with 0.
  ASSERT_TRUE(desktop_->xdotool({"key", "Up"}));
  // In a menu with nothing selected yet, Up wraps round to the last entry, which Return then
  // triggers.
  ASSERT_TRUE(desktop_->xdotool({"key", "Return"}));
  // A launcher still running after 10 s gives an empty result, which does not equal 0 and so fails
  // here.
  EXPECT_EQ(launcher.wait(10), 0) << launcher.output();
  EXPECT_NE(read_file(stage.record_file()).value_or("").find("POST /shutdown"), std::string::npos);
  // The helper is a separate process and may end a little after the launcher, so its end is polled
  // for.
  EXPECT_TRUE(wait_until([&] { return !stage.helper_alive(); }, 5)) << "the helper ends after /shutdown";
}
