#include "app/services/subscription/subscription_service.h"

#include "engine/errors.h"

namespace kivo {

SubscriptionService::SubscriptionService() = default;
SubscriptionService::~SubscriptionService() = default;

// The panel transport is not wired in yet; callers see a clear failure rather than a hang.
QCoro::Task<nlohmann::ordered_json> SubscriptionService::fetchConfig(QString) {
  throw StateError(QStringLiteral("Subscription fetching is not available"));
  co_return nlohmann::ordered_json();
}

QCoro::Task<std::optional<nlohmann::ordered_json>> SubscriptionService::cachedConfigFor(QString) {
  co_return std::nullopt;
}

}  // namespace kivo
