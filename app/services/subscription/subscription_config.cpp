// The subscription document: fetch over the panel transport, checks, and the stored copy that
// stands in when the panel cannot be reached.

#include "app/services/subscription/subscription_cache.h"
#include "app/services/subscription/subscription_core.h"
#include "app/services/subscription/subscription_validation.h"
#include "engine/errors.h"
#include "engine/text.h"

namespace kivo {

namespace {

using Json = nlohmann::ordered_json;

int targetPortOf(const QUrl& uri) {
  if (uri.port() != -1) return uri.port();
  return uri.scheme() == QLatin1String("https") ? 443 : 80;
}

Json elapsedMetric(qint64 elapsedMs) {
  Json metrics = Json::object();
  metrics["elapsed_ms"] = elapsedMs;
  return metrics;
}

}  // namespace

QCoro::Task<Json> SubscriptionService::Core::fetchConfig(QString url) {
  const qint64 started = scheduler.elapsed();
  const QUrl lenient(url);
  const bool parsed = lenient.isValid();
  Json startFields = parsed ? _endpointFields(lenient, QStringLiteral("target"))
                            : Json{{"target_parse_error", true}};
  QCoro::Task<void> startRecorded = _record(QStringLiteral("subscription_fetch_started"),
                                            std::move(startFields), QStringLiteral("info"));
  co_await startRecorded;
  const QString targetHost = parsed ? lenient.host() : QStringLiteral("(unparseable)");
  const int targetPort = parsed ? targetPortOf(lenient) : 443;

  std::exception_ptr failure;
  try {
    const QUrl uri(url, QUrl::StrictMode);
    if (!uri.isValid()) throw FormatException(QStringLiteral("Invalid subscription URL"));
    const DialOperation<CheckedDocument> operation = [this, uri](DialTarget dialTarget) {
      return _fetchFromNetwork(uri, std::move(dialTarget));
    };
    QCoro::Task<CheckedDocument> fetched =
        _withPanelAddressFallback<CheckedDocument>(uri, operation);
    CheckedDocument checked = co_await fetched;
    Json config = std::move(checked.config);
    // Ends once the file holds the copy. A copy that could not be stored is said in the log: the
    // document itself is good, so the fetch still succeeds.
    QCoro::Task<bool> saved =
        _saveCache(preferences, url, std::move(checked.text), scheduler.now());
    if (!co_await saved)
      _log(QStringLiteral("the stored copy of the subscription could not be saved"));
    QCoro::Task<void> succeeded =
        _record(QStringLiteral("subscription_fetch_succeeded"), Json::object(),
                QStringLiteral("info"), {}, elapsedMetric(scheduler.elapsed() - started));
    co_await succeeded;
    co_return config;
  } catch (...) {
    failure = std::current_exception();
  }

  QString errorKind;
  switch (classifyPanelFailure(failure)) {
    case PanelFailure::socket:
      errorKind = QStringLiteral("socket");
      break;
    case PanelFailure::timeout:
      errorKind = QStringLiteral("timeout");
      break;
    case PanelFailure::handshake:
      errorKind = QStringLiteral("tls_handshake");
      break;
    case PanelFailure::tls:
      errorKind = QStringLiteral("tls");
      break;
    case PanelFailure::certificate: {
      // A rejected certificate is never papered over with the stored copy.
      QCoro::Task<void> recorded = _capture(failure, QStringLiteral("subscription_tls_failed"));
      co_await recorded;
      std::rethrow_exception(failure);
    }
    case PanelFailure::os:
    case PanelFailure::other:
      std::rethrow_exception(failure);
  }

  Json fields = Json::object();
  fields["error_kind"] = utf8(errorKind);
  fields["target_host"] = utf8(targetHost);
  fields["target_port"] = targetPort;
  if (const std::optional<OsErrorDetail> osError = osErrorOf(failure)) {
    if (!osError->message.isEmpty()) fields["os_error_message"] = utf8(osError->message);
    if (osError->code) fields["os_error_code"] = *osError->code;
  }
  QCoro::Task<void> failed = _record(QStringLiteral("subscription_fetch_failed"), std::move(fields),
                                     QStringLiteral("warning"), errorText(failure),
                                     elapsedMetric(scheduler.elapsed() - started));
  co_await failed;
  QCoro::Task<Json> stored = _loadCachedConfigOrRethrow(url, failure);
  co_return co_await stored;
}

// The stored copy is read here and decoded and checked by the worker.
QCoro::Task<std::optional<Json>> SubscriptionService::Core::cachedConfigFor(QString url) {
  std::optional<StoredCacheText> stored = _readCacheText(preferences.get(), url);
  if (!stored) co_return std::nullopt;
  QCoro::Task<std::optional<CachedConfigEntry>> checking =
      onWorker<std::optional<CachedConfigEntry>>(
          _worker, [stored = std::move(*stored)] { return _checkCacheEntry(stored); });
  std::optional<CachedConfigEntry> entry = co_await checking;
  if (!entry) co_return std::nullopt;
  co_return std::move(entry->config);
}

QCoro::Task<Json> SubscriptionService::Core::_loadCachedConfigOrRethrow(QString url,
                                                                        std::exception_ptr error) {
  std::optional<StoredCacheText> stored = _readCacheText(preferences.get(), url);
  if (!stored) std::rethrow_exception(error);
  QCoro::Task<std::optional<CachedConfigEntry>> checking =
      onWorker<std::optional<CachedConfigEntry>>(
          _worker, [stored = std::move(*stored)] { return _checkCacheEntry(stored); });
  std::optional<CachedConfigEntry> entry = co_await checking;
  if (!entry) std::rethrow_exception(error);
  entry->config["_warning"] = utf8(_cachedConfigWarning(entry->savedAtMs, scheduler.now()));
  co_return std::move(entry->config);
}

QCoro::Task<SubscriptionService::Core::CheckedDocument>
SubscriptionService::Core::_fetchFromNetwork(QUrl uri, DialTarget dialTarget) {
  const qint64 started = scheduler.elapsed();
  const QList<QUrl> candidates = _bootstrapCandidateUris(uri);
  std::exception_ptr lastFailure;
  for (const QUrl& candidate : candidates) {
    PanelClient client = _createClient(candidate, dialTarget);
    QCoro::Task<void> announced = _announceFetchCandidate(uri, candidate, dialTarget);
    co_await announced;
    std::exception_ptr failure;
    try {
      QCoro::Task<CheckedDocument> fetching =
          _fetchCheckedDocument(std::move(client), candidate, started);
      co_return co_await fetching;
    } catch (...) {
      failure = std::current_exception();
    }
    QCoro::Task<void> handled = _recordOrRethrowFetchFailure(failure);
    co_await handled;
    lastFailure = failure;
  }
  if (lastFailure) std::rethrow_exception(lastFailure);
  throw Exception(QStringLiteral("Failed to fetch subscription"));
}

// Logs and records which address a candidate is tried on: the pinned address first, or an
// alternate bootstrap in place of the original one.
QCoro::Task<void> SubscriptionService::Core::_announceFetchCandidate(QUrl uri, QUrl candidate,
                                                                     DialTarget dialTarget) {
  if (dialTarget) {
    _log(QStringLiteral("Dialing pinned address ") + *dialTarget + QStringLiteral(" first for ") +
         _redactUri(candidate));
    Json fields = _endpointFields(candidate, QStringLiteral("candidate"));
    fields["dial_address"] = utf8(*dialTarget);
    fields["dial_order"] = "pinned_first";
    QCoro::Task<void> recorded =
        _record(QStringLiteral("subscription_fetch_retrying_pinned_address"), std::move(fields),
                QStringLiteral("info"));
    co_await recorded;
  }
  if (_isAlternateBootstrapCandidate(uri, candidate)) {
    _log(QStringLiteral("Retrying subscription fetch via alternate bootstrap ") +
         _redactUri(candidate));
    Json fields = _endpointFields(uri, QStringLiteral("original"));
    fields.update(_endpointFields(candidate, QStringLiteral("alternate")));
    QCoro::Task<void> recorded =
        _record(QStringLiteral("subscription_fetch_retrying_alternate_bootstrap"),
                std::move(fields), QStringLiteral("warning"));
    co_await recorded;
  }
}

QCoro::Task<SubscriptionService::Core::CheckedDocument>
SubscriptionService::Core::_fetchCheckedDocument(PanelClient client, QUrl candidate,
                                                 qint64 started) {
  HttpRequest request;
  request.url = candidate;
  request.responseTimeoutMs = kSubscriptionResponseTimeoutMs;
  request.bodyTimeoutMs = kSubscriptionBodyTimeoutMs;
  request.maxBodyBytes = kSubscriptionMaxBodyBytes;
  QCoro::Task<HttpResponse> exchange = client.send(std::move(request));
  const HttpResponse response = co_await exchange;
  if (response.statusCode != 200) {
    throw Exception(QStringLiteral("Failed to fetch subscription: ") +
                    QString::number(response.statusCode));
  }
  _log(QStringLiteral("Fetched in %1ms (%2 bytes)")
           .arg(scheduler.elapsed() - started)
           .arg(response.body.size()));
  // Decoding and checking are the large document's costs: the worker has them, off the UI
  // thread. The stored text is the body that passed them, as it came: a body that decodes is
  // UTF-8 and reads back to the same document, so printing the decoded one again would only
  // add a pass over the whole document.
  QCoro::Task<CheckedDocument> checking =
      onWorker<CheckedDocument>(_worker, [body = response.body] {
        CheckedDocument checked;
        checked.config = _decodeJsonBody(body);
        if (!checked.config.is_object()) {
          throw FormatException(QStringLiteral("Subscription answer is not a JSON object"));
        }
        _validateConfig(checked.config);
        checked.text = QString::fromUtf8(body);
        return checked;
      });
  co_return co_await checking;
}

// A certificate failure ends the fetch after it is recorded; a connection that failed on the way
// (socket, timeout, TLS, an interrupted handshake) lets the next candidate be tried; anything else
// ends the fetch as it is.
QCoro::Task<void> SubscriptionService::Core::_recordOrRethrowFetchFailure(
    std::exception_ptr failure) {
  const PanelFailure kind = classifyPanelFailure(failure);
  if (kind == PanelFailure::certificate) {
    QCoro::Task<void> recorded = _capture(failure, QStringLiteral("subscription_tls_failed"));
    co_await recorded;
    std::rethrow_exception(failure);
  }
  if (kind == PanelFailure::handshake) {
    QCoro::Task<void> recorded =
        _capture(failure, QStringLiteral("subscription_handshake_interrupted"));
    co_await recorded;
  } else if (kind != PanelFailure::socket && kind != PanelFailure::timeout &&
             kind != PanelFailure::tls) {
    std::rethrow_exception(failure);
  }
}

}  // namespace kivo
