// VpnState: auto-reconnect, exit failures, server and method switching.

#include "app/state/catalog/connection_methods.h"
#include "app/state/catalog/server_catalog.h"
#include "app/state/vpn_state.h"
#include "engine/plugins/preferences_store.h"

namespace kivo {

void VpnState::_scheduleAutoReconnect() {
  // placeholder: auto-reconnect — arm the quick/slow reconnect timer. Until then the request is
  // only logged; nothing reconnects on its own.
  _log(QStringLiteral("auto-reconnect requested"));
}

void VpnState::_cancelAutoReconnect(bool resetAttempts) {
  _autoReconnectTimer.cancel();
  autoReconnectPending = false;
  if (resetAttempts) _autoReconnectAttempts = 0;
  // placeholder: auto-reconnect — the stable-connection timer and its bookkeeping.
}

void VpnState::_markAutoReconnectConnected() {
  // placeholder: auto-reconnect — reset the attempt count once the connection has held.
}

QCoro::Task<void> VpnState::selectServer(QString serverId) {
  // placeholder: auto-reconnect — the server switch restarts a running engine. For now only the
  // selection is stored; the next connect uses it.
  auto alive = aliveToken();
  if (_disposed || serverId == selectedServerId) co_return;
  ++_selectionGeneration;
  selectedServerId = serverId;
  notifyListeners();
  QCoro::Task<void> writing = _persistSelectedServerId();
  co_await writing;
  if (!alive) co_return;
  QCoro::Task<void> mirroring = _syncNativeSharedDefaults();
  co_await mirroring;
}

QCoro::Task<void> VpnState::switchMethod(QString requested) {
  // placeholder: auto-reconnect — the method switch restarts a running engine. For now only the
  // method is stored; the next connect uses it.
  auto alive = aliveToken();
  const QString normalized = catalog::_normalizeBypassMethod(requested);
  if (_disposed || normalized == bypassMethod || !_availableMethods.contains(normalized)) {
    co_return;
  }
  ++_selectionGeneration;
  bypassMethod = normalized;
  notifyListeners();
  QCoro::Task<bool> writing = _prefs->setString(catalog::kBypassMethodKey, bypassMethod);
  co_await writing;
  if (!alive) co_return;
  QCoro::Task<void> mirroring = _syncNativeSharedDefaults();
  co_await mirroring;
}

}  // namespace kivo
