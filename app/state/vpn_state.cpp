// VpnState: construction, the start-up sequence, dispose, the log sink and telemetry helpers.

#include "app/state/vpn_state.h"

#include <QRandomGenerator>
#include <QUrl>

#include "app/services/diagnostics/diagnostics_service.h"
#include "app/services/subscription/subscription_service.h"
#include "app/services/telemetry/telemetry_service.h"
#include "app/state/catalog/connection_methods.h"
#include "app/state/catalog/server_catalog.h"
#include "app/state/catalog/server_ids.h"
#include "app/state/engine_config/domain_rules.h"
#include "app/state/model/account_state.h"
#include "app/state/model/app_update_tracker.h"
#include "app/state/model/auto_reconnect.h"
#include "app/state/model/connect_state.h"
#include "app/state/model/health_signals.h"
#include "app/state/model/live_apply_state.h"
#include "app/state/model/protection_tracker.h"
#include "app/state/model/routing_settings.h"
#include "app/state/model/selection.h"
#include "app/state/model/server_catalog.h"
#include "app/state/model/session_epochs.h"
#include "app/state/model/stall_repair_state.h"
#include "app/state/model/startup_proof_state.h"
#include "app/state/model/tunnel_status.h"
#include "app/state/model_names.h"
#include "app/state/subscription_url.h"
#include "app/state/tunnel_status_code.h"
#include "engine/errors.h"
#include "engine/plugins/plugin_registry.h"
#include "engine/plugins/preferences_store.h"
#include "engine/plugins/url_opener.h"
#include "engine/text.h"

namespace kivo {

namespace {

using model_names::kManualStopKey;

}  // namespace

// -----------------------------------------------------------------------------------------------
// Construction

VpnState::Dependencies VpnState::engineDependencies(PluginRegistry& plugins) {
  Dependencies dependencies;
  dependencies.scheduler = &plugins.scheduler();
  dependencies.worker = threadPoolWorker(plugins.scheduler());
  if (auto plugin =
          plugins.plugin<PreferencesPlugin>(QString::fromLatin1(PreferencesPlugin::kKey))) {
    // Shares the plug-in's ownership, so the store lives as long as either holds it.
    dependencies.preferences = std::shared_ptr<PreferencesStore>(plugin, &plugin->store());
  }
  if (auto plugin = plugins.plugin<UrlOpenerPlugin>(QString::fromLatin1(UrlOpenerPlugin::kKey))) {
    dependencies.urlOpener = std::shared_ptr<UrlOpener>(plugin, &plugin->opener());
  }
  return dependencies;
}

VpnState::VpnState(Dependencies dependencies)
    : _ctx(dependencies.scheduler, dependencies.telemetry, std::move(dependencies.probeTransport)),
      _appUpdatePolicyApply(_ctx.scheduler()) {
  _health = std::make_unique<HealthSignals>();
  _protection = std::make_unique<ProtectionTracker>(_ctx.scheduler());
  _tunnel = std::make_unique<TunnelStatus>();
  _connect = std::make_unique<ConnectState>(_ctx.scheduler());
  _liveApply = std::make_unique<LiveApplyState>(_ctx);
  _update = std::make_unique<AppUpdateTracker>();
  _stall = std::make_unique<StallRepairState>();
  _proof = std::make_unique<StartupProofState>();
  if (!dependencies.backend) {
    throw StateError(QStringLiteral("VpnState needs a VpnBackend"));
  }
  _backend = std::move(dependencies.backend);
  _prefs = dependencies.preferences ? std::move(dependencies.preferences)
                                    : std::make_shared<FilePreferencesStore>(
                                          FilePreferencesStore::defaultPath(), _ctx.scheduler());
  _subscriptionService = dependencies.subscriptionService
                             ? std::move(dependencies.subscriptionService)
                             : std::make_shared<SubscriptionService>();
  _diagnostics = dependencies.diagnostics
                     ? std::move(dependencies.diagnostics)
                     : std::make_shared<DiagnosticsService>(_prefs, _ctx.scheduler());
  _openUrl = dependencies.urlOpener ? std::move(dependencies.urlOpener)
                                    : std::make_shared<DesktopUrlOpener>();
  _installInfoLoader = std::move(dependencies.installInfoLoader);
  _random = dependencies.random ? std::move(dependencies.random)
                                : [] { return QRandomGenerator::system()->generate(); };
  _worker = std::move(dependencies.worker);
  _settings = std::make_unique<RoutingSettings>();
  _settingsPush = std::make_unique<SettingsPush>();
  _account = std::make_unique<AccountState>();
  _catalog = std::make_unique<ServerCatalog>();
  _epochs = std::make_unique<SessionEpochs>();
  _selection = std::make_unique<Selection>();
  _reconnect = std::make_unique<AutoReconnect>();
}

VpnState::~VpnState() {
  // The stream listeners call into this object; none may outlive it.
  _statusSub.cancel();
  _trafficSub.cancel();
  _latencySub.cancel();
  _logSub.cancel();
  _deepLinkSub.cancel();
  _networkSub.cancel();
  _endOpenWaits();
}

void VpnState::dispose() {
  if (_disposed) return;
  _cancelAutoReconnect();
  _cancelPostConnectSubscriptionRefresh();
  _stopTunnelHealthCheck();
  _health->cancelNetworkChangeVerify();
  _liveApply->cancel();
  // A push armed by a settings change must not run against a disposed model.
  _settingsPush->stop();
  _statusSub.cancel();
  _trafficSub.cancel();
  _latencySub.cancel();
  _logSub.cancel();
  _deepLinkSub.cancel();
  _disposed = true;
  _networkSub.cancel();
  _backend->dispose();
  ChangeNotifier::dispose();
  _endOpenWaits();
}

void VpnState::_endOpenWaits() {
  _tunnel->settleAll();
  if (auto ended = std::exchange(_sessionEnded, nullptr)) ended->complete();
}

void VpnState::setError(const QString& text) {
  _notice.show(text, NoticeReason::reportedFailure);
  notifyListeners();
}

// -----------------------------------------------------------------------------------------------
// Log sink and telemetry helpers

VpnState::Json VpnState::_baseFields() const {
  Json fields = Json::object();
  fields["server"] = utf8(selectedServerId());
  fields["method"] = utf8(method());
  fields["network_type"] = utf8(networkType());
  return fields;
}

void VpnState::_showDisconnected() {
  _tunnel->showDisconnected();
  notifyListeners();
}

QString VpnState::_resolveMode() const {
  return bypassMethod() == catalog::kXhttpMethod ? QStringLiteral("xhttp")
                                                 : QStringLiteral("singbox");
}

VpnState::SessionKey VpnState::_sessionKey() const {
  SessionKey key;
  key.connectAttemptId = _epochs->connectAttemptId();
  key.userDisconnectEpoch = _epochs->userDisconnectEpoch();
  key.selectionGeneration = _epochs->selectionGeneration();
  key.selectedServerId = selectedServerId();
  key.bypassMethod = bypassMethod();
  key.lastNetworkChangeAt = _tunnel->lastNetworkChangeAt();
  key.networkType = networkType();
  key.killSwitch = killSwitch();
  return key;
}

// -----------------------------------------------------------------------------------------------
// Getters

bool VpnState::isActivated() const {
  return !subscriptionUrl().isEmpty() && subscriptionUrl() != defaultSubscriptionUrl();
}

bool VpnState::isAcceptableSubscriptionUrl(const QString& url) {
  return kivo::isAcceptableSubscriptionUrl(url);
}

// -----------------------------------------------------------------------------------------------
// Start-up

QCoro::Task<void> VpnState::init() {
  if (_initialized) co_return;
  auto alive = aliveToken();
  QCoro::Task<bool> running = _runInit();
  const bool finished = co_await running;
  // A model disposed during start-up stops where it was: nothing is marked or notified.
  if (!finished || !alive) co_return;
  _initialized = true;
  notifyListeners();
}

// Steps 2 to 36 of start-up. Answers false when the model was disposed on the way; every await
// is followed by that check, so nothing of a disposed model is touched again.
QCoro::Task<bool> VpnState::_runInit() {
  auto alive = aliveToken();
  PreferencesStore& prefs = *_prefs;

  // Activation codes from the host, upper-cased for the activation handler.
  _deepLinkSub.cancel();
  _deepLinkSub = _backend->onDeepLink().listen(
      [this](const QString& code) { _handleActivationLink(code.toUpper()); },
      [this](std::exception_ptr failure) {
        _log(QStringLiteral("deepLink stream error: ") + errorText(failure));
      });

  // The preferences store is open once the model holds it; its reads are synchronous.
  _settings->loadLanguage(prefs);
  {
    QCoro::Task<void> step = _syncNativeLanguage();
    co_await step;
    if (!alive) co_return false;
  }

  _telemetry().enableUpload();

  const QString storedUrl =
      prefs.getString(QStringLiteral("subscription_url")).value_or(defaultSubscriptionUrl());
  if (kivo::isAcceptableSubscriptionUrl(storedUrl)) {
    _account->loadAddress(storedUrl);
  } else {
    const QUrl parsed(storedUrl, QUrl::StrictMode);
    const QString scheme = parsed.isValid() ? parsed.scheme() : QString();
    _log(QStringLiteral("discarding persisted subscription URL with scheme=") + scheme);
    Json fields = Json::object();
    fields["scheme"] = scheme.isEmpty() ? std::string("(unparseable)") : utf8(scheme);
    fields["source"] = "persisted";
    _eventLater(QStringLiteral("subscription_url_rejected"), std::move(fields),
                QStringLiteral("warning"));
    _account->loadAddress(QString());
    QCoro::Task<bool> removing = prefs.remove(QStringLiteral("subscription_url"));
    co_await removing;
    if (!alive) co_return false;
  }

  _account->loadUserName(prefs);
  if (auto deferred = _account->takeDeferredCode()) {
    _handleActivationLink(*deferred);
  }

  // A fresh host holds no intent and reads as off: that is not the user's choice, so the
  // default stays on until the user changes it or the host holds an intent of its own. The
  // default is not pushed to the host here: arming the kill switch before the account is
  // activated would block the activation request itself; the first connect carries it.
  if (_protection->load(prefs)) {
    QCoro::Task<bool> writing = prefs.setBool(QStringLiteral("kill_switch"), true);
    co_await writing;
    if (!alive) co_return false;
  }

  _connect->load(prefs);
  _tunnel->load(prefs);

  _liveApply->restoreApplied(prefs.getString(QStringLiteral("applied_settings_fingerprint")));

  _settings->load(prefs);

  {
    auto restore = std::make_shared<SharedTask<void>>(
        SharedTask<void>::fromTask(_ctx.scheduler(), restoreSettingsFromServer()));
    _liveApply->trackLaunchRestore(restore);
    detach(_trackLaunchSettingsRestore(restore));
  }

  const catalog::SelectionRead selection = _selection->loadServer(prefs);
  if (selection.writeBack) {
    QCoro::Task<bool> writing = prefs.setString(catalog::kSelectedServerKey, selectedServerId());
    co_await writing;
    if (!alive) co_return false;
  }

  _catalog->loadMethods(prefs);

  {
    QCoro::Task<bool> removing = prefs.remove(QStringLiteral("dns_tunnel_enabled"));
    co_await removing;
    if (!alive) co_return false;
  }

  const QString storedMethod = _selection->loadMethod(prefs, _catalog->availableMethods());
  if (bypassMethod() != storedMethod) {
    QCoro::Task<bool> writing = prefs.setString(catalog::kBypassMethodKey, bypassMethod());
    co_await writing;
    if (!alive) co_return false;
    static const QStringList kRetiredMethods{QStringLiteral("vkturn"), QStringLiteral("dnstunnel"),
                                             QStringLiteral("dns_tunnel")};
    if (kRetiredMethods.contains(storedMethod)) {
      _log(QStringLiteral("migrating retired method ") + storedMethod + QStringLiteral(" → ") +
           bypassMethod());
      Json fields = Json::object();
      fields["from"] = utf8(storedMethod);
      fields["to"] = utf8(bypassMethod());
      _eventLater(QStringLiteral("bypass_method_retired_migrated"), std::move(fields));
    }
  }

  _settings->loadDebugLogging(prefs);

  {
    QCoro::Task<bool> removing = prefs.remove(QStringLiteral("vk_turn_link"));
    co_await removing;
    if (!alive) co_return false;
  }

  bool resetAnything = false;
  {
    QCoro::Task<bool> migrating = _applyOneTimeDefaultResetMigration();
    resetAnything = co_await migrating;
    if (!alive) co_return false;
  }
  {
    QCoro::Task<void> mirroring = _syncNativeSharedDefaults();
    co_await mirroring;
    if (!alive) co_return false;
  }

  _log(QStringLiteral("init — url=") + _redactSubscriptionUrl(subscriptionUrl()) +
       QStringLiteral(" server=") + selectedServerId() + QStringLiteral(" method=") +
       bypassMethod() + QStringLiteral(" debug=") +
       (debugLogging() ? QStringLiteral("true") : QStringLiteral("false")));

  {
    TelemetrySessionContext context;
    context.subscriptionUrl = isActivated() ? subscriptionUrl() : QString();
    context.userId = userName();
    context.selectedServer = selectedServerId();
    context.method = method();
    context.networkType = networkType();
    // The service never fails its init; a failure here would be a defect worth a log line.
    detach(_telemetry().init(context), [this, alive = aliveToken()](std::exception_ptr failure) {
      if (alive) _log(QStringLiteral("telemetry init failed: ") + errorText(failure));
    });
  }

  {
    QCoro::Task<void> updating = _initAppUpdate();
    co_await updating;
    if (!alive) co_return false;
  }

  detach(_refreshAvailableMethodsFromSubscription());

  bool restoredCatalog = false;
  {
    QCoro::Task<bool> restoring = _restoreServerCatalogFromPrefs();
    restoredCatalog = co_await restoring;
    if (!alive) co_return false;
  }

  if (selectedServerId() == QLatin1String("auto")) {
    _selection->resetServerToDefault();
    QCoro::Task<bool> writing = prefs.setString(catalog::kSelectedServerKey, selectedServerId());
    co_await writing;
    if (!alive) co_return false;
  }
  if (bypassMethod() == QLatin1String("auto")) {
    _selection->resetMethodToDefault();
    QCoro::Task<bool> writing = prefs.setString(catalog::kBypassMethodKey, bypassMethod());
    co_await writing;
    if (!alive) co_return false;
  }

  {
    QCoro::Task<bool> writing = _backend->setSharedDefault(
        QStringLiteral("allow_test_app_through_vpn"), QStringLiteral("false"));
    co_await writing;
    if (!alive) co_return false;
  }

  _subscribeHostStreams();

  try {
    QCoro::Task<QString> reading = _backend->getNetworkType();
    const QString type = co_await reading;
    if (!alive) co_return false;
    _tunnel->setNetworkType(type);
    _diagnostics->setNetworkType(type);
    TelemetryContextUpdate update;
    update.networkType = type;
    QCoro::Task<void> updating = _telemetry().updateContext(update);
    co_await updating;
    if (!alive) co_return false;
    _log(QStringLiteral("initial network type: ") + type);
  } catch (...) {
    if (!alive) co_return false;
    _log(QStringLiteral("initial getNetworkType failed: ") + errorText(std::current_exception()));
  }

  {
    QCoro::Task<void> refreshing = refreshStatus();
    co_await refreshing;
    if (!alive) co_return false;
  }
  {
    QCoro::Task<void> reconciling = _reconcileNativeRuntimeState(resetAnything);
    co_await reconciling;
    if (!alive) co_return false;
  }
  if (!restoredCatalog) {
    QCoro::Task<bool> restoring = _restoreServerCatalogFromNativeConfig();
    co_await restoring;
    if (!alive) co_return false;
  }
  {
    QCoro::Task<void> checking = _checkStaleSession();
    co_await checking;
    if (!alive) co_return false;
  }
  {
    QCoro::Task<void> applying = _applyStartOnStartup();
    co_await applying;
    if (!alive) co_return false;
  }
  {
    QCoro::Task<void> connecting = _startupConnect();
    co_await connecting;
    if (!alive) co_return false;
  }
  co_return true;
}

void VpnState::_subscribeHostStreams() {
  // A start-up run again after a failure subscribes afresh.
  _statusSub.cancel();
  _trafficSub.cancel();
  _latencySub.cancel();
  _logSub.cancel();
  _networkSub.cancel();
  _statusSub = _backend->onStatusChanged().listen(
      [this](const QVariantMap& event) {
        detach(_handleStatusEvent(event), [](std::exception_ptr failure) {
          qWarning().noquote() << "[VpnState] status handling failed:" << errorText(failure);
        });
      },
      [this](std::exception_ptr failure) { _handleStatusError(failure); });
  // The client's traffic stream already swallows its errors.
  _trafficSub = _backend->onTrafficUpdate().listen(
      [this](const QVariantMap& event) { _handleTraffic(event); });
  _latencySub = _backend->onLatencyUpdate().listen(
      [this](const QVariantMap& event) { _handleLatency(event); },
      [this](std::exception_ptr failure) {
        _log(QStringLiteral("latency stream error: ") + errorText(failure));
      });
  _logSub = _backend->onLogMessage().listen(
      [this](const QVariantMap& event) { _handleEngineLog(event); },
      [this](std::exception_ptr failure) {
        _log(QStringLiteral("log stream error: ") + errorText(failure));
      });
  _networkSub = _backend->onNetworkChanged().listen(
      [this](const QVariantMap& event) { _handleNetwork(event); },
      [this](std::exception_ptr failure) {
        _log(QStringLiteral("network stream error: ") + errorText(failure));
      });
}

QCoro::Task<void> VpnState::_trackLaunchSettingsRestore(std::shared_ptr<SharedTask<void>> restore) {
  auto alive = aliveToken();
  try {
    co_await *restore;
  } catch (...) {
    // The restore reports its own failures.
  }
  if (!alive) co_return;
  _liveApply->forgetLaunchRestore(restore);
}

// A session the host still reports as connected but whose provider left an error behind: the
// provider is asked whether it is alive, and a silent one is stopped.
QCoro::Task<void> VpnState::_checkStaleSession() {
  if (statusCode() != tunnel_status::connected) co_return;
  auto alive = aliveToken();
  QCoro::Task<QString> reading = _backend->getLastError();
  const QString lastError = co_await reading;
  if (!alive || lastError.isEmpty()) co_return;

  std::optional<QString> reply;
  try {
    QCoro::Task<std::optional<QString>> ping =
        withTimeout(_ctx.scheduler(), _backend->pingNE(), kStaleSessionPingMs,
                    QStringLiteral("pingNE timed out"));
    reply = co_await ping;
  } catch (...) {
    // No reply in time counts as no reply.
    reply.reset();
  }
  if (!alive) co_return;
  if (reply && reply->startsWith(QLatin1String("pong"))) {
    _log(QStringLiteral("NE still alive, ignoring stale error file"));
    co_return;
  }
  _log(QStringLiteral("Stale VPN session detected, forcing disconnect"));
  {
    QCoro::Task<void> stopping = disconnect(DisconnectOptions::bySystem());
    co_await stopping;
    if (!alive) co_return;
  }
  _cancelAutoReconnect();
  _epochs->beginAttempt();
  _notice.show(QStringLiteral("Previous VPN session ended. Please reconnect."),
               NoticeReason::previousSessionEnded);
  _tunnel->showCode(tunnel_status::disconnected);
}

QCoro::Task<void> VpnState::_applyStartOnStartup() {
  auto alive = aliveToken();
  Json fields = Json::object();
  fields["enabled"] = startOnStartup();
  fields["source"] = "init";
  try {
    QCoro::Task<bool> applying = _backend->setStartOnStartup(startOnStartup());
    const bool applied = co_await applying;
    if (!alive) co_return;
    if (!applied) {
      _eventLater(QStringLiteral("start_on_startup_native_failed"), fields,
                  QStringLiteral("error"));
    }
  } catch (...) {
    if (!alive) co_return;
    const auto failure = std::current_exception();
    _log(QStringLiteral("start-on-startup apply failed: ") + errorText(failure));
    _exceptionLater(failure, QStringLiteral("start_on_startup_native_failed"), fields);
  }
}

QCoro::Task<void> VpnState::_startupConnect() {
  if (!startOnStartup() || manualStop() || !isActivated() ||
      statusCode() != tunnel_status::disconnected || _connect->connecting() ||
      autoReconnectPending()) {
    co_return;
  }
  auto alive = aliveToken();
  Json fields = Json::object();
  fields["server"] = utf8(selectedServerId());
  fields["method"] = utf8(bypassMethod());
  {
    QCoro::Task<void> recording = _event(QStringLiteral("startup_auto_connect"), fields);
    co_await recording;
    if (!alive) co_return;
  }
  try {
    QCoro::Task<void> connecting = connect(ConnectOptions::automatic());
    co_await connecting;
  } catch (...) {
    if (!alive) co_return;
    const auto failure = std::current_exception();
    _log(QStringLiteral("startup auto-connect failed: ") + errorText(failure));
    _exceptionLater(failure, QStringLiteral("startup_auto_connect_failed"), Json::object(),
                    errorText(failure));
  }
}

}  // namespace kivo
