/*
 * Shows the tray model through Qt: the constructor turns each menu entry into a QAction whose
 * click runs the model's function with ctx_. The callbacks capture this, so the tray must stay at
 * one address, which the unique_ptr from try_setup_tray() provides. A QApplication has to exist
 * first, as QMenu is a widget. For the icon, the .ico file is tried first, then the embedded mark,
 * then the drawn square.
 */
#include "launcher/tray_qt.hpp"

#include <QFile>
#include <QPixmap>

namespace quelvar::launcher {

QImage _generate_default_icon() {
  auto png = brand_mark_png();
  QImage mark;
  if (!png.empty() && mark.loadFromData(png.data(), static_cast<int>(png.size()), "PNG"))
    return mark.convertToFormat(QImage::Format_RGBA8888);
  RgbaImage square = generated_icon_rgba();
  // This QImage constructor only borrows the pixel buffer, so copy() is needed before square is
  // destroyed on return.
  return QImage(square.pixels.data(), square.width, square.height, square.width * 4, QImage::Format_RGBA8888).copy();
}

QImage tray_image(const std::string& ico_path) {
  QString path = QString::fromStdString(ico_path);
  if (QFile::exists(path)) {
    QImage ico(path);
    // A file that exists but cannot be decoded gives a null image and falls through to the default
    // icon.
    if (!ico.isNull()) return ico.convertToFormat(QImage::Format_RGBA8888);
  }
  return _generate_default_icon();
}

QtTray::QtTray(const Settings& settings) {
  ctx_.settings = settings;
  ctx_.refresh_menu = [this] { refresh_menu(); };
  ctx_.stop_icon = [this] { icon_.hide(); };

  for (const MenuEntry& entry : tray_menu()) {
    if (entry.kind == EntryKind::Separator) {
      menu_.addSeparator();
      continue;
    }
    QAction* action = menu_.addAction(QString::fromUtf8(entry.label));
    auto run = entry.action;
    // triggered comes from user activation, not from setChecked(), so refresh_menu() can set the
    // mark without toggling autostart again.
    QObject::connect(action, &QAction::triggered, [this, run] { run(ctx_); });
    if (entry.kind == EntryKind::Check) {
      action->setCheckable(true);
      check_ = action;
    }
    if (entry.is_default) {
      menu_.setDefaultAction(action);
      QObject::connect(&icon_, &QSystemTrayIcon::activated, [this, run](QSystemTrayIcon::ActivationReason why) {
        // Other reasons, such as the context-menu request, are left to the menu itself.
        if (why == QSystemTrayIcon::Trigger || why == QSystemTrayIcon::DoubleClick) run(ctx_);
      });
    }
  }
  // The check mark follows the stored entry whenever the menu opens.
  QObject::connect(&menu_, &QMenu::aboutToShow, [this] { refresh_menu(); });
  refresh_menu();

  icon_.setIcon(QIcon(QPixmap::fromImage(tray_image(tray_icon_file()))));
  icon_.setToolTip(QString::fromUtf8(TRAY_TOOLTIP));
  icon_.setContextMenu(&menu_);
}

void QtTray::refresh_menu() {
  if (!check_) return;
  for (const MenuEntry& entry : tray_menu())
    if (entry.kind == EntryKind::Check) check_->setChecked(entry.checked());
}

std::unique_ptr<QtTray> try_setup_tray(const Settings& settings) {
  // Checked once: a tray that appears later is not picked up, and the caller must handle nullptr.
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return nullptr;
  auto tray = std::make_unique<QtTray>(settings);
  tray->icon().show();
  return tray;
}

}  // namespace quelvar::launcher
