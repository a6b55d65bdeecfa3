// DiagnosticsService on virtual time: session figures and the record a session leaves, the
// stored history, and the reachability test through a scripted connector.

#include "app/services/diagnostics/diagnostics_service.h"

#include <gtest/gtest.h>

#include <QtGlobal>
#include <memory>

#include "engine/async/scheduler.h"
#include "engine/errors.h"
#include "tests/support/in_memory_preferences.h"
#include "tests/support/task_test_utils.h"

namespace kivo {
namespace {

// The service's log lines (without the "[DiagnosticsService] " prefix) while alive.
class ServiceLog {
 public:
  // Installs capture as the Qt message handler and keeps the previous handler to restore later.
  // The list pointer is static because a plain function-pointer handler has no object to reach, so
  // only one ServiceLog should be alive at a time.
  ServiceLog() : previous_(qInstallMessageHandler(&ServiceLog::capture)) { lines_ = &lines; }
  // Restores the earlier handler and clears the pointer so that messages logged after destruction
  // are not appended to a destroyed list.
  ~ServiceLog() {
    qInstallMessageHandler(previous_);
    lines_ = nullptr;
  }
  // Copying is disabled because the static pointer refers to this particular object's lines.
  ServiceLog(const ServiceLog&) = delete;
  ServiceLog& operator=(const ServiceLog&) = delete;

  QStringList lines;

 private:
  // Messages without the service's prefix are dropped; the rest are stored with the prefix
  // removed.
  static void capture(QtMsgType, const QMessageLogContext&, const QString& message) {
    static const QString prefix = QStringLiteral("[DiagnosticsService] ");
    if (lines_ && message.startsWith(prefix)) lines_->append(message.mid(prefix.size()));
  }
  static inline QStringList* lines_ = nullptr;
  QtMessageHandler previous_ = nullptr;
};

// Answers each connection attempt after `delayMs` of virtual time, with success or `failure`.
struct ScriptedConnector {
  // The arguments of a single connection attempt, recorded so tests can check the host, port and
  // time limit the service passed.
  struct Call {
    QString host;
    quint16 port;
    qint64 limitMs;
  };

  explicit ScriptedConnector(Scheduler& scheduler) : scheduler(scheduler) {}

  // The returned connector captures this, so the ScriptedConnector must outlive any service that
  // uses it; delayMs and failure are read at call time, so a test can change them between
  // attempts.
  TcpConnector connector() {
    return [this](QString host, quint16 port, qint64 limitMs) {
      calls.push_back({host, port, limitMs});
      return answer(scheduler, delayMs, failure);
    };
  }

  // Takes its arguments by value, so each attempt keeps the delay and failure it started with; it
  // sleeps on the scheduler's virtual clock, then throws the stored failure or returns normally.
  static QCoro::Task<void> answer(Scheduler& scheduler, qint64 delayMs, std::exception_ptr error) {
    co_await sleep(scheduler, delayMs);
    if (error) std::rethrow_exception(error);
  }

  Scheduler& scheduler;
  qint64 delayMs = 0;
  std::exception_ptr failure;
  std::vector<Call> calls;
};

// Members are built in declaration order, so the scheduler, preferences and connector all exist
// before the service that is constructed from them, and they are destroyed after it.
class DiagnosticsServiceTest : public ::testing::Test {
 protected:
  // Runs the disconnect on the manual scheduler and returns the stored record, or nullopt when no
  // session was open.
  std::optional<SessionDiagnostics> endSession(std::optional<QString> reason = std::nullopt) {
    return runTask(scheduler, service.onDisconnected(std::move(reason)));
  }

  QList<SessionDiagnostics> history() { return runTask(scheduler, service.getHistory()); }

  // The raw JSON strings under the history key, or an empty list when the key has never been
  // written.
  QStringList stored() const {
    return preferences->getStringList(DiagnosticsService::kHistoryKey).value_or(QStringList());
  }

  ManualScheduler scheduler;
  std::shared_ptr<InMemoryPreferences> preferences = std::make_shared<InMemoryPreferences>();
  ScriptedConnector connector{scheduler};
  DiagnosticsService service{preferences, scheduler, connector.connector()};
};

// -----------------------------------------------------------------------------------------------
// Session figures

TEST_F(DiagnosticsServiceTest, ASessionLeavesOneRecordMeasuredOnTheMonotonicClock) {
  // The record's timestamp should equal this value, taken before the wall clock is moved.
  const qint64 startedAt = scheduler.now();
  service.onConnectStart(QStringLiteral("vless_reality"), QStringLiteral("wifi"),
                         QStringLiteral("nl-amsterdam"));
  // The user moves the wall clock back an hour: the durations must not notice.
  scheduler.setNow(scheduler.now() - 3'600'000);
  // After the wall clock jumps back 3,600,000 ms, 1500 ms of advance still yields a connect time
  // of 1500, so the durations follow elapsed time rather than the wall clock.
  scheduler.advance(1500);
  // The connect time stays -1 until onConnected marks the tunnel as up.
  EXPECT_EQ(service.connectTimeMs(), -1);
  service.onConnected();
  EXPECT_EQ(service.connectTimeMs(), 1500);

  // The model's own updates while the session runs end up in the record.
  service.setMethod(QStringLiteral("xhttp"));
  // Method and network type set during the session replace the values given at connect start.
  service.setNetworkType(QStringLiteral("cellular"));
  // 59,999 ms is truncated to 59 s; adding 243,400 ms gives 303,399 ms, which reads as 303 s.
  scheduler.advance(59'999);
  EXPECT_EQ(service.sessionDurationS(), 59);
  scheduler.advance(243'400);
  EXPECT_EQ(service.sessionDurationS(), 303);

  const auto record = endSession(QStringLiteral("Network is down"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->timestamp, startedAt);
  EXPECT_EQ(record->method, QStringLiteral("xhttp"));
  EXPECT_EQ(record->networkType, QStringLiteral("cellular"));
  EXPECT_EQ(record->server, QStringLiteral("nl-amsterdam"));
  EXPECT_EQ(record->connectTimeMs, 1500);
  EXPECT_EQ(record->sessionDurationS, 303);
  EXPECT_EQ(record->disconnectReason, QStringLiteral("Network is down"));
  EXPECT_FALSE(record->exitIp);
  // Exactly one entry is stored, and it is the returned record's own JSON text.
  EXPECT_EQ(stored(), QStringList{record->toJsonText()});

  // The figures are cleared; a second end stores nothing.
  EXPECT_FALSE(service.connectStart());
  EXPECT_EQ(service.connectTimeMs(), -1);
  EXPECT_EQ(service.sessionDurationS(), 0);
  EXPECT_FALSE(endSession());
  EXPECT_EQ(stored().size(), 1);
}

// The tunnel never comes up: 45 s pass without onConnected, so the record keeps -1 and 0 rather
// than counting the elapsed time.
TEST_F(DiagnosticsServiceTest, ASessionThatNeverCameUpIsStoredWithoutTimes) {
  service.onConnectStart(QStringLiteral("vless_reality"), QStringLiteral("ethernet"),
                         QStringLiteral("de-frankfurt"));
  scheduler.advance(45'000);
  const auto record = endSession();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->connectTimeMs, -1);
  EXPECT_EQ(record->sessionDurationS, 0);
  EXPECT_FALSE(record->disconnectReason);
  ASSERT_EQ(stored().size(), 1);
  EXPECT_TRUE(stored().first().contains(QStringLiteral(R"("connect_time_ms":-1)")));
  EXPECT_TRUE(stored().first().contains(QStringLiteral(R"("session_duration_s":0)")));
}

TEST_F(DiagnosticsServiceTest, EndingWithoutAConnectStartStoresNothing) {
  // A tunnel the system brought up on its own: connected without a connect start.
  service.onConnected();
  scheduler.advance(10'000);
  EXPECT_FALSE(endSession(QStringLiteral("user")));
  // No write is attempted at all, not even an unchanged history list.
  EXPECT_TRUE(preferences->writes().isEmpty());
}

TEST_F(DiagnosticsServiceTest, ANewConnectStartRestartsTheFiguresWithoutARecord) {
  service.onConnectStart(QStringLiteral("vless_reality"), QStringLiteral("wifi"),
                         QStringLiteral("nl-amsterdam"));
  scheduler.advance(800);
  service.onConnected();
  scheduler.advance(20'000);
  // The restarted session's record must carry this time, not the time of the first start.
  const qint64 restartedAt = scheduler.now();
  service.onConnectStart(QStringLiteral("xhttp"), QStringLiteral("wifi"),
                         QStringLiteral("fi-helsinki"));
  EXPECT_EQ(service.connectTimeMs(), -1);
  EXPECT_EQ(service.sessionDurationS(), 0);
  // Restarting discards the first session's figures without storing a record for it.
  EXPECT_TRUE(preferences->writes().isEmpty());

  scheduler.advance(2200);
  service.onConnected();
  const auto record = endSession();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->timestamp, restartedAt);
  EXPECT_EQ(record->server, QStringLiteral("fi-helsinki"));
  // Connect time is counted from the restart: 2200 ms, not 800 + 20,000 + 2200.
  EXPECT_EQ(record->connectTimeMs, 2200);
  EXPECT_EQ(stored().size(), 1);
}

TEST_F(DiagnosticsServiceTest, AFailedHistoryWriteIsLoggedAndTheRecordStillAnswered) {
  ServiceLog log;
  // The next preferences write throws; the service logs the failure text and still returns the
  // record it built.
  preferences->failNextWrites(1);
  service.onConnectStart(QStringLiteral("vless_reality"), QStringLiteral("wifi"),
                         QStringLiteral("nl-amsterdam"));
  const auto record = endSession();
  ASSERT_TRUE(record);
  EXPECT_EQ(
      log.lines,
      QStringList{QStringLiteral("Failed to save history: Exception: Preferences write failed")});
}

// -----------------------------------------------------------------------------------------------
// History

TEST_F(DiagnosticsServiceTest, HistoryIsNewestFirstAndKeepsTheLatest25) {
  EXPECT_TRUE(history().isEmpty());
  // 26 sessions against a limit of 25, so the oldest one, s1, is dropped; the 1000 ms advance
  // gives every session a distinct, later timestamp.
  for (int i = 1; i <= 26; ++i) {
    service.onConnectStart(QStringLiteral("vless_reality"), QStringLiteral("wifi"),
                           QStringLiteral("s%1").arg(i));
    scheduler.advance(1000);
    ASSERT_TRUE(endSession());
  }
  // The stored list is capped at kHistoryLimit, which the next check shows to be 25.
  EXPECT_EQ(stored().size(), DiagnosticsService::kHistoryLimit);
  const auto sessions = history();
  ASSERT_EQ(sessions.size(), 25);
  EXPECT_EQ(sessions.first().server, QStringLiteral("s26"));
  EXPECT_EQ(sessions.last().server, QStringLiteral("s2"));
  for (qsizetype i = 1; i < sessions.size(); ++i) {
    EXPECT_LT(sessions[i].timestamp, sessions[i - 1].timestamp);
  }
}

TEST_F(DiagnosticsServiceTest, UnreadableStoredEntriesAreSkipped) {
  const QString first =
      QStringLiteral(R"({"timestamp":"2026-01-02T10:00:00.000Z","server":"a","method":"xhttp"})");
  const QString second = QStringLiteral(R"({"timestamp":"2026-01-01T10:00:00.000Z","server":"b"})");
  // Two readable entries surround one truncated JSON entry and one entry without a timestamp;
  // reading skips the two bad ones and logs one line for each.
  preferences->seed(DiagnosticsService::kHistoryKey,
                    QStringList{first, QStringLiteral("{truncated"),
                                QStringLiteral(R"({"server":"no time"})"), second});
  ServiceLog log;
  const auto sessions = history();
  ASSERT_EQ(sessions.size(), 2);
  EXPECT_EQ(sessions[0].server, QStringLiteral("a"));
  EXPECT_EQ(sessions[1].server, QStringLiteral("b"));
  EXPECT_EQ(log.lines.size(), 2);

  // A new session goes on top of what is stored, unreadable entries included.
  service.onConnectStart(QStringLiteral("vless_reality"), QStringLiteral("wifi"),
                         QStringLiteral("c"));
  ASSERT_TRUE(endSession());
  // 4 seeded entries plus 1 new one are stored, while 2 + 1 are readable, so the unreadable
  // entries stay in storage and are not removed.
  EXPECT_EQ(stored().size(), 5);
  EXPECT_EQ(history().size(), 3);
}

// -----------------------------------------------------------------------------------------------
// Reachability test

TEST_F(DiagnosticsServiceTest, TestsPort443OfTheHostAndReportsLatencyOrTheError) {
  struct Case {
    const char* name;
    qint64 delayMs;
    std::exception_ptr failure;
    bool success;
    qint64 latencyMs;
    std::optional<QString> error;
  };
  // The latency in each case equals the scripted delay, except when there is no answer, where it
  // is the 5000 ms limit and the error names the host and port.
  const Case cases[] = {
      {"connected", 37, nullptr, true, 37, std::nullopt},
      {"refused", 3, std::make_exception_ptr(SocketException(QStringLiteral("Connection refused"))),
       false, 3, QStringLiteral("SocketException: Connection refused")},
      {"no such host", 12,
       std::make_exception_ptr(SocketException(QStringLiteral("Host not found"))), false, 12,
       QStringLiteral("SocketException: Host not found")},
      // The connector answers only after a minute: the test gives up at 5 s and ignores the
      // late success.
      {"no answer", 60'000, nullptr, false, 5000,
       QStringLiteral("TimeoutException after 0:00:05.000000: Connection timed out, host: "
                      "203.0.113.9, port: 443")},
  };
  // Virtual time moves only through driveUntilDone and advance, so the measured latency is exactly
  // the scripted delay or the limit.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connector.calls.clear();
    connector.delayMs = c.delayMs;
    connector.failure = c.failure;
    auto observer = observeTask(service.testAllMethods(QStringLiteral("203.0.113.9")));
    driveUntilDone(scheduler, observer);
    const auto results = observer.value();
    // The results map holds a single entry, keyed "vless".
    ASSERT_EQ(results.keys(), QStringList{QStringLiteral("vless")});
    const MethodTestResult& result = results.value(QStringLiteral("vless"));
    EXPECT_EQ(result.method, QStringLiteral("vless"));
    EXPECT_EQ(result.success, c.success);
    EXPECT_EQ(result.latencyMs, c.latencyMs);
    EXPECT_EQ(result.error, c.error);
    ASSERT_EQ(connector.calls.size(), 1u);
    EXPECT_EQ(connector.calls[0].host, QStringLiteral("203.0.113.9"));
    EXPECT_EQ(connector.calls[0].port, 443);
    // The service passes the connector the same 5000 ms limit at which it gives up by itself.
    EXPECT_EQ(connector.calls[0].limitMs, 5000);
    // Let a late answer arrive; it changes nothing.
    scheduler.advance(60'000);
  }
}

}  // namespace
}  // namespace kivo
