// The tunnel runtime of the network-extension stand-in, on virtual time: the status sequences
// every handle observes, refused starts, scripted faults, one tunnel at a time, on-demand, and
// provider messages whose reply handlers run exactly once.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <functional>
#include <nlohmann/json.hpp>

#include "engine/async/scheduler.h"
#include "platform/netext/vpn_system.h"
#include "tests/support/fake_tunnel_provider.h"

namespace kivo {
namespace {

using Statuses = QList<int>;

// The two bundles let one profile hold the tunnel while a second profile, from another provider,
// competes for it.
const QString kBundle = QStringLiteral("test.provider");
const QString kOtherBundle = QStringLiteral("test.other-provider");
// In milliseconds of virtual time, because the ManualScheduler only moves when advance() is
// called.
constexpr qint64 kLong = 60'000;  // well past every scripted delay but the late reply's

class NetextRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each factory builds providers that share one State object, so tests read starts, stop
    // reasons and messages from fake or otherFake.
    registry.registerFactory(kBundle, FakeTunnelProvider::factory(fake));
    registry.registerFactory(kOtherBundle, FakeTunnelProvider::factory(otherFake));
  }

  // Builds an enabled profile for bundleId whose provider configuration has mode set to "first".
  // edit may change it before the manager is created and saved.
  std::shared_ptr<TunnelProviderManager> savedProfile(
      const QString& bundleId = kBundle, const std::function<void(VpnConfiguration&)>& edit = {}) {
    VpnConfiguration configuration;
    configuration.localizedDescription = QStringLiteral("Kivo B2B");
    configuration.enabled = true;
    TunnelProviderProtocol protocol;
    protocol.providerBundleIdentifier = bundleId;
    protocol.providerConfiguration = {{QStringLiteral("mode"), QStringLiteral("first")}};
    configuration.protocol = protocol;
    if (edit) edit(configuration);
    auto manager = system.createManager();
    manager->setConfiguration(configuration);
    save(manager);
    return manager;
  }

  // Runs the scheduler until idle, because save answers only on the main loop. Requires exactly
  // one completion with no error.
  void save(const std::shared_ptr<TunnelProviderManager>& manager) {
    int calls = 0;
    manager->save([&](std::optional<PlatformError> error) {
      ++calls;
      EXPECT_FALSE(error);
    });
    scheduler.runUntilIdle();
    ASSERT_EQ(calls, 1);
  }

  // loadAll hands out fresh handles, so the one with the same profile identifier is a second,
  // distinct handle on the same stored profile.
  std::shared_ptr<TunnelProviderManager> anotherHandleOf(
      const std::shared_ptr<TunnelProviderManager>& manager) {
    std::shared_ptr<TunnelProviderManager> found;
    system.loadAll([&](auto managers, std::optional<PlatformError>) {
      for (const auto& candidate : managers) {
        if (candidate->profileIdentifier() == manager->profileIdentifier()) found = candidate;
      }
    });
    scheduler.runUntilIdle();
    EXPECT_TRUE(found);
    EXPECT_NE(found, manager);
    return found;
  }

  // The status each notification for `connection` shows when it arrives.
  std::shared_ptr<Statuses> record(const std::shared_ptr<VpnConnection>& connection) {
    auto seen = std::make_shared<Statuses>();
    // The lambda holds its own connection pointer to check that each notification reaches only the
    // observer of that connection.
    system.addStatusObserver(connection, [seen, connection](const auto& notified) {
      EXPECT_EQ(notified, connection);
      seen->append(int(notified->status()));
    });
    return seen;
  }

  // startTunnel returns an error only when it refuses. An empty result means the start was
  // accepted, and 1000 ms of virtual time is enough to reach Connected.
  std::shared_ptr<TunnelProviderManager> connectedProfile(const QString& bundleId = kBundle) {
    auto manager = savedProfile(bundleId);
    EXPECT_FALSE(manager->connection()->startTunnel());
    scheduler.advance(1000);
    EXPECT_EQ(manager->connection()->status(), VpnStatus::Connected);
    return manager;
  }

  ManualScheduler scheduler;
  TunnelProviderRegistry registry;
  QTemporaryDir dir;
  // Declared after scheduler, registry and dir because members are built in declaration order and
  // the system takes all three in its constructor.
  VpnSystem system{scheduler, registry, dir.path()};
  std::shared_ptr<FakeTunnelProvider::State> fake = std::make_shared<FakeTunnelProvider::State>();
  std::shared_ptr<FakeTunnelProvider::State> otherFake =
      std::make_shared<FakeTunnelProvider::State>();
};

TEST_F(NetextRuntimeTest, StartIsRefusedAtOnceForProfilesThatCannotRun) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<TunnelProviderManager>()> make;
    VpnErrorCode code;
  };
  const std::vector<Case> cases{
      {"never saved",
       [&] {
         auto manager = system.createManager();
         manager->setEnabled(true);
         TunnelProviderProtocol protocol;
         protocol.providerBundleIdentifier = kBundle;
         manager->setProtocolConfiguration(protocol);
         return manager;
       },
       VpnErrorCode::ConfigurationInvalid},
      {"removed",
       [&] {
         auto manager = savedProfile();
         manager->remove({});
         scheduler.runUntilIdle();
         return manager;
       },
       VpnErrorCode::ConfigurationInvalid},
      {"disabled", [&] { return savedProfile(kBundle, [](auto& c) { c.enabled = false; }); },
       VpnErrorCode::ConfigurationDisabled},
      {"enabled on the handle only",
       [&] {
         // Saved as disabled and then enabled only on the unsaved handle. The refusal shows that
         // start goes by the saved profile, not by the handle's edits.
         auto manager = savedProfile(kBundle, [](auto& c) { c.enabled = false; });
         manager->setEnabled(true);
         return manager;
       },
       VpnErrorCode::ConfigurationDisabled},
      {"another kind of protocol",
       [&] {
         return savedProfile(kBundle, [](auto& c) { c.protocol = OtherVpnProtocol{"ikev2", "x"}; });
       },
       VpnErrorCode::ConfigurationInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto manager = c.make();
    const auto seen = record(manager->connection());
    // After a refused start the status must stay at this value even after kLong, and no
    // notification may fire.
    const auto before = manager->connection()->status();
    const auto error = manager->connection()->startTunnel();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, kVpnErrorDomain);
    EXPECT_EQ(error->code, int(c.code));
    scheduler.advance(kLong);
    EXPECT_EQ(manager->connection()->status(), before);
    EXPECT_TRUE(seen->isEmpty());
    // The provider's start is never reached for any refused profile.
    EXPECT_EQ(fake->starts, 0);
  }
}

TEST_F(NetextRuntimeTest, EveryLiveHandleOfTheProfileSeesEachStatusStep) {
  auto first = savedProfile();
  auto second = anotherHandleOf(first);
  auto unrelated = savedProfile(kOtherBundle);
  const auto seenFirst = record(first->connection());
  const auto seenSecond = record(second->connection());
  const auto seenUnrelated = record(unrelated->connection());
  // Each handle has its own connection identifier, yet both observe the same status steps.
  EXPECT_NE(first->connection()->identifier(), second->connection()->identifier());

  ASSERT_FALSE(first->connection()->startTunnel());
  // startTunnel only schedules the change; the status moves once the scheduler runs.
  EXPECT_EQ(first->connection()->status(), VpnStatus::Disconnected) << "changes arrive later";
  scheduler.advance(1000);
  // A network change while connected adds the 4 then 3 steps seen in expected.
  system.simulateNetworkChange();
  scheduler.advance(1000);
  // Stopping through the second handle ends the tunnel that the first handle started.
  second->connection()->stopTunnel();
  scheduler.advance(1000);

  // The int values of VpnStatus as each notification showed them, in order, for the whole run.
  const Statuses expected{2, 3, 4, 3, 5, 1};
  EXPECT_EQ(*seenFirst, expected);
  EXPECT_EQ(*seenSecond, expected);
  // The other bundle's profile is never touched by this profile's steps.
  EXPECT_TRUE(seenUnrelated->isEmpty());
  EXPECT_EQ(fake->starts, 1);
  EXPECT_EQ(fake->stopReasons, QList{TunnelStopReason::UserInitiated});

  // A provider that reports its own network change goes through the same steps.
  ASSERT_FALSE(first->connection()->startTunnel());
  scheduler.advance(1000);
  // A provider raising and then clearing reasserting through its context produces the same pair of
  // steps as simulateNetworkChange.
  fake->context->setReasserting(true);
  scheduler.runUntilIdle();
  fake->context->setReasserting(false);
  scheduler.runUntilIdle();
  // mid(6) skips the six steps of the first run and leaves only those of the second start.
  EXPECT_EQ(seenSecond->mid(6), (Statuses{2, 3, 4, 3}));
}

TEST_F(NetextRuntimeTest, AFailedStartRecordsTheLastErrorBeforeTheStatusMoves) {
  const PlatformError failure{QStringLiteral("test"), 7, QStringLiteral("engine failed")};
  struct Case {
    const char* name;
    bool scripted;  // the runtime's script fails it, else the provider itself
  };
  for (const Case& c : {Case{"scripted fault", true}, Case{"provider failure", false}}) {
    SCOPED_TRACE(c.name);
    *fake = {};
    auto manager = savedProfile();
    if (c.scripted) {
      TunnelScript script;
      script.fault = TunnelFault::FailsToStart;
      script.failure = failure;
      // A per-profile script makes the runtime fail the start without the provider failing. The
      // other branch has the provider's own start report failure.
      system.setScriptForProfile(manager->profileIdentifier(), script);
    } else {
      fake->startError = failure;
    }
    Statuses seen;
    system.addStatusObserver(manager->connection(), [&](const auto& connection) {
      seen.append(int(connection->status()));
      // When the status reaches Disconnecting, the provider's last error must already be recorded,
      // which checks the order of the two steps.
      if (connection->status() == VpnStatus::Disconnecting) {
        EXPECT_EQ(fake->lastErrors.size(), 1) << "the last error is written before disconnecting";
      }
    });
    ASSERT_FALSE(manager->connection()->startTunnel());
    scheduler.advance(kLong);
    EXPECT_EQ(seen, (Statuses{2, 5, 1}));
    ASSERT_TRUE(manager->connection()->lastDisconnectError());
    EXPECT_EQ(manager->connection()->lastDisconnectError()->description, failure.description);
    // A failed start leads straight to disconnection without a stop call to the provider.
    EXPECT_TRUE(fake->stopReasons.isEmpty()) << "a provider that failed to start is not stopped";
  }
}

TEST_F(NetextRuntimeTest, ScriptedConnectionFaults) {
  struct Case {
    const char* name;
    TunnelFault fault;
    Statuses beforeStop;  // after start and a long wait
    Statuses afterStop;   // after a stop and a long wait
  };
  const std::vector<Case> cases{
      {"never connects", TunnelFault::NeverConnects, {2}, {2, 5, 1}},
      {"drops after connecting", TunnelFault::DropsAfterConnecting, {2, 3, 5, 1}, {2, 3, 5, 1}},
      {"stuck disconnecting", TunnelFault::StuckDisconnecting, {2, 3}, {2, 3, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    *fake = {};
    TunnelScript script;
    script.fault = c.fault;
    // Scripted by bundle before the profile exists, so the script applies to the profile made
    // next.
    system.setScriptForBundle(kBundle, script);
    auto manager = savedProfile();
    const auto seen = record(manager->connection());
    ASSERT_FALSE(manager->connection()->startTunnel());
    scheduler.advance(kLong);
    EXPECT_EQ(*seen, c.beforeStop);
    manager->connection()->stopTunnel();
    scheduler.advance(kLong);
    EXPECT_EQ(*seen, c.afterStop);
    EXPECT_EQ(int(manager->connection()->status()), c.afterStop.last());

    if (c.fault == TunnelFault::NeverConnects) {
      // This fault holds the tunnel before the provider is asked to start, which is why only 2
      // shows before the stop.
      EXPECT_EQ(fake->starts, 0);
    }
    if (c.fault == TunnelFault::DropsAfterConnecting) {
      EXPECT_EQ(fake->stopReasons, QList{TunnelStopReason::ProviderFailed});
      EXPECT_EQ(fake->lastErrors.size(), 1);
      EXPECT_TRUE(manager->connection()->lastDisconnectError());
    }
    if (c.fault == TunnelFault::StuckDisconnecting) {
      // startTunnel returns no error, but the still-disconnecting tunnel is neither restarted nor
      // renotified.
      EXPECT_FALSE(manager->connection()->startTunnel());
      scheduler.advance(kLong);
      EXPECT_EQ(*seen, c.afterStop) << "a start does not take over a tunnel still going down";
      EXPECT_EQ(fake->starts, 1);
    }
  }
}

TEST_F(NetextRuntimeTest, StopWhileConnecting) {
  // Before the provider is asked to start: it never is.
  auto early = savedProfile();
  const auto seenEarly = record(early->connection());
  ASSERT_FALSE(early->connection()->startTunnel());
  // 5 ms is too early for the provider to have been asked to start, so the stop cancels the start
  // entirely.
  scheduler.advance(5);
  early->connection()->stopTunnel();
  scheduler.advance(kLong);
  EXPECT_EQ(*seenEarly, (Statuses{2, 5, 1}));
  EXPECT_EQ(fake->starts, 0);

  // While the provider is starting: it is stopped, and its late success changes nothing.
  fake->holdStart = true;
  auto late = savedProfile();
  const auto seenLate = record(late->connection());
  ASSERT_FALSE(late->connection()->startTunnel());
  scheduler.advance(1000);
  ASSERT_TRUE(fake->heldStart);
  late->connection()->stopTunnel();
  scheduler.advance(kLong);
  // Reports success only after the stop. The recorded steps show that the late answer is ignored.
  fake->heldStart(std::nullopt);
  scheduler.advance(kLong);
  EXPECT_EQ(*seenLate, (Statuses{2, 5, 1}));
  EXPECT_EQ(fake->stopReasons, QList{TunnelStopReason::UserInitiated});
}

TEST_F(NetextRuntimeTest, StartingASecondProfileStopsTheFirstUnlessConcurrencyIsAllowed) {
  auto first = connectedProfile(kBundle);
  // Recorded after first is already connected, so only its steps toward disconnection appear.
  const auto seenFirst = record(first->connection());
  auto second = savedProfile(kOtherBundle);
  const auto seenSecond = record(second->connection());
  ASSERT_FALSE(second->connection()->startTunnel());
  scheduler.advance(kLong);
  EXPECT_EQ(*seenFirst, (Statuses{5, 1}));
  EXPECT_EQ(*seenSecond, (Statuses{2, 3}));
  // In one-at-a-time mode, the running provider is stopped with Superseded when second starts.
  EXPECT_EQ(fake->stopReasons, QList{TunnelStopReason::Superseded});

  // With concurrency allowed, first starts again without taking the tunnel from second.
  system.setOneTunnelAtATime(false);
  ASSERT_FALSE(first->connection()->startTunnel());
  scheduler.advance(kLong);
  EXPECT_EQ(first->connection()->status(), VpnStatus::Connected);
  EXPECT_EQ(second->connection()->status(), VpnStatus::Connected);
}

TEST_F(NetextRuntimeTest, OnDemandBringsADownTunnelBackOnlyWhileItsSavedProfileAsksForIt) {
  using Action = OnDemandRule::Action;
  struct Case {
    const char* name;
    bool onDemandEnabled;
    QList<OnDemandRule> rules;
    // What happens between the tunnel going down and the on-demand delay running out.
    std::function<void(const std::shared_ptr<TunnelProviderManager>&)> meanwhile;
    bool restarts;
  };
  // A single Connect rule that matches every interface type.
  const QList<OnDemandRule> connectAnywhere{{Action::Connect, InterfaceType::Any}};
  const std::vector<Case> cases{
      {"connect rule", true, connectAnywhere, {}, true},
      {"on-demand off", false, connectAnywhere, {}, false},
      {"no rules", true, {}, {}, false},
      {"a disconnect rule comes first",
       true,
       {{Action::Disconnect, InterfaceType::Any}, {Action::Connect, InterfaceType::Any}},
       {},
       false},
      {"connect rule for another network",
       true,
       {{Action::Connect, InterfaceType::WiFi}},
       {},
       false},
      {"on-demand switched off meanwhile", true, connectAnywhere,
       [&](const auto& manager) {
         manager->setOnDemandEnabled(false);
         save(manager);
       },
       false},
      {"profile removed meanwhile", true, connectAnywhere,
       [&](const auto& manager) {
         manager->remove({});
         scheduler.runUntilIdle();
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    *fake = {};
    // Each case saves a new profile with its own on-demand flag and rules, so the decision depends
    // on that saved configuration.
    auto manager = savedProfile(kBundle, [&](VpnConfiguration& configuration) {
      configuration.onDemandEnabled = c.onDemandEnabled;
      configuration.onDemandRules = c.rules;
    });
    ASSERT_FALSE(manager->connection()->startTunnel());
    scheduler.advance(1000);
    manager->connection()->stopTunnel();
    scheduler.advance(30);  // down after 20 ms; on-demand waits 50 ms
    ASSERT_EQ(manager->connection()->status(), VpnStatus::Disconnected);
    // Runs inside the 50 ms wait, after the tunnel is down and before on-demand decides.
    if (c.meanwhile) c.meanwhile(manager);
    scheduler.advance(kLong);
    // One start from the test, plus a second only if on-demand brought the tunnel back.
    EXPECT_EQ(fake->starts, c.restarts ? 2 : 1);
    EXPECT_EQ(manager->connection()->status() == VpnStatus::Connected, c.restarts);
    manager->remove({});  // so that this profile's on-demand stays out of the next case
    scheduler.advance(kLong);
  }
}

// A profile whose rule asks for its tunnel while another tunnel holds the one place comes up
// once that tunnel is down: the system does not leave an asking rule waiting for the next network
// change.
TEST_F(NetextRuntimeTest, OnDemandBringsAWaitingProfileUpOnceTheTunnelHoldingThePlaceIsDown) {
  auto holder = connectedProfile(kBundle);
  auto waiting = savedProfile(kOtherBundle, [](VpnConfiguration& configuration) {
    configuration.onDemandEnabled = true;
    configuration.onDemandRules = {{OnDemandRule::Action::Connect, InterfaceType::Any}};
  });
  // While holder keeps the only tunnel place, waiting's Connect rule does not start it or take the
  // place.
  scheduler.advance(kLong);
  ASSERT_EQ(waiting->connection()->status(), VpnStatus::Disconnected);
  ASSERT_EQ(holder->connection()->status(), VpnStatus::Connected);

  holder->connection()->stopTunnel();
  scheduler.advance(kLong);
  EXPECT_EQ(holder->connection()->status(), VpnStatus::Disconnected);
  // Once holder is down, the waiting profile comes up with no network change needed.
  EXPECT_EQ(waiting->connection()->status(), VpnStatus::Connected);
}

TEST_F(NetextRuntimeTest, ProviderMessagesAreAnsweredExactlyOnce) {
  auto manager = savedProfile();
  int refusedCalls = 0;
  // A message sent before the tunnel is running is refused at once with ConnectionFailed.
  const auto refused = manager->connection()->sendProviderMessage(
      "ping", [&](std::optional<QByteArray>) { ++refusedCalls; });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, int(VpnErrorCode::ConnectionFailed));

  ASSERT_FALSE(manager->connection()->startTunnel());
  scheduler.advance(1000);
  const QByteArray command = R"({"protection_command":"state"})";
  struct Case {
    const char* name;
    ReplyFault fault;
    std::function<void(const std::optional<QByteArray>&)> check;
  };
  const std::vector<Case> cases{
      {"echo", ReplyFault::None, [&](const auto& reply) { EXPECT_EQ(reply, command); }},
      {"late", ReplyFault::Late, [&](const auto& reply) { EXPECT_EQ(reply, command); }},
      {"empty", ReplyFault::Empty,
       [](const auto& reply) {
         ASSERT_TRUE(reply);
         EXPECT_TRUE(reply->isEmpty());
       }},
      {"malformed", ReplyFault::Malformed,
       [](const auto& reply) {
         ASSERT_TRUE(reply);
         EXPECT_FALSE(reply->isEmpty());
         EXPECT_FALSE(nlohmann::json::accept(reply->toStdString()));
       }},
      {"missing", ReplyFault::Missing, [](const auto& reply) { EXPECT_FALSE(reply); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelScript script;
    script.replyFault = c.fault;
    // Replaces the profile's script in each case, so only this case's reply fault applies.
    system.setScriptForProfile(manager->profileIdentifier(), script);
    int calls = 0;
    std::optional<QByteArray> reply;
    ASSERT_FALSE(manager->connection()->sendProviderMessage(command, [&](auto bytes) {
      ++calls;
      reply = std::move(bytes);
    }));
    EXPECT_EQ(calls, 0) << "replies arrive on the main loop";
    // After 20 s, every reply except the Late one has arrived, so Late must answer after that and
    // before kLong.
    scheduler.advance(20'000);
    EXPECT_EQ(calls, c.fault == ReplyFault::Late ? 0 : 1);
    scheduler.advance(kLong);
    ASSERT_EQ(calls, 1);
    c.check(reply);
  }
  // Every case's message reached the provider, including Missing and Late. The earlier refused
  // ping is not counted.
  EXPECT_EQ(fake->messages.size(), int(cases.size()));

  // A reply still on its way when the tunnel stops is answered with none, once.
  TunnelScript late;
  late.replyFault = ReplyFault::Late;
  system.setScriptForProfile(manager->profileIdentifier(), late);
  int calls = 0;
  // Starts with a value, so that an empty result proves the handler was called with no reply.
  std::optional<QByteArray> reply = QByteArray("unset");
  ASSERT_FALSE(manager->connection()->sendProviderMessage(command, [&](auto bytes) {
    ++calls;
    reply = std::move(bytes);
  }));
  scheduler.advance(1000);
  manager->connection()->stopTunnel();
  scheduler.advance(kLong);
  EXPECT_EQ(calls, 1);
  // Stopping the tunnel answers the pending Late reply with no reply. The later scripted delivery
  // does not call the handler again.
  EXPECT_FALSE(reply);
}

TEST_F(NetextRuntimeTest, TheSavedSettingsTakeEffectAtStart) {
  auto manager = connectedProfile();
  EXPECT_EQ(fake->providerConfiguration.value("mode").toString(), QStringLiteral("first"));
  // Changed and saved while the tunnel runs. The check at 640 shows the save does not restart it.
  manager->tunnelProviderProtocol()->providerConfiguration["mode"] = "second";
  save(manager);
  // Changed only on the handle, never saved, so the next start must not see it.
  manager->tunnelProviderProtocol()->providerConfiguration["mode"] = "unsaved";
  manager->connection()->stopTunnel();
  scheduler.advance(kLong);
  EXPECT_EQ(fake->starts, 1) << "a save does not restart a running tunnel";
  ASSERT_FALSE(manager->connection()->startTunnel());
  scheduler.advance(kLong);
  // The second start reads the saved value "second", not the unsaved "unsaved".
  EXPECT_EQ(fake->providerConfiguration.value("mode").toString(), QStringLiteral("second"));
}

TEST_F(NetextRuntimeTest, RemovingARunningProfileEndsItsTunnel) {
  auto manager = connectedProfile();
  auto other = anotherHandleOf(manager);
  const auto seen = record(other->connection());
  int removed = 0;
  // Removal is started from one handle while the other handle's connection is watched.
  manager->remove([&](std::optional<PlatformError> error) {
    ++removed;
    EXPECT_FALSE(error);
  });
  scheduler.advance(kLong);
  EXPECT_EQ(removed, 1);
  EXPECT_EQ(fake->stopReasons, QList{TunnelStopReason::ConfigurationRemoved});
  // The second handle gets one notification, and its status then reads Invalid.
  EXPECT_EQ(*seen, Statuses{0});
  EXPECT_EQ(other->connection()->status(), VpnStatus::Invalid);
  // A connection whose profile is gone refuses provider messages, returning an error.
  EXPECT_TRUE(other->connection()->sendProviderMessage("ping", {}));
}

}  // namespace
}  // namespace kivo
