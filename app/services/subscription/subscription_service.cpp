/*
 * Builds the subscription service and the shared core that every request runs on, and holds the
 * core's transport and telemetry helpers. Dependencies come from engineDependencies or
 * configureDefaults, and the core's constructor fills each empty member with its production value.
 * Each public request copies the core's shared pointer before it waits, so a service destroyed
 * mid-request leaves its core alive. Subscription URLs are parsed by tokenSegmentOf, which both
 * the token getter and the settings URL builder use. _createClient loads the CA once and refuses a
 * dial target that the pinned table does not hold for that host.
 */
#include "app/services/subscription/subscription_service.h"

#include <QDebug>
#include <QStringList>

#include "app/services/deployment.h"
#include "app/services/subscription/subscription_core.h"
#include "app/services/telemetry/telemetry_service.h"
#include "engine/async/tasks.h"
#include "engine/errors.h"
#include "engine/json/json_parse.h"
#include "engine/plugins/plugin_registry.h"
#include "engine/plugins/preferences_store.h"

namespace kivo {

namespace {

// A function-local static, so the defaults exist on first use. configureDefaults overwrites it,
// and only services made afterwards with the no-argument constructor see the new values.
SubscriptionService::Dependencies& defaultDependencies() {
  static SubscriptionService::Dependencies dependencies;
  return dependencies;
}

// The subscription token's segment of a URL: decoded (the token) and as written in the URL.
struct TokenSegment {
  QString token;
  QString encoded;
};

// Finds the first segment that decodes to "subs" and requires the segment two after it to decode
// to "config.json"; the one between is the token. Example: "/subs/ab%20c/config.json" gives token
// "ab c" and encoded "ab%20c".
TokenSegment tokenSegmentOf(const QString& url) {
  const QUrl uri(url);
  QStringList segments = uri.path(QUrl::FullyEncoded).split(QLatin1Char('/'));
  // A path that starts with "/" splits with an empty first segment; dropping it keeps the indexes
  // on the real segments.
  if (!segments.isEmpty() && segments.first().isEmpty()) segments.removeFirst();
  auto decoded = [&segments](qsizetype index) {
    return QUrl::fromPercentEncoding(segments[index].toUtf8());
  };
  // -1 means no "subs" segment was found; only the first match is ever used.
  qsizetype subs = -1;
  for (qsizetype i = 0; i < segments.size(); ++i) {
    if (decoded(i) == QLatin1String("subs")) {
      subs = i;
      break;
    }
  }
  // subs + 2 must be an index inside the list, so "/subs/config.json", with nothing after the file
  // name, fails here with "cannot derive user token".
  if (!uri.isValid() || subs < 0 || subs + 2 >= segments.size() ||
      decoded(subs + 2) != QLatin1String("config.json")) {
    throw Exception(QStringLiteral("Invalid subscription URL: cannot derive user token"));
  }
  const QString token = decoded(subs + 1);
  // Catches "/subs//config.json", whose token is empty, and "/subs/config.json/config.json", whose
  // token would be the file name itself.
  if (token.isEmpty() || token == QLatin1String("config.json")) {
    throw Exception(QStringLiteral("Invalid subscription URL: empty user token"));
  }
  // Both forms are returned because _settingsUrl needs the segment exactly as written.
  return {token, segments[subs + 1]};
}

}  // namespace

nlohmann::ordered_json _decodeJsonBody(const QByteArray& body) {
  return parseJson(body, QStringLiteral("Answer"));
}

// ---------------------------------------------------------------------------------------------
// Construction

SubscriptionService::Dependencies SubscriptionService::engineDependencies(PluginRegistry& plugins) {
  // Only scheduler, worker and preferences are set here; every other member stays empty, and the
  // core's constructor fills it.
  Dependencies dependencies;
  dependencies.scheduler = &plugins.scheduler();
  dependencies.worker = threadPoolWorker(plugins.scheduler());
  if (auto plugin =
          plugins.plugin<PreferencesPlugin>(QString::fromLatin1(PreferencesPlugin::kKey))) {
    // Shares the plug-in's ownership, so the store lives as long as either holds it.
    dependencies.preferences = std::shared_ptr<PreferencesStore>(plugin, &plugin->store());
  }
  return dependencies;
}

void SubscriptionService::configureDefaults(Dependencies dependencies) {
  defaultDependencies() = std::move(dependencies);
}

// Passes a copy of the current defaults, so later configureDefaults calls do not reach this
// service.
SubscriptionService::SubscriptionService() : SubscriptionService(defaultDependencies()) {}

SubscriptionService::SubscriptionService(Dependencies dependencies)
    : _core(std::make_shared<Core>(std::move(dependencies))) {}

SubscriptionService::~SubscriptionService() = default;

// Empty members fall back to the main scheduler, an HTTP executor on that scheduler, the
// deployment CA loader and the pinned address table. httpClientExecutor sees the scheduler already
// chosen because scheduler is declared before _executor in Core. A null telemetry stays null and
// is resolved at each use. The worker is moved in as given, even when empty.
SubscriptionService::Core::Core(Dependencies dependencies)
    : scheduler(dependencies.scheduler ? *dependencies.scheduler : Scheduler::main()),
      preferences(std::move(dependencies.preferences)),
      _executor(dependencies.executor ? std::move(dependencies.executor)
                                      : httpClientExecutor(scheduler)),
      _telemetry(dependencies.telemetry),
      _loadCaPem(dependencies.loadCaPem ? std::move(dependencies.loadCaPem) : loadDeploymentCaPem),
      _pinnedAddresses(dependencies.pinnedAddresses ? std::move(*dependencies.pinnedAddresses)
                                                    : pinnedPanelAddresses()),
      _worker(std::move(dependencies.worker)) {}

// Each public operation holds the core until it ends, whatever happens to the service.

QCoro::Task<nlohmann::ordered_json> SubscriptionService::fetchConfig(QString url) {
  std::shared_ptr<Core> core = _core;
  QCoro::Task<nlohmann::ordered_json> fetched = core->fetchConfig(std::move(url));
  co_return co_await fetched;
}

QCoro::Task<std::optional<nlohmann::ordered_json>> SubscriptionService::cachedConfigFor(
    QString url) {
  std::shared_ptr<Core> core = _core;
  QCoro::Task<std::optional<nlohmann::ordered_json>> reading =
      core->cachedConfigFor(std::move(url));
  co_return co_await reading;
}

QCoro::Task<nlohmann::ordered_json> SubscriptionService::fetchActivation(QString url) {
  std::shared_ptr<Core> core = _core;
  QCoro::Task<nlohmann::ordered_json> answer = core->fetchActivation(std::move(url));
  co_return co_await answer;
}

QCoro::Task<std::optional<SyncedSettings>> SubscriptionService::fetchSettings(
    QString subscriptionUrl) {
  std::shared_ptr<Core> core = _core;
  QCoro::Task<std::optional<SyncedSettings>> settings =
      core->fetchSettings(std::move(subscriptionUrl));
  co_return co_await settings;
}

QCoro::Task<std::optional<QString>> SubscriptionService::pushSettings(
    QString subscriptionUrl, nlohmann::ordered_json payload) {
  std::shared_ptr<Core> core = _core;
  QCoro::Task<std::optional<QString>> updatedAt =
      core->pushSettings(std::move(subscriptionUrl), std::move(payload));
  co_return co_await updatedAt;
}

QList<DialTarget> SubscriptionService::panelDialTargets(const QUrl& uri) const {
  return _core->panelDialTargets(uri);
}

QString SubscriptionService::_extractSubscriptionToken(const QString& url) {
  return tokenSegmentOf(url).token;
}

QUrl SubscriptionService::_settingsUrl(const QString& subscriptionUrl) {
  // Throws before any URL is built when no token can be derived.
  const TokenSegment segment = tokenSegmentOf(subscriptionUrl);
  // Scheme, authority, query and fragment carry over from the subscription URL; only the path is
  // replaced.
  QUrl settings(subscriptionUrl);
  // The segment as the URL wrote it, so an escaped character in the token stays escaped.
  settings.setPath(QStringLiteral("/api/settings/") + segment.encoded, QUrl::TolerantMode);
  return settings;
}

// ---------------------------------------------------------------------------------------------
// Transport

PanelClient SubscriptionService::Core::_createClient(const QUrl& uri,
                                                     const DialTarget& dialTarget) {
  // Stays empty for plain http, so such clients get no CA.
  std::optional<QByteArray> caPem;
  if (uri.scheme() == QLatin1String("https")) {
    // Loaded on the first https client and kept for the core's lifetime; later clients reuse the
    // same bytes.
    if (!_caPemBytes) _caPemBytes = _loadCaPem();
    caPem = _caPemBytes;
  }
  // A dial target is accepted only over https with a CA, and only when the table maps the URL's
  // host to exactly that address. Example: the table holds address A for the host and the dial
  // target is B, so StateError is thrown.
  if (dialTarget) {
    const auto row = _pinnedAddresses.constFind(uri.host());
    if (!caPem || row == _pinnedAddresses.constEnd() || *row != *dialTarget) {
      throw StateError(QStringLiteral("Untrusted panel address"));
    }
  }
  return PanelClient(_executor, uri, std::move(caPem), dialTarget);
}

void SubscriptionService::Core::_log(const QString& message) const {
  // Goes to the debug output and also to telemetry, without waiting for the telemetry task.
  qDebug().noquote() << QStringLiteral("[Subscription] ") + message;
  detach(telemetry().recordComponentLog(QStringLiteral("subscription"), message));
}

TelemetryService& SubscriptionService::Core::telemetry() const {
  // Looked up at every call, so a null injected service always means the process-wide instance.
  return _telemetry ? *_telemetry : TelemetryService::instance();
}

QCoro::Task<void> SubscriptionService::Core::_record(QString event, Json fields, QString level,
                                                     QString message, Json metrics) {
  // Awaiting lets a caller order the record before its next step; the detached variants below
  // start the task and return at once.
  QCoro::Task<void> recording =
      telemetry().logEvent(std::move(event), std::move(fields), std::move(level),
                           std::move(message), std::move(metrics));
  co_await recording;
}

QCoro::Task<void> SubscriptionService::Core::_capture(std::exception_ptr error, QString event) {
  QCoro::Task<void> recording = telemetry().captureException(error, std::move(event));
  co_await recording;
}

void SubscriptionService::Core::_recordDetached(QString event, Json fields, QString level,
                                                QString message) {
  detach(telemetry().logEvent(std::move(event), std::move(fields), std::move(level),
                              std::move(message)));
}

void SubscriptionService::Core::_captureDetached(std::exception_ptr error, QString event) {
  detach(telemetry().captureException(error, std::move(event)));
}

}  // namespace kivo
