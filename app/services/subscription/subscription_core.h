#pragma once
// Private to the subscription service: the state its requests share and the two fallbacks of the
// panel transport, which are generic in the request's result.

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <QUrl>
#include <exception>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "app/services/subscription/panel_transport.h"
#include "app/services/subscription/subscription_service.h"
#include "app/services/subscription/synced_settings.h"
#include "engine/errors.h"

namespace kivo {

// Decodes an answer body: FormatException when it is not valid UTF-8 JSON, nests too deep or holds
// a number out of range. The text of the failure names only the position, never the body.
nlohmann::ordered_json _decodeJsonBody(const QByteArray& body);

class SubscriptionService::Core {
 public:
  using Json = nlohmann::ordered_json;
  template <typename T>
  using DialOperation = std::function<QCoro::Task<T>(DialTarget)>;
  template <typename T>
  using CandidateOperation = std::function<QCoro::Task<T>(QUrl, DialTarget)>;

  explicit Core(Dependencies dependencies);

  // Transport (subscription_service.cpp).
  QList<DialTarget> panelDialTargets(const QUrl& uri) const {
    return kivo::panelDialTargets(uri, _pinnedAddresses);
  }
  template <typename T>
  QCoro::Task<T> _withPanelAddressFallback(QUrl uri, const DialOperation<T>& operation);
  template <typename T>
  QCoro::Task<T> _fetchWithPortFallback(QUrl uri, DialTarget dialTarget,
                                        const CandidateOperation<T>& operation);
  PanelClient _createClient(const QUrl& uri, const DialTarget& dialTarget);
  void _log(const QString& message) const;

  // Telemetry: awaitable records, and ones started without waiting.
  QCoro::Task<void> _record(QString event, Json fields, QString level, QString message = {},
                            Json metrics = {});
  QCoro::Task<void> _capture(std::exception_ptr error, QString event);
  void _recordDetached(QString event, Json fields, QString level, QString message = {});
  void _captureDetached(std::exception_ptr error, QString event);

  // Subscription document (subscription_config.cpp).
  QCoro::Task<Json> fetchConfig(QString url);
  QCoro::Task<std::optional<Json>> cachedConfigFor(QString url);
  // The document of a fetched answer with its text as stored, decoded and checked by the worker.
  struct CheckedDocument {
    Json config;
    QString text;
  };
  QCoro::Task<CheckedDocument> _fetchFromNetwork(QUrl uri, DialTarget dialTarget);
  QCoro::Task<void> _announceFetchCandidate(QUrl uri, QUrl candidate, DialTarget dialTarget);
  QCoro::Task<CheckedDocument> _fetchCheckedDocument(PanelClient client, QUrl candidate,
                                                     qint64 started);
  QCoro::Task<void> _recordOrRethrowFetchFailure(std::exception_ptr failure);
  QCoro::Task<Json> _loadCachedConfigOrRethrow(QString url, std::exception_ptr error);

  // Account endpoints (subscription_account.cpp).
  QCoro::Task<Json> fetchActivation(QString url);
  QCoro::Task<Json> _fetchActivationFromNetwork(QUrl candidate, DialTarget dialTarget);
  QCoro::Task<std::optional<SyncedSettings>> fetchSettings(QString subscriptionUrl);
  QCoro::Task<std::optional<SyncedSettings>> _fetchSettingsFromNetwork(QUrl candidate,
                                                                       DialTarget dialTarget);
  QCoro::Task<std::optional<QString>> pushSettings(QString subscriptionUrl, Json payload);
  QCoro::Task<std::optional<QString>> _pushSettingsToNetwork(QUrl candidate, DialTarget dialTarget,
                                                             QByteArray body);

  Scheduler& scheduler;
  std::shared_ptr<PreferencesStore> preferences;

 private:
  TelemetryService& telemetry() const;

  HttpExecutor _executor;
  TelemetryService* _telemetry;
  std::function<QByteArray()> _loadCaPem;
  PinnedPanelAddresses _pinnedAddresses;
  // The panel's extra CA, read on first use and kept.
  std::optional<QByteArray> _caPemBytes;
  // Where documents are decoded, checked and written out (Dependencies::worker).
  Worker _worker;
};

// Network failures move on to the next dial target or port; everything else is final.
inline bool _isRetryableNetworkFailure(PanelFailure kind) {
  return kind == PanelFailure::handshake || kind == PanelFailure::tls ||
         kind == PanelFailure::socket || kind == PanelFailure::timeout || kind == PanelFailure::os;
}

inline QString _dialTargetName(const DialTarget& target) {
  return target ? *target : QStringLiteral("hostname DNS");
}

template <typename T>
QCoro::Task<T> SubscriptionService::Core::_withPanelAddressFallback(
    QUrl uri, const DialOperation<T>& operation) {
  const QList<DialTarget> targets = panelDialTargets(uri);
  for (qsizetype i = 0; i < targets.size(); ++i) {
    std::exception_ptr failure;
    try {
      QCoro::Task<T> attempt = operation(targets[i]);
      co_return co_await attempt;
    } catch (...) {
      failure = std::current_exception();
    }
    QCoro::Task<void> recorded = _capture(failure, QStringLiteral("panel_connection_failed"));
    co_await recorded;
    // A rejected certificate at the pinned address is final: name resolution would only reach
    // the same or a worse server.
    const PanelFailure kind = classifyPanelFailure(failure);
    if (!_isRetryableNetworkFailure(kind) || i + 1 == targets.size()) {
      std::rethrow_exception(failure);
    }
    _log(QStringLiteral("Panel connection via ") + _dialTargetName(targets[i]) +
         QStringLiteral(" failed, falling back to ") + _dialTargetName(targets[i + 1]));
  }
  throw StateError(QStringLiteral("No panel connection target"));
}

template <typename T>
QCoro::Task<T> SubscriptionService::Core::_fetchWithPortFallback(
    QUrl uri, DialTarget dialTarget, const CandidateOperation<T>& operation) {
  const QList<QUrl> candidates = _bootstrapCandidateUris(uri);
  std::exception_ptr lastFailure;
  for (qsizetype i = 0; i < candidates.size(); ++i) {
    const QUrl& candidate = candidates[i];
    if (i > 0 && _isAlternateBootstrapCandidate(uri, candidate)) {
      _log(QStringLiteral("Retrying via alternate panel port ") + _redactUri(candidate));
      Json fields = _endpointFields(uri, QStringLiteral("original"));
      fields.update(_endpointFields(candidate, QStringLiteral("alternate")));
      _recordDetached(QStringLiteral("panel_fetch_retrying_alternate_port"), std::move(fields),
                      QStringLiteral("warning"));
    }
    std::exception_ptr failure;
    try {
      QCoro::Task<T> attempt = operation(candidate, dialTarget);
      co_return co_await attempt;
    } catch (...) {
      failure = std::current_exception();
    }
    // A rejected certificate may be a middlebox on 443 only, so the other port is still worth
    // a try here (unlike at the dial-target level).
    const PanelFailure kind = classifyPanelFailure(failure);
    if (i + 1 == candidates.size() ||
        !(kind == PanelFailure::certificate || _isRetryableNetworkFailure(kind))) {
      std::rethrow_exception(failure);
    }
    lastFailure = failure;
  }
  if (lastFailure) std::rethrow_exception(lastFailure);
  throw Exception(QStringLiteral("panel fetch failed"));
}

}  // namespace kivo
