#pragma once
// The menu-bar item's manager: one per process. Owns the "menuBarEnabled" and "kivoAppLanguage"
// standard settings and brings the main window back.

#include <QString>
#include <functional>
#include <memory>

namespace kivo {

class UserDefaults;

class StatusBarManager {
 public:
  static StatusBarManager& shared();
  // Tests give the manager private standard defaults.
  explicit StatusBarManager(std::shared_ptr<UserDefaults> standardDefaults);

  // "menuBarEnabled": true when the key is absent.
  bool isEnabled() const;
  void setEnabled(bool enabled);
  void setLanguage(const QString& code);
  void setup();
  // Regular activation policy, then the main window unhidden, restored and brought to the front.
  void showApp();

  bool hasStatusItem() const { return false; }

  // The tunnel status the item shows; set each time the host sends a status event.
  void updateStatus(const QString& status, int statusCode);
  const QString& status() const { return status_; }
  int statusCode() const { return statusCode_; }

  std::function<void()> onConnect;
  std::function<void()> onDisconnect;

 private:
  std::shared_ptr<UserDefaults> defaults_;
  QString status_ = QStringLiteral("Stopped");
  int statusCode_ = 0;
};

}  // namespace kivo
