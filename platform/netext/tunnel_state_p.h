#pragma once
// The runtime's record of one profile's tunnel; private to the network-extension stand-in.

#include <map>
#include <memory>
#include <optional>

#include "platform/netext/vpn_system.h"

namespace kivo {

struct VpnSystem::PendingReply {
  VpnConnection::ReplyHandler handler;
  Timer delay;
};

struct VpnSystem::Tunnel {
  QString profileId;
  VpnStatus phase = VpnStatus::Disconnected;
  // Raised by every start, stop and failure; a callback of an earlier generation is ignored.
  quint64 generation = 0;
  TunnelScript script;  // taken at start
  std::unique_ptr<TunnelProvider> provider;
  Timer step;
  Timer connectTimeout;
  Timer drop;
  Timer reassert;
  Timer onDemand;
  std::optional<PlatformError> lastError;
  std::map<quint64, PendingReply> replies;
};

}  // namespace kivo
