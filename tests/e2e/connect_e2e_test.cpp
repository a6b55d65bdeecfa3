// The connection model, the channel client, the host, the network-extension stand-in and the real
// provider stand-ins in one process on virtual time: connect with the "direct" method and
// disconnect again, kill switch off.

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "app/services/singbox_service.h"
#include "tests/app/vpn_state_fixture.h"
#include "tests/e2e/whole_host.h"

namespace kivo {
namespace {

class WholeSystemTest : public VpnStateTest {
 protected:
  void SetUp() override {
    VpnStateTest::SetUp();
    wholeHost = std::make_unique<WholeHost>(scheduler, temp.path(), messenger);
    container = wholeHost->container;
    shared = wholeHost->shared;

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

  BinaryMessenger messenger{scheduler};
  std::unique_ptr<WholeHost> wholeHost;
  QString container;
  std::shared_ptr<UserDefaults> shared;
  std::shared_ptr<SingboxService> channelClient;
};

TEST_F(WholeSystemTest, ConnectsAndDisconnectsWithTheDirectMethod) {
  runTask(scheduler, model().init(), 60'000);
  ASSERT_TRUE(model().initialized);
  // A first start keeps the kill switch's default on; nothing is armed before the connect.
  EXPECT_TRUE(model().killSwitch());
  EXPECT_FALSE(shared->boolean(QStringLiteral("protection_requested")));
  EXPECT_EQ(model().status(), "Disconnected");

  run(model().connect());
  scheduler.advance(1'000);
  EXPECT_EQ(model().status(), "Connected") << model().error.value_or(QString()).toStdString();
  EXPECT_EQ(model().statusCode(), 2);
  EXPECT_EQ(shared->string(QStringLiteral("resolved_mode")), "singbox");
  EXPECT_EQ(shared->boolean(QStringLiteral("manual_stop")), false);
  // The patched configuration went through "saveConfig" into the group.
  QFile config(container + QStringLiteral("/sing-box/config.json"));
  ASSERT_TRUE(config.open(QIODevice::ReadOnly));
  EXPECT_TRUE(config.readAll().contains("\"outbounds\""));

  run(model().disconnect());
  scheduler.advance(1'000);
  EXPECT_EQ(model().status(), "Disconnected");
  EXPECT_EQ(model().statusCode(), 0);
  EXPECT_TRUE(shared->boolean(QStringLiteral("manual_stop")));

  const auto names = eventNames();
  for (const char* expected : {"connect_requested", "tunnel_established"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
  }
}

}  // namespace
}  // namespace kivo
