// The tray on Linux desktops: QSystemTrayIcon with the launcher's menu.
#pragma once
#include <QImage>
#include <QMenu>
#include <QSystemTrayIcon>
#include <memory>

#include "launcher/tray_model.hpp"

namespace quelvar::launcher {

class QtTray {
 public:
  explicit QtTray(const Settings& settings);
  QSystemTrayIcon& icon() { return icon_; }
  QMenu& menu() { return menu_; }
  void refresh_menu();

 private:
  TrayContext ctx_;
  QMenu menu_;
  QSystemTrayIcon icon_;
  QAction* check_ = nullptr;
};

// The embedded brand mark, else the generated violet square.
QImage _generate_default_icon();
// The icon file (normally tray_icon_file()) when it opens as an image, else
// _generate_default_icon().
QImage tray_image(const std::string& ico_path);

// The running tray, or nullptr when the desktop has no notification area.
// Needs a QApplication.
std::unique_ptr<QtTray> try_setup_tray(const Settings& settings);

}  // namespace quelvar::launcher
