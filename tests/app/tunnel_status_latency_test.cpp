// The tunnel's store of latencies takes a whole round of the host's measurements in one walk
// along both maps. Judged against the same rounds taken one server at a time.

#include <gtest/gtest.h>

#include <QMap>
#include <QVariantMap>
#include <utility>
#include <vector>

#include "app/state/model/tunnel_status.h"
#include "app/state/status_parsing.h"

namespace kivo {
namespace {

using Changes = std::vector<std::pair<QString, int>>;

// The round taken one server at a time, as the store took it before.
Changes oneByOne(TunnelStatus& status, const QVariantMap& round) {
  Changes changes;
  for (auto it = round.cbegin(); it != round.cend(); ++it) {
    const std::optional<int> latency = latencyOf(it.value());
    if (latency && status.setLatency(it.key(), *latency)) changes.emplace_back(it.key(), *latency);
  }
  return changes;
}

TEST(TunnelStatusLatencyTest, ARoundTakenInOneWalkEqualsItTakenServerByServer) {
  // Rounds that add servers before, between and after the stored ones, change some, repeat
  // others, carry values that are not latencies, and one that is only new servers at the end.
  const std::vector<QVariantMap> rounds = {
      {{"m", 40}, {"c", 50}, {"x", 60}},
      {{"a", 1}, {"c", 50}, {"d", 0}, {"m", 41}, {"n", "12"}, {"z", 65535}},
      {{"b", 7}, {"c", 51}, {"e", QVariant()}, {"x", 60}, {"y", 2.5}},
      {},
      {{"zz", 3}, {"zzz", 4}},
      {{"a", 1}, {"b", 7}, {"c", 51}},
  };
  TunnelStatus walked, reference;
  for (std::size_t i = 0; i < rounds.size(); ++i) {
    SCOPED_TRACE(i);
    Changes changes;
    const bool any = walked.takeLatencies(rounds[i], [&](const QString& server, int latency) {
      changes.emplace_back(server, latency);
    });
    const Changes expected = oneByOne(reference, rounds[i]);
    EXPECT_EQ(changes, expected);
    EXPECT_EQ(any, !expected.empty());
    EXPECT_EQ(walked.latencies(), reference.latencies());
  }
  EXPECT_EQ(walked.latencies().value("d"), -1) << "no answer is kept as -1";
  EXPECT_FALSE(walked.latencies().contains("n")) << "text is not a latency";
}

// A round taken while someone holds a copy of the map leaves that copy as it was.
TEST(TunnelStatusLatencyTest, ACopyHeldElsewhereIsNotChanged) {
  TunnelStatus status;
  status.takeLatencies({{"a", 10}, {"b", 20}}, {});
  const QMap<QString, int> held = status.latencies();
  status.takeLatencies({{"a", 11}, {"c", 30}}, {});
  EXPECT_EQ(held, (QMap<QString, int>{{"a", 10}, {"b", 20}}));
  EXPECT_EQ(status.latencies(), (QMap<QString, int>{{"a", 11}, {"b", 20}, {"c", 30}}));
}

}  // namespace
}  // namespace kivo
