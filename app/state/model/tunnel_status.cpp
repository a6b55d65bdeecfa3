/*
 * Holds the tunnel's displayed status and the readings around it: code and text, method, network
 * type, speeds, per-server latencies, connection marks and the pending waits. Host reports go
 * through show, which also counts stops; the model's own changes go through showCode with fixed
 * English text. Most setters return whether anything changed, so the caller reports only real
 * changes. settleAll completes every wait at once, and dropSettledWaits prunes the waits already
 * completed.
 */
#include "app/state/model/tunnel_status.h"

#include "app/state/status_parsing.h"
#include "app/state/tunnel_status_code.h"
#include "engine/plugins/preferences_store.h"

namespace kivo {

namespace {

QString displayTextOf(int code) {
  switch (code) {
    case tunnel_status::connecting:
      return QStringLiteral("Connecting");
    case tunnel_status::connected:
      return QStringLiteral("Connected");
    case tunnel_status::disconnecting:
      return QStringLiteral("Disconnecting");
    default:
      // Any other code, including disconnected, reads "Disconnected".
      return QStringLiteral("Disconnected");
  }
}

}  // namespace

bool TunnelStatus::isConnected() const {
  return tunnel_status::carriesTraffic(statusCode_, isReasserting_);
}

std::optional<QString> TunnelStatus::errorAtDrop(int attempt) const {
  // Only an error remembered for this same attempt is returned; one from an earlier attempt gives
  // none.
  if (!_lastErrorAtDrop || _lastErrorAtDrop->first != attempt) return std::nullopt;
  return _lastErrorAtDrop->second;
}

void TunnelStatus::load(const PreferencesStore& prefs) {
  _connectedOnce = prefs.getBool(QStringLiteral("connected_once")).value_or(false);
}

void TunnelStatus::show(int code, QString text, bool reasserting) {
  // Only host reports count stops; showDisconnected does not add to this.
  if (code == tunnel_status::disconnected) ++_stoppedReports;
  isReasserting_ = reasserting;
  _nativeStatusCode = code;
  _hostReportedCode = code;
  statusCode_ = code;
  status_ = std::move(text);
}

void TunnelStatus::showCode(int code) {
  status_ = displayTextOf(code);
  statusCode_ = code;
  // Unlike show, this leaves the host-reported code and the reasserting flag as they were.
  _nativeStatusCode = code;
}

void TunnelStatus::showConnecting() { showCode(tunnel_status::connecting); }

void TunnelStatus::showDisconnected() {
  showCode(tunnel_status::disconnected);
  // Disconnected clears reasserting here, while showConnecting leaves it as it was.
  isReasserting_ = false;
}

void TunnelStatus::beginSession(QString method) {
  method_ = std::move(method);
  sessionEstablished_ = false;
}

void TunnelStatus::setMethod(QString method) { method_ = std::move(method); }

void TunnelStatus::setNetworkType(QString type) { networkType_ = std::move(type); }

bool TunnelStatus::changeNetworkType(const QString& type, qint64 at) {
  // The change time moves only on a real change; setNetworkType sets the type without touching it.
  if (type == networkType_) return false;
  networkType_ = type;
  _lastNetworkChangeAt = at;
  return true;
}

bool TunnelStatus::setSpeeds(const QString& up, const QString& down) {
  if (up == upSpeed_ && down == downSpeed_) return false;
  upSpeed_ = up;
  downSpeed_ = down;
  return true;
}

bool TunnelStatus::takeTrafficNotify(qint64 now, qint64 intervalMs) {
  // Example: with an interval of 1000 and the last notify at 5000, a call at 5600 is refused, and
  // one at 6000 passes and moves the mark.
  if (now - _lastTrafficNotify < intervalMs) return false;
  _lastTrafficNotify = now;
  return true;
}

bool TunnelStatus::setLatency(const QString& server, int latency) {
  const auto stored = latencies_.constFind(server);
  // An unchanged latency for a known server reports no change.
  if (stored != latencies_.constEnd() && *stored == latency) return false;
  latencies_.insert(server, latency);
  return true;
}

bool TunnelStatus::takeLatencies(
    const QVariantMap& round,
    const std::function<void(const QString& server, int latency)>& changed) {
  bool any = false;
  auto stored = latencies_.begin();
  // One forward pass: both maps are ordered by server, so the stored cursor only moves ahead and
  // each lookup reuses the previous position.
  for (auto it = round.cbegin(); it != round.cend(); ++it) {
    const std::optional<int> latency = latencyOf(it.value());
    // A value latencyOf cannot read is skipped and does not count as a change.
    if (!latency) continue;
    const QString& server = it.key();
    while (stored != latencies_.end() && stored.key() < server) ++stored;
    if (stored != latencies_.end() && stored.key() == server) {
      if (stored.value() == *latency) continue;
      stored.value() = *latency;
    } else {
      // Before the first stored server past this one: the next server of the round is after it.
      stored = latencies_.insert(stored, server, *latency);
    }
    any = true;
    // The callback, when given, runs for each new or changed server.
    if (changed) changed(server, *latency);
  }
  return any;
}

void TunnelStatus::markConnectedUnlessSince(qint64 now) {
  // Keeps the earliest time; while one is set, later calls do nothing.
  if (!_connectedSince) _connectedSince = now;
}

bool TunnelStatus::markConnectedOnce() {
  // Returns true only the first time, and since load reads the stored flag, not again after a
  // restart.
  if (_connectedOnce) return false;
  _connectedOnce = true;
  return true;
}

void TunnelStatus::rememberErrorAtDrop(int attempt, QString text) {
  _lastErrorAtDrop = std::make_pair(attempt, std::move(text));
}

void TunnelStatus::dropSettledWaits() {
  // Removes only waits already completed, leaving the pending ones.
  std::erase_if(_connectedWaits, [](const Completer<bool>& wait) { return wait.isCompleted(); });
  std::erase_if(_stoppedWaits, [](const Completer<void>& wait) { return wait.isCompleted(); });
}

void TunnelStatus::settleAll() {
  // Each list is swapped out before completing, so a wait added during completion is not in the
  // list being walked. Connected waits receive false.
  for (Completer<bool>& wait : std::exchange(_connectedWaits, {})) wait.complete(false);
  for (Completer<void>& wait : std::exchange(_stoppedWaits, {})) wait.complete();
}

}  // namespace kivo
