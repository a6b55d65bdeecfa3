// VpnState: applying changed routing settings to a running engine.

#include "app/state/vpn_state.h"

namespace kivo {

bool VpnState::anyBypassOn() const {
  if (_appliedSettings)
    return _appliedSettings->ruBypass || !_appliedSettings->bypassDomains.isEmpty();
  // With the Extended Bypass on, the effective list always holds at least the presets.
  return ruBypass || aiBypass;
}

void VpnState::_scheduleConfigLiveApply(const QString& trigger) {
  // placeholder: live apply — the debounced, guard-aware restart or reload. Until then a change
  // takes effect at the next connect.
  _pendingApplyTrigger = trigger;
}

void VpnState::_resumeConfigLiveApply(const QString& reason, bool routeDown) {
  // placeholder: live apply — resume a parked or deferred live apply.
  Q_UNUSED(reason);
  Q_UNUSED(routeDown);
}

}  // namespace kivo
