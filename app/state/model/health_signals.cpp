/*
 * Keeps the connected tunnel's health timers and counters: the periodic tick and the guard-proof
 * streak it resets, the start of an upload-only period, a sliding window of failed stream opens,
 * and the check timer armed after a network change.
 */
#include "app/state/model/health_signals.h"

namespace kivo {

void HealthSignals::armTick(Timer tick) {
  // Cancelling the old tick first keeps at most one armed, and the proof streak starts over with
  // the new tick.
  _healthCheckTimer.cancel();
  _nativeProofSkips = 0;
  _lastNativeProof.reset();
  _healthCheckTimer = std::move(tick);
}

bool HealthSignals::stopTick() {
  const bool wasActive = _healthCheckTimer.isActive();
  _healthCheckTimer.cancel();
  return wasActive;
}

void HealthSignals::forgetNativeProof() {
  _lastNativeProof.reset();
  _nativeProofSkips = 0;
}

bool HealthSignals::takeNativeProof(std::optional<qint64> generation, bool forwardingHealthy,
                                    int maxSkips) {
  // A proof is fresh only when the generation repeats the one the last tick saw, and the
  // generation is stored even when it is not fresh. With maxSkips 3, the first two fresh ticks
  // return true; the third resets the count and returns false, so the probe runs.
  const bool fresh = forwardingHealthy && generation.has_value() && generation == _lastNativeProof;
  _lastNativeProof = generation;
  if (!fresh || ++_nativeProofSkips >= maxSkips) {
    _nativeProofSkips = 0;
    return false;
  }
  return true;
}

void HealthSignals::clearUploadOnly() { _uploadOnlySince.reset(); }

qint64 HealthSignals::noteUploadOnly(qint64 now) {
  // The first sample of a period fixes its start; later ones return that start until it is
  // cleared.
  if (!_uploadOnlySince) _uploadOnlySince = now;
  return *_uploadOnlySince;
}

void HealthSignals::clearStreamOpenFailures() { _streamOpenFailures.clear(); }

bool HealthSignals::noteStreamOpenFailure(qint64 now, qint64 windowMs) {
  _streamOpenFailures.append(now);
  // Failures more than windowMs before now drop out. With the threshold of 6, the sixth failure
  // inside the window reports a stall and empties the list.
  _streamOpenFailures.removeIf([now, windowMs](qint64 at) { return now - at > windowMs; });
  if (_streamOpenFailures.size() < _streamOpenFailureThreshold) return false;
  _streamOpenFailures.clear();
  return true;
}

void HealthSignals::armNetworkChangeVerify(Timer timer) {
  _networkChangeVerifyTimer.cancel();
  _networkChangeVerifyTimer = std::move(timer);
}

void HealthSignals::cancelNetworkChangeVerify() { _networkChangeVerifyTimer.cancel(); }

}  // namespace kivo
