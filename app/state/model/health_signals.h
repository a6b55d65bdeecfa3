#pragma once
// The tunnel's health signals while it is connected: the periodic tick and the guard proof it
// may rest on, the period of upload-only traffic, the recent failed stream opens and the check
// armed after a change of network. The stall check decides what they mean; this only keeps them.

#include <QList>
#include <QtGlobal>
#include <optional>

#include "engine/async/scheduler.h"

namespace kivo {

class HealthSignals {
 public:
  bool tickArmed() const { return _healthCheckTimer.isActive(); }
  int nativeProofSkips() const { return _nativeProofSkips; }
  std::optional<qint64> lastNativeProof() const { return _lastNativeProof; }
  // Since when the traffic has only gone up, while it does.
  std::optional<qint64> uploadOnlySince() const { return _uploadOnlySince; }
  const QList<qint64>& streamOpenFailures() const { return _streamOpenFailures; }
  bool networkChangeVerifyArmed() const { return _networkChangeVerifyTimer.isActive(); }

  // A new periodic tick replaces the old one and starts without a guard proof.
  void armTick(Timer tick);
  // Whether a tick was armed.
  bool stopTick();
  // The guard's state is unknown (its read failed): a proof starts over.
  void forgetNativeProof();
  // One tick's read of the guard: whether its own proof stands in for the tick's probe. It does
  // when the guard forwards, healthy, at the generation the last tick saw, but never `maxSkips`
  // times in a row.
  bool takeNativeProof(std::optional<qint64> generation, bool forwardingHealthy, int maxSkips);

  void clearUploadOnly();
  // A sample with traffic only going up, at `now`: when that period began.
  qint64 noteUploadOnly(qint64 now);

  void clearStreamOpenFailures();
  // A failed stream open at `now`: whether enough fell within `windowMs` to suspect a stall, in
  // which case the count starts over.
  bool noteStreamOpenFailure(qint64 now, qint64 windowMs);

  // The delayed check after a change of network; a new one replaces the old.
  void armNetworkChangeVerify(Timer timer);
  void cancelNetworkChangeVerify();

 private:
  Timer _healthCheckTimer;
  int _nativeProofSkips = 0;
  // The guard generation the last periodic tick saw.
  std::optional<qint64> _lastNativeProof;
  std::optional<qint64> _uploadOnlySince;
  int _streamOpenFailureThreshold = 6;
  QList<qint64> _streamOpenFailures;
  Timer _networkChangeVerifyTimer;
};

}  // namespace kivo
