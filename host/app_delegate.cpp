#include "host/app_delegate.h"

#include <QApplication>
#include <QGuiApplication>
#include <QStandardPaths>
#include <QWidget>

#include "host/activation_policy.h"
#include "host/host_log.h"
#include "host/status_bar_manager.h"
#include "platform/defaults/group_container.h"

namespace kivo {

AppDelegate::AppDelegate(StatusBarManager& statusBar, QObject* parent)
    : QObject(parent), statusBar_(statusBar) {}

void AppDelegate::applicationDidFinishLaunching() {
  statusBar_.setup();
  statusBar_.showApp();
}

bool AppDelegate::applicationShouldTerminateAfterLastWindowClosed() {
  if (!statusBar_.isEnabled()) {
    systemLog(lcAppDelegate(),
              QStringLiteral("[AppDelegate] Last window closed; menu-bar item off: quitting"));
    return true;
  }
  // A wanted item that the desktop cannot show (no system tray) would leave a process nobody can
  // reach: only an item really on screen keeps the app running.
  if (!statusBar_.isStatusItemVisible()) {
    systemLog(lcAppDelegate(), QStringLiteral("[AppDelegate] Last window closed; no system tray "
                                              "shows the menu-bar item: quitting"));
    return true;
  }
  systemLog(lcAppDelegate(), QStringLiteral("[AppDelegate] Last window closed; staying in the "
                                            "menu bar"));
  if (!ApplicationActivation::setPolicy(ActivationPolicy::Accessory)) {
    systemLog(lcAppDelegate(),
              QStringLiteral("[AppDelegate] Could not switch to menu-bar-only activation"));
  }
  return false;
}

bool AppDelegate::applicationShouldHandleReopen(bool hasVisibleWindows) {
  if (!hasVisibleWindows) statusBar_.showApp();
  return true;
}

namespace {

// The app's windows on screen: shown and not minimised; menus and tool tips are no windows here.
QList<QWidget*> visibleWindows() {
  QList<QWidget*> windows;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    const Qt::WindowType type = widget->windowType();
    if (type != Qt::Window && type != Qt::Dialog) continue;
    if (widget->isVisible() && !widget->isMinimized()) windows.append(widget);
  }
  return windows;
}

}  // namespace

bool AppDelegate::hasVisibleWindows() { return !visibleWindows().isEmpty(); }

void AppDelegate::reopen() {
  const QList<QWidget*> windows = visibleWindows();
  // What the desktop does for a click on the icon of a running app: it comes to the front.
  for (QWidget* window : windows) {
    window->raise();
    window->activateWindow();
  }
  applicationShouldHandleReopen(!windows.isEmpty());
}

bool AppDelegate::makeDataFolderPrivate() {
  const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  if (!folder.isEmpty() &&
      GroupContainer::makePrivateDirectory(folder, GroupContainer::ExistingFolder::Tighten)) {
    return true;
  }
  systemLog(lcAppDelegate(),
            QStringLiteral("[AppDelegate] Could not make the data folder private"));
  return false;
}

void AppDelegate::install() {
  // Qt would quit on its own when the last window closes; the delegate decides instead.
  QGuiApplication::setQuitOnLastWindowClosed(false);
  connect(qApp, &QGuiApplication::lastWindowClosed, this, [this] {
    if (applicationShouldTerminateAfterLastWindowClosed()) QCoreApplication::quit();
  });
}

}  // namespace kivo
