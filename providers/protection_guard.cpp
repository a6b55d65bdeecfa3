/*
 * The guard keeps three flags and changes them only through apply. apply stores the flags, raises
 * the generation on the first call and on any change, and records when blocking began. state()
 * reports one reason, chosen in the order disabled, paused, engine_stopped, healthy.
 */
#include "providers/protection_guard.h"

namespace kivo::providers {

void ProtectionGuard::configure(bool enabled, bool paused, bool engineRunning, qint64 nowMs) {
  apply(enabled, paused, engineRunning, nowMs);
}

void ProtectionGuard::setEnabled(bool enabled, qint64 nowMs) {
  // A pause survives only while the guard stays enabled. After a disable and a later enable, the
  // guard starts unpaused.
  apply(enabled, enabled && paused_, engineRunning_, nowMs);
}

void ProtectionGuard::pause(qint64 nowMs) { apply(enabled_, true, engineRunning_, nowMs); }

void ProtectionGuard::apply(bool enabled, bool paused, bool engineRunning, qint64 nowMs) {
  const bool wasBlocked = blocked();
  // The first call always counts as a change, so the generation reaches 1 even when the flags keep
  // their defaults.
  const bool changed = generation_ == 0 || enabled != enabled_ || paused != paused_ ||
                       engineRunning != engineRunning_;
  enabled_ = enabled;
  paused_ = paused;
  engineRunning_ = engineRunning;
  if (changed) ++generation_;
  // The blocking time survives changes that stay blocked: a pause at 1000 followed by an engine
  // stop at 2000 still reports 1000.
  if (!blocked()) {
    blockedSinceMs_ = 0;
  } else if (!wasBlocked || blockedSinceMs_ == 0) {
    blockedSinceMs_ = nowMs;
  }
}

nlohmann::ordered_json ProtectionGuard::state(bool requested) const {
  std::string message;
  std::string reason;
  if (!enabled_) {
    reason = "disabled";
  } else if (paused_) {
    message = "Traffic is held until the VPN resumes.";
    reason = "paused";
  } else if (!engineRunning_) {
    message = "No usable VPN configuration; traffic is held.";
    reason = "engine_stopped";
  } else {
    reason = "healthy";
  }
  // A simulated tunnel never probes a relay, so it has no failure phase or kind to report.
  return {
      {"enabled", enabled_},
      {"enforced", enabled_},
      {"blocked", blocked()},
      {"bypass_blocked", blocked()},  // when it holds traffic back, it holds back all of it
      {"message", message},
      {"requested", requested},
      {"requiresAction", false},
      {"paused", paused_},
      {"reason", reason},
      {"generation", generation_},
      {"failure_phase", ""},
      {"failure_kind", ""},
      {"relay_reachable", false},
      {"unhealthy_since_ms", blockedSinceMs_},
  };
}

}  // namespace kivo::providers
