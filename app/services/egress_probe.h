#pragma once
// Probes that prove traffic leaves through the tunnel: an HTTPS GET to a public resolver's
// address, sent while the tunnel is up. The connection model talks to an EgressProbeTransport so
// that tests can script the outcome; the production transport goes over HttpClient.

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <QUrl>
#include <optional>

#include "engine/async/scheduler.h"

namespace kivo {

class EgressProbeTransport {
 public:
  virtual ~EgressProbeTransport() = default;
  // Completes when `url` answered with a status from 200 to 399; throws otherwise.
  virtual QCoro::Task<void> probe(QUrl url) = 0;
};

// Where a probe's trust and connection come from. A production probe trusts the system's roots
// (plus the deployment's extra CA only where the deployment says so) and resolves the address as
// it stands; `dialAddress` is for loopback tests.
struct EgressProbeRoute {
  QByteArray extraCaPem;
  std::optional<QString> dialAddress;
  // A shorter limit on the whole probe than the production one.
  std::optional<qint64> totalLimitMs;
};

inline constexpr qint64 kEgressProbeConnectLimitMs = 10'000;
inline constexpr qint64 kEgressProbeResponseLimitMs = 12'000;
inline constexpr qint64 kEgressProbeTotalLimitMs =
    kEgressProbeConnectLimitMs + kEgressProbeResponseLimitMs;

// One probe on a fresh connection with the system's trust (plus `route.extraCaPem`): the
// connection and the request within 10 s, the whole answer within 12 s more; redirects are not
// followed. A status from 200 to 399 succeeds; any other fails with HttpException
// "Unexpected HTTP status <code>". At 22 s in all the connection is closed at once and the probe
// fails with TimeoutException.
QCoro::Task<void> probeTunnelEgress(Scheduler& scheduler, QUrl uri, EgressProbeRoute route = {});

class HttpEgressProbeTransport final : public EgressProbeTransport {
 public:
  // Trusts the system's roots and, when the deployment says so, its extra CA (read once, at the
  // first probe; a CA that cannot be read fails the probes).
  explicit HttpEgressProbeTransport(Scheduler& scheduler = Scheduler::main());
  // Trusts the system's roots and `extraCaPem` (none when empty).
  HttpEgressProbeTransport(Scheduler& scheduler, QByteArray extraCaPem);
  QCoro::Task<void> probe(QUrl url) override;

 private:
  Scheduler& scheduler_;
  std::optional<QByteArray> extraCaPem_;
};

}  // namespace kivo
