/*
 * Keeps a tray item in step with the tunnel status code. updateStatus stores the code and
 * refreshes the icon and the two live menu lines in place. setup and setEnabled create or remove
 * the item through the StatusBar. One repeating timer watches for sleep and recreates the item
 * after a wake. Codes 1 and 3 pulse the icon's opacity on a second timer. The recorded menu line
 * indexes let status changes retitle lines without rebuilding the menu, while a language change
 * rebuilds it.
 */
#include "host/status_bar_manager.h"

#include <QApplication>
#include <QImageReader>
#include <QWidget>

#include "host/activation_policy.h"
#include "host/host_log.h"
#include "host/main_flutter_window.h"
#include "host/tray_icon.h"
#include "platform/defaults/user_defaults.h"

namespace kivo {

namespace {

// Setting keys in the standard defaults, written by setEnabled and setLanguage.
const QString kMenuBarEnabledKey = QStringLiteral("menuBarEnabled");
const QString kLanguageKey = QStringLiteral("kivoAppLanguage");

// The icon is drawn 18 x 18 points whatever the pixel size of the asset.
constexpr int kIconPoints = 18;

QImage loadStatusBarIcon() {
  // Read as PNG and nothing else: a reader free to guess loads every image plug-in to ask them.
  QImageReader reader(QStringLiteral(":/StatusBarIcon.png"), "png");
  reader.setAutoDetectImageFormat(false);
  QImage image = reader.read();
  // The ratio makes any asset draw at 18 points. For example, a 36-pixel-wide asset gets ratio
  // 2.0. A null image is returned unchanged, and updateIcon then sets no image.
  if (!image.isNull()) image.setDevicePixelRatio(double(image.width()) / kIconPoints);
  return image;
}

}  // namespace

StatusBarManager& StatusBarManager::shared() {
  // The heap instance is never deleted, so it lasts until the process exits and no destructor runs
  // at exit.
  static StatusBarManager* instance = new StatusBarManager(UserDefaults::standard());
  return *instance;
}

// A null scheduler or status bar falls back to the main scheduler and the system tray.
StatusBarManager::StatusBarManager(std::shared_ptr<UserDefaults> standardDefaults,
                                   Scheduler* scheduler, std::shared_ptr<StatusBar> statusBar)
    : defaults_(std::move(standardDefaults)),
      scheduler_(scheduler ? *scheduler : Scheduler::main()),
      statusBar_(statusBar ? std::move(statusBar) : std::make_shared<SystemStatusBar>()) {}

StatusBarManager::~StatusBarManager() = default;

// ---------------------------------------------------------------------------------------------
// Settings

bool StatusBarManager::isEnabled() const {
  // No defaults object or no stored key both count as enabled.
  if (!defaults_ || !defaults_->contains(kMenuBarEnabledKey)) return true;
  return defaults_->boolean(kMenuBarEnabledKey);
}

void StatusBarManager::setEnabled(bool enabled) {
  if (defaults_) defaults_->set(kMenuBarEnabledKey, enabled);
  if (enabled) {
    createStatusItem();
  } else {
    removeStatusItem();
  }
}

void StatusBarManager::setLanguage(const QString& code) {
  if (defaults_) defaults_->set(kLanguageKey, code);
  // Only a shown item is rebuilt; an item created later builds its menu in the stored language
  // anyway.
  if (statusItem_) buildMenu();
}

QString StatusBarManager::text(const QString& russian, const QString& english) const {
  const auto language = defaults_ ? defaults_->string(kLanguageKey) : std::nullopt;
  // The match is exact: "en-US" or a missing value gives Russian.
  return language && *language == QLatin1String("en") ? english : russian;
}

QString StatusBarManager::statusText() const {
  // Code 1 is connecting, 2 connected and 3 disconnecting; any other value shows disconnected.
  switch (currentStatusCode_) {
    case 1:
      return text(QStringLiteral("VPN: Подключение…"), QStringLiteral("VPN: Connecting..."));
    case 2:
      return text(QStringLiteral("VPN: Подключено"), QStringLiteral("VPN: Connected"));
    case 3:
      return text(QStringLiteral("VPN: Отключение…"), QStringLiteral("VPN: Disconnecting..."));
    default:
      return text(QStringLiteral("VPN: Не подключено"), QStringLiteral("VPN: Disconnected"));
  }
}

QString StatusBarManager::actionText() const {
  return currentStatusCode_ == 2 ? text(QStringLiteral("Отключить"), QStringLiteral("Disconnect"))
                                 : text(QStringLiteral("Подключить"), QStringLiteral("Connect"));
}

QString StatusBarManager::showText() const {
  return text(QStringLiteral("Показать Kivo B2B"), QStringLiteral("Show Kivo B2B"));
}

QString StatusBarManager::quitText() const {
  return text(QStringLiteral("Завершить Kivo B2B"), QStringLiteral("Quit Kivo B2B"));
}

// ---------------------------------------------------------------------------------------------
// Set-up and the wake watch

void StatusBarManager::setup() {
  if (isEnabled()) createStatusItem();
  // Calling setup again creates the item when enabled but starts no second watch.
  if (wakeObserver_.isActive()) return;
  // The desktop announces a resume from suspend only over D-Bus, which the host does not use.
  // The monotonic clock keeps counting while the machine sleeps and timers do not, so a watch
  // that finds far more time gone than its period has just seen the machine wake.
  lastWakeCheck_ = scheduler_.elapsed();
  wakeObserver_ = scheduler_.every(kWakeCheckIntervalMs, [this] { checkForWake(); });
}

void StatusBarManager::checkForWake() {
  const qint64 now = scheduler_.elapsed();
  const qint64 gap = now - lastWakeCheck_;
  lastWakeCheck_ = now;
  // With both constants at 30 s the threshold is 60 000 ms. A timer firing on time sees about 30
  // 000 and stops here, while five minutes asleep gives about 330 000. When the item is disabled
  // the time is still recorded but nothing is recreated.
  if (gap <= kWakeCheckIntervalMs + kWakeGapMs || !isEnabled()) return;
  systemLog(lcStatusBar(),
            QStringLiteral("[StatusBarManager] Wake detected, recreating status item"));
  // Removal comes first because createStatusItem returns early for an item that still has its
  // button.
  removeStatusItem();
  createStatusItem();
}

// ---------------------------------------------------------------------------------------------
// The item

bool StatusBarManager::isStatusItemVisible() const {
  return statusItem_ && statusItem_->hasButton();
}

void StatusBarManager::createStatusItem() {
  // An item whose button the desktop dropped is discarded so that a fresh one replaces it.
  if (statusItem_ && !statusItem_->hasButton()) removeStatusItem();
  if (statusItem_) return;
  statusItem_ = statusBar_->addItem();
  if (!statusItem_) {
    // The setting and the status stay as they are; the item appears on the next request or wake.
    systemLog(lcStatusBar(),
              QStringLiteral("[StatusBarManager] No system tray available; status item not shown"));
    return;
  }
  updateIcon();
  buildMenu();
}

void StatusBarManager::removeStatusItem() {
  if (!statusItem_) return;
  // The pulse belongs to the item: it must not outlive it even when the button is already gone.
  stopPulseAnimation();
  // Opacity is reset only while a button still exists to take it.
  if (statusItem_->hasButton()) statusItem_->setOpacity(1.0);
  statusItem_.reset();
  // The line indexes point into the removed item's menu, so they go with it.
  statusMenuItem_.reset();
  connectMenuItem_.reset();
}

void StatusBarManager::updateIcon() {
  if (!statusItem_ || !statusItem_->hasButton()) return;
  // The icon is read once; a null result is kept too, so a missing asset is not read again.
  if (!icon_) icon_ = loadStatusBarIcon();
  if (!icon_->isNull()) statusItem_->setImage(*icon_);
  // The button is disabled while the code is 0.
  statusItem_->setButtonEnabled(currentStatusCode_ != 0);
  if (currentStatusCode_ == 1 || currentStatusCode_ == 3) {
    startPulseAnimation();
  } else {
    stopPulseAnimation();
    statusItem_->setOpacity(1.0);
  }
}

void StatusBarManager::startPulseAnimation() {
  // A running pulse is left as it is, so repeated status updates do not restart its phase.
  if (pulseTimer_.isActive()) return;
  pulseDimmed_ = false;
  pulseTimer_ = scheduler_.every(kPulseIntervalMs, [this] {
    if (!statusItem_) return;
    // The opacity alternates between full and 0.3 every 600 ms, one full cycle each 1200 ms.
    pulseDimmed_ = !pulseDimmed_;
    statusItem_->setOpacity(pulseDimmed_ ? kPulseDimmedOpacity : 1.0);
  });
}

void StatusBarManager::stopPulseAnimation() { pulseTimer_.cancel(); }

void StatusBarManager::buildMenu() {
  if (!statusItem_) return;
  std::vector<TrayMenuLine> lines;
  // Returns the index of the line just added, which is how the status and connect lines are found
  // later.
  auto add = [&lines](TrayMenuLine line) {
    lines.push_back(std::move(line));
    return lines.size() - 1;
  };
  auto separator = [&add] {
    TrayMenuLine line;
    line.separator = true;
    add(std::move(line));
  };

  TrayMenuLine status;
  status.title = statusText();
  status.enabled = false;
  const std::size_t statusLine = add(std::move(status));
  separator();
  TrayMenuLine connect;
  connect.title = actionText();
  // The action line is enabled only for codes 0 and 2, so it cannot be pressed while the tunnel is
  // changing.
  connect.enabled = actionLineEnabled();
  connect.action = [this] { connectAction(); };
  const std::size_t connectLine = add(std::move(connect));
  separator();
  TrayMenuLine show;
  show.title = showText();
  show.action = [this] { showApp(); };
  add(std::move(show));
  TrayMenuLine quit;
  quit.title = quitText();
  quit.keyEquivalent = QStringLiteral("q");
  quit.action = [this] { quitApp(); };
  add(std::move(quit));

  statusItem_->setMenu(std::move(lines));
  // Indexes are recorded for the list just handed over: the status line at 0 and the action line
  // at 2.
  statusMenuItem_ = statusLine;
  connectMenuItem_ = connectLine;
}

void StatusBarManager::updateMenu() {
  if (!statusItem_) return;
  if (statusMenuItem_) statusItem_->updateLine(*statusMenuItem_, statusText(), false);
  if (connectMenuItem_) {
    statusItem_->updateLine(*connectMenuItem_, actionText(), actionLineEnabled());
  }
}

void StatusBarManager::updateStatus(const QString& status, int statusCode) {
  currentStatusString_ = status;
  currentStatusCode_ = statusCode;
  // The status is stored even without an item, so an item created later shows the current one.
  if (!statusItem_) return;
  updateIcon();
  updateMenu();
}

// ---------------------------------------------------------------------------------------------
// Menu actions

void StatusBarManager::connectAction() {
  // Code 2 calls onDisconnect and every other code calls onConnect; an unset callback does
  // nothing.
  const auto& action = currentStatusCode_ == 2 ? onDisconnect : onConnect;
  if (action) action();
}

void StatusBarManager::quitApp() { QCoreApplication::quit(); }

void StatusBarManager::showApp() {
  // A failed policy change is only logged, and the window is still brought back.
  if (!ApplicationActivation::setPolicy(ActivationPolicy::Regular)) {
    systemLog(lcStatusBar(),
              QStringLiteral("[StatusBarManager] Could not restore regular app activation"));
  }
  MainFlutterWindow* window = nullptr;
  // Takes the first top-level widget that is a MainFlutterWindow.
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
