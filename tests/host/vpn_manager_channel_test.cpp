/*
 * Exercises the VPN manager's method channel and its event channels through the host fixture's
 * messenger: unknown methods, fixed answers, argument checks on outbound commands, text-only
 * shared defaults, the menu-bar switch, the telemetry directory's permissions and network events.
 * Each test calls registerManager first, then calls methods through result or failure and inspects
 * the shared and standard settings stores. Event tests subscribe from the messenger's peer side,
 * set the monitor's path, settle, and then check the maps that arrived. The last test drives an
 * EventStreamHandler directly to show that an event posted just before a cancel is never
 * delivered.
 */
#include <QFileInfo>

#include "engine/channels/event_channel.h"
#include "tests/host/host_fixture.h"

namespace kivo::testing {
namespace {

using VPNManagerChannelTest = HostFixture;

TEST_F(VPNManagerChannelTest, MethodsNotOfferedAreNotImplemented) {
  registerManager();
  // An unknown method name fails with the code "<not implemented>".
  EXPECT_EQ(failure(QStringLiteral("noSuchMethod")).first, "<not implemented>");
}

TEST_F(VPNManagerChannelTest, SimpleMethods) {
  registerManager();
  EXPECT_EQ(result("getPlatformVersion"), "macOS 14.5");
  EXPECT_EQ(result("getVPNStatus"), "Stopped");
  EXPECT_EQ(result("openProtectionSettings"), false);
}

TEST_F(VPNManagerChannelTest, OutboundCommandsAreUnsupported) {
  registerManager();
  // With no arguments, selectOutbound reports both tags missing.
  EXPECT_EQ(failure("selectOutbound"),
            std::make_pair(QStringLiteral("INVALID_ARGS"),
                           QStringLiteral("Missing groupTag or outboundTag")));
  // A groupTag that is not text, here 3, counts as missing.
  EXPECT_EQ(failure("urlTest", QVariantMap{{"groupTag", 3}}),
            std::make_pair(QStringLiteral("INVALID_ARGS"), QStringLiteral("Missing groupTag")));
  // When both tags are valid, the call still fails as UNSUPPORTED.
  EXPECT_EQ(failure("selectOutbound", QVariantMap{{"groupTag", "proxy"}, {"outboundTag", "de"}}),
            std::make_pair(QStringLiteral("UNSUPPORTED"),
                           QStringLiteral("Outbound selection is unavailable in the macOS UI app "
                                          "because libbox runs only inside the VPN extension.")));
  EXPECT_EQ(failure("urlTest", QVariantMap{{"groupTag", "proxy"}}).second,
            "URL test is unavailable in the macOS UI app because libbox runs only inside the VPN "
            "extension.");

  // In xhttp mode the mode is checked before the arguments.
  shared->set(QStringLiteral("resolved_mode"), QStringLiteral("xhttp"));
  EXPECT_EQ(
      failure("selectOutbound"),
      std::make_pair(QStringLiteral("UNSUPPORTED"), QStringLiteral("Not supported in xhttp mode")));
  EXPECT_EQ(failure("urlTest").first, "UNSUPPORTED");
}

TEST_F(VPNManagerChannelTest, SharedDefaultsAreTextOnly) {
  registerManager();
  EXPECT_EQ(result("setSharedDefault", QVariantMap{{"key", "selected_server"}, {"value", "de-1"}}),
            true);
  EXPECT_EQ(result("getSharedDefault", QVariantMap{{"key", "selected_server"}}), "de-1");

  // A non-text value such as 1, or no value at all, is refused with false and nothing is stored.
  EXPECT_EQ(result("setSharedDefault", QVariantMap{{"key", "kill_switch"}, {"value", 1}}), false);
  EXPECT_FALSE(shared->contains(QStringLiteral("kill_switch")));
  EXPECT_EQ(result("setSharedDefault", QVariantMap{{"key", "kill_switch"}}), false);

  shared->set(QStringLiteral("manual_stop"), true);  // the host's own Booleans are not text
  // A Boolean stored under manual_stop reads as an empty string. An absent key, or a call with no
  // key, gives the same result.
  EXPECT_EQ(result("getSharedDefault", QVariantMap{{"key", "manual_stop"}}), "");
  EXPECT_EQ(result("getSharedDefault", QVariantMap{{"key", "absent"}}), "");
  EXPECT_EQ(result("getSharedDefault"), "");
}

TEST_F(VPNManagerChannelTest, AppLanguageAlsoSetsTheMenuLanguage) {
  registerManager();
  EXPECT_EQ(result("setSharedDefault", QVariantMap{{"key", "app_language"}, {"value", "en"}}),
            true);
  EXPECT_EQ(shared->string(QStringLiteral("app_language")), "en");
  // One call writes the language twice: to the shared store under app_language and to the standard
  // store under kivoAppLanguage.
  EXPECT_EQ(standard->string(QStringLiteral("kivoAppLanguage")), "en");
}

TEST_F(VPNManagerChannelTest, MenuBarSwitch) {
  registerManager();
  EXPECT_EQ(result("getMenuBarEnabled"), true);  // absent means on
  // The text "yes" is not a Boolean, so the argument counts as missing.
  EXPECT_EQ(failure("setMenuBarEnabled", QVariantMap{{"enabled", "yes"}}),
            std::make_pair(QStringLiteral("INVALID_ARGS"), QStringLiteral("Missing enabled")));
  EXPECT_EQ(result("setMenuBarEnabled", QVariantMap{{"enabled", false}}), true);
  EXPECT_EQ(result("getMenuBarEnabled"), false);
  // The setting is kept in the standard store as a real Boolean false.
  EXPECT_EQ(standard->object(QStringLiteral("menuBarEnabled")), QVariant(false));
}

TEST_F(VPNManagerChannelTest, TelemetryDirectoryIsPrivate) {
  registerManager();
  const QString path = result("getTelemetryDirectory").toString();
  ASSERT_TRUE(path.endsWith("/telemetry"));
  QFileInfo info(path);
  EXPECT_TRUE(info.isDir());
  // The mask keeps only the group and other bits, so an empty result means the owner alone has
  // access.
  EXPECT_EQ(info.permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                                  QFile::ReadOther | QFile::WriteOther | QFile::ExeOther),
            QFile::Permissions());
}

// --- Events --------------------------------------------------------------------------------

struct Received {
  QList<QVariantMap> events;
  // Holds the handle returned by listen for as long as the Received lives.
  StreamSubscription subscription;
};

class VPNManagerEventsTest : public HostFixture {
 protected:
  // Subscribes from the messenger's peer, the library's end. It then runs the scheduler until idle
  // so the host sees the listener before any path change.
  void listen(const QString& channelName, Received& into) {
    EventChannel channel(messenger.peer(), channelName);
    into.subscription = channel.receiveBroadcastStream().listen(
        [&into](const QVariant& event) { into.events.append(event.toMap()); });
    scheduler.runUntilIdle();
  }

  // Builds a NetworkPath from flags. isExpensive defaults to false.
  static NetworkPath path(bool wifi, bool ethernet, bool cellular, NetworkPath::Status status,
                          bool expensive = false) {
    NetworkPath p;
    p.usesWifi = wifi;
    p.usesWiredEthernet = ethernet;
    p.usesCellular = cellular;
    p.status = status;
    p.isExpensive = expensive;
    return p;
  }
};

TEST_F(VPNManagerEventsTest, NetworkEventsReportOnlyChangesOfWifiAndWiredPaths) {
  registerManager();
  Received received;
  listen(VPNManager::kNetworkChannel, received);
  using S = NetworkPath::Status;

  monitor->setPath(path(true, false, false, S::Satisfied, true));
  settle();
  // The first Wi-Fi path produces one event: wifi, expensive, with internet.
  ASSERT_EQ(received.events.size(), 1);
  EXPECT_EQ(received.events[0],
            (QVariantMap{{"networkType", "wifi"}, {"isExpensive", true}, {"hasInternet", true}}));

  // Wi-Fi → cellular only → the same Wi-Fi: nothing is sent.
  monitor->setPath(path(false, false, true, S::Satisfied));
  settle();
  // The cellular-only path reads as "other" but sends nothing. Returning to the same Wi-Fi matches
  // the last event sent, so the count stays at 1.
  EXPECT_EQ(result("getNetworkType"), "other");
  monitor->setPath(path(true, false, false, S::Satisfied));
  settle();
  EXPECT_EQ(received.events.size(), 1);

  // Wi-Fi without internet is a change.
  monitor->setPath(path(true, false, false, S::Unsatisfied));
  settle();
  // An Unsatisfied status flips hasInternet to false, which counts as a change and is sent.
  ASSERT_EQ(received.events.size(), 2);
  EXPECT_EQ(received.events[1].value("hasInternet"), false);
  EXPECT_EQ(result("getNetworkType"), "wifi");

  monitor->setPath(path(false, true, false, S::Satisfied));
  settle();
  ASSERT_EQ(received.events.size(), 3);
  // A wired-only path is reported as ethernet, the third event.
  EXPECT_EQ(received.events[2].value("networkType"), "ethernet");
}

TEST_F(VPNManagerEventsTest, NetworkTypeWithoutMonitorIsUnknown) {
  registerManager(/*withMonitor=*/false);
  // Without a monitor, the network type falls back to "unknown".
  EXPECT_EQ(result("getNetworkType"), "unknown");
}

TEST_F(VPNManagerEventsTest, EventsWithoutListenerAreDroppedAndNotReplayed) {
  registerManager();
  monitor->setPath(path(true, false, false, NetworkPath::Status::Satisfied));
  settle();
  Received received;
  listen(VPNManager::kNetworkChannel, received);
  // The path change made before anyone listened is not queued, so a later subscriber receives
  // nothing.
  EXPECT_TRUE(received.events.isEmpty());
}

TEST_F(VPNManagerEventsTest, EventSentJustBeforeCancelDoesNotReachTheGoneListener) {
  // The handler runs on the test scheduler, so send posts the delivery instead of making it at
  // once.
  auto handler = std::make_shared<EventStreamHandler>(scheduler);
  EventChannel hostSide(messenger, QStringLiteral("test/events"));
  hostSide.setStreamHandler(handler);
  EventChannel librarySide(messenger.peer(), QStringLiteral("test/events"));
  std::vector<QVariant> delivered;
  auto subscription = librarySide.receiveBroadcastStream().listen(
      [&delivered](const QVariant& event) { delivered.push_back(event); });
  scheduler.runUntilIdle();
  ASSERT_TRUE(handler->hasListener());

  handler->send(QVariantMap{{"n", 1}});
  handler->onCancel({});  // the listener goes before the posted delivery runs
  scheduler.runUntilIdle();
  // Because the cancel ran ahead of the posted delivery, nothing was delivered.
  EXPECT_TRUE(delivered.empty());

  subscription.cancel();
}

}  // namespace
}  // namespace kivo::testing
