#pragma once
// DiagnosticsService: the figures of the current connection session (connect start, tunnel up,
// method, server, network), the history of finished sessions in the preferences store, and the
// reachability test of a server that the diagnostics screen runs.

#include <QCoro/QCoroTask>
#include <QList>
#include <QMap>
#include <QString>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "app/services/diagnostics/session_diagnostics.h"
#include "engine/async/scheduler.h"

namespace kivo {

class PreferencesStore;

// The outcome of one reachability test.
struct MethodTestResult {
  QString method = QStringLiteral("vless");
  bool success = false;
  // Time until the connection was made or failed.
  qint64 latencyMs = 0;
  // The failure's text; none on success.
  std::optional<QString> error;

  bool operator==(const MethodTestResult&) const = default;

  // {"method", "success", "latency_ms", "error"?}
  nlohmann::ordered_json toJson() const;
};

// Opens one TCP connection to host:port and closes it at once. Ends when the connection was
// made; throws the failure otherwise (TimeoutException when `limitMs` passed first). It should
// release its socket by the limit: the service stops waiting then whatever the connector does.
using TcpConnector = std::function<QCoro::Task<void>(QString host, quint16 port, qint64 limitMs)>;

// The production connector: a QTcpSocket without proxy, its limit on `scheduler`. Failures are
// SocketException with the socket's error text ("Connection refused", "Host not found", …).
TcpConnector qtTcpConnector(Scheduler& scheduler = Scheduler::main());

class DiagnosticsService {
 public:
  static inline const QString kHistoryKey = QStringLiteral("session_history");
  static constexpr int kHistoryLimit = 25;
  static constexpr quint16 kTestPort = 443;
  static constexpr qint64 kTestLimitMs = 5000;

  // `preferences` holds the history and is required. An empty connector is qtTcpConnector on
  // `scheduler`.
  explicit DiagnosticsService(std::shared_ptr<PreferencesStore> preferences,
                              Scheduler& scheduler = Scheduler::main(),
                              TcpConnector connector = {});
  DiagnosticsService(const DiagnosticsService&) = delete;
  DiagnosticsService& operator=(const DiagnosticsService&) = delete;

  // ---------------------------------------------------------------------------------------------
  // Session figures, reported by the connection model

  // A connect begins now: restarts the figures (a session still open is dropped unrecorded).
  void onConnectStart(const QString& method, const QString& networkType, const QString& server);
  // The tunnel is up now (every connected report moves this time).
  void onConnected();
  // Ends the session: builds its record from the figures as they stand, clears both times,
  // stores the record at the front of the history and answers it. Answers none and stores
  // nothing when no connect started. Never fails: a history that cannot be written is logged.
  QCoro::Task<std::optional<SessionDiagnostics>> onDisconnected(
      std::optional<QString> reason = std::nullopt);

  // The model's own updates outside a session start: the network type as the host reports it,
  // and the method the host resolved for the running connection.
  void setNetworkType(const QString& networkType) { _networkType = networkType; }
  void setMethod(const QString& method) { _method = method; }

  const QString& method() const { return _method; }
  const QString& server() const { return _server; }
  const QString& networkType() const { return _networkType; }
  // Wall-clock time of the connect start (ms since the epoch), none outside a session.
  std::optional<qint64> connectStart() const;

  // Tunnel up minus connect start in whole milliseconds; -1 when either is missing.
  qint64 connectTimeMs() const;
  // Whole seconds since the tunnel came up; 0 when it is not up.
  qint64 sessionDurationS() const;

  // ---------------------------------------------------------------------------------------------
  // History

  // The stored sessions, newest first; empty without history. An entry that cannot be read is
  // left out (and logged) rather than hiding every other session.
  QCoro::Task<QList<SessionDiagnostics>> getHistory();

  // ---------------------------------------------------------------------------------------------
  // Reachability test

  // {"vless": testVless(host)}.
  QCoro::Task<QMap<QString, MethodTestResult>> testAllMethods(QString host);
  // One TCP connection to host:443 within 5 s, timed on the scheduler's monotonic clock. Never
  // fails: a failure is a result with success false, the elapsed time and the error's text.
  QCoro::Task<MethodTestResult> testVless(QString host);

 private:
  // Both clocks at one instant: the wall time dates the record, the monotonic time measures the
  // durations so that a clock change does not distort them.
  struct Instant {
    qint64 wall = 0;
    qint64 elapsed = 0;
  };

  Instant _nowInstant() const;
  static QCoro::Task<void> _saveToHistory(std::shared_ptr<PreferencesStore> preferences,
                                          SessionDiagnostics record);

  std::shared_ptr<PreferencesStore> _preferences;
  Scheduler& _scheduler;
  TcpConnector _connector;

  std::optional<Instant> _connectStart;
  std::optional<Instant> _connectedAt;
  QString _method = QStringLiteral("vless_reality");
  QString _server;
  QString _networkType = QStringLiteral("unknown");
};

}  // namespace kivo
