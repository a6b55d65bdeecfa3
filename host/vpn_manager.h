#pragma once
// The host's plug-in object: the one place where the application library reaches the host. It
// owns the method channel and the five event channels and answers every method call. The state of
// its tunnel sequences (what is wanted, what runs, which operation runs) is held by its tunnel
// ledger; its operations are split by concern over several vpn_manager_*.cpp files.

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "engine/async/scheduler.h"
#include "engine/channels/arguments.h"
#include "engine/channels/method_channel.h"
#include "host/channel_answer.h"
#include "host/event_stream_handler.h"
#include "host/tunnel_ledger.h"
#include "host/tunnel_protection.h"
#include "platform/netext/vpn_system.h"

namespace kivo {

class EventChannel;
class LoginItemManager;
class PathMonitor;
class PluginRegistrar;
class SerialQueue;
class StatusBarManager;
class TunnelReconciler;
class UserDefaults;
struct NetworkPath;
enum class DiagnosticsForm;

// Asks the system to activate a provider's system extension; `done` receives (ok, message) once,
// on the main loop.
using SystemExtensionActivator =
    std::function<void(const QString& providerBundleIdentifier,
                       std::function<void(bool ok, std::optional<QString> message)> done)>;

// What the plug-in object is built on; every member has a production default.
struct VPNManagerDependencies {
  Scheduler* scheduler = nullptr;                                 // Scheduler::main()
  std::optional<std::shared_ptr<UserDefaults>> sharedDefaults;    // the app group's suite
  std::function<std::unique_ptr<PathMonitor>()> makePathMonitor;  // createSystemPathMonitor
  StatusBarManager* statusBar = nullptr;                          // StatusBarManager::shared()
  LoginItemManager* loginItems = nullptr;                         // LoginItemManager::shared()
  QString osVersion;  // the running system's version text
  // Runs a file method's work off the main thread: the plug-in object's one serial file worker, in
  // call order. Tests run it inline or hold it back.
  std::function<void(std::function<void()>)> runFileWork;
  // The group container the system assigns, none when it assigns none: GroupContainer::path.
  std::function<std::optional<QString>()> groupContainer;
  // The xray engine's temporary folder: "/tmp/kivovpn-xray/xray".
  QString engineTemporaryDirectory;
  // Tunnels.
  VpnSystem* vpnSystem = nullptr;                    // VpnSystem::shared()
  SystemExtensionActivator activateSystemExtension;  // SystemExtensionManager::shared()
};

// A channel status: its name and code.
struct VpnStatusName {
  QString name;
  int code = 0;
  bool operator==(const VpnStatusName&) const = default;
};

class VPNManager : public QObject {
  Q_OBJECT
 public:
  inline static const QString kMethodChannel = QStringLiteral("com.moxlab.flutter_singbox/methods");
  inline static const QString kStatusChannel =
      QStringLiteral("com.moxlab.flutter_singbox/status_events");
  inline static const QString kTrafficChannel =
      QStringLiteral("com.moxlab.flutter_singbox/traffic_events");
  inline static const QString kLogChannel = QStringLiteral("com.moxlab.flutter_singbox/log_events");
  inline static const QString kLatencyChannel =
      QStringLiteral("com.moxlab.flutter_singbox/latency_events");
  inline static const QString kNetworkChannel =
      QStringLiteral("com.moxlab.flutter_singbox/network_events");

  // Creates the object, opens the channels, wires the menu-bar actions, starts loading the VPN
  // profiles and starts the network path monitor. The registrar keeps it for the process.
  static VPNManager* registerWith(PluginRegistrar& registrar, VPNManagerDependencies deps = {});

  explicit VPNManager(VPNManagerDependencies deps);
  ~VPNManager() override;

  // The method dispatcher (main thread).
  void handle(const MethodCall& call, MethodResult result);

  // Host log: the system log and the native log file. Safe from any thread.
  void log(const QString& line) const;

  // Shared storage (vpn_manager_storage.cpp). Safe from any thread; folders are created on demand.
  // The group container: the system's, else ~/Library/Group Containers/<appGroupId>.
  QString appGroupURL() const;
  // The container the system assigns, none when it assigns none (never the fallback).
  std::optional<QString> realGroupContainer() const;
  QString defaultWorkingDirectory() const;  // <container>/sing-box
  QString xrayWorkingDirectory() const;     // <container>/xray
  // The providers' working directory from the shared settings, when it may be used.
  std::optional<QString> getValidExtensionPath() const;
  // The working directory: getValidExtensionPath(), else defaultWorkingDirectory().
  QString workingDirectory() const;
  // Queues one line for the native log; never waits for the file.
  void appendNativeLogLine(const QString& message) const;
  static bool rotateNativeLog(const QString& logPath);
  // The first last error of the shared settings and the files; a shared one is taken, so it is
  // reported once. "" when there is none.
  QString readLastError() const;
  void clearLastError() const;
  // Removes the engines' configurations, last errors and caches; false without a real container
  // (the shared keys are removed either way), and false when the sing-box configuration file
  // cannot be removed (its key then holds what the file does).
  bool clearRuntimeState() const;
  // Tests: the native log's writer, to flush.
  SerialQueue& nativeLogQueue() const;
  // Tests and benches: the worker of the file methods and shared settings (when runFileWork is the
  // production one), to flush.
  SerialQueue& fileWorkQueue() const;

  // Constants.
  const QString appGroupId = QStringLiteral("J8W3KD2T5N.is.kivonet.vpn");
  const QString libboxProviderBundleIdentifier = QStringLiteral("is.kivonet.vpn.VPNExtension");
  const QString xhttpProviderBundleIdentifier = QStringLiteral("is.kivonet.vpn.XHTTPVPNExtension");
  const QString tunnelDescription = QStringLiteral("Kivo B2B");
  const double startTimeoutSeconds = 45.0;
  const double stopTimeoutSeconds = 10.0;
  const QString extensionBreadcrumbKey = QStringLiteral("ne_recent_events");
  const QString extensionWorkingDirectoryKey = QStringLiteral("ne_working_directory");

  EventStreamHandler& statusStreamHandler() { return *statusStreamHandler_; }
  EventStreamHandler& networkStreamHandler() { return *networkStreamHandler_; }
  const std::shared_ptr<UserDefaults>& sharedDefaults() const { return sharedDefaults_; }
  Scheduler& scheduler() const { return scheduler_; }

  void startNetworkMonitor();
  // Tests: the queue the path handler runs on.
  SerialQueue& networkMonitorQueue() const { return *networkMonitorQueue_; }

  // --- Tunnel profiles, start, stop and status (vpn_manager_profiles/start/stop/status.cpp) ---
  using Profile = std::shared_ptr<TunnelProviderManager>;
  using Profiles = QList<Profile>;

  // `moment`: the request this start carries out (see noteRequest); 0 for a request made now.
  void startVPN(bool killSwitch, const QString& mode, ResultCallback result, quint64 moment = 0);
  void startVPNFromMenuBar();
  void stopVPN(bool forceStop, ResultCallback result);
  void stopVPNFromMenuBar();

  // Removes inactive duplicates of the own profiles in the background and returns the profiles
  // of the list that stay (in list order).
  Profiles deduplicateManagedTunnels(const Profiles& profiles);
  Profile resolveAnyManagedTunnel(const Profiles& profiles) const;
  // With none of ours up: the profile the host reports on, else one on its way down, else the
  // engine last resolved, else the first of ours.
  Profile settledManagedTunnel(const Profiles& profiles) const;
  // Our profiles of the list other than `profile`, in list order.
  Profiles otherOwnProfiles(const Profiles& profiles, const Profile& profile) const;
  Profile resolveManagedTunnel(const Profiles& profiles,
                               const QString& providerBundleIdentifier) const;
  QString providerBundleIdentifier(const QString& mode) const;
  QString currentTunnelMode() const;
  TunnelProviderProtocol configuredProtocol(bool killSwitch, const QString& mode,
                                            std::optional<TunnelProviderProtocol> existing);

  static VpnStatusName mapVPNStatus(VpnStatus status, bool blocking);
  // The mapping with the blocking state as the shared settings hold it now.
  VpnStatusName mapVPNStatus(VpnStatus status);
  void observeVPNStatus(bool sendInitialSnapshot);
  void handleStatusChange();
  // Tells the guard of a held tunnel that came back on its own to hold again.
  void reassertHoldOnReturn(const Profile& profile);
  void holdAfterReturnAnswered(const Profile& profile, bool duringStop,
                               const ProtectionResult<QVariantMap>& outcome);
  // A start, a kill-switch change or a restore runs and sets the guard itself.
  bool anOperationManagesTheGuard();
  // The host counts the tunnel held: a guard that forwards is told to hold again.
  void reconcileHold(const Profile& profile);
  void countHoldAsTheGuardReports(const Profile& profile, const QVariantMap& reply);
  // Saves the held profile with the kill switch's policy and starts its tunnel.
  void startHeldTunnel(const Profile& profile);
  void updateVpnActivityAssertion();
  bool holdsVpnActivityAssertion() const { return vpnActivityAssertion_; }

  // The kill-switch controller, created on first use.
  TunnelProtection& tunnelProtection();
  // Turns a controller result into the channel answer, on the main loop.
  void completeProtection(ProtectionResult<bool> outcome, ResultCallback result);

  // --- Kill-switch orchestration (vpn_manager_protection.cpp) ---
  // A kill-switch change: refused while another change, a start, a stop or a restore runs;
  // answered once, after `isProtectionChanging` is cleared.
  void setProtection(bool enabled, ResultCallback result);
  // A "setKillSwitch" change is running.
  bool isProtectionChanging() const { return tunnel_.protectionChanging(); }
  // Asks for the activation of a provider's system extension. Requests for a provider whose
  // activation is still pending (waiting for the user's approval, say) join it: every request is
  // answered once, with the one outcome, on the main loop.
  using ActivationDone = std::function<void(bool ok, std::optional<QString> message)>;
  void requestSystemExtensionActivation(const QString& providerBundleIdentifier,
                                        ActivationDone done);

  const Profile& currentProfile() const { return tunnel_.reported(); }

 private:
  friend struct VPNManagerTestPeer;
  using Method = void (VPNManager::*)(const Arguments&, MethodResult);
  struct MethodEntry {
    const char* name;
    Method method;  // null: not offered by this build yet (answered not-implemented)
  };
  static const std::vector<MethodEntry>& methodTable();

  void openChannels(PluginRegistrar& registrar);
  void wireMenuBar();
  void loadVPNManager();
  void handlePathUpdate(const NetworkPath& path);  // on networkMonitorQueue

  // Methods of the channel protocol.
  void getPlatformVersion(const Arguments& args, MethodResult result);
  void getVPNStatus(const Arguments& args, MethodResult result);
  void startVPN(const Arguments& args, MethodResult result);
  void stopVPN(const Arguments& args, MethodResult result);
  void pingNE(const Arguments& args, MethodResult result);
  void selectOutbound(const Arguments& args, MethodResult result);
  void urlTest(const Arguments& args, MethodResult result);
  void openProtectionSettings(const Arguments& args, MethodResult result);
  void setSharedDefault(const Arguments& args, MethodResult result);
  void getTelemetryDirectory(const Arguments& args, MethodResult result);
  void getNetworkType(const Arguments& args, MethodResult result);
  void getSharedDefault(const Arguments& args, MethodResult result);
  void setMenuBarEnabled(const Arguments& args, MethodResult result);
  void getMenuBarEnabled(const Arguments& args, MethodResult result);
  void setStartOnStartup(const Arguments& args, MethodResult result);
  void getStartOnStartup(const Arguments& args, MethodResult result);
  void saveConfig(const Arguments& args, MethodResult result);
  void getConfig(const Arguments& args, MethodResult result);
  void getLastError(const Arguments& args, MethodResult result);
  void clearRuntimeState(const Arguments& args, MethodResult result);
  void getDebugLog(const Arguments& args, MethodResult result);
  void getDebugLogTail(const Arguments& args, MethodResult result);
  void setKillSwitch(const Arguments& args, MethodResult result);
  void getProtectionState(const Arguments& args, MethodResult result);
  void activateSystemExtension(const Arguments& args, MethodResult result);

  // The shared storage as the file work sees it: it may outlive this object.
  class Storage;
  static std::shared_ptr<Storage> makeStorage(const VPNManagerDependencies& deps,
                                              const QString& groupId, Scheduler& scheduler,
                                              std::shared_ptr<UserDefaults> sharedDefaults);
  std::function<void(std::function<void()>)> defaultFileWork() const;
  // Runs `work` through runFileWork_ and answers its value on the main loop.
  void answerFromFileWork(MethodResult result, std::function<QVariant()> work) const;
  // Runs `work` through runFileWork_ and hands its value (or failure) to `done` on the main loop.
  void runFileWorkThen(std::function<QVariant()> work,
                       std::function<void(const QVariant&, const QString&)> done) const;

  // Runs `next` on the main loop once the file work asked for before it has finished: at once
  // when there is none.
  void afterEarlierFileWork(std::function<void()> next) const;
  void answerDebugLog(DiagnosticsForm form, qint64 limitBytes, MethodResult result) const;

  ChannelError commandClientUnavailableError(const QString& feature) const;
  // UNSUPPORTED when the provider runs the xhttp engine, checked before the arguments.
  bool rejectInXhttpMode(MethodResult& result) const;

  Scheduler& scheduler_;
  std::shared_ptr<UserDefaults> sharedDefaults_;
  std::function<std::unique_ptr<PathMonitor>()> makePathMonitor_;
  StatusBarManager* statusBar_;
  LoginItemManager* loginItems_;
  QString osVersion_;

  std::unique_ptr<MethodChannel> methodChannel_;
  std::vector<std::unique_ptr<EventChannel>> eventChannels_;
  std::shared_ptr<EventStreamHandler> statusStreamHandler_;
  std::shared_ptr<EventStreamHandler> trafficStreamHandler_;
  std::shared_ptr<EventStreamHandler> logStreamHandler_;
  std::shared_ptr<EventStreamHandler> latencyStreamHandler_;
  std::shared_ptr<EventStreamHandler> networkStreamHandler_;

  std::unique_ptr<PathMonitor> appNetworkMonitor_;
  // Touched only on networkMonitorQueue.
  std::optional<QString> lastEmittedNetworkType_;
  std::optional<bool> lastEmittedHasInternet_;
  std::unique_ptr<SerialQueue> networkMonitorQueue_;

  std::shared_ptr<Storage> storage_;
  std::unique_ptr<SerialQueue> fileWorkQueue_;  // before runFileWork_, which runs on it
  std::function<void(std::function<void()>)> runFileWork_;
  // File work asked for and not yet finished (counted on the main loop, finished on the worker).
  std::shared_ptr<std::atomic<int>> unfinishedFileWork_ = std::make_shared<std::atomic<int>>(0);
  // Expires with this object; file work started after that gives the gone object's answers.
  std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
  // The diagnostics bundles being built, with the calls that share each one.
  struct DebugLogBuilds;
  mutable std::shared_ptr<DebugLogBuilds> debugLogBuilds_;
  // --- Tunnels --------------------------------------------------------------------------------
  using StartOperation = TunnelLedger::StartOperation;

  // Shared-settings helpers: a missing suite reads false and skips writes.
  bool sharedFlag(const QString& key) const;
  void setSharedFlag(const QString& key, bool value);
  // Requests (channel calls and menu actions) in the order they arrive: a write of a shared
  // setting made on behalf of one of them carries its number, and a request's word gives way only
  // to a later request's. The application's writes wait on the file worker, while the host writes
  // at once, on behalf of a request that may be older (a start queued behind a stop) or newer (a
  // start after an off whose write is still on the worker).
  quint64 noteRequest();
  void setSharedFlag(const QString& key, bool value, quint64 moment);
  void setSharedText(const QString& key, const QString& value, quint64 moment);
  bool manualStop() const { return tunnel_.manualStop(); }
  bool manualStopStands() const { return tunnel_.manualStopStands(); }
  bool protectionRequested() const { return tunnel_.protectionRequested(); }
  bool isOwnProfile(const Profile& profile) const;
  // The provider a profile's tunnel runs; empty for a profile without one.
  static QString providerOf(const Profile& profile);
  void sendStatus(const VpnStatusName& status, bool isReasserting);
  // Status steps.
  // The status name to report; "Starting" for a tunnel that came up while a start prepares.
  VpnStatusName statusNameDuringPreflight(VpnStatus status);
  // A late "connected" of a start cancelled by the user's off is torn down; true when it was.
  bool tearDownAbortedStartOnConnected(const Profile& profile, VpnStatus status);
  // The way down of a tunnel a start restarts is part of that start; true when it was.
  bool continueRestartOfStart(const Profile& profile, VpnStatus status,
                              const VpnStatusName& mapped);
  void afterStatusReported(const Profile& profile, VpnStatus status);
  // A pending start or stop ends, or waits again, on the tunnel's new status.
  void endPendingOperationsOnStatus(VpnStatus status);

  // Start steps (each re-checks the start generation it was given).
  // Answers a start refused while another change runs; true when it was refused.
  bool refuseStartWhileBusy(const ResultCallback& result) const;
  // A start asked for while a stop runs waits for the stop's end; a newer one replaces it.
  void queueStartBehindStop(bool killSwitch, const QString& mode, ResultCallback result,
                            quint64 moment);
  // The preparation operation of the start of `generation`: answered once, through `channel`.
  std::shared_ptr<StartOperation> openStartOperation(
      quint64 generation, const std::shared_ptr<ResultCallback>& channel);
  void startPreparationAnswered();
  void startPreparationTimedOut(quint64 generation);
  void loadProfilesForStart(quint64 generation, bool killSwitch, const QString& mode,
                            const ResultCallback& answer,
                            const std::shared_ptr<ResultCallback>& channel);
  bool startStepIsStale(quint64 generation, const ResultCallback& answer);
  void restoreManualStopAfterFailedStart();
  void putKillSwitchBackAfterStaleSave(const Profile& manager);
  void startProfilesLoaded(quint64 generation, bool killSwitch, const QString& mode,
                           const Profiles& profiles, const std::optional<PlatformError>& error,
                           const ResultCallback& answer,
                           const std::shared_ptr<ResultCallback>& channel);
  void startHandoff(quint64 generation, bool killSwitch, const QString& mode,
                    const Profiles& profiles, const Profile& target, const ResultCallback& answer,
                    const std::shared_ptr<ResultCallback>& channel);
  // Under the kill switch: the other engine's idle profiles lose their rule before the start.
  void switchOffIdleRulesBesideTarget(quint64 generation, const Profiles& profiles,
                                      const Profile& target,
                                      const std::function<bool()>& shouldContinue);
  void idleRuleSwitchedOff(quint64 generation, const Profile& other,
                           const std::function<bool()>& shouldContinue,
                           const std::optional<PlatformError>& error);
  // Whether a late save of the hand-off's rule put-back may keep the held engine's rule.
  std::function<bool()> handoffRuleBackWanted(quint64 generation, const QString& heldProvider);
  void reportOnHeldAfterFailedHandoff(quint64 generation, const Profile& held,
                                      const ProtectionResult<Profile>& outcome);
  void startHandoffDone(quint64 generation, bool killSwitch, const QString& mode,
                        const Profile& target, const ProtectionResult<Profile>& outcome,
                        const ResultCallback& answer,
                        const std::shared_ptr<ResultCallback>& channel);
  std::function<bool()> startShouldContinue(quint64 generation);
  ResultCallback protectedStartResult(const Profile& previous, quint64 generation,
                                      ResultCallback result);
  void switchOffOtherOnDemand(const Profile& previous, quint64 generation);
  void prepareManagerAndStart(const Profile& manager, bool killSwitch, const QString& mode,
                              quint64 generation, const ResultCallback& answer);
  void resumeInPlace(const Profile& manager, const QString& mode, quint64 generation,
                     const ResultCallback& answer);
  void createAndStartVPN(bool killSwitch, const QString& mode, quint64 generation,
                         const ResultCallback& answer);
  void saveAndStart(const Profile& manager, bool killSwitch, quint64 generation,
                    const ResultCallback& answer);
  // The save of the start of `generation` landed after that start was over.
  void reportOnSavedProfileIfNone(const Profile& manager);
  void staleStartSaveLanded(const Profile& manager, quint64 generation,
                            const std::optional<PlatformError>& error,
                            quint64 protectionChangesAtSave);
  void startSaveFailed(const Profile& manager, const PlatformError& error,
                       const ResultCallback& answer);
  // Records what the save wrote and loads the profile back before its tunnel starts.
  void reloadSavedStart(const Profile& manager, bool killSwitch, quint64 generation,
                        const ResultCallback& answer, bool ruleSaved);
  // `ruleSaved`: the start's save switched the profile's on-demand rule on.
  void undoSavedStart(const Profile& manager, bool ruleSaved);
  // After a start whose own profile could not be saved: the rules its hand-off switched off come
  // back under the kill switch, and the host reports on that profile again.
  void restoreRulesOffForStart();
  // Saves the kill switch's rule back on a held engine's profile whose rule a start switched off;
  // once saved, it goes off again unless the host still reports on that profile under the kill
  // switch.
  void putHeldRuleBack(const Profile& profile);
  // After a switch-off of `profile`'s rule asked for at start generation `issued` has landed:
  // true when a newer start has saved that profile with the kill switch's rule meanwhile (its
  // settings are then saved again, and its tunnel must stay).
  bool newerStartKeepsRule(const Profile& profile, quint64 issued);
  void doStartVPN(const Profile& manager, const ResultCallback& result, bool downWhenSaved);
  void startTunnelOfStart(const Profile& manager);
  void beginStartWait(const ResultCallback& result);
  void armStartTimeout(quint64 generation);
  void scheduleStartRecheck();
  void finishStart(bool success, const QString& errorMessage = {});

  // Stop steps.
  // Loads the profiles for the stop of `generation` (a failed load is tried again).
  void loadProfilesForStop(quint64 generation);
  // The profiles loaded for the stop of `generation`, which is still the current one.
  void stopProfilesLoaded(quint64 generation, Profiles profiles,
                          const std::optional<PlatformError>& error);
  void finishStopWithoutProfile(bool retainProtection);
  // Holds the tunnel in the kill switch's blocking state for the stop of `generation`.
  void holdTunnelForStop(const Profile& profile, quint64 generation);
  void stopHoldEnded(const Profile& profile, quint64 generation,
                     const ProtectionResult<bool>& outcome);
  void completeNativeStop(const Profile& manager, quint64 generation);
  // Stops the profile's tunnel when it is up or coming up.
  static void stopTunnelIfUp(const Profile& profile);
  // Switches on-demand off on the given own profiles and stops their tunnels;
  // stillWanted, when given, is asked again before each tunnel is stopped.
  void quietOtherProfiles(const Profiles& others,
                          const QString& failureLog = QStringLiteral(
                              "[PROTECTION] stop: other profile's on-demand disable "
                              "failed: "),
                          std::function<bool()> stillWanted = {});
  // Switches a profile's on-demand off and saves it (a failed save is tried again while
  // stillWanted, when given, still says so); `done` gets the last error.
  void switchOnDemandOff(const Profile& profile, const QString& failureLog,
                         std::function<void(std::optional<PlatformError>)> done,
                         std::function<bool()> stillWanted = {});
  void armStopTimeout(quint64 generation);
  // The start queued behind the stop that has just ended runs, or is answered.
  void runQueuedStart(bool stopSucceeded);
  void finishStop(bool success, const QString& errorMessage = {});
  // Asks the ledger later whether the stop of `generation` still runs, for as long as this object
  // lives.
  std::function<bool()> stopGoesOn(quint64 generation);

  // Kill-switch change steps.
  void changeProtection(bool enabled, ResultCallback result);
  void protectionChangeEnded();
  void applyProtectionPolicy(bool enabled, const Profiles& profiles,
                             const std::optional<PlatformError>& error, ResultCallback result);
  // The profile that carries the policy: ours that the host resolves, else a new one.
  Profile policyTarget(const Profiles& profiles);
  void otherProtectionProfilesDisabled(bool enabled, const Profile& target, const Profile& previous,
                                       const std::optional<PlatformError>& error,
                                       const ResultCallback& result);
  // Whether a late save of the policy may keep the kill switch's rule on `target`.
  std::function<bool()> policyRuleWanted(const Profile& target);
  void disableOtherProtectionProfiles(Profiles profiles,
                                      std::function<void(std::optional<PlatformError>)> completion);
  // Before an enable's policy: the hold of a running tunnel that the host moves onto is counted as
  // its guard reports it.
  void countHoldOfTunnelMovedOnto(const Profile& target, const Profile& previous,
                                  std::function<void()> then);

  // An operation (start, stop, kill-switch change, recovery) runs: it decides until it ends.
  bool operationRuns() const;
  // The kill-switch controller is writing a guard's policy (none is, before it exists).
  bool guardChangingPolicy() const;
  void makeReconciler();

  VpnSystem& vpnSystem_;
  SystemExtensionActivator activateSystemExtension_;
  // Brings what runs to what is wanted after every operation and system event.
  std::unique_ptr<TunnelReconciler> reconciler_;
  std::unique_ptr<TunnelProtection> tunnelProtection_;
  // Activations in flight, by provider: the request's number and everyone waiting for it.
  struct PendingActivation {
    quint64 request = 0;
    std::vector<ActivationDone> waiters;
  };
  std::map<QString, PendingActivation> pendingActivations_;
  quint64 activationRequests_ = 0;

  // What is wanted and what runs, and the operations that run: every step reads and changes it
  // there.
  TunnelLedger tunnel_;
  std::optional<VpnSystem::ObserverToken> statusObserver_;
  std::optional<quint64> observedConnectionIdentifier_;
  bool vpnActivityAssertion_ = false;
};

}  // namespace kivo
