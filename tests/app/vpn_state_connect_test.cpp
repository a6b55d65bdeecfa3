// Connect and disconnect: the direct and xhttp sequences, failures shown as error text, a user
// Off at each phase, the manual stop persisted before the stop, the bounded wait for the stopped
// status, and disconnects that meet other disconnects or connects.

#include <QJsonDocument>
#include <functional>

#include "app/state/catalog/server_catalog.h"
#include "tests/app/vpn_state_fixture.h"

namespace kivo {
namespace {

using Reply = FakeVpnBackend::Reply;
using Json = nlohmann::ordered_json;

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST_F(VpnStateTest, DirectConnectThenDisconnect) {
  activate();
  startModel();
  run(model().connect());
  scheduler.runUntilIdle();

  EXPECT_EQ(model().status(), "Connected");
  EXPECT_EQ(model().statusCode(), 2);
  EXPECT_EQ(model().error(), std::nullopt);
  EXPECT_EQ(model().method(), "vless_reality");
  // The user's connect clears the manual stop first.
  EXPECT_EQ(backend->callNames().mid(0, 4),
            (QStringList{"setSharedDefault", "getNetworkType", "saveConfig", "startVPN"}));
  const auto& calls = backend->calls();
  EXPECT_EQ(calls[0].args.value("value"), QVariant(QStringLiteral("false")));
  const Json saved = Json::parse(calls[2].args.value("config").toString().toStdString());
  EXPECT_EQ(saved["route"]["rules"][0]["action"], "hijack-dns");
  EXPECT_EQ(saved["outbounds"][0]["default"], "nl-amsterdam");
  EXPECT_EQ(calls[3].args.value("killSwitch"), QVariant(true));
  EXPECT_EQ(calls[3].args.value("mode"), QVariant(QStringLiteral("singbox")));
  EXPECT_EQ(subscriptions->fetched, QStringList{kSubscriptionUrl});
  EXPECT_TRUE(prefs->getString(QStringLiteral("applied_settings_fingerprint")).has_value());
  EXPECT_EQ(model().selectableServersForCurrentMethod().size(), 2u);

  const auto fetched = eventsNamed("config_fetched");
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0]["fields"]["source"], "network");
  EXPECT_EQ(fetched[0]["fields"]["config_version"], "legacy");
  auto names = eventNames();
  for (const char* name : {"connect_requested", "vpn_start_requested", "tunnel_established"}) {
    EXPECT_TRUE(contains(names, name)) << name;
  }

  // The manual stop is on the host before it is asked to stop.
  std::optional<bool> storedAtStop;
  QString sharedAtStop;
  backend->onCall = [&](const FakeVpnBackend::Call& call) {
    if (call.method != QLatin1String("stopVPN")) return;
    storedAtStop = prefs->getBool(QStringLiteral("manual_stop"));
    sharedAtStop = backend->sharedDefaults[QStringLiteral("manual_stop")];
  };
  backend->clearCalls();
  auto stopping = observeTask(model().disconnect());
  scheduler.runUntilIdle();
  // The host's "Stopped" ends the wait at once.
  EXPECT_TRUE(stopping.isDone());
  scheduler.advance(2000);

  EXPECT_EQ(model().status(), "Disconnected");
  EXPECT_EQ(model().statusCode(), 0);
  EXPECT_TRUE(model().manualStop());
  EXPECT_EQ(storedAtStop, true);
  EXPECT_EQ(sharedAtStop, "true");
  EXPECT_EQ(backend->callCount(QStringLiteral("stopVPN")), 1);
  names = eventNames();
  EXPECT_TRUE(contains(names, "disconnect_requested"));
  EXPECT_FALSE(contains(names, "vpn_error_read"));
  const auto interrupted = eventsNamed("connection_interrupted");
  ASSERT_EQ(interrupted.size(), 1u);
  EXPECT_EQ(interrupted[0]["fields"]["disconnect_reason"], "userInitiated");
  EXPECT_EQ(interrupted[0]["fields"]["planned"], true);
}

// Values of the wrong type that the structural checks let through end the connect in the
// builders; the user sees a configuration error, not the JSON library's text.
// The catalog the document brings is read, and the configuration the host receives is patched or
// built, checked and written out, by the worker: with the worker's work held, the connect waits
// before anything reaches the host.
class WorkerBuildTest : public VpnStateTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(WorkerBuildTest, TheConfigurationIsBuiltOnTheWorker) {
  HeldWorker held(scheduler);
  worker = held.worker();
  activate();
  prefs->seed(QStringLiteral("bypass_method"), QString::fromLatin1(GetParam()));
  startModel();
  auto connecting = observeTask(model().connect());
  int released = 0;
  for (int round = 0; round < 10 && !connecting.isDone(); ++round) {
    for (int step = 0; step < 100 && held.pending() == 0 && !connecting.isDone(); ++step) {
      scheduler.advance(10);
    }
    if (held.pending() == 0) break;
    EXPECT_EQ(backend->callCount(QStringLiteral("saveConfig")), 0);
    EXPECT_FALSE(
        backend->sharedWrites().join(QLatin1Char(' ')).contains(QStringLiteral("xray_config")));
    EXPECT_EQ(backend->callCount(QStringLiteral("startVPN")), 0);
    held.runAll();
    ++released;
  }
  EXPECT_GE(released, 2) << "the catalog and the build each wait for the worker";
  driveUntilDone(scheduler, connecting);
  // The built configuration went to the host and the tunnel was started on it.
  EXPECT_EQ(backend->callCount(QStringLiteral("saveConfig")) +
                int(backend->sharedWrites().filter(QStringLiteral("xray_config=")).size()),
            1);
  EXPECT_EQ(backend->callCount(QStringLiteral("startVPN")), 1);
}

INSTANTIATE_TEST_SUITE_P(Methods, WorkerBuildTest, ::testing::Values("direct", "xhttp"));

TEST_F(VpnStateTest, ValueOfTheWrongTypeInTheDocumentFailsAsAnInvalidConfig) {
  const struct {
    const char* name;
    const char* path;
    Json value;
  } cases[] = {
      {"dns rules as text", "/dns/rules", "proxy-dns"},
  };
  const Json original = subscriptions->documents[kSubscriptionUrl];
  activate();
  startModel();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json document = original;
    document[Json::json_pointer(c.path)] = c.value;
    subscriptions->documents[kSubscriptionUrl] = document;
    backend->clearCalls();
    run(model().connect());
    ASSERT_TRUE(model().error().has_value());
    EXPECT_TRUE(
        model().error()->startsWith(QStringLiteral("Exception: Invalid subscription config: ")))
        << model().error()->toStdString();
    EXPECT_FALSE(model().error()->contains(QStringLiteral("json.exception")));
    EXPECT_EQ(model().status(), "Disconnected");
    EXPECT_EQ(backend->callCount(QStringLiteral("saveConfig")), 0);
    EXPECT_EQ(backend->callCount(QStringLiteral("startVPN")), 0);
  }
}

struct FailureCase {
  const char* name;
  std::function<void(FakeVpnBackend&, InMemoryPreferences&)> setup;
  const char* error;
  const char* phase;
  const char* errorType;
  const char* reason;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class VpnStateFailureTest : public VpnStateTest,
                            public ::testing::WithParamInterface<FailureCase> {};

TEST_P(VpnStateFailureTest, FailedAttemptEndsAsErrorText) {
  const FailureCase& c = GetParam();
  activate();
  c.setup(*backend, *prefs);
  startModel();
  run(model().connect());

  EXPECT_EQ(model().error(), QString::fromUtf8(c.error));
  EXPECT_EQ(model().status(), "Disconnected");
  EXPECT_EQ(model().statusCode(), 0);
  EXPECT_FALSE(VpnStateTestAccess::connecting(model()));
  const auto failed = eventsNamed("connect_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["fields"]["phase"], c.phase);
  EXPECT_EQ(failed[0]["fields"]["error_type"], c.errorType);
  EXPECT_EQ(failed[0]["fields"]["reason"], c.reason);
  EXPECT_EQ(failed[0]["message"], c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Connect, VpnStateFailureTest,
    ::testing::Values(
        FailureCase{"NoAccount",
                    [](FakeVpnBackend&, InMemoryPreferences& prefs) {
                      prefs.seed(QStringLiteral("subscription_url"), QString());
                    },
                    "Exception: No subscription configured. Activate the app before connecting.",
                    "pre_check", "Exception", "unknown"},
        FailureCase{"SaveRefused",
                    [](FakeVpnBackend& backend, InMemoryPreferences&) {
                      backend.setReply(QStringLiteral("saveConfig"), Reply::of(false));
                      backend.setReply(QStringLiteral("getLastError"),
                                       Reply::of(QStringLiteral("disk full")));
                    },
                    "Exception: Failed to save VPN configuration: disk full", "save_config",
                    "Exception", "unknown"},
        FailureCase{"StartAnsweredFalse",
                    [](FakeVpnBackend& backend, InMemoryPreferences&) {
                      backend.setReply(QStringLiteral("startVPN"), Reply::of(false));
                    },
                    "Exception: Failed to start VPN tunnel", "start_vpn", "Exception", "unknown"},
        FailureCase{"StartRefusedByHost",
                    [](FakeVpnBackend& backend, InMemoryPreferences&) {
                      backend.setReply(
                          QStringLiteral("startVPN"),
                          Reply::failure(TextFailure(QStringLiteral("Network unreachable"))));
                    },
                    "Network unreachable", "start_vpn", "PlatformException", "network"},
        FailureCase{"StartTimedOut",
                    [](FakeVpnBackend& backend, InMemoryPreferences&) {
                      backend.setReply(
                          QStringLiteral("startVPN"),
                          Reply::failure(
                              TimeoutException(45000, QStringLiteral("startVPN timed out")),
                              45000));
                    },
                    "TimeoutException after 0:00:45.000000: startVPN timed out", "start_vpn",
                    "TimeoutException", "timeout"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(VpnStateTest, XhttpWritesTheThreeSharedSettingsAndFailsWhenOneIsRefused) {
  activate();
  prefs->seed(QStringLiteral("bypass_method"), QStringLiteral("xhttp"));
  backend->setReply(QStringLiteral("setSharedDefault/xray_config"), Reply::of(false));
  startModel();
  run(model().connect());

  // Starting now would run the provider on a stale configuration.
  EXPECT_EQ(model().error(), QStringLiteral("Exception: Failed to save VPN configuration"));
  EXPECT_EQ(backend->callCount(QStringLiteral("startVPN")), 0);
  EXPECT_EQ(eventsNamed("connect_failed").at(0)["fields"]["phase"], "save_config");

  backend->setReply(QStringLiteral("setSharedDefault/xray_config"), Reply::of(true));
  // The guard forwards, so the startup proof goes straight to its probe.
  backend->protectionState = VpnProtectionSnapshot::fromMap(
      QVariantMap{{"enabled", true}, {"enforced", true}, {"blocked", false}});
  backend->clearCalls();
  run(model().connect());
  scheduler.runUntilIdle();
  EXPECT_EQ(model().status(), "Connected");
  EXPECT_EQ(model().method(), "xhttp");
  EXPECT_EQ(subscriptions->fetched.last(), kXhttpUrl);
  QStringList keys;
  for (const auto& call : backend->calls()) {
    const QString key = call.args.value("key").toString();
    if (call.method == QLatin1String("setSharedDefault") && key != QLatin1String("manual_stop")) {
      keys << key;
    }
    if (call.method == QLatin1String("startVPN")) {
      keys << QStringLiteral("startVPN:") + call.args.value("mode").toString();
    }
  }
  EXPECT_EQ(keys.mid(0, 4), (QStringList{"xray_config", "xray_selected_outbound_tag",
                                         "xray_server_id", "startVPN:xhttp"}));
  EXPECT_EQ(backend->sharedDefaults["xray_selected_outbound_tag"], "xhttp-nl-out");
  EXPECT_EQ(backend->sharedDefaults["xray_server_id"], "nl-amsterdam");
}

TEST_F(VpnStateTest, UserOffDuringSaveConfigEndsTheConnectWithoutStoppingAnEngine) {
  activate();
  startModel();
  backend->setReply(QStringLiteral("saveConfig"), Reply::of(true, 500));
  auto connecting = observeTask(model().connect());
  scheduler.advance(100);
  ASSERT_EQ(backend->calls().back().method, "saveConfig");
  auto stopping = observeTask(model().disconnect());
  driveUntilDone(scheduler, connecting);
  driveUntilDone(scheduler, stopping);

  EXPECT_EQ(backend->callCount(QStringLiteral("startVPN")), 0);
  EXPECT_EQ(backend->callCount(QStringLiteral("stopVPN")), 1);  // the disconnect's own
  EXPECT_EQ(model().status(), "Disconnected");
  EXPECT_EQ(model().error(), std::nullopt);
  const auto canceled = eventsNamed("connect_canceled_by_user_disconnect");
  ASSERT_EQ(canceled.size(), 1u);
  EXPECT_EQ(canceled[0]["fields"]["connect_phase"], "save_config");
  EXPECT_TRUE(eventsNamed("connect_failed").empty());
}

// A start that fails after the user's Off may still have brought its engine up at the host (a
// time-out only stops waiting): the cancel stops it, whichever engine the method runs.
class UserOffDuringAFailingStartTest : public VpnStateTest,
                                       public ::testing::WithParamInterface<const char*> {};

TEST_P(UserOffDuringAFailingStartTest, StopsTheEngineOnceTheStartHasFailed) {
  activate();
  prefs->seed(QStringLiteral("bypass_method"), QString::fromLatin1(GetParam()));
  startModel();
  backend->setReply(
      QStringLiteral("startVPN"),
      Reply::failure(TimeoutException(45000, QStringLiteral("startVPN timed out")), 5'000));
  auto connecting = observeTask(model().connect());
  scheduler.advance(100);
  ASSERT_EQ(backend->calls().back().method, "startVPN");
  const qint64 startAnswers = backend->calls().back().at + 5'000;
  auto stopping = observeTask(model().disconnect());
  driveUntilDone(scheduler, connecting);
  driveUntilDone(scheduler, stopping);
  scheduler.runUntilIdle();

  int stopsAfterTheFailure = 0;
  for (const auto& call : backend->calls()) {
    if (call.method == QLatin1String("stopVPN") && call.at >= startAnswers) ++stopsAfterTheFailure;
  }
  EXPECT_EQ(stopsAfterTheFailure, 1);
  EXPECT_EQ(model().status(), "Disconnected");
  EXPECT_EQ(eventsNamed("connect_canceled_by_user_disconnect").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Methods, UserOffDuringAFailingStartTest,
                         ::testing::Values("direct", "xhttp"));

TEST_F(VpnStateTest, UserOffDuringASuccessfulStartStopsTheEngine) {
  activate();
  startModel();
  backend->setReply(QStringLiteral("startVPN"), Reply::of(true, 500));
  auto connecting = observeTask(model().connect());
  scheduler.advance(100);
  ASSERT_EQ(backend->calls().back().method, "startVPN");
  auto stopping = observeTask(model().disconnect());
  driveUntilDone(scheduler, connecting);
  driveUntilDone(scheduler, stopping);
  scheduler.runUntilIdle();

  EXPECT_EQ(backend->callCount(QStringLiteral("stopVPN")), 2);  // the disconnect's and the cancel's
  EXPECT_EQ(model().status(), "Disconnected");
  const auto canceled = eventsNamed("connect_canceled_by_user_disconnect");
  ASSERT_EQ(canceled.size(), 1u);
  EXPECT_EQ(canceled[0]["fields"]["connect_phase"], "start_vpn");
}

// A start that ended without a tunnel may still bring one up: the host did not answer it in time,
// or refused it after the configuration was saved (with the kill switch on, the host's own rule
// starts the saved configuration later). A choice the user makes meanwhile (another method or
// server, an Off) gives that start up: it is stopped, and a tunnel that comes up for it later is
// stopped too instead of being taken as the user's connection. With nothing chosen since, the
// late tunnel is what the user asked for.
struct LateStartCase {
  const char* name;
  std::function<QCoro::Task<void>(VpnState&)> choose;
  bool taken;
};

class VpnStateLateStartTest
    : public VpnStateTest,
      public ::testing::WithParamInterface<std::tuple<LateStartCase, bool>> {};

TEST_P(VpnStateLateStartTest, ALateTunnelIsTheUsersOnlyWhileItsChoiceStands) {
  const auto& [choice, refused] = GetParam();
  subscriptions->documents[kSubscriptionUrl]["available_methods"] =
      Json::array({"direct", "xhttp"});
  activate();
  startModel();
  backend->queueReply(
      QStringLiteral("startVPN"),
      refused
          ? Reply::failure(TextFailure(QStringLiteral("VPN provider is unavailable.")), 200)
          : Reply::failure(TimeoutException(45'000, QStringLiteral("startVPN timed out")), 45'000));
  run(model().connect());
  ASSERT_EQ(model().statusCode(), 0);
  const qint64 ended = scheduler.now();
  if (choice.choose) run(choice.choose(model()));
  scheduler.runUntilIdle();
  const auto stopsSince = [this](qint64 since) {
    int stops = 0;
    for (const auto& call : backend->calls()) {
      if (call.method == QLatin1String("stopVPN") && call.at >= since) ++stops;
    }
    return stops;
  };
  EXPECT_EQ(stopsSince(ended) > 0, !choice.taken) << "the given-up start is stopped";

  scheduler.advance(5'000);
  const qint64 cameUp = scheduler.now();
  backend->pushStatus(QStringLiteral("Connecting"), 1);
  backend->pushStatus(QStringLiteral("Started"), 2);
  scheduler.runUntilIdle();
  scheduler.advance(5'000);

  if (choice.taken) {
    EXPECT_EQ(model().status(), "Connected");
    EXPECT_EQ(eventsNamed("tunnel_established").size(), 1u);
    EXPECT_EQ(stopsSince(cameUp), 0);
    return;
  }
  EXPECT_EQ(model().status(), "Disconnected");
  EXPECT_EQ(model().statusCode(), 0);
  EXPECT_GE(stopsSince(cameUp), 1) << "the late tunnel is stopped";
  EXPECT_TRUE(eventsNamed("tunnel_established").empty());
  EXPECT_TRUE(eventsNamed("connection_interrupted").empty());
  EXPECT_FALSE(model().autoReconnectPending());
}

INSTANTIATE_TEST_SUITE_P(
    Connect, VpnStateLateStartTest,
    ::testing::Combine(
        ::testing::Values(LateStartCase{"NothingChosenSince", nullptr, true},
                          LateStartCase{"MethodChosen",
                                        [](VpnState& model) {
                                          return model.switchMethod(QStringLiteral("xhttp"));
                                        },
                                        false},
                          LateStartCase{"ServerChosen",
                                        [](VpnState& model) {
                                          return model.selectServer(QStringLiteral("de-frankfurt"));
                                        },
                                        false},
                          LateStartCase{"SwitchedOff",
                                        [](VpnState& model) { return model.disconnect(); }, false}),
        ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<LateStartCase, bool>>& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) ? "AfterARefusedStart" : "AfterAnUnansweredStart");
    });

// With the kill switch on, the host answers the stop of a given-up start with its blocking pause
// ("Stopped" while reasserting): the host holding traffic back, not that start's tunnel. Stopping
// it again would be answered with the pause again, for ever; a tunnel that does come up later is
// still stopped.
TEST_F(VpnStateTest, TheKillSwitchsPauseAfterAGivenUpStartIsNotStoppedAgain) {
  activate();
  startModel();
  backend->queueReply(
      QStringLiteral("startVPN"),
      Reply::failure(TextFailure(QStringLiteral("VPN provider is unavailable.")), 200));
  run(model().connect());
  ASSERT_EQ(model().statusCode(), 0);
  int stops = 0;
  backend->onCall = [&](const FakeVpnBackend::Call& call) {
    if (call.method != QLatin1String("stopVPN")) return;
    // Bounded, so that a model that keeps stopping ends the test instead of spinning.
    if (++stops < 20) {
      scheduler.after(10, [&] { backend->pushStatus(QStringLiteral("Stopped"), 0, true); });
    }
  };
  run(model().selectServer(QStringLiteral("de-frankfurt")));
  scheduler.runUntilIdle();
  const int stopsForTheChoice = stops;
  EXPECT_GE(stopsForTheChoice, 1);

  backend->pushStatus(QStringLiteral("Stopped"), 0, true);
  scheduler.runUntilIdle();
  scheduler.advance(5'000);
  EXPECT_EQ(stops, stopsForTheChoice) << "the pause is not stopped";
  EXPECT_EQ(model().statusCode(), 0);

  backend->pushStatus(QStringLiteral("Started"), 2);
  scheduler.runUntilIdle();
  scheduler.advance(5'000);
  EXPECT_EQ(stops, stopsForTheChoice + 1) << "a tunnel that comes up is stopped once";
  EXPECT_EQ(model().statusCode(), 0);
  EXPECT_TRUE(eventsNamed("tunnel_established").empty());
}

TEST_F(VpnStateTest, OffThenOnWhileAConnectRunsEndsConnected) {
  activate();
  startModel();
  backend->setReply(QStringLiteral("saveConfig"), Reply::of(true, 500));
  auto first = observeTask(model().connect());
  scheduler.advance(100);
  auto off = observeTask(model().disconnect());
  auto on = observeTask(model().connect());
  driveUntilDone(scheduler, first);
  driveUntilDone(scheduler, off);
  driveUntilDone(scheduler, on);
  scheduler.runUntilIdle();

  EXPECT_EQ(model().status(), "Connected");
  EXPECT_FALSE(model().manualStop());
  EXPECT_EQ(prefs->getBool(QStringLiteral("manual_stop")), false);
  EXPECT_EQ(backend->sharedDefaults["manual_stop"], "false");
  EXPECT_EQ(backend->callCount(QStringLiteral("startVPN")), 1);
}

// What the host read in "manual_stop" at each stop it was asked for, in order.
std::shared_ptr<QStringList> recordManualStopAtEachStop(FakeVpnBackend& backend) {
  auto seen = std::make_shared<QStringList>();
  backend.onCall = [&backend, seen](const FakeVpnBackend::Call& call) {
    if (call.method == QLatin1String("stopVPN")) {
      *seen << backend.sharedDefaults[QStringLiteral("manual_stop")];
    }
  };
  return seen;
}

TEST_F(VpnStateTest, UserOffJoiningTheModelsOwnStopStopsTheTunnelForReal) {
  activate();
  startModel();
  connectNow();
  const auto manualStopAtEachStop = recordManualStopAtEachStop(*backend);
  backend->queueReply(QStringLiteral("stopVPN"), Reply::of(true, 500));
  auto restartStop = observeTask(model().disconnect(VpnState::DisconnectOptions::bySystem()));
  scheduler.advance(100);
  auto userStop = observeTask(model().disconnect());
  driveUntilDone(scheduler, restartStop);
  driveUntilDone(scheduler, userStop);

  // The first stop ran with the manual stop off (the host holds the tunnel in blocking); the
  // user's Off asks again once "manual_stop" is on the host.
  EXPECT_EQ(*manualStopAtEachStop, (QStringList{"false", "true"}));
  EXPECT_EQ(model().status(), "Disconnected");
  EXPECT_TRUE(model().manualStop());
}

// The user's Off, refused while a kill-switch change ran, went to the host again once the change
// ended, after an On had cleared the off (the On waits for that stop): the host read
// "manual_stop" false and only held the tunnel. A second Off joining that stop asks again once the
// off is back on the host.
TEST_F(VpnStateTest, UserOffJoiningAStopSentAfterAnOnClearedTheOffStopsForReal) {
  activate();
  startModel();
  connectNow();
  const auto manualStopAtEachStop = recordManualStopAtEachStop(*backend);
  backend->setReply(QStringLiteral("setKillSwitch"), Reply::of(true, 1'000));
  auto change = observeTask(model().setKillSwitch(true));
  scheduler.advance(50);
  backend->queueReply(QStringLiteral("stopVPN"), Reply::of(false));
  backend->queueReply(QStringLiteral("stopVPN"), Reply::of(true, 500));
  auto firstOff = observeTask(model().disconnect());
  scheduler.advance(100);
  auto on = observeTask(model().connect());
  scheduler.advance(1'000);
  ASSERT_EQ(*manualStopAtEachStop, (QStringList{"true", "false"}));
  auto secondOff = observeTask(model().disconnect());
  driveUntilDone(scheduler, change);
  driveUntilDone(scheduler, firstOff);
  driveUntilDone(scheduler, on);
  driveUntilDone(scheduler, secondOff);

  EXPECT_EQ(*manualStopAtEachStop, (QStringList{"true", "false", "true"}));
  EXPECT_EQ(model().status(), "Disconnected");
  EXPECT_TRUE(model().manualStop());
}

// The host refused the start, yet reports a tunnel up (one its on-demand rule brought back): the
// model stops it rather than show Disconnected beside it, and the start's failure stays the error
// shown whatever the stop answers. Without such a report nothing is stopped.
struct RefusedStartCase {
  const char* name;
  bool hostReportsUp;
  std::optional<Reply> stop;
  int stops;
};
void PrintTo(const RefusedStartCase& c, std::ostream* os) { *os << c.name; }

class RefusedStartTest : public VpnStateTest,
                         public ::testing::WithParamInterface<RefusedStartCase> {};

TEST_P(RefusedStartTest, ATunnelTheHostReportsUpIsStopped) {
  const RefusedStartCase& c = GetParam();
  activate();
  startModel();
  backend->setReply(QStringLiteral("startVPN"),
                    Reply::failure(TextFailure(QStringLiteral("Disk full.")), 200));
  if (c.stop) backend->setReply(QStringLiteral("stopVPN"), *c.stop);
  backend->onCall = [&](const FakeVpnBackend::Call& call) {
    if (c.hostReportsUp && call.method == QLatin1String("startVPN")) {
      scheduler.post([this] { backend->pushStatus(QStringLiteral("Started"), 2); });
    }
  };
  run(model().connect());
  scheduler.runUntilIdle();

  EXPECT_EQ(backend->callCount(QStringLiteral("stopVPN")), c.stops);
  EXPECT_EQ(model().status(), "Disconnected");
  EXPECT_EQ(model().error(), "Disk full.");
  EXPECT_EQ(eventsNamed("connect_failed").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedStartTest,
    ::testing::Values(RefusedStartCase{"NothingReported", false, std::nullopt, 0},
                      RefusedStartCase{"UpAndStopped", true, Reply::of(true), 1},
                      RefusedStartCase{"UpAndTheStopAnswersFalse", true, Reply::of(false), 1},
                      RefusedStartCase{"UpAndTheStopFails", true,
                                       Reply::failure(TextFailure(QStringLiteral("Stop failed"))),
                                       1}),
    [](const ::testing::TestParamInfo<RefusedStartCase>& info) {
      return std::string(info.param.name);
    });

TEST_F(VpnStateTest, TwoUserOffsShareOneStop) {
  activate();
  startModel();
  connectNow();
  backend->setReply(QStringLiteral("stopVPN"), Reply::of(true, 300));
  auto first = observeTask(model().disconnect());
  scheduler.advance(50);
  auto second = observeTask(model().disconnect());
  driveUntilDone(scheduler, first);
  driveUntilDone(scheduler, second);

  EXPECT_EQ(backend->callCount(QStringLiteral("stopVPN")), 1);
  EXPECT_EQ(model().status(), "Disconnected");
  EXPECT_FALSE(VpnStateTestAccess::disconnectInFlight(model()));
}

TEST_F(VpnStateTest, StopThatIsNeverReportedIsForcedAfterTenSeconds) {
  activate();
  startModel();
  connectNow();
  backend->autoStatus = false;
  auto stopping = observeTask(model().disconnect());
  scheduler.runUntilIdle();
  scheduler.advance(9999);
  EXPECT_FALSE(stopping.isDone());
  EXPECT_EQ(model().status(), "Connected");
  scheduler.advance(1);
  driveUntilDone(scheduler, stopping);
  EXPECT_EQ(model().status(), "Disconnected");
  EXPECT_EQ(model().statusCode(), 0);
  EXPECT_EQ(eventsNamed("disconnect_timeout").size(), 1u);

  // A restart that needs the engine really stopped fails instead.
  TunnelStatusPeer::of(model()).showCode(tunnel_status::connected);
  auto required = observeTask(model().disconnect(VpnState::DisconnectOptions::bySystem(true)));
  driveUntilDone(scheduler, required);
  EXPECT_EQ(required.errorText(),
            "Bad state: Native VPN did not report stopped before reconnect (statusCode=2)");
}

}  // namespace
}  // namespace kivo

// -----------------------------------------------------------------------------------------------
// Guards and the document's paths

namespace kivo {
namespace {

class VpnStateConnectPathsTest : public VpnStateTest {
 protected:
  void SetUp() override {
    VpnStateTest::SetUp();
    activate();
  }
};

TEST_F(VpnStateConnectPathsTest, ConnectWhileConnectedIsIgnoredUnlessItReloadsInPlace) {
  startModel();
  connectNow();
  backend->clearCalls();
  run(model().connect());
  EXPECT_EQ(backend->callCount(QStringLiteral("startVPN")), 0);
  const auto ignored = eventsNamed("connect_ignored_already_connected");
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_EQ(ignored[0]["fields"]["server"], "nl-amsterdam");
  EXPECT_TRUE(
      logLines().contains(QStringLiteral("connect() ignored because VPN is already connected")));

  VpnConnectOptions reload;
  reload.reloadInPlace = true;
  run(model().connect(reload));
  scheduler.runUntilIdle();
  EXPECT_EQ(backend->callCount(QStringLiteral("saveConfig")), 1);
  EXPECT_EQ(backend->callCount(QStringLiteral("startVPN")), 1);
  EXPECT_EQ(eventsNamed("connect_ignored_already_connected").size(), 1u);
  EXPECT_EQ(model().status(), "Connected");
}

TEST_F(VpnStateConnectPathsTest, AutomaticConnectAfterTheUsersOffDoesNothing) {
  prefs->seed(QStringLiteral("manual_stop"), true);
  startModel();
  run(model().connect(VpnConnectOptions::automatic()));
  EXPECT_TRUE(backend->calls().empty());
  EXPECT_TRUE(model().manualStop());
  EXPECT_EQ(model().status(), "Disconnected");
  EXPECT_TRUE(logLines().contains(QStringLiteral("automatic connect suppressed: manual stop")));
  EXPECT_TRUE(eventsNamed("connect_requested").empty());
}

// A method change while the document is fetched: the connect's preconditions are gone.
TEST_F(VpnStateConnectPathsTest, MethodChangeWhileFetchingSupersedesTheConnect) {
  subscriptions->documents[kSubscriptionUrl]["available_methods"] =
      Json::array({"direct", "xhttp"});
  backend->protectionState = VpnProtectionSnapshot::fromMap(
      QVariantMap{{"enabled", true}, {"enforced", true}, {"blocked", false}});
  startModel();
  // The fetch ends while the switch stops the engine, before the switch connects again.
  subscriptions->fetchDelayMs = 1'200;
  auto connecting = observeTask(model().connect());
  scheduler.advance(1'000);
  ASSERT_EQ(subscriptions->fetched, QStringList{kSubscriptionUrl});
  std::optional<QString> errorOfTheFirstConnect;
  model().addListener([this, &errorOfTheFirstConnect] {
    if (!errorOfTheFirstConnect && state->error()) errorOfTheFirstConnect = state->error();
  });
  subscriptions->fetchDelayMs = 0;
  auto switching = observeTask(model().switchMethod(QStringLiteral("xhttp")));
  scheduler.advance(30'000);
  ASSERT_TRUE(connecting.isDone());
  ASSERT_TRUE(switching.isDone());

  const QString superseded =
      QStringLiteral("Bad state: Connection changed while obtaining configuration");
  EXPECT_EQ(errorOfTheFirstConnect, superseded);
  const auto skipped = eventsNamed("connect_outcome_skipped");
  ASSERT_GE(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["fields"]["connect_phase"], "fetch_subscription");
  EXPECT_EQ(skipped[0]["message"], superseded.toStdString());
  // Reported as superseded, not as a failed connect.
  for (const Json& failed : eventsNamed("connect_failed")) {
    EXPECT_NE(failed["message"], superseded.toStdString());
  }
  bool supersededSession = false;
  for (const Json& finished : eventsNamed("session_finished")) {
    if (finished["fields"]["outcome"] == "superseded") supersededSession = true;
  }
  EXPECT_TRUE(supersededSession);
  // The switch then connected on the new method.
  EXPECT_EQ(model().bypassMethod(), "xhttp");
  EXPECT_EQ(model().status(), "Connected");
}

TEST_F(VpnStateConnectPathsTest, StoredDocumentIsUsedWithoutAFetch) {
  subscriptions->cached[kSubscriptionUrl] = fixture("direct_minimal.json");
  subscriptions->documents.clear();
  startModel();
  connectNow();
  EXPECT_TRUE(subscriptions->fetched.isEmpty());
  const auto used = eventsNamed("protected_reconnect_used_cache");
  ASSERT_EQ(used.size(), 1u);
  EXPECT_EQ(used[0]["fields"]["method"], "vless_reality");
  const auto fetched = eventsNamed("config_fetched");
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0]["fields"]["source"], "cache");
}

// Every connect stores the catalog of the document it used, whether its servers changed since
// the previous connect, stayed the same or went back to what an earlier one had.
TEST_F(VpnStateConnectPathsTest, StoredCatalogFollowsTheServersOfEachConnect) {
  startModel();
  Json& servers = subscriptions->documents[kSubscriptionUrl]["available_servers"];
  struct Step {
    const char* label;
    std::string frankfurtName;  // the second server's advertised name for this connect
  };
  const Step steps[] = {
      {"first connect", "Frankfurt"},
      {"a server renamed", "Frankfurt am Main"},
      {"nothing changed", "Frankfurt am Main"},
      {"the earlier name back", "Frankfurt"},
  };
  std::size_t persisted = eventsNamed("server_catalog_persisted").size();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    servers[1]["name"] = step.frankfurtName;
    connectNow();
    ++persisted;
    run(model().disconnect());
    scheduler.advance(2000);

    const std::optional<QString> stored =
        prefs->getString(catalog::_serverCatalogKey(kSubscriptionUrl));
    ASSERT_TRUE(stored.has_value());
    const catalog::StoredServerCatalog decoded = catalog::_decodeServerCatalogPayload(*stored);
    ASSERT_EQ(decoded.servers.size(), 2u);
    EXPECT_EQ(decoded.servers[0].name, "Amsterdam");
    EXPECT_EQ(decoded.servers[1].name, QString::fromStdString(step.frankfurtName));
    EXPECT_EQ(eventsNamed("server_catalog_persisted").size(), persisted);
  }
}

// The service fell back to its stored copy and says so: the warning is shown while connecting,
// never reaches the engine, and goes once the tunnel is up.
TEST_F(VpnStateConnectPathsTest, WarningOfAFallbackCopyIsShownUntilTheTunnelConnects) {
  const std::string warning = "Using cached config — live endpoint unavailable";
  subscriptions->documents[kSubscriptionUrl]["_warning"] = warning;
  subscriptions->documents[kSubscriptionUrl]["_vk_turn"] = Json::object();
  startModel();
  std::optional<QString> shownWhileConnecting;
  model().addListener([this, &shownWhileConnecting] {
    if (state->statusCode() == 1 && state->error()) shownWhileConnecting = state->error();
  });
  connectNow();

  EXPECT_EQ(shownWhileConnecting, QString::fromStdString(warning));
  EXPECT_EQ(model().error(), std::nullopt);
  const auto fetched = eventsNamed("config_fetched");
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0]["fields"]["source"], "cache");
  QString saved;
  for (const auto& call : backend->calls()) {
    if (call.method == QLatin1String("saveConfig")) {
      saved = call.args.value(QStringLiteral("config")).toString();
    }
  }
  ASSERT_FALSE(saved.isEmpty());
  EXPECT_FALSE(saved.contains(QStringLiteral("_warning")));
  EXPECT_FALSE(saved.contains(QStringLiteral("_vk_turn")));
  EXPECT_TRUE(logLines().contains(QStringLiteral("ignoring legacy embedded _vk_turn payload")));
}

// -----------------------------------------------------------------------------------------------
// The connect at start-up

struct StartupConnectCase {
  const char* name;
  bool manualStop;
  const char* hostStatus;
  bool connects;
};

class VpnStateStartupConnectTest : public VpnStateTest,
                                   public ::testing::WithParamInterface<StartupConnectCase> {};

TEST_P(VpnStateStartupConnectTest, StartAtLoginConnectsOnlyAnIdleTunnelTheUserLeftOn) {
  const StartupConnectCase& c = GetParam();
  activate();
  prefs->seed(QStringLiteral("start_on_startup"), true);
  prefs->seed(QStringLiteral("manual_stop"), c.manualStop);
  backend->setReply(QStringLiteral("getVPNStatus"),
                    FakeVpnBackend::Reply::of(QString::fromUtf8(c.hostStatus)));
  runTask(scheduler, model().init(), 60'000);
  ASSERT_TRUE(model().initialized());
  scheduler.runUntilIdle();

  const auto started = eventsNamed("startup_auto_connect");
  if (!c.connects) {
    EXPECT_TRUE(started.empty());
    EXPECT_EQ(backend->callCount(QStringLiteral("startVPN")), 0);
    return;
  }
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["fields"]["server"], "nl-amsterdam");
  EXPECT_EQ(started[0]["fields"]["method"], "direct");
  EXPECT_EQ(backend->callCount(QStringLiteral("startVPN")), 1);
  EXPECT_EQ(model().status(), "Connected");
  // An automatic connect leaves the user's choice alone.
  EXPECT_FALSE(model().manualStop());
  const auto requested = eventsNamed("connect_requested");
  ASSERT_EQ(requested.size(), 1u);
  EXPECT_EQ(requested[0]["fields"]["initiator"], "system");
}

INSTANTIATE_TEST_SUITE_P(
    Table, VpnStateStartupConnectTest,
    ::testing::Values(StartupConnectCase{"IdleTunnelConnects", false, "Stopped", true},
                      StartupConnectCase{"ManualStopKeepsItOff", true, "Stopped", false},
                      StartupConnectCase{"RunningTunnelIsLeftAlone", false, "Started", false}),
    [](const ::testing::TestParamInfo<StartupConnectCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace kivo
