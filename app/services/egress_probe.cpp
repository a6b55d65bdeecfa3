#include "app/services/egress_probe.h"

#include "app/services/deployment.h"
#include "app/services/http/http_client.h"
#include "engine/errors.h"

namespace kivo {

QCoro::Task<void> probeTunnelEgress(Scheduler& scheduler, QUrl uri, EgressProbeRoute route) {
  // A public resolver's address carries nothing secret, so errors may name it in full.
  const QString shown = uri.toString();
  HttpRequest request;
  request.method = "GET";
  request.url = uri;
  request.connectTimeoutMs = kEgressProbeConnectLimitMs;
  request.requestTimeoutMs = kEgressProbeConnectLimitMs;
  request.responseTimeoutMs = kEgressProbeResponseLimitMs;
  request.bodyTimeoutMs = kEgressProbeResponseLimitMs;
  // The phase limits bound each step; this one bounds the whole probe, so a slow head followed
  // by a slow body still ends within the probe's time. At that limit the connection is closed
  // at once rather than left running to its own phase limits.
  request.totalTimeoutMs = route.totalLimitMs.value_or(kEgressProbeTotalLimitMs);
  request.extraCaPem = route.extraCaPem;
  request.dialAddress = route.dialAddress;
  request.redactedUrl = shown;
  HttpClient client(scheduler);
  QCoro::Task<HttpResponse> sending = client.send(std::move(request));
  const HttpResponse response = co_await sending;
  if (response.statusCode < 200 || response.statusCode > 399) {
    throw HttpException(
        QStringLiteral("Unexpected HTTP status ") + QString::number(response.statusCode), shown);
  }
}

HttpEgressProbeTransport::HttpEgressProbeTransport(Scheduler& scheduler) : scheduler_(scheduler) {}

HttpEgressProbeTransport::HttpEgressProbeTransport(Scheduler& scheduler, QByteArray extraCaPem)
    : scheduler_(scheduler), extraCaPem_(std::move(extraCaPem)) {}

QCoro::Task<void> HttpEgressProbeTransport::probe(QUrl url) {
  if (!extraCaPem_) extraCaPem_ = loadEgressProbeCaPem();
  EgressProbeRoute route;
  route.extraCaPem = *extraCaPem_;
  QCoro::Task<void> probing = probeTunnelEgress(scheduler_, std::move(url), std::move(route));
  co_await probing;
}

}  // namespace kivo
