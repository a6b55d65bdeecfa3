#pragma once
// The connection-privacy check: asks a public geo-IP service where the device's traffic leaves
// the internet and a public DNS-leak test service which resolvers answer its lookups, over
// whatever network path is current. The two sections fail independently; a result is reused
// for five minutes.

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTimeZone>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

#include "app/services/deployment_values.h"

namespace kivo {

class Scheduler;
class TelemetryService;

struct StealthExitInfo {
  QString ip;
  QString countryCode;  // upper case
  QString timezoneId;
  qint64 utcOffsetSeconds = 0;

  bool operator==(const StealthExitInfo&) const = default;
};

struct StealthDnsResolver {
  QString ip;
  QString countryCode;  // upper case, possibly empty

  bool operator==(const StealthDnsResolver&) const = default;
};

struct StealthCheckResult {
  qint64 checkedAt = 0;  // milliseconds since the epoch
  qint64 deviceUtcOffsetSeconds = 0;
  std::optional<StealthExitInfo> exit;  // none when the exit section failed
  QList<StealthDnsResolver> resolvers;  // empty when the DNS section failed
  std::optional<QString> exitError;
  std::optional<QString> dnsError;

  // Some resolver is in Russia.
  bool hasRuResolver() const;
  // Whether a Russian resolver is seen behind a non-Russian exit; no verdict without an exit,
  // without resolvers or for an exit in Russia.
  std::optional<bool> dnsLeakSuspected() const;
  // Whether the exit's offset from UTC equals the device's; no verdict without an exit.
  std::optional<bool> timezoneMatches() const;

  bool operator==(const StealthCheckResult&) const = default;
};

class StealthCheckService {
 public:
  // GET of a URL: the body as text, or an exception (network, time-out, status, encoding).
  using HttpGet = std::function<QCoro::Task<QString>(QUrl url)>;
  // Name resolution of a host name: its address texts, or an exception.
  using DnsLookup = std::function<QCoro::Task<QStringList>(QString host)>;

  struct Dependencies {
    Scheduler* scheduler = nullptr;         // null: Scheduler::main()
    TelemetryService* telemetry = nullptr;  // null: TelemetryService::instance() when reporting
    HttpGet httpGet;                        // empty: _defaultHttpGet
    DnsLookup dnsLookup;                    // empty: _defaultDnsLookup
    std::optional<QTimeZone> timeZone;      // none: the system's time zone
    // The services' hosts (with a port when not 443), the deployment's by default; they also
    // name the services in error texts. An empty DNS-leak host: there is no such service, and the
    // DNS section fails with noDnsLeakServiceError() without sending anything.
    QString geoIpHost = QString::fromLatin1(kDeploymentGeoIpHost);
    QString dnsLeakHost = QString::fromLatin1(kDeploymentDnsLeakHost);
  };

  static constexpr qint64 kReuseMs = 300'000;
  static constexpr qint64 kHttpPhaseLimitMs = 10'000;
  static constexpr qint64 kDnsLookupLimitMs = 5'000;
  // The services answer a few fields or a short list; anything larger is refused.
  static constexpr qint64 kMaxAnswerBytes = 256 * 1024;
  static constexpr int kProbeCount = 6;

  // The production dependencies.
  StealthCheckService();
  explicit StealthCheckService(Dependencies dependencies);
  StealthCheckService(const StealthCheckService&) = delete;
  StealthCheckService& operator=(const StealthCheckService&) = delete;

  // The process's one instance, made with the production dependencies on first use.
  static StealthCheckService& shared();
  // Tests only: the next shared() call makes a fresh instance from `dependencies`. The old one is
  // left alone (its checks may still be running).
  static void resetSharedForTesting(Dependencies dependencies);

  // The last result when it is younger than five minutes (unless forced), else a new check.
  // Never fails: a failed section leaves its error text in the result.
  QCoro::Task<StealthCheckResult> run(bool forceRefresh = false);

  // The last result, or none before the first check.
  std::optional<StealthCheckResult> lastResult() const;

  // The DNS section's error text when the deployment has no DNS-leak test service.
  static QString noDnsLeakServiceError();

  // A fresh HTTPS client per request with the system's trust (plus `extraCaPem`, the deployment's
  // CA where its services are its own), 10 s per phase and bodies up to kMaxAnswerBytes; status
  // 200 is required and the body must be valid UTF-8.
  static HttpGet _defaultHttpGet(Scheduler& scheduler, QByteArray extraCaPem = {});
  // The system's name resolution, limited to 5 s.
  static DnsLookup _defaultDnsLookup(Scheduler& scheduler);

 private:
  struct Core;
  static QCoro::Task<StealthCheckResult> _run(std::shared_ptr<Core> core, bool forceRefresh);

  // Shared with running checks, so a check may outlive the service object.
  std::shared_ptr<Core> _core;
};

}  // namespace kivo
