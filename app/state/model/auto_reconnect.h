#pragma once
// The automatic reconnect after a drop: whether one is armed, how many quick attempts were
// spent (the back-off grows with them until the tunnel has stayed up for a while), and the exit
// failures counted per server. The reconnect flow decides when to arm, fire or cancel; this only
// keeps the state those decisions leave.

#include <QList>
#include <QMap>
#include <QString>
#include <QtGlobal>
#include <optional>

#include "engine/async/scheduler.h"

namespace kivo {

class AutoReconnect {
 public:
  bool pending() const { return autoReconnectPending_; }
  int attempts() const { return _autoReconnectAttempts; }
  int maxAttempts() const { return _maxAutoReconnectAttempts; }

  // A reconnect is about to be armed: an older one no longer fires, and one is shown pending.
  void beginPending();
  // Its timer, armed once the pending reconnect was shown.
  void armTimer(Timer timer) { _autoReconnectTimer = std::move(timer); }
  // The armed reconnect fired, or has nothing to reconnect over: none is pending.
  void disarm();
  void countAttempt() { ++_autoReconnectAttempts; }
  // Nothing pending and no stability wait; the attempts start over when `resetAttempts`.
  void cancel(bool resetAttempts);
  // The tunnel is up: nothing pending. Returns whether attempts were spent, in which case the
  // caller arms the stability wait that resets them.
  bool markConnected();
  void armStableTimer(Timer timer) { _autoReconnectStableTimer = std::move(timer); }
  // The stability wait ended: the attempts start over when `stable`.
  void endStableWait(bool stable);

  const QMap<QString, QList<qint64>>& exitFailures() const { return _exitFailures; }
  // Whether an exit failure of `attemptId` is the first of that attempt (and now noted).
  bool firstExitFailureOf(int attemptId);
  // One more exit failure of `serverId` at `now`: how many the server has now.
  int addExitFailure(const QString& serverId, qint64 now);
  void clearExitFailures(const QString& serverId) { _exitFailures.remove(serverId); }
  void pruneExitFailures(qint64 now);

 private:
  bool autoReconnectPending_ = false;
  int _autoReconnectAttempts = 0;
  int _maxAutoReconnectAttempts = 6;
  Timer _autoReconnectTimer;
  Timer _autoReconnectStableTimer;
  QMap<QString, QList<qint64>> _exitFailures;
  std::optional<int> _exitFailureAttemptId;
};

}  // namespace kivo
