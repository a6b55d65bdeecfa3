/*
 * Holds the process-wide harness as a function-local static and completes its model future once;
 * later attach calls are ignored.
 */
#include "app/services/diagnostics/automation_harness.h"

namespace kivo {

AutomationHarness& AutomationHarness::instance() {
  static AutomationHarness harness;
  return harness;
}

AutomationHarness::AutomationHarness(Scheduler& scheduler) : _vpnState(scheduler) {}

void AutomationHarness::attach(VpnState& model) {
  if (_vpnState.isCompleted()) return;
  _vpnState.complete(&model);
}

}  // namespace kivo
