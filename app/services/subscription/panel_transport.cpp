#include "app/services/subscription/panel_transport.h"

#include <QRegularExpression>

#include "app/services/deployment.h"
#include "engine/errors.h"

namespace kivo {

namespace {

constexpr int kStandardPort = 443;
constexpr int kAlternatePort = 9443;

int defaultPortOf(const QUrl& uri) {
  if (uri.scheme() == QLatin1String("https")) return 443;
  if (uri.scheme() == QLatin1String("http")) return 80;
  return 0;
}

// The URL on `port`, written without a port when that is the scheme's default.
QUrl withPort(const QUrl& uri, int port) {
  QUrl result = uri;
  result.setPort(port == defaultPortOf(uri) ? -1 : port);
  return result;
}

// The segment after these prefixes is the member's secret: the subscription token or the invite
// code.
const QRegularExpression& tokenPathPattern() {
  static const QRegularExpression pattern(QStringLiteral(
      R"re(/(subs(?:/v2)?|api/(?:settings|vk-turn-config|vk-turn-credentials)|activate)/[^/\s?#]+)re"));
  return pattern;
}

}  // namespace

const PinnedPanelAddresses& pinnedPanelAddresses() {
  static const PinnedPanelAddresses table{
      {QString::fromLatin1(kDeploymentWebHost), QString::fromLatin1(kDeploymentPinnedAddress)},
      {QString::fromLatin1(kDeploymentPanelHost), QString::fromLatin1(kDeploymentPinnedAddress)},
  };
  return table;
}

HttpExecutor httpClientExecutor(Scheduler& scheduler) {
  return [&scheduler](HttpRequest request) {
    // The client copies what it needs before its first wait, so it may go at once.
    HttpClient client(scheduler);
    return client.send(std::move(request));
  };
}

QList<DialTarget> panelDialTargets(const QUrl& uri, const PinnedPanelAddresses& table) {
  QList<DialTarget> targets;
  if (uri.scheme() == QLatin1String("https")) {
    const auto row = table.constFind(uri.host());
    if (row != table.constEnd()) targets.append(*row);
  }
  targets.append(std::nullopt);
  return targets;
}

QList<QUrl> _bootstrapCandidateUris(const QUrl& uri) {
  if (uri.scheme() != QLatin1String("https")) return {uri};
  const int port = uri.port();
  if (port == kAlternatePort) return {withPort(uri, kStandardPort), uri};
  if (port == -1 || port == kStandardPort) return {uri, withPort(uri, kAlternatePort)};
  return {uri};
}

bool _isAlternateBootstrapCandidate(const QUrl& uri, const QUrl& candidate) {
  return uri.scheme() == candidate.scheme() && uri.host() == candidate.host() &&
         uri.path() == candidate.path() && uri.query() == candidate.query() &&
         uri.fragment() == candidate.fragment() &&
         uri.port(defaultPortOf(uri)) != candidate.port(defaultPortOf(candidate));
}

QString _redactUri(const QUrl& uri) {
  QString path = uri.path(QUrl::FullyEncoded);
  path.replace(tokenPathPattern(), QStringLiteral("/\\1/<redacted>"));
  // The whole user information goes: a user name in a panel address is as much a credential as
  // a password.
  QString text = uri.toString(QUrl::RemoveUserInfo | QUrl::RemovePath | QUrl::RemoveQuery |
                              QUrl::RemoveFragment | QUrl::FullyEncoded);
  text += path + QLatin1Char('?');
  if (uri.hasFragment()) text += QLatin1Char('#') + uri.fragment(QUrl::FullyEncoded);
  return text;
}

QString _pathClass(const QString& path) {
  if (path.contains(QLatin1String("/subs/"))) return QStringLiteral("subscription");
  if (path.contains(QLatin1String("/activate/"))) return QStringLiteral("activation");
  return QStringLiteral("other");
}

nlohmann::ordered_json _endpointFields(const QUrl& uri, const QString& prefix) {
  const std::string key = prefix.toStdString();
  const int port = uri.port() != -1                         ? uri.port()
                   : uri.scheme() == QLatin1String("https") ? 443
                                                            : 80;
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  fields[key + "_scheme"] = uri.scheme().toStdString();
  fields[key + "_host"] = uri.host().toStdString();
  fields[key + "_port"] = port;
  fields[key + "_path_class"] = _pathClass(uri.path()).toStdString();
  return fields;
}

PanelFailure classifyPanelFailure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const CertificateException&) {
    return PanelFailure::certificate;
  } catch (const HandshakeException&) {
    return PanelFailure::handshake;
  } catch (const TlsException&) {
    return PanelFailure::tls;
  } catch (const SocketException&) {
    return PanelFailure::socket;
  } catch (const TimeoutException&) {
    return PanelFailure::timeout;
  } catch (const OSError&) {
    return PanelFailure::os;
  } catch (...) {
    return PanelFailure::other;
  }
}

QCoro::Task<HttpResponse> connectPinnedHttps(const HttpExecutor& executor, HttpRequest request,
                                             const QString& address, const QByteArray& caPem) {
  if (request.url.scheme() != QLatin1String("https")) {
    throw ArgumentError(QStringLiteral("Pinned panel connections require HTTPS"));
  }
  // Only the dialled address changes: the name check, SNI and Host header keep the URL's host.
  request.dialAddress = address;
  request.extraCaPem = caPem;
  return executor(std::move(request));
}

PanelClient::PanelClient(HttpExecutor executor, QUrl origin, std::optional<QByteArray> caPem,
                         DialTarget dialAddress)
    : executor_(std::move(executor)),
      origin_(std::move(origin)),
      caPem_(std::move(caPem)),
      dialAddress_(std::move(dialAddress)) {}

QCoro::Task<HttpResponse> PanelClient::send(HttpRequest request) const {
  // Copies only: nothing of the client is touched after the first wait.
  const HttpExecutor executor = executor_;
  const QString host = origin_.host();
  const DialTarget dialAddress = dialAddress_;

  request.connectTimeoutMs = kConnectTimeoutMs;
  request.redactedUrl = _redactUri(request.url);
  if (caPem_) request.extraCaPem = *caPem_;

  if (!dialAddress) {
    QCoro::Task<HttpResponse> exchange = executor(std::move(request));
    co_return co_await exchange;
  }

  const QUrl url = request.url;
  auto leavesOrigin = [&host](const QUrl& target) {
    return target.host() != host || target.scheme() != QLatin1String("https");
  };
  if (leavesOrigin(url)) throw StateError(QStringLiteral("Pinned panel connection changed origin"));
  const QByteArray caPem = request.extraCaPem;
  QCoro::Task<HttpResponse> exchange =
      connectPinnedHttps(executor, std::move(request), *dialAddress, caPem);
  HttpResponse response = co_await exchange;
  // Redirects are never followed; one that points at another host would have meant a connection
  // to it at the pinned address, which is exactly what pinning must not allow.
  const QByteArray location = response.header("Location");
  if (response.statusCode >= 300 && response.statusCode < 400 && !location.isEmpty() &&
      leavesOrigin(url.resolved(QUrl::fromEncoded(location)))) {
    throw StateError(QStringLiteral("Pinned panel connection changed origin"));
  }
  co_return response;
}

}  // namespace kivo
