// The account endpoints: the activation exchange and the read and write of the member's routing
// settings on the panel.

#include "app/services/subscription/subscription_core.h"
#include "engine/errors.h"

namespace kivo {

namespace {

using Json = nlohmann::ordered_json;

// Builds a settings GET or PUT that uses the one settings limit for the whole request, for the
// wait for the answer and for reading the body, and caps the body at the settings size.
// PanelClient::send then adds the connection limit, the redacted URL and the trust roots.
HttpRequest settingsRequest(const QUrl& url, const QByteArray& method) {
  HttpRequest request;
  request.method = method;
  request.url = url;
  request.requestTimeoutMs = SubscriptionService::kSettingsTimeoutMs;
  request.responseTimeoutMs = SubscriptionService::kSettingsTimeoutMs;
  request.bodyTimeoutMs = SubscriptionService::kSettingsTimeoutMs;
  request.maxBodyBytes = SubscriptionService::kSettingsMaxBodyBytes;
  return request;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Activation

QCoro::Task<Json> SubscriptionService::Core::fetchActivation(QString url) {
  // This is set only when the try block throws. A successful fetch returns from inside the block,
  // so the switch below runs only on failure.
  std::exception_ptr failure;
  try {
    // In strict mode a malformed URL is invalid, and it fails with FormatException before any
    // connection is made.
    const QUrl uri(url, QUrl::StrictMode);
    if (!uri.isValid()) throw FormatException(QStringLiteral("Invalid activation URL"));
    // The fallbacks nest. _withPanelAddressFallback calls `operation` with a dial target, and
    // `operation` has _fetchWithPortFallback call `network` with a candidate URL and that same
    // target.
    const CandidateOperation<Json> network = [this](QUrl candidate, DialTarget dialTarget) {
      return _fetchActivationFromNetwork(std::move(candidate), std::move(dialTarget));
    };
    // Taking `network` by reference is sound here because the task built from it is awaited within
    // this same try block, while `network` is still alive.
    const DialOperation<Json> operation = [this, uri, &network](DialTarget dialTarget) {
      return _fetchWithPortFallback<Json>(uri, std::move(dialTarget), network);
    };
    QCoro::Task<Json> answer = _withPanelAddressFallback<Json>(uri, operation);
    co_return co_await answer;
  } catch (...) {
    failure = std::current_exception();
  }
  // A certificate failure is reported and replaced by a fixed TLS message. An interrupted
  // handshake is recorded as a warning and replaced by a message that points at network
  // interference. Every other failure reaches the caller unchanged.
  switch (classifyPanelFailure(failure)) {
    case PanelFailure::certificate:
      _captureDetached(failure, QStringLiteral("activation_tls_failed"));
      throw Exception(QStringLiteral("TLS validation failed for activation endpoint."));
    case PanelFailure::handshake:
      _recordDetached(QStringLiteral("activation_handshake_interrupted"), Json::object(),
                      QStringLiteral("warning"), errorText(failure));
      throw Exception(
          QStringLiteral("Secure connection to the activation endpoint was interrupted. This is "
                         "usually network interference — try again."));
    default:
      std::rethrow_exception(failure);
  }
}

// Makes one activation attempt at one candidate URL and dial target. Status codes become
// member-facing errors: 404, 403 and 410 each get their own text, and any other non-200 status
// names its code, for example "Activation failed: 500".
QCoro::Task<Json> SubscriptionService::Core::_fetchActivationFromNetwork(QUrl candidate,
                                                                         DialTarget dialTarget) {
  const PanelClient client = _createClient(candidate, dialTarget);
  HttpRequest request;
  request.url = candidate;
  request.responseTimeoutMs = kActivationResponseTimeoutMs;
  request.bodyTimeoutMs = kActivationBodyTimeoutMs;
  request.maxBodyBytes = kActivationMaxBodyBytes;
  QCoro::Task<HttpResponse> exchange = client.send(std::move(request));
  const HttpResponse response = co_await exchange;
  switch (response.statusCode) {
    case 200:
      break;
    case 404:
      throw Exception(QStringLiteral("Invalid activation code"));
    case 403:
      throw Exception(QStringLiteral("Account is disabled"));
    case 410:
      throw Exception(QStringLiteral("Activation code expired"));
    default:
      throw Exception(QStringLiteral("Activation failed: ") + QString::number(response.statusCode));
  }
  // A body that decodes to valid JSON but not to an object, such as an array, still fails the
  // activation.
  Json answer = _decodeJsonBody(response.body);
  if (!answer.is_object()) {
    throw FormatException(QStringLiteral("Activation answer is not a JSON object"));
  }
  co_return answer;
}

// ---------------------------------------------------------------------------------------------
// Settings

QCoro::Task<std::optional<SyncedSettings>> SubscriptionService::Core::fetchSettings(
    QString subscriptionUrl) {
  using Result = std::optional<SyncedSettings>;
  // Unlike activation, a failed settings fetch never reaches the caller. It is logged, reported
  // and answered with none, the same answer as an account without settings.
  std::exception_ptr failure;
  try {
    // If deriving the settings URL from the subscription URL throws, the catch below handles it
    // like any network failure.
    const QUrl url = SubscriptionService::_settingsUrl(subscriptionUrl);
    const CandidateOperation<Result> network = [this](QUrl candidate, DialTarget dialTarget) {
      return _fetchSettingsFromNetwork(std::move(candidate), std::move(dialTarget));
    };
    const DialOperation<Result> operation = [this, url, &network](DialTarget dialTarget) {
      return _fetchWithPortFallback<Result>(url, std::move(dialTarget), network);
    };
    QCoro::Task<Result> settings = _withPanelAddressFallback<Result>(url, operation);
    co_return co_await settings;
  } catch (...) {
    failure = std::current_exception();
  }
  _log(QStringLiteral("settings fetch failed: ") + errorText(failure));
  _captureDetached(failure, QStringLiteral("settings_fetch_failed"));
  co_return std::nullopt;
}

// A 404 or a non-object answer means there are no settings. Any other non-200 status throws with
// the redacted URL, so the member's token stays out of the error.
QCoro::Task<std::optional<SyncedSettings>> SubscriptionService::Core::_fetchSettingsFromNetwork(
    QUrl candidate, DialTarget dialTarget) {
  const PanelClient client = _createClient(candidate, dialTarget);
  QCoro::Task<HttpResponse> exchange = client.send(settingsRequest(candidate, "GET"));
  const HttpResponse response = co_await exchange;
  if (response.statusCode == 404) co_return std::nullopt;
  if (response.statusCode != 200) {
    throw HttpException(
        QStringLiteral("Settings fetch failed: HTTP ") + QString::number(response.statusCode),
        _redactUri(candidate));
  }
  const Json answer = _decodeJsonBody(response.body);
  if (!answer.is_object()) co_return std::nullopt;
  // fromAnswer can also find no settings in a well-formed object. That case is logged but still
  // answered with none.
  std::optional<SyncedSettings> settings = SyncedSettings::fromAnswer(answer);
  if (!settings) {
    _log(QStringLiteral("settings fetch: the panel holds no settings for this account"));
  }
  co_return settings;
}

QCoro::Task<std::optional<QString>> SubscriptionService::Core::pushSettings(QString subscriptionUrl,
                                                                            Json payload) {
  using Result = std::optional<QString>;
  std::exception_ptr failure;
  try {
    const QUrl url = SubscriptionService::_settingsUrl(subscriptionUrl);
    // The payload is serialised once, before the fallbacks run, so every attempt sends the same
    // bytes. The lambda captures them by value.
    const QByteArray body = QByteArray::fromStdString(payload.dump());
    const CandidateOperation<Result> network = [this, body](QUrl candidate, DialTarget dialTarget) {
      return _pushSettingsToNetwork(std::move(candidate), std::move(dialTarget), body);
    };
    const DialOperation<Result> operation = [this, url, &network](DialTarget dialTarget) {
      return _fetchWithPortFallback<Result>(url, std::move(dialTarget), network);
    };
    QCoro::Task<Result> updatedAt = _withPanelAddressFallback<Result>(url, operation);
    co_return co_await updatedAt;
  } catch (...) {
    failure = std::current_exception();
  }
  _log(QStringLiteral("settings push failed: ") + errorText(failure));
  _captureDetached(failure, QStringLiteral("settings_push_http_failed"));
  co_return std::nullopt;
}

// Answers the panel's update time read by _settingsUpdatedAt. It answers none on a 404 or a
// non-object answer, and throws on any other non-200 status.
QCoro::Task<std::optional<QString>> SubscriptionService::Core::_pushSettingsToNetwork(
    QUrl candidate, DialTarget dialTarget, QByteArray body) {
  const PanelClient client = _createClient(candidate, dialTarget);
  HttpRequest request = settingsRequest(candidate, "PUT");
  request.headers = {{"content-type", "application/json"}};
  request.body = std::move(body);
  QCoro::Task<HttpResponse> exchange = client.send(std::move(request));
  const HttpResponse response = co_await exchange;
  if (response.statusCode == 404) co_return std::nullopt;
  if (response.statusCode != 200) {
    throw HttpException(
        QStringLiteral("Settings push failed: HTTP ") + QString::number(response.statusCode),
        _redactUri(candidate));
  }
  const Json answer = _decodeJsonBody(response.body);
  if (!answer.is_object()) co_return std::nullopt;
  co_return _settingsUpdatedAt(answer);
}

}  // namespace kivo
