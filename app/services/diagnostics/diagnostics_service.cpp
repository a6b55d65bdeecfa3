/*
 * Tracks the figures of one connection session and turns them into a stored history entry, and
 * runs a timed TCP reachability test. The connection model calls onConnectStart, then onConnected,
 * then onDisconnected; the two Instants they set are the shared state, and onDisconnected clears
 * them once the record is built. History is a list of JSON texts under one preferences key, newest
 * first and capped at kHistoryLimit. The reachability test goes through the injected TcpConnector,
 * wrapped in a timeout of its own on the scheduler.
 */
#include "app/services/diagnostics/diagnostics_service.h"

#include <QDebug>
#include <QNetworkProxy>
#include <QTcpSocket>
#include <exception>

#include "engine/async/tasks.h"
#include "engine/errors.h"
#include "engine/plugins/preferences_store.h"

namespace kivo {

namespace {

void _log(const QString& message) {
  qDebug().noquote() << QStringLiteral("[DiagnosticsService] ") + message;
}

QString connectTimeoutMessage(const QString& host, quint16 port) {
  return QStringLiteral("Connection timed out, host: ") + host + QStringLiteral(", port: ") +
         QString::number(port);
}

// Three sources complete one Completer: the socket connects, the socket reports an error, or the
// timer fires after limitMs. The awaited future ends with the outcome the Completer holds.
QCoro::Task<void> connectOnce(Scheduler& scheduler, QString host, quint16 port, qint64 limitMs) {
  // The socket lives in this frame, so it is released however the attempt ends.
  QTcpSocket socket;
  // The test measures whether the server itself answers, not a proxy in front of it.
  socket.setProxy(QNetworkProxy::NoProxy);
  Completer<void> outcome(scheduler);
  QObject::connect(&socket, &QAbstractSocket::connected, &socket,
                   [outcome]() mutable { outcome.complete(); });
  QObject::connect(
      &socket, &QAbstractSocket::errorOccurred, &socket,
      [outcome, &socket](QAbstractSocket::SocketError) mutable {
        outcome.completeError(std::make_exception_ptr(SocketException(socket.errorString())));
      });
  // The lambda captures copies of host, port and limitMs, so the timeout message can be built
  // whenever the timer fires.
  Timer limit = scheduler.after(limitMs, [outcome, host, port, limitMs]() mutable {
    outcome.completeError(
        std::make_exception_ptr(TimeoutException(limitMs, connectTimeoutMessage(host, port))));
  });
  socket.connectToHost(host, port);
  SharedTask<void> finished = outcome.future();
  co_await finished;
  // This is reached only after a successful connect, because a failure makes co_await throw. The
  // connection is only a probe, so it is dropped at once.
  socket.abort();
}

}  // namespace

nlohmann::ordered_json MethodTestResult::toJson() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["method"] = method.toStdString();
  json["success"] = success;
  json["latency_ms"] = latencyMs;
  // The "error" key is present only when an error was recorded, that is, on failure.
  if (error) json["error"] = error->toStdString();
  return json;
}

TcpConnector qtTcpConnector(Scheduler& scheduler) {
  // The scheduler is captured by reference, so it must outlive every connector made here.
  return [&scheduler](QString host, quint16 port, qint64 limitMs) {
    return connectOnce(scheduler, std::move(host), port, limitMs);
  };
}

DiagnosticsService::DiagnosticsService(std::shared_ptr<PreferencesStore> preferences,
                                       Scheduler& scheduler, TcpConnector connector)
    : _preferences(std::move(preferences)),
      _scheduler(scheduler),
      _connector(connector ? std::move(connector) : qtTcpConnector(scheduler)) {
  // A null store is rejected here, so the other methods use _preferences without checking it.
  if (!_preferences) {
    throw ArgumentError(QStringLiteral("DiagnosticsService needs a preferences store"));
  }
}

// -----------------------------------------------------------------------------------------------
// Session figures

DiagnosticsService::Instant DiagnosticsService::_nowInstant() const {
  Instant instant;
  instant.wall = _scheduler.now();
  instant.elapsed = _scheduler.elapsed();
  return instant;
}

void DiagnosticsService::onConnectStart(const QString& method, const QString& networkType,
                                        const QString& server) {
  _connectStart = _nowInstant();
  // Clearing the old up time means a previous session's connectedAt cannot be paired with this new
  // start.
  _connectedAt.reset();
  _method = method;
  _networkType = networkType;
  _server = server;
}

void DiagnosticsService::onConnected() { _connectedAt = _nowInstant(); }

std::optional<qint64> DiagnosticsService::connectStart() const {
  if (!_connectStart) return std::nullopt;
  return _connectStart->wall;
}

qint64 DiagnosticsService::connectTimeMs() const {
  if (!_connectStart || !_connectedAt) return -1;
  // Both times come from the monotonic clock. For example, a start at elapsed 1000 and connected
  // at 3500 give 2500 ms.
  return _connectedAt->elapsed - _connectStart->elapsed;
}

qint64 DiagnosticsService::sessionDurationS() const {
  if (!_connectedAt) return 0;
  // Integer division truncates, so 5999 ms of session time counts as 5 s.
  return (_scheduler.elapsed() - _connectedAt->elapsed) / 1000;
}

QCoro::Task<std::optional<SessionDiagnostics>> DiagnosticsService::onDisconnected(
    std::optional<QString> reason) {
  if (!_connectStart) co_return std::nullopt;
  SessionDiagnostics record;
  record.timestamp = _connectStart->wall;
  record.networkType = _networkType;
  record.method = _method;
  record.server = _server;
  // Both figures must be computed before the resets below. If the tunnel never came up, the record
  // stores -1 and 0.
  record.connectTimeMs = connectTimeMs();
  record.sessionDurationS = sessionDurationS();
  record.disconnectReason = std::move(reason);
  _connectStart.reset();
  _connectedAt.reset();
  // Nothing of `this` is used after this point: the model may be gone when the write ends.
  QCoro::Task<void> saving = _saveToHistory(_preferences, record);
  co_await saving;
  co_return record;
}

// -----------------------------------------------------------------------------------------------
// History

QCoro::Task<void> DiagnosticsService::_saveToHistory(std::shared_ptr<PreferencesStore> preferences,
                                                     SessionDiagnostics record) {
  try {
    // Read, change and hand over the list in one turn: the store's cache takes the new list at
    // once, so two sessions ending close together cannot overwrite each other's entry.
    QStringList history = preferences->getStringList(kHistoryKey).value_or(QStringList());
    history.prepend(record.toJsonText());
    // The new entry goes at the front, so trimming drops the oldest. For example, 25 stored
    // entries plus one gives 26, which is cut back to 25.
    if (history.size() > kHistoryLimit) history.resize(kHistoryLimit);
    QCoro::Task<bool> writing = preferences->setStringList(kHistoryKey, history);
    co_await writing;
  } catch (...) {
    _log(QStringLiteral("Failed to save history: ") + errorText(std::current_exception()));
  }
}

QCoro::Task<QList<SessionDiagnostics>> DiagnosticsService::getHistory() {
  const QStringList stored = _preferences->getStringList(kHistoryKey).value_or(QStringList());
  QList<SessionDiagnostics> history;
  history.reserve(stored.size());
  for (qsizetype index = 0; index < stored.size(); ++index) {
    try {
      history.append(SessionDiagnostics::fromJsonText(stored.at(index)));
    } catch (const std::exception& error) {
      // The logged index is the entry's stored position, where 0 is the newest.
      _log(QStringLiteral("Skipped unreadable history entry %1: ").arg(index) + errorText(error));
    }
  }
  co_return history;
}

// -----------------------------------------------------------------------------------------------
// Reachability test

QCoro::Task<QMap<QString, MethodTestResult>> DiagnosticsService::testAllMethods(QString host) {
  QCoro::Task<MethodTestResult> testing = testVless(std::move(host));
  const MethodTestResult vless = co_await testing;
  QMap<QString, MethodTestResult> results;
  results.insert(QStringLiteral("vless"), vless);
  co_return results;
}

QCoro::Task<MethodTestResult> DiagnosticsService::testVless(QString host) {
  // Copies, so that the frame needs nothing of `this` once it is suspended.
  Scheduler& scheduler = _scheduler;
  // The connector is copied as well, so the call below does not depend on the service staying
  // alive.
  const TcpConnector connector = _connector;
  const qint64 started = scheduler.elapsed();
  MethodTestResult result;
  try {
    QCoro::Task<void> connecting = connector(host, kTestPort, kTestLimitMs);
    // The limit holds whatever the connector does with it.
    QCoro::Task<void> limited = withTimeout(scheduler, std::move(connecting), kTestLimitMs,
                                            connectTimeoutMessage(host, kTestPort));
    co_await limited;
    result.success = true;
  } catch (...) {
    result.error = errorText(std::current_exception());
  }
  // Latency is taken on every path. A refusal after 120 ms gives success false, latencyMs 120 and
  // the socket's error text; a timeout gives about 5000 ms.
  result.latencyMs = scheduler.elapsed() - started;
  co_return result;
}

}  // namespace kivo
