#pragma once
// Fetches, checks and caches subscription documents from the panel. The connection model and the
// diagnostics screen hold instances; tests substitute the virtual operations.

#include <QCoro/QCoroTask>
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>

namespace kivo {

class SubscriptionService {
 public:
  SubscriptionService();
  virtual ~SubscriptionService();
  SubscriptionService(const SubscriptionService&) = delete;
  SubscriptionService& operator=(const SubscriptionService&) = delete;

  // The document from the panel (stored as the last good copy), or the stored copy marked with
  // "_warning" when the panel cannot be reached; fails when neither can supply one.
  virtual QCoro::Task<nlohmann::ordered_json> fetchConfig(QString url);
  // The stored copy of `url` after checking it again, or none.
  virtual QCoro::Task<std::optional<nlohmann::ordered_json>> cachedConfigFor(QString url);
};

}  // namespace kivo
