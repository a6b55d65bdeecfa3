/*
 * Keeps where the connect and the stop stand, and the stored manual stop. Beginning a connect
 * drops any late start. Ending a stop only counts when that stop is still the one recorded.
 */
#include "app/state/model/connect_state.h"

#include "app/state/model_names.h"
#include "engine/plugins/preferences_store.h"

namespace kivo {

void ConnectState::load(const PreferencesStore& prefs) {
  _manualStop = prefs.getBool(model_names::kManualStopKey).value_or(false);
}

void ConnectState::beginConnect(int epoch, std::shared_ptr<Completer<void>> finished) {
  _connecting = true;
  _connectingEpoch = epoch;
  _connectFinished = std::move(finished);
  // The new connect owns the tunnel, so the late start and any stop of it in flight are no longer
  // looked after.
  forgetLateStart();
}

void ConnectState::beginDisconnect(std::shared_ptr<Completer<void>> signal, bool userInitiated,
                                   quint64 stoppedReports) {
  _inflightDisconnect = std::move(signal);
  _inflightDisconnectUserInitiated = userInitiated;
  _inflightDisconnectStoppedReports = stoppedReports;
}

bool ConnectState::endDisconnect(const std::shared_ptr<Completer<void>>& signal) {
  // A stop that a newer one replaced ends without clearing the newer one or the user's request to
  // switch off.
  if (_inflightDisconnect != signal) return false;
  _inflightDisconnect.reset();
  _userDisconnectRequested = false;
  return true;
}

}  // namespace kivo
