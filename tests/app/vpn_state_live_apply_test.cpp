// Applied settings and live apply: the settings fingerprint read back, the comparisons between
// applied and current settings, and the debounced, single-flight apply of an edit to a running
// engine (restart or in-place reload), with its deferrals, the guard's settle lease, the park
// while the VPN route is down and the telemetry of every outcome.

#include "app/state/built_settings.h"
#include "app/state/model/live_apply_state.h"
#include "tests/app/vpn_state_fixture.h"

namespace kivo {

// Static forwarders to the model's underscored members and its live-apply and protection-tracker
// state, so the tests below can read the settings fingerprint, its parse, the current settings and
// the apply's timer, park and applied record directly instead of only through telemetry.
class VpnStateLiveApplyTestAccess {
 public:
  // The fingerprint is made per mode: the tests ask for both "singbox" and "xhttp" and expect the
  // xhttp one to carry no ad-blocking value.
  static QString fingerprint(const VpnState& state, const QString& mode) {
    return state._settingsFingerprint(mode);
  }
  // Returns nullopt both for text that is not JSON, which is also logged and reported as
  // applied_settings_parse_failed, and for JSON of the wrong shape, which is not reported.
  static std::optional<VpnState::BuiltSettings> parse(VpnState& state, const QString& text) {
    return state._parseBuiltSettings(text);
  }
  static VpnState::BuiltSettings current(const VpnState& state) {
    return state._currentBuiltSettings();
  }
  // True while a live-apply delay or retry is pending; the skip and park tests check it is false
  // to show that nothing will fire later on its own.
  static bool timerActive(const VpnState& state) { return state._liveApply->timerActive(); }
  static bool parked(const VpnState& state) { return state._liveApply->parked(); }
  // The scheduler time at which the guard began forwarding; the settle lease runs from this
  // moment, not from the edit.
  static std::optional<qint64> forwardingSince(const VpnState& state) {
    return ProtectionTrackerPeer::tracker(state).forwardingSince();
  }
  static std::optional<QString> applied(const VpnState& state) {
    return state._liveApply->appliedFingerprint();
  }
};

namespace {

using Access = VpnStateLiveApplyTestAccess;
using BuiltSettings = VpnState::BuiltSettings;
using Json = nlohmann::ordered_json;
using Reply = FakeVpnBackend::Reply;

// The edit delay, the retry delay while something else runs, and the guard's settle lease.
constexpr qint64 kDelayMs = 3000;
constexpr qint64 kRetryMs = 5000;
// Example of the lease: the guard forwards from time S, the user edits at S+2000 and the delay
// would end at S+5000, but the reload waits until S+12000.
constexpr qint64 kLeaseMs = 12000;

// Extended Bypass is derived from the set: an empty set means aiBypass is false. Passing nullopt
// for adBlock and debug models the xhttp fingerprint, which carries neither; mode is left unset.
BuiltSettings settings(bool ru, QSet<QString> domains, std::optional<bool> adBlock = true,
                       std::optional<bool> debug = false) {
  BuiltSettings built;
  built.ruBypass = ru;
  built.aiBypass = !domains.isEmpty();
  built.bypassDomains = std::move(domains);
  built.adBlock = adBlock;
  built.debugLogging = debug;
  return built;
}

// ---------------------------------------------------------------------------------------------
// Pure comparisons

TEST(BuiltSettingsTest, FromFingerprintAcceptsOnlyWellFormedRecords) {
  struct Case {
    const char* json;
    bool accepted;
  };
  // A record needs ru_bypass and ai_bypass as booleans in an object; with ai_bypass true it also
  // needs bypass_domains as a list, while with it false the list may be absent.
  const Case cases[] = {
      {R"([])", false},
      {R"({"ai_bypass": false})", false},
      {R"({"ru_bypass": "true", "ai_bypass": false})", false},
      {R"({"ru_bypass": true, "ai_bypass": true})", false},
      {R"({"ru_bypass": true, "ai_bypass": true, "bypass_domains": "a.com"})", false},
      {R"({"ru_bypass": true, "ai_bypass": false})", true},
      {R"({"ru_bypass": false, "ai_bypass": true, "bypass_domains": []})", true},
  };
  // Only acceptance is checked here; streaming the JSON text names the failing case.
  for (const Case& c : cases) {
    EXPECT_EQ(built_settings::fromFingerprint(Json::parse(c.json)).has_value(), c.accepted)
        << c.json;
  }

  // Loose members read as unknown; only the text entries of the list count, and only with the
  // Extended Bypass on.
  const auto loose = built_settings::fromFingerprint(Json::parse(
      R"({"mode": 1, "ru_bypass": true, "ai_bypass": true, "bypass_domains": ["a.com", 2, "b.org"],
          "ad_block": "yes"})"));
  // Here mode is a number and ad_block is text, so both read as unknown; debug_logging is absent,
  // so it is unknown too, and the entry 2 in the list is dropped.
  ASSERT_TRUE(loose);
  EXPECT_EQ(loose->mode, std::nullopt);
  EXPECT_EQ(loose->bypassDomains, (QSet<QString>{"a.com", "b.org"}));
  EXPECT_EQ(loose->adBlock, std::nullopt);
  EXPECT_EQ(loose->debugLogging, std::nullopt);
  // ai_bypass is false, so the listed "a.com" is ignored and, with ru_bypass false as well, no
  // bypass is on at all.
  const auto off = built_settings::fromFingerprint(Json::parse(
      R"({"mode": "xhttp", "ru_bypass": false, "ai_bypass": false, "bypass_domains": ["a.com"]})"));
  ASSERT_TRUE(off);
  EXPECT_EQ(off->mode, "xhttp");
  EXPECT_TRUE(off->bypassDomains.isEmpty());
  EXPECT_FALSE(built_settings::anyBypass(*off));
}

TEST(BuiltSettingsTest, ChangedInNamesTheFirstDifferenceAndNarrowingIsOneWay) {
  struct Case {
    BuiltSettings applied;
    BuiltSettings current;
    std::optional<QString> changed;
    bool narrowed;
  };
  // changedIn reports a single field, checked in the order ru_bypass, ai_bypass, bypass_list,
  // ad_block, debug_logging: when the Russian bypass and the list both change, only ru_bypass is
  // named. narrowedBy is true only when the current settings bypass nothing the applied ones did
  // not; turning the Russian bypass on or adding any domain makes it false.
  const Case cases[] = {
      {settings(true, {"a.com"}), settings(true, {"a.com"}), std::nullopt, false},
      {settings(true, {"a.com"}), settings(false, {}), QStringLiteral("ru_bypass"), true},
      {settings(false, {}), settings(true, {"a.com"}), QStringLiteral("ru_bypass"), false},
      {settings(true, {"a.com"}), settings(true, {}), QStringLiteral("ai_bypass"), true},
      {settings(true, {"a.com"}), settings(true, {"a.com", "b.org"}), QStringLiteral("bypass_list"),
       false},
      {settings(true, {"a.com", "b.org"}), settings(true, {"a.com"}), QStringLiteral("bypass_list"),
       true},
      // A mixed edit also bypasses something new: it widens, whatever it removes.
      {settings(true, {"a.com", "b.org"}), settings(true, {"a.com", "c.net"}),
       QStringLiteral("bypass_list"), false},
      {settings(true, {"a.com"}), settings(false, {"a.com", "b.org"}), QStringLiteral("ru_bypass"),
       false},
      {settings(false, {"a.com"}), settings(true, {}), QStringLiteral("ru_bypass"), false},
      {settings(true, {}, true), settings(true, {}, false), QStringLiteral("ad_block"), false},
      // The xhttp fingerprint carries neither ad blocking nor debug logging.
      {settings(true, {}, std::nullopt, std::nullopt), settings(true, {}, false, true),
       std::nullopt, false},
      {settings(true, {}, true, false), settings(true, {}, true, true),
       QStringLiteral("debug_logging"), false},
  };
  // An index loop, so that each failure names its case by position.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(built_settings::changedIn(c.applied, c.current), c.changed) << "case " << i;
    EXPECT_EQ(built_settings::narrowedBy(c.applied, c.current), c.narrowed) << "case " << i;
  }
}

// ---------------------------------------------------------------------------------------------
// The model

VpnProtectionSnapshot forwarding(int generation = 1) {
  // A healthy guard: enforced, not blocked, forwarding. The generation can be raised so that a
  // return to forwarding after routeDown, which has generation 2, shows up as new.
  return VpnProtectionSnapshot::fromMap(QVariantMap{{"enabled", true},
                                                    {"enforced", true},
                                                    {"blocked", false},
                                                    {"paused", false},
                                                    {"reason", "healthy"},
                                                    {"generation", generation}});
}

// The guard blocks because the VPN is unavailable; the model reports this as the deferral cause
// "vpn_route_down".
VpnProtectionSnapshot routeDown() {
  return VpnProtectionSnapshot::fromMap(QVariantMap{{"enabled", true},
                                                    {"enforced", true},
                                                    {"blocked", true},
                                                    {"paused", false},
                                                    {"reason", "vpn_unavailable"},
                                                    {"generation", 2}});
}

// Protection is enabled but not enforced and waits on the user; the model reports this as cause
// "requires_action" and phase "requiresAction".
VpnProtectionSnapshot needsApproval() {
  return VpnProtectionSnapshot::fromMap(QVariantMap{
      {"enabled", true}, {"enforced", false}, {"requiresAction", true}, {"generation", 4}});
}

// Each test starts with an activated account but starts the model itself, so it can first seed
// preferences and the host's replies.
class LiveApplyTest : public VpnStateTest {
 protected:
  void SetUp() override {
    VpnStateTest::SetUp();
    activate();
  }

  // One event per finished apply, whether applied, unchanged or failed; skips and deferrals have
  // events of their own.
  std::vector<Json> applies() { return eventsNamed("config_live_apply"); }
  int starts() const { return backend->callCount(QStringLiteral("startVPN")); }
  // Only stops with forceStop set count: the restart path stops the engine for real, while the
  // in-place reload never does, so this stays 0 for it.
  int forcedStops() const {
    int count = 0;
    for (const auto& call : backend->calls()) {
      count += call.method == QLatin1String("stopVPN") && call.args.value("forceStop").toBool();
    }
    return count;
  }
  // When the preference is absent, "null" is parsed instead, so the test reads JSON null rather
  // than failing in the parse.
  Json storedFingerprint() {
    return Json::parse(prefs->getString(QStringLiteral("applied_settings_fingerprint"))
                           .value_or("null")
                           .toStdString());
  }
  // Matches by substring, since several log lines end with a variable part, such as the delay
  // after "in_place in " or the text after "FormatException: ".
  bool logged(const QString& text) {
    for (const QString& line : logLines()) {
      if (line.contains(text)) return true;
    }
    return false;
  }
};

TEST_F(LiveApplyTest, FingerprintReadsBackAsTheSettingsItWasMadeOf) {
  // A mixed-case domain and one with a space: the parsed fingerprint must equal the model's own
  // cleaned set, which holds "example.com" in lower case.
  prefs->seed(QStringLiteral("bypass_domains"), QStringList{"Example.COM", "bad domain"});
  prefs->seed(QStringLiteral("ad_block"), false);
  startModel();
  // Each mode's fingerprint must read back to the current settings with no field changed, except
  // that the xhttp one leaves ad blocking unknown.
  for (const QString& mode : {QStringLiteral("singbox"), QStringLiteral("xhttp")}) {
    const auto parsed = Access::parse(model(), Access::fingerprint(model(), mode));
    ASSERT_TRUE(parsed) << mode.toStdString();
    const BuiltSettings current = Access::current(model());
    EXPECT_EQ(parsed->mode, mode);
    EXPECT_EQ(parsed->ruBypass, current.ruBypass);
    EXPECT_EQ(parsed->aiBypass, current.aiBypass);
    EXPECT_EQ(parsed->bypassDomains, current.bypassDomains);
    EXPECT_TRUE(parsed->bypassDomains.contains("example.com"));
    EXPECT_EQ(parsed->adBlock, mode == "xhttp" ? std::nullopt : std::optional<bool>(false));
    EXPECT_FALSE(built_settings::changedIn(*parsed, current).has_value());
  }

  // Text that is not JSON is reported; JSON of the wrong shape is simply unknown.
  EXPECT_FALSE(Access::parse(model(), QStringLiteral("{not json")));
  // Only the prefix is matched, as the exception text follows it.
  EXPECT_TRUE(logged(QStringLiteral("applied settings unreadable: FormatException: ")));
  const auto failures = eventsNamed("applied_settings_parse_failed");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0]["fields"]["error_type"], "FormatException");
  EXPECT_FALSE(Access::parse(model(), QStringLiteral("{\"ru_bypass\": 1}")));
  // Still one event: the well-formed JSON of the wrong shape added none.
  EXPECT_EQ(eventsNamed("applied_settings_parse_failed").size(), 1u);
}

// anyBypassOn is judged by the stored fingerprint of the running engine, not by the current
// settings, until a connect records a new fingerprint.
TEST_F(LiveApplyTest, StoredFingerprintDecidesAnyBypassOn) {
  prefs->seed(QStringLiteral("applied_settings_fingerprint"),
              QStringLiteral(R"({"mode":"singbox","ru_bypass":false,"ai_bypass":false})"));
  startModel();
  // The current settings have both bypasses on, but the running engine has neither.
  EXPECT_TRUE(model().ruBypass());
  EXPECT_FALSE(model().anyBypassOn());
  // Connecting starts the engine with the current settings, which have both bypasses on, so
  // anyBypassOn flips to true.
  connectNow();
  EXPECT_TRUE(model().anyBypassOn());
}

// While disconnected the edit is only stored: the skip is reported at once with the edit as its
// trigger, and no timer is left to apply it later.
TEST_F(LiveApplyTest, EditWhileDisconnectedOnlyRecords) {
  startModel();
  run(model().setRuBypass(false));
  scheduler.advance(kDelayMs);
  EXPECT_EQ(starts(), 0);
  EXPECT_FALSE(Access::timerActive(model()));
  const auto skipped = eventsNamed("config_live_apply_skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["fields"]["cause"], "not_connected");
  EXPECT_EQ(skipped[0]["fields"]["apply_trigger"], "ru_bypass");
  EXPECT_EQ(skipped[0]["fields"]["connected"], false);
  EXPECT_EQ(skipped[0]["fields"]["connect_in_progress"], false);
  EXPECT_TRUE(logged(QStringLiteral("config live-apply skipped: not connected")));
}

// With a manual stop recorded the schedule is skipped at once, so ten seconds later there is still
// exactly one skip and no timer.
TEST_F(LiveApplyTest, ManualStopSkipsEveryScheduleWithoutATimer) {
  prefs->seed(QStringLiteral("manual_stop"), true);
  startModel();
  run(model().setAdBlock(false));
  EXPECT_FALSE(Access::timerActive(model()));
  scheduler.advance(10'000);
  const auto skipped = eventsNamed("config_live_apply_skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["fields"]["cause"], "manual_stop");
  EXPECT_EQ(skipped[0]["fields"]["apply_trigger"], "ad_block");
  EXPECT_TRUE(logged(QStringLiteral("config live-apply skipped: manual stop")));
}

// One ms before the 3 s delay ends nothing has started; the extra second after it lets the stop
// and the new start answer.
TEST_F(LiveApplyTest, EditWhileConnectedRestartsOnceAfterTheDelay) {
  startModel();
  connectNow();
  backend->clearCalls();
  run(model().setRuBypass(false));
  scheduler.advance(kDelayMs - 1);
  EXPECT_EQ(starts(), 0);
  scheduler.advance(1);
  scheduler.advance(1000);

  // No guard holds the tunnel: the engine is stopped for real and started again.
  EXPECT_EQ(forcedStops(), 1);
  EXPECT_EQ(starts(), 1);
  EXPECT_EQ(model().status(), "Connected");
  EXPECT_FALSE(model().restartInProgress);
  EXPECT_EQ(storedFingerprint()["ru_bypass"], false);
  const auto reports = applies();
  ASSERT_EQ(reports.size(), 1u);
  const Json& fields = reports[0]["fields"];
  EXPECT_EQ(reports[0]["level"], "info");
  EXPECT_EQ(fields["apply_trigger"], "ru_bypass");
  EXPECT_EQ(fields["apply_outcome"], "applied");
  EXPECT_EQ(fields["apply_path"], "restart");
  // No forwarding snapshot is set in this test, so the report gives the protection phase as
  // unconfirmed.
  EXPECT_EQ(fields["protection_phase"], "unconfirmed");
  EXPECT_EQ(fields["kill_switch"], true);
  EXPECT_EQ(fields["server"], "nl-amsterdam");
  EXPECT_FALSE(fields.contains("cause"));
  EXPECT_TRUE(reports[0]["metrics"].contains("elapsed_ms"));
  EXPECT_TRUE(
      logged(QStringLiteral("config live-apply (ru_bypass): restart with the new settings")));

  // Nothing more happens later.
  scheduler.advance(30'000);
  // The apply is single: no later retry starts the engine again.
  EXPECT_EQ(starts(), 1);
}

// The values the Russian bypass is set to, in order, the engine starts expected and the expected
// apply_outcome.
struct CoalesceCase {
  std::vector<bool> toggles;
  int starts;
  const char* outcome;
};

// Lets the test framework name a failing case by its outcome instead of printing raw bytes.
void PrintTo(const CoalesceCase& c, std::ostream* os) { *os << c.outcome; }

class LiveApplyCoalesceTest : public LiveApplyTest,
                              public ::testing::WithParamInterface<CoalesceCase> {};

// Edits come 1 s apart, inside the 3 s delay, so they end in a single apply report; its outcome
// compares the last value with the engine's applied one, not with the edit before it.
TEST_P(LiveApplyCoalesceTest, QuickEditsGiveOneApplyWithTheLastTrigger) {
  const CoalesceCase& c = GetParam();
  startModel();
  connectNow();
  backend->clearCalls();
  for (const bool value : c.toggles) {
    run(model().setRuBypass(value));
    scheduler.advance(1000);
  }
  // Passes the delay counted from the last edit, plus a second for the restart to answer.
  scheduler.advance(kDelayMs + 1000);
  EXPECT_EQ(starts(), c.starts);
  const auto reports = applies();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["fields"]["apply_trigger"], "ru_bypass");
  EXPECT_EQ(reports[0]["fields"]["apply_outcome"], c.outcome);
}

// Three toggles end on a new value; two end where the engine already is.
INSTANTIATE_TEST_SUITE_P(Toggles, LiveApplyCoalesceTest,
                         ::testing::Values(CoalesceCase{{false, true, false}, 1, "applied"},
                                           CoalesceCase{{false, true}, 0, "unchanged"}),
                         [](const auto& info) { return std::string(info.param.outcome); });

// A tunnel that reasserts for a long time retries the apply every few seconds; the deferral is
// recorded once for the whole episode, and the outcome carries how often it was put off.
TEST_F(LiveApplyTest, ALongDeferralIsRecordedOnceWithItsCount) {
  startModel();
  connectNow();
  // With the tunnel reasserting the model is not connected, so the apply is deferred with cause
  // not_connected and retried every 5 s.
  backend->pushStatus(QStringLiteral("Reasserting"), 1, true);
  scheduler.runUntilIdle();
  run(model().setRuBypass(false));
  // Ten minutes of retries at 5 s each come to about 120 attempts, which the count checked below
  // must reflect.
  scheduler.advance(kDelayMs + 10 * 60'000);
  const auto deferred = eventsNamed("config_live_apply_deferred");
  ASSERT_EQ(deferred.size(), 1u);
  EXPECT_EQ(deferred[0]["fields"]["cause"], "not_connected");
  EXPECT_EQ(logLines().filter(QStringLiteral("config live-apply deferred")).size(), 1);

  backend->pushStatus(QStringLiteral("Connected"), 2);
  // Once connected, one retry, the lease and a margin are enough for the apply to run.
  scheduler.advance(kRetryMs + kLeaseMs + 5'000);
  EXPECT_EQ(eventsNamed("config_live_apply_deferred").size(), 1u);
  const auto reports = applies();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["fields"]["apply_outcome"], "applied");
  // 600000 ms / 5000 ms gives about 120 deferred attempts; the check asks loosely for at least
  // 100.
  EXPECT_GE(reports[0]["metrics"]["deferred_attempts"].get<int>(), 100);
}

TEST_F(LiveApplyTest, EditDuringARunningApplyRunsOnceMoreAfterIt) {
  startModel();
  connectNow();
  backend->clearCalls();
  // The restart's engine start takes 4 s.
  backend->queueReply(QStringLiteral("startVPN"), Reply::of(true, 4000));
  run(model().setRuBypass(false));
  // At 3.5 s the restart has begun and its start answers only at about 7.5 s.
  scheduler.advance(kDelayMs + 500);
  ASSERT_TRUE(model().restartInProgress);
  // This edit's delay ends at about 6.5 s, while the restart still runs, so it is deferred as not
  // connected.
  run(model().setAdBlock(false));
  // Its delay ends while the first apply still runs: it waits its turn.
  scheduler.advance(kDelayMs);
  const auto deferred = eventsNamed("config_live_apply_deferred");
  ASSERT_EQ(deferred.size(), 1u);
  EXPECT_EQ(deferred[0]["fields"]["cause"], "not_connected");
  EXPECT_EQ(deferred[0]["fields"]["attempt"], 1);
  EXPECT_TRUE(logged(QStringLiteral("config live-apply deferred: not_connected (attempt 1)")));
  EXPECT_EQ(starts(), 1);

  // The retry 5 s later finds the first restart done and restarts again, with a second forced
  // stop.
  scheduler.advance(kRetryMs + 1000);
  EXPECT_EQ(starts(), 2);
  EXPECT_EQ(forcedStops(), 2);
  // The stored fingerprint now carries both edits.
  EXPECT_EQ(storedFingerprint()["ru_bypass"], false);
  EXPECT_EQ(storedFingerprint()["ad_block"], false);
  const auto reports = applies();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0]["fields"]["apply_outcome"], "applied");
  EXPECT_EQ(reports[0]["fields"]["apply_trigger"], "ru_bypass");
  EXPECT_EQ(reports[1]["fields"]["apply_outcome"], "applied");
  // The first apply's success does not erase the newer edit's trigger.
  EXPECT_EQ(reports[1]["fields"]["apply_trigger"], "ad_block");
  EXPECT_FALSE(model().restartInProgress);
  scheduler.advance(30'000);
  EXPECT_EQ(starts(), 2);
}

TEST_F(LiveApplyTest, SettleLeaseDefersTheInPlaceReloadUntilTheGuardHasForwardedLongEnough) {
  backend->protectionState = forwarding();
  startModel();
  connectNow();
  // Recorded when the connect saw the guard forwarding.
  const auto since = Access::forwardingSince(model());
  ASSERT_TRUE(since);
  backend->clearCalls();
  // The guard has forwarded for 2 s when the user edits; the apply would run 3 s later.
  scheduler.advance(2000 - (scheduler.now() - *since));
  run(model().setAdBlock(false));
  scheduler.advance(kDelayMs);
  // The apply is parked until the lease ends; the log names the in-place path and the time left.
  EXPECT_TRUE(Access::parked(model()));
  EXPECT_TRUE(logged(QStringLiteral(
      "config live-apply (ad_block): guard forwarding for less than one lease; in_place in ")));
  EXPECT_EQ(starts(), 0);

  // The reload is due at the lease's end, not at the edit plus the 3 s delay.
  const qint64 leaseEnd = *since + kLeaseMs;
  scheduler.advance(leaseEnd - scheduler.now() - 1);
  EXPECT_EQ(starts(), 0);
  scheduler.advance(1000);
  // The guard holds the tunnel: the engine is reloaded without stopping it.
  EXPECT_EQ(starts(), 1);
  EXPECT_EQ(forcedStops(), 0);
  // The in-place path saves the new configuration once and starts the engine without stopping it.
  EXPECT_EQ(backend->callCount(QStringLiteral("saveConfig")), 1);
  const auto reports = applies();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["fields"]["apply_path"], "in_place");
  EXPECT_EQ(reports[0]["fields"]["protection_phase"], "forwarding");
  EXPECT_FALSE(Access::parked(model()));
}

TEST_F(LiveApplyTest, RouteDownParksAWideningEditUntilTheGuardForwardsAgain) {
  backend->protectionState = forwarding();
  startModel();
  connectNow();
  // The lease has long passed, so only the route state holds the apply back.
  scheduler.advance(kLeaseMs + 1000);
  backend->clearCalls();
  // The route goes down before the edit, so the apply finds it down when its delay ends.
  backend->protectionState = routeDown();
  run(model().setAdBlock(false));
  scheduler.advance(kDelayMs);
  EXPECT_TRUE(Access::parked(model()));
  // A parked apply keeps no timer; only a protection refresh can wake it.
  EXPECT_FALSE(Access::timerActive(model()));
  const auto deferred = eventsNamed("config_live_apply_deferred");
  ASSERT_EQ(deferred.size(), 1u);
  EXPECT_EQ(deferred[0]["fields"]["cause"], "vpn_route_down");
  EXPECT_EQ(deferred[0]["fields"]["apply_trigger"], "ad_block");
  EXPECT_TRUE(logged(QStringLiteral(
      "config live-apply deferred: VPN route down, waiting for the guard (attempt 1)")));
  EXPECT_EQ(starts(), 0);

  // The guard forwards again with a new generation: the apply resumes, then waits out the lease.
  backend->protectionState = forwarding(3);
  // The refresh reads the new forwarding snapshot with generation 3, which differs from
  // routeDown's 2.
  run(model().refreshProtection(true));
  EXPECT_TRUE(logged(QStringLiteral("config live-apply resumed: guard forwards again")));
  scheduler.advance(kDelayMs + kLeaseMs + 1000);
  EXPECT_EQ(starts(), 1);
  const auto reports = applies();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["fields"]["apply_trigger"], "ad_block");
  EXPECT_EQ(reports[0]["fields"]["apply_path"], "in_place");
}

TEST_F(LiveApplyTest, EngineStartWithTheParkedSettingsEndsThePark) {
  backend->protectionState = forwarding();
  startModel();
  connectNow();
  scheduler.advance(kLeaseMs + 1000);
  backend->protectionState = routeDown();
  run(model().setAdBlock(false));
  scheduler.advance(kDelayMs);
  ASSERT_TRUE(Access::parked(model()));

  // The tunnel drops and an automatic connect starts the engine with the new settings.
  backend->protectionState = forwarding(5);
  backend->pushStatus(QStringLiteral("Stopped"), 0);
  scheduler.runUntilIdle();
  run(model().connect(VpnConnectOptions::automatic()));
  scheduler.runUntilIdle();
  ASSERT_EQ(model().statusCode(), 2);
  // The engine start already carried the parked settings, so the apply ends as a skip with cause
  // applied_by_start and no apply report.
  EXPECT_FALSE(Access::parked(model()));
  const auto skipped = eventsNamed("config_live_apply_skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["fields"]["cause"], "applied_by_start");
  EXPECT_TRUE(applies().empty());
}

// ---------------------------------------------------------------------------------------------
// Outcomes and branches

TEST_F(LiveApplyTest, AFailedInPlaceReloadLeavesTheRunningTunnelAsTheHostReportsIt) {
  backend->protectionState = forwarding();
  startModel();
  connectNow();
  scheduler.advance(kLeaseMs + 1000);
  backend->clearCalls();
  // The host keeps its tunnel on the old configuration: the new one is refused.
  backend->setReply(QStringLiteral("getVPNStatus"), Reply::of(QStringLiteral("Started")));
  // The refused saveConfig makes the in-place reload fail, while the host keeps its tunnel
  // running.
  backend->queueReply(QStringLiteral("saveConfig"), Reply::of(false));
  run(model().setAdBlock(false));
  scheduler.advance(kDelayMs + 1000);

  // Since the host still reports the tunnel as started, the model stays connected with only an
  // error shown and schedules no reconnect.
  EXPECT_EQ(model().status(), "Connected");
  EXPECT_EQ(model().statusCode(), 2);
  ASSERT_TRUE(model().error.has_value());
  EXPECT_TRUE(model().error->contains(QStringLiteral("Failed to save VPN configuration")));
  EXPECT_FALSE(model().restartInProgress);
  EXPECT_FALSE(model().autoReconnectPending);
  const auto reports = applies();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["level"], "warning");
  EXPECT_EQ(reports[0]["fields"]["apply_outcome"], "failed");
  EXPECT_EQ(reports[0]["fields"]["apply_path"], "in_place");
  // The failure must not be reported as a skip for want of a connection.
  EXPECT_FALSE(logged(QStringLiteral("config live-apply skipped: not connected")));

  // Nothing stops the tunnel that still runs; a later resume may reload it in place again.
  scheduler.advance(30'000);
  EXPECT_EQ(backend->callCount(QStringLiteral("stopVPN")), 0);
  EXPECT_EQ(model().status(), "Connected");
}

TEST_F(LiveApplyTest, AFailedRestartIsFollowedByAnAutoReconnectWithTheNewSettings) {
  startModel();
  connectNow();
  backend->clearCalls();
  // The restart's stop succeeds but its start is refused, leaving the model disconnected.
  backend->queueReply(QStringLiteral("startVPN"), Reply::of(false));
  run(model().setAdBlock(false));
  scheduler.advance(kDelayMs + 1000);

  EXPECT_EQ(model().statusCode(), 0);
  EXPECT_TRUE(model().autoReconnectPending);
  const auto reports = applies();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["fields"]["apply_outcome"], "failed");
  EXPECT_EQ(reports[0]["fields"]["apply_path"], "restart");

  // Within a minute the automatic reconnect connects with the new settings, as the stored
  // fingerprint shows.
  scheduler.advance(60'000);
  EXPECT_EQ(model().status(), "Connected");
  EXPECT_EQ(storedFingerprint()["ad_block"], false);
}

TEST_F(LiveApplyTest, WhileTheGuardNeedsTheUserAWideningEditParksAndANarrowingOneApplies) {
  startModel();
  connectNow();
  backend->clearCalls();
  // Turning ad blocking off is a widening edit, so with the guard waiting on the user it parks
  // with cause requires_action.
  backend->protectionState = needsApproval();
  run(model().setAdBlock(false));
  scheduler.advance(kDelayMs);
  EXPECT_TRUE(Access::parked(model()));
  EXPECT_FALSE(Access::timerActive(model()));
  const auto deferred = eventsNamed("config_live_apply_deferred");
  ASSERT_EQ(deferred.size(), 1u);
  EXPECT_EQ(deferred[0]["fields"]["cause"], "requires_action");
  EXPECT_TRUE(logged(QStringLiteral(
      "config live-apply deferred: the system protection setup needs the user (attempt 1)")));
  EXPECT_EQ(starts(), 0);

  // Turning the Russian bypass off only sends more through the tunnel: it goes ahead.
  run(model().setRuBypass(false));
  // The narrowing edit is applied by restart, and its report carries the guard's phase.
  scheduler.advance(kDelayMs + 1000);
  EXPECT_TRUE(
      logged(QStringLiteral("config live-apply (ru_bypass): restart with the new settings")));
  const auto reports = applies();
  ASSERT_GE(reports.size(), 1u);
  // The parked ad_block edit may add a report of its own, so only the first is checked.
  EXPECT_EQ(reports[0]["fields"]["apply_trigger"], "ru_bypass");
  EXPECT_EQ(reports[0]["fields"]["protection_phase"], "requiresAction");
}

TEST_F(LiveApplyTest, WithTheRouteDownOnlyAPureNarrowingAppliesAndItRunsBehindTheGuard) {
  // The xhttp engine's start waits for its guard, and may accept a route that is still down.
  prefs->seed(QStringLiteral("bypass_method"), QStringLiteral("xhttp"));
  backend->protectionState = forwarding();
  prefs->seed(QStringLiteral("bypass_domains"), QStringList{"example.com"});
  startModel();
  connectNow();
  scheduler.advance(kLeaseMs + 1000);
  backend->clearCalls();
  backend->protectionState = routeDown();

  // Dropping one domain while adding another is no narrowing: it waits for the guard.
  run(model().removeBypassDomain(QStringLiteral("example.com")));
  ASSERT_TRUE(runTask(scheduler, model().addBypassDomain(QStringLiteral("example.org"))));
  scheduler.advance(kDelayMs);
  EXPECT_TRUE(Access::parked(model()));
  ASSERT_EQ(eventsNamed("config_live_apply_deferred").size(), 1u);
  EXPECT_EQ(eventsNamed("config_live_apply_deferred")[0]["fields"]["cause"], "vpn_route_down");
  EXPECT_EQ(starts(), 0);

  // Dropping that one too only narrows the bypass: it is applied now, with the route down.
  run(model().removeBypassDomain(QStringLiteral("example.org")));
  scheduler.advance(kDelayMs + 1000);
  EXPECT_TRUE(logged(QStringLiteral(
      "config live-apply (bypass_list): VPN route down, but the edit narrows the bypass; applying "
      "now")));
  EXPECT_EQ(starts(), 1);
  // The xhttp engine is reloaded in place, so nothing is forcibly stopped.
  EXPECT_EQ(forcedStops(), 0);
  const auto reports = applies();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["fields"]["apply_outcome"], "applied");
  EXPECT_EQ(reports[0]["fields"]["apply_path"], "in_place");
  // The guard still blocks after the start: the outcome says so.
  EXPECT_EQ(reports[0]["fields"].value("cause", ""), "vpn_route_down");
  EXPECT_TRUE(logged(QStringLiteral(
      "config live-apply (bypass_list): applied; the VPN route is still down, the engine runs "
      "behind its guard")));
}

// The xhttp fingerprint carries no ad-blocking value, so changedIn finds no difference: no start,
// and the report says unchanged.
TEST_F(LiveApplyTest, AdBlockingIsNoChangeForTheXhttpEngine) {
  prefs->seed(QStringLiteral("bypass_method"), QStringLiteral("xhttp"));
  backend->protectionState = forwarding();
  startModel();
  connectNow();
  backend->clearCalls();
  run(model().setAdBlock(false));
  scheduler.advance(kDelayMs + 1000);
  EXPECT_EQ(starts(), 0);
  const auto reports = applies();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["fields"]["apply_outcome"], "unchanged");
  EXPECT_EQ(reports[0]["fields"]["apply_trigger"], "ad_block");
  EXPECT_TRUE(logged(
      QStringLiteral("config live-apply skipped: the running tunnel already uses these settings")));
}

TEST_F(LiveApplyTest, AUserOffDuringTheRestartSupersedesTheApply) {
  startModel();
  connectNow();
  backend->clearCalls();
  // The restart's start answers only after 4 s, leaving time to turn the VPN off while it runs.
  backend->queueReply(QStringLiteral("startVPN"), Reply::of(true, 4000));
  run(model().setRuBypass(false));
  scheduler.advance(kDelayMs + 500);
  ASSERT_TRUE(model().restartInProgress);
  // The user's off is a newer intent: it records a manual stop, and the apply ends without a
  // report or a reconnect.
  run(model().disconnect());
  scheduler.advance(10'000);

  EXPECT_TRUE(logged(QStringLiteral("config live-apply superseded by a newer intent")));
  EXPECT_FALSE(model().restartInProgress);
  EXPECT_TRUE(applies().empty());
  EXPECT_TRUE(model().manualStop());
  EXPECT_FALSE(model().autoReconnectPending);
  EXPECT_EQ(model().statusCode(), 0);
}

TEST_F(LiveApplyTest, AnEngineOfTheOtherModeWithTheSameSettingsIsNotedOnce) {
  startModel();
  connectNow();
  backend->setReply(QStringLiteral("getVPNStatus"), Reply::of(QStringLiteral("Started")));
  // The method now resolves to xhttp, but the engine that runs has the current settings.
  model().bypassMethod = QStringLiteral("xhttp");
  // Two refreshes, to show that the mismatch is noted only once.
  run(model().refreshStatus());
  run(model().refreshStatus());
  EXPECT_FALSE(Access::parked(model()));
  EXPECT_FALSE(Access::timerActive(model()));
  const auto skipped = eventsNamed("config_live_apply_skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["fields"]["cause"], "mode_mismatch");
  EXPECT_EQ(skipped[0]["fields"]["engine_mode"], "singbox");
  EXPECT_EQ(skipped[0]["fields"]["mode"], "xhttp");
  EXPECT_TRUE(
      logged(QStringLiteral("config live-apply not resumed: the engine runs singbox with "
                            "the current settings, the method resolves to xhttp")));
  scheduler.advance(30'000);
  EXPECT_TRUE(applies().empty());
}

TEST_F(LiveApplyTest, ANarrowingFoundAtStartUpWaitsForTheSettingsRestore) {
  // The running engine still bypasses Russian addresses; the user has turned that off since.
  prefs->seed(QStringLiteral("applied_settings_fingerprint"),
              QStringLiteral(R"({"mode":"singbox","ru_bypass":true,"ai_bypass":false,)"
                             R"("ad_block":true,"debug_logging":false})"));
  prefs->seed(QStringLiteral("ru_bypass"), false);
  prefs->seed(QStringLiteral("ai_bypass"), false);
  backend->setReply(QStringLiteral("getVPNStatus"), Reply::of(QStringLiteral("Started")));
  // The account's settings restore answers after 8 s, and the resume of the live apply waits for
  // it.
  subscriptions->settingsDelayMs = 8000;
  startModel();
  // The host reports the tunnel as started, so the model is connected right after start-up without
  // starting the engine.
  EXPECT_EQ(model().statusCode(), 2);
  EXPECT_TRUE(logged(QStringLiteral("config live-apply: resume waits for the settings restore")));
  // While waiting for the restore no apply timer runs.
  EXPECT_FALSE(Access::timerActive(model()));
  EXPECT_EQ(starts(), 0);

  // The restore finishes here; the apply then takes its 3 s delay and restarts once.
  scheduler.advance(8000);
  EXPECT_TRUE(logged(QStringLiteral("config live-apply resumed: settings restore finished")));
  scheduler.advance(kDelayMs + 1000);
  EXPECT_EQ(starts(), 1);
  const auto reports = applies();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["fields"]["apply_trigger"], "ru_bypass");
  EXPECT_EQ(reports[0]["fields"]["apply_outcome"], "applied");
}

}  // namespace
}  // namespace kivo
