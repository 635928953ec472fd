// The launcher on Linux desktops. Qt runs its event loop on the main thread,
// so the start flow runs first and the tray's loop after it.
#include <QApplication>
#include <QMessageBox>
#include <csignal>
#include <cstdlib>

#include "launcher/start_flow.hpp"
#include "launcher/tray_qt.hpp"

namespace {

// A console interrupt while resident gives the lock up; the tray stays until
// its quit entry (a second interrupt ends the process).
void on_interrupt(int) { quelvar::launcher::release_singleton_lock(); }

void show_qt_box(const std::string& text, const std::string& title, unsigned style) {
  QMessageBox::Icon icon = style == 0x10 ? QMessageBox::Critical
                           : style == 0x30 ? QMessageBox::Warning
                                           : QMessageBox::Information;
  QMessageBox box(icon, QString::fromStdString(title), QString::fromStdString(text), QMessageBox::Ok);
  box.exec();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quelvar::launcher;
  std::vector<std::string> args(argv + 1, argv + argc);

  // Qt sees none of the user's arguments. Without a reachable display it
  // falls back to the offscreen platform, where nothing can be shown: boxes
  // are printed and there is no tray.
  std::string platforms = std::getenv("WAYLAND_DISPLAY") ? "wayland;xcb;offscreen" : "xcb;offscreen";
  if (const char* chosen = std::getenv("QT_QPA_PLATFORM"); chosen && *chosen) platforms = std::string(chosen) + ";offscreen";
  std::string program = argc > 0 ? argv[0] : "quelvar-launcher";
  std::string platform_flag = "-platform";
  std::vector<char*> qt_argv = {program.data(), platform_flag.data(), platforms.data(), nullptr};
  int qt_argc = 3;
  // The tray icon's name: the desktop knows the icon (its window class, its
  // notifier item) by the application name.
  QCoreApplication::setApplicationName(QString::fromUtf8(TRAY_NAME));
  QApplication app(qt_argc, qt_argv.data());
  app.setQuitOnLastWindowClosed(false);
  const bool desktop = QGuiApplication::platformName() != QLatin1String("offscreen");
  if (desktop) set_message_box(show_qt_box);

  StartResult start = run_start_flow(args);
  if (!start.resident) return start.exit_code;

  auto tray = desktop ? try_setup_tray(start.settings) : nullptr;
  if (!tray) {
    release_singleton_lock();
    return 0;
  }
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sa.sa_flags = static_cast<int>(SA_RESETHAND);
  sigaction(SIGINT, &sa, nullptr);
  return app.exec();
}
