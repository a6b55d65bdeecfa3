#pragma once
// Makes the two packet-tunnel provider stand-ins known to the network-extension stand-in. The host
// calls it once at start-up; tests register them in a private registry with a private environment.

#include "platform/netext/tunnel_provider.h"
#include "providers/packet_tunnel_provider.h"

namespace kivo::providers {

// Registers the "singbox" and "xhttp" providers under their bundle identifiers, replacing earlier
// factories of those identifiers. Every provider made takes its shared settings and container
// from `environment` (or the defaults it names).
void registerProviderStandIns(TunnelProviderRegistry& registry = TunnelProviderRegistry::shared(),
                              ProviderEnvironment environment = {});

}  // namespace kivo::providers
