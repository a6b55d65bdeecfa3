#pragma once
// The counters that tell one session of the connection model from the next: connect attempts,
// the user's switch-offs, server and method choices, and the model's own restarts. Flows capture
// a value when they start and give up silently once a newer one was taken.

namespace kivo {

class SessionEpochs {
 public:
  // The latest connect attempt, and the attempt the current session belongs to.
  int connectGeneration() const { return connectGeneration_; }
  int connectAttemptId() const { return connectAttemptId_; }
  int userDisconnectEpoch() const { return userDisconnectEpoch_; }
  int selectionGeneration() const { return selectionGeneration_; }
  int restartGeneration() const { return restartGeneration_; }

  // A new connect attempt (or a stale session ended): the current session is a new one.
  int beginAttempt() { return connectAttemptId_ = ++connectGeneration_; }
  void markUserDisconnect() { ++userDisconnectEpoch_; }
  int bumpSelection() { return ++selectionGeneration_; }
  // A restart of the model's own (a switch, a stall repair, a live apply) is under way while the
  // latest one to begin has not ended: an older restart that ends leaves a newer one's mark.
  bool restartInProgress() const { return restartInProgress_; }
  int beginRestart() {
    restartInProgress_ = true;
    return ++restartGeneration_;
  }
  void endRestart(int token) {
    if (restartGeneration_ == token) restartInProgress_ = false;
  }

 private:
  int connectGeneration_ = 0;
  int connectAttemptId_ = 0;
  int userDisconnectEpoch_ = 0;
  int selectionGeneration_ = 0;
  int restartGeneration_ = 0;
  bool restartInProgress_ = false;
};

// What the user wanted when a flow started: the tunnel on, and no switch-off since. Each flow
// adds the checks of its own (the chosen server, the attempt) beside it.
class Intent {
 public:
  explicit Intent(const SessionEpochs& epochs)
      : userDisconnectEpoch_(epochs.userDisconnectEpoch()) {}
  // Still what the user wants: not stopped by hand, and no switch-off since.
  bool holds(const SessionEpochs& epochs, bool manualStop) const {
    return !manualStop && !switchedOffSince(epochs);
  }
  // The user switched off (or on and off again) since the flow started.
  bool switchedOffSince(const SessionEpochs& epochs) const {
    return epochs.userDisconnectEpoch() != userDisconnectEpoch_;
  }
  int userDisconnectEpoch() const { return userDisconnectEpoch_; }

 private:
  int userDisconnectEpoch_;
};

}  // namespace kivo
