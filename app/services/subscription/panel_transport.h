#pragma once
// The building blocks of the panel transport: where a panel request is dialled (the pinned
// address, then name resolution), which ports it tries (443, then 9443), how one request is sent
// on the pinned path, and the forms of its address that may appear in logs and telemetry.

#include <QCoro/QCoroTask>
#include <QList>
#include <QMap>
#include <QString>
#include <QUrl>
#include <exception>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "app/services/http/http_client.h"

namespace kivo {

// Host name → the IPv4 address text that host is dialled at before name resolution is tried.
using PinnedPanelAddresses = QMap<QString, QString>;

// This deployment's table: the web host (activation) and the panel host (subscriptions, settings,
// telemetry), both at the pinned address.
const PinnedPanelAddresses& pinnedPanelAddresses();

// An address from the table, or none for ordinary name resolution.
using DialTarget = std::optional<QString>;

// Sends one HTTP request and reads its whole answer. Production: a fresh HttpClient per request.
using HttpExecutor = std::function<QCoro::Task<HttpResponse>(HttpRequest)>;
HttpExecutor httpClientExecutor(Scheduler& scheduler = Scheduler::main());

// The pinned address of an "https" URL whose host is in `table`, then none; otherwise only none.
QList<DialTarget> panelDialTargets(const QUrl& uri, const PinnedPanelAddresses& table);

// The ports to try: an "https" URL without a port (or on 443) on 443 and then 9443; one on 9443
// on 443 first and then on 9443 itself; anything else alone.
QList<QUrl> _bootstrapCandidateUris(const QUrl& uri);
// The same URL but for the port (the scheme's default port counting when none is given).
bool _isAlternateBootstrapCandidate(const QUrl& uri, const QUrl& candidate);

// The URL as it may be logged: the member's token in a subscription, settings or activation
// path replaced by "<redacted>" and the query emptied ("…?"); the fragment stays.
QString _redactUri(const QUrl& uri);
// "subscription", "activation" or "other", by the path.
QString _pathClass(const QString& path);
// prefix + "_scheme", "_host", "_port" (the explicit port, else 443 for "https", else 80) and
// "_path_class": the fields that panel telemetry events carry instead of the address.
nlohmann::ordered_json _endpointFields(const QUrl& uri,
                                       const QString& prefix = QStringLiteral("target"));

// How the fallbacks see a failure. Certificate and handshake failures are the two TLS failures
// with a kind of their own; `tls` is any other TLS error.
enum class PanelFailure { certificate, handshake, tls, socket, timeout, os, other };
PanelFailure classifyPanelFailure(std::exception_ptr error);

// Sends `request` to `address` instead of resolving its host. The certificate, SNI and Host header
// still use the URL's host. Throws ArgumentError "Pinned panel connections require HTTPS" for any
// other scheme.
QCoro::Task<HttpResponse> connectPinnedHttps(const HttpExecutor& executor, HttpRequest request,
                                             const QString& address, const QByteArray& caPem);

// The client of one panel request, made fresh for every request: the trust roots (the system's
// plus the panel's extra CA), the 10 s connection limit and, on the pinned path, the address to
// dial. On the pinned path nothing may leave the request's host: neither a request for another
// origin nor a redirect to one.
class PanelClient {
 public:
  static constexpr qint64 kConnectTimeoutMs = 10000;

  // `caPem`: none for a plain "http" client (no TLS context), else the extra CA's PEM bytes.
  PanelClient(HttpExecutor executor, QUrl origin, std::optional<QByteArray> caPem,
              DialTarget dialAddress);

  const DialTarget& dialAddress() const { return dialAddress_; }

  // Sends `request` with the client's trust, connection limit and redacted address for error
  // texts; the other limits are the caller's. Fails with StateError "Pinned panel connection
  // changed origin" when, on the pinned path, the request or a redirect in its answer names
  // another host or scheme.
  QCoro::Task<HttpResponse> send(HttpRequest request) const;

 private:
  HttpExecutor executor_;
  QUrl origin_;
  std::optional<QByteArray> caPem_;
  DialTarget dialAddress_;
};

}  // namespace kivo
