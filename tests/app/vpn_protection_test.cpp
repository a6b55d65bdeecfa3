// The kill-switch snapshot read from the host's dictionary, and the two evidence types that read
// snapshots: the guard's failed-probe count and its healthy-forwarding window.

#include "app/services/vpn_protection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivo {
namespace {

using Phase = VpnProtectionPhase;

// Wraps fromMap so each case builds its snapshot from a plain map literal, the same path a
// dictionary from the host takes.
VpnProtectionSnapshot snapshotOf(const QVariantMap& map) {
  return VpnProtectionSnapshot::fromMap(map);
}

// The rows fix an order of rules. A true requiresAction decides first, whatever the other keys
// say. Otherwise enabled and enforced both false give off, even with blocked true. Enabled and
// enforced both true pick blocked or forwarding by the bool "blocked". Any other mix, including a
// key holding text instead of a bool, stays unconfirmed; for example, {"enabled": false,
// "enforced": true} matches no rule.
TEST(VpnProtectionSnapshotTest, PhaseTakesTheFirstMatchingRule) {
  const QVariant yes(true), no(false);
  struct Case {
    std::string name;
    QVariantMap map;
    Phase phase;
  };
  const std::vector<Case> cases = {
      {"empty map", {}, Phase::unconfirmed},
      {"requiresAction wins over all",
       {{"requiresAction", yes}, {"enabled", yes}, {"enforced", yes}, {"blocked", yes}},
       Phase::requiresAction},
      {"requiresAction false falls through",
       {{"requiresAction", no}, {"enabled", no}, {"enforced", no}},
       Phase::off},
      {"off", {{"enabled", no}, {"enforced", no}, {"blocked", yes}}, Phase::off},
      {"enabled false but enforced", {{"enabled", no}, {"enforced", yes}}, Phase::unconfirmed},
      {"enforced without blocked", {{"enabled", yes}, {"enforced", yes}}, Phase::unconfirmed},
      {"blocked", {{"enabled", yes}, {"enforced", yes}, {"blocked", yes}}, Phase::blocked},
      {"forwarding", {{"enabled", yes}, {"enforced", yes}, {"blocked", no}}, Phase::forwarding},
      {"blocked as text",
       {{"enabled", yes}, {"enforced", yes}, {"blocked", "true"}},
       Phase::unconfirmed},
      {"enabled as text", {{"enabled", "false"}, {"enforced", no}}, Phase::unconfirmed},
      {"enabled without enforced", {{"enabled", yes}, {"blocked", yes}}, Phase::unconfirmed},
  };
  for (const Case& c : cases) {
    // Phase names are compared instead of enum values so a failure prints readable text, and the
    // case name shows which row failed.
    EXPECT_EQ(protectionPhaseName(snapshotOf(c.map).phase), protectionPhaseName(c.phase)) << c.name;
  }
}

// Passing std::nullopt instead of a map yields exactly a default-constructed snapshot.
TEST(VpnProtectionSnapshotTest, NoMapGivesTheDefaultSnapshot) {
  const VpnProtectionSnapshot none = VpnProtectionSnapshot::fromMap(std::nullopt);
  EXPECT_EQ(none, VpnProtectionSnapshot());
  EXPECT_EQ(none.phase, Phase::unconfirmed);
  EXPECT_TRUE(none.message.isEmpty());
  // Each optional field is converted to bool here, which tests presence: false means every one is
  // empty, not that it holds false.
  EXPECT_FALSE(none.requested || none.reason || none.generation || none.paused ||
               none._bypassBlocked || none.failurePhase || none.failureKind || none.unhealthySince);
  EXPECT_FALSE(none.relayReachable);
}

// A key is kept only when its value has the expected type. A number where text is expected, or
// text like "yes" or "false" where a bool is expected, leaves the field empty instead of being
// converted.
TEST(VpnProtectionSnapshotTest, FieldsAreReadOnlyWhenTheyHaveTheRightKind) {
  const VpnProtectionSnapshot full = snapshotOf({
      {"enabled", true},
      {"enforced", true},
      {"blocked", true},
      {"message", "Finish setup"},
      {"requested", true},
      {"reason", "vpn_unavailable"},
      {"generation", 7},
      {"paused", false},
      {"bypass_blocked", false},
      {"failure_phase", "upstream"},
      {"failure_kind", "reset"},
      {"relay_reachable", true},
      {"unhealthy_since_ms", qlonglong(1767225600123)},
  });
  EXPECT_EQ(full.message, QStringLiteral("Finish setup"));
  EXPECT_EQ(full.requested, true);
  EXPECT_EQ(full.reason, QStringLiteral("vpn_unavailable"));
  EXPECT_EQ(full.generation, 7);
  EXPECT_EQ(full.paused, false);
  EXPECT_EQ(full._bypassBlocked, false);
  EXPECT_EQ(full.failurePhase, QStringLiteral("upstream"));
  EXPECT_EQ(full.failureKind, QStringLiteral("reset"));
  EXPECT_TRUE(full.relayReachable);
  // The qlonglong millisecond value comes back unchanged.
  EXPECT_EQ(full.unhealthySince, 1767225600123);

  const VpnProtectionSnapshot wrongKinds = snapshotOf({
      {"message", 5},
      {"requested", "yes"},
      {"reason", 1},
      {"paused", "false"},
      {"bypass_blocked", 1},
      {"relay_reachable", "true"},
  });
  EXPECT_TRUE(wrongKinds.message.isEmpty());
  EXPECT_FALSE(wrongKinds.requested || wrongKinds.reason || wrongKinds.paused ||
               wrongKinds._bypassBlocked);
  EXPECT_FALSE(wrongKinds.relayReachable);
}

TEST(VpnProtectionSnapshotTest, GenerationFailureAndUnhealthySinceEdges) {
  struct Case {
    std::string name;
    QString key;
    QVariant value;
    // Read back as text: "-" for none.
    std::string expected;
  };
  // Turns whichever field the case set into text, with "-" when empty, so one table can cover
  // integer, text and time fields.
  const auto read = [](const VpnProtectionSnapshot& s, const QString& key) -> std::string {
    if (key == QLatin1String("generation")) {
      return s.generation ? std::to_string(*s.generation) : "-";
    }
    if (key == QLatin1String("failure_kind"))
      return s.failureKind ? s.failureKind->toStdString() : "-";
    if (key == QLatin1String("failure_phase")) {
      return s.failurePhase ? s.failurePhase->toStdString() : "-";
    }
    return s.unhealthySince ? std::to_string(*s.unhealthySince) : "-";
  };
  // The table shows several rules. Generation accepts integers from 0 up to at least 5'000'000'000
  // but drops negatives, text and reals. An unknown non-empty failure_kind becomes "other", while
  // an unknown failure_phase is dropped. unhealthy_since_ms must be above zero, loses any fraction
  // (1767225600123.9 gives 1767225600123) and is dropped above 8'640'000'000'000'000.
  const std::vector<Case> cases = {
      {"generation 0", "generation", 0, "0"},
      {"generation 64-bit", "generation", qlonglong(5'000'000'000), "5000000000"},
      {"generation negative", "generation", -1, "-"},
      {"generation as text", "generation", "5", "-"},
      {"generation as real", "generation", 5.0, "-"},
      {"kind known", "failure_kind", "eof", "eof"},
      {"kind unknown", "failure_kind", "tls_alert", "other"},
      {"kind empty", "failure_kind", "", "-"},
      {"kind not text", "failure_kind", 3, "-"},
      {"phase known", "failure_phase", "relay", "relay"},
      {"phase unknown", "failure_phase", "dns", "-"},
      {"phase empty", "failure_phase", "", "-"},
      {"since zero", "unhealthy_since_ms", 0, "-"},
      {"since negative", "unhealthy_since_ms", -5, "-"},
      {"since real is truncated", "unhealthy_since_ms", 1767225600123.9, "1767225600123"},
      {"since at the last instant", "unhealthy_since_ms", qlonglong(8'640'000'000'000'000),
       "8640000000000000"},
      {"since past the last instant", "unhealthy_since_ms", qlonglong(8'640'000'000'000'001), "-"},
      {"since as text", "unhealthy_since_ms", "1767225600123", "-"},
  };
  for (const Case& c : cases) {
    // Each map holds only the case's one key, so no other field can change what is read back.
    EXPECT_EQ(read(snapshotOf({{c.key, c.value}}), c.key), c.expected) << c.name;
  }
}

// bypassBlocked() holds only in the blocked phase, when bypass_blocked is not false; an absent key
// counts as true. vpnRouteDown() additionally needs paused not true. In forwarding both stay false
// even with bypass_blocked true.
TEST(VpnProtectionSnapshotTest, BypassBlockedAndRouteDown) {
  struct Case {
    std::string name;
    QVariantMap extra;
    bool blocked;
    bool bypassBlocked;
    bool routeDown;
  };
  const std::vector<Case> cases = {
      {"blocked, bypass absent", {}, true, true, true},
      {"blocked, bypass true, not paused",
       {{"bypass_blocked", true}, {"paused", false}},
       true,
       true,
       true},
      {"blocked, bypass false", {{"bypass_blocked", false}}, true, false, false},
      {"blocked and paused", {{"paused", true}}, true, true, false},
      {"forwarding with bypass true", {{"bypass_blocked", true}}, false, false, false},
  };
  for (const Case& c : cases) {
    // The extras never hold these three keys, so after the inserts the phase is blocked or
    // forwarding by c.blocked alone.
    QVariantMap map = c.extra;
    map.insert(QStringLiteral("enabled"), true);
    map.insert(QStringLiteral("enforced"), true);
    map.insert(QStringLiteral("blocked"), c.blocked);
    const VpnProtectionSnapshot s = snapshotOf(map);
    EXPECT_EQ(s.bypassBlocked(), c.bypassBlocked) << c.name;
    EXPECT_EQ(s.vpnRouteDown(), c.routeDown) << c.name;
  }
  // A default snapshot is unconfirmed, not blocked, so no bypass block is reported.
  EXPECT_FALSE(VpnProtectionSnapshot().bypassBlocked());
}

TEST(VpnProtectionSnapshotTest, PhaseNames) {
  EXPECT_EQ(protectionPhaseName(Phase::unconfirmed), QStringLiteral("unconfirmed"));
  EXPECT_EQ(protectionPhaseName(Phase::off), QStringLiteral("off"));
  EXPECT_EQ(protectionPhaseName(Phase::blocked), QStringLiteral("blocked"));
  EXPECT_EQ(protectionPhaseName(Phase::forwarding), QStringLiteral("forwarding"));
  EXPECT_EQ(protectionPhaseName(Phase::requiresAction), QStringLiteral("requiresAction"));
}

// Snapshots as the guard reports them.
VpnProtectionSnapshot guard(Phase phase, std::optional<qint64> generation,
                            std::optional<bool> paused = false,
                            QString reason = QStringLiteral("vpn_unavailable")) {
  // Sets the four fields the evidence tests vary, leaving every other field at its default.
  VpnProtectionSnapshot s;
  s.phase = phase;
  s.generation = generation;
  s.paused = paused;
  s.reason = reason;
  return s;
}

// Blocked, not paused, with reason vpn_unavailable: the shape the failure evidence counts when its
// generation advances.
VpnProtectionSnapshot liveBlock(qint64 generation) { return guard(Phase::blocked, generation); }

class NativeProbeFailureEvidenceTest : public ::testing::Test {
 protected:
  qint64 now = 1'000'000;
  // The evidence reads time through this lambda, so tests move its clock just by changing now,
  // which starts at 1'000'000 ms.
  NativeProbeFailureEvidence evidence{[this] { return now; }};
};

TEST_F(NativeProbeFailureEvidenceTest, CountsAdvancesOfALiveBlockAtMostOncePerWindowAndTwice) {
  // Generations 5..8 one second apart: the first only records, 6 counts, 7 and 8 are too soon.
  std::vector<int> counts;
  // At 1'000'000 generation 5 only records. At 1'001'000 generation 6 counts, with no wait needed
  // for the first count. At 1'002'000 and 1'003'000 generations 7 and 8 fall inside 6000 ms of
  // that count.
  for (qint64 generation = 5; generation <= 8; ++generation) {
    evidence.observe(liveBlock(generation));
    counts.push_back(evidence.count());
    now += 1000;
  }
  EXPECT_EQ(counts, (std::vector<int>{0, 1, 1, 1}));

  // 1'000'000 + 1000 is when generation 6 was counted, so this is one millisecond short of the
  // 6000 ms window.
  now = 1'000'000 + 1000 + 5999;  // 5.999 s after the counted observation
  evidence.observe(liveBlock(9));
  EXPECT_EQ(evidence.count(), 1);
  now += 1;
  evidence.observe(liveBlock(10));
  EXPECT_EQ(evidence.count(), 2);

  // A third qualifying advance, even a minute later, leaves the count capped at two.
  now += 60'000;
  evidence.observe(liveBlock(11));
  EXPECT_EQ(evidence.count(), 2) << "never more than two";
  // Repeating a generation is neither an advance nor a reset.
  evidence.observe(liveBlock(11));
  EXPECT_EQ(evidence.count(), 2) << "the same generation changes nothing";
}

TEST_F(NativeProbeFailureEvidenceTest, AnythingButALiveAdvanceResetsTheCount) {
  struct Case {
    std::string name;
    VpnProtectionSnapshot next;
  };
  // Any one of these clears the count to zero: a lower generation, paused true or unknown, a
  // reason other than vpn_unavailable, the forwarding phase, or a missing generation.
  const std::vector<Case> cases = {
      {"generation goes back", liveBlock(3)},
      {"guard paused", guard(Phase::blocked, 12, true)},
      {"pause unknown", guard(Phase::blocked, 12, std::nullopt)},
      {"other reason", guard(Phase::blocked, 12, false, QStringLiteral("health_expired"))},
      {"forwarding", guard(Phase::forwarding, 12)},
      {"no generation", guard(Phase::blocked, std::nullopt)},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty state. The two blocks 10 s apart give a count of exactly 1,
    // because the first only records.
    evidence.reset();
    evidence.observe(liveBlock(10));
    now += 10'000;
    evidence.observe(liveBlock(11));
    ASSERT_EQ(evidence.count(), 1) << c.name;
    now += 10'000;
    evidence.observe(c.next);
    EXPECT_EQ(evidence.count(), 0) << c.name;
  }
}

// reset also forgets generation 1, so generation 2 after it is a first observation, not an
// advance.
TEST_F(NativeProbeFailureEvidenceTest, ResetForgetsTheGeneration) {
  evidence.observe(liveBlock(1));
  evidence.reset();
  now += 10'000;
  evidence.observe(liveBlock(2));
  EXPECT_EQ(evidence.count(), 0) << "after a reset the first observation only records";
  now += 10'000;
  evidence.observe(liveBlock(3));
  EXPECT_EQ(evidence.count(), 1);
}

// Forwarding, not paused, with reason healthy: the only shape the window tests treat as a healthy
// observation.
VpnProtectionSnapshot healthy(std::optional<qint64> generation) {
  return guard(Phase::forwarding, generation, false, QStringLiteral("healthy"));
}

// observe takes its time as an argument. A claim since t holds when the latest observation lies
// 12'000 to 120'000 ms after t, both ends included. For example, latest at start+15'000: since
// start+3'000 gives 12'000 and passes, since start+3'001 gives 11'999 and fails.
TEST(NativeHealthWindowTest, OneHealthyGenerationOverTwelveToOneHundredTwentySeconds) {
  const qint64 start = 50'000;
  NativeHealthWindow window;
  window.observe(healthy(3), start + 5'000);
  EXPECT_FALSE(window.provesHealthySince(start)) << "5 s is too short";
  window.observe(healthy(3), start + 15'000);
  EXPECT_TRUE(window.provesHealthySince(start));
  EXPECT_TRUE(window.provesHealthySince(start + 3'000)) << "exactly 12 s";
  EXPECT_FALSE(window.provesHealthySince(start + 3'001));
  window.observe(healthy(3), start + 120'000);
  EXPECT_TRUE(window.provesHealthySince(start)) << "exactly 120 s";
  window.observe(healthy(3), start + 130'000);
  EXPECT_FALSE(window.provesHealthySince(start));
  // A span that grew past 120 s fails the check but does not invalidate the window.
  EXPECT_TRUE(window.isValid());
  EXPECT_FALSE(NativeHealthWindow().provesHealthySince(start)) << "nothing observed";
}

TEST(NativeHealthWindowTest, OneUnhealthyObservationInvalidatesForGood) {
  const qint64 start = 0;
  struct Case {
    std::string name;
    VpnProtectionSnapshot middle;
  };
  const std::vector<Case> cases = {
      {"another generation", healthy(4)},
      {"no generation", healthy(std::nullopt)},
      {"blocked", guard(Phase::blocked, 3, false, QStringLiteral("healthy"))},
      {"reason not healthy", guard(Phase::forwarding, 3, false, QStringLiteral("verifying"))},
      {"pause unknown", guard(Phase::forwarding, 3, std::nullopt, QStringLiteral("healthy"))},
      {"paused", guard(Phase::forwarding, 3, true, QStringLiteral("healthy"))},
  };
  // Any non-healthy observation, or one of another generation, in the middle invalidates the
  // window for good. The later healthy(3) restores nothing, and isValid() turns false.
  for (const Case& c : cases) {
    NativeHealthWindow window;
    window.observe(healthy(3), start + 5'000);
    window.observe(c.middle, start + 10'000);
    window.observe(healthy(3), start + 15'000);
    EXPECT_FALSE(window.provesHealthySince(start)) << c.name;
    EXPECT_FALSE(window.isValid()) << c.name;
  }

  // A failing first observation still fixes the generation the span must keep.
  NativeHealthWindow firstFails;
  // 20 s lies within the 12 to 120 s range, so the false below comes from the failed first
  // observation, not from the span.
  firstFails.observe(guard(Phase::blocked, 3), start);
  firstFails.observe(healthy(3), start + 20'000);
  EXPECT_FALSE(firstFails.provesHealthySince(start));

  NativeHealthWindow invalidated;
  invalidated.observe(healthy(3), start + 15'000);
  // Without this call, 15 s after start would prove health; invalidate() alone turns the result to
  // false.
  invalidated.invalidate();
  EXPECT_FALSE(invalidated.provesHealthySince(start));
}

}  // namespace
}  // namespace kivo
