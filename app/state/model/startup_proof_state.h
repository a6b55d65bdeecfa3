#pragma once
// What the startup egress proof leaves behind for the flows after it: the attempt whose tunnel
// the model stopped itself after the proof failed, and the attempt whose engine started behind
// a guard that still blocked its route.

#include <optional>

namespace kivo {

class StartupProofState {
 public:
  // The model stops the tunnel of `attempt` itself: the stop that follows is expected.
  void markSelfStop(int attempt) { _selfStopAttemptId = attempt; }
  bool isSelfStop(int attempt) const { return _selfStopAttemptId == attempt; }

  // The engine of `attempt` started behind a guard that still blocks its route.
  void markGuardPending(int attempt) { _guardPendingAttemptId = attempt; }
  // The last attempt whose engine started so, if any.
  std::optional<int> guardPendingFor() const { return _guardPendingAttemptId; }

 private:
  std::optional<int> _selfStopAttemptId;
  std::optional<int> _guardPendingAttemptId;
};

}  // namespace kivo
