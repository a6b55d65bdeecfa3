#pragma once
// The connection model's test bench: the model on virtual time against a scripted host, memory
// preferences, a scripted subscription service and a telemetry journal in a private folder.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/services/diagnostics/diagnostics_service.h"
#include "app/services/subscription/subscription_service.h"
#include "app/services/telemetry/telemetry_service.h"
#include "app/state/vpn_state.h"
#include "engine/errors.h"
#include "tests/app/model_peers.h"
#include "tests/support/drain.h"
#include "tests/support/fake_egress_probe_transport.h"
#include "tests/support/fake_vpn_backend.h"
#include "tests/support/in_memory_preferences.h"
#include "tests/support/task_test_utils.h"

// Readable QString values in failure messages.
inline void PrintTo(const QString& text, std::ostream* os) {
  *os << '"' << text.toStdString() << '"';
}

namespace kivo {

// The model's private state, for the tests only.
class VpnStateTestAccess {
 public:
  static bool connecting(const VpnState& state) { return ConnectStatePeer::of(state).connecting(); }
  static bool disconnectInFlight(const VpnState& state) {
    return ConnectStatePeer::of(state).disconnecting();
  }
  static int userDisconnectEpoch(const VpnState& state) {
    return SessionEpochsPeer::of(state).userDisconnectEpoch();
  }
  static void scheduleSettingsPush(VpnState& state) {
    state._scheduleSettingsPush(AccountStatePeer::of(state).token());
  }
  // For tests of other work that must not race a stall check of the periodic health tick.
  static void stopHealthCheck(VpnState& state) { state._stopTunnelHealthCheck(); }
  static bool settingsPushArmed(const VpnState& state) {
    return RoutingSettingsPeer::push(state).armed();
  }
  // Clears the notice slot without a notification, as a test's setup between cases.
  static void clearError(VpnState& state) { state._notice.clear(NoticeReason::none); }
};

// Serves subscription documents by address; fetches can be delayed or fail.
class FakeSubscriptionService : public SubscriptionService {
 public:
  using Json = nlohmann::ordered_json;
  explicit FakeSubscriptionService(Scheduler& scheduler) : scheduler_(scheduler) {}

  std::map<QString, Json> documents;
  std::map<QString, Json> cached;
  qint64 fetchDelayMs = 0;
  std::optional<QString> fetchFailure;
  QStringList fetched;

  QCoro::Task<Json> fetchConfig(QString url) override {
    fetched << url;
    if (fetchDelayMs > 0) co_await sleep(scheduler_, fetchDelayMs);
    if (fetchFailure) throw Exception(*fetchFailure);
    const auto it = documents.find(url);
    if (it == documents.end()) throw Exception(QStringLiteral("no document for ") + url);
    // A copy: QCoro moves from a non-const lvalue handed to co_return.
    Json document = it->second;
    co_return document;
  }

  QCoro::Task<std::optional<Json>> cachedConfigFor(QString url) override {
    const auto it = cached.find(url);
    if (it == cached.end()) co_return std::nullopt;
    std::optional<Json> document = it->second;
    co_return document;
  }

  // The member's settings on the panel: what a read answers (none by default) and what a push
  // answers (none by default); either can be delayed or throw. Never a real request.
  std::optional<SyncedSettings> panelSettings;
  std::optional<QString> pushAnswer;
  std::optional<QString> settingsFailure;
  qint64 settingsDelayMs = 0;
  int settingsFetches = 0;
  std::vector<Json> pushes;
  // The account address of each push, in order.
  QStringList pushedTo;

  QCoro::Task<std::optional<SyncedSettings>> fetchSettings(QString) override {
    ++settingsFetches;
    if (settingsDelayMs > 0) co_await sleep(scheduler_, settingsDelayMs);
    if (settingsFailure) throw Exception(*settingsFailure);
    std::optional<SyncedSettings> answer = panelSettings;
    co_return answer;
  }

  QCoro::Task<std::optional<QString>> pushSettings(QString url, Json payload) override {
    pushedTo << url;
    pushes.push_back(std::move(payload));
    if (settingsDelayMs > 0) co_await sleep(scheduler_, settingsDelayMs);
    if (settingsFailure) throw Exception(*settingsFailure);
    std::optional<QString> answer = pushAnswer;
    co_return answer;
  }

 private:
  Scheduler& scheduler_;
};

class VpnStateTest : public ::testing::Test {
 protected:
  using Json = nlohmann::ordered_json;

  static inline const QString kSubscriptionUrl =
      QStringLiteral("https://panel.test/subs/TOKEN123456/config.json");
  static inline const QString kXhttpUrl =
      QStringLiteral("https://panel.test/subs/v2/TOKEN123456/config.json");

  void SetUp() override {
    ASSERT_TRUE(temp.isValid());
    TelemetryService::Dependencies deps;
    deps.scheduler = &scheduler;
    deps.openPreferences = [this]() -> std::shared_ptr<PreferencesStore> { return telemetryPrefs; };
    deps.packageInfo = []() -> QCoro::Task<PackageInfo> {
      PackageInfo info;
      info.version = QStringLiteral("1.0.0");
      info.buildNumber = QStringLiteral("1");
      co_return info;
    };
    deps.applicationSupportDirectory = [this] { return temp.path() + QStringLiteral("/support"); };
    deps.temporaryDirectory = [this] { return temp.path() + QStringLiteral("/tmp"); };
    // Increasing numbers keep sealed journal names in creation order.
    deps.random = [this] { return ++randomCounter; };
    // Upload passes at connection events never reach the network from these tests.
    deps.uploadExecutor = [](HttpRequest) -> QCoro::Task<HttpResponse> {
      throw SocketException(QStringLiteral("no network in tests"));
      co_return HttpResponse();
    };
    deps.gzipWorker = [](QByteArray body) -> QCoro::Task<QByteArray> { co_return body; };
    TelemetryService::resetForTesting(std::move(deps));

    subscriptions->documents[kSubscriptionUrl] = fixture("direct_minimal.json");
    subscriptions->documents[kXhttpUrl] = fixture("xhttp_minimal.json");
  }

  void TearDown() override {
    if (state) state->dispose();
    // Coroutines still waiting on virtual time or on a host that never answers give up and end
    // before the scheduler goes away.
    backend->leave();
    drainPendingWork(scheduler);
    TelemetryService::resetForTesting({});
  }

  static Json fixture(const std::string& name) {
    std::ifstream in(std::string(KIVO_TEST_SUPPORT_DIR) + "/fixtures/engine_config/" + name);
    return Json::parse(in);
  }

  VpnState& model() {
    if (!state) {
      VpnState::Dependencies deps;
      deps.backend = backend;
      deps.preferences = modelPreferences ? modelPreferences : prefs;
      deps.scheduler = &scheduler;
      deps.telemetry = &TelemetryService::instance();
      deps.subscriptionService = subscriptions;
      deps.diagnostics = diagnostics;
      // No test probes the real network.
      deps.probeTransport = probes;
      deps.random = [] { return 7u; };
      deps.worker = worker;
      state = std::make_unique<VpnState>(std::move(deps));
    }
    return *state;
  }

  // An activated account on the direct method; the host starts and stops tunnels and reports
  // their status.
  // The account has run before, so its kill-switch setting is stored (a first start would hand the
  // default to the host).
  void activate() {
    prefs->seed(QStringLiteral("subscription_url"), kSubscriptionUrl);
    prefs->seed(QStringLiteral("start_on_startup"), false);
    prefs->seed(QStringLiteral("kill_switch"), true);
    backend->autoStatus = true;
  }

  void startModel() {
    runTask(scheduler, model().init(), 60'000);
    ASSERT_TRUE(model().initialized());
    backend->clearCalls();
    // Start-up refreshes the offered methods from the second-version document.
    subscriptions->fetched.clear();
  }

  void run(QCoro::Task<void> task) { runTask(scheduler, std::move(task), 120'000); }

  // Connects and waits for the host's "Started" to reach the model.
  void connectNow() {
    run(model().connect());
    scheduler.runUntilIdle();
    ASSERT_EQ(model().status(), "Connected");
  }

  // Every record of the journal, in the order written.
  std::vector<Json> records() {
    scheduler.runUntilIdle();
    TelemetryService& telemetry = TelemetryService::instance();
    std::vector<Json> all;
    QStringList files;
    for (const QString& name : QDir(telemetry.pendingDir()).entryList(QDir::Files, QDir::Name)) {
      files << telemetry.pendingDir() + QLatin1Char('/') + name;
    }
    files << telemetry.currentFile();
    for (const QString& path : files) {
      QFile file(path);
      if (!file.open(QIODevice::ReadOnly)) continue;
      for (const QByteArray& line : file.readAll().split('\n')) {
        if (!line.isEmpty()) all.push_back(Json::parse(line.toStdString()));
      }
    }
    return all;
  }

  // Events other than component logs, native logs and the journal's own.
  std::vector<std::string> eventNames() {
    std::vector<std::string> names;
    for (const Json& record : records()) {
      const std::string name = record["event"].get<std::string>();
      if (name == "component_log" || name == "native_log" || name == "telemetry_initialized" ||
          name == "session_started") {
        continue;
      }
      names.push_back(name);
    }
    return names;
  }

  std::vector<Json> eventsNamed(const std::string& name) {
    std::vector<Json> found;
    for (const Json& record : records()) {
      if (record["event"] == name) found.push_back(record);
    }
    return found;
  }

  // The model's log lines so far.
  QStringList logLines() {
    QStringList lines;
    for (const Json& record : eventsNamed("component_log")) {
      lines << QString::fromStdString(record["message"].get<std::string>());
    }
    return lines;
  }

  ManualScheduler scheduler;
  QTemporaryDir temp;
  quint32 randomCounter = 0;
  std::shared_ptr<FakeVpnBackend> backend = std::make_shared<FakeVpnBackend>(scheduler);
  std::shared_ptr<InMemoryPreferences> prefs = std::make_shared<InMemoryPreferences>();
  // When set before the model is made, the model's store in place of `prefs` (a real file store).
  std::shared_ptr<PreferencesStore> modelPreferences;
  // Null: the model makes its own on `prefs`.
  std::shared_ptr<DiagnosticsService> diagnostics;
  std::shared_ptr<InMemoryPreferences> telemetryPrefs = std::make_shared<InMemoryPreferences>();
  std::shared_ptr<FakeSubscriptionService> subscriptions =
      std::make_shared<FakeSubscriptionService>(scheduler);
  std::shared_ptr<FakeEgressProbeTransport> probes =
      std::make_shared<FakeEgressProbeTransport>(scheduler);
  // The model's worker for the engine configurations; empty: inline.
  Worker worker;
  std::unique_ptr<VpnState> state;
};

}  // namespace kivo
