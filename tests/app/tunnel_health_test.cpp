// Pure helpers of the health signals: speed values, failed stream opens, the repair cooldown.

#include "app/state/tunnel_health.h"

#include <gtest/gtest.h>

namespace kivo {
namespace {

using namespace tunnel_health;

// The cases trace the parser. An empty QVariant gives no value, and a number is taken as bytes
// with 10.6 rounded to 11. Text may carry a B, KB, MB, GB or TB unit, with or without "/s", in any
// case, with an "i", with a comma as decimal mark and with spaces around it. Units step by 1024,
// so "1.5 KB/s" is 1.5 × 1024 = 1536 and "12,5 MiB" is 12.5 × 1048576 = 13107200. A minus sign, a
// word or trailing text gives nullopt.
TEST(TunnelHealthTest, ParsesSpeedsFromNumbersAndTexts) {
  struct Case {
    QVariant value;
    std::optional<qint64> bytes;
  };
  const std::vector<Case> cases = {
      {QVariant(), std::nullopt},
      {QVariant(2048), 2048},
      {QVariant(10.6), 11},
      {QStringLiteral("1.5 KB/s"), 1536},
      {QStringLiteral("0 B/s"), 0},
      {QStringLiteral("12,5 MiB"), 13107200},
      {QStringLiteral("  3 gb/S "), 3LL * 1024 * 1024 * 1024},
      {QStringLiteral("1 TB"), 1024LL * 1024 * 1024 * 1024},
      {QStringLiteral("42"), 42},
      {QStringLiteral(""), std::nullopt},
      {QStringLiteral("fast"), std::nullopt},
      {QStringLiteral("-5 KB/s"), std::nullopt},
      {QStringLiteral("5 KB/s extra"), std::nullopt},
  };
  for (const Case& c : cases) {
    // The value's text is streamed with any failure so that the failing case can be told apart.
    EXPECT_EQ(_parseSpeedBytesPerSecond(c.value), c.bytes) << c.value.toString().toStdString();
  }
}

// A line counts only when it has both the "open connection to" part and one of the listed
// transport errors: EOF, reset by peer, i/o timeout, refused, or no route. Matching is
// case-sensitive, so "eof" is no failure. A timeout without the "open connection to" part is no
// failure either.
TEST(TunnelHealthTest, RecognisesFailedStreamOpens) {
  struct Case {
    const char* line;
    bool failure;
  };
  const std::vector<Case> cases = {
      {"outbound/vless[proxy]: open connection to 1.2.3.4:443: EOF", true},
      {"open connection to x: read: connection reset by peer", true},
      {"open connection to x: dial tcp: i/o timeout", true},
      {"open connection to x: connection refused", true},
      {"open connection to x: no route to host", true},
      {"open connection to x: handshake failed", false},
      {"open connection to x: eof", false},  // case-sensitive
      {"dial tcp: i/o timeout", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(_isStreamOpenFailure(QString::fromUtf8(c.line)), c.failure) << c.line;
  }
}

// Within an episode the cooldown starts at 90 s and doubles per streak step after the first, held
// at 900 s. Streaks 0 and 1 give 90, 2 gives 180, 3 gives 360 and 4 gives 720; 5 would give 1440
// but stays at 900. Results are in milliseconds, hence the × 1000.
TEST(TunnelHealthTest, BlockedRepairCooldownGrowsWithinOneEpisode) {
  const std::vector<qint64> expected = {90, 90, 180, 360, 720, 900, 900};
  for (int streak = 0; streak < static_cast<int>(expected.size()); ++streak) {
    EXPECT_EQ(blockedRepairCooldownMs(true, streak), expected[streak] * 1000) << streak;
  }
  // Outside an episode the streak does not matter, so even a streak of 4 gives the base 90 s.
  EXPECT_EQ(blockedRepairCooldownMs(false, 4), 90'000);
}

// The period passed in milliseconds must appear in the evidence text as "9000ms".
TEST(TunnelHealthTest, TrafficEvidenceNamesTheUploadOnlyPeriod) {
  EXPECT_TRUE(_stallTriggerEvidence(QStringLiteral("traffic_counters"), 9000).contains("9000ms"));
}

}  // namespace
}  // namespace kivo
