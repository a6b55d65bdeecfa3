// VpnState: connect and disconnect, the user-disconnect epoch and the manual stop.

#include <QHash>

#include "app/services/diagnostics/diagnostics_service.h"
#include "app/services/subscription/subscription_service.h"
#include "app/services/telemetry/telemetry_service.h"
#include "app/state/catalog/connection_methods.h"
#include "app/state/catalog/server_catalog.h"
#include "app/state/catalog/server_ids.h"
#include "app/state/disconnect_reason.h"
#include "app/state/engine_config/config_checks.h"
#include "app/state/engine_config/routing_inputs.h"
#include "app/state/engine_config/singbox_config.h"
#include "app/state/engine_config_builds.h"
#include "app/state/model/account_state.h"
#include "app/state/model/connect_state.h"
#include "app/state/model/health_signals.h"
#include "app/state/model/live_apply_state.h"
#include "app/state/model/protection_tracker.h"
#include "app/state/model/routing_settings.h"
#include "app/state/model/selection.h"
#include "app/state/model/server_catalog.h"
#include "app/state/model/session_epochs.h"
#include "app/state/model/startup_proof_state.h"
#include "app/state/model/tunnel_status.h"
#include "app/state/model_names.h"
#include "app/state/reconnect_policy.h"
#include "app/state/status_parsing.h"
#include "app/state/subscription_url.h"
#include "app/state/tunnel_status_code.h"
#include "app/state/vpn_state.h"
#include "engine/errors.h"
#include "engine/json/json_parse.h"
#include "engine/plugins/preferences_store.h"
#include "engine/text.h"

namespace kivo {

namespace {

// The phases in which the host has been asked to start the tunnel.
bool isStartPhase(const QString& phase) {
  return phase == QLatin1String("start_vpn") || phase == QLatin1String("start_xhttp");
}

// How long a connect of the model's own waits for the tunnel of the connect it waited behind to
// come up: the host gives a start as long before it answers that it failed.
constexpr qint64 kRunningStartOutcomeMs = 45'000;

// A connect whose preconditions changed while it obtained the subscription document.
class ConnectSuperseded : public StateError {
 public:
  ConnectSuperseded()
      : StateError(QStringLiteral("Connection changed while obtaining configuration")) {}
};

engine_config::RoutingInputs routingInputs(const VpnState& state, const QStringList& bypassDomains,
                                           const QStringList& remoteDomains,
                                           const QString& selectorTag) {
  engine_config::RoutingInputs inputs;
  inputs.ruBypass = state.ruBypass();
  inputs.aiBypass = state.aiBypass();
  inputs.adBlock = state.adBlock();
  inputs.debugLogging = state.debugLogging();
  inputs.killSwitch = state.killSwitch();
  for (const QString& domain : bypassDomains) inputs.bypassDomains.push_back(utf8(domain));
  for (const QString& domain : remoteDomains) inputs.remoteAiBypassDomains.push_back(utf8(domain));
  inputs.selectedServerId = utf8(state.selectedServerId());
  inputs.selectorTag = utf8(selectorTag);
  return inputs;
}

// The document behind a pointer: the time limit around its fetch hands its result on by copy,
// which then copies a pointer instead of megabytes of JSON on the UI thread.
QCoro::Task<std::shared_ptr<nlohmann::ordered_json>> heldDocument(
    QCoro::Task<nlohmann::ordered_json> fetching) {
  co_return std::make_shared<nlohmann::ordered_json>(co_await fetching);
}

// The session's context as the telemetry records it.
TelemetrySessionContext telemetryContext(const VpnState& state) {
  TelemetrySessionContext context;
  context.method = state.method();
  context.networkType = state.networkType();
  context.selectedServer = state.selectedServerId();
  context.subscriptionUrl = state.isActivated() ? state.subscriptionUrl() : QString();
  context.userId = state.userName();
  return context;
}

nlohmann::ordered_json connectRequestedFields(const VpnState& state, const QString& initiator) {
  auto fields = nlohmann::ordered_json::object();
  fields["initiator"] = utf8(initiator);
  fields["server"] = utf8(state.selectedServerId());
  fields["method"] = utf8(state.method());
  fields["network_type"] = utf8(state.networkType());
  fields["kill_switch"] = state.killSwitch();
  fields["ru_bypass"] = state.ruBypass();
  fields["ad_block"] = state.adBlock();
  return fields;
}

bool isConnectSuperseded(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ConnectSuperseded&) {
    return true;
  } catch (...) {
  }
  return false;
}

// The phases past which the engine may run.
bool engineMayRun(const QString& phase) {
  return isStartPhase(phase) || phase == QLatin1String("awaiting_handshake") ||
         phase == QLatin1String("verify_egress");
}

}  // namespace

// -----------------------------------------------------------------------------------------------
// connect

QCoro::Task<void> VpnState::connect(ConnectOptions options) {
  QCoro::Task<void> connecting = _connectReporting(options, std::make_shared<ConnectResult>());
  co_await connecting;
}

QCoro::Task<void> VpnState::_connectReporting(ConnectOptions options,
                                              std::shared_ptr<ConnectResult> result) {
  if (_disposed || !_connectAllowed(options, *result)) co_return;
  if (!options.autoReconnect) {
    _setManualStop(false);
    _endBlockedRepairEpisode();
    _finishGateEpisode(model_names::kSessionEnded);
  }
  const Intent intent(*_epochs);
  const FlowGuard guard(aliveToken(),
                        [this, intent] { return intent.holds(*_epochs, manualStop()); });
  const bool ready = co_await runFlow(_readyToConnect(options, result, intent, guard), false);
  if (!ready) co_return;
  QCoro::Task<void> running = _runConnect(options, std::move(result), intent);
  co_await running;
}

bool VpnState::_connectAllowed(const ConnectOptions& options, ConnectResult& result) {
  if (options.autoReconnect && manualStop()) {
    _log(QStringLiteral("automatic connect suppressed: manual stop"));
    return false;
  }
  if (options.autoReconnect && protection().phase == VpnProtectionPhase::requiresAction) {
    result.end = ConnectResult::End::failed;
    result.reason = protection().message.isEmpty() ? QStringLiteral("Finish setup in VPN settings")
                                                   : protection().message;
    return false;
  }
  return true;
}

void VpnState::_endConnectFailed(ConnectResult& result, QString reason) {
  result.end = ConnectResult::End::failed;
  result.reason = std::move(reason);
  throw FlowEnded{};
}

// Until nothing else connects or disconnects and the tunnel found up is dealt with. Answers
// whether the connect goes on to its own attempt.
QCoro::Task<bool> VpnState::_readyToConnect(ConnectOptions options,
                                            std::shared_ptr<ConnectResult> result, Intent intent,
                                            FlowGuard guard) {
  co_await guard(_awaitOtherConnects(options, result, intent, guard));
  co_await guard(_awaitInflightDisconnect(options, result, intent));
  // The operation that asked for this connect was overtaken while it waited.
  if (result->canceled) co_return false;
  if (isConnected() && !options.reloadInPlace) {
    // The stop awaited: the user, a newer operation or another connect may have come meanwhile.
    const FlowGuard stillAsked = guard.narrowed([result] { return !result->canceled; });
    co_await stillAsked(_endIfRunningTunnelTaken(options, result));
    if (_connect->connecting() || _connect->disconnecting()) {
      _endConnectFailed(*result, QStringLiteral("Another connect was still running"));
    }
  }
  co_return true;
}

// One connect at a time. A connect that started before the user's latest Off is already being
// cancelled; this one waits for it to end instead of being dropped, so that Off then On ends
// with the tunnel coming up.
QCoro::Task<void> VpnState::_awaitOtherConnects(ConnectOptions options,
                                                std::shared_ptr<ConnectResult> result,
                                                Intent intent, FlowGuard guard) {
  while (_connect->connecting()) {
    if (!_connect->connectFinished()) {
      _endConnectFailed(*result, QStringLiteral("Another connect was still running"));
    }
    if (_connect->connectingEpoch() == intent.userDisconnectEpoch()) {
      co_await guard(_joinRunningConnect(options, result, guard));
      continue;
    }
    _log(QStringLiteral("connect() waiting for the superseded connect to finish"));
    co_await guard(_connect->connectFinished()->future());
  }
}

// The user's own connect already runs for what is chosen now. A connect of the model's own (a
// switch's or a reconnect's) waits for its outcome and takes it as its own.
QCoro::Task<void> VpnState::_joinRunningConnect(ConnectOptions options,
                                                std::shared_ptr<ConnectResult> result,
                                                FlowGuard guard) {
  // One that has already failed and only cleans up answers nobody's On but its own: this one
  // waits for it and then makes its own attempt.
  const bool runningFailed = _runningConnect && _runningConnect->end == ConnectResult::End::failed;
  if (!options.autoReconnect && !runningFailed) {
    _endConnectFailed(*result, QStringLiteral("Another connect was still running"));
  }
  _log(QStringLiteral("connect() waiting for the running connect's outcome"));
  co_await guard(_connect->connectFinished()->future());
  // That connect ends once the host has accepted its start; its tunnel may still be on its way
  // up, and its session is the one that comes up. Starting another now would restart that
  // tunnel under a session of this connect's own.
  if (statusCode() == tunnel_status::connecting && !isReasserting()) {
    co_await guard(_awaitRunningStartOutcome(result, guard));
  }
  if (isConnected()) co_await guard(_endIfRunningTunnelTaken(options, result));
}

QCoro::Task<void> VpnState::_awaitRunningStartOutcome(std::shared_ptr<ConnectResult> result,
                                                      FlowGuard guard) {
  const FlowGuard whileAlive(aliveToken());
  const SessionTest waitingStill = [guard, result] { return guard.holds() && !result->canceled; };
  try {
    co_await whileAlive(
        withTimeout(_ctx.scheduler(), _untilConnected(waitingStill), kRunningStartOutcomeMs,
                    QStringLiteral("the running connect's tunnel did not come up")));
  } catch (...) {
    rethrowIfFlowEnded();
    _log(errorText(std::current_exception()));
  }
}

QCoro::Task<void> VpnState::_endIfRunningTunnelTaken(ConnectOptions options,
                                                     std::shared_ptr<ConnectResult> result) {
  QCoro::Task<bool> deciding = _endsOnRunningTunnel(options, result);
  if (co_await deciding) throw FlowEnded{};
}

QCoro::Task<void> VpnState::_awaitInflightDisconnect(ConnectOptions options,
                                                     std::shared_ptr<ConnectResult> result,
                                                     Intent intent) {
  if (!_connect->disconnecting()) co_return;
  const FlowGuard whileAlive(aliveToken());
  _log(QStringLiteral("connect() waiting for in-flight disconnect to finish"));
  const int generation = _epochs->connectGeneration();
  co_await whileAlive(_connect->inflightDisconnect()->future());
  if (!intent.holds(*_epochs, manualStop())) {
    _log(QStringLiteral("connect canceled by later manual Off while waiting for stop"));
    Json fields = Json::object();
    fields["connect_phase"] = "awaiting_disconnect";
    fields["auto_reconnect"] = options.autoReconnect;
    fields["server"] = utf8(selectedServerId());
    fields["method"] = utf8(method());
    fields["network_type"] = utf8(networkType());
    QCoro::Task<void> recording =
        _event(QStringLiteral("connect_canceled_by_user_disconnect"), std::move(fields));
    co_await recording;
    throw FlowEnded{};
  }
  if (_connect->connecting() || _epochs->connectGeneration() != generation) {
    _endConnectFailed(*result, QStringLiteral("Another connect was still running"));
  }
  // A tunnel of an earlier choice is left to the check of the tunnel found up, which stops it.
  if (isConnected() && !options.reloadInPlace && !options.restartAfterAttempt &&
      _savedChoiceDiffers().isEmpty()) {
    result->end = ConnectResult::End::connected;
    throw FlowEnded{};
  }
}

// The connect's own attempt, its failure handled, and the waiters on it released.
QCoro::Task<void> VpnState::_runConnect(ConnectOptions options,
                                        std::shared_ptr<ConnectResult> result, Intent intent) {
  const FlowGuard guard(aliveToken());
  _cancelAutoReconnect(!options.autoReconnect);
  auto finished = std::make_shared<Completer<void>>(_ctx.scheduler());
  _connect->beginConnect(intent.userDisconnectEpoch(), finished);
  _runningConnect = result;
  ConnectRun run = _beginConnectRun(options, result, intent);
  std::exception_ptr failure;
  QCoro::Task<void> attempting = _attemptConnect(run, failure);
  co_await attempting;
  // The attempt's await was not guarded (its waiters must be released whatever happens), so no
  // step of the model is even called once it is gone: a call on a gone object is undefined.
  if (failure && guard.alive()) co_await runFlow(_connectFailureSteps(run, failure, guard));
  // Waiters on this connect may go on even if the model is gone; they check it themselves.
  finished->complete();
  if (guard.alive()) co_await runFlow(_endConnectRun(run, failure, guard));
}

VpnState::ConnectRun VpnState::_beginConnectRun(const ConnectOptions& options,
                                                std::shared_ptr<ConnectResult> result,
                                                const Intent& intent) {
  ConnectRun run;
  run.options = options;
  run.intent = std::make_shared<const Intent>(intent);
  run.handle = result;
  run.attempt = _epochs->beginAttempt();
  result->attempt = run.attempt;
  run.startedElapsed = _elapsed();
  run.subscriptionUrl = subscriptionUrl();
  run.account = std::make_shared<const AccountToken>(_account->token());
  run.mode = _resolveMode();
  run.initiator = options.autoReconnect ? QStringLiteral("system") : QStringLiteral("user");
  _notice.clear(NoticeReason::connectStarted);
  _tunnel->showConnecting();
  notifyListeners();
  return run;
}

// Runs the attempt and tells its handle how it ended; `failure` takes the attempt's failure.
QCoro::Task<void> VpnState::_attemptConnect(ConnectRun& run, std::exception_ptr& failure) {
  try {
    QCoro::Task<bool> attempt = _runConnectAttempt(run);
    // True when it ended early: the user switched off, or the model went away.
    if (!co_await attempt) run.handle->end = ConnectResult::End::connected;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) _noteConnectFailure(run, failure);
}

void VpnState::_noteConnectFailure(const ConnectRun& run, std::exception_ptr failure) {
  bool superseded = run.intent->switchedOffSince(*_epochs);
  try {
    std::rethrow_exception(failure);
  } catch (const ConnectSuperseded&) {
    superseded = true;
  } catch (...) {
  }
  if (!superseded) {
    run.handle->end = ConnectResult::End::failed;
    run.handle->reason = errorText(failure);
  }
  run.handle->startUnanswered = isStartPhase(run.phase) && isA<TimeoutException>(failure);
  // Past the save, the host holds this start's configuration, and its tunnel may still come up
  // whether the start was left unanswered or refused.
  if (isStartPhase(run.phase)) {
    _connect->rememberLateStart({run.attempt, run.intent->userDisconnectEpoch(), run.mode,
                                 run.serverId, run.subscriptionUrl});
  }
}

QCoro::Task<void> VpnState::_endConnectRun(const ConnectRun& run, std::exception_ptr failure,
                                           FlowGuard guard) {
  // The model may be gone by now: no step of it may even be called then.
  guard.check();
  _connect->endConnect();
  if (_runningConnect == run.handle) _runningConnect.reset();
  const auto egressFailure = _startupEgressFailureOf(failure);
  if (isConnected() && !manualStop() && !egressFailure) {
    _markAutoReconnectConnected();
  }
  // The model stopped the tunnel itself after a failed proof; unless the user has switched the
  // VPN off meanwhile, it tries again.
  if (egressFailure && egressFailure->retryable() && !_disposed &&
      run.intent->holds(*_epochs, manualStop()) && isActivated()) {
    const auto& sameSession = egressFailure->sameSession();
    if (egressFailure->exitFailureEligible() && (!sameSession || sameSession())) {
      _recordExitFailure(QStringLiteral("startup_egress_failed"), true);
    }
    _scheduleAutoReconnect();
  }
  co_return;
}

// The attempt's steps. Answers true when it ended early (cancelled by the user, or the model
// went away); throws the attempt's failure.
QCoro::Task<bool> VpnState::_runConnectAttempt(ConnectRun& run) {
  co_return co_await runFlow(_connectAttemptSteps(run, FlowGuard(aliveToken())), true);
}

QCoro::Task<bool> VpnState::_connectAttemptSteps(ConnectRun& run, FlowGuard guard) {
  co_await guard(_settleKillSwitchBeforeConnect(run, guard));
  _requireSubscription(run);
  co_await guard(_detectNetwork(run, guard));
  co_await guard(_awaitPreviousSession(run, guard));
  co_await guard(_openConnectSession(run, guard));
  Json document = co_await guard(_fetchConnectDocument(run, guard));
  co_await guard(_applyRemoteSettings(document));
  const ConnectConfig config = co_await guard(_buildConnectConfig(run, std::move(document), guard));
  co_await guard(_saveConnectConfig(run, config, guard));
  co_await guard(_startConnectEngine(run, config, guard));
  co_await guard(_recordStartRequested(run, config, guard));
  co_await guard(_verifyConnectEgress(run, guard));
  co_return false;
}

// Ends the attempt when the user switched off or a newer choice canceled it (see
// _connectCanceledByUser).
QCoro::Task<void> VpnState::_endIfConnectCanceled(const ConnectRun& run, QString label,
                                                  bool stopEngine) {
  QCoro::Task<bool> check = _connectCanceledByUser(run, std::move(label), stopEngine);
  if (co_await check) throw FlowEnded{};
}

QCoro::Task<void> VpnState::_settleKillSwitchBeforeConnect(ConnectRun& run, FlowGuard guard) {
  const bool waited = co_await guard(_awaitKillSwitchChanges(QStringLiteral("connect()")));
  if (!waited) co_return;
  if (isConnected() && !run.options.reloadInPlace) {
    // The change brought the tunnel up with the user's On standing: it runs what was asked
    // (a restart's connect makes sure of that, or stops it and starts its own).
    const bool taken = co_await guard(_takeRunningTunnel(run.options));
    if (taken) {
      QCoro::Task<void> ignoring = _ignoreConnectWhileConnected(*run.handle);
      co_await ignoring;
      throw FlowEnded{};
    }
    co_await guard(_endIfConnectCanceled(run, QStringLiteral("stop_stray_tunnel"), false));
  }
  // Nothing was done yet for the account or the method this connect began with: it goes on
  // with the ones chosen now.
  run.subscriptionUrl = subscriptionUrl();
  run.account = std::make_shared<const AccountToken>(_account->token());
  run.mode = _resolveMode();
}

void VpnState::_requireSubscription(ConnectRun& run) const {
  run.phase = QStringLiteral("pre_check");
  if (subscriptionUrl().isEmpty()) {
    throw Exception(
        QStringLiteral("No subscription configured. Activate the app before connecting."));
  }
}

QCoro::Task<void> VpnState::_detectNetwork(ConnectRun& run, FlowGuard guard) {
  run.phase = QStringLiteral("detect_network");
  const QString type = co_await guard(_backend->getNetworkType());
  _tunnel->setNetworkType(type);
  co_await guard(_endIfConnectCanceled(run, QStringLiteral("detect_network"), false));
}

QCoro::Task<void> VpnState::_awaitPreviousSession(ConnectRun& run, FlowGuard guard) {
  run.phase = QStringLiteral("resolve_mode");
  // The previous session may still be writing its end (a restart stopped it just now).
  co_await guard(_awaitSessionEnd());
  if (subscriptionUrl() != run.subscriptionUrl) {
    // An account activated while the previous session wrote its end: nothing has been done
    // for the old one yet, so this connect goes on for the account the user has now.
    run.subscriptionUrl = subscriptionUrl();
    run.account = std::make_shared<const AccountToken>(_account->token());
  }
}

QCoro::Task<void> VpnState::_openConnectSession(const ConnectRun& run, FlowGuard guard) {
  _tunnel->beginSession(run.mode == QLatin1String("xhttp") ? QStringLiteral("xhttp")
                                                           : QStringLiteral("vless_reality"));
  co_await guard(_telemetry().startSession(telemetryContext(*this)));
  co_await guard(
      _event(QStringLiteral("connect_requested"), connectRequestedFields(*this, run.initiator)));
  _log(QStringLiteral("connect() — server=") + selectedServerId() + QStringLiteral(" method=") +
       method() + QStringLiteral(" network=") + networkType());
  _diagnostics->onConnectStart(method(), networkType(), selectedServerId());
}

// The subscription document for the connect's method, with the notes it carries taken.
QCoro::Task<VpnState::Json> VpnState::_fetchConnectDocument(ConnectRun& run, FlowGuard guard) {
  run.phase = QStringLiteral("fetch_subscription");
  const bool xhttp = run.mode == QLatin1String("xhttp");
  const QString documentUrl =
      xhttp ? _xhttpSubscriptionUrl(run.subscriptionUrl) : run.subscriptionUrl;
  _log(QStringLiteral("fetching subscription from ") + _redactSubscriptionUrl(documentUrl));
  const qint64 fetchStarted = _elapsed();
  ObtainedDocument obtained = co_await guard(_obtainSubscriptionDocument(run, documentUrl));
  co_await guard(_endIfConnectCanceled(run, QStringLiteral("fetch_subscription"), false));
  {
    Json fields = Json::object();
    fields["source"] = utf8(obtained.source);
    fields["config_version"] = xhttp ? "v2" : "legacy";
    Json metrics = Json::object();
    metrics["fetch_ms"] = _elapsed() - fetchStarted;
    co_await guard(_event(QStringLiteral("config_fetched"), std::move(fields),
                          QStringLiteral("info"), QString(), std::move(metrics)));
  }
  co_return _takeDocumentNotes(std::move(obtained));
}

// The warning and the update policy the document carries; what it carries for nobody goes.
VpnState::Json VpnState::_takeDocumentNotes(ObtainedDocument obtained) {
  Json document = std::move(obtained.document);
  if (document.is_object() && document.contains("_warning")) {
    const QString warning = fromUtf8(document["_warning"].get<std::string>());
    document.erase("_warning");
    _log(QStringLiteral("config warning: ") + warning);
    _notice.show(warning, NoticeReason::connectWarning);
    notifyListeners();
  }
  if (document.is_object() && document.contains("_vk_turn")) {
    document.erase("_vk_turn");
    _log(QStringLiteral("ignoring legacy embedded _vk_turn payload"));
  }
  _applyAppUpdatePolicyFromConfig(document, obtained.source == QLatin1String("network"),
                                  QStringLiteral("connect"));
  return document;
}

// The engine's configuration built from the document. The catalog and the selection the
// document brings are used for the build at once, but stored only from a document whose
// configuration was built and passed its checks: a refused document leaves the previous ones in
// place.
QCoro::Task<VpnState::ConnectConfig> VpnState::_buildConnectConfig(const ConnectRun& run,
                                                                   Json document, FlowGuard guard) {
  const bool xhttp = run.mode == QLatin1String("xhttp");
  const catalog::CatalogUpdate serverUpdate = co_await guard(_gatherServerUpdate(document, guard));
  ServerCatalog::Before previousCatalog = _catalog->before();
  const QString previousServerId = selectedServerId();
  _takeServerUpdate(serverUpdate);
  const QString takenServerId = selectedServerId();
  ConnectConfig config;
  try {
    if (xhttp) {
      config = co_await guard(_buildXrayConnectConfig(run, std::move(document), guard));
    } else {
      config = co_await guard(_buildSingboxConnectConfig(run, std::move(document), guard));
    }
  } catch (...) {
    rethrowIfFlowEnded();
    _catalog->restore(std::move(previousCatalog));
    // The build runs on a worker: a server the user chose meanwhile stays chosen.
    _selection->restoreServer(takenServerId, previousServerId);
    throw;
  }
  // Named: a conditional's temporary inside an await's full expression is not safe with every
  // compiler this builds with.
  const QString source = xhttp ? QStringLiteral("subscription_v2") : QStringLiteral("subscription");
  co_await guard(_storeServerUpdate(serverUpdate, source, *run.account));
  if (config.patchedFallback) {
    detach(_persistSelectedServerId());
    _notice.show(fromUtf8(engine_config::selectorFallbackNotice(
                     utf8(catalog::_formatServerName(selectedServerId())))),
                 NoticeReason::serverFallback);
  }
  co_return config;
}

// The servers the document brings, gathered on the worker: a catalog of thousands of servers
// takes a while to read. It reads the document only, as the methods below do, so it runs while
// they are applied: storing changed methods waits for the preferences file, behind the
// document's stored copy.
QCoro::Task<catalog::CatalogUpdate> VpnState::_gatherServerUpdate(Json& document, FlowGuard guard) {
  auto held = std::make_shared<Json>(std::move(document));
  const QString selectorTag = _catalog->selectorTag();
  const QString serverId = selectedServerId();
  QCoro::Task<catalog::CatalogUpdate> reading =
      onWorker<catalog::CatalogUpdate>(_worker, [held, selectorTag, serverId] {
        return catalog::_updateServersFromConfig(*held, selectorTag, serverId);
      });
  co_await guard(_applyAvailableMethodsFromConfig(*held));
  catalog::CatalogUpdate serverUpdate = co_await guard(std::move(reading));
  document = std::move(*held);
  // The user chose another server meanwhile: the fallback is judged for that one.
  if (_catalog->selectorTag() != selectorTag || selectedServerId() != serverId) {
    serverUpdate =
        catalog::_updateServersFromConfig(document, _catalog->selectorTag(), selectedServerId());
  }
  co_return serverUpdate;
}

QCoro::Task<VpnState::ConnectConfig> VpnState::_buildXrayConnectConfig(const ConnectRun& run,
                                                                       Json document,
                                                                       FlowGuard guard) {
  const engine_config::XrayConfigText built = co_await guard(engine_config::buildXrayConfigText(
      _worker, std::move(document), utf8(selectedServerId()),
      routingInputs(*this, bypassDomains(), _settings->remoteAiBypassDomains(),
                    _catalog->selectorTag())));
  ConnectConfig config;
  config.outboundTag = fromUtf8(built.outboundTag);
  for (const std::string& line : built.logLines) _log(fromUtf8(line));
  config.fingerprint = _settingsFingerprint(run.mode);
  config.text = built.text;
  config.bytes = built.bytes;
  co_return config;
}

QCoro::Task<VpnState::ConnectConfig> VpnState::_buildSingboxConnectConfig(const ConnectRun& run,
                                                                          Json document,
                                                                          FlowGuard guard) {
  const engine_config::SingboxConfigText patched =
      co_await guard(engine_config::buildSingboxConfigText(
          _worker, std::move(document),
          routingInputs(*this, bypassDomains(), _settings->remoteAiBypassDomains(),
                        _catalog->selectorTag())));
  ConnectConfig config;
  for (const std::string& line : patched.patchLogLines) _log(fromUtf8(line));
  _catalog->adoptSelectorTag(fromUtf8(patched.selectorTag));
  if (patched.fallbackServerId) {
    _selection->fallbackServer(fromUtf8(*patched.fallbackServerId));
    config.patchedFallback = selectedServerId();
  }
  config.fingerprint = _settingsFingerprint(run.mode);
  for (const std::string& line : patched.checkLogLines) _log(fromUtf8(line));
  _catalog->adoptSelectorTag(fromUtf8(patched.checkedSelectorTag));
  config.text = patched.text;
  config.bytes = patched.bytes;
  const QString hash = QStringLiteral("%1").arg(patched.hash, 16, 16, QLatin1Char('0'));
  _log(QStringLiteral("config patched: ") + QString::number(config.text.size()) +
       QStringLiteral(" bytes, hash=") + hash);
  _log(QStringLiteral("config saved → starting VPN"));
  co_return config;
}

QCoro::Task<void> VpnState::_saveConnectConfig(ConnectRun& run, const ConnectConfig& config,
                                               FlowGuard guard) {
  run.phase = QStringLiteral("save_config");
  if (run.mode == QLatin1String("xhttp")) {
    co_await guard(_saveXhttpConfig(run, config, guard));
  } else {
    co_await guard(_saveSingboxConfig(run, config, guard));
  }
}

QCoro::Task<void> VpnState::_saveXhttpConfig(const ConnectRun& run, const ConnectConfig& config,
                                             FlowGuard guard) {
  const std::pair<QString, QString> settings[] = {
      {QStringLiteral("xray_config"), config.text},
      {QStringLiteral("xray_selected_outbound_tag"), config.outboundTag},
      {QStringLiteral("xray_server_id"), selectedServerId()},
  };
  for (const auto& [key, value] : settings) {
    const bool stored = co_await guard(_backend->setSharedDefault(key, value));
    // Starting now would run the provider on whatever configuration it held before.
    if (!stored) throw Exception(QStringLiteral("Failed to save VPN configuration"));
  }
  _connect->noteConfigSaved({run.mode, selectedServerId(), run.subscriptionUrl});
  co_await guard(_endIfConnectCanceled(run, QStringLiteral("prepare_xhttp"), false));
  _log(QStringLiteral("xhttp config prepared: ") + QString::number(config.text.size()) +
       QStringLiteral(" bytes outbound=") + config.outboundTag);
}

QCoro::Task<void> VpnState::_saveSingboxConfig(const ConnectRun& run, const ConnectConfig& config,
                                               FlowGuard guard) {
  const bool saved = co_await guard(_backend->saveConfig(config.text));
  if (saved) _connect->noteConfigSaved({run.mode, selectedServerId(), run.subscriptionUrl});
  co_await guard(_endIfConnectCanceled(run, QStringLiteral("save_config"), false));
  if (saved) co_return;
  const QString lastError = co_await guard(_readSaveFailure(guard));
  throw Exception(lastError.isEmpty()
                      ? QStringLiteral("Failed to save VPN configuration")
                      : QStringLiteral("Failed to save VPN configuration: ") + lastError);
}

// What the host says made the save fail; empty when it cannot tell.
QCoro::Task<QString> VpnState::_readSaveFailure(FlowGuard guard) {
  QString lastError;
  try {
    lastError = co_await guard(_backend->getLastError());
  } catch (...) {
    rethrowIfFlowEnded();
    const auto readFailure = std::current_exception();
    _log(QStringLiteral("saveConfig diagnostic read failed: ") + errorText(readFailure));
    _exceptionLater(readFailure, QStringLiteral("save_config_diagnostic_read_failed"),
                    _baseFields());
    lastError.clear();
  }
  co_return lastError;
}

QCoro::Task<void> VpnState::_startConnectEngine(ConnectRun& run, const ConnectConfig& config,
                                                FlowGuard guard) {
  const bool xhttp = run.mode == QLatin1String("xhttp");
  run.phase = xhttp ? QStringLiteral("start_xhttp") : QStringLiteral("start_vpn");
  run.serverId = selectedServerId();
  const bool started = co_await guard(_backend->startVPN(killSwitch(), run.mode));
  if (started) _connect->noteStartAccepted(run.attempt);
  co_await guard(_endIfConnectCanceled(run, run.phase, started));
  if (!started) {
    throw Exception(xhttp ? QStringLiteral("Failed to start XHTTP tunnel")
                          : QStringLiteral("Failed to start VPN tunnel"));
  }
  _recordAppliedSettings(config.fingerprint);
  run.connectRequestMs = _elapsed() - run.startedElapsed;
}

QCoro::Task<void> VpnState::_recordStartRequested(ConnectRun& run, const ConnectConfig& config,
                                                  FlowGuard guard) {
  const bool xhttp = run.mode == QLatin1String("xhttp");
  Json fields = Json::object();
  Json metrics = Json::object();
  metrics["config_bytes"] = config.bytes;
  metrics["connect_request_ms"] = *run.connectRequestMs;
  if (xhttp) {
    fields["engine"] = "xray";
    fields["xhttp_outbound"] = utf8(config.outboundTag);
  } else {
    run.phase = QStringLiteral("awaiting_handshake");
  }
  co_await guard(_event(QStringLiteral("vpn_start_requested"), std::move(fields),
                        QStringLiteral("info"), QString(), std::move(metrics)));
  _log(xhttp ? QStringLiteral("XHTTP VPN start sent") : QStringLiteral("VPN start sent"));
}

QCoro::Task<void> VpnState::_verifyConnectEgress(ConnectRun& run, FlowGuard guard) {
  run.phase = QStringLiteral("verify_egress");
  const auto proof = co_await guard(_verifyStartupEgress(run.mode, run.options.acceptRouteDown));
  // A newer choice that overtook the proof stops this engine (a user Off already stopped it).
  if (run.handle->canceled) {
    co_await guard(_endIfConnectCanceled(run, QStringLiteral("verify_egress"), true));
  }
  detach(_reportConnectOutcome(run.attempt, run.startedElapsed, run.initiator, run.connectRequestMs,
                               run.mode, proof, *run.intent));
}

QCoro::Task<VpnState::ObtainedDocument> VpnState::_obtainSubscriptionDocument(ConnectRun& run,
                                                                              QString url) {
  auto alive = aliveToken();
  // Still the connect the user asked for: a manual stop, a disconnect, another address or
  // another method supersedes it.
  const auto current = [&] {
    return alive && run.intent->holds(*_epochs, manualStop()) &&
           subscriptionUrl() == run.subscriptionUrl && _resolveMode() == run.mode;
  };
  if (!current()) throw ConnectSuperseded();

  QCoro::Task<std::optional<Json>> readingCache = _subscriptionService->cachedConfigFor(url);
  std::optional<Json> cached = co_await readingCache;
  if (!current()) throw ConnectSuperseded();
  if (cached) {
    Json fields = Json::object();
    fields["method"] = utf8(method());
    QCoro::Task<void> recording =
        _event(QStringLiteral("protected_reconnect_used_cache"), std::move(fields));
    co_await recording;
    if (!current()) throw ConnectSuperseded();
    co_return ObtainedDocument{std::move(*cached), QStringLiteral("cache")};
  }

  QCoro::Task<std::shared_ptr<Json>> fetching =
      withTimeout(_ctx.scheduler(), heldDocument(_subscriptionService->fetchConfig(url)),
                  kSubscriptionFetchLimitMs, QStringLiteral("Subscription fetch timed out"));
  const std::shared_ptr<Json> fetched = co_await fetching;
  Json document = std::move(*fetched);
  if (!current()) throw ConnectSuperseded();
  // The service marks the stored copy it served in place of a failed fetch.
  const bool fromStore = document.is_object() && document.contains("_warning");
  co_return ObtainedDocument{std::move(document),
                             fromStore ? QStringLiteral("cache") : QStringLiteral("network")};
}

// Whether the user switched the VPN off since the connect captured `epoch`; if so the connect
// ends here, stopping the engine when it may have started.
QCoro::Task<bool> VpnState::_connectCanceledByUser(const ConnectRun& run, QString label,
                                                   bool stopEngine) {
  const bool byUser = run.intent->switchedOffSince(*_epochs);
  if (!byUser && !(run.handle && run.handle->canceled)) co_return false;
  co_await runFlow(_endCanceledConnect(std::move(label), run.initiator, run.startedElapsed,
                                       stopEngine, byUser, FlowGuard(aliveToken())));
  co_return true;
}

// The connect ends here: by the user's Off, or overtaken by a newer choice.
QCoro::Task<void> VpnState::_endCanceledConnect(QString label, QString initiator,
                                                qint64 startedElapsed, bool stopEngine, bool byUser,
                                                FlowGuard guard) {
  if (byUser) {
    _log(QStringLiteral("connect canceled by explicit user disconnect at phase=") + label);
  } else {
    _log(QStringLiteral("connect superseded by a newer choice at phase=") + label);
  }
  Json fields = Json::object();
  fields["connect_phase"] = utf8(label);
  fields["server"] = utf8(selectedServerId());
  fields["method"] = utf8(method());
  fields["network_type"] = utf8(networkType());
  if (stopEngine) co_await guard(_stopCanceledConnectEngine(fields, guard));
  if (byUser) {
    co_await guard(_event(QStringLiteral("connect_canceled_by_user_disconnect"), fields));
    co_await guard(
        _telemetry().endSession(QStringLiteral("canceled"), QStringLiteral("user_disconnect")));
  } else {
    // The newer choice (another server or method) owns the tunnel now: this attempt is reported
    // as superseded, not as a failure.
    Json metrics = Json::object();
    metrics["elapsed_ms"] = _elapsed() - startedElapsed;
    fields["initiator"] = utf8(initiator);
    co_await guard(_event(QStringLiteral("connect_outcome_skipped"), fields, QStringLiteral("info"),
                          QStringLiteral("Connection changed while connecting"), metrics));
    co_await guard(_telemetry().endSession(QStringLiteral("superseded"),
                                           disconnect_reason::name(DisconnectReason::userInitiated),
                                           metrics));
  }
  _notice.clear(NoticeReason::userDisconnected);
  _showDisconnected();
}

QCoro::Task<void> VpnState::_stopCanceledConnectEngine(Json fields, FlowGuard guard) {
  const qint64 started = _elapsed();
  try {
    const bool stopped = co_await guard(_backend->stopVPN());
    _log(QStringLiteral("connect cancel native stop returned ") + boolText(stopped) +
         QStringLiteral(" in ") + QString::number(_elapsed() - started) + QStringLiteral("ms"));
  } catch (...) {
    rethrowIfFlowEnded();
    const auto failure = std::current_exception();
    _log(QStringLiteral("connect cancel native stop failed: ") + errorText(failure));
    _exceptionLater(failure, QStringLiteral("connect_cancel_native_stop_failed"), fields);
  }
}
QCoro::Task<void> VpnState::_awaitSessionEnd() {
  if (!_sessionEnded) co_return;
  _log(QStringLiteral("connect() waiting for the previous session to end"));
  // Bounded: a host that never answers the end's last-error read must not hold the connect.
  Completer<void> waited(_ctx.scheduler());
  const auto ended = _sessionEnded;
  SharedTask<void> ending = ended->future();
  detach([](SharedTask<void> ending, Completer<void> waited) -> QCoro::Task<void> {
    co_await ending;
    waited.complete();
  }(ending, waited));
  Timer limit = _ctx.scheduler().after(kStopWaitMs, [waited]() mutable { waited.complete(); });
  SharedTask<void> waiting = waited.future();
  co_await waiting;
}

QCoro::Task<void> VpnState::_ignoreConnectWhileConnected(ConnectResult& result) {
  _log(QStringLiteral("connect() ignored because VPN is already connected"));
  Json fields = Json::object();
  fields["server"] = utf8(selectedServerId());
  fields["method"] = utf8(method());
  fields["network_type"] = utf8(networkType());
  result.end = ConnectResult::End::connected;
  QCoro::Task<void> recording =
      _event(QStringLiteral("connect_ignored_already_connected"), std::move(fields));
  co_await recording;
}

QCoro::Task<bool> VpnState::_endsOnRunningTunnel(ConnectOptions options,
                                                 std::shared_ptr<ConnectResult> result) {
  co_return co_await runFlow(
      _runningTunnelSteps(std::move(options), std::move(result), FlowGuard(aliveToken())), true);
}

QCoro::Task<bool> VpnState::_runningTunnelSteps(ConnectOptions options,
                                                std::shared_ptr<ConnectResult> result,
                                                FlowGuard guard) {
  bool taken = false;
  try {
    taken = co_await guard(_takeRunningTunnel(options));
  } catch (...) {
    rethrowIfFlowEnded();
    result->end = ConnectResult::End::failed;
    result->reason = errorText(std::current_exception());
    co_return true;
  }
  if (!taken) co_return false;
  QCoro::Task<void> ignoring = _ignoreConnectWhileConnected(*result);
  co_await ignoring;
  co_return true;
}

QCoro::Task<bool> VpnState::_takeRunningTunnel(ConnectOptions options) {
  if (!options.restartAfterAttempt) {
    const QString earlier = _savedChoiceDiffers();
    if (earlier.isEmpty()) co_return true;
    co_return co_await runFlow(
        _stopTunnelNotOwn(QStringLiteral("connect"), earlier, FlowGuard(aliveToken())), false);
  }
  co_return co_await runFlow(_takeRunningTunnelSteps(std::move(options), FlowGuard(aliveToken())),
                             false);
}

// A tunnel up without a start of this connect runs the configuration saved last; when that was
// saved for another server, engine or account than the one chosen now, it is not what the user
// asked for. Empty when it is, or when nothing was saved in this run of the app.
QString VpnState::_savedChoiceDiffers() const {
  const auto& saved = _connect->savedChoice();
  if (!saved) return {};
  if (saved->mode != _resolveMode()) return QStringLiteral("saved for engine ") + saved->mode;
  if (saved->serverId != selectedServerId()) {
    return QStringLiteral("saved for server ") + saved->serverId;
  }
  if (saved->subscriptionUrl != subscriptionUrl())
    return QStringLiteral("saved for another account");
  return {};
}

QCoro::Task<bool> VpnState::_stopTunnelNotOwn(QString flow, QString reason, FlowGuard guard) {
  const QString mode = _resolveMode();
  _log(flow + QStringLiteral(": the running tunnel is not its own (") + reason +
       QStringLiteral("); stopping it before starting ") + mode);
  co_await guard(disconnect(DisconnectOptions::bySystem(true)));
  co_return false;
}

QCoro::Task<bool> VpnState::_takeRunningTunnelSteps(ConnectOptions options, FlowGuard guard) {
  const QString mode = _resolveMode();
  // A tunnel that comes back on its own after the restart's stop (the old engine, or the old
  // configuration under the system's on-demand rule) must not pass for the one the restart asked
  // for: only a start since the restart began runs the choice it was made for.
  QString reason;
  if (_connect->lastStartedAttempt() <= *options.restartAfterAttempt) {
    reason = QStringLiteral("started before this restart");
  } else {
    QString engine;
    try {
      QCoro::Task<QString> reading = guard(withTimeout(
          _ctx.scheduler(), _backend->getSharedDefault(QStringLiteral("resolved_mode")),
          reconnect::kNativeStatusReadLimitMs, QStringLiteral("resolved_mode read timed out")));
      engine = (co_await reading).trimmed();
    } catch (...) {
      rethrowIfFlowEnded();
      _log(QStringLiteral("running engine read failed: ") + errorText(std::current_exception()));
    }
    if (engine == mode) co_return true;
    reason = QStringLiteral("engine ") + (engine.isEmpty() ? QStringLiteral("unknown") : engine);
  }
  co_return co_await guard(_stopTunnelNotOwn(QStringLiteral("restart connect"), reason, guard));
}

QCoro::Task<bool> VpnState::_awaitKillSwitchChanges(QString flow) {
  if (!killSwitchChanging()) co_return false;
  _log(flow + QStringLiteral(" waiting for the Kill Switch change to finish"));
  co_await runFlow(
      _drainKillSwitchChanges(flow, _elapsed() + kKillSwitchChangeWaitMs, FlowGuard(aliveToken())));
  co_return true;
}

QCoro::Task<void> VpnState::_drainKillSwitchChanges(QString flow, qint64 deadline,
                                                    FlowGuard guard) {
  // A change asked for while the earlier ones ran is waited for as well.
  while (killSwitchChanging() && _elapsed() < deadline) {
    try {
      co_await guard(withTimeout(_ctx.scheduler(), _protection->drainChanges(),
                                 deadline - _elapsed(),
                                 QStringLiteral("Kill Switch change still running")));
    } catch (...) {
      rethrowIfFlowEnded();
      _log(flow + QStringLiteral(": ") + errorText(std::current_exception()));
      co_return;
    }
  }
}

QCoro::Task<void> VpnState::_supersedeRunningConnect() {
  if (!_connect->connecting() || !_runningConnect || !_connect->connectFinished()) co_return;
  _runningConnect->canceled = true;
  _log(QStringLiteral("waiting for the superseded connect to end"));
  // The connect clears its flags right after completing this; waiters resume on a later turn.
  SharedTask<void> ending = _connect->connectFinished()->future();
  co_await ending;
}

QCoro::Task<void> VpnState::_stopUnansweredStart(const ConnectResult& connected) {
  if (!connected.startUnanswered) co_return;
  _log(QStringLiteral("stopping the start the host did not answer in time"));
  QCoro::Task<void> stopping = disconnect(DisconnectOptions::bySystem());
  co_await stopping;
}

bool VpnState::_lateStartGivenUp() const {
  const auto& start = _connect->lateStart();
  // A connect, a model restart or a kill-switch change decides the tunnel itself.
  if (!start || _connect->connecting() || restartInProgress() || killSwitchChanging()) {
    return false;
  }
  return manualStop() || _epochs->userDisconnectEpoch() != start->userDisconnectEpoch ||
         _resolveMode() != start->mode || selectedServerId() != start->serverId ||
         subscriptionUrl() != start->subscriptionUrl;
}

QCoro::Task<void> VpnState::_stopGivenUpStart() {
  // A stop in flight ends that tunnel as well.
  if (!_lateStartGivenUp() || _connect->stoppingLateStart() || _connect->disconnecting()) {
    co_return;
  }
  co_await runFlow(_stopGivenUpStartSteps(FlowGuard(aliveToken())));
}

QCoro::Task<void> VpnState::_stopGivenUpStartSteps(FlowGuard guard) {
  const int attempt = _connect->lateStart()->attempt;
  _connect->setStoppingLateStart(true);
  _log(
      QStringLiteral("stopping what a start that ended without a tunnel may bring up: the user "
                     "chose otherwise since"));
  bool stopped = false;
  try {
    stopped = co_await guard(_backend->stopVPN());
  } catch (...) {
    rethrowIfFlowEnded();
    _log(QStringLiteral("stop of the given-up start failed: ") +
         errorText(std::current_exception()));
  }
  _log(QStringLiteral("stop of the given-up start returned ") + boolText(stopped));
  // A newer connect owns the tunnel now.
  const auto& start = _connect->lateStart();
  if (!start || start->attempt != attempt) co_return;
  _connect->setStoppingLateStart(false);
  if (stopped) co_return;
  // What the host runs is shown as it is rather than hidden behind "Disconnected".
  _connect->forgetLateStart();
  QCoro::Task<void> refreshing = refreshStatus();
  co_await refreshing;
}

QCoro::Task<void> VpnState::_connectFailureSteps(ConnectRun& run, std::exception_ptr failure,
                                                 FlowGuard guard) {
  // The model may be gone by the time the attempt failed: then nobody is told.
  guard.check();
  const bool superseded = isConnectSuperseded(failure);
  // A connect that noticed the newer choice itself (while obtaining its document) is reported as
  // superseded below; only the user's Off or a cancel it has not noticed end it here.
  if (!superseded || run.intent->switchedOffSince(*_epochs)) {
    co_await guard(_endIfConnectCanceled(run, run.phase, engineMayRun(run.phase)));
  }
  const QString text = errorText(failure);
  _log(QStringLiteral("connect failed at phase=") + run.phase + QStringLiteral(": ") + text);
  // No stack traces in this build; the failure's kind is what identifies it.
  _log(QStringLiteral("connect failed stack: ") + errorTypeName(failure));

  // A failed startup proof is classified by what made it fail.
  const auto egressFailure = _startupEgressFailureOf(failure);
  const std::exception_ptr cause = egressFailure ? egressFailure->cause() : failure;
  const DisconnectReason reason = disconnect_reason::classify(errorText(cause));
  Json metrics = Json::object();
  metrics["elapsed_ms"] = _elapsed() - run.startedElapsed;
  if (superseded) {
    co_await guard(_recordConnectSkipped(run, text, metrics));
  } else {
    co_await guard(_recordConnectFailed(run, failure, cause, metrics, guard));
  }
  const QString outcome = superseded ? QStringLiteral("superseded") : QStringLiteral("failed");
  co_await guard(_telemetry().endSession(outcome, disconnect_reason::name(reason), metrics));
  _flushTelemetryLater(superseded ? QStringLiteral("connect_outcome_skipped")
                                  : QStringLiteral("connect_failed"));
  // The host answered that the start failed, yet reports a tunnel up or coming up (one its
  // on-demand rule brought back, left running as it was when the start could not save): nothing
  // shows that tunnel nor knows what it runs, so it is stopped; with the kill switch on, the host
  // holds it instead. A start the host did not answer keeps its own rule (its late tunnel is
  // taken while the choice stands).
  const bool startRefused =
      isStartPhase(run.phase) && !superseded && !isA<TimeoutException>(failure);
  if (startRefused && (_tunnel->hostReportedCode() == tunnel_status::connecting ||
                       _tunnel->hostReportedCode() == tunnel_status::connected)) {
    co_await guard(_stopTunnelOfRefusedStart());
  }
  _notice.show(text, NoticeReason::connectFailed);
  _tunnel->showCode(tunnel_status::disconnected);
  notifyListeners();
}

QCoro::Task<void> VpnState::_recordConnectSkipped(const ConnectRun& run, QString text,
                                                  Json metrics) {
  Json fields = Json::object();
  fields["initiator"] = utf8(run.initiator);
  fields["connect_phase"] = utf8(run.phase);
  fields["server"] = utf8(selectedServerId());
  fields["method"] = utf8(method());
  fields["network_type"] = utf8(networkType());
  QCoro::Task<void> recording = _event(QStringLiteral("connect_outcome_skipped"), std::move(fields),
                                       QStringLiteral("info"), text, metrics);
  co_await recording;
}

QCoro::Task<void> VpnState::_recordConnectFailed(const ConnectRun& run, std::exception_ptr failure,
                                                 std::exception_ptr cause, Json metrics,
                                                 FlowGuard guard) {
  const QString text = errorText(failure);
  const DisconnectReason reason = disconnect_reason::classify(errorText(cause));
  QString tail;
  try {
    tail = co_await guard(withTimeout(_ctx.scheduler(), _backend->getDebugLogTail(8192), 2000,
                                      QStringLiteral("getDebugLogTail timed out")));
  } catch (...) {
    rethrowIfFlowEnded();
    tail = QStringLiteral("(native log unavailable: ") + errorText(std::current_exception()) +
           QStringLiteral(")");
  }
  Json fields = Json::object();
  fields["phase"] = utf8(remoteConnectPhase(run.phase));
  fields["reason"] = utf8(disconnect_reason::code(reason));
  fields["error_type"] = utf8(connectErrorType(cause));
  fields["initiator"] = utf8(run.initiator);
  fields["disconnect_reason"] = utf8(disconnect_reason::name(reason));
  fields["connect_phase"] = utf8(run.phase);
  fields["server"] = utf8(selectedServerId());
  fields["method"] = utf8(method());
  fields["network_type"] = utf8(networkType());
  if (!tail.isEmpty()) fields["native_log_tail"] = utf8(tail);
  co_await guard(_event(QStringLiteral("connect_failed"), std::move(fields),
                        QStringLiteral("error"), text, metrics));
  Json exceptionFields = Json::object();
  exceptionFields["connect_phase"] = utf8(run.phase);
  exceptionFields["server"] = utf8(selectedServerId());
  exceptionFields["method"] = utf8(method());
  exceptionFields["network_type"] = utf8(networkType());
  _exceptionLater(failure, QStringLiteral("connect_exception"), std::move(exceptionFields));
}
QCoro::Task<void> VpnState::_stopTunnelOfRefusedStart() {
  co_await runFlow(_stopTunnelOfRefusedStartSteps(FlowGuard(aliveToken())));
}

QCoro::Task<void> VpnState::_stopTunnelOfRefusedStartSteps(FlowGuard guard) {
  // The model's own stop: the status handler takes it as expected, and the start's failure stays
  // the error shown.
  _proof->markSelfStop(_epochs->connectAttemptId());
  _log(QStringLiteral("stopping the tunnel the host reports up after refusing the start"));
  try {
    const bool stopped = co_await guard(_backend->stopVPN());
    _log(QStringLiteral("stop of the refused start's tunnel returned ") + boolText(stopped));
  } catch (...) {
    rethrowIfFlowEnded();
    _log(QStringLiteral("stop of the refused start's tunnel failed: ") +
         errorText(std::current_exception()));
  }
}

// -----------------------------------------------------------------------------------------------
// disconnect

QCoro::Task<void> VpnState::disconnect(DisconnectOptions options) {
  if (_disposed) co_return;
  const FlowGuard guard(aliveToken());
  if (_connect->disconnecting()) {
    co_await runFlow(_joinInflightDisconnect(options, guard));
    co_return;
  }

  const bool wasConnected = isConnected();
  _log(QStringLiteral("disconnect() — was connected=") + boolText(wasConnected));
  auto signal = std::make_shared<Completer<void>>(_ctx.scheduler());
  _connect->beginDisconnect(signal, options.userInitiated, _tunnel->stoppedReports());

  std::exception_ptr failure;
  try {
    QCoro::Task<void> stopping = _runDisconnect(options, wasConnected);
    co_await stopping;
  } catch (...) {
    failure = std::current_exception();
  }
  // As for a connect: no step of a gone model is called (the stop's await is not guarded, so
  // that its joiners are always released).
  if (failure && guard.alive()) co_await runFlow(_reportDisconnectFailure(failure, guard));
  // Joiners resume even when the model went away; they check it themselves.
  signal->complete();
  if (guard.alive()) co_await runFlow(_endDisconnect(options, signal, failure, guard));
}

QCoro::Task<void> VpnState::_joinInflightDisconnect(DisconnectOptions options, FlowGuard guard) {
  const bool joinedUserStop = _connect->inflightDisconnectUserInitiated();
  const quint64 stoppedReportsBefore = _connect->inflightDisconnectStoppedReports();
  SharedTask<void> joined = _connect->inflightDisconnect()->future();
  if (options.userInitiated) {
    _markUserDisconnect();
    co_await guard(_connect->manualStopWritten());
  }
  // The model's own stop (or the user's, sent after an On cleared the off) was sent while the
  // manual stop was off, so with the kill switch on the host only paused the tunnel in blocking.
  // Now that "manual_stop" is persisted, ask again so the host stops it for real, at once: the
  // model's stop may wait long for a tunnel that a connect brought back meanwhile, and a
  // kill-switch change that comes before the user's stop reaches the host would take the tunnel
  // over.
  if (options.userInitiated && !joinedUserStop) {
    _log(QStringLiteral(
        "disconnect: joined a stop sent without the user's off; stopping for the user"));
    const qint64 started = _elapsed();
    const bool stopped = co_await guard(_backend->stopVPN());
    _log(QStringLiteral("disconnect: stopVPN returned ") + boolText(stopped) +
         QStringLiteral(" in ") + QString::number(_elapsed() - started) + QStringLiteral("ms"));
  }
  co_await guard(std::move(joined));
  // As for a stop of its own: a tunnel the host brought back by itself after it reported the
  // joined stop does not fail a restart's stop.
  if (options.requireNativeStop && statusCode() != tunnel_status::disconnected &&
      !_tunnelBackSinceStop(stoppedReportsBefore)) {
    throw StateError(
        QStringLiteral("Native VPN did not report stopped before reconnect (statusCode=") +
        QString::number(statusCode()) + QStringLiteral(")"));
  }
}

QCoro::Task<void> VpnState::_reportDisconnectFailure(std::exception_ptr failure, FlowGuard guard) {
  // The model may be gone by the time the stop failed: then nobody is told.
  guard.check();
  const QString text = errorText(failure);
  co_await guard(
      _event(QStringLiteral("disconnect_failed"), _baseFields(), QStringLiteral("error"), text));
  co_await guard(_telemetry().captureException(failure, QStringLiteral("disconnect_failed")));
  _notice.show(text, NoticeReason::disconnectFailed);
  notifyListeners();
}

QCoro::Task<void> VpnState::_endDisconnect(DisconnectOptions options,
                                           std::shared_ptr<Completer<void>> signal,
                                           std::exception_ptr failure, FlowGuard guard) {
  // The model may be gone by now: no step of it may even be called then.
  guard.check();
  if (_connect->endDisconnect(signal)) _tunnel->clearStoppingFromConnected();
  if (manualStop() && !_disposed) co_await guard(refreshProtection(true));
  if (failure && options.requireNativeStop) std::rethrow_exception(failure);
}

// Steps 3 to 9 of disconnect; throws what the caller reports.
QCoro::Task<void> VpnState::_runDisconnect(DisconnectOptions options, bool wasConnected) {
  co_await runFlow(_disconnectSteps(options, wasConnected, FlowGuard(aliveToken())));
}

QCoro::Task<void> VpnState::_disconnectSteps(DisconnectOptions options, bool wasConnected,
                                             FlowGuard guard) {
  co_await guard(_announceDisconnect(options, wasConnected, guard));
  const qint64 started = _elapsed();
  const quint64 stoppedReportsBefore = _tunnel->stoppedReports();
  const bool stopped = co_await guard(_askHostToStop(options, guard));
  _log(QStringLiteral("disconnect: stopVPN returned ") + boolText(stopped) +
       QStringLiteral(" in ") + QString::number(_elapsed() - started) + QStringLiteral("ms"));
  if (options.requireNativeStop && !stopped) co_await guard(_failNativeStop(started));

  // The host reported the tunnel stopped and then brought one up again by itself before this
  // stop looked: the tunnel this stop was asked to end is gone, and the one up now is not it.
  const auto upAgainAfterTheStop = [&] {
    return options.requireNativeStop && _tunnelBackSinceStop(stoppedReportsBefore);
  };
  if (statusCode() != tunnel_status::disconnected && !upAgainAfterTheStop()) {
    co_await guard(_waitForStoppedStatus(kStopWaitMs));
  }
  if (upAgainAfterTheStop()) {
    _log(QStringLiteral("disconnect: the host stopped the tunnel and it came back by itself "
                        "(statusCode=") +
         QString::number(statusCode()) + QStringLiteral(")"));
    // The connected-since mark is the returned tunnel's own now: it stays.
    _flushTelemetryLater(QStringLiteral("disconnect"));
    co_return;
  }
  if (statusCode() != tunnel_status::disconnected) _forceDisconnectedState(options, started);
  _tunnel->clearConnected();
  _flushTelemetryLater(QStringLiteral("disconnect"));
}

QCoro::Task<void> VpnState::_announceDisconnect(DisconnectOptions options, bool wasConnected,
                                                FlowGuard guard) {
  if (options.userInitiated) {
    _markUserDisconnect();
    // The shared "manual_stop" must read "true" before the host is asked to stop.
    co_await guard(_connect->manualStopWritten());
  } else {
    _cancelAutoReconnect();
  }
  _notice.clear(NoticeReason::userDisconnected);
  Json fields = Json::object();
  fields["was_connected"] = wasConnected;
  fields["server"] = utf8(selectedServerId());
  fields["method"] = utf8(method());
  fields["network_type"] = utf8(networkType());
  co_await guard(_event(QStringLiteral("disconnect_requested"), std::move(fields)));
}

// Asks the host to stop; once more after a kill-switch change it refused the stop for.
QCoro::Task<bool> VpnState::_askHostToStop(DisconnectOptions options, FlowGuard guard) {
  // An On that came since the user's Off has cleared the off the host reads: an Off that joins
  // this stop then asks the host again, once it has written the off back.
  const auto noteOffCleared = [&] {
    if (options.userInitiated && !manualStop()) _connect->markInflightStopSentWithoutOff();
  };
  noteOffCleared();
  QCoro::Task<bool> stopping =
      options.requireNativeStop ? _backend->forceStopVPN() : _backend->stopVPN();
  bool stopped = co_await guard(std::move(stopping));
  if (!stopped && (options.userInitiated || options.requireNativeStop) && killSwitchChanging()) {
    // The host refuses a stop while a kill-switch change runs: once the change has ended, the
    // stop is asked again (a restart's too, or it would fail on a change it could wait out).
    co_await guard(_awaitKillSwitchChanges(QStringLiteral("disconnect()")));
    noteOffCleared();
    QCoro::Task<bool> again =
        options.requireNativeStop ? _backend->forceStopVPN() : _backend->stopVPN();
    stopped = co_await guard(std::move(again));
  }
  co_return stopped;
}

QCoro::Task<void> VpnState::_failNativeStop(qint64 started) {
  Json fields = Json::object();
  fields["server"] = utf8(selectedServerId());
  fields["method"] = utf8(method());
  fields["status_code"] = statusCode();
  fields["network_type"] = utf8(networkType());
  Json metrics = Json::object();
  metrics["wait_ms"] = _elapsed() - started;
  QCoro::Task<void> recording = _event(
      QStringLiteral("disconnect_native_stop_failed"), std::move(fields), QStringLiteral("error"),
      QStringLiteral("Native stopVPN returned false before reconnect"), std::move(metrics));
  co_await recording;
  throw StateError(QStringLiteral("Native VPN stop failed before reconnect"));
}

// The host still reports the tunnel after the wait: it is shown stopped (a restart's stop fails).
void VpnState::_forceDisconnectedState(const DisconnectOptions& options, qint64 started) {
  const qint64 waited = _elapsed() - started;
  _log(QStringLiteral("disconnect: VPN still statusCode=") + QString::number(statusCode()) +
       QStringLiteral(" after ") + QString::number(waited) + QStringLiteral("ms — forcing state"));
  Json fields = Json::object();
  fields["final_status_code"] = statusCode();
  fields["server"] = utf8(selectedServerId());
  fields["method"] = utf8(method());
  Json metrics = Json::object();
  metrics["wait_ms"] = waited;
  _eventLater(QStringLiteral("disconnect_timeout"), std::move(fields), QStringLiteral("warning"),
              QString(), std::move(metrics));
  if (options.requireNativeStop) {
    throw StateError(
        QStringLiteral("Native VPN did not report stopped before reconnect (statusCode=") +
        QString::number(statusCode()) + QStringLiteral(")"));
  }
  _showDisconnected();
}
bool VpnState::_tunnelBackSinceStop(quint64 stoppedReportsBefore) const {
  return _tunnel->stoppedReports() != stoppedReportsBefore &&
         statusCode() != tunnel_status::disconnected;
}

// Until a status event with code 0 arrives, `limitMs` pass or the model ends. The status
// handler, subscribed first, has already applied the event when this wakes up.
QCoro::Task<void> VpnState::_waitForStoppedStatus(qint64 limitMs) {
  Completer<void> stopped(_ctx.scheduler());
  StreamSubscription subscription =
      _backend->onStatusChanged().listen([stopped](const QVariantMap& event) mutable {
        const auto parsed = parseStatusEvent(event);
        if (parsed && parsed->code == tunnel_status::disconnected) stopped.complete();
      });
  // A stopped event already on its way when this listener arrived reaches only the status
  // handler; it has been applied by the time this posted check runs.
  _ctx.scheduler().post([this, alive = aliveToken(), stopped]() mutable {
    if (alive && statusCode() == tunnel_status::disconnected) stopped.complete();
  });
  Timer limit = _ctx.scheduler().after(limitMs, [stopped]() mutable { stopped.complete(); });
  _tunnel->awaitStopped(stopped);
  const FlowGuard guard(aliveToken());
  SharedTask<void> waiting = stopped.future();
  co_await waiting;
  limit.cancel();
  subscription.cancel();
  // The settled waits belong to the model: a model gone took them with it.
  guard.check();
  _tunnel->dropSettledWaits();
}

// -----------------------------------------------------------------------------------------------
// User disconnect and manual stop

void VpnState::_markUserDisconnect() {
  _finishGateEpisode(model_names::kSessionEnded);
  _connect->markUserDisconnectRequested();
  _epochs->markUserDisconnect();
  _health->cancelNetworkChangeVerify();
  _cancelAutoReconnect();
  _liveApply->cancelForUserStop();
  _setManualStop(true);
}

bool VpnState::manualStop() const { return _connect->manualStop(); }

void VpnState::_setManualStop(bool value) {
  _connect->setManualStop(value);
  auto alive = aliveToken();
  // Writes happen one after another in call order, so the last value set is the one stored.
  detach(_connect->writeManualStop([this, alive, value]() -> QCoro::Task<void> {
    if (!alive) return []() -> QCoro::Task<void> { co_return; }();
    return _persistManualStop(value);
  }));
  _protection->supersedeReads();
  if (value) {
    _resetProtectionToUnconfirmed(killSwitch());
    notifyListeners();
  }
}

QCoro::Task<void> VpnState::_persistManualStop(bool value) {
  co_await runFlow(_persistManualStopSteps(value, FlowGuard(aliveToken())));
}

QCoro::Task<void> VpnState::_persistManualStopSteps(bool value, FlowGuard guard) {
  try {
    co_await guard(_prefs->setBool(model_names::kManualStopKey, value));
    co_await guard(_backend->setSharedDefault(model_names::kManualStopKey, boolText(value)));
  } catch (...) {
    rethrowIfFlowEnded();
    const auto failure = std::current_exception();
    _log(QStringLiteral("manual_stop persist failed: ") + errorText(failure));
    _exceptionLater(failure, QStringLiteral("manual_stop_persist_failed"));
  }
}

}  // namespace kivo
