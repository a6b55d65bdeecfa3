#pragma once
// The libbox provider stand-in ("is.kivonet.vpn.VPNExtension", mode "singbox"): runs the
// sing-box configuration it is given in "configJson". Its working directory is "sing-box".

#include "providers/packet_tunnel_provider.h"

namespace kivo::providers {

class SingboxProvider final : public PacketTunnelProvider {
 public:
  SingboxProvider(std::shared_ptr<TunnelProviderContext> context,
                  const ProviderEnvironment& environment);

 protected:
  std::function<EngineCheck()> engineCheck(const ProviderSettings& settings) const override;
};

}  // namespace kivo::providers
