#pragma once
// The account the connection model works for: its subscription address and user name, the
// activation in progress and its outcome, the activation code waiting for the user's answer,
// and the timers and counters of the account's background refreshes.
//
// Work made for an account (a settings push or read, a catalog store) carries the account's
// token from the moment it is made, and does nothing once another account is active.

#include <QString>
#include <optional>
#include <utility>

#include "engine/async/scheduler.h"

namespace kivo {

class PreferencesStore;

// The account a piece of work was made for. Only AccountState hands one out.
class AccountToken {
 public:
  const QString& subscriptionUrl() const { return subscriptionUrl_; }
  bool operator==(const AccountToken&) const = default;

 private:
  friend class AccountState;
  explicit AccountToken(QString subscriptionUrl) : subscriptionUrl_(std::move(subscriptionUrl)) {}
  QString subscriptionUrl_;
};

class AccountState {
 public:
  const QString& subscriptionUrl() const { return subscriptionUrl_; }
  const QString& userName() const { return userName_; }
  bool activating() const { return activating_; }
  const std::optional<QString>& activationError() const { return activationError_; }
  const std::optional<QString>& pendingActivationCode() const { return pendingActivationCode_; }

  // The account now active: work made with it does nothing once another one is.
  AccountToken token() const { return AccountToken(subscriptionUrl_); }
  bool holds(const AccountToken& token) const { return token.subscriptionUrl_ == subscriptionUrl_; }

  // Start-up: the stored address (already checked by the model), then the user's name, after
  // which the account counts as loaded and the codes that arrived before are handed out once
  // by takeDeferredCode.
  void loadAddress(QString subscriptionUrl) { subscriptionUrl_ = std::move(subscriptionUrl); }
  void loadUserName(const PreferencesStore& prefs);
  bool loaded() const { return loaded_; }
  // An activation link that came before start-up restored the account.
  void deferCode(QString code) { deferredCode_ = std::move(code); }
  std::optional<QString> takeDeferredCode() { return std::exchange(deferredCode_, std::nullopt); }

  // Switches to another address (or the same one again); true when it is another account.
  bool switchTo(QString subscriptionUrl) {
    const bool switched = subscriptionUrl != subscriptionUrl_;
    subscriptionUrl_ = std::move(subscriptionUrl);
    return switched;
  }
  void setUserName(QString name) { userName_ = std::move(name); }
  // A failed activation puts the previous account back.
  void restore(QString subscriptionUrl, QString userName) {
    subscriptionUrl_ = std::move(subscriptionUrl);
    userName_ = std::move(userName);
  }

  // Activation with a code: one at a time; it ends with an error shown or none.
  void beginActivation() {
    activating_ = true;
    activationError_.reset();
  }
  void clearActivationError() { activationError_.reset(); }
  void failActivation(QString shown) { activationError_ = std::move(shown); }
  void endActivation() { activating_ = false; }

  // A link for another account while one is active waits for the user's answer.
  void askAboutCode(QString code) { pendingActivationCode_ = std::move(code); }
  std::optional<QString> takePendingCode() {
    return std::exchange(pendingActivationCode_, std::nullopt);
  }

  // The subscription refresh a while after a connect, through the tunnel.
  bool refreshArmed() const { return refreshTimer_.isActive(); }
  bool refreshRunning() const { return refreshRunning_; }
  bool refreshDeferred() const { return refreshDeferred_; }
  int refreshGeneration() const { return refreshGeneration_; }
  void armRefresh(Timer timer) { refreshTimer_ = std::move(timer); }
  // The armed refresh fired.
  void refreshFired() { refreshTimer_ = Timer(); }
  void beginRefresh() { refreshRunning_ = true; }
  // The refresh of `generation` ended before its fetch: waiting for the guard (`deferred`) or
  // given up. A newer session's refresh is left alone.
  void endRefreshEarly(int generation, bool deferred) {
    if (refreshGeneration_ != generation) return;
    refreshRunning_ = false;
    refreshDeferred_ = deferred;
  }
  // The guard forwards again: true once for a refresh that waited for it.
  bool takeDeferredRefresh() { return std::exchange(refreshDeferred_, false); }
  // Ends every refresh of the session that is over.
  void cancelRefresh() {
    refreshTimer_.cancel();
    refreshRunning_ = false;
    refreshDeferred_ = false;
    ++refreshGeneration_;
  }

  // Second-version refreshes of the offered methods in flight.
  int methodsRefreshes() const { return methodsRefreshes_; }
  void beginMethodsRefresh() { ++methodsRefreshes_; }
  void endMethodsRefresh() { --methodsRefreshes_; }

 private:
  QString subscriptionUrl_;
  QString userName_;
  bool activating_ = false;
  std::optional<QString> activationError_;
  std::optional<QString> pendingActivationCode_;
  std::optional<QString> deferredCode_;
  bool loaded_ = false;
  Timer refreshTimer_;
  bool refreshRunning_ = false;
  bool refreshDeferred_ = false;
  int refreshGeneration_ = 0;
  int methodsRefreshes_ = 0;
};

}  // namespace kivo
