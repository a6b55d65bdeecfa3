#pragma once
// The application library's requests to the service's own hosts: the subscription document
// (checked, cached per URL and handed out from the cache when the panel cannot be reached), the
// activation exchange and the member's routing settings. Every request goes through the panel
// transport: the pinned address first, then name resolution, each on 443 and then 9443.

#include <QCoro/QCoroTask>
#include <QString>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "app/services/subscription/panel_transport.h"
#include "app/services/subscription/synced_settings.h"
#include "engine/async/scheduler.h"
#include "engine/async/worker.h"

namespace kivo {

class PluginRegistry;
class PreferencesStore;
class TelemetryService;

class SubscriptionService {
 public:
  // Where the service gets what it does not own; empty members take the production values noted.
  struct Dependencies {
    Scheduler* scheduler = nullptr;  // the main scheduler: clocks for cache ages and stopwatches
    std::shared_ptr<PreferencesStore> preferences;  // none: no copy is stored or found
    HttpExecutor executor;                          // a fresh HttpClient per request
    TelemetryService* telemetry = nullptr;          // TelemetryService::instance(), at each use
    std::function<QByteArray()> loadCaPem;          // loadDeploymentCaPem
    std::optional<PinnedPanelAddresses> pinnedAddresses;  // pinnedPanelAddresses()
    // Decodes, checks and writes out documents off the caller's thread. Empty: on the caller's
    // thread (tests on virtual time); the engine's values: the thread pool.
    Worker worker;
  };

  // Time limits of the exchanges, in milliseconds. Every answer body has a limit of its own too,
  // so a panel that stalls mid-body ends as a timeout instead of holding the request forever.
  static constexpr qint64 kSubscriptionResponseTimeoutMs = 30000;
  static constexpr qint64 kSubscriptionBodyTimeoutMs = 30000;
  static constexpr qint64 kActivationResponseTimeoutMs = 30000;
  static constexpr qint64 kActivationBodyTimeoutMs = 30000;
  static constexpr qint64 kSettingsTimeoutMs = 10000;  // request, response head and body each
  // The largest answer body of each exchange: a subscription document carries every server and
  // rule of the organisation; the account answers are a few small fields.
  static constexpr qint64 kSubscriptionMaxBodyBytes = 8 * 1024 * 1024;
  static constexpr qint64 kActivationMaxBodyBytes = 64 * 1024;
  static constexpr qint64 kSettingsMaxBodyBytes = 512 * 1024;

  // The engine's values: its scheduler and its preferences plug-in. The registry must outlive
  // every service made from them.
  static Dependencies engineDependencies(PluginRegistry& plugins);
  // What the no-argument constructor uses from now on (the application's start-up sets it).
  static void configureDefaults(Dependencies dependencies);

  SubscriptionService();
  explicit SubscriptionService(Dependencies dependencies);
  virtual ~SubscriptionService();
  SubscriptionService(const SubscriptionService&) = delete;
  SubscriptionService& operator=(const SubscriptionService&) = delete;

  // The document from the panel (stored as the last good copy), or the stored copy marked with
  // "_warning" when the panel cannot be reached; fails when neither can supply one.
  virtual QCoro::Task<nlohmann::ordered_json> fetchConfig(QString url);
  // The stored copy of `url` after checking it again, or none.
  virtual QCoro::Task<std::optional<nlohmann::ordered_json>> cachedConfigFor(QString url);

  // Trades the invite code in `url` (the web origin + "/activate/" + code) for the answer object
  // ("subscription_url", "name"). Fails with the text the activation screen shows.
  virtual QCoro::Task<nlohmann::ordered_json> fetchActivation(QString url);
  // The member's settings on the panel; none when it has none or anything failed (recorded).
  virtual QCoro::Task<std::optional<SyncedSettings>> fetchSettings(QString subscriptionUrl);
  // Sends `payload` (an object); answers the panel's "updated_at", or none when it answered 404,
  // gave none, or anything failed (recorded).
  virtual QCoro::Task<std::optional<QString>> pushSettings(QString subscriptionUrl,
                                                           nlohmann::ordered_json payload);

  // The dial targets of `uri` under this service's table.
  QList<DialTarget> panelDialTargets(const QUrl& uri) const;

  // The token of a subscription URL (path "/subs/" + token + "/config.json"). Throws Exception
  // "Invalid subscription URL: cannot derive user token" or "… empty user token".
  static QString _extractSubscriptionToken(const QString& url);
  // The subscription URL with its path replaced by "/api/settings/" + token.
  static QUrl _settingsUrl(const QString& subscriptionUrl);

 private:
  // Everything a request uses, shared with the requests in flight: a short-lived service (the
  // diagnostics screen's) may go while one of its requests still waits.
  class Core;
  std::shared_ptr<Core> _core;
};

}  // namespace kivo
