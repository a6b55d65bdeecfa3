// The host's own VPN profiles: one per provider, stale ones removed at launch, the current profile,
// and what a start writes into the profile and its provider configuration.

#include "tests/host/tunnels_fixture.h"

namespace kivo::testing {
namespace {

// How far a stored profile's tunnel is brought before launch: Idle is never started, Connecting
// gets a script that never connects so it stays Connecting, and Connected is started with the
// default script.
enum class Up { Idle, Connecting, Connected };

// One profile saved straight into the system's preferences before the manager registers. An empty
// bundle with otherKind false still makes a tunnel-provider profile, only with an empty provider
// identifier.
struct Stored {
  QString bundle;
  Up up = Up::Idle;
  // An empty description shows as "?" in the removal log line, as the TwoIdleKeepTheFirst case
  // expects for its second profile.
  QString description = QStringLiteral("Kivo B2B");
  // Set only with an empty bundle here, because this branch ignores bundle and saves a
  // non-tunnel-provider protocol.
  bool otherKind = false;  // an IKEv2-like profile of the application
};

struct LaunchCase {
  const char* name;
  // Saved in this order, so every index in remaining and current refers to a position in this
  // list.
  std::vector<Stored> profiles;
  QString resolvedMode;  // empty: absent
  // Indexes of the profiles expected to survive, in the order storedProfiles lists them after
  // launch.
  std::vector<int> remaining;
  int current;  // -1: none
  QString logLine;
  friend void PrintTo(const LaunchCase& c, std::ostream* os) { *os << c.name; }
};

class LaunchTest : public TunnelsFixture, public ::testing::WithParamInterface<LaunchCase> {};

TEST_P(LaunchTest, KeepsOneProfilePerProviderRemovesStaleOnesAndChoosesTheCurrent) {
  const LaunchCase& c = GetParam();
  // Lets several profiles be up together, which TwoActiveBothStay and
  // StaleProvidersRemovedUnlessUp need for two active tunnels at once.
  vpnSystem.setOneTunnelAtATime(false);
  // Written only when given, so an empty resolvedMode leaves the key absent rather than set to an
  // empty string.
  if (!c.resolvedMode.isEmpty()) shared->set(QStringLiteral("resolved_mode"), c.resolvedMode);
  QStringList ids;
  for (const Stored& stored : c.profiles) {
    VPNManager::Profile profile;
    if (stored.otherKind) {
      profile = vpnSystem.createManager();
      profile->setProtocolConfiguration(OtherVpnProtocol{QStringLiteral("ikev2"), "vpn.example"});
      profile->setLocalizedDescription(stored.description);
      // The save result is ignored here, unlike addProfile, which asserts that there is no error.
      profile->save([](std::optional<PlatformError>) {});
      scheduler.runUntilIdle();
    } else {
      profile = addProfile(stored.bundle, stored.description);
    }
    ids.append(profile->profileIdentifier());
    if (stored.up == Up::Connecting) {
      TunnelScript neverConnects;
      neverConnects.fault = TunnelFault::NeverConnects;
      // Bound to this profile's identifier, so the other profiles of the same bundle keep
      // connecting normally.
      vpnSystem.setScriptForProfile(profile->profileIdentifier(), neverConnects);
    }
    if (stored.up != Up::Idle) {
      // startTunnel returns an error only on refusal, so an empty result means the system accepted
      // the start.
      ASSERT_FALSE(profile->connection()->startTunnel());
    }
  }
  // Lets the started tunnels reach Connecting or Connected before the launch looks at them.
  scheduler.advance(100);

  // Registration is the launch under test: de-duplication, removal of stale profiles and the
  // choice of the current profile all happen here.
  registerManager();
  scheduler.runUntilIdle();

  QStringList expected;
  // Turns the expected indexes into the identifiers the system gave each profile while saving.
  for (int index : c.remaining) expected.append(ids[index]);
  QStringList remaining;
  for (const auto& profile : storedProfiles()) remaining.append(profile->profileIdentifier());
  EXPECT_EQ(remaining, expected);

  const auto& current = manager->currentProfile();
  if (c.current < 0) {
    EXPECT_FALSE(current);
  } else {
    ASSERT_TRUE(current);
    EXPECT_EQ(current->profileIdentifier(), ids[c.current]);
  }
  // The launch sends the current profile's status.
  const Up up = c.current < 0 ? Up::Idle : c.profiles[c.current].up;
  // The status bar shows the state of the current profile only; with no current profile it must
  // read "Stopped" even when other profiles are up.
  EXPECT_EQ(statusBar->status(), up == Up::Connected    ? "Started"
                                 : up == Up::Connecting ? "Starting"
                                                        : "Stopped");
  if (!c.logLine.isEmpty()) {
    EXPECT_TRUE(logged(c.logLine)) << c.logLine.toStdString();
  }
}

// Trace of StaleProvidersRemovedUnlessUp: profile 0 is an idle old-provider profile and is
// removed; 1 and 2 are up and stay; 3 has no provider and is removed; 4 is the other kind and
// stays. None of them belongs to an own provider, so current is -1.
INSTANTIATE_TEST_SUITE_P(
    Profiles, LaunchTest,
    ::testing::Values(
        LaunchCase{"TwoIdleKeepTheFirst",
                   {{kLibbox}, {kLibbox, Up::Idle, ""}},
                   "",
                   {0},
                   0,
                   "[VPNManager] Removing duplicate VPN config: ? (provider: "
                   "is.kivonet.vpn.VPNExtension)"},
        LaunchCase{"IdleThenConnectedKeepsTheConnected",
                   {{kLibbox}, {kLibbox, Up::Connected}},
                   "",
                   {1},
                   1,
                   ""},
        LaunchCase{"TwoActiveBothStay",
                   {{kLibbox, Up::Connected}, {kLibbox, Up::Connecting}},
                   "",
                   {0, 1},
                   0,
                   ""},
        LaunchCase{"ConnectedThenIdleKeepsTheConnected",
                   {{kLibbox, Up::Connected}, {kLibbox}},
                   "",
                   {0},
                   0,
                   ""},
        LaunchCase{"ResolvedModeXhttpChoosesXhttp", {{kLibbox}, {kXhttp}}, "xhttp", {0, 1}, 1, ""},
        LaunchCase{"NoResolvedModeChoosesLibbox", {{kLibbox}, {kXhttp}}, "", {0, 1}, 0, ""},
        LaunchCase{"AnActiveProfileWins", {{kLibbox}, {kXhttp, Up::Connecting}}, "", {0, 1}, 1, ""},
        LaunchCase{"OtherwiseTheFirstOwn", {{kXhttp}}, "", {0}, 0, ""},
        LaunchCase{"StaleProvidersRemovedUnlessUp",
                   {{kOldProvider, Up::Idle, "Old VPN"},
                    {kOldProvider, Up::Connected},
                    {kOldProvider, Up::Connecting},
                    {"", Up::Idle, ""},
                    {"", Up::Idle, "IKE", true}},
                   "",
                   {1, 2, 4},
                   -1,
                   "[VPNManager] Removing stale VPN config: Old VPN (provider: "
                   "is.kivonet.vpn.OldExtension)"},
        LaunchCase{"MissingProviderIsLoggedAsNil",
                   {{"", Up::Idle, ""}},
                   "",
                   {},
                   -1,
                   "[VPNManager] Removing stale VPN config: ? (provider: nil)"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- What a start writes -----------------------------------------------------------------

struct ConfigurationCase {
  const char* name;
  QString mode;
  // Written to the shared defaults before registration, so the start reads them as the library
  // left them.
  QVariantMap sharedValues;
  QString bundle;
  // Expected both in the stored profile's protocol and in what the matching fake provider received
  // when it started.
  QVariantMap providerConfiguration;
  friend void PrintTo(const ConfigurationCase& c, std::ostream* os) { *os << c.name; }
};

class StartConfigurationTest : public TunnelsFixture,
                               public ::testing::WithParamInterface<ConfigurationCase> {};

TEST_P(StartConfigurationTest, ProfileAndProviderConfiguration) {
  const ConfigurationCase& c = GetParam();
  for (auto it = c.sharedValues.begin(); it != c.sharedValues.end(); ++it) {
    shared->set(it.key(), it.value());
  }
  registerManager();
  // Only the mode is passed, so the kill switch is off, which is why on-demand must end up
  // disabled with no rules.
  ASSERT_EQ(startAndWait({{"mode", c.mode}})->value, true);

  const auto profile = storedProfile(c.bundle);
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->localizedDescription(), "Kivo B2B");
  EXPECT_TRUE(profile->isEnabled());
  EXPECT_FALSE(profile->isOnDemandEnabled());
  EXPECT_TRUE(profile->onDemandRules().isEmpty());
  const auto* protocol = profile->tunnelProviderProtocol();
  ASSERT_TRUE(protocol);
  EXPECT_EQ(protocol->serverAddress, "Kivo B2B");
  EXPECT_FALSE(protocol->includeAllNetworks);
  EXPECT_TRUE(protocol->excludeLocalNetworks);
  EXPECT_EQ(protocol->providerConfiguration, c.providerConfiguration);
  // Picks the fake provider's recorded state by bundle; each case uses either kXhttp or kLibbox.
  const auto& provider = c.bundle == kXhttp ? xhttp : singbox;
  EXPECT_EQ(provider->providerConfiguration, c.providerConfiguration);
}

// The keys that every start in these cases writes with protection off; with() adds the
// engine-specific keys on top.
const QVariantMap kOff{{"protectionEnabled", false}, {"protectionPaused", false}};

// QVariantMap::insert overwrites keys already in base, so a case could also replace one of the
// base values.
QVariantMap with(QVariantMap base, const QVariantMap& more) {
  base.insert(more);
  return base;
}

// Direct runs on the libbox provider and drops the "{}" configuration. Xhttp takes xray_config and
// the selected tag while ignoring singbox_config. Empty strings add no key.
INSTANTIATE_TEST_SUITE_P(
    Profiles, StartConfigurationTest,
    ::testing::Values(
        ConfigurationCase{"Singbox",
                          "singbox",
                          {{"singbox_config", "{\"log\":{}}"}, {"xray_config", "{\"x\":1}"}},
                          kLibbox,
                          with(kOff, {{"mode", "singbox"}, {"configJson", "{\"log\":{}}"}})},
        ConfigurationCase{"DirectUsesLibboxAndSkipsAnEmptyConfig",
                          "direct",
                          {{"singbox_config", "{}"}},
                          kLibbox,
                          with(kOff, {{"mode", "direct"}})},
        ConfigurationCase{"Xhttp",
                          "xhttp",
                          {{"singbox_config", "{\"s\":1}"},
                           {"xray_config", "{\"x\":1}"},
                           {"xray_selected_outbound_tag", "proxy-1"}},
                          kXhttp,
                          with(kOff, {{"mode", "xhttp"},
                                      {"configJson", "{\"x\":1}"},
                                      {"xraySelectedOutboundTag", "proxy-1"}})},
        ConfigurationCase{"XhttpWithoutValues",
                          "xhttp",
                          {{"xray_config", ""}, {"xray_selected_outbound_tag", ""}},
                          kXhttp,
                          with(kOff, {{"mode", "xhttp"}})}),
    [](const auto& info) { return std::string(info.param.name); });

using StartProfileTest = TunnelsFixture;

TEST_F(StartProfileTest, AnExistingProfileIsRewrittenWithoutItsOldKeysOrOnDemand) {
  registerManager();
  auto existing = addProfile(kLibbox, QStringLiteral("Something else"));
  // A key no start writes; the start must replace the whole provider configuration, not merge into
  // it.
  existing->tunnelProviderProtocol()->providerConfiguration = {{"legacy", "x"}};
  existing->setOnDemandRules({OnDemandRule{}});
  existing->setOnDemandEnabled(true);
  existing->save([](std::optional<PlatformError>) {});
  scheduler.runUntilIdle();

  ASSERT_EQ(startAndWait()->value, true);

  const auto profile = storedProfile(kLibbox);
  ASSERT_TRUE(profile);
  // Same identifier: the existing profile was rewritten in place rather than replaced by a new
  // one.
  EXPECT_EQ(profile->profileIdentifier(), existing->profileIdentifier());
  EXPECT_EQ(profile->localizedDescription(), "Kivo B2B");
  EXPECT_FALSE(profile->isOnDemandEnabled());
  EXPECT_EQ(profile->tunnelProviderProtocol()->providerConfiguration,
            with(kOff, {{"mode", "singbox"}}));
}

TEST_F(StartProfileTest, StartUsesTheProfileThatDeduplicationKeeps) {
  registerManager();
  // An idle duplicate before a profile that is coming up: de-duplication removes the idle one,
  // and the start must not save (and so bring back) that one.
  const auto idle = addProfile(kLibbox);
  const auto coming = addProfile(kLibbox);
  // Keeps the fake provider's start pending until heldStart is called, so the coming profile stays
  // Connecting.
  singbox->holdStart = true;
  ASSERT_FALSE(coming->connection()->startTunnel());
  scheduler.advance(100);
  ASSERT_EQ(statusOf(coming), VpnStatus::Connecting);

  // This start runs while one idle and one connecting profile of the same bundle exist, so
  // launch-time de-duplication has to act first.
  auto answer = begin(QStringLiteral("startVPN"));
  scheduler.advance(100);
  // Releases the pending start with no error, which lets the coming profile connect.
  singbox->heldStart(std::nullopt);
  scheduler.advance(100);

  EXPECT_EQ(answer->value, true);
  const auto profile = storedProfile(kLibbox);
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->profileIdentifier(), coming->profileIdentifier());
  EXPECT_EQ(manager->currentProfile()->profileIdentifier(), coming->profileIdentifier());
  EXPECT_EQ(statusOf(coming), VpnStatus::Connected);
  // The tunnel that was coming up had loaded its settings before the start saved new ones: it is
  // restarted once with them.
  EXPECT_EQ(singbox->starts, 2);
}

}  // namespace
}  // namespace kivo::testing
