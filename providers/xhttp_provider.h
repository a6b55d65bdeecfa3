#pragma once
// The xhttp provider stand-in ("is.kivonet.vpn.XHTTPVPNExtension", mode "xhttp"): runs the xray
// configuration in "configJson" through the outbound named by "xraySelectedOutboundTag" (the
// first outbound when none is named). Its working directory is "xray".

#include "providers/packet_tunnel_provider.h"

namespace kivo::providers {

class XhttpProvider final : public PacketTunnelProvider {
 public:
  XhttpProvider(std::shared_ptr<TunnelProviderContext> context,
                const ProviderEnvironment& environment);

 protected:
  std::function<EngineCheck()> engineCheck(const ProviderSettings& settings) const override;
};

}  // namespace kivo::providers
