#include "host/app_delegate.h"

#include <QApplication>
#include <QGuiApplication>

#include "host/activation_policy.h"
#include "host/host_log.h"
#include "host/status_bar_manager.h"

namespace kivo {

AppDelegate::AppDelegate(StatusBarManager& statusBar, QObject* parent)
    : QObject(parent), statusBar_(statusBar) {}

void AppDelegate::applicationDidFinishLaunching() {
  statusBar_.setup();
  statusBar_.showApp();
}

bool AppDelegate::applicationShouldTerminateAfterLastWindowClosed() {
  const bool enabled = statusBar_.isEnabled();
  if (enabled && !ApplicationActivation::setPolicy(ActivationPolicy::Accessory)) {
    systemLog(lcAppDelegate(),
              QStringLiteral("[AppDelegate] Could not switch to menu-bar-only activation"));
  }
  return !enabled;
}

bool AppDelegate::applicationShouldHandleReopen(bool hasVisibleWindows) {
  if (!hasVisibleWindows) statusBar_.showApp();
  return true;
}

void AppDelegate::install() {
  // Qt would quit on its own when the last window closes; the delegate decides instead.
  QGuiApplication::setQuitOnLastWindowClosed(false);
  connect(qApp, &QGuiApplication::lastWindowClosed, this, [this] {
    if (applicationShouldTerminateAfterLastWindowClosed()) QCoreApplication::quit();
  });
}

}  // namespace kivo
