/*
 * Keeps the reconnect flow's state: the pending flag, the two timers, the attempt count and the
 * exit failures per server. Timers are cancelled before the flags change.
 */
#include "app/state/model/auto_reconnect.h"

#include "app/state/reconnect_policy.h"

namespace kivo {

void AutoReconnect::beginPending() {
  _autoReconnectTimer.cancel();
  autoReconnectPending_ = true;
}

void AutoReconnect::disarm() {
  _autoReconnectTimer.cancel();
  autoReconnectPending_ = false;
}

void AutoReconnect::cancel(bool resetAttempts) {
  _autoReconnectTimer.cancel();
  _autoReconnectStableTimer.cancel();
  autoReconnectPending_ = false;
  if (resetAttempts) _autoReconnectAttempts = 0;
}

bool AutoReconnect::markConnected() {
  // Attempts are not reset here. The stability wait decides when they reset.
  cancel(/*resetAttempts=*/false);
  return _autoReconnectAttempts > 0;
}

void AutoReconnect::endStableWait(bool stable) {
  _autoReconnectStableTimer.cancel();
  if (stable) _autoReconnectAttempts = 0;
}

bool AutoReconnect::firstExitFailureOf(int attemptId) {
  if (_exitFailureAttemptId == attemptId) return false;
  _exitFailureAttemptId = attemptId;
  return true;
}

int AutoReconnect::addExitFailure(const QString& serverId, qint64 now) {
  // operator[] creates an empty list for a new server, so its first failure returns 1.
  QList<qint64>& failures = _exitFailures[serverId];
  failures.append(now);
  return static_cast<int>(failures.size());
}

void AutoReconnect::pruneExitFailures(qint64 now) {
  reconnect::pruneExitFailures(_exitFailures, now);
}

}  // namespace kivo
