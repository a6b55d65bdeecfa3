#pragma once
// AutomationHarness: the process-wide hook that receives the connection model once at start-up.
// Scenario runs are not offered in this build (the channel client ignores
// "automationRunScenario"), so the harness only keeps the model it was given.

#include <QList>
#include <QString>
#include <QVariantMap>

#include "engine/async/scheduler.h"
#include "engine/async/tasks.h"

namespace kivo {

class VpnState;

// A scenario asked for by an automation client. Nothing queues one in this build.
struct AutomationScenarioRequest {
  QString scenario;
  QVariantMap arguments;
};

class AutomationHarness {
 public:
  // The one harness of the process (on the main scheduler).
  static AutomationHarness& instance();

  explicit AutomationHarness(Scheduler& scheduler = Scheduler::main());
  AutomationHarness(const AutomationHarness&) = delete;
  AutomationHarness& operator=(const AutomationHarness&) = delete;

  // Keeps `model` unless a model was attached before (the first one stays). The model must
  // outlive every reader of vpnState().
  void attach(VpnState& model);
  bool isAttached() const { return _vpnState.isCompleted(); }
  // The attached model, once attached.
  SharedTask<VpnState*> vpnState() const { return _vpnState.future(); }
  const QList<AutomationScenarioRequest>& scenarioRequests() const { return _scenarioRequests; }

 private:
  Completer<VpnState*> _vpnState;
  QList<AutomationScenarioRequest> _scenarioRequests;
};

}  // namespace kivo
