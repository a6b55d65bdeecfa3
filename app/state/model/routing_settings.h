#pragma once
// The user's routing choices and app preferences as the connection model holds them, and the
// timer and flags of the push that sends the panel-shared ones to the organisation's panel.
// Only their own commands change them; the model stores, mirrors and reports each change.

#include <QString>
#include <QStringList>
#include <utility>

#include "engine/async/scheduler.h"

namespace kivo {

class PreferencesStore;

class RoutingSettings {
  bool ruBypass_ = true;
  bool aiBypass_ = true;
  QStringList bypassDomains_;
  bool adBlock_ = true;
  bool menuBarEnabled_ = true;
  QString appLanguage_ = QStringLiteral("ru");
  bool startOnStartup_ = false;
  bool debugLogging_ = false;
  // The Extended Bypass list the subscription carries beside the user's own domains.
  QStringList remoteAiBypassDomains_;

 public:
  // One of the switches that the model's setters change through one path.
  using Flag = bool RoutingSettings::*;
  static constexpr Flag kRuBypass = &RoutingSettings::ruBypass_;
  static constexpr Flag kAiBypass = &RoutingSettings::aiBypass_;
  static constexpr Flag kAdBlock = &RoutingSettings::adBlock_;
  static constexpr Flag kMenuBarEnabled = &RoutingSettings::menuBarEnabled_;
  static constexpr Flag kStartOnStartup = &RoutingSettings::startOnStartup_;

  bool ruBypass() const { return ruBypass_; }
  bool aiBypass() const { return aiBypass_; }
  const QStringList& bypassDomains() const { return bypassDomains_; }
  bool adBlock() const { return adBlock_; }
  bool menuBarEnabled() const { return menuBarEnabled_; }
  const QString& appLanguage() const { return appLanguage_; }
  bool startOnStartup() const { return startOnStartup_; }
  bool debugLogging() const { return debugLogging_; }
  const QStringList& remoteAiBypassDomains() const { return remoteAiBypassDomains_; }
  bool get(Flag flag) const { return this->*flag; }

  // The stored language ("en" or else "ru").
  void loadLanguage(const PreferencesStore& prefs);
  // The stored switches and domain list; without a stored list, the built-in domains and the
  // custom ones an earlier version kept apart.
  void load(const PreferencesStore& prefs);
  void loadDebugLogging(const PreferencesStore& prefs);

  void set(Flag flag, bool value) { this->*flag = value; }
  void setAppLanguage(QString code) { appLanguage_ = std::move(code); }
  void setDebugLogging(bool enabled) { debugLogging_ = enabled; }
  void setBypassDomains(QStringList domains) { bypassDomains_ = std::move(domains); }
  void setRemoteAiBypassDomains(QStringList domains) {
    remoteAiBypassDomains_ = std::move(domains);
  }
  // The organisation's Extended Bypass and domain list replace the user's.
  void adoptPanelSettings(bool aiBypass, QStringList domains) {
    aiBypass_ = aiBypass;
    bypassDomains_ = std::move(domains);
  }
};

// The push of the panel-shared settings: armed a while after an edit, one at a time; an edit
// while a push is out runs another push once it ends.
class SettingsPush {
 public:
  bool armed() const { return timer_.isActive(); }
  bool idle() const { return !timer_.isActive() && !running_; }
  // Replaces (and so cancels) the push armed before.
  void arm(Timer timer) { timer_ = std::move(timer); }
  // Drops the armed push and the repeat asked for: an account switch ends the old account's
  // pushes.
  void cancel() {
    timer_.cancel();
    again_ = false;
  }
  // Stops the armed push only (the model's end).
  void stop() { timer_.cancel(); }
  // False when a push is already out: it is asked to run once more when it ends.
  bool begin() {
    if (running_) {
      again_ = true;
      return false;
    }
    running_ = true;
    return true;
  }
  // True when another push was asked for while this one was out.
  bool finish() {
    running_ = false;
    return std::exchange(again_, false);
  }

 private:
  Timer timer_;
  bool running_ = false;
  bool again_ = false;
};

}  // namespace kivo
