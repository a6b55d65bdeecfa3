#include "app/services/http/http_client.h"

#include <QCoroFuture>
#include <QCoroSignal>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QSslError>
#include <cerrno>
#include <memory>

#include "engine/errors.h"

namespace kivo {

namespace {

enum class Phase { Connect, Request, ResponseHead, Body, Exchange };

QString phaseName(Phase phase) {
  switch (phase) {
    case Phase::Connect:
      return QStringLiteral("connect");
    case Phase::Request:
      return QStringLiteral("request");
    case Phase::ResponseHead:
      return QStringLiteral("response head");
    case Phase::Body:
      return QStringLiteral("response body");
    case Phase::Exchange:
      return QStringLiteral("exchange");
  }
  return {};
}

struct DeleteLater {
  void operator()(QObject* object) const { object->deleteLater(); }
};

// Watches one reply through its phases and aborts it when a phase runs over its limit. Timers and
// signal connections end with this object.
class PhaseLimits {
 public:
  PhaseLimits(Scheduler& scheduler, QNetworkReply* reply, const HttpRequest& request)
      : scheduler_(scheduler), reply_(reply), request_(request) {
    arm(connectTimer_, Phase::Connect, request.connectTimeoutMs);
    if (request.requestTimeoutMs > 0) arm(requestTimer_, Phase::Request, request.requestTimeoutMs);
    if (request.totalTimeoutMs > 0) arm(totalTimer_, Phase::Exchange, request.totalTimeoutMs);
    QObject::connect(reply, &QNetworkReply::requestSent, &context_, [this] { onRequestSent(); });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, &context_, [this] { onHead(); });
    QObject::connect(reply, &QNetworkReply::readyRead, &context_, [this] { onBody(); });
    // Recorded only to tell a rejected certificate from other handshake failures; never ignored.
    QObject::connect(reply, &QNetworkReply::sslErrors, &context_,
                     [this](const QList<QSslError>& errors) { sslErrors_ += errors; });
  }

  void stop() {
    connectTimer_.cancel();
    requestTimer_.cancel();
    headTimer_.cancel();
    bodyTimer_.cancel();
    totalTimer_.cancel();
  }

  std::optional<Phase> expired() const { return expired_; }
  bool bodyTooLarge() const { return bodyTooLarge_; }
  // The body read so far (all of it once the reply has finished without a failure).
  QByteArray takeBody() {
    body_ += reply_->readAll();
    return std::move(body_);
  }
  qint64 expiredLimitMs() const { return expiredLimitMs_; }
  const QList<QSslError>& sslErrors() const { return sslErrors_; }

 private:
  void arm(Timer& timer, Phase phase, qint64 ms) {
    timer = scheduler_.after(ms, [this, phase, ms] {
      if (expired_) return;
      expired_ = phase;
      expiredLimitMs_ = ms;
      stop();
      reply_->abort();
    });
  }

  // Emitted again when Qt resends the request on a new connection; the head limit starts once.
  void onRequestSent() {
    connectTimer_.cancel();
    requestTimer_.cancel();
    if (headArmed_) return;
    headArmed_ = true;
    arm(headTimer_, Phase::ResponseHead, request_.responseTimeoutMs);
  }

  void onHead() {
    connectTimer_.cancel();
    requestTimer_.cancel();
    headTimer_.cancel();
    headArmed_ = true;
    // A body announced beyond the limit is not worth a single byte of reading.
    const QVariant announced = reply_->header(QNetworkRequest::ContentLengthHeader);
    if (announced.isValid() && announced.toLongLong() > request_.maxBodyBytes) {
      refuseBody();
      return;
    }
    if (bodyArmed_) return;
    bodyArmed_ = true;
    arm(bodyTimer_, Phase::Body, request_.bodyTimeoutMs);
  }

  // Reads as the body arrives, so that the limit holds however much the server sends.
  void onBody() {
    if (bodyTooLarge_ || expired_) return;
    body_ += reply_->readAll();
    if (body_.size() > request_.maxBodyBytes) refuseBody();
  }

  void refuseBody() {
    if (bodyTooLarge_ || expired_) return;
    bodyTooLarge_ = true;
    body_.clear();
    stop();
    // Not from inside the reply's own signal: aborting emits `finished`, which resumes the waiting
    // coroutine and ends this object while the signal is still being delivered to it.
    QMetaObject::invokeMethod(reply_, &QNetworkReply::abort, Qt::QueuedConnection);
  }

  Scheduler& scheduler_;
  QNetworkReply* reply_;
  const HttpRequest& request_;
  QObject context_;
  Timer connectTimer_;
  Timer requestTimer_;
  Timer headTimer_;
  Timer bodyTimer_;
  Timer totalTimer_;
  bool headArmed_ = false;
  bool bodyArmed_ = false;
  std::optional<Phase> expired_;
  qint64 expiredLimitMs_ = 0;
  bool bodyTooLarge_ = false;
  QByteArray body_;
  QList<QSslError> sslErrors_;
};

// Qt's error texts may quote the full URL; a detail that contains the path or the query is dropped.
QString safeDetail(const QString& detail, const QUrl& url) {
  const QString path = url.path();
  const QString query = url.query();
  if ((path.size() > 1 && detail.contains(path)) || (!query.isEmpty() && detail.contains(query))) {
    return {};
  }
  return detail;
}

QString withUri(const QString& text, const QString& uri) {
  return text + QStringLiteral(", uri = ") + uri;
}

// No error, or an HTTP status that Qt reports as an error but that is an answer for our callers.
bool isAnswer(QNetworkReply::NetworkError error) {
  return error == QNetworkReply::NoError || (error >= 201 && error <= 299) ||
         (error >= 401 && error <= 499) || error == QNetworkReply::ProtocolInvalidOperationError ||
         error == QNetworkReply::ProxyAuthenticationRequiredError;
}

// The error number of the operating system's socket error that Qt reports as `error`, when there
// is one.
std::optional<int> osErrorCode(QNetworkReply::NetworkError error) {
  switch (error) {
    case QNetworkReply::ConnectionRefusedError:
      return ECONNREFUSED;
    case QNetworkReply::RemoteHostClosedError:
      return ECONNRESET;
    case QNetworkReply::TimeoutError:
      return ETIMEDOUT;
    case QNetworkReply::OperationCanceledError:
      return ECONNABORTED;
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
      return ENETUNREACH;
    default:
      return std::nullopt;
  }
}

template <typename Failure>
[[noreturn]] void throwWithOsError(const QString& text, const QString& osMessage,
                                   std::optional<int> code) {
  throw WithOsError<Failure>(text, OsErrorDetail{osMessage, code});
}

// A SocketException named `text`; the operating system's text is Qt's own when it has one.
[[noreturn]] void throwSocketFailure(const QString& text, const QString& uri, const QString& detail,
                                     std::optional<int> code) {
  throwWithOsError<SocketException>(withUri(text, uri), detail.isEmpty() ? text : detail, code);
}

[[noreturn]] void throwFailure(QNetworkReply* reply, const PhaseLimits& limits, const QUrl& url,
                               const QString& uri) {
  const QNetworkReply::NetworkError error = reply->error();
  // The socket or TLS layer's own text, unless it quotes the path or the query.
  const QString detail = safeDetail(reply->errorString(), url);
  const std::optional<int> code = osErrorCode(error);
  switch (error) {
    case QNetworkReply::SslHandshakeFailedError:
      if (!limits.sslErrors().isEmpty()) {
        QStringList reasons;
        for (const QSslError& sslError : limits.sslErrors()) reasons << sslError.errorString();
        reasons.removeDuplicates();
        const QString reason = reasons.join(QStringLiteral("; "));
        throwWithOsError<CertificateException>(
            withUri(QStringLiteral("Certificate rejected: ") + reason, uri), reason, std::nullopt);
      } else {
        const QString text = detail.isEmpty() ? QStringLiteral("TLS handshake failed") : detail;
        throwWithOsError<HandshakeException>(withUri(text, uri), text, std::nullopt);
      }
    case QNetworkReply::ConnectionRefusedError:
      throwSocketFailure(QStringLiteral("Connection refused"), uri, detail, code);
    case QNetworkReply::RemoteHostClosedError:
      throwSocketFailure(QStringLiteral("Connection closed by the server"), uri, detail, code);
    case QNetworkReply::HostNotFoundError:
      throwSocketFailure(QStringLiteral("Host not found"), uri, detail, code);
    case QNetworkReply::TimeoutError:
      throwSocketFailure(QStringLiteral("Connection timed out"), uri, detail, code);
    case QNetworkReply::OperationCanceledError:
      throwSocketFailure(QStringLiteral("Connection aborted"), uri, detail, code);
    default:
      break;
  }
  if (error < 200) {  // network layer and proxy errors
    throwSocketFailure(QStringLiteral("Network error (%1)").arg(int(error)), uri, detail, code);
  }
  throw HttpException(QStringLiteral("Malformed or incomplete HTTP answer (%1)").arg(int(error)),
                      uri);
}

QString originOnly(const QUrl& url) {
  return url
      .adjusted(QUrl::RemoveUserInfo | QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment)
      .toString();
}

QNetworkReply* start(QNetworkAccessManager& manager, const QNetworkRequest& networkRequest,
                     const HttpRequest& request) {
  const QByteArray method = request.method.toUpper();
  if (method == "GET" && request.body.isEmpty()) return manager.get(networkRequest);
  if (method == "HEAD" && request.body.isEmpty()) return manager.head(networkRequest);
  if (method == "DELETE" && request.body.isEmpty()) return manager.deleteResource(networkRequest);
  if (method == "POST") return manager.post(networkRequest, request.body);
  if (method == "PUT") return manager.put(networkRequest, request.body);
  return manager.sendCustomRequest(networkRequest, method, request.body);
}

QNetworkRequest buildRequest(const HttpRequest& request, const QString& uri) {
  const QUrl& url = request.url;
  const bool https = url.scheme() == QLatin1String("https");
  if (!url.isValid() || url.host().isEmpty() || (!https && url.scheme() != QLatin1String("http"))) {
    throw ArgumentError(QStringLiteral("Unsupported URL: ") + uri);
  }
  if (request.connectTimeoutMs <= 0 || request.responseTimeoutMs <= 0 ||
      request.bodyTimeoutMs <= 0 || request.requestTimeoutMs < 0 || request.totalTimeoutMs < 0) {
    throw ArgumentError(QStringLiteral("Every HTTP time limit must be positive"));
  }
  if (request.maxBodyBytes < 0) {
    throw ArgumentError(QStringLiteral("The body limit must not be negative"));
  }

  QUrl target = url;
  if (request.dialAddress) {
    if (!https) throw ArgumentError(QStringLiteral("Pinned panel connections require HTTPS"));
    const QHostAddress address(*request.dialAddress);
    if (address.protocol() != QAbstractSocket::IPv4Protocol) {
      throw ArgumentError(QStringLiteral("Pinned address is not an IPv4 address: ") +
                          *request.dialAddress);
    }
    target.setHost(address.toString());
  }

  QNetworkRequest networkRequest(target);
  networkRequest.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  networkRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                              QNetworkRequest::ManualRedirectPolicy);
  networkRequest.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
  networkRequest.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
  for (const auto& [name, value] : request.headers) networkRequest.setRawHeader(name, value);

  if (https) networkRequest.setSslConfiguration(tlsTrustConfiguration(request.extraCaPem));
  if (request.dialAddress) {
    // The name drives both SNI and the certificate check, so the address never stands in for it.
    networkRequest.setPeerVerifyName(url.host());
    networkRequest.setRawHeader("Host", pinnedHostHeader(url));
  }
  return networkRequest;
}

}  // namespace

QByteArray HttpResponse::header(const QByteArray& name) const {
  for (const auto& [key, value] : headers) {
    if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
  }
  return {};
}

std::optional<OsErrorDetail> osErrorOf(std::exception_ptr error) {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const OsErrorCarrier& carrier) {
    return carrier.osError();
  } catch (...) {
    return std::nullopt;
  }
}

QByteArray pinnedHostHeader(const QUrl& url) {
  QByteArray host = QUrl::toAce(url.host());
  if (url.port() != -1 && url.port() != 443) host += ':' + QByteArray::number(url.port());
  return host;
}

HttpClient::HttpClient(Scheduler& scheduler) : scheduler_(scheduler) {}

QCoro::Task<HttpResponse> HttpClient::send(HttpRequest request) {
  // Only locals from here on: the client may be gone before the request ends.
  Scheduler& scheduler = scheduler_;
  const QString uri = request.redactedUrl.isEmpty() ? originOnly(request.url) : request.redactedUrl;
  if (request.url.scheme() == QLatin1String("https")) {
    // The first request of the process waits here, with the UI thread free, while the TLS library
    // loads (and, with an extra CA, the system's roots are read), rather than inside the build
    // below.
    QFuture<void> trust = tlsTrustReady(request.extraCaPem);
    if (!trust.isFinished()) co_await trust;
  }
  const QNetworkRequest networkRequest = buildRequest(request, uri);

  // A manager per request: its connection, TLS session and cookies die with it.
  std::unique_ptr<QNetworkAccessManager, DeleteLater> manager(new QNetworkAccessManager);
  manager->setProxy(QNetworkProxy::NoProxy);
  manager->setAutoDeleteReplies(false);
  QNetworkReply* reply = start(*manager, networkRequest, request);

  PhaseLimits limits(scheduler, reply, request);
  if (!reply->isFinished()) co_await qCoro(reply, &QNetworkReply::finished);
  limits.stop();

  if (limits.bodyTooLarge()) {
    throw HttpException(QStringLiteral("Answer body exceeds %1 bytes").arg(request.maxBodyBytes),
                        uri);
  }
  if (const auto phase = limits.expired()) {
    throw TimeoutException(
        limits.expiredLimitMs(),
        withUri(QStringLiteral("HTTP ") + phaseName(*phase) + QStringLiteral(" timed out"), uri));
  }
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (!status.isValid() || !isAnswer(reply->error())) {
    throwFailure(reply, limits, request.url, uri);
  }
  HttpResponse response;
  response.statusCode = status.toInt();
  response.headers = reply->rawHeaderPairs();
  response.body = limits.takeBody();
  // Qt may hand the last bytes over only with `finished`.
  if (response.body.size() > request.maxBodyBytes) {
    throw HttpException(QStringLiteral("Answer body exceeds %1 bytes").arg(request.maxBodyBytes),
                        uri);
  }
  co_return response;
}

}  // namespace kivo
