// The connection model, the channel client, the host, the network-extension stand-in and the real
// provider stand-ins in one process on virtual time: connect with the "direct" method and
// disconnect again, kill switch off.

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "app/services/singbox_service.h"
#include "engine/plugins/plugin_registry.h"
#include "host/status_bar_manager.h"
#include "host/vpn_manager.h"
#include "platform/netext/vpn_system.h"
#include "platform/path_monitor/path_monitor.h"
#include "providers/provider_stand_ins.h"
#include "tests/app/vpn_state_fixture.h"

namespace kivo {
namespace {

class WholeSystemTest : public VpnStateTest {
 protected:
  void SetUp() override {
    VpnStateTest::SetUp();
    container = temp.path() + QStringLiteral("/group");
    shared = std::make_shared<UserDefaults>(temp.path() + QStringLiteral("/shared.json"));
    standard = std::make_shared<UserDefaults>(temp.path() + QStringLiteral("/standard.json"));
    statusBar = std::make_unique<StatusBarManager>(standard);

    providers::ProviderEnvironment environment;
    environment.sharedDefaults = shared;
    environment.containerPath = container;
    providers::registerProviderStandIns(providerRegistry, environment);

    VPNManagerDependencies host;
    host.scheduler = &scheduler;
    host.sharedDefaults = shared;
    host.statusBar = statusBar.get();
    host.vpnSystem = &vpnSystem;
    host.makePathMonitor = [] { return std::unique_ptr<PathMonitor>(); };
    host.runFileWork = [](std::function<void()> work) { work(); };
    host.groupContainer = [this]() -> std::optional<QString> { return container; };
    host.engineTemporaryDirectory = temp.path() + QStringLiteral("/xray-tmp");
    manager = VPNManager::registerWith(registry.registrarFor(QStringLiteral("VPNManager")), host);

    // The library talks to the host only through its end of the channels.
    channelClient = std::make_shared<SingboxService>(messenger.peer(), scheduler);

    VpnState::Dependencies deps;
    deps.backend = channelClient;
    deps.preferences = prefs;
    deps.scheduler = &scheduler;
    deps.telemetry = &TelemetryService::instance();
    deps.subscriptionService = subscriptions;
    deps.random = [] { return 7u; };
    state = std::make_unique<VpnState>(std::move(deps));

    prefs->seed(QStringLiteral("subscription_url"), kSubscriptionUrl);
    prefs->seed(QStringLiteral("start_on_startup"), false);
  }

  void TearDown() override {
    if (state) state->dispose();
    state.reset();
    VpnStateTest::TearDown();
  }

  QString container;
  BinaryMessenger messenger{scheduler};
  TunnelProviderRegistry providerRegistry;
  VpnSystem vpnSystem{scheduler, providerRegistry, temp.path() + QStringLiteral("/system")};
  PluginRegistry registry{messenger, scheduler};
  std::shared_ptr<UserDefaults> shared;
  std::shared_ptr<UserDefaults> standard;
  std::unique_ptr<StatusBarManager> statusBar;
  VPNManager* manager = nullptr;
  std::shared_ptr<SingboxService> channelClient;
};

TEST_F(WholeSystemTest, ConnectsAndDisconnectsWithTheDirectMethod) {
  runTask(scheduler, model().init(), 60'000);
  ASSERT_TRUE(model().initialized);
  EXPECT_EQ(model().status, "Disconnected");

  run(model().connect());
  scheduler.advance(1'000);
  EXPECT_EQ(model().status, "Connected") << model().error.value_or(QString()).toStdString();
  EXPECT_EQ(model().statusCode, 2);
  EXPECT_EQ(shared->string(QStringLiteral("resolved_mode")), "singbox");
  EXPECT_EQ(shared->boolean(QStringLiteral("manual_stop")), false);
  // The patched configuration went through "saveConfig" into the group.
  QFile config(container + QStringLiteral("/sing-box/config.json"));
  ASSERT_TRUE(config.open(QIODevice::ReadOnly));
  EXPECT_TRUE(config.readAll().contains("\"outbounds\""));

  run(model().disconnect());
  scheduler.advance(1'000);
  EXPECT_EQ(model().status, "Disconnected");
  EXPECT_EQ(model().statusCode, 0);
  EXPECT_TRUE(shared->boolean(QStringLiteral("manual_stop")));

  const auto names = eventNames();
  for (const char* expected : {"connect_requested", "tunnel_established"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
  }
}

}  // namespace
}  // namespace kivo
