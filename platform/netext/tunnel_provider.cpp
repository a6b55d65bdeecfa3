#include "platform/netext/tunnel_provider.h"

namespace kivo {

TunnelProviderRegistry& TunnelProviderRegistry::shared() {
  static TunnelProviderRegistry* instance = new TunnelProviderRegistry();  // lives for the process
  return *instance;
}

void TunnelProviderRegistry::registerFactory(const QString& bundleId,
                                             TunnelProviderFactory factory) {
  std::lock_guard lock(mutex_);
  factories_.insert(bundleId, std::move(factory));
}

void TunnelProviderRegistry::unregisterFactory(const QString& bundleId) {
  std::lock_guard lock(mutex_);
  factories_.remove(bundleId);
}

std::unique_ptr<TunnelProvider> TunnelProviderRegistry::create(
    const QString& bundleId, std::shared_ptr<TunnelProviderContext> context) const {
  TunnelProviderFactory factory;
  {
    std::lock_guard lock(mutex_);
    factory = factories_.value(bundleId);
  }
  // The factory runs outside the lock: a provider may look at the registry while it is built.
  return factory ? factory(std::move(context)) : nullptr;
}

}  // namespace kivo
