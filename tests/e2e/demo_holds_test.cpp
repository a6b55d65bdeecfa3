// The whole system in one process against the demo panel and its egress-probe endpoints, as a
// member of the demo walks it: the screens, the connection model, its real subscription service
// speaking HTTPS to the panel on loopback, the real egress probe speaking HTTPS to the probe
// endpoints (a certificate for 127.0.0.1 from the demo's test CA), the channel client, the host,
// the network-extension stand-in and the providers. The member activates with the invite code and
// connects with "direct"; the connection holds through several health ticks and a stall check;
// the method switch to "xhttp" passes the egress proof and holds the same way; a server switch
// holds too; a disconnect ends it. The kill switch is on from the first start (its default, which
// the first connect hands to the host) and stays on throughout, and nothing is repaired,
// reconnected or reported as an error.
//
// With the demo's servers on the loopback, Diagnostics > Test Connection reaches the demo panel
// with the real socket connector, and the privacy check reads the demo's geo-IP answer from the
// probe endpoints and says why its DNS section cannot run on one machine.
//
// The model, the host and the screens run on virtual time, so that minutes of health ticks take
// a moment. The panel's requests and the probes go over real sockets with their real limits;
// virtual time stands still while any of them is in flight, so no virtual limit runs ahead of a
// real handshake.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QTemporaryDir>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/screens/diagnostics_screen.h"
#include "app/services/deployment.h"
#include "app/services/diagnostics/automation_harness.h"
#include "app/services/diagnostics/diagnostics_service.h"
#include "app/services/egress_probe.h"
#include "app/services/singbox_service.h"
#include "app/services/stealth/stealth_check_service.h"
#include "app/services/subscription/panel_transport.h"
#include "app/services/subscription/subscription_service.h"
#include "app/services/telemetry/telemetry_service.h"
#include "app/state/vpn_state.h"
#include "app/widgets/navigator.h"
#include "engine/errors.h"
#include "tests/e2e/whole_host.h"
#include "tests/support/demo_documents.h"
#include "tests/support/demo_panel/demo_panel.h"
#include "tests/support/in_memory_preferences.h"
#include "tests/support/test_panel.h"

inline void PrintTo(const QString& text, std::ostream* os) {
  *os << '"' << text.toStdString() << '"';
}

namespace kivo {
namespace {

using Json = nlohmann::ordered_json;

// The panel's certificate names "web.test", not the deployment's web host.
constexpr char kTestWebHost[] = "web.test";
// Virtual time moves in steps of this size while no real request is in flight. The model's own
// waits around a probe are whole seconds or more.
constexpr qint64 kStepMs = 1000;
constexpr qint64 kHealthTickMs = 30'000;

// Counts the real requests in flight, so the driver can hold virtual time while they run.
struct InFlight {
  int count = 0;
  struct Scope {
    explicit Scope(InFlight& flight) : flight_(flight) { ++flight_.count; }
    ~Scope() { --flight_.count; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    InFlight& flight_;
  };
};

// The production probe (system roots plus the test CA, as the demo deployment has it) sent to the
// probe endpoints on their ephemeral port: the deployment's first address goes to "/", its second
// to "/resolve", as in the demo deployment.
class LoopbackProbes final : public EgressProbeTransport {
 public:
  LoopbackProbes(quint16 port, InFlight& inFlight)
      : inFlight_(inFlight),
        demoUrls_(demo::probeUrls(port)),
        real_(Scheduler::main(), TestPanel::testCaPem()) {}

  QCoro::Task<void> probe(QUrl url) override {
    const qsizetype index = deploymentEgressProbeUrls().indexOf(url.toString());
    if (index < 0 || index >= demoUrls_.size()) {
      throw ArgumentError(QStringLiteral("not a deployment probe address: ") + url.toString());
    }
    InFlight::Scope scope(inFlight_);
    QCoro::Task<void> probing = real_.probe(QUrl(demoUrls_[index]));
    co_await probing;
  }

 private:
  InFlight& inFlight_;
  const QStringList demoUrls_;
  HttpEgressProbeTransport real_;
};

class DemoHoldsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp.isValid());
    resetTelemetry();

    panel = std::make_unique<TestPanel>(TestPanel::Certificate::Panel, Scheduler::main(),
                                        QList<quint16>{0});
    demoPanel = std::make_unique<demo::DemoPanel>(*panel, clock);
    probeEndpoints = std::make_unique<TestPanel>(TestPanel::Certificate::Probe, Scheduler::main(),
                                                 QList<quint16>{0});
    demo::DemoPanel::installProbeRoutes(*probeEndpoints);

    wholeHost = std::make_unique<WholeHost>(clock, temp.path(), messenger);
    shared = wholeHost->shared;

    VpnState::Dependencies deps;
    deps.backend = std::make_shared<SingboxService>(messenger.peer(), clock);
    deps.preferences = prefs;
    deps.scheduler = &clock;
    deps.telemetry = &TelemetryService::instance();
    deps.subscriptionService = std::make_shared<SubscriptionService>(subscriptionDependencies());
    deps.probeTransport = std::make_shared<LoopbackProbes>(probeEndpoints->port(), inFlight);
    deps.diagnostics = std::make_shared<DiagnosticsService>(prefs, clock, demoConnector());
    deps.random = [] { return 7u; };
    StealthCheckService::resetSharedForTesting(privacyCheckDependencies());
    prefs->seed(QStringLiteral("app_language"), QStringLiteral("en"));
    state = std::make_shared<VpnState>(std::move(deps));
    listener = state->addListener([this] { statuses << state->status(); });
  }

  void TearDown() override {
    if (state) state->removeListener(listener);
    app.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    state.reset();
    StealthCheckService::resetSharedForTesting({});
    TelemetryService::resetForTesting({});
  }

  // The production connector, dialling the selected server's address (the demo's servers are
  // 127.0.0.1) on the panel's port: the demo panel program answers the method test on 443, which
  // a test cannot count on binding.
  TcpConnector demoConnector() {
    return [this](QString host, quint16 port, qint64 limitMs) -> QCoro::Task<void> {
      EXPECT_EQ(port, DiagnosticsService::kTestPort);
      InFlight::Scope scope(inFlight);
      QCoro::Task<void> connecting =
          qtTcpConnector(Scheduler::main())(host, panel->port(), limitMs);
      co_await connecting;
    };
  }

  // The privacy check as the demo deployment builds it: the geo-IP service at the probe endpoints
  // (trusted through the test CA), no DNS-leak test service, real HTTPS requests.
  StealthCheckService::Dependencies privacyCheckDependencies() {
    StealthCheckService::Dependencies deps;
    deps.scheduler = &clock;
    deps.telemetry = &TelemetryService::instance();
    deps.geoIpHost = demo::geoIpHost(probeEndpoints->port());
    deps.dnsLeakHost = QString();
    const StealthCheckService::HttpGet real =
        StealthCheckService::_defaultHttpGet(Scheduler::main(), TestPanel::testCaPem());
    deps.httpGet = [this, real](QUrl url) -> QCoro::Task<QString> {
      InFlight::Scope scope(inFlight);
      QCoro::Task<QString> getting = real(std::move(url));
      co_return co_await getting;
    };
    deps.dnsLookup = [](QString host) -> QCoro::Task<QStringList> {
      ADD_FAILURE() << "the demo looked up " << host.toStdString();
      throw SocketException(QStringLiteral("no lookups in the demo"));
      co_return QStringList();
    };
    return deps;
  }

  // The real service with both deployment hosts pinned to loopback and the test CA trusted; every
  // attempt goes to the panel's ephemeral port, and the web host is named as the panel's
  // certificate names it.
  SubscriptionService::Dependencies subscriptionDependencies() {
    SubscriptionService::Dependencies deps;
    deps.scheduler = &clock;
    deps.preferences = prefs;
    deps.telemetry = &TelemetryService::instance();
    deps.loadCaPem = [] { return TestPanel::testCaPem(); };
    PinnedPanelAddresses pinned;
    pinned.insert(QString::fromLatin1(kDeploymentWebHost), QStringLiteral("127.0.0.1"));
    pinned.insert(QString::fromLatin1(demo::kPanelHost), QStringLiteral("127.0.0.1"));
    deps.pinnedAddresses = pinned;
    deps.executor = [this](HttpRequest request) -> QCoro::Task<HttpResponse> {
      QUrl url = request.url;
      if (url.host() == QLatin1String(kDeploymentWebHost)) {
        url.setHost(QString::fromLatin1(kTestWebHost));
      }
      url.setPort(panel->port());
      request.url = url;
      InFlight::Scope scope(inFlight);
      HttpClient client(Scheduler::main());
      HttpResponse response = co_await client.send(std::move(request));
      co_return response;
    };
    return deps;
  }

  void resetTelemetry() {
    TelemetryService::Dependencies deps;
    deps.scheduler = &clock;
    deps.openPreferences = [this]() -> std::shared_ptr<PreferencesStore> { return telemetryPrefs; };
    deps.packageInfo = []() -> QCoro::Task<PackageInfo> {
      PackageInfo info;
      info.version = QStringLiteral("1.0.0");
      info.buildNumber = QStringLiteral("1");
      co_return info;
    };
    deps.applicationSupportDirectory = [this] { return temp.path() + QStringLiteral("/support"); };
    deps.temporaryDirectory = [this] { return temp.path() + QStringLiteral("/tmp"); };
    deps.random = [this] { return ++randomCounter; };
    deps.uploadExecutor = [](HttpRequest) -> QCoro::Task<HttpResponse> {
      throw SocketException(QStringLiteral("no uploads in this test"));
      co_return HttpResponse();
    };
    deps.gzipWorker = [](QByteArray body) -> QCoro::Task<QByteArray> { co_return body; };
    TelemetryService::resetForTesting(std::move(deps));
  }

  // Runs the real event loop until no real request is in flight (at most `limitMs` of real
  // time), then the virtual work that their answers posted. Tells whether the network is idle.
  bool settleNetwork(qint64 limitMs = 20'000) {
    Scheduler& real = Scheduler::main();
    const qint64 deadline = real.elapsed() + limitMs;
    QCoreApplication::processEvents();
    clock.runUntilIdle();
    if (inFlight.count == 0) return true;
    // The virtual work that an answer posts may send the next request.
    const Timer heartbeat = real.every(5, [] {});
    while (inFlight.count > 0 && real.elapsed() < deadline) {
      QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
      clock.runUntilIdle();
    }
    return inFlight.count == 0;
  }

  // Moves virtual time on by `ms` in small steps, letting the real requests finish between steps.
  void advance(qint64 ms) {
    const qint64 end = clock.elapsed() + ms;
    while (clock.elapsed() < end) {
      ASSERT_TRUE(settleNetwork()) << "a real request did not finish";
      clock.advance(std::min(kStepMs, end - clock.elapsed()));
    }
    ASSERT_TRUE(settleNetwork()) << "a real request did not finish";
  }

  // Moves virtual time on until `done` holds, at most `limitMs`; tells whether it holds.
  bool advanceUntil(const std::function<bool()>& done, qint64 limitMs = 120'000) {
    const qint64 end = clock.elapsed() + limitMs;
    while (!done() && clock.elapsed() < end) {
      if (!settleNetwork()) return false;
      if (done()) break;
      clock.advance(kStepMs);
    }
    settleNetwork();
    return done();
  }

  bool connected() const { return state->status() == "Connected" && !state->restartInProgress; }

  void run(QCoro::Task<void> task) {
    bool done = false;
    std::exception_ptr failure;
    auto watch = [&](QCoro::Task<void> inner) -> QCoro::Task<void> {
      try {
        co_await inner;
      } catch (...) {
        failure = std::current_exception();
      }
      done = true;
    };
    QCoro::Task<void> watching = watch(std::move(task));
    ASSERT_TRUE(advanceUntil([&] { return done; })) << "the operation did not end";
    ASSERT_FALSE(failure) << errorText(failure).toStdString();
  }

  void startApp() {
    KivoVpnApp::Options options;
    options.scheduler = &clock;
    options.followApplicationState = false;
    options.automationHarness = &harness;
    app = std::make_unique<KivoVpnApp>(state, std::move(options));
    app->resize(440, 760);
    app->show();
    ASSERT_TRUE(advanceUntil([this] { return state->initialized; }));
    ASSERT_EQ(app->route(), AppRoute::activation);
  }

  template <typename T = QWidget>
  T* find(const char* name) const {
    return app->findChild<T*>(QString::fromLatin1(name));
  }

  void activateWithTheInviteCode() {
    auto* field = find<QLineEdit>("activation-code-field");
    auto* button = find<QPushButton>("activation-button");
    ASSERT_NE(field, nullptr);
    ASSERT_NE(button, nullptr);
    for (const QChar c : QString::fromLatin1(demo::kInviteCode)) {
      QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
      QCoreApplication::sendEvent(field, &press);
    }
    button->click();
    ASSERT_TRUE(advanceUntil([this] {
      return app->route() == AppRoute::home && !state->activating();
    })) << state->activationError().value_or(QString()).toStdString();
  }

  static void tap(QWidget* widget) {
    const QPointF at(widget->rect().center());
    const QPointF global = widget->mapToGlobal(at);
    QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &release);
  }

  // Keeps the connection for `ms` of virtual time and checks that it never left "Connected".
  void holdConnected(qint64 ms) {
    statuses.clear();
    advance(ms);
    EXPECT_TRUE(connected()) << state->status().toStdString();
    EXPECT_TRUE(statuses.filter(QStringLiteral("Connected")).size() == statuses.size())
        << "left Connected: " << statuses.join(QStringLiteral(", ")).toStdString();
    EXPECT_FALSE(state->error.has_value()) << state->error.value_or(QString()).toStdString();
  }

  std::vector<Json> records() {
    clock.runUntilIdle();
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

  std::vector<Json> eventsNamed(const std::string& name) {
    std::vector<Json> found;
    for (const Json& record : records()) {
      if (record["event"] == name) found.push_back(record);
    }
    return found;
  }

  QStringList logLines() {
    QStringList lines;
    for (const Json& record : eventsNamed("component_log")) {
      lines << QString::fromStdString(record.value("message", std::string()));
    }
    return lines;
  }

  int probeRequests(const QByteArray& path) const {
    int count = 0;
    for (const TestPanel::Request& request : probeEndpoints->requests()) {
      if (request.path() == path) ++count;
    }
    return count;
  }

  // Nothing was repaired, reconnected or failed since the start.
  void expectNoRepairReconnectOrError() {
    for (const char* event :
         {"tunnel_stall_confirmed", "tunnel_stall_recovery_started",
          "tunnel_stall_recovery_deferred", "tunnel_stall_recovery_failed", "connect_failed",
          "startup_egress_failure_classified", "startup_egress_probe_stop", "mode_switch_failed",
          "server_switch_reconnect_failed", "network_regain_reconnect"}) {
      EXPECT_TRUE(eventsNamed(event).empty()) << event;
    }
    for (const QString& line : logLines()) {
      EXPECT_FALSE(line.startsWith(QStringLiteral("auto-reconnect attempt")) ||
                   line.startsWith(QStringLiteral("stall recovery")))
          << line.toStdString();
    }
  }

  ManualScheduler clock;
  QTemporaryDir temp;
  quint32 randomCounter = 0;
  InFlight inFlight;
  std::shared_ptr<InMemoryPreferences> telemetryPrefs = std::make_shared<InMemoryPreferences>();
  std::unique_ptr<TestPanel> panel;
  std::unique_ptr<demo::DemoPanel> demoPanel;
  std::unique_ptr<TestPanel> probeEndpoints;

  BinaryMessenger messenger{clock};
  std::unique_ptr<WholeHost> wholeHost;
  std::shared_ptr<UserDefaults> shared;

  std::shared_ptr<InMemoryPreferences> prefs = std::make_shared<InMemoryPreferences>();
  std::shared_ptr<VpnState> state;
  quint64 listener = 0;
  QStringList statuses;
  AutomationHarness harness{clock};
  std::unique_ptr<KivoVpnApp> app;
};

TEST_F(DemoHoldsTest, BothMethodsConnectPassTheEgressProofAndHold) {
  startApp();
  activateWithTheInviteCode();
  // The kill switch is on by default; the first connect hands it to the host.
  ASSERT_TRUE(state->killSwitch()) << state->error.value_or(QString()).toStdString();
  EXPECT_TRUE(eventsNamed("kill_switch_change_failed").empty());

  // "direct": the button connects; the guard opens; several health ticks and a stall check later
  // it is still connected.
  auto* connectButton = find("connect-button");
  ASSERT_NE(connectButton, nullptr);
  tap(connectButton);
  ASSERT_TRUE(advanceUntil([this] { return connected(); }))
      << state->status().toStdString() << " " << state->error.value_or(QString()).toStdString();
  EXPECT_EQ(state->bypassMethod, "direct");
  EXPECT_EQ(shared->string(QStringLiteral("resolved_mode")), "singbox");
  holdConnected(5 * kHealthTickMs);
  EXPECT_GE(probeRequests("/"), 1) << "the first health tick probes egress";
  const int probesBeforeResume = probeRequests("/");
  run(state->verifyTunnelOnResume());
  EXPECT_EQ(probeRequests("/"), probesBeforeResume + 1) << "the stall check probed once";
  holdConnected(2 * kHealthTickMs);
  EXPECT_EQ(eventsNamed("connect_succeeded").size(), 1u);
  // The resume's check suspected a stall and its first probe cleared it.
  EXPECT_EQ(eventsNamed("tunnel_stall_false_positive").size(), 1u);

  // "xhttp": the switch restarts the engine; the egress proof reaches the probe endpoint.
  run(state->switchMethod(QStringLiteral("xhttp")));
  ASSERT_TRUE(advanceUntil([this] { return connected(); })) << state->status().toStdString();
  EXPECT_EQ(state->bypassMethod, "xhttp");
  EXPECT_EQ(shared->string(QStringLiteral("resolved_mode")), "xhttp");
  const auto proofs = eventsNamed("startup_egress_probe");
  ASSERT_FALSE(proofs.empty());
  EXPECT_EQ(proofs.back()["fields"]["result"], "success") << proofs.back().dump();
  EXPECT_EQ(eventsNamed("mode_switch_completed").size(), 1u);
  holdConnected(5 * kHealthTickMs);
  run(state->verifyTunnelOnResume());
  EXPECT_EQ(eventsNamed("tunnel_stall_false_positive").size(), 2u);
  holdConnected(2 * kHealthTickMs);

  // Another server on "xhttp": proved and holding as well.
  run(state->selectServer(QStringLiteral("de-frankfurt")));
  ASSERT_TRUE(advanceUntil([this] { return connected(); })) << state->status().toStdString();
  EXPECT_EQ(state->selectedServerId, "de-frankfurt");
  EXPECT_EQ(eventsNamed("startup_egress_probe").back()["fields"]["result"], "success");
  holdConnected(3 * kHealthTickMs);

  EXPECT_TRUE(state->killSwitch()) << "the kill switch stayed on";
  expectNoRepairReconnectOrError();

  run(state->disconnect());
  ASSERT_TRUE(advanceUntil([this] { return state->status() == "Disconnected"; }))
      << state->status().toStdString();
  EXPECT_TRUE(shared->boolean(QStringLiteral("manual_stop")));
  EXPECT_TRUE(state->killSwitch());
  expectNoRepairReconnectOrError();
}

TEST_F(DemoHoldsTest, TheMethodTestPassesAndThePrivacyCheckShowsTheExit) {
  startApp();
  activateWithTheInviteCode();
  tap(find("connect-button"));
  ASSERT_TRUE(advanceUntil([this] { return connected(); })) << state->status().toStdString();

  // Diagnostics > Test Connection: the selected server's address from the account's document,
  // then one connection to its port 443. The screen that Settings opens reads the document
  // through a service of the build's own deployment, which in a demo build is the demo panel; a
  // test build has another, so the screen gets the service of this test's panel instead.
  tap(find("home-settings-button"));
  auto* diagnostics = new DiagnosticsScreen(
      *state, clock, std::make_shared<SubscriptionService>(subscriptionDependencies()));
  app->navigator()->push(diagnostics);
  find<QPushButton>("diagnostics-test-button")->click();
  ASSERT_TRUE(advanceUntil([this] { return find("diagnostics-result-vless") != nullptr; }));
  EXPECT_TRUE(diagnostics->report().contains(QStringLiteral("\n  vless: OK ")))
      << diagnostics->report().toStdString();
  EXPECT_EQ(find("diagnostics-result-reason"), nullptr);
  app->navigator()->pop();

  // The privacy check: the exit and its time zone from the demo's geo-IP answer; the DNS section
  // says why it cannot run here rather than asking for a later try.
  tap(find("settings-stealth-check"));
  ASSERT_EQ(app->navigator()->current()->objectName(), "stealth-check-screen");
  find<QPushButton>("stealth-run-button")->click();
  ASSERT_TRUE(advanceUntil([this] { return find<QLabel>("stealth-exit-ip") != nullptr; }))
      << "no exit shown";
  EXPECT_EQ(find<QLabel>("stealth-exit-ip")->text(), QLatin1String(demo::kExitAddress));
  EXPECT_EQ(find<QLabel>("stealth-exit-region")->text(), QLatin1String(demo::kExitCountry));
  const std::optional<StealthCheckResult> result = StealthCheckService::shared().lastResult();
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->exit.has_value()) << result->exitError.value_or(QString()).toStdString();
  EXPECT_EQ(result->exit->timezoneId, QLatin1String(demo::kExitTimeZone));
  EXPECT_EQ(result->dnsError, StealthCheckService::noDnsLeakServiceError());
  QWidget* dnsCard = find("stealth-dns-card");
  ASSERT_NE(dnsCard, nullptr);
  auto* dnsLine = dnsCard->findChild<QLabel*>(QStringLiteral("stealth-muted"));
  ASSERT_NE(dnsLine, nullptr);
  EXPECT_EQ(dnsLine->text(), "Not available: this build has no DNS leak test service");
  expectNoRepairReconnectOrError();

  // Off again, with time for the work a connect leaves running (the debug tail read a few seconds
  // after it) to end before the process does.
  app->navigator()->pop();
  run(state->disconnect());
  ASSERT_TRUE(advanceUntil([this] { return state->status() == "Disconnected"; }))
      << state->status().toStdString();
  advanceUntil([] { return false; }, 10'000);
}

}  // namespace
}  // namespace kivo
