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
#include "app/state/flow_guard.h"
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
  const bool finished = co_await _runInit();
  // A model disposed during start-up stops where it was: nothing is marked or notified.
  if (!finished) co_return;
  _initialized = true;
  notifyListeners();
}

// Steps 2 to 36 of start-up. Answers false when the model was disposed on the way: the guard
// ends the run after the await where that shows, so nothing of a disposed model is touched again.
QCoro::Task<bool> VpnState::_runInit() {
  co_return co_await runFlow(_initSteps(FlowGuard(aliveToken())), false);
}

QCoro::Task<bool> VpnState::_initSteps(FlowGuard guard) {
  PreferencesStore& prefs = *_prefs;
  _listenForActivationLinks();
  // The preferences store is open once the model holds it; its reads are synchronous.
  _settings->loadLanguage(prefs);
  co_await guard(_syncNativeLanguage());
  _telemetry().enableUpload();
  co_await _restoreAccount(guard);
  // The preference writes of the steps below change what reads see at once and land on disk in
  // call order; the start does not wait for each to land but goes on to write the host's copies,
  // and takes their answers after that, in order: a write that failed ends the start there, as
  // before, with its own error.
  QCoro::Task<void> killSwitchIntent = _restoreKillSwitchIntent(guard);
  _restoreSessionPreferences();
  QCoro::Task<void> selectedServer = _restoreSelectedServer(guard);
  _catalog->loadMethods(prefs);
  QCoro::Task<bool> forgetDnsTunnel = prefs.remove(QStringLiteral("dns_tunnel_enabled"));
  QCoro::Task<void> bypassMethod = _restoreBypassMethod(guard);
  _settings->loadDebugLogging(prefs);
  QCoro::Task<bool> forgetVkTurnLink = prefs.remove(QStringLiteral("vk_turn_link"));
  QCoro::Task<bool> migration = _applyOneTimeDefaultResetMigration();
  co_await guard(_syncNativeSharedDefaults());
  co_await guard(std::move(killSwitchIntent));
  co_await guard(std::move(selectedServer));
  co_await guard(std::move(forgetDnsTunnel));
  co_await guard(std::move(bypassMethod));
  co_await guard(std::move(forgetVkTurnLink));
  const bool resetAnything = co_await guard(std::move(migration));
  _logInitSummary();
  _startTelemetrySession();
  co_await _initAppUpdate(guard);
  detach(_refreshAvailableMethodsFromSubscription());
  const bool restoredCatalog = co_await guard(_restoreServerCatalogFromPrefs());
  co_await _replaceAutoChoices(guard);
  // The host stores this on its file worker while the network type is read (and answers that at
  // once); nothing in between depends on it, so its answer is taken after.
  QCoro::Task<bool> allowTestApp = _backend->setSharedDefault(
      QStringLiteral("allow_test_app_through_vpn"), QStringLiteral("false"));
  _subscribeHostStreams();
  co_await _readInitialNetworkType(guard);
  co_await guard(std::move(allowTestApp));
  co_await guard(refreshStatus());
  co_await guard(_reconcileNativeRuntimeState(resetAnything));
  if (!restoredCatalog) co_await guard(_restoreServerCatalogFromNativeConfig());
  co_await _checkStaleSession(guard);
  // The login item is a file the host writes and syncs on its worker; its answer only says whether
  // it took, which is reported when it comes. Start-up goes on meanwhile (the call itself goes out
  // here, before any call of a start-up connect).
  detach(runFlow(_applyStartOnStartup(FlowGuard(aliveToken()))));
  co_await _startupConnect(guard);
  co_return true;
}

// Activation codes from the host, upper-cased for the activation handler.
void VpnState::_listenForActivationLinks() {
  _deepLinkSub.cancel();
  _deepLinkSub = _backend->onDeepLink().listen(
      [this](const QString& code) { _handleActivationLink(code.toUpper()); },
      [this](std::exception_ptr failure) {
        _log(QStringLiteral("deepLink stream error: ") + errorText(failure));
      });
}

// The stored address (a refused one is discarded), the user name, then a code that arrived
// before the account was known.
QCoro::Task<void> VpnState::_restoreAccount(FlowGuard guard) {
  PreferencesStore& prefs = *_prefs;
  const QString storedUrl =
      prefs.getString(QStringLiteral("subscription_url")).value_or(defaultSubscriptionUrl());
  if (kivo::isAcceptableSubscriptionUrl(storedUrl)) {
    _account->loadAddress(storedUrl);
  } else {
    _discardStoredAddress(storedUrl);
    co_await guard(prefs.remove(QStringLiteral("subscription_url")));
  }
  _account->loadUserName(prefs);
  if (auto deferred = _account->takeDeferredCode()) {
    _handleActivationLink(*deferred);
  }
}

void VpnState::_discardStoredAddress(const QString& storedUrl) {
  const QUrl parsed(storedUrl, QUrl::StrictMode);
  const QString scheme = parsed.isValid() ? parsed.scheme() : QString();
  _log(QStringLiteral("discarding persisted subscription URL with scheme=") + scheme);
  Json fields = Json::object();
  fields["scheme"] = scheme.isEmpty() ? std::string("(unparseable)") : utf8(scheme);
  fields["source"] = "persisted";
  _eventLater(QStringLiteral("subscription_url_rejected"), std::move(fields),
              QStringLiteral("warning"));
  _account->loadAddress(QString());
}

// A fresh host holds no intent and reads as off: that is not the user's choice, so the default
// stays on until the user changes it or the host holds an intent of its own. The default is not
// pushed to the host here: arming the kill switch before the account is activated would block the
// activation request itself; the first connect carries it.
QCoro::Task<void> VpnState::_restoreKillSwitchIntent(FlowGuard guard) {
  if (_protection->load(*_prefs)) {
    co_await guard(_prefs->setBool(QStringLiteral("kill_switch"), true));
  }
}

// The stored connect, tunnel, applied-settings and routing state, then the launch's restore of
// the settings from the server, which runs beside the rest of start-up.
void VpnState::_restoreSessionPreferences() {
  PreferencesStore& prefs = *_prefs;
  _connect->load(prefs);
  _tunnel->load(prefs);
  _liveApply->restoreApplied(prefs.getString(QStringLiteral("applied_settings_fingerprint")));
  _settings->load(prefs);
  auto restore = std::make_shared<SharedTask<void>>(
      SharedTask<void>::fromTask(_ctx.scheduler(), restoreSettingsFromServer()));
  _liveApply->trackLaunchRestore(restore);
  detach(_trackLaunchSettingsRestore(restore));
}

QCoro::Task<void> VpnState::_restoreSelectedServer(FlowGuard guard) {
  const catalog::SelectionRead selection = _selection->loadServer(*_prefs);
  if (selection.writeBack) {
    co_await guard(_prefs->setString(catalog::kSelectedServerKey, selectedServerId()));
  }
}

// The stored method, or the one that stands in for it; a retired method's migration is noted.
QCoro::Task<void> VpnState::_restoreBypassMethod(FlowGuard guard) {
  const QString storedMethod = _selection->loadMethod(*_prefs, _catalog->availableMethods());
  if (bypassMethod() == storedMethod) co_return;
  co_await guard(_prefs->setString(catalog::kBypassMethodKey, bypassMethod()));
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

void VpnState::_logInitSummary() {
  _log(QStringLiteral("init — url=") + _redactSubscriptionUrl(subscriptionUrl()) +
       QStringLiteral(" server=") + selectedServerId() + QStringLiteral(" method=") +
       bypassMethod() + QStringLiteral(" debug=") +
       (debugLogging() ? QStringLiteral("true") : QStringLiteral("false")));
}

void VpnState::_startTelemetrySession() {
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

// "auto" is no longer a server or a method: the default stands in and is stored.
QCoro::Task<void> VpnState::_replaceAutoChoices(FlowGuard guard) {
  if (selectedServerId() == QLatin1String("auto")) {
    _selection->resetServerToDefault();
    co_await guard(_prefs->setString(catalog::kSelectedServerKey, selectedServerId()));
  }
  if (bypassMethod() == QLatin1String("auto")) {
    _selection->resetMethodToDefault();
    co_await guard(_prefs->setString(catalog::kBypassMethodKey, bypassMethod()));
  }
}

// A failed read is only logged: start-up goes on with the type it has.
QCoro::Task<void> VpnState::_readInitialNetworkType(FlowGuard guard) {
  try {
    const QString type = co_await guard(_backend->getNetworkType());
    _tunnel->setNetworkType(type);
    _diagnostics->setNetworkType(type);
    TelemetryContextUpdate update;
    update.networkType = type;
    co_await guard(_telemetry().updateContext(update));
    _log(QStringLiteral("initial network type: ") + type);
  } catch (...) {
    rethrowIfFlowEnded();
    _log(QStringLiteral("initial getNetworkType failed: ") + errorText(std::current_exception()));
  }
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
  co_await runFlow(_forgetLaunchRestoreWhenSettled(FlowGuard(aliveToken()), std::move(restore)));
}

QCoro::Task<void> VpnState::_forgetLaunchRestoreWhenSettled(
    FlowGuard guard, std::shared_ptr<SharedTask<void>> restore) {
  try {
    co_await guard(*restore);
  } catch (...) {
    rethrowIfFlowEnded();
    // The restore reports its own failures.
  }
  _liveApply->forgetLaunchRestore(restore);
}

// A session the host still reports as connected but whose provider left an error behind: the
// provider is asked whether it is alive, and a silent one is stopped.
QCoro::Task<void> VpnState::_checkStaleSession(FlowGuard guard) {
  if (statusCode() != tunnel_status::connected) co_return;
  const QString lastError = co_await guard(_backend->getLastError());
  if (lastError.isEmpty()) co_return;

  std::optional<QString> reply;
  try {
    reply = co_await guard(withTimeout(_ctx.scheduler(), _backend->pingNE(), kStaleSessionPingMs,
                                       QStringLiteral("pingNE timed out")));
  } catch (...) {
    rethrowIfFlowEnded();
    // No reply in time counts as no reply.
    reply.reset();
  }
  if (reply && reply->startsWith(QLatin1String("pong"))) {
    _log(QStringLiteral("NE still alive, ignoring stale error file"));
    co_return;
  }
  _log(QStringLiteral("Stale VPN session detected, forcing disconnect"));
  co_await guard(disconnect(DisconnectOptions::bySystem()));
  _cancelAutoReconnect();
  _epochs->beginAttempt();
  _notice.show(QStringLiteral("Previous VPN session ended. Please reconnect."),
               NoticeReason::previousSessionEnded);
  _tunnel->showCode(tunnel_status::disconnected);
}

QCoro::Task<void> VpnState::_applyStartOnStartup(FlowGuard guard) {
  Json fields = Json::object();
  fields["enabled"] = startOnStartup();
  fields["source"] = "init";
  try {
    const bool applied = co_await guard(_backend->setStartOnStartup(startOnStartup()));
    if (!applied) {
      _eventLater(QStringLiteral("start_on_startup_native_failed"), fields,
                  QStringLiteral("error"));
    }
  } catch (...) {
    rethrowIfFlowEnded();
    const auto failure = std::current_exception();
    _log(QStringLiteral("start-on-startup apply failed: ") + errorText(failure));
    _exceptionLater(failure, QStringLiteral("start_on_startup_native_failed"), fields);
  }
}

QCoro::Task<void> VpnState::_startupConnect(FlowGuard guard) {
  if (!startOnStartup() || manualStop() || !isActivated() ||
      statusCode() != tunnel_status::disconnected || _connect->connecting() ||
      autoReconnectPending()) {
    co_return;
  }
  Json fields = Json::object();
  fields["server"] = utf8(selectedServerId());
  fields["method"] = utf8(bypassMethod());
  co_await guard(_event(QStringLiteral("startup_auto_connect"), fields));
  try {
    co_await guard(connect(ConnectOptions::automatic()));
  } catch (...) {
    rethrowIfFlowEnded();
    const auto failure = std::current_exception();
    _log(QStringLiteral("startup auto-connect failed: ") + errorText(failure));
    _exceptionLater(failure, QStringLiteral("startup_auto_connect_failed"), Json::object(),
                    errorText(failure));
  }
}

}  // namespace kivo
