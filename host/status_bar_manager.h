#pragma once
// The menu-bar item: shows the tunnel's state in the desktop's status area and offers Connect or
// Disconnect, Show and Quit without the main window. One per process; it owns the standard
// settings "menuBarEnabled" and "kivoAppLanguage" and brings the main window back.

#include <QImage>
#include <QString>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "engine/async/scheduler.h"

namespace kivo {

class StatusBar;
class TrayIcon;
class UserDefaults;

class StatusBarManager {
 public:
  static constexpr qint64 kPulseIntervalMs = 600;
  static constexpr double kPulseDimmedOpacity = 0.3;
  // How often the wake watch looks at the clock, and the gap beyond its period that means the
  // machine slept in between.
  static constexpr qint64 kWakeCheckIntervalMs = 30'000;
  static constexpr qint64 kWakeGapMs = 30'000;

  static StatusBarManager& shared();
  // Production defaults: the main scheduler and the desktop's system tray.
  explicit StatusBarManager(std::shared_ptr<UserDefaults> standardDefaults,
                            Scheduler* scheduler = nullptr,
                            std::shared_ptr<StatusBar> statusBar = nullptr);
  ~StatusBarManager();
  StatusBarManager(const StatusBarManager&) = delete;
  StatusBarManager& operator=(const StatusBarManager&) = delete;

  // "menuBarEnabled": true when the key is absent.
  bool isEnabled() const;
  // Stores "menuBarEnabled", then shows or removes the item.
  void setEnabled(bool enabled);
  // Stores "kivoAppLanguage" and rebuilds the menu of a shown item.
  void setLanguage(const QString& code);
  // Once, when launching has finished: the item (when wanted) and the wake watch.
  void setup();
  // Regular activation policy, then the main window unhidden, restored and brought to the front.
  void showApp();

  bool hasStatusItem() const { return statusItem_ != nullptr; }
  // The item is on screen: it exists and the desktop still shows its button.
  bool isStatusItemVisible() const;
  // The icon pulses (the tunnel is changing).
  bool isPulsing() const { return pulseTimer_.isActive(); }

  // The tunnel status the item shows; set each time the host sends a status event.
  void updateStatus(const QString& status, int statusCode);
  const QString& status() const { return currentStatusString_; }
  int statusCode() const { return currentStatusCode_; }

  // Menu actions.
  void connectAction();
  void quitApp();

  // The texts for the current status code and language.
  QString statusText() const;
  QString actionText() const;
  QString showText() const;
  QString quitText() const;

  // Set by the plug-in object when it registers.
  std::function<void()> onConnect;
  std::function<void()> onDisconnect;

 private:
  void createStatusItem();
  void removeStatusItem();
  void updateIcon();
  void startPulseAnimation();
  void stopPulseAnimation();
  void buildMenu();
  void updateMenu();
  void checkForWake();
  // The Russian text, or the English one when the language is exactly "en".
  QString text(const QString& russian, const QString& english) const;
  bool actionLineEnabled() const { return currentStatusCode_ == 0 || currentStatusCode_ == 2; }

  std::shared_ptr<UserDefaults> defaults_;
  Scheduler& scheduler_;
  std::shared_ptr<StatusBar> statusBar_;
  // Read when an item first shows it: without a system tray no item is shown, and reading it at
  // start would decode the asset (and have Qt look through its image plug-ins) for nothing.
  std::optional<QImage> icon_;

  std::unique_ptr<TrayIcon> statusItem_;
  std::optional<std::size_t> statusMenuItem_;   // line of the current menu
  std::optional<std::size_t> connectMenuItem_;  // line of the current menu
  int currentStatusCode_ = 0;
  QString currentStatusString_ = QStringLiteral("Disconnected");
  Timer wakeObserver_;
  qint64 lastWakeCheck_ = 0;
  Timer pulseTimer_;
  bool pulseDimmed_ = false;
};

}  // namespace kivo
