// The whole host path against the real provider stand-ins, kill switch off: start, status events,
// ping, stop, for both engines.

#include "providers/provider_stand_ins.h"
#include "tests/host/tunnels_fixture.h"

namespace kivo::testing {
namespace {

class RealProvidersTest : public TunnelsFixture, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    TunnelsFixture::SetUp();
    providers::ProviderEnvironment environment;
    environment.sharedDefaults = shared;
    environment.containerPath = dir.filePath(QStringLiteral("group"));
    providers::registerProviderStandIns(this->providers, environment);
  }
};

TEST_P(RealProvidersTest, StartPingStop) {
  const QString mode = QString::fromLatin1(GetParam());
  shared->set(QStringLiteral("singbox_config"),
              QStringLiteral(R"({"outbounds":[{"type":"direct","tag":"direct"}]})"));
  shared->set(QStringLiteral("xray_config"),
              QStringLiteral(R"({"outbounds":[{"protocol":"freedom","tag":"direct"}]})"));
  registerManager();
  listenToStatus();
  // Drops the events sent when the subscription was made, so the checks below see only those of
  // the start.
  statusEvents.clear();

  auto started = startAndWait(QVariantMap{{"mode", mode}});
  ASSERT_TRUE(started->code.isEmpty()) << started->message.toStdString();
  EXPECT_EQ(started->value, true);
  EXPECT_EQ(statusEvents.first(), "Starting/1");
  EXPECT_EQ(statusEvents.last(), "Started/2");
  // The start records the mode it used in the shared defaults.
  EXPECT_EQ(shared->string(QStringLiteral("resolved_mode")), mode);

  auto ping = begin(QStringLiteral("pingNE"));
  scheduler.advance(100);
  ASSERT_TRUE(ping->done);
  EXPECT_EQ(ping->value, QStringLiteral("pong ") + mode);

  statusEvents.clear();
  auto stopped = stopAndWait();
  EXPECT_EQ(stopped->value, true);
  EXPECT_EQ(statusEvents.first(), "Stopping/3");
  EXPECT_EQ(statusEvents.last(), "Stopped/0");
  EXPECT_EQ(result("getVPNStatus"), "Stopped");
}

INSTANTIATE_TEST_SUITE_P(BothEngines, RealProvidersTest, ::testing::Values("singbox", "xhttp"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace kivo::testing
