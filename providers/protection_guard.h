#pragma once
// The kill-switch guard of a running tunnel: whether it enforces protection, whether it holds all
// traffic back, and the state reply the host reads. Pure state; the provider feeds it the time.

#include <QString>
#include <QtGlobal>
#include <nlohmann/json.hpp>

namespace kivo::providers {

class ProtectionGuard {
 public:
  // The guard as a start or an in-place resume sets it. `engineRunning` is false when the tunnel
  // has no usable configuration: an enabled guard then holds everything back.
  void configure(bool enabled, bool paused, bool engineRunning, qint64 nowMs);
  // Disabling also releases a pause: a guard that is off holds nothing back.
  void setEnabled(bool enabled, qint64 nowMs);
  // Holds all traffic back until the next resume (takes effect while the guard is enabled).
  void pause(qint64 nowMs);

  bool enabled() const { return enabled_; }
  bool paused() const { return paused_; }
  bool engineRunning() const { return engineRunning_; }
  bool blocked() const { return enabled_ && (paused_ || !engineRunning_); }
  // Raised by every change of what the guard reports; starts at 1 with the first configure.
  qint64 generation() const { return generation_; }

  // Every key the host and the library read, with their types: Booleans as Booleans,
  // "generation" and "unhealthy_since_ms" as integers, the rest as text. `requested` is the
  // user's intent as the shared settings hold it.
  nlohmann::ordered_json state(bool requested) const;

 private:
  void apply(bool enabled, bool paused, bool engineRunning, qint64 nowMs);

  bool enabled_ = false;
  bool paused_ = false;
  bool engineRunning_ = false;
  qint64 generation_ = 0;
  qint64 blockedSinceMs_ = 0;  // 0 while traffic flows
};

}  // namespace kivo::providers
