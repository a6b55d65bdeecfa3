#pragma once
// The tunnel as the connection model shows it: the status text and code, the speeds and
// latencies, the network, the engine method of the session, and the marks of the current
// session (since when it is connected, the last network change, the host's error read when it
// dropped). It also holds the open waits for the host to report connected or stopped, which the
// model's end settles. The model decides what the host's events mean; this only keeps them.

#include <QMap>
#include <QString>
#include <QVariantMap>
#include <QtGlobal>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "engine/async/tasks.h"

namespace kivo {

class PreferencesStore;

class TunnelStatus {
 public:
  const QString& status() const { return status_; }
  int statusCode() const { return statusCode_; }
  const QString& upSpeed() const { return upSpeed_; }
  const QString& downSpeed() const { return downSpeed_; }
  const QMap<QString, int>& latencies() const { return latencies_; }
  const QString& networkType() const { return networkType_; }
  const QString& method() const { return method_; }
  bool isReasserting() const { return isReasserting_; }
  // Connected and not reasserting.
  bool isConnected() const;
  // The code the next host event is compared with: the host's last event, or the model's own
  // display since (a connect's Connecting, a failure's Disconnected).
  int nativeStatusCode() const { return _nativeStatusCode; }
  // The code of the host's last status event, whatever the model has shown since.
  int hostReportedCode() const { return _hostReportedCode; }
  // How many times the host has reported the tunnel stopped. A stop that sees the number move
  // knows the host stopped the tunnel, whatever the host reports by the time the stop looks.
  quint64 stoppedReports() const { return _stoppedReports; }
  std::optional<qint64> connectedSince() const { return _connectedSince; }
  std::optional<qint64> lastNetworkChangeAt() const { return _lastNetworkChangeAt; }
  bool connectedOnce() const { return _connectedOnce; }
  // The host's error read when the tunnel left connected during `attempt`, if one was.
  std::optional<QString> errorAtDrop(int attempt) const;

  // Whether a tunnel has ever been established on this device (stored).
  void load(const PreferencesStore& prefs);

  // A status of the host: `text` as shown, `code` as the host reports it.
  void show(int code, QString text, bool reasserting);
  // The model's own display of a code ("Connecting" while a connect starts, "Disconnected"
  // after a failure); the reasserting flag stays as the host reported it.
  void showCode(int code);
  void showConnecting();
  // "Disconnected", codes 0, not reasserting.
  void showDisconnected();

  // Every status event takes the next number; a handler that awaited asks whether it is still
  // the newest.
  quint64 nextStatusEvent() { return ++_statusEventSequence; }
  bool isNewestStatusEvent(quint64 sequence) const { return _statusEventSequence == sequence; }

  // A connect's session begins on `method` (the engine method it runs). Its tunnel is not up
  // until it is recorded as established: a tunnel still up from before belongs to the session
  // that the new one replaced.
  void beginSession(QString method);
  void markSessionEstablished() { sessionEstablished_ = true; }
  bool sessionEstablished() const { return sessionEstablished_; }
  // The method the provider reports it actually runs.
  void setMethod(QString method);
  void setNetworkType(QString type);
  // The network changed to `type` at `at`; whether it differs from the one shown.
  bool changeNetworkType(const QString& type, qint64 at);
  // The network change mark alone (tests that set up an earlier change).
  void setLastNetworkChangeAt(std::optional<qint64> at) { _lastNetworkChangeAt = at; }

  // Whether the speeds changed.
  bool setSpeeds(const QString& up, const QString& down);
  // Whether a traffic change at `now` may notify: at most once per `intervalMs`.
  bool takeTrafficNotify(qint64 now, qint64 intervalMs);
  // Whether the latency of `server` changed.
  bool setLatency(const QString& server, int latency);
  // Takes a round of the host's measurements (server to latency, entries that are not a latency
  // skipped, see latencyOf) in one walk along both maps, which are both in server order: a
  // server measured before is updated in place and a new one goes in where the walk stands, so a
  // round of thousands costs no look-up per server. `changed` hears each server whose latency
  // changed, with its new value. Whether any did.
  bool takeLatencies(const QVariantMap& round,
                     const std::function<void(const QString& server, int latency)>& changed);
  void clearLatencies() { latencies_.clear(); }

  void markConnectedAt(qint64 now) { _connectedSince = now; }
  // Since `now` unless the session already has a start.
  void markConnectedUnlessSince(qint64 now);
  void clearConnected() { _connectedSince.reset(); }
  // Whether this was the first tunnel ever established.
  bool markConnectedOnce();

  // The host went from connected to stopping; a later stopped event comes from a session that
  // was connected.
  void markStoppingFromConnected() { _stoppingFromConnected = true; }
  // Whether the stop in progress came from connected; the mark is cleared.
  bool takeStoppingFromConnected() { return std::exchange(_stoppingFromConnected, false); }
  // The stop has ended.
  void clearStoppingFromConnected() { _stoppingFromConnected = false; }
  void rememberErrorAtDrop(int attempt, QString text);

  // Waits on the host still open. The model's end settles them: no status event reaches it
  // after that, so nothing else would.
  void awaitConnected(Completer<bool> wait) { _connectedWaits.push_back(std::move(wait)); }
  void awaitStopped(Completer<void> wait) { _stoppedWaits.push_back(std::move(wait)); }
  // Forgets the waits that have ended.
  void dropSettledWaits();
  // Settles every open wait as not connected and not stopped.
  void settleAll();

 private:
  QString status_ = QStringLiteral("Disconnected");
  int statusCode_ = 0;
  QString upSpeed_ = QStringLiteral("0 B/s");
  QString downSpeed_ = QStringLiteral("0 B/s");
  QMap<QString, int> latencies_;
  QString networkType_ = QStringLiteral("unknown");
  // Engine method of the current or last session: "vless_reality" or "xhttp".
  QString method_ = QStringLiteral("vless_reality");
  // Until a connect begins a session, a tunnel that is up (the host's, from before the app
  // started) is the session's own.
  bool sessionEstablished_ = true;
  bool isReasserting_ = false;
  int _nativeStatusCode = 0;
  int _hostReportedCode = 0;
  quint64 _stoppedReports = 0;
  std::optional<qint64> _connectedSince;
  std::optional<qint64> _lastNetworkChangeAt;
  bool _stoppingFromConnected = false;
  // The start of year 0: the first traffic event may always notify.
  qint64 _lastTrafficNotify = -62167219200000;
  // The host's last error as read when the tunnel left connected, per connect attempt: reading
  // it clears it on the host, so the later read after a drop falls back on this text.
  std::optional<std::pair<int, QString>> _lastErrorAtDrop;
  bool _connectedOnce = false;
  quint64 _statusEventSequence = 0;
  // Coroutine frames wait on these completers: they stay members here for as long as the model
  // lives, and settleAll runs before the model's streams are cancelled.
  std::vector<Completer<bool>> _connectedWaits;
  std::vector<Completer<void>> _stoppedWaits;
};

}  // namespace kivo
