// Protection state and kill switch: the single-flight read and its forced re-reads, results that
// a newer intent supersedes, adopting the host's kill-switch value, the prolonged block, gate
// episodes, queued kill-switch changes and how the host's answer decides them, the re-arm, the
// settings link and the summary texts.

#include "app/services/singbox_service.h"
#include "tests/app/vpn_state_fixture.h"
#include "tests/support/fake_host.h"

namespace kivo {
namespace {

using Reply = FakeVpnBackend::Reply;

// Host answers are written as plain maps and turned into snapshots here, so every helper and table
// row goes through the same conversion the model uses.
VpnProtectionSnapshot snapshotOf(const QVariantMap& map) {
  return VpnProtectionSnapshot::fromMap(map);
}

VpnProtectionSnapshot forwarding(int generation = 1) {
  return snapshotOf({{"enabled", true},
                     {"enforced", true},
                     {"blocked", false},
                     {"paused", false},
                     {"reason", "healthy"},
                     {"generation", generation}});
}

// Enabled and enforced with blocked set, at generation 2; the reason defaults to vpn_unavailable
// and can be replaced per test.
VpnProtectionSnapshot blocked(const QString& reason = QStringLiteral("vpn_unavailable")) {
  return snapshotOf({{"enabled", true},
                     {"enforced", true},
                     {"blocked", true},
                     {"paused", false},
                     {"reason", reason},
                     {"generation", 2}});
}

VpnProtectionSnapshot off() { return snapshotOf({{"enabled", false}, {"enforced", false}}); }

// Every test here starts with an activated account, because SetUp calls activate(); each test
// still starts the model itself with startModel().
class VpnStateProtectionTest : public VpnStateTest {
 protected:
  void SetUp() override {
    VpnStateTest::SetUp();
    activate();
  }

  // Counts every protection read the fake backend has served since the fixture began, including
  // reads made by startModel() and by kill-switch changes.
  int reads() const { return backend->callCount(QStringLiteral("getProtectionState")); }
  // A forced read that runs to completion, so the snapshot it installs can be checked on the next
  // line.
  void refresh() { run(model().refreshProtection(true)); }
};

// The read is held for 1000 ms, so callers that arrive while it runs must join it instead of
// starting their own. Plain callers share the flight in progress. A forced caller asks for exactly
// one further read after it, and every caller, plain ones included, waits until that further read
// is done.
TEST_F(VpnStateProtectionTest, OneReadAtATimeAndForcedCallersGetOneMoreRead) {
  startModel();
  backend->setReply(QStringLiteral("getProtectionState"), Reply::of({}, 1000));
  // This call starts the only read; the next call joins it, and runUntilIdle() leaves both pending
  // with one read made.
  auto first = observeTask(model().refreshProtection());
  auto joining = observeTask(model().refreshProtection());
  scheduler.runUntilIdle();
  EXPECT_EQ(reads(), 1);

  // Two forced callers during the read ask for exactly one more.
  auto forced1 = observeTask(model().refreshProtection(true));
  auto forced2 = observeTask(model().refreshProtection(true));
  // At t=1000 the first read answers and the single extra read starts at once; the first caller is
  // still pending because it waits through the re-read as well.
  scheduler.advance(1000);
  EXPECT_EQ(reads(), 2);
  EXPECT_FALSE(first.isDone());
  // At t=2000 the re-read answers and settles all four callers; both forced requests were served
  // by that one read, so the count stays at 2.
  scheduler.advance(1000);
  EXPECT_EQ(reads(), 2);
  for (const auto* task : {&first, &joining, &forced1, &forced2}) EXPECT_TRUE(task->isDone());

  // A plain caller never reads twice.
  auto again = observeTask(model().refreshProtection());
  auto plain = observeTask(model().refreshProtection());
  scheduler.advance(1000);
  EXPECT_EQ(reads(), 3);
  EXPECT_TRUE(again.isDone() && plain.isDone());
}

// The read in flight was asked for before the user's stop, so its blocked answer must not replace
// the snapshot the stop installed.
TEST_F(VpnStateProtectionTest, ReadOvertakenByAManualStopIsDiscarded) {
  startModel();
  backend->protectionState = blocked();
  backend->setReply(QStringLiteral("getProtectionState"), Reply::of({}, 1000));
  auto reading = observeTask(model().refreshProtection());
  // The user switches off: the manual stop installs its own snapshot, and its end asks for a
  // forced read.
  auto stopping = observeTask(model().disconnect());
  scheduler.runUntilIdle();
  // Right after the stop the phase is unconfirmed; the pending read has not yet answered.
  EXPECT_EQ(model().protection().phase, VpnProtectionPhase::unconfirmed);

  scheduler.advance(1000);
  // The blocked answer was asked for before the stop: dropped.
  EXPECT_EQ(model().protection().phase, VpnProtectionPhase::unconfirmed);
  // The dropped answer also starts no block timing: a blocked snapshot that was installed would
  // have started it.
  EXPECT_FALSE(model().blockProlonged());
  backend->protectionState = off();
  // This is the forced read the stop's end asked for; it queued behind the read in flight and
  // answers at t=2000 with the off state.
  scheduler.advance(1000);
  EXPECT_EQ(model().protection().phase, VpnProtectionPhase::off);
  EXPECT_TRUE(reading.isDone() && stopping.isDone());
}

// A read that never answers is cut off at 5000 ms. The model then falls back to a
// default-constructed snapshot and reports one failure event that carries the exception type.
TEST_F(VpnStateProtectionTest, FailedOrLateReadResetsToTheDefaultSnapshotAndIsReported) {
  startModel();
  backend->protectionState = forwarding();
  refresh();
  ASSERT_EQ(model().protection().phase, VpnProtectionPhase::forwarding);
  backend->setReply(QStringLiteral("getProtectionState"), Reply::never());
  auto reading = observeTask(model().refreshProtection(true));
  // At 4999 ms the earlier forwarding snapshot is still shown; the limit is reached only one
  // millisecond later.
  scheduler.advance(4999);
  EXPECT_EQ(model().protection().phase, VpnProtectionPhase::forwarding);
  scheduler.advance(1);
  EXPECT_TRUE(reading.isDone());
  EXPECT_EQ(model().protection(), VpnProtectionSnapshot());
  const auto failures = eventsNamed("kill_switch_status_failed");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0]["fields"]["error_type"], "TimeoutException");
}

// One row of the adoption table: the map the host reports, the saved setting before start, and the
// expected setting after one forced read.
struct AdoptionCase {
  const char* name;
  QVariantMap host;
  bool before;
  bool after;
};
// Prints only the row name, so a failing row is reported by name.
void PrintTo(const AdoptionCase& c, std::ostream* os) { *os << c.name; }

class KillSwitchAdoptionTest : public VpnStateProtectionTest,
                               public ::testing::WithParamInterface<AdoptionCase> {};

// The host's answer must update both the model's value and the saved preference, so a restart
// keeps what the host holds.
TEST_P(KillSwitchAdoptionTest, TheHostsValueBecomesTheSetting) {
  const AdoptionCase& c = GetParam();
  prefs->seed(QStringLiteral("kill_switch"), c.before);
  startModel();
  backend->protectionState = snapshotOf(c.host);
  refresh();
  EXPECT_EQ(model().killSwitch(), c.after);
  EXPECT_EQ(prefs->getBool(QStringLiteral("kill_switch")), c.after);
}

// An explicit requested value wins in any phase. Without it, blocked or forwarding adopts true and
// off adopts false. An unconfirmed answer keeps the saved value either way, and requiresAction
// leaves a false setting false.
INSTANTIATE_TEST_SUITE_P(
    Table, KillSwitchAdoptionTest,
    ::testing::Values(
        AdoptionCase{"RequestedTrueWhileUnconfirmed", {{"requested", true}}, false, true},
        AdoptionCase{
            "RequestedFalseWhileForwarding",
            {{"enabled", true}, {"enforced", true}, {"blocked", false}, {"requested", false}},
            true,
            false},
        AdoptionCase{"BlockedWithoutRequested",
                     {{"enabled", true}, {"enforced", true}, {"blocked", true}},
                     false,
                     true},
        AdoptionCase{"ForwardingWithoutRequested",
                     {{"enabled", true}, {"enforced", true}, {"blocked", false}},
                     false,
                     true},
        AdoptionCase{"OffWithoutRequested", {{"enabled", false}, {"enforced", false}}, true, false},
        AdoptionCase{"UnconfirmedWithoutRequestedKeepsTrue", {}, true, true},
        AdoptionCase{"UnconfirmedWithoutRequestedKeepsFalse", {}, false, false},
        AdoptionCase{"RequiresActionWithoutRequested", {{"requiresAction", true}}, false, false}),
    [](const ::testing::TestParamInfo<AdoptionCase>& info) {
      // Test names end with the row name, for example .../OffWithoutRequested.
      return std::string(info.param.name);
    });

// The block is timed from the first blocked read. After 60 000 ms it counts as prolonged and is
// reported once, as a warning; a forwarding read clears it.
TEST_F(VpnStateProtectionTest, BlockIsProlongedFromTheFirstReadSixtySecondsIn) {
  startModel();
  backend->protectionState = blocked();
  refresh();
  // At 59 000 ms the block is not yet prolonged. The read made here does not restart the timing,
  // since the next read one second later crosses the threshold.
  scheduler.advance(59'000);
  refresh();
  EXPECT_FALSE(model().blockProlonged());
  scheduler.advance(1'000);
  refresh();
  EXPECT_TRUE(model().blockProlonged());
  // One more blocked read past the threshold must not report again; the event count below stays at
  // 1.
  refresh();
  const auto prolonged = eventsNamed("kill_switch_block_prolonged");
  ASSERT_EQ(prolonged.size(), 1u);
  EXPECT_EQ(prolonged[0]["level"], "warning");
  EXPECT_EQ(prolonged[0]["fields"]["method"], "vless_reality");

  // Any forwarding answer ends the prolonged state at once.
  backend->protectionState = forwarding();
  refresh();
  EXPECT_FALSE(model().blockProlonged());
}

// A gate episode covers the time the guard blocks after having forwarded in this session. It
// gathers details from every snapshot read while the gate is closed and is reported once, when the
// gate reopens or the session ends.
TEST_F(VpnStateProtectionTest, GateEpisodeOpensOnlyAfterTheGuardForwardedAndReportsWhenItEnds) {
  startModel();
  backend->protectionState = forwarding();
  // The direct connect's report sees the guard forward; the model's own reads decide the gate.
  connectNow();

  // A block before this session's first forward is the guard coming up, not a closed gate.
  backend->protectionState = blocked();
  // Blocked and then forwarding before the session's first forward of its own: no episode may be
  // reported for this.
  refresh();
  backend->protectionState = forwarding();
  refresh();
  EXPECT_TRUE(eventsNamed("protection_gate_episode").empty());
  // The post-connect subscription refresh reads the guard too; let it pass first.
  scheduler.advance(6'000);
  refresh();  // the guard's latest forward

  // The episode start time; the block read below has an older unhealthy_since_ms, but the episode
  // starts here.
  const qint64 forwardedAt = scheduler.now();
  // The gate is found closed 10 000 ms after the last forward.
  scheduler.advance(10'000);
  // Unhealthy since before the last forward: the episode starts at that forward.
  backend->protectionState = snapshotOf({{"enabled", true},
                                         {"enforced", true},
                                         {"blocked", true},
                                         {"paused", false},
                                         {"reason", "vpn_unavailable"},
                                         {"generation", 7},
                                         {"failure_phase", "relay"},
                                         {"relay_reachable", true},
                                         {"unhealthy_since_ms", forwardedAt - 5'000}});
  // The closing read logs the gate as closed, with the reason from this snapshot.
  refresh();
  EXPECT_TRUE(logLines().contains(
      QStringLiteral("protection gate closed: vpn_unavailable (bypass still allowed)")));
  scheduler.advance(2'000);
  // Later snapshots fold in: the failure kind arrives, the relay stays reachable.
  backend->protectionState = snapshotOf({{"enabled", true},
                                         {"enforced", true},
                                         {"blocked", true},
                                         {"reason", "health_expired"},
                                         {"failure_kind", "reset"}});
  refresh();
  scheduler.advance(3'000);
  // A newer forwarding answer reopens the gate and ends the episode with ended_by "reopened".
  backend->protectionState = forwarding(8);
  refresh();

  auto episodes = eventsNamed("protection_gate_episode");
  ASSERT_EQ(episodes.size(), 1u);
  const Json& fields = episodes[0]["fields"];
  EXPECT_EQ(fields["closed_reason"], "vpn_unavailable");
  EXPECT_EQ(fields["failure_phase"], "relay");
  EXPECT_EQ(fields["failure_kind"], "reset");
  EXPECT_EQ(fields["relay_reachable"], true);
  EXPECT_EQ(fields["restarted"], false);
  EXPECT_EQ(fields["bypass_on"], true);
  EXPECT_EQ(fields["ended_by"], "reopened");
  EXPECT_EQ(fields["server"], "nl-amsterdam");
  // The duration runs from forwardedAt to the reopening read, 10 000 + 2 000 + 3 000 = 15 000 ms;
  // counting from unhealthy_since_ms would have given 20 000.
  EXPECT_EQ(episodes[0]["metrics"]["duration_ms"], 15'000);

  // An episode still open when the user switches off ends with the session.
  backend->protectionState =
      snapshotOf({{"enabled", true}, {"enforced", true}, {"blocked", true}, {"paused", true}});
  refresh();
  // Disconnecting ends the still-open episode with ended_by "session_ended". The second episode
  // has no failure_phase, so nothing from the first episode carries over into it.
  run(model().disconnect());
  episodes = eventsNamed("protection_gate_episode");
  ASSERT_EQ(episodes.size(), 2u);
  EXPECT_EQ(episodes[1]["fields"]["closed_reason"], "held");
  EXPECT_EQ(episodes[1]["fields"]["ended_by"], "session_ended");
  EXPECT_FALSE(episodes[1]["fields"].contains("failure_phase"));
}

// -----------------------------------------------------------------------------------------------
// Kill-switch changes

struct ChangeCase {
  // One row of the change table. It gives the saved value, the value asked for, what setKillSwitch
  // returns, the snapshot read afterwards, and the host's last error. It also gives the expected
  // setting, the expected error, and the one event the change must report.
  const char* name;
  bool before;
  bool enabled;
  bool hostApplied;
  QVariantMap host;
  QString lastError;
  bool after;
  std::optional<QString> error;
  const char* event;
};
// Prints only the row name, so a failing row is reported by name.
void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class KillSwitchChangeTest : public VpnStateProtectionTest,
                             public ::testing::WithParamInterface<ChangeCase> {};

// A single setKillSwitch call is decided by the host's return value together with the snapshot
// read after it. Whatever the outcome, the changing flag is cleared and the host's snapshot is
// installed.
TEST_P(KillSwitchChangeTest, TheHostsAnswerDecides) {
  const ChangeCase& c = GetParam();
  prefs->seed(QStringLiteral("kill_switch"), c.before);
  startModel();
  backend->setReply(QStringLiteral("setKillSwitch"), Reply::of(c.hostApplied));
  backend->setReply(QStringLiteral("getLastError"), Reply::of(c.lastError));
  backend->protectionState = snapshotOf(c.host);
  run(model().setKillSwitch(c.enabled));

  EXPECT_EQ(model().killSwitch(), c.after);
  EXPECT_EQ(prefs->getBool(QStringLiteral("kill_switch")), c.after);
  EXPECT_EQ(model().error(), c.error);
  EXPECT_FALSE(model().killSwitchChanging());
  // The snapshot read after the change is installed even when the change is refused, so the
  // screens show what the host really holds.
  EXPECT_EQ(model().protection(), snapshotOf(c.host));
  const auto events = eventsNamed(c.event);
  ASSERT_EQ(events.size(), 1u) << c.event;
  if (c.error) {
    // A failed change reports both the value asked for and the value kept, so the log shows what
    // the user tried.
    EXPECT_EQ(events[0]["fields"]["requested"], c.enabled);
    EXPECT_EQ(events[0]["fields"]["previous"], c.before);
  } else {
    // Only a decided change writes the shared default, stored as the text "true" or "false".
    EXPECT_EQ(backend->sharedDefaults["kill_switch"], c.after ? "true" : "false");
  }
}

// The host maps below carry only the fields the change decision looks at; they have no reason or
// generation.
const QVariantMap kForwarding{{"enabled", true}, {"enforced", true}, {"blocked", false}};
const QVariantMap kBlocked{{"enabled", true}, {"enforced", true}, {"blocked", true}};
const QVariantMap kOff{{"enabled", false}, {"enforced", false}};
// The error used when the host accepted the call but its snapshot does not bear the new value out.
const QString kUnconfirmedRefusal =
    QStringLiteral("Bad state: The system has not confirmed Kill Switch protection.");

// When the host refuses, the setting stays as it was, and the error is the host's last error after
// "Bad state: ", or a fixed text if that is empty. When the host accepts, the snapshot read
// afterwards decides. Blocked confirms On and off confirms Off. requested true while unconfirmed
// saves the intent, and requiresAction asks for setup without an error. Any other answer gives an
// error, with the host's message when it has one, and the setting goes back to its old value.
INSTANTIATE_TEST_SUITE_P(
    Table, KillSwitchChangeTest,
    ::testing::Values(
        ChangeCase{"IntentSavedWhileUnconfirmed",
                   false,
                   true,
                   true,
                   {{"requested", true}},
                   "",
                   true,
                   std::nullopt,
                   "kill_switch_intent_saved"},
        ChangeCase{"SetupRequired",
                   false,
                   true,
                   true,
                   {{"requiresAction", true}, {"requested", false}},
                   "",
                   false,
                   std::nullopt,
                   "kill_switch_setup_required"},
        ChangeCase{"RefusedWithTheHostsLastError", true, false, false, kForwarding, "guard busy",
                   true, QStringLiteral("Bad state: guard busy"), "kill_switch_change_failed"},
        ChangeCase{"RefusedWithoutLastError", true, false, false, kForwarding, "", true,
                   QStringLiteral(
                       "Bad state: Kill Switch could not be changed. Protection is unconfirmed."),
                   "kill_switch_change_failed"},
        ChangeCase{"AppliedOn", false, true, true, kBlocked, "", true, std::nullopt,
                   "kill_switch_applied"},
        ChangeCase{"OnButUnconfirmed",
                   false,
                   true,
                   true,
                   {{"requested", false}},
                   "",
                   false,
                   kUnconfirmedRefusal,
                   "kill_switch_change_failed"},
        ChangeCase{"OnButOffWithTheHostsMessage",
                   false,
                   true,
                   true,
                   {{"enabled", false}, {"enforced", false}, {"message", "Helper missing"}},
                   "",
                   false,
                   QStringLiteral("Bad state: Helper missing"),
                   "kill_switch_change_failed"},
        ChangeCase{"AppliedOff", true, false, true, kOff, "", false, std::nullopt,
                   "kill_switch_applied"},
        ChangeCase{"OffButStillEnforced", true, false, true, kForwarding, "", true,
                   kUnconfirmedRefusal, "kill_switch_change_failed"}),
    [](const ::testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });

// The intent-saved event also reports the phase and that nothing enforces the switch yet, so the
// log shows the switch is not protecting anyone.
TEST_F(VpnStateProtectionTest, IntentSavedReportsThePhaseAndThatNothingIsEnforced) {
  prefs->seed(QStringLiteral("kill_switch"), false);
  startModel();
  backend->protectionState = snapshotOf({{"requested", true}});
  run(model().setKillSwitch(true));
  const auto saved = eventsNamed("kill_switch_intent_saved");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0]["fields"]["requested"], true);
  EXPECT_EQ(saved[0]["fields"]["protection_phase"], "unconfirmed");
  EXPECT_EQ(saved[0]["fields"]["enforced"], false);
}

// Kill-switch changes run one at a time, each 1000 ms long. The fake switches its protection state
// to match each call, and protection reads wait while a change runs.
TEST_F(VpnStateProtectionTest, ChangesRunOneAfterAnotherAndReadsWaitForThem) {
  startModel();
  backend->setReply(QStringLiteral("setKillSwitch"), Reply::of(true, 1000));
  backend->onCall = [&](const FakeVpnBackend::Call& call) {
    if (call.method != QLatin1String("setKillSwitch")) return;
    backend->protectionState = call.args.value("enabled").toBool() ? forwarding() : off();
  };
  auto first = observeTask(model().setKillSwitch(false));
  auto second = observeTask(model().setKillSwitch(true));
  scheduler.runUntilIdle();
  EXPECT_TRUE(model().killSwitchChanging());
  // The summary language is set to English so the expected text can be compared.
  RoutingSettingsPeer::of(model()).setAppLanguage(QStringLiteral("en"));
  // While any change is pending, the summary gives the updating text, whatever the snapshot shows.
  EXPECT_EQ(model().protectionSummary(), "Updating protection…");

  // A forced read during a change waits for its end; a plain one is skipped.
  auto forced = observeTask(model().refreshProtection(true));
  auto plain = observeTask(model().refreshProtection());
  scheduler.runUntilIdle();
  // Both read tasks end at once without reading the guard. The forced one leaves a read that runs
  // only after the first change ends.
  EXPECT_TRUE(forced.isDone() && plain.isDone());
  EXPECT_EQ(backend->callCount(QStringLiteral("getProtectionState")), 0);

  // At t=1000 the first change (Off) is decided and installed; the second has only just been sent.
  scheduler.advance(1000);
  EXPECT_TRUE(first.isDone());
  EXPECT_FALSE(second.isDone());
  EXPECT_FALSE(model().killSwitch());
  scheduler.advance(1000);
  EXPECT_TRUE(second.isDone());
  EXPECT_TRUE(model().killSwitch());
  EXPECT_FALSE(model().killSwitchChanging());

  std::vector<qint64> asked;
  for (const auto& call : backend->calls()) {
    if (call.method == QLatin1String("setKillSwitch")) asked.push_back(call.at);
  }
  ASSERT_EQ(asked.size(), 2u);
  // The second setKillSwitch was sent no sooner than 1000 ms after the first, that is, only after
  // the first had answered.
  EXPECT_GE(asked[1] - asked[0], 1000);
  // Each change read the guard once; the deferred forced read ran once after the first change.
  EXPECT_EQ(backend->callCount(QStringLiteral("getProtectionState")), 3);
  EXPECT_EQ(eventsNamed("kill_switch_applied").size(), 2u);
}

// A manual stop that begins while setKillSwitch is pending makes that change's own snapshot out of
// date. The change then reports nothing as applied, and only the read taken after it counts.
TEST_F(VpnStateProtectionTest, ManualStopDuringAChangeSupersedesItsDecision) {
  startModel();
  backend->setReply(QStringLiteral("setKillSwitch"), Reply::of(true, 1000));
  backend->protectionState = off();
  auto changing = observeTask(model().setKillSwitch(false));
  scheduler.runUntilIdle();
  // The stop starts while the change's call is still pending, 1000 ms before it answers.
  auto stopping = observeTask(model().disconnect());
  scheduler.advance(1000);
  scheduler.runUntilIdle();
  EXPECT_TRUE(changing.isDone() && stopping.isDone());
  // The change's decision is dropped, and the log line says so.
  EXPECT_TRUE(
      logLines().contains(QStringLiteral("Kill Switch snapshot superseded by newer intent")));
  EXPECT_TRUE(eventsNamed("kill_switch_applied").empty());
  // The forced read after the change installs what the guard holds.
  EXPECT_EQ(backend->callCount(QStringLiteral("getProtectionState")), 1);
  EXPECT_EQ(model().protection().phase, VpnProtectionPhase::off);
}

// The host refuses a start while a kill-switch change runs there, and the changes decide the kill
// switch the tunnel starts with: the user's On pressed during them starts once they have ended.
struct OnDuringChangesCase {
  // One row: the saved setting and the kill-switch values sent in order before the user presses
  // On.
  const char* name;
  bool before;
  std::vector<bool> changes;
};
void PrintTo(const OnDuringChangesCase& c, std::ostream* os) { *os << c.name; }

class OnDuringKillSwitchChangesTest : public VpnStateProtectionTest,
                                      public ::testing::WithParamInterface<OnDuringChangesCase> {};

// The fake host refuses startVPN while a change is still running. The model must send exactly one
// start, after the last change has ended, and that start must carry the value the changes left.
TEST_P(OnDuringKillSwitchChangesTest, StartsOnceTheChangesHaveEnded) {
  const OnDuringChangesCase& c = GetParam();
  prefs->seed(QStringLiteral("kill_switch"), c.before);
  startModel();
  constexpr qint64 kChangeMs = 10'000;
  backend->setReply(QStringLiteral("setKillSwitch"), Reply::of(true, kChangeMs));
  qint64 busyUntil = 0;
  backend->onCall = [&](const FakeVpnBackend::Call& call) {
    if (call.method == QLatin1String("setKillSwitch")) {
      // busyUntil follows the latest change. Changes run one at a time, so in the two-change row
      // the second call moves it to about 20 000 ms.
      busyUntil = call.at + kChangeMs;
      backend->protectionState = call.args.value("enabled").toBool() ? forwarding() : off();
    } else if (call.method == QLatin1String("startVPN") && call.at < busyUntil) {
      // A start that came too early would fail with the host's waiting text. The single-start
      // assertion below shows the model never sends one.
      backend->queueReply(
          QStringLiteral("startVPN"),
          Reply::failure(TextFailure(QStringLiteral("Wait for protection setup to finish."))));
    }
  };
  std::vector<TaskObserver<void>> changes;
  for (const bool enabled : c.changes)
    changes.push_back(observeTask(model().setKillSwitch(enabled)));
  // On is pressed 1 000 ms into the first change.
  scheduler.advance(1'000);
  auto on = observeTask(model().connect());
  driveUntilDone(scheduler, on);
  for (const auto& change : changes) driveUntilDone(scheduler, change);
  scheduler.runUntilIdle();

  EXPECT_EQ(model().status(), "Connected");
  EXPECT_EQ(model().error(), std::nullopt);
  EXPECT_EQ(model().killSwitch(), c.changes.back());
  std::vector<FakeVpnBackend::Call> starts;
  for (const auto& call : backend->calls()) {
    if (call.method == QLatin1String("startVPN")) starts.push_back(call);
  }
  ASSERT_EQ(starts.size(), 1u);
  // The one start came when the host was no longer busy.
  EXPECT_GE(starts[0].at, busyUntil);
  // The tunnel starts with the kill switch the changes decided, not the value saved before them.
  EXPECT_EQ(starts[0].args.value("killSwitch").toBool(), c.changes.back());
}

INSTANTIATE_TEST_SUITE_P(Table, OnDuringKillSwitchChangesTest,
                         ::testing::Values(OnDuringChangesCase{"SwitchedOff", true, {false}},
                                           OnDuringChangesCase{
                                               "SwitchedOnTwice", false, {true, true}}),
                         [](const ::testing::TestParamInfo<OnDuringChangesCase>& info) {
                           return std::string(info.param.name);
                         });

// A change that brings the tunnel up while the user's On waits for it leaves that tunnel running:
// the On is already answered.
TEST_F(VpnStateProtectionTest, AnOnWhoseTunnelTheKillSwitchChangeBroughtUpStartsNothing) {
  // The change takes 10 000 ms and the user's On comes in 1 000 ms after it starts. At 6 000 ms
  // the host reports the tunnel started while the change still runs.
  prefs->seed(QStringLiteral("kill_switch"), false);
  startModel();
  backend->setReply(QStringLiteral("setKillSwitch"), Reply::of(true, 10'000));
  backend->protectionState = forwarding();
  auto changing = observeTask(model().setKillSwitch(true));
  scheduler.advance(1'000);
  auto on = observeTask(model().connect());
  scheduler.advance(5'000);
  backend->pushStatus(QStringLiteral("Started"), 2);
  driveUntilDone(scheduler, changing);
  driveUntilDone(scheduler, on);
  scheduler.runUntilIdle();

  EXPECT_EQ(model().status(), "Connected");
  // The waiting On found the tunnel already up and sent no start. It is reported as ignored, and
  // no connect request is logged.
  EXPECT_EQ(backend->callCount(QStringLiteral("startVPN")), 0);
  EXPECT_EQ(eventsNamed("connect_ignored_already_connected").size(), 1u);
  EXPECT_TRUE(eventsNamed("connect_requested").empty());
}

// A drop while the change runs is taken for the change's own restart of the tunnel; when the
// change has ended with the tunnel still down, the VPN the user switched on comes back.
TEST_F(VpnStateProtectionTest, TunnelThatDroppedDuringAChangeComesBackAfterIt) {
  // Connected before the change, so the VPN is on from the user's point of view.
  startModel();
  connectNow();
  backend->setReply(QStringLiteral("setKillSwitch"), Reply::of(true, 2'000));
  backend->protectionState = off();
  auto changing = observeTask(model().setKillSwitch(false));
  scheduler.advance(500);
  // The tunnel drops 500 ms into the change.
  backend->pushStatus(QStringLiteral("Stopped"), 0);
  scheduler.advance(2'000);
  ASSERT_TRUE(changing.isDone());
  // Within the next minute the model starts the tunnel once more. The 2 starts are the one from
  // connectNow() plus that one.
  scheduler.advance(60'000);

  EXPECT_EQ(backend->callCount(QStringLiteral("startVPN")), 2);
  EXPECT_EQ(model().status(), "Connected");
}

TEST_F(VpnStateProtectionTest, UnenforcedKillSwitchIsReArmedWhileStopped) {
  // The saved connected_once flag is set before start-up.
  prefs->seed(QStringLiteral("connected_once"), true);
  startModel();
  // Start-up already tried once: the guard is still unconfirmed.
  EXPECT_EQ(eventsNamed("kill_switch_rearm").size(), 1u);
  // Clears the call log, so the counts below cover only this status refresh.
  backend->clearCalls();
  backend->onCall = [&](const FakeVpnBackend::Call& call) {
    // The fake's guard becomes enforced and blocked as soon as it is re-armed.
    if (call.method == QLatin1String("setKillSwitch")) backend->protectionState = blocked();
  };
  run(model().refreshStatus());
  EXPECT_EQ(backend->callCount(QStringLiteral("setKillSwitch")), 1);
  // The re-arm ends with a protection read, and the info event reports that read's enforced and
  // blocked values.
  EXPECT_EQ(backend->calls().back().method, "getProtectionState");
  auto rearms = eventsNamed("kill_switch_rearm");
  ASSERT_EQ(rearms.size(), 2u);
  EXPECT_EQ(rearms[0]["level"], "warning");
  EXPECT_EQ(rearms[1]["level"], "info");
  EXPECT_EQ(rearms[1]["fields"]["enforced"], true);
  EXPECT_EQ(rearms[1]["fields"]["blocked"], true);
  EXPECT_FALSE(model().killSwitchChanging());

  // Enforced now: nothing to re-arm.
  run(model().refreshStatus());
  EXPECT_EQ(backend->callCount(QStringLiteral("setKillSwitch")), 1);
}

TEST_F(VpnStateProtectionTest, OverlappingStatusRefreshesShareOneReArm) {
  // The saved connected_once flag is set before start-up, as in the test above.
  prefs->seed(QStringLiteral("connected_once"), true);
  startModel();
  backend->clearCalls();
  // Nothing here changes the fake's protection state, so each refresh still finds the guard
  // unenforced. The 1000 ms reply keeps the re-arm pending while the second refresh comes in.
  backend->setReply(QStringLiteral("setKillSwitch"), Reply::of(true, 1000));
  auto first = observeTask(model().refreshStatus());
  auto second = observeTask(model().refreshStatus());
  scheduler.runUntilIdle();
  EXPECT_EQ(backend->callCount(QStringLiteral("setKillSwitch")), 1);
  // The second refresh joined the pending re-arm instead of sending its own, and it stays pending
  // until that re-arm ends.
  EXPECT_FALSE(second.isDone());  // it waits for the re-arm it joined

  scheduler.advance(1000);
  EXPECT_TRUE(first.isDone() && second.isDone());
  EXPECT_EQ(backend->callCount(QStringLiteral("setKillSwitch")), 1);

  // Once it has ended, a later refresh that still finds the guard unenforced re-arms again.
  auto later = observeTask(model().refreshStatus());
  scheduler.advance(1000);
  EXPECT_TRUE(later.isDone());
  // Only one re-arm runs at a time; a new one can start once the shared one has ended.
  EXPECT_EQ(backend->callCount(QStringLiteral("setKillSwitch")), 2);
}

// The first call uses the fake's default reply and succeeds with no error. When the host answers
// false, the model shows a fixed error asking for setup and reports a failure event.
TEST_F(VpnStateProtectionTest, OpeningTheSettingsReportsARefusalAsTheError) {
  startModel();
  run(model().openProtectionSettings());
  EXPECT_EQ(eventsNamed("kill_switch_settings_opened").size(), 1u);
  EXPECT_EQ(model().error(), std::nullopt);

  backend->setReply(QStringLiteral("openProtectionSettings"), Reply::of(false));
  run(model().openProtectionSettings());
  EXPECT_EQ(model().error(),
            QStringLiteral("Bad state: Open system VPN settings to finish Kill Switch setup."));
  EXPECT_EQ(eventsNamed("kill_switch_settings_failed").size(), 1u);
}

// -----------------------------------------------------------------------------------------------
// What the screens show

struct SummaryCase {
  // One row: host snapshot, tunnel status code, kill-switch setting, changing flag and bypass,
  // with the text expected.
  const char* name;
  QVariantMap host;
  int statusCode;
  bool killSwitch;
  bool changing;
  bool bypass;
  const char* text;
};
void PrintTo(const SummaryCase& c, std::ostream* os) { *os << c.name; }

class ProtectionSummaryTest : public VpnStateTest,
                              public ::testing::WithParamInterface<SummaryCase> {};

// Sets the state directly through peers, without the backend and without activating an account.
// Rows are listed in priority order: each row's text comes from the first rule that matches, so
// changing comes before everything else.
TEST_P(ProtectionSummaryTest, FirstMatchingRow) {
  const SummaryCase& c = GetParam();
  VpnState& s = model();
  ProtectionTrackerPeer::of(s).setProtection(snapshotOf(c.host));
  TunnelStatusPeer::of(s).showCode(c.statusCode);
  ProtectionTrackerPeer::of(s).setKillSwitch(c.killSwitch);
  ProtectionTrackerPeer::of(s).setKillSwitchChanging(c.changing);
  // Both bypass settings get the same value, so each row covers bypass on or off as a whole.
  RoutingSettingsPeer::of(s).set(RoutingSettings::kRuBypass, c.bypass);
  RoutingSettingsPeer::of(s).set(RoutingSettings::kAiBypass, c.bypass);
  RoutingSettingsPeer::of(s).setAppLanguage(QStringLiteral("en"));
  EXPECT_EQ(s.protectionSummary(), QString::fromUtf8(c.text));
}

// Blocked but not paused. With status code 2 this reads as the route being down; with 0 it reads
// as internet blocked.
const QVariantMap kRouteDown{
    {"enabled", true}, {"enforced", true}, {"blocked", true}, {"paused", false}};

// Rows in order: changing, then requiresAction (with the host's message if it has one), route down
// (split by bypass), blocked while stopped, forwarding and off. An unconfirmed snapshot reads like
// off only when both the switch and the host's requested value are off; otherwise it says
// protection is not confirmed.
INSTANTIATE_TEST_SUITE_P(
    Table, ProtectionSummaryTest,
    ::testing::Values(
        SummaryCase{"Changing", kForwarding, 2, true, true, true, "Updating protection…"},
        SummaryCase{"RequiresActionWithMessage",
                    {{"requiresAction", true}, {"message", "Allow the VPN helper"}},
                    0,
                    true,
                    false,
                    true,
                    "Allow the VPN helper"},
        SummaryCase{"RequiresActionWithoutMessage",
                    {{"requiresAction", true}},
                    0,
                    true,
                    false,
                    true,
                    "Finish setup in VPN settings"},
        SummaryCase{"RouteDownWithBypass", kRouteDown, 2, true, false, true,
                    "VPN route is down. Russian sites and your exceptions still work."},
        SummaryCase{"RouteDownWithoutBypass", kRouteDown, 2, true, false, false,
                    "VPN route is down. Waiting for it to recover."},
        SummaryCase{"BlockedWhileStopped", kRouteDown, 0, true, false, true, "Internet blocked"},
        SummaryCase{"Forwarding", kForwarding, 2, true, false, true,
                    "Protected — your bypass rules are active"},
        SummaryCase{"Off", kOff, 0, true, false, true,
                    "Block internet whenever VPN is unavailable"},
        SummaryCase{"UnconfirmedWithTheSwitchOff",
                    {},
                    0,
                    false,
                    false,
                    true,
                    "Block internet whenever VPN is unavailable"},
        SummaryCase{"UnconfirmedButTheHostHoldsOn",
                    {{"requested", true}},
                    0,
                    false,
                    false,
                    true,
                    "Protection not confirmed"},
        SummaryCase{"Unconfirmed", {}, 0, true, false, true, "Protection not confirmed"}),
    [](const ::testing::TestParamInfo<SummaryCase>& info) { return std::string(info.param.name); });

// -----------------------------------------------------------------------------------------------
// A fresh install: the real channel client against a host that holds no kill-switch intent yet.
// Such a host answers only {"enabled": false, "enforced": false}, which reads as off.

class FreshHostKillSwitchTest : public VpnStateTest {
 protected:
  using HostReply = FakeHost::Reply;

  // Seeds a subscription, turns start-on-startup off, and stubs every host method the start-up
  // path calls. The protection and kill-switch stubs share hostIntent: unset means a fresh host
  // that has no intent yet.
  void SetUp() override {
    VpnStateTest::SetUp();
    prefs->seed(QStringLiteral("subscription_url"), kSubscriptionUrl);
    prefs->seed(QStringLiteral("start_on_startup"), false);
    host.on(QStringLiteral("getVPNStatus"), HostReply::value(QStringLiteral("Stopped")));
    host.on(QStringLiteral("getNetworkType"), HostReply::value(QStringLiteral("wifi")));
    host.on(QStringLiteral("getLastError"), HostReply::value(QString()));
    host.on(QStringLiteral("getSharedDefault"), HostReply::value(QString()));
    host.on(QStringLiteral("setSharedDefault"), HostReply::value(true));
    host.on(QStringLiteral("setStartOnStartup"), HostReply::value(true));
    host.on(QStringLiteral("getProtectionState"), [this](const QVariant&) {
      // With no intent, the host gives the bare off answer, with no requested field.
      if (!hostIntent) {
        return HostReply::value(QVariantMap{{"enabled", false}, {"enforced", false}});
      }
      // The intent is saved; nothing enforces it while no tunnel runs.
      return HostReply::value(
          QVariantMap{{"enabled", *hostIntent},
                      {"enforced", false},
                      {"requested", *hostIntent},
                      {"message", "Protection is waiting for the VPN provider."}});
    });
    // Stores the intent and confirms only Off, since with no tunnel nothing can enforce On.
    host.on(QStringLiteral("setKillSwitch"), [this](const QVariant& arguments) {
      hostIntent = arguments.toMap().value(QStringLiteral("enabled")).toBool();
      // Confirmed only for off: with no tunnel, nothing enforces an on.
      return HostReply::value(!*hostIntent);
    });
  }

  // The model is disposed and destroyed while the host is still attached to the messenger; only
  // after that does the host leave.
  void TearDown() override {
    if (state) state->dispose();
    state.reset();
    host.leave();
    VpnStateTest::TearDown();
  }

  // Builds the model over the real SingboxService on the messenger instead of the fake backend. A
  // fixed random value keeps runs the same. Start-up is given up to 60 000 ms and must end
  // initialised.
  void startOnHost() {
    VpnState::Dependencies deps;
    deps.backend = std::make_shared<SingboxService>(messenger.peer(), scheduler);
    deps.preferences = prefs;
    deps.scheduler = &scheduler;
    deps.telemetry = &TelemetryService::instance();
    deps.subscriptionService = subscriptions;
    deps.probeTransport = probes;
    deps.random = [] { return 7u; };
    state = std::make_unique<VpnState>(std::move(deps));
    runTask(scheduler, model().init(), 60'000);
    ASSERT_TRUE(model().initialized());
    scheduler.runUntilIdle();
  }

  // The enabled argument of each setKillSwitch the host received, in order.
  QList<bool> killSwitchCalls() const {
    QList<bool> values;
    for (const FakeHost::Call& call : host.callsOf(QStringLiteral("setKillSwitch"))) {
      values << call.arguments.toMap().value(QStringLiteral("enabled")).toBool();
    }
    return values;
  }

  std::optional<bool> hostIntent;
  // The messenger is declared before the host that is built on it, since members are initialised
  // in declaration order.
  BinaryMessenger messenger{scheduler};
  FakeHost host{messenger};
};

TEST_F(FreshHostKillSwitchTest, DefaultStaysOnUntilTheHostHoldsAnIntentOfItsOwn) {
  // No kill-switch preference is seeded, so the setting starts at its default.
  startOnHost();
  // Nothing is armed before the account is used: arming would block the activation request.
  EXPECT_TRUE(killSwitchCalls().isEmpty());
  EXPECT_TRUE(model().killSwitch());
  EXPECT_EQ(prefs->getBool(QStringLiteral("kill_switch")), true);

  // The fresh host reads as off with no intent: not the user's choice.
  run(model().refreshProtection(true));
  // Unlike the OffWithoutRequested row of the adoption table, this bare off answer leaves the
  // setting on.
  EXPECT_EQ(model().protection().phase, VpnProtectionPhase::off);
  EXPECT_TRUE(model().killSwitch());
  EXPECT_EQ(prefs->getBool(QStringLiteral("kill_switch")), true);

  // Once the host holds an intent, its word counts again.
  hostIntent = false;
  run(model().refreshProtection(true));
  EXPECT_FALSE(model().killSwitch());
  EXPECT_EQ(prefs->getBool(QStringLiteral("kill_switch")), false);
}

TEST_F(FreshHostKillSwitchTest, TheUsersOwnOffIsFollowed) {
  startOnHost();
  // The host confirms Off, so one call decides it. The later read carries requested false and
  // keeps it.
  run(model().setKillSwitch(false));
  EXPECT_EQ(killSwitchCalls(), QList<bool>{false});
  EXPECT_FALSE(model().killSwitch());
  run(model().refreshProtection(true));
  EXPECT_FALSE(model().killSwitch());
}

// The only difference from the first test is the saved preference. With a saved value, the host's
// bare off is adopted during start-up, and still no setKillSwitch is sent.
TEST_F(FreshHostKillSwitchTest, ExistingUserWhoseHostReadsOffIsStillFollowed) {
  prefs->seed(QStringLiteral("kill_switch"), true);
  startOnHost();
  EXPECT_TRUE(killSwitchCalls().isEmpty());
  EXPECT_FALSE(model().killSwitch());
  EXPECT_EQ(prefs->getBool(QStringLiteral("kill_switch")), false);
}

}  // namespace
}  // namespace kivo
