#pragma once
// VpnState: the application library's one connection and settings model. It keeps the user's
// settings, the tunnel status as the host reports it, the protection state, the server catalog,
// the account and the timers of its background work, and drives the host through VpnBackend.
// Screens hold the one instance and rebuild whenever it notifies.
//
// The members are defined in several files by concern: vpn_state.cpp (construction, init,
// dispose, the end of open waits, the telemetry base fields and the session key),
// vpn_state_connect.cpp (connect, disconnect, manual stop), vpn_state_status.cpp (host status
// tracking), vpn_state_helpers.cpp (the settings fingerprint, the shared settings mirror, remote
// settings, the one-time default reset) and one file per later concern (protection, egress
// proof, selection and auto-reconnect in vpn_state_reconnect.cpp, health, stall repair, live
// apply, catalog, account, update, settings). The log sink and the telemetry calls are inline
// here and forward to the model's context.

#include <QCoro/QCoroTask>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>
#include <exception>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "app/models/server.h"
#include "app/services/update/app_update.h"
#include "app/services/vpn_backend.h"
#include "app/services/vpn_protection.h"
#include "app/state/app_update_check.h"
#include "app/state/built_settings.h"
#include "app/state/catalog/server_ids.h"
#include "app/state/flow_guard.h"
#include "app/state/model/model_context.h"
#include "app/state/model/session_key.h"
#include "app/state/model/user_notice.h"
#include "engine/async/change_notifier.h"
#include "engine/async/scheduler.h"
#include "engine/async/stream.h"
#include "engine/async/tasks.h"
#include "engine/async/worker.h"
#include "engine/errors.h"

namespace kivo {

class AppUpdateTracker;
class ConnectState;
class DiagnosticsService;
class FlowGuard;
class AccountState;
class AccountToken;
class AutoReconnect;
class HealthSignals;
class Intent;
class LiveApplyState;
class PluginRegistry;
class PreferencesStore;
struct StoreHealth;
class ProtectionTracker;
class RoutingSettings;
class Selection;
class ServerCatalog;
class SessionEpochs;
class SettingsPush;
class StallRepairState;
class StartupProofState;
class SubscriptionService;
class TunnelStatus;
class TelemetryService;
class UrlOpener;
struct GateEpisode;
// Defined by the egress proof and the update controller; only held here.
class EgressProbeTransport;
struct AppInstallInfo;
namespace catalog {
struct CatalogUpdate;
struct MethodsUpdate;
struct SelectionFallback;
}  // namespace catalog

// What VpnState works with. Empty members take the production values noted.
struct VpnStateDependencies {
  // The channel client: a SingboxService on the engine's library end of the messenger, which only
  // the library's entry point has. Required: a null backend fails the constructor.
  std::shared_ptr<VpnBackend> backend;
  // Null: the preferences file at its default path.
  std::shared_ptr<PreferencesStore> preferences;
  // Null: Scheduler::main().
  Scheduler* scheduler = nullptr;
  // Null: TelemetryService::instance() as it is when the model is made.
  TelemetryService* telemetry = nullptr;
  // Null: a new SubscriptionService.
  std::shared_ptr<SubscriptionService> subscriptionService;
  // Null: a new DiagnosticsService on the model's preferences and scheduler.
  std::shared_ptr<DiagnosticsService> diagnostics;
  // Null: HTTPS probes over HttpClient (HttpEgressProbeTransport), made with the model.
  std::shared_ptr<EgressProbeTransport> probeTransport;
  // Null: the desktop's URL opener.
  std::shared_ptr<UrlOpener> urlOpener;
  // Empty: loadAppInstallInfo with the model's scheduler and telemetry.
  std::function<QCoro::Task<AppInstallInfo>()> installInfoLoader;
  // Null: the system's secure random source. Used for the jitter of retries.
  std::function<quint32()> random;
  // Builds the engine configurations off the UI thread. Empty: on the model's own thread (tests
  // on virtual time); the engine's values: the thread pool.
  Worker worker;
};

// Options of VpnState::connect.
struct VpnConnectOptions {
  // Handed to the startup egress proof (set only by the live apply's restarts).
  bool acceptRouteDown = false;
  // An automatic connect: start at login, auto-reconnect, the model's own restarts.
  bool autoReconnect = false;
  // Lets a connect run while the tunnel is connected (configuration reload).
  bool reloadInPlace = false;
  // Set for the connect of a model restart (a switch, a stall repair, a live apply), which
  // stopped the tunnel to run another: the latest connect attempt when the restart began. A
  // tunnel found up is then the restart's own only when a later attempt started it and the host
  // reports the engine this connect asks for; any other is stopped and this connect starts its
  // own.
  std::optional<int> restartAfterAttempt;

  static VpnConnectOptions automatic() {
    VpnConnectOptions options;
    options.autoReconnect = true;
    return options;
  }
  static VpnConnectOptions forRestart(int latestAttempt) {
    VpnConnectOptions options = automatic();
    options.restartAfterAttempt = latestAttempt;
    return options;
  }
};

// Options of VpnState::disconnect.
struct VpnDisconnectOptions {
  // Fail when the host does not really stop (used before a reconnect). A tunnel the host brought
  // up again by itself after it reported the stop does not fail it: the reconnect that follows
  // takes no tunnel started before it.
  bool requireNativeStop = false;
  // False for the model's own stops.
  bool userInitiated = true;

  static VpnDisconnectOptions bySystem(bool requireNativeStop = false) {
    VpnDisconnectOptions options;
    options.userInitiated = false;
    options.requireNativeStop = requireNativeStop;
    return options;
  }
};

class VpnState : public ChangeNotifier {
 public:
  using Json = nlohmann::ordered_json;

  using Dependencies = VpnStateDependencies;
  using ConnectOptions = VpnConnectOptions;
  using DisconnectOptions = VpnDisconnectOptions;

  // The engine's values: its scheduler, the preferences and URL-opener plug-ins.
  static Dependencies engineDependencies(PluginRegistry& plugins);

  // The result of the startup egress proof.
  enum class StartupProof { superseded, verified, guardPending, none };

  // The values that tie a protection read or a repair to one session; compared by value.
  using SessionKey = kivo::SessionKey;

  // One closure of the protection gate while connected.
  using GateEpisode = kivo::GateEpisode;

  // The routing settings an engine was built with (parsed from the settings fingerprint).
  using BuiltSettings = kivo::BuiltSettings;

  static constexpr int kStartupEgressProbeAttempts = 4;
  static constexpr qint64 kTrafficNotifyIntervalMs = 500;
  static constexpr qint64 kStopWaitMs = 10'000;
  static constexpr qint64 kStaleSessionPingMs = 3'000;
  static constexpr qint64 kSharedReadLimitMs = 1'500;
  static constexpr qint64 kSubscriptionFetchLimitMs = 20'000;
  static constexpr qint64 kLastErrorDelayMs = 1'000;
  static constexpr qint64 kSettingsPushDelayMs = 2'000;

  explicit VpnState(Dependencies dependencies = {});
  ~VpnState() override;

  // ---------------------------------------------------------------------------------------------
  // Start-up and lifetime

  // Loads the settings, subscribes to the host's events, reconciles with the host and, when the
  // user wants it, connects. A second call after success returns at once.
  QCoro::Task<void> init();
  // Cancels every timer and subscription and stops notifying. Suspended work gives up at its
  // next step.
  void dispose() override;
  void setError(const QString& text);

  // ---------------------------------------------------------------------------------------------
  // Public state (read by the screens; the diagnostics screen tells whether it is shown)

  const QString& status() const;
  int statusCode() const;
  const QString& upSpeed() const;
  const QString& downSpeed() const;
  const QString& selectedServerId() const;
  bool killSwitch() const;
  bool killSwitchChanging() const;
  const VpnProtectionSnapshot& protection() const;
  bool ruBypass() const;
  bool aiBypass() const;
  const QStringList& bypassDomains() const;
  bool adBlock() const;
  bool menuBarEnabled() const;
  const QString& appLanguage() const;
  bool startOnStartup() const;
  bool debugLogging() const;
  const QString& bypassMethod() const;
  bool restartInProgress() const;
  const QString& subscriptionUrl() const;
  const QString& userName() const;
  const std::optional<QString>& error() const { return _notice.text(); }
  NoticeReason errorReason() const { return _notice.reason(); }
  const QMap<QString, int>& latencies() const;
  bool activating() const;
  const std::optional<QString>& activationError() const;
  const std::optional<QString>& pendingActivationCode() const;
  bool initialized() const { return _initialized; }
  // What is wrong with the preferences file, for the screens' notice (preferences_health.cpp).
  StoreHealth preferencesHealth() const;
  const QString& networkType() const;
  // Engine method of the current or last session: "vless_reality" or "xhttp".
  const QString& method() const;
  bool isReasserting() const;
  // Connected and not reasserting: the tunnel carries the user's traffic.
  bool isConnected() const;
  bool autoReconnectPending() const;
  bool manualStop() const;
  bool blockProlonged() const;
  bool diagnosticsVisible() const { return _diagnosticsVisible; }
  // Set by the diagnostics screen as it opens and closes; no notification.
  void setDiagnosticsVisible(bool visible) { _diagnosticsVisible = visible; }
  // The figures of the current session and the session history; never null.
  const std::shared_ptr<DiagnosticsService>& diagnostics() const { return _diagnostics; }

  // ---------------------------------------------------------------------------------------------
  // Getters

  // An account is active when its subscription address is neither empty nor the built-in one.
  bool isActivated() const;
  static bool isAcceptableSubscriptionUrl(const QString& url);
  QStringList availableMethods() const;
  Server selectedServer() const;
  std::vector<Server> selectableServersForCurrentMethod() const;
  // Moves whenever the list above is replaced (a new catalog, a restored one, a build that put
  // the previous one back): a view of the list reads it again only when this moved.
  quint64 serversRevision() const;
  QString protectionSummary() const;
  bool vpnRouteDown() const;
  bool anyBypassOn() const;
  bool appUpdateRequired() const;
  bool showAppUpdatePrompt() const;
  // The update decision while an account is active, else the none decision.
  AppUpdateDecision appUpdate() const;

  // ---------------------------------------------------------------------------------------------
  // Operations of the screens

  // Never fails to its caller: a failure ends as `error` and "Disconnected".
  QCoro::Task<void> connect(ConnectOptions options = {});
  // Fails only with `requireNativeStop` when the host does not stop.
  QCoro::Task<void> disconnect(DisconnectOptions options = {});
  QCoro::Task<void> refreshStatus();
  QCoro::Task<void> refreshProtection(bool force = false);
  QCoro::Task<void> setKillSwitch(bool enabled);
  QCoro::Task<void> openProtectionSettings();
  QCoro::Task<void> verifyTunnelOnResume();
  QCoro::Task<void> selectServer(QString serverId);
  QCoro::Task<void> switchMethod(QString method);
  QCoro::Task<void> setRuBypass(bool enabled);
  QCoro::Task<void> setAiBypass(bool enabled);
  QCoro::Task<void> setAdBlock(bool enabled);
  QCoro::Task<bool> addBypassDomain(QString domain);
  QCoro::Task<void> removeBypassDomain(QString domain);
  QCoro::Task<void> activateWithCode(QString code);
  QCoro::Task<void> setSubscriptionUrl(QString url);
  QCoro::Task<void> resolvePendingActivation(bool confirm);
  QCoro::Task<void> setLanguage(QString code);
  QCoro::Task<void> setStartOnStartup(bool enabled);
  QCoro::Task<void> setMenuBarEnabled(bool enabled);
  QCoro::Task<void> setDebugLogging(bool enabled);
  QCoro::Task<void> restoreSettingsFromServer();
  // Fetches the second-version subscription again for a newer policy: one check at a time, at
  // most one every 15 s, and an answer within 20 s.
  QCoro::Task<AppUpdateCheckResult> checkForAppUpdate();
  void maybeRefreshAppUpdatePolicyOnResume();
  void _recomputeAppUpdate(bool live = false, bool notify = true);
  void recordAppUpdateAction(const QString& action);
  void recordAppUpdatePromptShown();
  QCoro::Task<void> dismissAppUpdatePrompt();
  QCoro::Task<bool> openAppUpdateUrl();
  QCoro::Task<bool> openSupportUrl();

  // ---------------------------------------------------------------------------------------------
  // Protection and the startup egress proof: the proof's failure (vpn_state_egress.cpp), how a
  // guard wait ended, and the timings

  // The tunnel started but the proof failed: no probe got through, or the guard never forwarded
  // or asked for the user's approval. Its text is "<engine> tunnel started, but the internet
  // probe failed: " + the cause's text.
  class StartupEgressFailure : public Error {
   public:
    StartupEgressFailure(QString engine, std::exception_ptr cause, bool exitFailureEligible,
                         bool retryable, bool nativeProbeFailure,
                         std::function<bool()> sameSession);
    QString typeName() const override { return QStringLiteral("_StartupEgressFailure"); }
    const QString& engine() const { return engine_; }
    std::exception_ptr cause() const { return cause_; }
    // Counts against the exit server.
    bool exitFailureEligible() const { return exitFailureEligible_; }
    // The connect's failure path may schedule an auto-reconnect.
    bool retryable() const { return retryable_; }
    // Rests on the guard's own failed probes.
    bool nativeProbeFailure() const { return nativeProbeFailure_; }
    // Whether the failed session is still the current one; empty when the failure needs no such
    // confirmation.
    const std::function<bool()>& sameSession() const { return sameSession_; }

   private:
    QString engine_;
    std::exception_ptr cause_;
    bool exitFailureEligible_;
    bool retryable_;
    bool nativeProbeFailure_;
    std::function<bool()> sameSession_;
  };

  enum class GuardWaitOutcome { opened, closed, readFailed, superseded, stopped };

  static constexpr qint64 kProtectionReadLimitMs = 5'000;
  static constexpr qint64 kBlockProlongedMs = 60'000;
  static constexpr qint64 kStartupProtectionBudgetMs = 20'000;
  static constexpr qint64 kStartupProtectionExtendedBudgetMs = 52'000;
  static constexpr qint64 kStartupProtectionPollMs = 500;
  static constexpr qint64 kStartupEgressProbePauseMs = 2'000;

  // ---------------------------------------------------------------------------------------------
  // Health and stall repair: how a stall check's protection wait ended, and the timings

  // How the guard stood when a stall check's protection wait ended.
  enum class StallProtectionReadiness { forwarding, localRepair, requiresAction, canceled };

  static constexpr qint64 kHealthCheckIntervalMs = 30'000;
  static constexpr qint64 kHealthGraceMs = 15'000;
  static constexpr int kNativeProofMaxSkips = 10;
  static constexpr qint64 kUploadOnlyStallMs = 8'000;
  static constexpr qint64 kStreamOpenFailureWindowMs = 10'000;
  static constexpr qint64 kNetworkChangeVerifyDelayMs = 2'000;
  static constexpr int kNetworkChangeProbeAttempts = 3;
  static constexpr qint64 kStallProtectionBudgetMs = 20'000;
  static constexpr qint64 kStallProtectionPollMs = 500;
  static constexpr qint64 kStallProbePauseMs = 1'000;
  static constexpr int kStallMaxProbes = 4;
  static constexpr qint64 kStallRecoveryMinIntervalMs = 90'000;
  static constexpr qint64 kUpstreamOutageRepairWaitMs = 900'000;
  static constexpr int kMaxNativeHealthDeferrals = 2;
  static constexpr qint64 kNativeHealthDeferralSpanMs = 60'000;
  static constexpr qint64 kStaleStallCheckMs = 300'000;

 private:
  friend class VpnStateTestAccess;

  // The document a connect obtained and where it came from ("cache" or "network").
  struct ObtainedDocument {
    Json document;
    QString source;
  };

  // How a connect that a server or method switch ran came out: connected, failed with `reason`,
  // or superseded (a newer user action, or it ended without a verdict).
  // It is also the handle of the operation that asked for the connect: `canceled` asks the connect
  // to end at its next check, stopping the engine where it may have started.
  struct ConnectResult {
    enum class End { connected, failed, superseded };
    End end = End::superseded;
    QString reason;
    // The attempt id, once the connect has started its attempt.
    int attempt = 0;
    bool canceled = false;
    // It failed because the host did not answer its start in time: that tunnel may still come up.
    bool startUnanswered = false;
  };

  // What one connect attempt carries between its steps.
  struct ConnectRun {
    ConnectOptions options;
    // What the user wanted when the connect was asked for.
    std::shared_ptr<const Intent> intent;
    int attempt = 0;
    QString subscriptionUrl;
    // The account the connect works for: what it stores is stored for that account only.
    std::shared_ptr<const AccountToken> account;
    QString mode;
    // The server the host was asked to start.
    QString serverId;
    QString phase = QStringLiteral("pre_check");
    QString initiator;
    qint64 startedElapsed = 0;
    std::optional<qint64> connectRequestMs;
    // The handle of the operation this connect runs for.
    std::shared_ptr<ConnectResult> handle;
  };

  // connect, telling the caller how it ended; `result` outlives a caller that stops waiting.
  QCoro::Task<void> _connectReporting(ConnectOptions options,
                                      std::shared_ptr<ConnectResult> result);

  // The clock, the telemetry sink and the egress probes; made first, before anything that runs
  // on the scheduler.
  ModelContext _ctx;

  // Log sink: "[VpnState] " lines, also recorded as component logs "vpn_state".
  void _log(const QString& message) { _ctx.log(message); }
  TelemetryService& _telemetry() const { return _ctx.telemetry(); }
  // "server", "method", "network_type".
  Json _baseFields() const;
  // The recording never touches the model, so a caller may await it past the model's end.
  QCoro::Task<void> _event(QString event, Json fields, QString level = QStringLiteral("info"),
                           QString message = {}, Json metrics = {}) {
    return _ctx.event(std::move(event), std::move(fields), std::move(level), std::move(message),
                      std::move(metrics));
  }
  void _eventLater(QString event, Json fields, QString level = QStringLiteral("info"),
                   QString message = {}, Json metrics = {}) {
    _ctx.eventLater(std::move(event), std::move(fields), std::move(level), std::move(message),
                    std::move(metrics));
  }
  void _exceptionLater(std::exception_ptr error, QString event, Json fields = Json::object(),
                       std::optional<QString> message = std::nullopt) {
    _ctx.exceptionLater(std::move(error), std::move(event), std::move(fields), std::move(message));
  }
  void _flushTelemetryLater(const QString& reason) { _ctx.flushLater(reason); }
  // Status "Disconnected", codes 0, not reasserting, notify.
  void _showDisconnected();
  qint64 _now() const { return _ctx.now(); }
  qint64 _elapsed() const { return _ctx.elapsed(); }
  // "xhttp" when the chosen method is "xhttp", else "singbox".
  QString _resolveMode() const;
  SessionKey _sessionKey() const;

  // Start-up (vpn_state.cpp)
  QCoro::Task<bool> _runInit();
  void _subscribeHostStreams();
  QCoro::Task<void> _checkStaleSession(FlowGuard guard);
  QCoro::Task<void> _applyStartOnStartup(FlowGuard guard);
  QCoro::Task<void> _startupConnect(FlowGuard guard);
  QCoro::Task<void> _trackLaunchSettingsRestore(std::shared_ptr<SharedTask<void>> restore);

  // ---------------------------------------------------------------------------------------------
  // The steps of start-up, activation and the settings, catalog and update flows
  // (vpn_state.cpp, vpn_state_account.cpp, vpn_state_settings.cpp, vpn_state_catalog.cpp,
  // vpn_state_update.cpp, vpn_state_helpers.cpp)

  // Start-up (vpn_state.cpp)
  QCoro::Task<bool> _initSteps(FlowGuard guard);
  void _listenForActivationLinks();
  QCoro::Task<void> _restoreAccount(FlowGuard guard);
  void _discardStoredAddress(const QString& storedUrl);
  QCoro::Task<void> _restoreKillSwitchIntent(FlowGuard guard);
  void _restoreSessionPreferences();
  QCoro::Task<void> _restoreSelectedServer(FlowGuard guard);
  QCoro::Task<void> _restoreBypassMethod(FlowGuard guard);
  void _logInitSummary();
  void _startTelemetrySession();
  QCoro::Task<void> _replaceAutoChoices(FlowGuard guard);
  QCoro::Task<void> _readInitialNetworkType(FlowGuard guard);
  QCoro::Task<void> _forgetLaunchRestoreWhenSettled(FlowGuard guard,
                                                    std::shared_ptr<SharedTask<void>> restore);

  // Activation (vpn_state_account.cpp)
  struct NewAccount;
  struct AccountBefore;
  QCoro::Task<bool> _activationSteps(FlowGuard guard, QString code);
  QCoro::Task<NewAccount> _fetchNewAccount(FlowGuard guard, QString code);
  QCoro::Task<void> _switchToNewAccount(FlowGuard guard, const NewAccount& account);
  QCoro::Task<void> _takeOverNewAccount(FlowGuard guard, const NewAccount& account);
  QCoro::Task<void> _restorePreviousAccount(FlowGuard guard, const AccountBefore& before);
  QCoro::Task<void> _restorePreviousAccountPreferences(FlowGuard guard,
                                                       const AccountBefore& before);
  void _completeActivation(const QString& name);
  void _reportActivationFailure(std::exception_ptr failure);
  QCoro::Task<void> _switchSubscriptionUrl(FlowGuard guard, QString url);
  QCoro::Task<bool> _refreshAvailableMethods(FlowGuard guard);
  QCoro::Task<void> _refreshThroughTunnelSteps(FlowGuard guard);

  // Settings sync and setters (vpn_state_settings.cpp)
  QCoro::Task<void> _restoreSettingsSteps(FlowGuard guard);
  QCoro::Task<void> _setLanguageSteps(FlowGuard guard, QString code);
  QCoro::Task<void> _setStartOnStartupSteps(FlowGuard guard, bool enabled);
  QCoro::Task<void> _setMenuBarEnabledSteps(FlowGuard guard, bool enabled);
  QCoro::Task<void> _setDebugLoggingSteps(FlowGuard guard, bool enabled);

  // Mirror, migration, remote settings, debug tail (vpn_state_helpers.cpp)
  QCoro::Task<void> _writeSharedDefaults(FlowGuard guard);
  QCoro::Task<void> _writeNativeLanguage(FlowGuard guard);
  QCoro::Task<bool> _resetLegacyDefaults(FlowGuard guard);
  QCoro::Task<void> _applyRemoteSettingsSteps(FlowGuard guard, const Json& document);
  QCoro::Task<void> _logDebugTail(FlowGuard guard);

  // Catalog and methods (vpn_state_catalog.cpp)
  QCoro::Task<void> _storeServers(FlowGuard guard,
                                  std::optional<catalog::SelectionFallback> fallback,
                                  QString source, AccountToken account);
  QCoro::Task<bool> _restoreServersFromNativeConfig(FlowGuard guard);
  QCoro::Task<void> _adoptAvailableMethods(FlowGuard guard, catalog::MethodsUpdate update);

  // App update (vpn_state_update.cpp)
  QCoro::Task<bool> _openLinkOrReport(FlowGuard guard, QUrl uri, AppUpdateDecision decision);
  QCoro::Task<bool> _checkAppUpdatePolicy(FlowGuard guard,
                                          Completer<AppUpdateCheckResult> completer, bool& success);
  QCoro::Task<void> _storeAppUpdatePref(FlowGuard guard, QCoro::Task<bool> write);

  // Connect and disconnect (vpn_state_connect.cpp)
  QCoro::Task<bool> _runConnectAttempt(ConnectRun& run);
  QCoro::Task<void> _stopTunnelOfRefusedStart();
  QCoro::Task<ObtainedDocument> _obtainSubscriptionDocument(ConnectRun& run, QString url);
  // Whether the user switched off, or a newer action canceled this connect; if so it ends here.
  QCoro::Task<bool> _connectCanceledByUser(const ConnectRun& run, QString label, bool stopEngine);
  // A newer user action takes over: the running connect is asked to end (stopping what it
  // started) and awaited.
  QCoro::Task<void> _supersedeRunningConnect();
  // A switch that failed because the host did not answer its connect's start stops that start
  // before going back: the tunnel must not come up on the choice the switch gave up.
  QCoro::Task<void> _stopUnansweredStart(const ConnectResult& connected);
  // Whether the tunnel a late start (unanswered, or refused after its save) may still bring up is
  // one nobody wants any more: no connect, restart or kill-switch change runs, and since that
  // start the user switched off or chose another method, server or account.
  bool _lateStartGivenUp() const;
  // Stops what a late start the user's newer choice gave up may bring up.
  QCoro::Task<void> _stopGivenUpStart();
  // Until the session that left connected has written its end (bounded): a new session's records
  // must not be mixed with the old one's.
  QCoro::Task<void> _awaitSessionEnd();
  // Until the kill-switch changes asked for so far have ended (bounded by the Off's limit): the
  // host refuses a start or a stop meanwhile, and they decide the kill switch the tunnel starts
  // with. `flow` names the waiting flow in the log. True when it waited.
  QCoro::Task<bool> _awaitKillSwitchChanges(QString flow);
  // A connect asked for while the tunnel is connected: recorded, and answered as connected.
  QCoro::Task<void> _ignoreConnectWhileConnected(ConnectResult& result);
  // Whether the tunnel found up is this connect's to take: any for the user's connect or a
  // reconnect; for a restart's, only one that runs what it asks for (see `restartAfterAttempt`).
  // Otherwise that tunnel is stopped (throws when the host does not stop it) and the answer is
  // false: the connect starts its own.
  QCoro::Task<bool> _takeRunningTunnel(ConnectOptions options);
  // A tunnel found up where a connect would start: taken as its own (the connect is answered as
  // connected) or stopped, and the connect starts its own. True when the connect ends here: the
  // tunnel was taken, or its stop failed (`result` says why).
  QCoro::Task<bool> _endsOnRunningTunnel(ConnectOptions options,
                                         std::shared_ptr<ConnectResult> result);
  QCoro::Task<void> _runDisconnect(DisconnectOptions options, bool wasConnected);
  QCoro::Task<void> _waitForStoppedStatus(qint64 limitMs);
  // The host has reported the tunnel stopped since `stoppedReportsBefore` was read, and a tunnel
  // is up again: one the host brought back by itself (its on-demand rule), not the one stopped.
  // A restart's stop has then done its part; the restart's connect takes no tunnel started
  // before it, but stops it and starts its own.
  bool _tunnelBackSinceStop(quint64 stoppedReportsBefore) const;
  void _markUserDisconnect();
  void _setManualStop(bool value);
  QCoro::Task<void> _persistManualStop(bool value);

  // The steps of a connect (vpn_state_connect.cpp)
  bool _connectAllowed(const ConnectOptions& options, ConnectResult& result);
  // Ends the connect as failed for `reason`.
  [[noreturn]] static void _endConnectFailed(ConnectResult& result, QString reason);
  QCoro::Task<bool> _readyToConnect(ConnectOptions options, std::shared_ptr<ConnectResult> result,
                                    Intent intent, FlowGuard guard);
  QCoro::Task<void> _awaitOtherConnects(ConnectOptions options,
                                        std::shared_ptr<ConnectResult> result, Intent intent,
                                        FlowGuard guard);
  QCoro::Task<void> _joinRunningConnect(ConnectOptions options,
                                        std::shared_ptr<ConnectResult> result, FlowGuard guard);
  QCoro::Task<void> _awaitRunningStartOutcome(std::shared_ptr<ConnectResult> result,
                                              FlowGuard guard);
  QCoro::Task<void> _endIfRunningTunnelTaken(ConnectOptions options,
                                             std::shared_ptr<ConnectResult> result);
  QCoro::Task<void> _awaitInflightDisconnect(ConnectOptions options,
                                             std::shared_ptr<ConnectResult> result, Intent intent);
  QCoro::Task<void> _runConnect(ConnectOptions options, std::shared_ptr<ConnectResult> result,
                                Intent intent);
  ConnectRun _beginConnectRun(const ConnectOptions& options, std::shared_ptr<ConnectResult> result,
                              const Intent& intent);
  QCoro::Task<void> _attemptConnect(ConnectRun& run, std::exception_ptr& failure);
  void _noteConnectFailure(const ConnectRun& run, std::exception_ptr failure);
  QCoro::Task<void> _endConnectRun(const ConnectRun& run, std::exception_ptr failure,
                                   FlowGuard guard);

  // The steps of a connect attempt (vpn_state_connect.cpp)
  // The engine configuration a connect built, and what it brought besides.
  struct ConnectConfig {
    QString text;
    qsizetype bytes = 0;  // its length in UTF-8, as dumped
    QString outboundTag;
    QString fingerprint;
    // The server the build fell back to when the chosen one was not in the document.
    std::optional<QString> patchedFallback;
  };
  QCoro::Task<bool> _connectAttemptSteps(ConnectRun& run, FlowGuard guard);
  QCoro::Task<void> _endIfConnectCanceled(const ConnectRun& run, QString label, bool stopEngine);
  // A kill-switch change that ran when the connect began is waited out; a tunnel it brought up
  // is taken when it runs what was asked.
  QCoro::Task<void> _settleKillSwitchBeforeConnect(ConnectRun& run, FlowGuard guard);
  void _requireSubscription(ConnectRun& run) const;
  QCoro::Task<void> _detectNetwork(ConnectRun& run, FlowGuard guard);
  QCoro::Task<void> _awaitPreviousSession(ConnectRun& run, FlowGuard guard);
  QCoro::Task<void> _openConnectSession(const ConnectRun& run, FlowGuard guard);
  QCoro::Task<Json> _fetchConnectDocument(ConnectRun& run, FlowGuard guard);
  Json _takeDocumentNotes(ObtainedDocument obtained);
  QCoro::Task<ConnectConfig> _buildConnectConfig(const ConnectRun& run, Json document,
                                                 FlowGuard guard);
  // `document` is taken and given back once the worker has read it.
  QCoro::Task<catalog::CatalogUpdate> _gatherServerUpdate(Json& document, FlowGuard guard);
  QCoro::Task<ConnectConfig> _buildXrayConnectConfig(const ConnectRun& run, Json document,
                                                     FlowGuard guard);
  QCoro::Task<ConnectConfig> _buildSingboxConnectConfig(const ConnectRun& run, Json document,
                                                        FlowGuard guard);
  QCoro::Task<void> _saveConnectConfig(ConnectRun& run, const ConnectConfig& config,
                                       FlowGuard guard);
  QCoro::Task<void> _saveXhttpConfig(const ConnectRun& run, const ConnectConfig& config,
                                     FlowGuard guard);
  QCoro::Task<void> _saveSingboxConfig(const ConnectRun& run, const ConnectConfig& config,
                                       FlowGuard guard);
  QCoro::Task<QString> _readSaveFailure(FlowGuard guard);
  QCoro::Task<void> _startConnectEngine(ConnectRun& run, const ConnectConfig& config,
                                        FlowGuard guard);
  QCoro::Task<void> _recordStartRequested(ConnectRun& run, const ConnectConfig& config,
                                          FlowGuard guard);
  QCoro::Task<void> _verifyConnectEgress(ConnectRun& run, FlowGuard guard);
  // The end of a canceled connect, and the wait for kill-switch changes (vpn_state_connect.cpp)
  QCoro::Task<void> _endCanceledConnect(QString label, QString initiator, qint64 startedElapsed,
                                        bool stopEngine, bool byUser, FlowGuard guard);
  QCoro::Task<void> _stopCanceledConnectEngine(Json fields, FlowGuard guard);
  QCoro::Task<void> _drainKillSwitchChanges(QString flow, qint64 deadline, FlowGuard guard);
  // The steps of a disconnect (vpn_state_connect.cpp)
  QCoro::Task<void> _joinInflightDisconnect(DisconnectOptions options, FlowGuard guard);
  QCoro::Task<void> _reportDisconnectFailure(std::exception_ptr failure, FlowGuard guard);
  QCoro::Task<void> _endDisconnect(DisconnectOptions options,
                                   std::shared_ptr<Completer<void>> signal,
                                   std::exception_ptr failure, FlowGuard guard);
  QCoro::Task<void> _disconnectSteps(DisconnectOptions options, bool wasConnected, FlowGuard guard);
  QCoro::Task<void> _announceDisconnect(DisconnectOptions options, bool wasConnected,
                                        FlowGuard guard);
  QCoro::Task<bool> _askHostToStop(DisconnectOptions options, FlowGuard guard);
  QCoro::Task<void> _failNativeStop(qint64 started);
  void _forceDisconnectedState(const DisconnectOptions& options, qint64 started);
  // The steps of a connect's failure (vpn_state_connect.cpp)
  QCoro::Task<void> _connectFailureSteps(ConnectRun& run, std::exception_ptr failure,
                                         FlowGuard guard);
  QCoro::Task<void> _recordConnectSkipped(const ConnectRun& run, QString text, Json metrics);
  QCoro::Task<void> _recordConnectFailed(const ConnectRun& run, std::exception_ptr failure,
                                         std::exception_ptr cause, Json metrics, FlowGuard guard);
  // The guarded bodies of the connect file's smaller flows (vpn_state_connect.cpp)
  QCoro::Task<bool> _runningTunnelSteps(ConnectOptions options,
                                        std::shared_ptr<ConnectResult> result, FlowGuard guard);
  QCoro::Task<bool> _takeRunningTunnelSteps(ConnectOptions options, FlowGuard guard);
  // Why a tunnel that came up by itself does not run the choice made now (empty when it does).
  QString _savedChoiceDiffers() const;
  // Stops a tunnel found up that is not the connect's own; false: the connect starts its own.
  QCoro::Task<bool> _stopTunnelNotOwn(QString flow, QString reason, FlowGuard guard);
  QCoro::Task<void> _stopGivenUpStartSteps(FlowGuard guard);
  QCoro::Task<void> _stopTunnelOfRefusedStartSteps(FlowGuard guard);
  QCoro::Task<void> _persistManualStopSteps(bool value, FlowGuard guard);
  // The guarded bodies of the egress, stall and health files' smaller flows
  // (vpn_state_egress.cpp, vpn_state_stall.cpp, vpn_state_health.cpp)
  QCoro::Task<void> _stopAfterStartupEgressProbeFailureSteps(std::exception_ptr cause,
                                                             QString engine, FlowGuard guard);
  QCoro::Task<void> _stallCheckAndEnd(QString trigger, FlowGuard guard);
  QCoro::Task<void> _periodicHealthSteps(FlowGuard guard);
  QCoro::Task<bool> _nativeProofSteps(FlowGuard guard);
  QCoro::Task<void> _verifyAfterNetworkChangeSteps(FlowGuard guard);

  // Host status tracking (vpn_state_status.cpp)
  QCoro::Task<void> _handleStatusEvent(QVariantMap event);
  void _handleStatusError(std::exception_ptr error);
  QCoro::Task<void> _leaveConnected(QString eventStatus, int newCode, bool wasReasserting,
                                    bool nowReasserting, bool expected);
  QCoro::Task<void> _readLastErrorAfterStop(int attempt);
  void _markTunnelEstablished();
  QCoro::Task<void> _readResolvedMode();
  void _handleTraffic(const QVariantMap& event);
  void _handleLatency(const QVariantMap& event);
  void _handleNetwork(const QVariantMap& event);
  void _handleEngineLog(const QVariantMap& event);
  QCoro::Task<void> _reconcileNativeRuntimeState(bool force);
  QCoro::Task<QString> _readSharedDefaultLimited(QString key);
  QString _appLifecycle() const;

  // Steps of the status handling (vpn_state_status.cpp)
  // One status event as the handler carries it between its steps.
  struct StatusChange;
  // What the end of a connected session carries between its steps.
  struct SessionEnd;
  // An event that is not a status event may carry an alert for the user.
  void _showEngineAlert(const QVariantMap& event);
  // A tunnel coming up for a start the user gave up is stopped, never taken: true when so.
  bool _refuseGivenUpStart(const StatusChange& change);
  // Shows the new status (taking this event's turn) and handles what a drop ends at once.
  void _showStatusChange(StatusChange& change);
  // The steps after the status is shown; `guard` holds while the model lives.
  QCoro::Task<void> _followStatusChange(StatusChange& change, FlowGuard guard);
  // Whether the stop was expected (`newest`: no newer status event has been handled).
  void _settleStop(StatusChange& change, bool newest);
  // The newest event took the tunnel down: the gate episode ends, the user learns why the tunnel
  // stopped, or the reconnect is armed.
  void _endStoppedSession(const StatusChange& change, bool userStop, int attempt);
  // The tunnel carries traffic: the session's marks, checks and records; `newest` holds while no
  // newer status event has been handled.
  QCoro::Task<void> _beginConnectedSession(FlowGuard newest, FlowGuard guard);
  QCoro::Task<void> _recordSessionEnd(SessionEnd& end, FlowGuard guard);
  // The host's last error at the drop, remembered for the read one second later; empty when
  // none or when the read failed.
  QCoro::Task<QString> _readErrorAtDisconnect(int attempt, FlowGuard guard);
  Json _sessionEndMetrics(const SessionEnd& end) const;
  Json _sessionEndFields(const SessionEnd& end) const;
  // A connect, a reconnect or a tunnel up or coming up: the host's payloads are in use.
  bool _nativeRuntimeBusy() const;
  QCoro::Task<void> _clearStaleNativeRuntime(bool force, FlowGuard guard);
  // Whether the host's payloads are another server's, method's or configuration's (or `force`).
  QCoro::Task<bool> _nativeRuntimeLooksStale(bool force, FlowGuard guard);
  // Whether the last error still concerns the user: no stop by the user, nor a switch-off since.
  bool _lastErrorRelevant(const Intent& intent) const;
  // Whether a newer attempt, a restart, a connect, a kill-switch change or (`connectedEndsIt`) a
  // reconnection has made the last error of `attempt` moot.
  bool _lastErrorMoot(int attempt, const Intent& intent, bool connectedEndsIt) const;
  QCoro::Task<void> _showLastErrorAfterStop(int attempt, Intent intent, FlowGuard guard);
  QCoro::Task<void> _takeResolvedMode(FlowGuard guard);
  QCoro::Task<void> _readStatusFromHost(FlowGuard guard);

  // Applied settings, mirror, remote settings (vpn_state_helpers.cpp; _applySettingsFromConfig:
  // vpn_state_settings.cpp)
  QString _settingsFingerprint(const QString& mode) const;
  QCoro::Task<void> _syncNativeSharedDefaults();
  QCoro::Task<void> _syncNativeLanguage();
  QCoro::Task<bool> _applyOneTimeDefaultResetMigration();
  // The document parameters are read before the first suspension only, and every caller awaits
  // at once: a reference spares a copy of the whole subscription.
  QCoro::Task<void> _applyRemoteSettings(const Json& document);
  QCoro::Task<void> _applySettingsFromConfig(FlowGuard guard, Json settings);
  QCoro::Task<void> _showDebugLog();

  // Protection (vpn_state_protection.cpp)
  QCoro::Task<void> _readProtection();
  QCoro::Task<bool> _adoptHostKillSwitch(VpnProtectionSnapshot snapshot);
  void _trackProtectionBlock(bool blocked);
  void _observeGate(const VpnProtectionSnapshot& snapshot,
                    std::optional<qint64> observedAt = std::nullopt);
  void _finishGateEpisode(const QString& endedBy, std::optional<qint64> at = std::nullopt);
  QCoro::Task<void> _maybeRearmKillSwitchProtection();

  // Startup egress proof (vpn_state_egress.cpp)
  QCoro::Task<std::pair<std::optional<VpnProtectionPhase>, StartupProof>> _verifyStartupEgress(
      QString mode, bool acceptRouteDown);
  QCoro::Task<void> _reportConnectOutcome(
      int attemptId, qint64 startedElapsed, QString initiator, std::optional<qint64> connectTimeMs,
      QString mode, std::pair<std::optional<VpnProtectionPhase>, StartupProof> proof,
      Intent intent);

  // Auto-reconnect (vpn_state_reconnect.cpp)
  void _scheduleAutoReconnect();
  void _cancelAutoReconnect(bool resetAttempts = true);
  void _markAutoReconnectConnected();

  // auto-reconnect
  friend class VpnStateReconnectTestAccess;
  // The armed reconnect's timer fired; `intent` is what the user wanted when it was armed.
  void _fireAutoReconnect(Intent intent, bool slow);
  // The reconnect's own connect; when it fails, the next attempt is armed.
  QCoro::Task<void> _runAutoReconnectAttempt(Intent intent, FlowGuard guard);
  // Exit failures of the selected server ("startup_egress_failed", "stall_confirmed").
  void _recordExitFailure(const QString& reason, bool oncePerAttempt);
  void _recordExitEgressHealthy(const QString& serverId);
  void _pruneExitFailureHistory(qint64 now);
  // The server switch of a connected tunnel: the model's own disconnect and reconnect. Gives up
  // when the selection or the chosen method move on, or the user's intent no longer holds.
  QCoro::Task<void> _switchServerWithReconnect(QString methodAtStart, QString oldServerId,
                                               int generation, QString serverId, QString trigger,
                                               Intent intent, QString triggerMessage = {});
  // A connect other than `own` runs (the user's On, during a switch).
  bool _otherConnectRuns(const std::shared_ptr<ConnectResult>& own) const;
  // The engine restart of a method switch; each step runs only while `stillWanted` holds. Its
  // connect's outcome lands in `connected`.
  QCoro::Task<void> _restartForMethodSwitch(QString oldMethod, QString newMethod,
                                            std::function<bool()> stillWanted,
                                            std::shared_ptr<ConnectResult> connected);
  QCoro::Task<void> _methodRestartSteps(QString oldMethod, QString newMethod,
                                        std::shared_ptr<ConnectResult> connected, FlowGuard guard);
  // `stoppedReportsBefore`: the host's stopped reports counted before the switch stopped the old
  // engine (see _tunnelBackSinceStop).
  QCoro::Task<void> _prepareXhttpEngineBoundaryRestart(QString newMethod, FlowGuard guard,
                                                       QString oldMethod,
                                                       quint64 stoppedReportsBefore);
  QCoro::Task<void> _waitForNativeStoppedBeforeModeRestart(QString newMethod, QString oldMethod,
                                                           quint64 stoppedReportsBefore,
                                                           FlowGuard guard);
  // Points the telemetry context at the selected server.
  QCoro::Task<void> _updateTelemetryServer();
  // Makes `serverId` the selection: stores it, mirrors the shared settings to the host, with
  // `reconcile` has the host's runtime state reconciled, and points the telemetry context at it.
  // Each step runs only while `guard` holds.
  QCoro::Task<void> _takeSelectedServer(QString serverId, bool reconcile, FlowGuard guard);
  // The server chosen while no tunnel runs: taken for the next connect.
  QCoro::Task<void> _takeServerForNextConnect(QString serverId, FlowGuard guard);

  // Steps of the switches (vpn_state_reconnect.cpp)
  // What a server switch of a running tunnel carries between its steps.
  struct ServerSwitch;
  // The user's intent, the selection and the chosen method are still those of the switch.
  bool _serverSwitchHolds(const ServerSwitch& run) const;
  // ... and the switch's server is still the selected one.
  bool _stillOnSwitchedServer(const ServerSwitch& run) const;
  QCoro::Task<void> _runServerSwitch(ServerSwitch& run, FlowGuard guard);
  // Stops the old server's tunnel and connects to the new one; throws when that connect failed.
  QCoro::Task<void> _reconnectOnChosenServer(ServerSwitch& run, FlowGuard guard);
  // Reports the failure and goes back to the old server.
  QCoro::Task<void> _recoverFromServerSwitchFailure(ServerSwitch& run, std::exception_ptr failure,
                                                    FlowGuard guard);
  // What a method switch carries between its steps.
  struct MethodSwitch;
  // Whether `requested` is a method to switch to: an unsupported one shows the notice, and the
  // method already chosen needs nothing.
  bool _methodChoiceNeedsSwitch(const QString& requested);
  // Moves the selection on and records the switch's start.
  MethodSwitch _beginMethodSwitch(const QString& requested);
  QCoro::Task<void> _runMethodSwitch(MethodSwitch& run, FlowGuard guard);
  // Takes the new method: stores and mirrors it, reconciles the host and the telemetry context.
  QCoro::Task<void> _storeMethodChoice(MethodSwitch& run, FlowGuard guard);
  // Restarts the running engine on the new method, within the restart's limit; throws when its
  // connect failed.
  QCoro::Task<void> _restartOnChosenMethod(MethodSwitch& run, FlowGuard guard);
  // Reports the failure and puts the old method back.
  QCoro::Task<void> _recoverFromMethodSwitchFailure(MethodSwitch& run, std::exception_ptr failure,
                                                    FlowGuard guard);
  QCoro::Task<void> _restoreOldMethod(MethodSwitch& run, QString failureText, FlowGuard guard);

  // Health signals and stall repair (vpn_state_health.cpp; _endBlockedRepairEpisode:
  // vpn_state_stall.cpp)
  void _startTunnelHealthCheck();
  void _stopTunnelHealthCheck();
  void _observeTrafficForStall(const QVariantMap& event);
  void _observeEngineLogForStall(const QVariantMap& event);
  void _verifyTunnelSoonAfterNetworkChange(const QString& newType, const QString& oldType);
  void _endBlockedRepairEpisode();

  // Live apply (vpn_state_live_apply.cpp)
  void _recordAppliedSettings(const QString& fingerprint);
  std::optional<BuiltSettings> _parseBuiltSettings(const std::optional<QString>& fingerprint);
  void _scheduleConfigLiveApply(const QString& trigger);
  void _resumeConfigLiveApply(const QString& reason, bool routeDown);

  // live apply
  friend class VpnStateLiveApplyTestAccess;
  static constexpr qint64 kLiveApplyDelayMs = 3'000;
  static constexpr qint64 kLiveApplyRetryMs = 5'000;
  static constexpr qint64 kLiveApplyLeaseMs = 12'000;
  BuiltSettings _currentBuiltSettings() const;
  // Ends a parked apply that the engine start recording `fingerprint` has carried out.
  void _noteAppliedByStart(const QString& fingerprint);
  void _startLiveApplyTimer(qint64 delayMs);
  QCoro::Task<void> _runConfigLiveApply();
  QCoro::Task<bool> _runConfigLiveApplyNow(QString trigger);
  void _deferConfigLiveApply(const QString& trigger, const QString& cause, const QString& reason);
  // The log line and the record of a deferral (of an attempt counted already).
  void _reportConfigLiveApplyDeferred(const QString& trigger, const QString& cause,
                                      const QString& reason);
  void _reportConfigLiveApply(const QString& trigger, const QString& outcome,
                              VpnProtectionPhase phase,
                              const std::optional<QString>& cause = std::nullopt,
                              std::optional<qint64> elapsedMs = std::nullopt,
                              const std::optional<QString>& path = std::nullopt);
  void _reportConfigLiveApplyUnchanged(const QString& trigger);
  void _skipConfigLiveApplyForManualStop(const QString& trigger);
  void _noteConfigLiveApplyModeMismatch(const QString& appliedFingerprint,
                                        const QString& engineMode);
  void _resumeAfterLaunchRestore(std::shared_ptr<SharedTask<void>> restore);
  QCoro::Task<void> _waitForLaunchRestore(std::shared_ptr<SharedTask<void>> restore);
  qint64 _configLiveApplySettleRemaining() const;
  bool _configLiveApplyCanRun() const;
  bool _reloadsConfigInPlace() const;
  bool _settingsNarrowAppliedBypass() const;

  // Steps of the live apply (vpn_state_live_apply.cpp)
  // What one live apply carries between its steps.
  struct LiveApplyRun;
  // True when the apply is done (false: it is to be retried once the tunnel is steady).
  QCoro::Task<bool> _applyConfigLive(LiveApplyRun& run, FlowGuard guard);
  // The settings already run, or the apply waits (for the user, the guard or the settle lease):
  // the apply ends here.
  bool _liveApplyEndsBeforeRestart(LiveApplyRun& run);
  bool _liveApplyWaitsForGuard(LiveApplyRun& run);
  void _beginLiveApplyRestart(LiveApplyRun& run);
  void _endLiveApplyRestart(const LiveApplyRun& run);
  // What the user wanted when the restart began still holds.
  bool _liveApplyStillWanted(const LiveApplyRun& run) const;
  // Reloads or restarts the engine; false when a newer intent overtook the apply.
  QCoro::Task<bool> _restartWithNewSettings(LiveApplyRun& run, FlowGuard guard);
  QCoro::Task<bool> _finishConfigLiveApply(LiveApplyRun& run, FlowGuard guard);
  QCoro::Task<void> _runConfigLiveApplyFlow(FlowGuard guard);
  // Resumes the live apply once the settings restore of the launch has ended.
  QCoro::Task<void> _resumeOnceRestored(std::shared_ptr<SharedTask<void>> restore, FlowGuard guard);

  // Catalog and methods (vpn_state_catalog.cpp)
  QCoro::Task<void> _updateServersFromConfig(const Json& document, QString source);
  // The two halves of it, for a connect that builds in between: the update is taken into the
  // model at once (the build reads the selection and the selector tag), and stored only once
  // the configuration built from the document has passed its checks.
  void _takeServerUpdate(const catalog::CatalogUpdate& update);
  QCoro::Task<void> _storeServerUpdate(const catalog::CatalogUpdate& update, QString source,
                                       AccountToken account);
  // Stores the catalog under the account it was read for; nothing once another one is active.
  QCoro::Task<void> _persistServerCatalog(FlowGuard guard, AccountToken account,
                                          std::vector<Server> servers, QString source);
  QCoro::Task<bool> _restoreServerCatalogFromPrefs();
  QCoro::Task<bool> _restoreServerCatalogFromNativeConfig();
  QCoro::Task<void> _applyAvailableMethodsFromConfig(const Json& document);
  QCoro::Task<void> _persistSelectedServerId();

  // Account (vpn_state_account.cpp)
  friend class VpnStateAccountTestAccess;
  // How the guard wait before the post-connect refresh ended.
  enum class RefreshGuardWait { forwarding, deferred, canceled };
  static constexpr qint64 kPostConnectRefreshDelayMs = 5'000;
  static constexpr qint64 kRefreshGuardWaitMs = 30'000;
  static constexpr qint64 kRefreshGuardPollMs = 1'000;
  void _handleActivationLink(const QString& code);
  // The guard forwards again while connected: a post-connect refresh it held back runs now.
  void _onGuardForwarding();
  void _schedulePostConnectSubscriptionRefresh();
  void _cancelPostConnectSubscriptionRefresh();
  QCoro::Task<void> _refreshSubscriptionThroughTunnel();
  QCoro::Task<RefreshGuardWait> _waitForGuardBeforeRefresh(FlowGuard guard, int generation);
  bool _postConnectRefreshNeedsGuard() const;
  // The connected session the refresh of `generation` started in is still the current one.
  bool _postConnectSessionCurrent(int generation) const;
  QCoro::Task<bool> _refreshAvailableMethodsFromSubscription();

  // Update (vpn_state_update.cpp)
  QCoro::Task<void> _initAppUpdate(FlowGuard guard);
  void _applyAppUpdatePolicyFromConfig(const Json& document, bool fromNetwork,
                                       const QString& source);

  // Settings sync (vpn_state_settings.cpp)
  // The push is made for one account and does nothing once another account is active.
  void _scheduleSettingsPush(AccountToken account);
  QCoro::Task<void> _pushSettingsToServer(FlowGuard guard, AccountToken account);

  // settings sync
  friend class VpnStateSettingsAccess;
  // The common tail of adding and removing a bypass domain.
  QCoro::Task<void> _saveBypassDomains(FlowGuard guard);
  // After the host refused the menu-bar or login-item change: `error` shows `refusal`, and the
  // switch (`field` and its preference `key`) shows the host's value (`reading`), or `previous`
  // when the host gives none.
  QCoro::Task<void> _showHostSwitchRefusal(FlowGuard guard, bool RoutingSettings::*field,
                                           QString key, bool previous, QString refusal,
                                           QCoro::Task<std::optional<bool>> reading);
  // The Russian bypass, ad blocking and the Extended Bypass: `key` names the preference, the
  // reported setting and the live-apply trigger; `label` starts the log line. A panel-shared
  // setting is also marked for the settings push.
  QCoro::Task<void> _setRoutingFlag(FlowGuard guard, bool RoutingSettings::*field, QString label,
                                    QString key, bool enabled, bool panelShared);

  // ---------------------------------------------------------------------------------------------
  // Private state, in the order of the model's field table

  // The servers, their selector and the offered methods (vpn_state_catalog.cpp).
  friend class ServerCatalogPeer;
  std::unique_ptr<ServerCatalog> _catalog;
  // The protection state (vpn_state_protection.cpp).
  friend class ProtectionTrackerPeer;
  std::unique_ptr<ProtectionTracker> _protection;
  // Whether the user stopped the VPN, and the connect and the stop under way.
  friend class ConnectStatePeer;
  std::unique_ptr<ConnectState> _connect;
  // Connect attempts, switch-offs, choices and restarts (app/state/model/session_epochs.h).
  friend class SessionEpochsPeer;
  std::unique_ptr<SessionEpochs> _epochs;
  // What the startup egress proof leaves for the status handler and the live apply
  // (vpn_state_egress.cpp).
  std::unique_ptr<StartupProofState> _proof;
  StreamSubscription _networkSub;
  std::unique_ptr<StallRepairState> _stall;
  // Each concern's state is its own class, held here and known in full only to the files that
  // use it, so a change to one rebuilds only those.
  std::unique_ptr<HealthSignals> _health;
  // The chosen server and method, and the automatic reconnect (vpn_state_reconnect.cpp).
  friend class SelectionPeer;
  std::unique_ptr<Selection> _selection;
  friend class AutoReconnectPeer;
  std::unique_ptr<AutoReconnect> _reconnect;
  std::shared_ptr<VpnBackend> _backend;
  std::shared_ptr<SubscriptionService> _subscriptionService;
  std::shared_ptr<PreferencesStore> _prefs;
  std::function<QCoro::Task<AppInstallInfo>()> _installInfoLoader;
  std::shared_ptr<UrlOpener> _openUrl;
  std::function<quint32()> _random;
  Worker _worker;
  std::unique_ptr<AppUpdateTracker> _update;
  SerialChain _appUpdatePolicyApply;
  StreamSubscription _statusSub;
  StreamSubscription _trafficSub;
  StreamSubscription _latencySub;
  StreamSubscription _logSub;
  StreamSubscription _deepLinkSub;
  bool _disposed = false;
  // The one notice the screens show (the last failure or warning), written only through
  // _notice.show() and _notice.clear() with the reason.
  UserNotice _notice;
  bool _initialized = false;
  bool _diagnosticsVisible = false;
  std::shared_ptr<DiagnosticsService> _diagnostics;
  // The tunnel's status and the current session's marks, with the waits on the host still open
  // (_untilConnected, _waitForStoppedStatus) that the model's end settles.
  friend class TunnelStatusPeer;
  std::unique_ptr<TunnelStatus> _tunnel;
  std::unique_ptr<LiveApplyState> _liveApply;
  // The routing settings and their push (vpn_state_settings.cpp); held apart so that a change
  // to them rebuilds only what uses them.
  friend class RoutingSettingsPeer;
  std::unique_ptr<RoutingSettings> _settings;
  std::unique_ptr<SettingsPush> _settingsPush;
  // The account (vpn_state_account.cpp).
  friend class AccountStatePeer;
  std::unique_ptr<AccountState> _account;

  // Beyond the field table:
  // The running connect's handle: a newer action cancels it through this.
  std::shared_ptr<ConnectResult> _runningConnect;
  // Session ends in progress (the tunnel left connected and its records are still being
  // written), and their completion: a connect starts its session only after them.
  int _sessionEndsOpen = 0;
  std::shared_ptr<Completer<void>> _sessionEnded;

  // ---------------------------------------------------------------------------------------------
  // Protection and the startup egress proof: their companion types and helpers
  // (vpn_state_protection.cpp, vpn_state_egress.cpp; _endOpenWaits: vpn_state.cpp)

  // Tells whether the session a proof or an outcome report began in is still the current one.
  using SessionTest = std::function<bool()>;

  struct StartupProtectionWait {
    bool current = false;
    std::optional<VpnProtectionPhase> phase;
    bool routeDownAccepted = false;
  };

  struct GuardWait {
    std::exception_ptr error;
    GuardWaitOutcome outcome = GuardWaitOutcome::superseded;
    std::optional<VpnProtectionPhase> phase;
  };

  static QString _gateClosedReason(const VpnProtectionSnapshot& snapshot);
  static bool _isLiveGuardBlock(const VpnProtectionSnapshot& snapshot);
  // `protection` = snapshot, block tracking, and the gate's view of it.
  void _installProtection(const VpnProtectionSnapshot& snapshot,
                          std::optional<qint64> observedAt = std::nullopt);
  // A snapshot read outside the single-flight read (the startup proof, the stall check): it
  // overtakes the reads in flight, which must drop their older result, and is installed.
  void _installExternalRead(const VpnProtectionSnapshot& snapshot,
                            std::optional<qint64> observedAt = std::nullopt);
  // The guard's state is no longer known (the tunnel went down, the user stopped it): an
  // unconfirmed snapshot holding `requested` is shown, and the guard no longer counts as blocking.
  void _resetProtectionToUnconfirmed(std::optional<bool> requested);
  QCoro::Task<void> _changeKillSwitch(bool enabled);

  // Steps of a kill-switch change (vpn_state_protection.cpp)
  // What one kill-switch change carries between its steps.
  struct KillSwitchChange;
  QCoro::Task<void> _runKillSwitchChange(KillSwitchChange& change, FlowGuard guard);
  void _clearNoticeOfBefore(const KillSwitchChange& change);
  // Whether a newer intent overtook the change; if so, the guard's state is read again once the
  // change has ended.
  bool _killSwitchChangeOvertaken(const KillSwitchChange& change);
  // Asks the host, reads the guard's state and keeps the change; throws the host's refusal.
  QCoro::Task<void> _askHostForKillSwitch(KillSwitchChange& change, FlowGuard guard);
  // What the guard's state says of the change; the refusal to tell the user, if any.
  QCoro::Task<std::optional<QString>> _killSwitchRefusal(KillSwitchChange& change,
                                                         VpnProtectionSnapshot snapshot,
                                                         FlowGuard guard);
  // Stores and mirrors the new value and records the change.
  QCoro::Task<void> _keepKillSwitchChange(KillSwitchChange& change, FlowGuard guard);
  // Brings back the tunnel the user had on that went down while the change ran.
  void _reconnectAfterKillSwitchChange(bool tunnelWasUp);
  // Reads the guard's state until no forced reader asks again.
  QCoro::Task<void> _readProtectionUntilSettled(FlowGuard guard);
  QCoro::Task<void> _readProtectionOnce(FlowGuard guard);
  QCoro::Task<void> _rearmKillSwitch(FlowGuard guard);
  QCoro::Task<void> _openProtectionSettings(FlowGuard guard);

  NativeProbeFailureEvidence _newNativeFailureEvidence() const;
  NativeProbeFailureEvidence& _nativeFailureEvidenceForSession();

  static QUrl _physicalReconnectProbeUri();
  // "vless_reality" for "singbox", "xhttp" for "xhttp", else the mode itself.
  static QString _engineLabel(const QString& mode);
  static std::optional<StartupEgressFailure> _startupEgressFailureOf(std::exception_ptr failure);
  static qint64 _startupProtectionBudget(const QString& mode, const VpnProtectionSnapshot& snapshot,
                                         const NativeProbeFailureEvidence& evidence,
                                         bool acceptRouteDown = false);
  SessionTest _startupSessionTest();
  QCoro::Task<StartupProtectionWait> _waitForStartupProtection(bool acceptRouteDown,
                                                               NativeProbeFailureEvidence& evidence,
                                                               QString mode,
                                                               SessionTest sameSession);
  QCoro::Task<void> _probePhysicalReconnectEgress(std::optional<QUrl> uri = std::nullopt);
  QCoro::Task<void> _stopAfterStartupEgressProbeFailure(std::exception_ptr cause, QString engine);
  QCoro::Task<bool> _untilConnected(SessionTest current);
  // Settles every open wait on the host: the model has ended.
  void _endOpenWaits();
  QCoro::Task<GuardWait> _waitForGuardToOpen(QString mode, SessionTest current);
  // The steps of the wait for the guard in the connect outcome report (vpn_state_egress.cpp)
  struct GuardOpenWait;
  QCoro::Task<std::optional<GuardWait>> _pollGuardUntilOpen(QString mode, SessionTest current,
                                                            GuardOpenWait& wait, FlowGuard guard);

  // The steps of the startup proof (vpn_state_egress.cpp)
  struct StartupEgressCheck;
  using StartupEgressResult = std::pair<std::optional<VpnProtectionPhase>, StartupProof>;
  QCoro::Task<StartupEgressResult> _startupEgressSteps(StartupEgressCheck& check);
  QCoro::Task<StartupEgressResult> _observeDirectStartupProtection(StartupEgressCheck& check);
  QCoro::Task<StartupProtectionWait> _awaitStartupProtection(StartupEgressCheck& check);
  QCoro::Task<void> _failStartupProtection(StartupEgressCheck& check,
                                           std::exception_ptr waitFailure);
  QCoro::Task<StartupEgressResult> _probeStartupEgress(StartupEgressCheck& check,
                                                       std::optional<VpnProtectionPhase> phase);
  QCoro::Task<void> _failStartupEgressProbes(StartupEgressCheck& check,
                                             std::exception_ptr lastError);
  // One probe through the tunnel; `failure` takes how it failed.
  QCoro::Task<void> _probeEgress(std::optional<QUrl> uri, std::exception_ptr& failure);
  // The steps of the wait for the guard at start-up (vpn_state_egress.cpp)
  struct StartupProtectionPoll;
  QCoro::Task<StartupProtectionWait> _pollStartupProtection(StartupProtectionPoll& poll);
  qint64 _startupProtectionReadLimit(StartupProtectionPoll& poll);
  QCoro::Task<std::optional<VpnProtectionSnapshot>> _readStartupProtection(qint64 limit);
  std::optional<StartupProtectionWait> _startupProtectionSettled(
      const StartupProtectionPoll& poll, const VpnProtectionSnapshot& snapshot, qint64 elapsed);
  void _noteStartupProtectionWaiting(StartupProtectionPoll& poll, VpnProtectionPhase phase,
                                     const VpnProtectionSnapshot& snapshot, qint64 elapsed);

  // The steps of the connect outcome report (vpn_state_egress.cpp)
  struct OutcomeReport;
  // The report's flow; a failure of it is recorded while the model is there.
  QCoro::Task<void> _connectOutcomeReport(int attemptId, qint64 startedElapsed, QString initiator,
                                          std::optional<qint64> connectTimeMs, QString mode,
                                          StartupEgressResult proof, Intent intent,
                                          FlowGuard guard);
  QCoro::Task<void> _connectOutcomeSteps(OutcomeReport& report, StartupEgressResult proof);
  void _reportOutcomeSkipped(const OutcomeReport& report, const QString& connectPhase,
                             const QString& outcome);
  Json _outcomeMetrics(const OutcomeReport& report) const;
  void _recoverFromStopBeforeOutcome(int attemptId);
  QCoro::Task<void> _afterSupersededProof(OutcomeReport& report);
  QCoro::Task<void> _afterConnectNeverCame(OutcomeReport& report);
  QCoro::Task<std::optional<VpnProtectionPhase>> _awaitOutcomeGuard(OutcomeReport& report);
  void _reportOutcomeGuardFailed(const OutcomeReport& report, const GuardWait& wait);
  void _reportConnectSucceeded(const OutcomeReport& report,
                               std::optional<VpnProtectionPhase> phase);

  // ---------------------------------------------------------------------------------------------
  // app update (vpn_state_update.cpp)

  QCoro::Task<void> _applyAppUpdatePolicy(bool carriesPolicy, Json rawPolicy, QString source);
  void _loadStoredAppUpdatePolicy();
  void _recordAppUpdateCompletion();
  void _rememberGatedBuild(std::optional<qint64> installedBuild);
  QCoro::Task<void> _runAppUpdateCheck(Completer<AppUpdateCheckResult> completer);
  QCoro::Task<bool> _openAppUpdateLink(QUrl uri, AppUpdateDecision decision);
  // Awaits one write of an update record; a failure is reported, never thrown.
  QCoro::Task<void> _writeAppUpdatePref(QCoro::Task<bool> write);
  void _removeAppUpdatePref(const QString& key);
  void _logAppUpdateStorageFailure(std::exception_ptr error);
  Json _appUpdateFields(const AppUpdateDecision& decision) const;
  Json _appUpdateMetrics(const AppUpdateDecision& decision) const;

  // ---------------------------------------------------------------------------------------------
  // health and stall repair (vpn_state_health.cpp: the periodic check and the network-change
  // verify; vpn_state_stall.cpp: the stall check and its repair)

  friend class VpnStateStallTestAccess;

  struct StallProtectionWait {
    StallProtectionReadiness readiness = StallProtectionReadiness::canceled;
    bool waited = false;
  };
  // Time spent in one check's protection waits; the probing between them does not count.
  struct StallStopwatch {
    qint64 total = 0;
    std::optional<qint64> runningSince;
  };
  struct StallRepairSkip {
    qint64 elapsedMs = 0;
    QString reason;
  };

  QCoro::Task<void> _runTunnelHealthCheck();
  QCoro::Task<bool> _nativeProofCoversPeriodicTick();
  QCoro::Task<void> _verifyTunnelAfterNetworkChange();
  QCoro::Task<void> _confirmStallAndRecover(QString trigger);
  QCoro::Task<void> _runStallCheck(QString trigger);
  QCoro::Task<StallProtectionWait> _waitForStallProtection(NativeProbeFailureEvidence& evidence,
                                                           SessionTest sameSession,
                                                           StallStopwatch& stopwatch,
                                                           NativeHealthWindow* nativeHealth,
                                                           bool waitForForwarding = true);

  // The steps of the wait for the guard in a stall check (vpn_state_stall.cpp)
  struct StallProtectionPoll;
  QCoro::Task<StallProtectionReadiness> _pollStallProtection(StallProtectionPoll& poll);
  StallProtectionReadiness _afterStallProtectionReadFailed(StallProtectionPoll& poll,
                                                           std::exception_ptr readFailure);
  std::optional<StallProtectionReadiness> _stallProtectionSettled(
      StallProtectionPoll& poll, const VpnProtectionSnapshot& snapshot, qint64 readAt);
  // The steps of the stall check (vpn_state_stall.cpp)
  struct StallCheck;
  QCoro::Task<void> _stallCheckSteps(StallCheck& check);
  void _beginStallCheck(StallCheck& check, const QString& trigger);
  SessionTest _stallSessionTest(const StallCheck& check);
  void _reportStallSuspicion(StallCheck& check, const QString& text);
  QCoro::Task<StallProtectionWait> _awaitStallProtection(StallCheck& check);
  QCoro::Task<void> _awaitFirstStallProtection(StallCheck& check);
  QCoro::Task<void> _probeForStall(StallCheck& check);
  void _noteStallProbeSucceeded(StallCheck& check, qint64 probeMs, const char* endpoint,
                                int attempt);
  QCoro::Task<void> _afterStallProbeFailure(StallCheck& check, std::exception_ptr failure,
                                            const char* endpoint);
  void _decideStallRepair(StallCheck& check);
  bool _deferStallRepairForNativeHealth(const StallCheck& check);
  QCoro::Task<void> _awaitStallRepairDelay(StallCheck& check);
  QCoro::Task<void> _classifyStallFailure(StallCheck& check);
  QCoro::Task<void> _repairStall(StallCheck& check);
  QCoro::Task<void> _restartForStall(StallCheck& check, int restart, int latestAttempt,
                                     qint64 repairStart);
  void _reportStallRepairFailed(const StallCheck& check, std::exception_ptr failure,
                                qint64 duration);
  // The seven values of a guard-blocked repair episode (the session key without the attempt).
  SessionKey _blockedRepairKey() const;
  qint64 _blockedRepairCooldown() const;
  qint64 _blockedRepairWait(const VpnProtectionSnapshot& snapshot) const;
  static bool _isUpstreamOutage(const VpnProtectionSnapshot& snapshot);
  bool _postponeBlockedRepair(qint64 now, const Json& base);
  std::optional<StallRepairSkip> _stallRepairSkip(qint64 checkStart) const;
  void _reportStallRepairSkipped(qint64 elapsed, const QString& reason, const Json& base);
  qint64 _defaultStallRecoveryDelay() const;
  static QUrl _stallConfirmationProbeUri();
};

}  // namespace kivo
