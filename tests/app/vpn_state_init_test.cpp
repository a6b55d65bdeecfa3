// The connection model's start-up: defaults of a first start, stored values read back, the
// order of what the host is asked, the stale-session check and a dispose during start-up.

#include "app/state/catalog/server_catalog.h"
#include "tests/app/vpn_state_fixture.h"
#include "tests/support/held_writes_preferences.h"

namespace kivo {
namespace {

using Reply = FakeVpnBackend::Reply;

// Calls as "method" or, for the shared-settings calls, "method/key".
QStringList callKeys(const FakeVpnBackend& backend) {
  QStringList keys;
  for (const auto& call : backend.calls()) {
    const QString key = call.args.value(QStringLiteral("key")).toString();
    keys << (key.isEmpty() ? call.method : call.method + QLatin1Char('/') + key);
  }
  return keys;
}

TEST_F(VpnStateTest, FirstStartWithEmptyPreferencesUsesTheDefaults) {
  runTask(scheduler, model().init());
  VpnState& s = model();
  ASSERT_TRUE(s.initialized());
  EXPECT_TRUE(s.killSwitch());
  EXPECT_EQ(prefs->getBool(QStringLiteral("kill_switch")), true);
  EXPECT_TRUE(s.ruBypass());
  EXPECT_TRUE(s.aiBypass());
  EXPECT_TRUE(s.adBlock());
  EXPECT_TRUE(s.menuBarEnabled());
  EXPECT_TRUE(s.startOnStartup());
  EXPECT_FALSE(s.debugLogging());
  EXPECT_FALSE(s.manualStop());
  EXPECT_EQ(s.bypassMethod(), "direct");
  EXPECT_EQ(s.selectedServerId(), "nl-amsterdam");
  EXPECT_EQ(s.appLanguage(), "ru");
  EXPECT_EQ(s.bypassDomains(),
            (QStringList{"chatgpt.com", "openai.com", "oaistatic.com", "oaiusercontent.com",
                         "max.ru", "oneme.ru", "okcdn.ru"}));
  // The built-in address is no account: nothing connects on its own.
  EXPECT_FALSE(s.isActivated());
  EXPECT_EQ(backend->callCount(QStringLiteral("startVPN")), 0);
  EXPECT_EQ(s.status(), "Disconnected");
}

TEST_F(VpnStateTest, StoredValuesAreReadInTheirCanonicalForm) {
  prefs->seed(QStringLiteral("app_language"), QStringLiteral("de"));
  prefs->seed(QStringLiteral("bypass_method"), QStringLiteral("vkturn"));
  prefs->seed(QStringLiteral("selected_server"), QStringLiteral("de-frankfurt-grpc"));
  prefs->seed(QStringLiteral("custom_bypass_domains"), QStringList{QStringLiteral("example.org")});
  prefs->seed(QStringLiteral("kill_switch"), false);
  prefs->seed(QStringLiteral("subscription_url"), QStringLiteral("ftp://panel.test/x"));

  runTask(scheduler, model().init());
  VpnState& s = model();
  EXPECT_EQ(s.appLanguage(), "ru");
  EXPECT_EQ(s.bypassMethod(), "direct");
  EXPECT_EQ(prefs->getString(QStringLiteral("bypass_method")), QStringLiteral("direct"));
  EXPECT_EQ(s.selectedServerId(), "nl-amsterdam");
  EXPECT_EQ(prefs->getString(QStringLiteral("selected_server")), QStringLiteral("nl-amsterdam"));
  EXPECT_EQ(s.bypassDomains().size(), 8);
  EXPECT_EQ(s.bypassDomains().last(), "example.org");
  EXPECT_FALSE(s.killSwitch());
  EXPECT_EQ(s.subscriptionUrl(), "");
  EXPECT_FALSE(prefs->containsKey(QStringLiteral("subscription_url")));

  const auto migrated = eventsNamed("bypass_method_retired_migrated");
  ASSERT_EQ(migrated.size(), 1u);
  EXPECT_EQ(migrated[0]["fields"]["from"], "vkturn");
  EXPECT_EQ(migrated[0]["fields"]["to"], "direct");
  const auto rejected = eventsNamed("subscription_url_rejected");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0]["fields"]["scheme"], "ftp");
}

TEST_F(VpnStateTest, StartUpAsksTheHostInOrder) {
  runTask(scheduler, model().init());
  const QStringList mirror{"setSharedDefault/selected_server",  "setSharedDefault/bypass_method",
                           "setSharedDefault/subscription_url", "setSharedDefault/user_name",
                           "setSharedDefault/kill_switch",      "setSharedDefault/manual_stop",
                           "setSharedDefault/ru_bypass",        "setSharedDefault/ad_block",
                           "setSharedDefault/debug_logging"};
  QStringList expected{"setSharedDefault/app_language"};
  expected << mirror;
  expected << "setSharedDefault/allow_test_app_through_vpn"
           << "getNetworkType"
           << "getVPNStatus"
           << "getProtectionState"
           // Reconciliation: the host's copies match, so the legacy keys are read too.
           << "getSharedDefault/bypass_method"
           << "getSharedDefault/selected_server"
           << "getSharedDefault/singbox_config"
           << "getSharedDefault/vk_turn_link"
           << "getSharedDefault/vk_turn_exit_addr"
           << "getSharedDefault/vk_turn_wg_server_pubkey"
           << "getSharedDefault/vk_turn_wg_client_privkey"
           << "getSharedDefault/vk_turn_wg_client_ip"
           // No stored catalog: the host's engine configuration is tried.
           << "getSharedDefault/singbox_config"
           << "setStartOnStartup";
  EXPECT_EQ(callKeys(*backend), expected);
  EXPECT_EQ(backend->sharedDefaults["kill_switch"], "true");
  EXPECT_EQ(backend->sharedDefaults["allow_test_app_through_vpn"], "false");
}

// The start-up check of the host's leftover engine state asks its reads in two groups, each
// sent at once: the copies of the choices, then the legacy keys once those copies match.
TEST_F(VpnStateTest, TheLeftoverStateIsReadInTwoGroups) {
  backend->setReply(QStringLiteral("getSharedDefault/bypass_method"), Reply::of(QString(), 1000));
  backend->setReply(QStringLiteral("getSharedDefault/vk_turn_link"), Reply::of(QString(), 1000));
  auto init = observeTask(model().init());
  scheduler.runUntilIdle();
  const auto reads = [&] { return backend->callCount(QStringLiteral("getSharedDefault")); };
  EXPECT_EQ(reads(), 3);  // bypass_method, selected_server, singbox_config
  scheduler.advance(1000);
  EXPECT_EQ(reads(), 8);  // and the five legacy keys
  driveUntilDone(scheduler, init, 60'000);
  EXPECT_TRUE(model().initialized());
}

// The login item the host writes and syncs on its worker does not hold up the end of start-up:
// its answer, a refusal or a failure, is reported when it comes.
class LoginItemAtStartUpTest : public VpnStateTest {
 protected:
  void expectReportedAfterStartUp(const Reply& reply, bool logged) {
    backend->setReply(QStringLiteral("setStartOnStartup"), reply);
    auto init = observeTask(model().init());
    scheduler.runUntilIdle();
    ASSERT_TRUE(init.isDone()) << "start-up waited for the login item";
    EXPECT_TRUE(model().initialized());
    EXPECT_TRUE(eventsNamed("start_on_startup_native_failed").empty());
    scheduler.advance(1000);
    scheduler.runUntilIdle();
    const auto failed = eventsNamed("start_on_startup_native_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed.back()["fields"]["source"], "init");
    EXPECT_EQ(logLines()
                  .join(QLatin1Char('\n'))
                  .contains(QStringLiteral("start-on-startup apply failed")),
              logged);
  }
};

TEST_F(LoginItemAtStartUpTest, ARefusalIsReportedWhenItComes) {
  expectReportedAfterStartUp(Reply::of(false, 1000), /*logged=*/false);
}

TEST_F(LoginItemAtStartUpTest, AFailureIsReportedAndLoggedWhenItComes) {
  expectReportedAfterStartUp(Reply::failure(Exception(QStringLiteral("worker gone")), 1000),
                             /*logged=*/true);
}

// Start-up's own preference writes (a first start stores the kill switch's default and the
// one-time reset's mark) do not hold up the host's copies of the settings: those are written
// while the preference writes land. Start-up goes no further until they have landed.
TEST_F(VpnStateTest, StartUpWritesTheHostsCopiesWhileItsPreferenceWritesLand) {
  auto store = std::make_shared<HeldWritesPreferences>(scheduler);
  modelPreferences = store;
  auto init = observeTask(model().init());
  scheduler.runUntilIdle();

  EXPECT_EQ(store->heldKeys(), (QStringList{"kill_switch", "dns_tunnel_enabled", "vk_turn_link",
                                            "migration_reset_defaults_20260414_grpc"}));
  EXPECT_EQ(store->getBool(QStringLiteral("kill_switch")), true);
  const QStringList asked = callKeys(*backend);
  EXPECT_EQ(asked.size(), 10);
  EXPECT_EQ(asked.value(9), "setSharedDefault/debug_logging");
  EXPECT_EQ(backend->sharedDefaults["kill_switch"], "true");
  EXPECT_FALSE(init.isDone());

  store->land();
  driveUntilDone(scheduler, init, 60'000);
  ASSERT_TRUE(init.hasValue()) << init.errorText().toStdString();
  EXPECT_TRUE(model().initialized());
  EXPECT_EQ(backend->callCount(QStringLiteral("getNetworkType")), 1);
}

// A preference write of start-up that fails still ends the start with its error, before the
// host is asked anything beyond its copies of the settings.
TEST_F(VpnStateTest, APreferenceWriteThatFailsEndsTheStart) {
  auto store = std::make_shared<HeldWritesPreferences>(scheduler);
  modelPreferences = store;
  auto init = observeTask(model().init());
  scheduler.runUntilIdle();
  store->land(QStringLiteral("disk full"));
  scheduler.runUntilIdle();

  ASSERT_TRUE(init.isDone());
  EXPECT_EQ(init.errorText(), "Exception: disk full");
  EXPECT_FALSE(model().initialized());
  EXPECT_EQ(backend->callCount(QStringLiteral("getNetworkType")), 0);
  EXPECT_EQ(backend->callCount(QStringLiteral("getVPNStatus")), 0);
}

TEST_F(VpnStateTest, ReconciliationClearsRuntimeStateOnlyWhenStale) {
  struct Case {
    const char* name;
    QString hostStatus;
    std::map<QString, QString> shared;
    bool cleared;
  };
  const QString staleConfig = QStringLiteral(
      R"({"outbounds":[{"type":"selector","tag":"select","outbounds":["nl-amsterdam","de-1"],)"
      R"("default":"de-1"}]})");
  const Case cases[] = {
      {"clean", QStringLiteral("Stopped"), {}, false},
      {"stale config",
       QStringLiteral("Stopped"),
       {{QStringLiteral("singbox_config"), staleConfig}},
       true},
      {"legacy payload",
       QStringLiteral("Stopped"),
       {{QStringLiteral("vk_turn_wg_client_ip"), QStringLiteral("10.0.0.2")}},
       true},
      {"tunnel up",
       QStringLiteral("Started"),
       {{QStringLiteral("singbox_config"), staleConfig}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state.reset();
    backend = std::make_shared<FakeVpnBackend>(scheduler);
    backend->sharedDefaults = c.shared;
    backend->setReply(QStringLiteral("getVPNStatus"), Reply::of(c.hostStatus));
    backend->setReply(QStringLiteral("getLastError"), Reply::of(QString()));
    runTask(scheduler, model().init());
    EXPECT_EQ(backend->callCount(QStringLiteral("clearRuntimeState")), c.cleared ? 1 : 0);
    if (c.cleared) {
      // The mirror is written again after the clean-up.
      const QStringList keys = callKeys(*backend);
      EXPECT_GT(keys.lastIndexOf(QStringLiteral("setSharedDefault/selected_server")),
                keys.indexOf(QStringLiteral("clearRuntimeState")));
    }
    model().dispose();
  }
}

// A stored catalog or stored host configuration with a field of the wrong type is as damaged as
// one that is not JSON: each restore reports it as such and start-up goes on without it.
TEST_F(VpnStateTest, StoredCatalogsWithAFieldOfTheWrongTypeAreReportedAsDamaged) {
  activate();
  prefs->seed(catalog::_serverCatalogKey(kSubscriptionUrl),
              QStringLiteral(R"({"selector_tag": 5, "servers": []})"));
  backend->sharedDefaults[QStringLiteral("singbox_config")] = QStringLiteral(
      R"({"outbounds": [{"type": "selector", "tag": "select", "outbounds": "nl-amsterdam"}]})");

  runTask(scheduler, model().init(), 60'000);
  ASSERT_TRUE(model().initialized());

  const QStringList lines = logLines();
  EXPECT_TRUE(
      lines.contains(QStringLiteral("persisted server catalog restore failed: "
                                    "FormatException: Persisted server catalog: a value "
                                    "has the wrong type")))
      << lines.join('\n').toStdString();
  EXPECT_TRUE(
      lines.contains(QStringLiteral("native server catalog restore failed: "
                                    "FormatException: Native config payload: a value has "
                                    "the wrong type")))
      << lines.join('\n').toStdString();
  const auto failures = eventsNamed("server_catalog_restore_failed");
  std::vector<std::pair<std::string, std::string>> reported;
  for (const Json& failure : failures) {
    if (failure["level"] != "error") continue;  // the exception reports
    reported.emplace_back(failure["fields"]["source"].get<std::string>(),
                          failure["fields"]["error_type"].get<std::string>());
  }
  EXPECT_EQ(reported, (std::vector<std::pair<std::string, std::string>>{
                          {"prefs", "FormatException"}, {"native_config", "FormatException"}}));
  EXPECT_EQ(model().selectedServerId(), "nl-amsterdam");
}

TEST_F(VpnStateTest, StaleSessionIsKeptWhenTheProviderAnswersPong) {
  backend->setReply(QStringLiteral("getVPNStatus"), Reply::of(QStringLiteral("Started")));
  backend->setReply(QStringLiteral("getLastError"), Reply::of(QStringLiteral("old crash")));
  backend->setReply(QStringLiteral("pingNE"), Reply::of(QStringLiteral("pong 42"), 2900));
  runTask(scheduler, model().init());
  EXPECT_EQ(model().status(), "Connected");
  EXPECT_EQ(backend->callCount(QStringLiteral("stopVPN")), 0);
  EXPECT_TRUE(logLines().contains(QStringLiteral("NE still alive, ignoring stale error file")));
}

TEST_F(VpnStateTest, StaleSessionWithoutReplyInThreeSecondsIsStopped) {
  backend->autoStatus = true;
  backend->setReply(QStringLiteral("getVPNStatus"), Reply::of(QStringLiteral("Started")));
  backend->setReply(QStringLiteral("getLastError"), Reply::of(QStringLiteral("old crash")));
  backend->setReply(QStringLiteral("pingNE"), Reply::never());
  auto init = observeTask(model().init());
  scheduler.runUntilIdle();
  scheduler.advance(2999);
  EXPECT_EQ(backend->callCount(QStringLiteral("stopVPN")), 0);
  driveUntilDone(scheduler, init);

  EXPECT_EQ(backend->callCount(QStringLiteral("stopVPN")), 1);
  EXPECT_EQ(model().status(), "Disconnected");
  EXPECT_EQ(model().statusCode(), 0);
  EXPECT_EQ(model().error(), QStringLiteral("Previous VPN session ended. Please reconnect."));
  // The model's own stop is not a manual stop.
  EXPECT_FALSE(model().manualStop());
  // The drop's own last-error read belongs to a superseded attempt and stays quiet.
  scheduler.advance(5000);
  EXPECT_EQ(model().error(), QStringLiteral("Previous VPN session ended. Please reconnect."));
}

TEST_F(VpnStateTest, InitStopsWhenTheModelIsDisposedMeanwhile) {
  backend->setReply(QStringLiteral("getVPNStatus"), Reply::of(QStringLiteral("Stopped"), 1000));
  auto init = observeTask(model().init());
  scheduler.runUntilIdle();
  scheduler.advance(500);
  ASSERT_EQ(backend->calls().back().method, "getVPNStatus");
  const size_t callsBefore = backend->calls().size();
  model().dispose();
  scheduler.advance(10'000);

  EXPECT_TRUE(init.isDone());
  EXPECT_FALSE(model().initialized());
  EXPECT_EQ(backend->calls().size(), callsBefore);
  EXPECT_TRUE(backend->disposed);
}

}  // namespace
}  // namespace kivo
