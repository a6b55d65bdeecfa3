// AutomationHarness keeps the first model attached to it.

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <memory>

#include "app/services/diagnostics/automation_harness.h"
#include "app/services/telemetry/telemetry_service.h"
#include "app/state/vpn_state.h"
#include "tests/support/fake_vpn_backend.h"
#include "tests/support/in_memory_preferences.h"
#include "tests/support/task_test_utils.h"

namespace kivo {
namespace {

// Fixture that points the TelemetryService singleton at this test's ManualScheduler and temporary
// directory before each test, then resets it with empty dependencies afterwards, so the singleton
// does not keep this fixture's scheduler or directory into later tests.
class AutomationHarnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ASSERT stops SetUp, and with it the test, when the temporary directory could not be created.
    ASSERT_TRUE(temp.isValid());
    TelemetryService::Dependencies telemetry;
    telemetry.scheduler = &scheduler;
    telemetry.applicationSupportDirectory = [this] { return temp.path(); };
    TelemetryService::resetForTesting(std::move(telemetry));
  }
  void TearDown() override { TelemetryService::resetForTesting({}); }

  // Each call builds a separate VpnState over its own fake backend and preferences, sharing the
  // fixture's scheduler and the telemetry instance set up in SetUp; the caller owns the returned
  // model.
  std::unique_ptr<VpnState> makeModel() {
    VpnState::Dependencies deps;
    deps.backend = std::make_shared<FakeVpnBackend>(scheduler);
    deps.preferences = std::make_shared<InMemoryPreferences>();
    deps.scheduler = &scheduler;
    deps.telemetry = &TelemetryService::instance();
    return std::make_unique<VpnState>(std::move(deps));
  }

  QTemporaryDir temp;
  ManualScheduler scheduler;
};

TEST_F(AutomationHarnessTest, KeepsTheFirstModelAndWakesThoseWaitingForIt) {
  const auto first = makeModel();
  const auto second = makeModel();
  AutomationHarness harness(scheduler);
  // The coroutine awaits the harness's shared model task, and observeTask lets the test check
  // whether that await has finished.
  auto waiting = observeTask([](SharedTask<VpnState*> model) -> QCoro::Task<VpnState*> {
    co_return co_await model;
  }(harness.vpnState()));
  scheduler.runUntilIdle();
  // Before any attach, running the scheduler to idle leaves the waiter pending.
  EXPECT_FALSE(waiting.isDone());

  harness.attach(*first);
  // A second attach must not replace the model already attached.
  harness.attach(*second);
  scheduler.runUntilIdle();
  EXPECT_TRUE(harness.isAttached());
  ASSERT_TRUE(waiting.isDone());
  EXPECT_EQ(waiting.value(), first.get());
  // A fresh await made after attaching also yields the first model, not the second.
  EXPECT_EQ(runTask(scheduler,
                    [](SharedTask<VpnState*> model) -> QCoro::Task<VpnState*> {
                      co_return co_await model;
                    }(harness.vpnState())),
            first.get());
  // Attaching models records no scenario requests.
  EXPECT_TRUE(harness.scenarioRequests().isEmpty());
}

}  // namespace
}  // namespace kivo
