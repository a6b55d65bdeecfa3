#include "host/status_bar_manager.h"

#include <QApplication>
#include <QWidget>

#include "host/activation_policy.h"
#include "host/host_log.h"
#include "host/main_flutter_window.h"
#include "platform/defaults/user_defaults.h"

namespace kivo {

namespace {
const QString kMenuBarEnabledKey = QStringLiteral("menuBarEnabled");
const QString kLanguageKey = QStringLiteral("kivoAppLanguage");
}  // namespace

StatusBarManager& StatusBarManager::shared() {
  static StatusBarManager* instance = new StatusBarManager(UserDefaults::standard());
  return *instance;
}

StatusBarManager::StatusBarManager(std::shared_ptr<UserDefaults> standardDefaults)
    : defaults_(std::move(standardDefaults)) {}

bool StatusBarManager::isEnabled() const {
  if (!defaults_ || !defaults_->contains(kMenuBarEnabledKey)) return true;
  return defaults_->boolean(kMenuBarEnabledKey);
}

void StatusBarManager::setEnabled(bool enabled) {
  if (defaults_) defaults_->set(kMenuBarEnabledKey, enabled);
  // The item itself is created and removed here once the menu-bar item exists.
}

void StatusBarManager::setLanguage(const QString& code) {
  if (defaults_) defaults_->set(kLanguageKey, code);
}

void StatusBarManager::updateStatus(const QString& status, int statusCode) {
  status_ = status;
  statusCode_ = statusCode;
  // The item's icon and menu follow here once the item exists.
}

void StatusBarManager::setup() {
  // The menu-bar item and the wake observer are installed here once the item exists.
}

void StatusBarManager::showApp() {
  if (!ApplicationActivation::setPolicy(ActivationPolicy::Regular)) {
    systemLog(lcStatusBar(),
              QStringLiteral("[StatusBarManager] Could not restore regular app activation"));
  }
  MainFlutterWindow* window = nullptr;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if ((window = qobject_cast<MainFlutterWindow*>(widget))) break;
  }
  if (!window) {
    systemLog(lcStatusBar(),
              QStringLiteral("[StatusBarManager] Main window unavailable for Show Kivo B2B"));
    return;
  }
  if (window->isMinimized()) window->showNormal();
  window->show();
  window->raise();
  window->activateWindow();
}

}  // namespace kivo
