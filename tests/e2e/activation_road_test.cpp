// The whole system in one process against the local demo panel, on the real event loop: the
// screens, the connection model, its real subscription service speaking HTTPS to the panel on
// loopback, the channel client, the host, the network-extension stand-in and the providers. A
// member types the invite code, lands on the home screen, connects with "direct" and disconnects;
// a wrong code stays on the activation screen with its message.
//
// Real sockets need the real event loop, so everything runs on Scheduler::main() (real time; the
// stand-ins' steps take tens of milliseconds) and every wait is bounded. Mixing virtual time with
// real sockets would let the request limits run ahead of the handshakes they time.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QTemporaryDir>
#include <functional>
#include <memory>

#include "app/app.h"
#include "app/services/deployment.h"
#include "app/services/diagnostics/automation_harness.h"
#include "app/services/singbox_service.h"
#include "app/services/subscription/subscription_service.h"
#include "app/services/telemetry/telemetry_service.h"
#include "app/state/vpn_state.h"
#include "app/widgets/dialogs.h"
#include "engine/errors.h"
#include "tests/e2e/whole_host.h"
#include "tests/support/demo_documents.h"
#include "tests/support/demo_panel/demo_panel.h"
#include "tests/support/fake_egress_probe_transport.h"
#include "tests/support/in_memory_preferences.h"
#include "tests/support/test_panel.h"

inline void PrintTo(const QString& text, std::ostream* os) {
  *os << '"' << text.toStdString() << '"';
}

namespace kivo {
namespace {

// The panel's certificate names "web.test", not the deployment's web host.
constexpr char kTestWebHost[] = "web.test";

class ActivationRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp.isValid());
    resetTelemetry();

    panel = std::make_unique<TestPanel>(TestPanel::Certificate::Panel, clock, QList<quint16>{0});
    demoPanel = std::make_unique<demo::DemoPanel>(*panel, clock);

    wholeHost = std::make_unique<WholeHost>(clock, temp.path(), messenger);
    shared = wholeHost->shared;

    VpnState::Dependencies deps;
    deps.backend = std::make_shared<SingboxService>(messenger.peer(), clock);
    deps.preferences = prefs;
    deps.scheduler = &clock;
    deps.telemetry = &TelemetryService::instance();
    deps.subscriptionService = std::make_shared<SubscriptionService>(subscriptionDependencies());
    // The egress proof would reach the deployment's probe addresses; here every probe passes.
    deps.probeTransport = std::make_shared<FakeEgressProbeTransport>(clock);
    deps.random = [] { return 7u; };
    // English texts, so the messages can be compared.
    prefs->seed(QStringLiteral("app_language"), QStringLiteral("en"));
    state = std::make_shared<VpnState>(std::move(deps));
  }

  void TearDown() override {
    // The screens go first; the root widget disposes the model.
    app.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    state.reset();
    // The model's end settled what it still waited for (the host's stopped status after a
    // disconnect, say); those steps run to their end before the process does. Each round runs
    // what the previous one posted.
    for (int round = 0; round < 20; ++round) QCoreApplication::sendPostedEvents();
    TelemetryService::resetForTesting({});
  }

  // The real service, with both deployment hosts pinned to loopback and the test CA trusted. The
  // transport dials 443 and then 9443; the executor sends every attempt to the panel's ephemeral
  // port instead (binding 443 or 9443 is not possible or not reliable under parallel tests), and
  // names the web host as the panel's certificate does.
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
    const HttpExecutor real = httpClientExecutor(clock);
    const quint16 port = panel->port();
    deps.executor = [real, port](HttpRequest request) {
      QUrl url = request.url;
      if (url.host() == QLatin1String(kDeploymentWebHost)) {
        url.setHost(QString::fromLatin1(kTestWebHost));
      }
      url.setPort(port);
      request.url = url;
      return real(std::move(request));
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
    // The journal is kept; uploads stay out of this test.
    deps.uploadExecutor = [](HttpRequest) -> QCoro::Task<HttpResponse> {
      throw SocketException(QStringLiteral("no uploads in this test"));
      co_return HttpResponse();
    };
    deps.gzipWorker = [](QByteArray body) -> QCoro::Task<QByteArray> { co_return body; };
    TelemetryService::resetForTesting(std::move(deps));
  }

  // Runs the event loop until `done` holds or `limitMs` of real time pass; tells whether it holds.
  bool waitUntil(const std::function<bool()>& done, qint64 limitMs = 10'000) {
    // Wakes the loop now and then, so a condition that no event announces is still seen.
    const Timer heartbeat = clock.every(10, [] {});
    const qint64 deadline = clock.elapsed() + limitMs;
    while (!done() && clock.elapsed() < deadline) {
      QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return done();
  }

  // Shows the root widget and waits for the activation screen.
  void startApp() {
    KivoVpnApp::Options options;
    options.scheduler = &clock;
    options.followApplicationState = false;
    options.automationHarness = &harness;
    app = std::make_unique<KivoVpnApp>(state, std::move(options));
    app->resize(440, 760);
    app->show();
    ASSERT_TRUE(waitUntil([this] { return state->initialized; }));
    ASSERT_EQ(app->route(), AppRoute::activation);
  }

  template <typename T = QWidget>
  T* find(const char* name) const {
    return app->findChild<T*>(QString::fromLatin1(name));
  }

  // Types `code` key by key into the code field and presses the button.
  void submitCode(const QString& code) {
    auto* field = find<QLineEdit>("activation-code-field");
    auto* button = find<QPushButton>("activation-button");
    ASSERT_NE(field, nullptr);
    ASSERT_NE(button, nullptr);
    for (const QChar c : code) {
      QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
      QCoreApplication::sendEvent(field, &press);
    }
    ASSERT_EQ(field->text(), code.toUpper());
    button->click();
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

  QByteArrayList panelPaths() const {
    QByteArrayList paths;
    for (const TestPanel::Request& request : panel->requests()) paths << request.path();
    return paths;
  }

  Scheduler& clock = Scheduler::main();
  QTemporaryDir temp;
  quint32 randomCounter = 0;
  std::shared_ptr<InMemoryPreferences> telemetryPrefs = std::make_shared<InMemoryPreferences>();
  std::unique_ptr<TestPanel> panel;
  std::unique_ptr<demo::DemoPanel> demoPanel;

  BinaryMessenger messenger{clock};
  std::unique_ptr<WholeHost> wholeHost;
  std::shared_ptr<UserDefaults> shared;

  std::shared_ptr<InMemoryPreferences> prefs = std::make_shared<InMemoryPreferences>();
  std::shared_ptr<VpnState> state;
  AutomationHarness harness{clock};
  std::unique_ptr<KivoVpnApp> app;
};

TEST_F(ActivationRoadTest, InviteCodeLeadsHomeThenConnectsAndDisconnectsDirect) {
  startApp();
  // Typed in lower case: the field upper-cases it.
  submitCode(QString::fromLatin1(demo::kInviteCode).toLower());
  // The route turns to home once the address is stored; the name is written last.
  ASSERT_TRUE(waitUntil([this] { return app->route() == AppRoute::home && !state->activating(); }))
      << state->activationError().value_or(QString()).toStdString();

  auto* home = find("home-screen");
  ASSERT_NE(home, nullptr);
  EXPECT_TRUE(home->isVisible());
  EXPECT_EQ(state->userName(), QString::fromLatin1(demo::kMemberName));
  EXPECT_EQ(state->subscriptionUrl(), demo::subscriptionUrl());
  // The method the member runs with; the provider behind it shows in "resolved_mode".
  EXPECT_EQ(state->bypassMethod, "direct");
  // A fresh install keeps the kill switch on (its default); the first connect hands it to the
  // host.
  EXPECT_TRUE(state->killSwitch());
  // The name reached the host's shared settings through the channel.
  EXPECT_TRUE(waitUntil([this] {
    return shared->string(QStringLiteral("user_name")) == QString::fromLatin1(demo::kMemberName);
  }));

  // The panel saw the activation on the web host and the subscription requests on its own.
  const QByteArray activationPath = QByteArray("/activate/") + demo::kInviteCode;
  const QByteArray subscriptionPath =
      QByteArray("/subs/") + demo::kSubscriptionToken + "/config.json";
  ASSERT_TRUE(panelPaths().contains(activationPath)) << panelPaths().join(' ').toStdString();
  EXPECT_TRUE(panelPaths().contains(subscriptionPath)) << panelPaths().join(' ').toStdString();
  for (const TestPanel::Request& request : panel->requests()) {
    if (request.path() == activationPath) {
      EXPECT_EQ(request.serverName, kTestWebHost);
      EXPECT_EQ(request.method, "GET");
    }
    if (request.path() == subscriptionPath) {
      EXPECT_EQ(request.serverName, demo::kPanelHost);
    }
  }

  auto* connectButton = find("connect-button");
  ASSERT_NE(connectButton, nullptr);
  tap(connectButton);
  ASSERT_TRUE(waitUntil([this] { return state->status() == "Connected"; }))
      << state->status().toStdString() << " " << state->error.value_or(QString()).toStdString();
  EXPECT_EQ(shared->string(QStringLiteral("resolved_mode")), "singbox");
  EXPECT_TRUE(shared->boolean(QStringLiteral("protection_requested")));

  // With the kill switch on, turning off asks first.
  tap(connectButton);
  AlertDialog* confirm = nullptr;
  ASSERT_TRUE(waitUntil([&confirm] {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      auto* dialog = qobject_cast<AlertDialog*>(widget);
      if (!dialog) dialog = widget->findChild<AlertDialog*>(QStringLiteral("confirm-dialog"));
      if (dialog && dialog->objectName() == QLatin1String("confirm-dialog") &&
          dialog->isVisible()) {
        confirm = dialog;
      }
    }
    return confirm != nullptr;
  }));
  auto* confirmButton = confirm->findChild<QPushButton*>(QStringLiteral("dialog-confirm"));
  ASSERT_NE(confirmButton, nullptr);
  confirmButton->click();
  ASSERT_TRUE(waitUntil([this] { return state->status() == "Disconnected"; }))
      << state->status().toStdString();
  EXPECT_TRUE(waitUntil([this] { return shared->boolean(QStringLiteral("manual_stop")); }));
  EXPECT_EQ(app->route(), AppRoute::home);
}

TEST_F(ActivationRoadTest, WrongCodeShowsInvalidCodeAndStaysOnActivation) {
  startApp();
  submitCode(QStringLiteral("BADC0DE1"));
  ASSERT_TRUE(waitUntil([this] { return !state->activating() && state->activationError(); }));

  auto* error = find<QLabel>("activation-error");
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(error->isVisible());
  EXPECT_EQ(error->text(), "Invalid activation code");
  EXPECT_EQ(app->route(), AppRoute::activation);
  EXPECT_TRUE(find("activation-screen")->isVisible());
  EXPECT_FALSE(state->isActivated());
  EXPECT_TRUE(state->userName().isEmpty());
  // One activation request; nothing else was asked of the panel.
  EXPECT_EQ(panelPaths(), QByteArrayList{"/activate/BADC0DE1"});
}

}  // namespace
}  // namespace kivo
