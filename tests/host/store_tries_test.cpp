// The one retry of the tunnel sequences' store calls: a failed save or load is tried again up to
// three times in all, only while the caller still wants it, with the settings written again before
// each try, and the caller hears the last outcome once.

#include "host/store_tries.h"

#include <gtest/gtest.h>

#include "tests/host/host_fixture.h"

namespace kivo::testing {
namespace {

using Operation = VpnSystem::StoreOperation;

struct TriesCase {
  const char* name;
  int failures;        // store calls that fail before they succeed again
  int wantedFailures;  // failures after which the caller still wants the call (-1: always)
  int expectedTries;
  bool expectedError;
};

class StoreTriesTest : public HostFixture, public ::testing::WithParamInterface<TriesCase> {
 protected:
  void failNext(Operation operation, int times) {
    if (times > 0)
      vpnSystem.setStoreFailure(
          operation, PlatformError{QStringLiteral("Store"), 1, QStringLiteral("Disk full")}, 0, {},
          times);
  }
  StoreFailure failedUntil(int wanted, std::vector<int>* triesLeft) const {
    return [wanted, triesLeft](const PlatformError&, int left) {
      triesLeft->push_back(left);
      return wanted < 0 || static_cast<int>(triesLeft->size()) <= wanted;
    };
  }
};

TEST_P(StoreTriesTest, ASaveIsTriedAgainWhileWantedAndWritesItsSettingsBeforeEachTry) {
  const TriesCase& c = GetParam();
  const auto profile = vpnSystem.createManager();
  TunnelProviderProtocol protocol;
  protocol.providerBundleIdentifier = QStringLiteral("is.kivonet.vpn.VPNExtension");
  protocol.serverAddress = QStringLiteral("Kivo B2B");
  profile->setProtocolConfiguration(protocol);
  failNext(Operation::Save, c.failures);
  int prepared = 0;
  std::vector<int> triesLeft;
  int answers = 0;
  std::optional<PlatformError> last;
  saveTrying(
      profile,
      [&] {
        ++prepared;
        profile->setOnDemandEnabled(false);
      },
      failedUntil(c.wantedFailures, &triesLeft),
      [&](std::optional<PlatformError> error) {
        ++answers;
        last = error;
      });
  scheduler.runUntilIdle();
  EXPECT_EQ(prepared, c.expectedTries);
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(last.has_value(), c.expectedError);
  // Each failure is told how many tries are left after it.
  for (size_t i = 0; i < triesLeft.size(); ++i) EXPECT_EQ(triesLeft[i], kStoreTries - 1 - int(i));
}

TEST_P(StoreTriesTest, ALoadIsTriedAgainWhileWanted) {
  const TriesCase& c = GetParam();
  failNext(Operation::Load, c.failures);
  std::vector<int> triesLeft;
  int answers = 0;
  std::optional<PlatformError> last;
  loadAllTrying(vpnSystem, failedUntil(c.wantedFailures, &triesLeft),
                [&](QList<std::shared_ptr<TunnelProviderManager>>, std::optional<PlatformError> e) {
                  ++answers;
                  last = e;
                });
  scheduler.runUntilIdle();
  EXPECT_EQ(static_cast<int>(triesLeft.size()), std::min(c.failures, c.expectedTries));
  EXPECT_EQ(answers, 1);
  EXPECT_EQ(last.has_value(), c.expectedError);
}

INSTANTIATE_TEST_SUITE_P(Cases, StoreTriesTest,
                         ::testing::Values(TriesCase{"LandsAtOnce", 0, -1, 1, false},
                                           TriesCase{"LandsOnTheSecondTry", 1, -1, 2, false},
                                           TriesCase{"LandsOnTheLastTry", 2, -1, 3, false},
                                           TriesCase{"GivesUpAfterThreeTries", 5, -1, 3, true},
                                           TriesCase{"EndsWhenNoLongerWanted", 5, 1, 2, true},
                                           TriesCase{"EndsAtTheFirstFailureWhenNotWanted", 5, 0, 1,
                                                     true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kivo::testing
