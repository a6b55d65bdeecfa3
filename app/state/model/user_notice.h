#pragma once
// The one notice the screens show (`error`: the last failure or warning of any flow), with why it
// was set or cleared. Every flow writes it through show() or clear(), so a reader can ask what put
// the text there instead of searching the flows for it.

#include <QString>
#include <optional>

namespace kivo {

enum class NoticeReason {
  none,
  // Set.
  reportedFailure,       // a failure reported from outside the model (the app's error hook)
  previousSessionEnded,  // the tunnel of an earlier run was found gone at start-up
  serverFallback,        // the chosen server is not in the catalog; another one stands in
  connectWarning,        // the connect went on with a warning
  connectFailed,
  disconnectFailed,
  liveApplyFailed,
  killSwitchFailed,
  protectionSettingsFailed,
  serverSwitchFailed,
  unsupportedMethod,
  methodSwitchFailed,
  settingFailed,
  hostRefusedSetting,
  statusStreamFailed,
  tunnelAlert,      // the host's status event carries an alert
  tunnelLastError,  // the host's last error after an unexpected stop
  statusReadFailed,
  // Cleared.
  connectStarted,
  userDisconnected,
  killSwitchChanged,
  serverSwitched,
  tunnelCarriesTraffic,
  statusRead,
};

class UserNotice {
 public:
  const std::optional<QString>& text() const { return _text; }
  NoticeReason reason() const { return _reason; }

  void show(QString text, NoticeReason reason) {
    _text = std::move(text);
    _reason = reason;
    ++_shown;
  }
  // How many notices were shown so far: a flow that clears what stood when it began leaves a
  // notice shown since (a newer failure of another flow) standing.
  quint64 shownCount() const { return _shown; }
  void clear(NoticeReason reason) {
    _text.reset();
    _reason = reason;
  }

 private:
  std::optional<QString> _text;
  NoticeReason _reason = NoticeReason::none;
  quint64 _shown = 0;
};

}  // namespace kivo
