#pragma once
// The tests' way into one concern of the connection model: its state as the model holds it, to
// read what no screen shows and to set up what a test starts from without driving the flows
// that lead there.

#include "app/state/model/account_state.h"
#include "app/state/model/protection_tracker.h"
#include "app/state/model/connect_state.h"
#include "app/state/model/routing_settings.h"
#include "app/state/model/server_catalog.h"
#include "app/state/model/session_epochs.h"
#include "app/state/model/tunnel_status.h"
#include "app/state/tunnel_status_code.h"
#include "app/state/vpn_state.h"

namespace kivo {

class RoutingSettingsPeer {
 public:
  static RoutingSettings& of(VpnState& state) { return *state._settings; }
  static const RoutingSettings& of(const VpnState& state) { return *state._settings; }
  static const SettingsPush& push(const VpnState& state) { return *state._settingsPush; }
};

class ServerCatalogPeer {
 public:
  static ServerCatalog& of(VpnState& state) { return *state._catalog; }
  static const ServerCatalog& of(const VpnState& state) { return *state._catalog; }
};

class SessionEpochsPeer {
 public:
  static SessionEpochs& of(VpnState& state) { return *state._epochs; }
  static const SessionEpochs& of(const VpnState& state) { return *state._epochs; }
};

class AccountStatePeer {
 public:
  static AccountState& of(VpnState& state) { return *state._account; }
  static const AccountState& of(const VpnState& state) { return *state._account; }
};

// Sets what the screens show of protection without driving the guard reads that lead there.
class ProtectionTrackerPeer {
 public:
  static ProtectionTrackerPeer of(VpnState& state) {
    return ProtectionTrackerPeer(*state._protection);
  }
  static const ProtectionTracker& tracker(const VpnState& state) { return *state._protection; }

  void setKillSwitch(bool value) { _tracker._killSwitch = value; }
  void setKillSwitchChanging(bool value) { _tracker._killSwitchChanging = value; }
  void setProtection(const VpnProtectionSnapshot& snapshot) { _tracker._protection = snapshot; }
  void setPhase(VpnProtectionPhase phase) { _tracker._protection.phase = phase; }
  void setBlockProlonged(bool value) { _tracker._blockProlonged = value; }

 private:
  explicit ProtectionTrackerPeer(ProtectionTracker& tracker) : _tracker(tracker) {}
  ProtectionTracker& _tracker;
};

class ConnectStatePeer {
 public:
  static ConnectState& of(VpnState& state) { return *state._connect; }
  static const ConnectState& of(const VpnState& state) { return *state._connect; }
};

class TunnelStatusPeer {
 public:
  static TunnelStatus& of(VpnState& state) { return *state._tunnel; }
  static const TunnelStatus& of(const VpnState& state) { return *state._tunnel; }
};

}  // namespace kivo
