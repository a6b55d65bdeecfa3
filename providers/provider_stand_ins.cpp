/*
 * Binds the sing-box and xhttp bundle identifiers to factories; each factory copies `environment`
 * when it is registered, so every provider it later builds from a registry-supplied context gets
 * that same environment.
 */
#include "providers/provider_stand_ins.h"

#include "providers/provider_ids.h"
#include "providers/singbox_provider.h"
#include "providers/xhttp_provider.h"

namespace kivo::providers {

void registerProviderStandIns(TunnelProviderRegistry& registry, ProviderEnvironment environment) {
  registry.registerFactory(
      kSingboxBundleId, [environment](std::shared_ptr<TunnelProviderContext> context) {
        return std::make_unique<SingboxProvider>(std::move(context), environment);
      });
  registry.registerFactory(
      kXhttpBundleId, [environment](std::shared_ptr<TunnelProviderContext> context) {
        return std::make_unique<XhttpProvider>(std::move(context), environment);
      });
}

}  // namespace kivo::providers
