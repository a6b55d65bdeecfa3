// The channel client against a scripted host on virtual time: what each operation sends, the
// neutral values of a missing or failing host, the time limits, the log lines and their
// redaction, the host's calls into the library and the event streams.

#include "app/services/singbox_service.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <deque>
#include <functional>
#include <memory>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/flutter_singbox_vpn/flutter_singbox.h"
#include "app/services/telemetry/telemetry_service.h"
#include "engine/async/tasks.h"
#include "engine/async/worker.h"
#include "engine/channels/binary_messenger.h"
#include "engine/channels/method_channel.h"
#include "engine/errors.h"
#include "tests/support/fake_host.h"
#include "tests/support/task_test_utils.h"

namespace kivo {
namespace {

using Json = nlohmann::ordered_json;
using Reply = FakeHost::Reply;

// The service's log lines (without the "[SingboxService] " prefix) while alive.
class ServiceLog {
 public:
  // Points the shared static pointer at this object's list before installing the handler, so
  // capture has somewhere to write as soon as Qt starts calling it. The handler it replaces is
  // kept so the destructor can put it back. Since the pointer is static, only the most recently
  // built ServiceLog receives lines.
  ServiceLog() {
    lines_ = &lines;
    previous_ = qInstallMessageHandler(&ServiceLog::capture);
  }
  // Restores the earlier handler before clearing the pointer, so capture is no longer installed by
  // the time it could see a null list. A message logged after this point is not recorded anywhere
  // by this class.
  ~ServiceLog() {
    qInstallMessageHandler(previous_);
    lines_ = nullptr;
  }
  // Copying is deleted because the static pointer names one object's list. Two destructors would
  // also each reinstall the same earlier handler.
  ServiceLog(const ServiceLog&) = delete;
  ServiceLog& operator=(const ServiceLog&) = delete;

  // Matches a whole stored line exactly, not a substring, so expected lines must be written out in
  // full without the prefix.
  bool contains(const QString& line) const { return lines.contains(line); }
  // Lines that start with `prefix`.
  QStringList starting(const QString& prefix) const {
    // Keeps capture order. The tests call it with "✗ " to pick out failure lines, or with a stream
    // name to pick out error lines.
    QStringList matching;
    for (const QString& line : lines) {
      if (line.startsWith(prefix)) matching << line;
    }
    return matching;
  }

  // Public so a test can clear it between cases, or slice it from a saved size to see what one
  // call added.
  QStringList lines;

 private:
  // Has to be static because Qt takes a plain function pointer, which cannot carry `this`; that is
  // why the list is reached through the static pointer. Every message type passes through here,
  // and only lines with the prefix are kept, with the prefix removed: "[SingboxService]
  // getVPNStatus()" is stored as "getVPNStatus()".
  static void capture(QtMsgType, const QMessageLogContext&, const QString& message) {
    static const QString prefix = QStringLiteral("[SingboxService] ");
    if (lines_ && message.startsWith(prefix)) lines_->append(message.mid(prefix.size()));
  }
  // Null whenever no ServiceLog is alive, so messages logged outside that window are dropped.
  static inline QStringList* lines_ = nullptr;
  QtMessageHandler previous_ = nullptr;
};

// Wraps an already-known path in a task that finishes at once, because the telemetry dependencies
// expect callables that return tasks.
QCoro::Task<QString> answerPath(QString path) { co_return path; }

// Fixed package details for the telemetry service. The task completes without waiting on the
// scheduler.
QCoro::Task<PackageInfo> testPackageInfo() {
  PackageInfo info;
  info.appName = QStringLiteral("Kivo B2B");
  info.packageName = QStringLiteral("is.kivonet.vpn");
  info.version = QStringLiteral("1.0.0");
  info.buildNumber = QStringLiteral("1");
  co_return info;
}

// Any result as comparable text: texts quoted, none as "(none)", snapshots by phase.
std::string shown(bool value) { return value ? "true" : "false"; }
// Quoting keeps empty text, shown as "\"\"", distinct from an absent optional, shown as "(none)".
// The default table relies on that difference.
std::string shown(const QString& value) { return "\"" + value.toStdString() + "\""; }
// An empty optional becomes "(none)". A present value reuses the quoted-text form above.
std::string shown(const std::optional<QString>& value) { return value ? shown(*value) : "(none)"; }
std::string shown(const std::optional<bool>& value) { return value ? shown(*value) : "(none)"; }
// Reduces a snapshot to its phase name only, so tables compare the phase and ignore every other
// field.
std::string shown(const VpnProtectionSnapshot& value) {
  return "phase " + protectionPhaseName(value.phase).toStdString();
}

// Awaits an operation of any result type and turns its value into text. That lets operations
// returning bool, QString, optionals or snapshots share one Operation type and one expected-string
// column.
template <typename T>
QCoro::Task<std::string> describe(QCoro::Task<T> task) {
  co_return shown(co_await task);
}

using Operation = std::function<QCoro::Task<std::string>(SingboxService&)>;

class SingboxServiceTest : public ::testing::Test {
 protected:
  // Resets the telemetry singleton so its clock is the fixture's virtual scheduler and its files
  // go under the temporary directory. The ASSERT runs first, so an invalid directory stops the
  // test before any path is built on it.
  void SetUp() override {
    ASSERT_TRUE(temp.isValid());
    TelemetryService::Dependencies deps;
    deps.scheduler = &scheduler;
    deps.hostDirectory = [this] { return answerPath(telemetryDir()); };
    deps.packageInfo = testPackageInfo;
    deps.applicationSupportDirectory = [this] { return temp.path() + QStringLiteral("/support"); };
    deps.temporaryDirectory = [this] { return temp.path() + QStringLiteral("/tmp"); };
    TelemetryService::resetForTesting(std::move(deps));
  }

  void TearDown() override {
    // Calls still waiting on the host end before the scheduler goes away.
    host.leave();
    scheduler.runUntilIdle();
    // Comes last, after the scheduler has drained, so queued telemetry work has already run.
    // Resetting with empty dependencies also stops a later test from reusing this fixture's
    // scheduler and directories.
    TelemetryService::resetForTesting({});
  }

  QString telemetryDir() const { return temp.path() + QStringLiteral("/telemetry"); }

  // Hands the task to runTask with the fixture's scheduler, which runs virtual time until the task
  // ends, and returns its value.
  template <typename T>
  T run(QCoro::Task<T> task) {
    return runTask(scheduler, std::move(task));
  }

  // Applies a table operation to the fixture's service and returns the operation's result text.
  std::string run(const Operation& operation) { return run(operation(service)); }

  // Every record written to the telemetry journal so far.
  std::vector<Json> journal() {
    scheduler.runUntilIdle();
    std::vector<Json> records;
    QFile file(TelemetryService::instance().currentFile());
    if (!file.open(QIODevice::ReadOnly)) return records;
    for (const QByteArray& line : file.readAll().split('\n')) {
      if (!line.isEmpty()) records.push_back(Json::parse(line.toStdString()));
    }
    return records;
  }

  // Keeps records whose "event" field equals the given name exactly, in journal order.
  std::vector<Json> journalEvents(const std::string& event) {
    std::vector<Json> matching;
    for (const Json& record : journal()) {
      if (record["event"] == event) matching.push_back(record);
    }
    return matching;
  }

  // Members are built in declaration order: the scheduler before the messenger that uses it, the
  // messenger before the host and the service that use its two ends. They are destroyed in
  // reverse, so the service goes before the host and the messenger. The log is built last, so it
  // is the first to be destroyed.
  QTemporaryDir temp;
  ManualScheduler scheduler;
  BinaryMessenger messenger{scheduler};
  FakeHost host{messenger};
  SingboxService service{messenger.peer(), scheduler};
  ServiceLog log;
};

// Every operation with the value its caller gets from a host that cannot answer.
struct DefaultCase {
  std::string name;
  Operation operation;
  // Written in the form produced by shown(), for example "\"Stopped\"" or "(none)".
  std::string expected;
};

// Builds a fresh table on each call, so several loops can walk it independently. Commands default
// to false, status to "Stopped", network type to "unknown", text reads to empty text, optional
// reads to "(none)", and protection to the unconfirmed phase.
std::vector<DefaultCase> defaultCases() {
  return {
      {"saveConfig", [](SingboxService& s) { return describe(s.saveConfig("{}")); }, "false"},
      {"startVPN", [](SingboxService& s) { return describe(s.startVPN(true, "singbox")); },
       "false"},
      {"stopVPN", [](SingboxService& s) { return describe(s.stopVPN()); }, "false"},
      {"forceStopVPN", [](SingboxService& s) { return describe(s.forceStopVPN()); }, "false"},
      {"getVPNStatus", [](SingboxService& s) { return describe(s.getVPNStatus()); }, "\"Stopped\""},
      {"getNetworkType", [](SingboxService& s) { return describe(s.getNetworkType()); },
       "\"unknown\""},
      {"getLastError", [](SingboxService& s) { return describe(s.getLastError()); }, "\"\""},
      {"getDebugLogTail", [](SingboxService& s) { return describe(s.getDebugLogTail(4096)); },
       "\"\""},
      {"pingNE", [](SingboxService& s) { return describe(s.pingNE()); }, "(none)"},
      {"getProtectionState", [](SingboxService& s) { return describe(s.getProtectionState()); },
       "phase unconfirmed"},
      {"setKillSwitch", [](SingboxService& s) { return describe(s.setKillSwitch(true)); }, "false"},
      {"openProtectionSettings",
       [](SingboxService& s) { return describe(s.openProtectionSettings()); }, "false"},
      {"setMenuBarEnabled", [](SingboxService& s) { return describe(s.setMenuBarEnabled(true)); },
       "false"},
      {"setStartOnStartup", [](SingboxService& s) { return describe(s.setStartOnStartup(true)); },
       "false"},
      {"getMenuBarEnabled", [](SingboxService& s) { return describe(s.getMenuBarEnabled()); },
       "(none)"},
      {"getStartOnStartup", [](SingboxService& s) { return describe(s.getStartOnStartup()); },
       "(none)"},
      {"getSharedDefault",
       [](SingboxService& s) { return describe(s.getSharedDefault("selected_server")); }, "\"\""},
      {"setSharedDefault",
       [](SingboxService& s) { return describe(s.setSharedDefault("selected_server", "de-1")); },
       "false"},
      {"clearRuntimeState", [](SingboxService& s) { return describe(s.clearRuntimeState()); },
       "false"},
  };
}

// Runs the full default table twice, once against a missing handler and once against FakeHost's
// not-implemented answer. Both runs must give the same value and the same failure text.
TEST_F(SingboxServiceTest, AHostThatCannotAnswerGivesEveryOperationItsDefaultAtOnce) {
  // Once with no handler on the channel at all, once with a host that answers not-implemented
  // (the FakeHost's answer to an unscripted method).
  for (const bool installed : {false, true}) {
    host.setMethodHandlerInstalled(installed);
    for (const DefaultCase& c : defaultCases()) {
      log.lines.clear();
      // Elapsed virtual time must not move. This shows that the default arrives at once, even for
      // operations with long time limits such as startVPN.
      const qint64 before = scheduler.elapsed();
      EXPECT_EQ(run(c.operation), c.expected) << c.name << " installed=" << installed;
      EXPECT_EQ(scheduler.elapsed(), before) << c.name << " waited";
      // value(0) gives empty text when no failure line exists, so the endsWith check fails and
      // prints that empty line.
      const QString failure = log.starting(QStringLiteral("✗ ")).value(0);
      EXPECT_TRUE(failure.endsWith(QStringLiteral(": MissingPluginException (plugin not loaded)")))
          << c.name << ": " << failure.toStdString();
    }
  }
  // Only the installed pass reaches FakeHost's handler, and the table holds getVPNStatus once, so
  // the host counts exactly one call.
  EXPECT_EQ(host.callCount(QStringLiteral("getVPNStatus")), 1) << "only the installed handler";
}

// A guarded read logs four lines: the call, the send arrow, the failure, and a result summary
// where empty text shows as "(empty)". startVPN and setSharedDefault log only the call line and
// the failure line.
TEST_F(SingboxServiceTest, MissingHostLogLinesOfTheGuardedAndDirectPaths) {
  host.setMethodHandlerInstalled(false);
  EXPECT_EQ(run(service.getLastError()), QString());
  EXPECT_EQ(log.lines, (QStringList{"getLastError()", "→ getLastError",
                                    "✗ getLastError: MissingPluginException (plugin not loaded)",
                                    "getLastError → (empty)"}));

  log.lines.clear();
  EXPECT_FALSE(run(service.startVPN(false, "xhttp")));
  // The call line includes the mode and the 45-second limit in the same h:mm:ss.micro form used by
  // the timeout text.
  EXPECT_EQ(log.lines,
            (QStringList{"startVPN(killSwitch=false, mode=xhttp, timeout=0:00:45.000000)",
                         "✗ startVPN: MissingPluginException (plugin not loaded)"}));

  log.lines.clear();
  EXPECT_FALSE(run(service.setSharedDefault("selected_server", "de-1")));
  EXPECT_EQ(log.lines, (QStringList{"setSharedDefault(key=selected_server, value=\"de-1\")",
                                    "✗ setSharedDefault: MissingPluginException (plugin not "
                                    "loaded)"}));
}

// Scripts one reply per case, then checks the result, that exactly one call was sent, and that
// call's method and arguments. A null QVariant as arguments means the call carried none.
TEST_F(SingboxServiceTest, EachOperationSendsItsMethodAndArgumentsAndReadsTheAnswer) {
  struct Case {
    std::string name;
    Operation operation;
    QString method;
    QVariant arguments;
    Reply reply;
    std::string expected;
  };
  // Enabled, enforced and not blocked: this map is expected to show as phase "forwarding".
  const QVariantMap protection{{"enabled", true}, {"enforced", true}, {"blocked", false}};
  const std::vector<Case> cases = {
      {"saveConfig", [](SingboxService& s) { return describe(s.saveConfig("{\"log\":{}}")); },
       "saveConfig", QVariantMap{{"config", "{\"log\":{}}"}}, Reply::value(true), "true"},
      {"startVPN", [](SingboxService& s) { return describe(s.startVPN(true, "xhttp")); },
       "startVPN", QVariantMap{{"killSwitch", true}, {"mode", "xhttp"}}, Reply::value(true),
       "true"},
      {"stopVPN", [](SingboxService& s) { return describe(s.stopVPN()); }, "stopVPN", QVariant(),
       Reply::value(true), "true"},
      {"forceStopVPN", [](SingboxService& s) { return describe(s.forceStopVPN()); }, "stopVPN",
       QVariantMap{{"forceStop", true}}, Reply::value(true), "true"},
      {"getVPNStatus", [](SingboxService& s) { return describe(s.getVPNStatus()); }, "getVPNStatus",
       QVariant(), Reply::value("Started"), "\"Started\""},
      {"getNetworkType", [](SingboxService& s) { return describe(s.getNetworkType()); },
       "getNetworkType", QVariant(), Reply::value("wifi"), "\"wifi\""},
      {"getLastError", [](SingboxService& s) { return describe(s.getLastError()); }, "getLastError",
       QVariant(), Reply::value("tls: handshake failure"), "\"tls: handshake failure\""},
      {"getDebugLogTail", [](SingboxService& s) { return describe(s.getDebugLogTail(8192)); },
       "getDebugLogTail", QVariantMap{{"maxBytes", 8192}}, Reply::value("tail"), "\"tail\""},
      {"pingNE", [](SingboxService& s) { return describe(s.pingNE()); }, "pingNE", QVariant(),
       Reply::value("pong 1"), "\"pong 1\""},
      {"getProtectionState", [](SingboxService& s) { return describe(s.getProtectionState()); },
       "getProtectionState", QVariant(), Reply::value(protection), "phase forwarding"},
      {"setKillSwitch", [](SingboxService& s) { return describe(s.setKillSwitch(false)); },
       "setKillSwitch", QVariantMap{{"enabled", false}}, Reply::value(true), "true"},
      {"openProtectionSettings",
       [](SingboxService& s) { return describe(s.openProtectionSettings()); },
       "openProtectionSettings", QVariant(), Reply::value(false), "false"},
      {"setMenuBarEnabled", [](SingboxService& s) { return describe(s.setMenuBarEnabled(true)); },
       "setMenuBarEnabled", QVariantMap{{"enabled", true}}, Reply::value(true), "true"},
      {"setStartOnStartup", [](SingboxService& s) { return describe(s.setStartOnStartup(false)); },
       "setStartOnStartup", QVariantMap{{"enabled", false}}, Reply::value(true), "true"},
      {"getMenuBarEnabled", [](SingboxService& s) { return describe(s.getMenuBarEnabled()); },
       "getMenuBarEnabled", QVariant(), Reply::value(false), "false"},
      {"getStartOnStartup", [](SingboxService& s) { return describe(s.getStartOnStartup()); },
       "getStartOnStartup", QVariant(), Reply::value(true), "true"},
      {"getSharedDefault",
       [](SingboxService& s) { return describe(s.getSharedDefault("app_language")); },
       "getSharedDefault", QVariantMap{{"key", "app_language"}}, Reply::value("ru"), "\"ru\""},
      {"setSharedDefault",
       [](SingboxService& s) { return describe(s.setSharedDefault("app_language", "en")); },
       "setSharedDefault", QVariantMap{{"key", "app_language"}, {"value", "en"}},
       Reply::value(true), "true"},
      {"clearRuntimeState", [](SingboxService& s) { return describe(s.clearRuntimeState()); },
       "clearRuntimeState", QVariant(), Reply::value(true), "true"},
      // A null or mistyped answer is an absent one.
      {"null status", [](SingboxService& s) { return describe(s.getVPNStatus()); }, "getVPNStatus",
       QVariant(), Reply::value(), "\"Stopped\""},
      {"mistyped start", [](SingboxService& s) { return describe(s.startVPN(false, "singbox")); },
       "startVPN", QVariantMap{{"killSwitch", false}, {"mode", "singbox"}}, Reply::value("yes"),
       "false"},
      {"null ping", [](SingboxService& s) { return describe(s.pingNE()); }, "pingNE", QVariant(),
       Reply::value(), "(none)"},
      {"mistyped menu-bar value", [](SingboxService& s) { return describe(s.getMenuBarEnabled()); },
       "getMenuBarEnabled", QVariant(), Reply::value("true"), "(none)"},
      {"protection not a map", [](SingboxService& s) { return describe(s.getProtectionState()); },
       "getProtectionState", QVariant(), Reply::value(true), "phase unconfirmed"},
  };
  // Scripting is per method, and each case clears its method at the end. That way a later case for
  // the same method, such as "null status", gets only its own reply.
  for (const Case& c : cases) {
    host.on(c.method, c.reply);
    // Counting from the earlier total makes any extra or missing call fail the ASSERT below before
    // the last call is inspected.
    const size_t before = host.calls().size();
    EXPECT_EQ(run(c.operation), c.expected) << c.name;
    ASSERT_EQ(host.calls().size(), before + 1) << c.name;
    EXPECT_EQ(host.calls().back().method, c.method) << c.name;
    EXPECT_EQ(host.calls().back().arguments, c.arguments) << c.name;
    host.clear(c.method);
  }
}

// The configuration is handed over through the service's encoder: a configuration of megabytes
// is encoded on another thread while the loop goes on, and a call made meanwhile reaches the host
// after it.
TEST_F(SingboxServiceTest, ALargeConfigurationIsEncodedOnTheEncoderAndKeepsItsPlace) {
  // One unit of encoding the service handed over, plus the completer that tells the service it has
  // finished.
  struct Job {
    std::function<void()> work;
    Completer<void> done;
  };
  std::deque<Job> jobs;
  // The injected worker only queues the work. The service's await stays pending until the test
  // completes `done`, so the test decides when encoding runs and on which thread.
  const Worker encoder = [&](std::function<void()> work) -> QCoro::Task<void> {
    Completer<void> done(scheduler);
    jobs.push_back({std::move(work), done});
    co_await done.future();
  };
  // A separate client built with the queuing worker. The fixture's own service uses its default
  // worker.
  SingboxService client(messenger.peer(), scheduler, encoder);
  host.on("saveConfig", Reply::value(true));
  host.on("getVPNStatus", Reply::value("Stopped"));
  // The text is longer than MethodChannel::kLargeArgumentsSize, and the assertion below shows this
  // routes the call through the encoder.
  const QString config = QStringLiteral("{\"log\":\"") +
                         QString(MethodChannel::kLargeArgumentsSize, QLatin1Char('x')) +
                         QStringLiteral("\"}");
  auto saved = observeTask(client.saveConfig(config));
  auto status = observeTask(client.getVPNStatus());
  // After the loop drains, exactly one job is queued and the host has received nothing: the status
  // call, issued second, has not overtaken the pending configuration.
  scheduler.runUntilIdle();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_TRUE(host.calls().empty()) << "the status call waits behind the configuration";

  std::thread::id encodedOn;
  // Runs the queued work on a new thread and records its id, to show that encoding does not need
  // the loop's thread. The join ensures the work has finished before the service resumes.
  std::thread thread([&] {
    encodedOn = std::this_thread::get_id();
    jobs.front().work();
  });
  thread.join();
  // Completing resumes the service on the scheduler. Draining then delivers both calls in the
  // order they were issued.
  jobs.front().done.complete();
  scheduler.runUntilIdle();
  EXPECT_NE(encodedOn, std::this_thread::get_id());
  ASSERT_EQ(host.calls().size(), 2u);
  EXPECT_EQ(host.calls()[0].method, "saveConfig");
  EXPECT_EQ(host.calls()[0].arguments, QVariant(QVariantMap{{"config", config}}));
  EXPECT_EQ(host.calls()[1].method, "getVPNStatus");
  ASSERT_TRUE(saved.isDone() && status.isDone());
  EXPECT_TRUE(saved.value());
  EXPECT_EQ(status.value(), "Stopped");
}

// Each answered guarded call logs four lines: call, send arrow with an argument summary, receive
// arrow with a result summary, and the caller's result. saveConfig logs only its byte count and
// its result. A host error logs a failure line and "(null)".
TEST_F(SingboxServiceTest, AnsweredCallsLogTheirArrows) {
  host.on("getVPNStatus", Reply::value("Started"));
  // 100 characters exceed the 40-character limit, so the receive line shows the first 24
  // characters, then "...", then the length.
  host.on("getDebugLogTail", Reply::value(QString(100, QLatin1Char('x'))));
  host.on("saveConfig", Reply::value(true));
  host.on("pingNE", Reply::error("NO_SESSION", "Not connected"));
  run(service.getVPNStatus());
  run(service.getDebugLogTail(4096));
  run(service.saveConfig(QString(1234, QLatin1Char('c'))));
  run(service.pingNE());
  EXPECT_EQ(log.lines, (QStringList{
                           "getVPNStatus()",
                           "→ getVPNStatus",
                           "← getVPNStatus result=\"Started\"",
                           "getVPNStatus → Started",
                           "getDebugLogTail(maxBytes=4096)",
                           "→ getDebugLogTail args={maxBytes: 4096}",
                           "← getDebugLogTail result=\"xxxxxxxxxxxxxxxxxxxxxxxx...\"(len=100)",
                           "getDebugLogTail → 100 bytes",
                           "saveConfig(1234 bytes)",
                           "saveConfig → true",
                           "pingNE()",
                           "→ pingNE",
                           "✗ pingNE: PlatformException code=NO_SESSION msg=Not connected",
                           "pingNE → (null)",
                       }));
}

// Run once per mode to show that the 45-second limit does not depend on the mode. Reply::never
// means the host never answers, so only the limit can end the call.
TEST_F(SingboxServiceTest, StartFailsAfterFortyFiveSecondsWithTheTimeoutText) {
  for (const QString& mode : {QStringLiteral("singbox"), QStringLiteral("xhttp")}) {
    host.on("startVPN", Reply::never());
    auto start = observeTask(service.startVPN(true, mode));
    // After 44,999 virtual milliseconds the call is still pending. The next millisecond reaches
    // 45,000 and ends it.
    scheduler.advance(44'999);
    EXPECT_FALSE(start.isDone()) << mode.toStdString();
    scheduler.advance(1);
    ASSERT_TRUE(start.isDone()) << mode.toStdString();
    // The timeout is rethrown as a TimeoutException, carrying its message, its duration in
    // milliseconds, and text that combines the two. Any other error type fails the case.
    try {
      std::rethrow_exception(start.error());
    } catch (const TimeoutException& error) {
      EXPECT_EQ(error.message(), QStringLiteral("startVPN timed out"));
      EXPECT_EQ(error.durationMs(), 45'000);
      EXPECT_EQ(error.text(),
                QStringLiteral("TimeoutException after 0:00:45.000000: startVPN timed out"));
    } catch (...) {
      ADD_FAILURE() << "not a timeout: " << start.errorText().toStdString();
    }
    EXPECT_TRUE(log.contains(QStringLiteral("✗ startVPN: timed out after 0:00:45.000000")));
  }
}

// The host answers after 13 s but the stop limit is 12 s, so the call ends at 12,000 ms with false
// rather than an error. Both stop forms use the stopVPN method, so one scripted reply serves each
// round.
TEST_F(SingboxServiceTest, StopsAnswerFalseAfterTwelveSecondsAndIgnoreALateAnswer) {
  for (const bool force : {false, true}) {
    const QString name = force ? QStringLiteral("forceStopVPN") : QStringLiteral("stopVPN");
    // The delay is measured from when the call reaches the host.
    host.on("stopVPN", Reply::value(true).after(13'000));
    auto stop = observeTask(force ? service.forceStopVPN() : service.stopVPN());
    scheduler.advance(11'999);
    EXPECT_FALSE(stop.isDone()) << name.toStdString();
    scheduler.advance(1);
    ASSERT_TRUE(stop.hasValue()) << name.toStdString();
    EXPECT_FALSE(stop.value());
    EXPECT_TRUE(log.contains("✗ " + name + ": timed out after 12s"));
    // Brings total time to 14,000 ms, past the 13,000 ms answer, so the late reply is delivered.
    // The check below confirms no "→ true" result line is logged for it.
    scheduler.advance(2'000);  // the late answer arrives and is dropped
    EXPECT_FALSE(log.contains(name + " → true"));
  }
}

// The kill-switch limit is 90 s. An answer scheduled at 200 s cannot arrive in time, so the call
// ends with false at 90,000 ms.
TEST_F(SingboxServiceTest, AKillSwitchChangeTheHostNeverAnswersFailsAfterNinetySeconds) {
  host.on("setKillSwitch", Reply::value(true).after(200'000));
  auto change = observeTask(service.setKillSwitch(true));
  scheduler.advance(89'999);
  EXPECT_FALSE(change.isDone());
  scheduler.advance(1);
  ASSERT_TRUE(change.hasValue());
  EXPECT_FALSE(change.value());
  EXPECT_TRUE(log.contains("✗ setKillSwitch: timed out after 90s"));
  // Total time reaches 210,000 ms, past the 200,000 ms answer, so the late reply is delivered. The
  // completed task keeps its false result.
  scheduler.advance(120'000);  // the late answer arrives and changes nothing
  EXPECT_FALSE(change.value());

  // An answer inside the limit is the answer.
  host.on("setKillSwitch", Reply::value(true).after(60'000));
  auto answered = observeTask(service.setKillSwitch(false));
  scheduler.advance(60'000);
  ASSERT_TRUE(answered.hasValue());
  EXPECT_TRUE(answered.value());
}

// A start refusal reaches the caller as a TextFailure whose text is the host's message, or "Failed
// to start VPN" when the message is absent. what() carries the same text as UTF-8.
TEST_F(SingboxServiceTest, StartRefusalIsTheHostsMessageItself) {
  struct Case {
    std::string name;
    Reply reply;
    QString failure;
    QString logLine;
  };
  // The log line keeps the code, and shows "msg=null" when no message was sent.
  const std::vector<Case> cases = {
      {"with message", Reply::error("START_FAILED", "VPN start timed out."), "VPN start timed out.",
       "✗ startVPN: PlatformException code=START_FAILED msg=VPN start timed out."},
      {"without message", Reply::error("MANAGER_DEALLOCATED"), "Failed to start VPN",
       "✗ startVPN: PlatformException code=MANAGER_DEALLOCATED msg=null"},
  };
  // Each case scripts startVPN again, replacing the previous case's reply.
  for (const Case& c : cases) {
    host.on("startVPN", c.reply);
    auto start = observeTask(service.startVPN(false, "singbox"));
    driveUntilDone(scheduler, start);
    try {
      std::rethrow_exception(start.error());
    } catch (const TextFailure& failure) {
      EXPECT_EQ(failure.text(), c.failure) << c.name;
      EXPECT_EQ(QString::fromUtf8(failure.what()), c.failure) << c.name;
    } catch (...) {
      ADD_FAILURE() << c.name << ": " << start.errorText().toStdString();
    }
    EXPECT_TRUE(log.contains(c.logLine)) << c.name;
  }
}

// The two switch setters pass a refusal to the caller as a TextFailure. Its text is the host's
// message, or a fixed wording per setter when the message is absent.
TEST_F(SingboxServiceTest, SwitchRefusalsReachTheCallerWithTheHostsText) {
  struct Case {
    std::string name;
    std::function<QCoro::Task<bool>(SingboxService&)> operation;
    QString method;
    Reply reply;
    QString failure;
    QString logLine;
  };
  const std::vector<Case> cases = {
      {"login item with message", [](SingboxService& s) { return s.setStartOnStartup(true); },
       "setStartOnStartup", Reply::error("LOGIN_ITEM_ERROR", "Start at login requires macOS 13"),
       "Start at login requires macOS 13",
       "✗ setStartOnStartup: PlatformException code=LOGIN_ITEM_ERROR msg=Start at login requires "
       "macOS 13"},
      {"login item without message", [](SingboxService& s) { return s.setStartOnStartup(false); },
       "setStartOnStartup", Reply::error("LOGIN_ITEM_ERROR"), "Failed to change start at login",
       "✗ setStartOnStartup: PlatformException code=LOGIN_ITEM_ERROR msg=null"},
      {"menu bar with message", [](SingboxService& s) { return s.setMenuBarEnabled(true); },
       "setMenuBarEnabled", Reply::error("INVALID_ARGS", "Missing enabled"), "Missing enabled",
       "✗ setMenuBarEnabled: PlatformException code=INVALID_ARGS msg=Missing enabled"},
      {"menu bar without message", [](SingboxService& s) { return s.setMenuBarEnabled(false); },
       "setMenuBarEnabled", Reply::error("INVALID_ARGS"), "Failed to change the menu-bar item",
       "✗ setMenuBarEnabled: PlatformException code=INVALID_ARGS msg=null"},
  };
  // The log is cleared per case so the contains check below sees only this case's lines.
  for (const Case& c : cases) {
    host.on(c.method, c.reply);
    log.lines.clear();
    auto outcome = observeTask(c.operation(service));
    driveUntilDone(scheduler, outcome);
    ASSERT_TRUE(outcome.error()) << c.name << ": the refusal did not reach the caller";
    try {
      std::rethrow_exception(outcome.error());
    } catch (const TextFailure& failure) {
      EXPECT_EQ(failure.text(), c.failure) << c.name;
    } catch (...) {
      ADD_FAILURE() << c.name << ": " << outcome.errorText().toStdString();
    }
    EXPECT_TRUE(log.contains(c.logLine)) << c.name;
  }
  // An answer other than true is no failure: the caller reads it as a refusal itself.
  host.on("setMenuBarEnabled", Reply::value(false));
  // A false answer is a value, not an error: it is logged as the result and returned.
  log.lines.clear();
  EXPECT_FALSE(run(service.setMenuBarEnabled(true)));
  EXPECT_TRUE(log.contains(QStringLiteral("setMenuBarEnabled → false")));
}

// saveConfig and clearRuntimeState rethrow the host's PlatformException itself, not a TextFailure,
// so the error keeps its code.
TEST_F(SingboxServiceTest, ChannelErrorsPropagateOnlyFromSaveConfigAndClearRuntimeState) {
  host.on("saveConfig", Reply::error("WRITE_FAILED", "disk full"));
  host.on("clearRuntimeState", Reply::error("CLEAR_FAILED", "busy"));
  // The unary plus turns each captureless lambda into a function pointer, which gives the
  // initializer list a single element type to loop over.
  for (auto* task : {+[](SingboxService& s) { return s.saveConfig("{}"); },
                     +[](SingboxService& s) { return s.clearRuntimeState(); }}) {
    auto outcome = observeTask(task(service));
    driveUntilDone(scheduler, outcome);
    try {
      std::rethrow_exception(outcome.error());
    } catch (const PlatformException& error) {
      EXPECT_TRUE(error.code() == QLatin1String("WRITE_FAILED") ||
                  error.code() == QLatin1String("CLEAR_FAILED"));
    } catch (...) {
      ADD_FAILURE() << "expected the host's error, got: " << outcome.errorText().toStdString();
    }
  }

  // Every other operation turns a channel error into its default.
  for (const DefaultCase& c : defaultCases()) {
    // Skips the two operations that rethrow the channel error and the three that turn it into a
    // TextFailure. Every operation left must fall back to its default.
    if (c.name == "saveConfig" || c.name == "clearRuntimeState" || c.name == "startVPN" ||
        c.name == "setMenuBarEnabled" || c.name == "setStartOnStartup") {
      continue;
    }
    // forceStopVPN is sent as stopVPN, so the error must be scripted on that method.
    const QString method =
        c.name == "forceStopVPN" ? QStringLiteral("stopVPN") : QString::fromStdString(c.name);
    // The error code is built from the method name, for example "E_SETSHAREDDEFAULT" for
    // setSharedDefault.
    host.on(method, Reply::error("E_" + method.toUpper(), "refused"));
    log.lines.clear();
    EXPECT_EQ(run(c.operation), c.expected) << c.name;
    // Exactly one failure line per case: the error is logged once, not once per layer.
    EXPECT_EQ(log.starting(QStringLiteral("✗ ")).size(), 1) << c.name;
  }
  // setSharedDefault's failure line names the key in parentheses after the method.
  EXPECT_TRUE(
      log.contains(QStringLiteral("✗ setSharedDefault(selected_server): PlatformException "
                                  "code=E_SETSHAREDDEFAULT msg=refused")));
}

// Two failures are made here. A missing handler gives false and a "missing plugin" event. A host
// refusal gives an error with the host's text and a "native failed" event with its code.
TEST_F(SingboxServiceTest, StartOnStartupFailuresAreReportedToTelemetry) {
  // Uninstalled first, then reinstalled with a scripted error, so each journal event is expected
  // exactly once.
  host.setMethodHandlerInstalled(false);
  EXPECT_FALSE(run(service.setStartOnStartup(true)));
  host.setMethodHandlerInstalled(true);
  host.on("setStartOnStartup", Reply::error("LOGIN_ITEM_ERROR", "not allowed"));
  auto refused = observeTask(service.setStartOnStartup(false));
  driveUntilDone(scheduler, refused);
  EXPECT_EQ(refused.errorText(), QStringLiteral("not allowed"));

  // Records the requested value, the error type, error level, and a message containing the
  // exception's text form.
  const auto missing = journalEvents("start_on_startup_missing_plugin");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0]["fields"]["enabled"], true);
  EXPECT_EQ(missing[0]["fields"]["error_type"], "MissingPluginException");
  EXPECT_EQ(missing[0]["level"], "error");
  EXPECT_NE(missing[0]["message"].get<std::string>().find("MissingPluginException("),
            std::string::npos);

  // The message uses the PlatformException(code, message, details, stacktrace) form, with null for
  // absent parts.
  const auto failed = journalEvents("start_on_startup_native_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["fields"]["enabled"], false);
  EXPECT_EQ(failed[0]["fields"]["code"], "LOGIN_ITEM_ERROR");
  EXPECT_EQ(failed[0]["message"], "PlatformException(LOGIN_ITEM_ERROR, not allowed, null, null)");
}

// Every captured log line is also journaled as a component_log record at debug level. The records
// must match the captured lines in text and order.
TEST_F(SingboxServiceTest, LogLinesAlsoGoToTelemetryAsComponentLogs) {
  host.on("getVPNStatus", Reply::value("Started"));
  run(service.getVPNStatus());
  QStringList messages;
  for (const Json& record : journalEvents("component_log")) {
    EXPECT_EQ(record["fields"]["component"], "singbox_service");
    EXPECT_EQ(record["level"], "debug");
    messages << QString::fromStdString(record["message"].get<std::string>());
  }
  EXPECT_EQ(messages, log.lines);
}

// Table for the summary used in the arrow and result lines: which keys hide a value, where text is
// cut, how each value type is shown, and how maps are judged entry by entry.
TEST(SingboxServiceSummaryTest, SummarizeValue) {
  const QString sixty(60, QLatin1Char('s'));
  const QString fortyOne = QStringLiteral("abcdefghijklmnopqrstuvwxyz0123456789ABCDE");
  // Guards the boundary cases below: 41 characters is one over the 40 kept whole, so it is cut to
  // 24 characters plus "..." and the length.
  ASSERT_EQ(fortyOne.size(), 41);
  struct Case {
    std::string name;
    QVariant value;
    std::optional<QString> key;
    QString expected;
  };
  // Under a sensitive key, text shows only its length and any other value just "redacted". Maps
  // list entries by key order, each judged by its own key. A key/value pair map is judged by the
  // name in its "key" entry. Nested maps are summarized the same way.
  const std::vector<Case> cases = {
      {"sensitive text", sixty, "subscription_url", "redacted(len=60)"},
      {"sensitive non-text", QVariantMap{{"a", 1}}, "config", "redacted"},
      {"sensitive null", QVariant(), "password", "redacted"},
      {"plain short text", "de-1", "selected_server", "\"de-1\""},
      {"41 characters", fortyOne, std::nullopt, "\"abcdefghijklmnopqrstuvwx...\"(len=41)"},
      {"40 characters", fortyOne.left(40), std::nullopt, "\"" + fortyOne.left(40) + "\""},
      {"null", QVariant(), std::nullopt, "null"},
      {"list", QVariantList{1, 2, 3}, std::nullopt, "[len=3]"},
      {"bytes", QByteArray("abcd"), std::nullopt, "[len=4]"},
      {"bool", true, std::nullopt, "true"},
      {"int", 4096, std::nullopt, "4096"},
      {"whole real", 2.0, std::nullopt, "2.0"},
      {"real", 0.25, std::nullopt, "0.25"},
      {"map by entry keys",
       QVariantMap{{"enabled", true}, {"vk_turn_wg_client_privkey", "abc"}, {"n", 2}}, std::nullopt,
       "{enabled: true, n: 2, vk_turn_wg_client_privkey: redacted(len=3)}"},
      {"key/value pair", QVariantMap{{"key", "subscription_url"}, {"value", sixty}}, std::nullopt,
       "{key: \"subscription_url\", value: redacted(len=60)}"},
      {"key/value pair, plain", QVariantMap{{"key", "app_language"}, {"value", "en"}}, std::nullopt,
       "{key: \"app_language\", value: \"en\"}"},
      {"nested", QVariantMap{{"outer", QVariantMap{{"auth_token", "t"}, {"ok", false}}}},
       std::nullopt, "{outer: {auth_token: redacted(len=1), ok: false}}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SingboxService::_summarizeValue(c.value, c.key), c.expected) << c.name;
  }
}

// The lists pin the matching down: case does not matter ("CODE", "Code"). "code" and "tokens" are
// sensitive, while "codec", "code_page", "configured" and bare "turn" are not. "config" and one
// prefixed config key are sensitive, but another prefixed form stays plain.
TEST(SingboxServiceSummaryTest, SensitiveKeys) {
  const QStringList sensitive = {"config",         "subscription_url",
                                 "invite_code",    "code",
                                 "CODE",           "Code",
                                 "refresh_TOKEN",  "tokens",
                                 "credentials",    "client_secret",
                                 "PASSWORD",       "vk_turn_url",
                                 "turn_url_v2",    "vk_turn_username",
                                 "wg_private_key", "vk_turn_wg_client_privkey",
                                 "vk_turn_link",   "singbox_config"};
  for (const QString& key : sensitive) {
    EXPECT_TRUE(SingboxService::_isSensitiveKey(key)) << key.toStdString();
  }
  // Also plain: the literal names "key" and "value", which a pair map uses as its own entry keys.
  const QStringList plain = {"codec",        "code_page",       "configured",
                             "xray_config",  "selected_server", "key",
                             "app_language", "value",           "turn"};
  for (const QString& key : plain) {
    EXPECT_FALSE(SingboxService::_isSensitiveKey(key)) << key.toStdString();
  }
}

// Null and empty codes show as "(empty)". Up to four characters are kept whole. Longer codes keep
// their first and last two characters.
TEST(SingboxServiceSummaryTest, RedactCode) {
  EXPECT_EQ(SingboxService::_redactCode(std::nullopt), QStringLiteral("(empty)"));
  EXPECT_EQ(SingboxService::_redactCode(QString()), QStringLiteral("(empty)"));
  EXPECT_EQ(SingboxService::_redactCode(QStringLiteral("AB")), QStringLiteral("AB"));
  EXPECT_EQ(SingboxService::_redactCode(QStringLiteral("ABCD")), QStringLiteral("ABCD"));
  // Five characters is the first length that gets cut: "ABCDE" becomes "AB...DE".
  EXPECT_EQ(SingboxService::_redactCode(QStringLiteral("ABCDE")), QStringLiteral("AB...DE"));
  EXPECT_EQ(SingboxService::_redactCode(QStringLiteral("KV7Q2X")), QStringLiteral("KV...2X"));
}

// The protection state is read every second while the window watches it: the log shows the
// first answer and every change, not each read; a failure is logged every time.
TEST_F(SingboxServiceTest, ProtectionReadsLogOnlyAChangedAnswer) {
  // Reads both arrows on the first answer, nothing on two repeats, arrows again when enforced
  // turns false, a failure line on each error, and arrows for "lost" after the errors. So a
  // failure in between makes the next answer show again even if it matches the last one.
  const QVariantMap held{{"enabled", true}, {"enforced", true}};
  const QVariantMap lost{{"enabled", true}, {"enforced", false}};
  const struct {
    Reply reply;
    QStringList lines;  // what the read adds to the log
  } reads[] = {
      {Reply::value(held),
       {"→ getProtectionState", "← getProtectionState result={enabled: true, enforced: true}"}},
      {Reply::value(held), {}},
      {Reply::value(held), {}},
      {Reply::value(lost),
       {"→ getProtectionState", "← getProtectionState result={enabled: true, enforced: false}"}},
      {Reply::error("NO_HOST", "Host unavailable"),
       {"✗ getProtectionState: PlatformException code=NO_HOST msg=Host unavailable"}},
      {Reply::error("NO_HOST", "Host unavailable"),
       {"✗ getProtectionState: PlatformException code=NO_HOST msg=Host unavailable"}},
      {Reply::value(lost),
       {"→ getProtectionState", "← getProtectionState result={enabled: true, enforced: false}"}},
  };
  // Counts reads so a failed expectation names which read in the sequence it was.
  int index = 0;
  for (const auto& read : reads) {
    SCOPED_TRACE(index++);
    host.on("getProtectionState", read.reply);
    // Saving the size first lets mid() compare only the lines this read added.
    const qsizetype before = log.lines.size();
    run(service.getProtectionState());
    EXPECT_EQ(log.lines.mid(before), read.lines);
  }
}

// Reads and writes two sensitive keys and one plain key, plus a protection map holding a secret
// entry, then checks that neither the log nor the journal contains the secret.
TEST_F(SingboxServiceTest, SecretsAreRedactedInEveryLineThatShowsThem) {
  const QString secret = QStringLiteral("wg-private-4f1c9a7e2b");
  // The 24-character prefix plus 36 filler characters gives 60, the length the redacted lines must
  // report.
  const QString url = QStringLiteral("https://panel.test/subs/") + QString(36, QLatin1Char('a'));
  ASSERT_EQ(url.size(), 60);
  // Picks the reply from the requested key, so one scripted handler serves all three reads.
  host.on("getSharedDefault", [&](const QVariant& arguments) {
    const QString key = arguments.toMap().value("key").toString();
    if (key == QLatin1String("subscription_url")) return Reply::value(url);
    if (key == QLatin1String("selected_server")) return Reply::value("de-1");
    return Reply::value(secret);
  });
  host.on("setSharedDefault", Reply::value(true));
  host.on("getProtectionState",
          Reply::value(QVariantMap{{"enabled", true}, {"private_key", secret}}));

  EXPECT_EQ(run(service.getSharedDefault("vk_turn_wg_client_privkey")), secret);
  EXPECT_TRUE(run(service.setSharedDefault("vk_turn_wg_client_privkey", secret)));
  EXPECT_EQ(run(service.getSharedDefault("subscription_url")), url);
  EXPECT_TRUE(run(service.setSharedDefault("subscription_url", url)));
  run(service.getProtectionState());
  EXPECT_EQ(run(service.getSharedDefault("selected_server")), QStringLiteral("de-1"));

  // Each captured line is checked for the whole secret and for a run of the URL's filler
  // characters.
  for (const QString& line : log.lines) {
    EXPECT_FALSE(line.contains(secret)) << line.toStdString();
    EXPECT_FALSE(line.contains(QStringLiteral("aaaaaaaa"))) << line.toStdString();
  }
  // Joins every journal record's JSON text so a single search covers all fields.
  const std::string journalText = [&] {
    std::string text;
    for (const Json& record : journal()) text += record.dump();
    return text;
  }();
  EXPECT_EQ(journalText.find(secret.toStdString()), std::string::npos);

  // Both arrow lines and the caller's result line hide the value under the requested key, showing
  // only its length of 21.
  EXPECT_TRUE(log.contains("← getSharedDefault result=redacted(len=21)"));
  EXPECT_TRUE(log.contains("getSharedDefault(vk_turn_wg_client_privkey) → redacted(len=21)"));
  EXPECT_TRUE(
      log.contains("setSharedDefault(key=vk_turn_wg_client_privkey, value=redacted(len=21))"));
  EXPECT_TRUE(log.contains("setSharedDefault(key=subscription_url, value=redacted(len=60))"));
  EXPECT_TRUE(log.contains("getSharedDefault(subscription_url) → redacted(len=60)"));
  EXPECT_TRUE(
      log.contains("← getProtectionState result={enabled: true, private_key: redacted(len=21)}"));
  // A harmless key keeps its value readable.
  EXPECT_TRUE(log.contains("← getSharedDefault result=\"de-1\""));
  EXPECT_TRUE(log.contains("getSharedDefault(selected_server) → \"de-1\""));
}

// Host calls into the library: each deep-link call is answered with no value, and logs one line
// with the code cut down. Only non-empty text codes are passed to the stream.
TEST_F(SingboxServiceTest, DeepLinkCodesReachTheStreamAndEveryCallIsAnswered) {
  QStringList codes;
  auto subscription = service.onDeepLink().listen([&](const QString& code) { codes << code; });
  struct Case {
    std::string name;
    QVariant arguments;
    QString logLine;
  };
  // Empty, missing and null codes, as well as a call without arguments, all log "(empty)" and add
  // nothing to the stream.
  const std::vector<Case> cases = {
      {"code", QVariantMap{{"code", "KV7Q2X"}}, "deep link received: KV...2X"},
      {"short code", QVariantMap{{"code", "AB12"}}, "deep link received: AB12"},
      {"empty code", QVariantMap{{"code", ""}}, "deep link received: (empty)"},
      {"no code", QVariantMap{{"other", 1}}, "deep link received: (empty)"},
      {"null code", QVariantMap{{"code", QVariant()}}, "deep link received: (empty)"},
      {"no arguments", QVariant(), "deep link received: (empty)"},
  };
  for (const Case& c : cases) {
    log.lines.clear();
    // invokeLibrary acts as the host calling into the library, and waits on the library's answer.
    auto call = observeTask(host.invokeLibrary("deepLinkActivate", c.arguments));
    driveUntilDone(scheduler, call);
    ASSERT_TRUE(call.hasValue()) << c.name << ": " << call.errorText().toStdString();
    EXPECT_FALSE(call.value().isValid()) << c.name << ": answered with a value";
    EXPECT_EQ(log.lines, QStringList{c.logLine}) << c.name;
  }
  // Stream delivery runs on the scheduler, so it is drained before the collected codes are
  // compared.
  scheduler.runUntilIdle();
  EXPECT_EQ(codes, (QStringList{"KV7Q2X", "AB12"}));

  // An automation request and an unknown method are both answered with a value rather than an
  // error. Only the automation request logs why it was ignored.
  auto automation = observeTask(host.invokeLibrary("automationRunScenario", QVariantMap{}));
  auto unknown = observeTask(host.invokeLibrary("somethingElse"));
  driveUntilDone(scheduler, automation);
  driveUntilDone(scheduler, unknown);
  EXPECT_TRUE(automation.hasValue());
  EXPECT_TRUE(unknown.hasValue());
  EXPECT_TRUE(log.contains("automation request ignored: not a lab build"));

  // A malformed code is refused with a channel error, not taken as a code.
  auto malformed = observeTask(host.invokeLibrary("deepLinkActivate", QVariantMap{{"code", 7}}));
  // A number where text was expected ends in a channel error. The count staying at two shows
  // nothing was emitted for it.
  driveUntilDone(scheduler, malformed);
  EXPECT_TRUE(malformed.hasError());
  scheduler.runUntilIdle();
  EXPECT_EQ(codes.size(), 2);
}

// dispose() closes the deep-link stream, which fires the listener's done callback, and logs
// "dispose()". A later deep link is still answered but neither logged nor emitted.
TEST_F(SingboxServiceTest, DeepLinkAfterDisposeIsAnsweredAndIgnored) {
  QStringList codes;
  bool done = false;
  auto subscription = service.onDeepLink().listen([&](const QString& code) { codes << code; }, {},
                                                  [&] { done = true; });
  // The done callback runs on the scheduler, hence the drain before it is checked.
  service.dispose();
  scheduler.runUntilIdle();
  EXPECT_TRUE(done);
  EXPECT_TRUE(log.contains("dispose()"));

  // deepLinkActivate is FakeHost's shortcut that sends a code as the call's argument map.
  auto call = observeTask(host.deepLinkActivate(QStringLiteral("KV7Q2X")));
  driveUntilDone(scheduler, call);
  EXPECT_TRUE(call.hasValue()) << call.errorText().toStdString();
  EXPECT_TRUE(codes.isEmpty());
  EXPECT_TRUE(log.starting("deep link received").isEmpty());
}

// Uses its own scheduler, messenger and host so the fixture's service stays untouched. The service
// is destroyed before the host calls in, and the call must still end with a value.
TEST_F(SingboxServiceTest, CallsFromTheHostAfterTheServiceIsGoneAreStillAnswered) {
  ManualScheduler otherScheduler;
  BinaryMessenger otherMessenger(otherScheduler);
  FakeHost otherHost(otherMessenger);
  // Built and destroyed at once, so the host's call arrives after the service is gone.
  auto gone = std::make_unique<SingboxService>(otherMessenger.peer(), otherScheduler);
  gone.reset();
  auto call =
      observeTask(otherHost.invokeLibrary("deepLinkActivate", QVariantMap{{"code", "KV7Q2X"}}));
  driveUntilDone(otherScheduler, call);
  EXPECT_TRUE(call.hasValue());
}

// Listening to each stream makes the host start sending on its channel once the scheduler drains.
// Each listener receives only map events, passed on unchanged.
TEST_F(SingboxServiceTest, StatusTrafficAndLogStreamsCarryTheHostsMaps) {
  std::vector<QVariantMap> status, traffic, logs;
  auto s1 = service.onStatusChanged().listen([&](const QVariantMap& e) { status.push_back(e); });
  auto s2 = service.onTrafficUpdate().listen([&](const QVariantMap& e) { traffic.push_back(e); });
  auto s3 = service.onLogMessage().listen([&](const QVariantMap& e) { logs.push_back(e); });
  scheduler.runUntilIdle();
  ASSERT_TRUE(host.isListening(FakeHost::kStatusEvents));
  ASSERT_TRUE(host.isListening(FakeHost::kTrafficEvents));
  ASSERT_TRUE(host.isListening(FakeHost::kLogEvents));

  // pushStatus builds a full status map, including isReasserting false, as the comparison below
  // expects.
  EXPECT_TRUE(host.pushStatus("Started", 2));
  EXPECT_TRUE(host.push(FakeHost::kStatusEvents, "not a map"));  // dropped by the package
  EXPECT_TRUE(host.push(FakeHost::kTrafficEvents, QVariantMap{{"uplinkSpeed", 10}}));
  EXPECT_TRUE(host.push(FakeHost::kLogEvents, QVariantMap{{"message", "hello"}}));
  EXPECT_TRUE(host.pushStatus("Stopped", 0));
  scheduler.runUntilIdle();

  // Two of the three status pushes arrive: the text push is dropped without reaching the listener.
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[0],
            (QVariantMap{{"status", "Started"}, {"statusCode", 2}, {"isReasserting", false}}));
  EXPECT_EQ(status[1].value("status"), QStringLiteral("Stopped"));
  ASSERT_EQ(traffic.size(), 1u);
  EXPECT_EQ(traffic[0].value("uplinkSpeed"), 10);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].value("message"), QStringLiteral("hello"));
}

// ScopedUnhandledTaskErrors collects the text of errors that no task handled. The status channel's
// error is expected there, not in the service log.
TEST_F(SingboxServiceTest, ThePackageListensOnceAtFirstUseAndLeavesChannelErrorsUnhandled) {
  // Only touching the streams, without listening, is enough to start the host sending.
  ScopedUnhandledTaskErrors unhandled;
  // Touching the stream is enough: the package listens for the life of the process, whether or
  // not anybody listens to its streams.
  service.onStatusChanged();
  // A second client on the same messenger. Touching its log stream must not start a second listen
  // on the status channel.
  SingboxService second(messenger.peer(), scheduler);
  second.onLogMessage();
  scheduler.runUntilIdle();
  EXPECT_TRUE(host.isListening(FakeHost::kStatusEvents));

  std::vector<QVariantMap> status;
  auto subscription =
      second.onStatusChanged().listen([&](const QVariantMap& e) { status.push_back(e); });
  // An error pushed on the status channel does not close the stream: the status pushed after it
  // still arrives.
  EXPECT_TRUE(host.pushError(FakeHost::kStatusEvents, "E", "broken"));
  EXPECT_TRUE(host.pushStatus("Starting", 1));
  scheduler.runUntilIdle();
  ASSERT_EQ(status.size(), 1u) << "the stream goes on after an error";
  // The error's text uses the same PlatformException(code, message, null, null) form as the
  // journal message.
  EXPECT_EQ(unhandled.texts, QStringList{"PlatformException(E, broken, null, null)"});
  EXPECT_TRUE(log.starting("onStatusChanged stream error").isEmpty());
}

TEST_F(SingboxServiceTest, AMessengerMadeWhereAnOldOneWasGetsAListeningPackageOfItsOwn) {
  // Each round builds the library's end at the same address, as a test fixture or an allocator
  // may; the package must not take the new messenger for the old one.
  alignas(BinaryMessenger) unsigned char storage[sizeof(BinaryMessenger)];
  // Placement new rebuilds the messenger in the same storage each round, so both rounds have the
  // same address. Each round must still get its own listening package and one delivered event.
  for (int round = 0; round < 2; ++round) {
    ManualScheduler roundScheduler;
    // Each round has its own scheduler, declared before the messenger that refers to it.
    auto* library = new (storage) BinaryMessenger(roundScheduler);
    {
      FakeHost roundHost(library->peer());
      std::vector<QVariantMap> status;
      auto subscription = FlutterSingbox(*library).onStatusChanged().listen(
          [&](const QVariantMap& e) { status.push_back(e); });
      roundScheduler.runUntilIdle();
      ASSERT_TRUE(roundHost.isListening(FakeHost::kStatusEvents)) << "round " << round;
      roundHost.pushStatus("Started", 2);
      roundScheduler.runUntilIdle();
      EXPECT_EQ(status.size(), 1u) << "round " << round;
      subscription.cancel();
    }
    // The explicit destructor call ends the object before the next round reuses its storage. The
    // round's host has already gone at the inner closing brace.
    library->~BinaryMessenger();
  }
}

// A client that goes while its streams are listened to ends them: every listener gets its end of
// stream, and the host stops sending on the channels only that client listened to.
TEST_F(SingboxServiceTest, StreamsEndWhenTheServiceIsDestroyed) {
  // Declared outside the block so the subscriptions and end records outlive the client. The done
  // callbacks append here when the client's destruction closes the streams.
  std::vector<std::string> ended;
  std::vector<StreamSubscription> subscriptions;
  {
    SingboxService client(messenger.peer(), scheduler);
    // All five streams of the client, each named so the order in which they end can be checked.
    const std::vector<std::pair<std::string, BroadcastStream<QVariantMap>>> streams = {
        {"status", client.onStatusChanged()},
        {"traffic", client.onTrafficUpdate()},
        {"log", client.onLogMessage()},
        {"latency", client.onLatencyUpdate()},
        {"network", client.onNetworkChanged()}};
    // The name is copied into each done callback, so it is still valid after this loop ends.
    for (const auto& named : streams) {
      const std::string name = named.first;
      subscriptions.push_back(named.second.listen([](const QVariantMap&) {}, {},
                                                  [&ended, name] { ended.push_back(name); }));
    }
    scheduler.runUntilIdle();
    ASSERT_TRUE(host.isListening(FakeHost::kLatencyEvents));
    ASSERT_TRUE(host.isListening(FakeHost::kNetworkEvents));
  }
  // The end-of-stream callbacks run on the scheduler, so it is drained before the order is
  // compared.
  scheduler.runUntilIdle();
  EXPECT_EQ(ended, (std::vector<std::string>{"status", "traffic", "log", "latency", "network"}));
  // Only latency and network are checked here: the status, traffic and log channels stay listened
  // to by the package, as another test shows.
  EXPECT_FALSE(host.isListening(FakeHost::kLatencyEvents));
  EXPECT_FALSE(host.isListening(FakeHost::kNetworkEvents));
}

// On these two streams, an event that is not a map, and a channel error, are each logged as a
// stream error and dropped. The stream goes on, and the next map still arrives.
TEST_F(SingboxServiceTest, LatencyAndNetworkStreamsLogAndDropWhatIsNotAMap) {
  std::vector<QVariantMap> latency, network;
  auto s1 = service.onLatencyUpdate().listen([&](const QVariantMap& e) { latency.push_back(e); });
  auto s2 = service.onNetworkChanged().listen([&](const QVariantMap& e) { network.push_back(e); });
  scheduler.runUntilIdle();
  ASSERT_TRUE(host.isListening(FakeHost::kLatencyEvents));
  ASSERT_TRUE(host.isListening(FakeHost::kNetworkEvents));

  // Non-map text on the latency channel, logged below as a FormatException naming QString.
  host.push(FakeHost::kLatencyEvents, "garbage");
  host.pushError(FakeHost::kLatencyEvents, "E", "probe failed");
  host.push(FakeHost::kLatencyEvents, QVariantMap{{"de-1", 120}});
  host.push(FakeHost::kNetworkEvents, 42);
  host.push(FakeHost::kNetworkEvents,
            QVariantMap{{"networkType", "wifi"}, {"isExpensive", false}, {"hasInternet", true}});
  scheduler.runUntilIdle();

  ASSERT_EQ(latency.size(), 1u);
  EXPECT_EQ(latency[0], (QVariantMap{{"de-1", 120}}));
  ASSERT_EQ(network.size(), 1u);
  EXPECT_EQ(network[0].value("networkType"), QStringLiteral("wifi"));
  // The log names the type that was received: QString for the text push, int for the network
  // number.
  EXPECT_EQ(log.starting("onLatencyUpdate stream error: "),
            (QStringList{"onLatencyUpdate stream error: FormatException: expected a map event, "
                         "got QString",
                         "onLatencyUpdate stream error: PlatformException(E, probe failed, null, "
                         "null)"}));
  EXPECT_EQ(log.starting("onNetworkChanged stream error: "),
            QStringList{"onNetworkChanged stream error: FormatException: expected a map event, "
                        "got int"});

  // The stream is built once: a later access shares it, and the host is not asked again.
  std::vector<QVariantMap> later;
  // A second access returns the same stream, so one pushed event reaches both listeners without a
  // new listen to the host.
  auto s3 = service.onLatencyUpdate().listen([&](const QVariantMap& e) { later.push_back(e); });
  host.push(FakeHost::kLatencyEvents, QVariantMap{{"nl-2", 80}});
  scheduler.runUntilIdle();
  EXPECT_EQ(later.size(), 1u);
  EXPECT_EQ(latency.size(), 2u);

  // When the last listener leaves, the host stops sending.
  s1.cancel();
  // With both latency listeners cancelled the host stops sending on that channel, while the
  // network listener keeps its own channel open.
  s3.cancel();
  scheduler.runUntilIdle();
  // Checked after draining, since the cancel reaches the host through the scheduler.
  EXPECT_FALSE(host.isListening(FakeHost::kLatencyEvents));
  EXPECT_TRUE(host.isListening(FakeHost::kNetworkEvents));
}

}  // namespace
}  // namespace kivo
