/*
 * Builds the host's plug-in object and answers the channel methods that are simple enough to
 * handle here. The constructor fills every dependency left empty with its production default,
 * sends the system-extension activator's lines to this object's log, and makes the tunnel
 * reconciler. The reconciler's hooks reach this object through a QPointer, so they do nothing once
 * it is destroyed. registerWith opens the channels, wires the menu bar, loads the profiles and
 * starts the path monitor, in that order. handle finds each call in the method table; the
 * login-item methods run their work on the file worker and answer on the main loop.
 */
#include "host/vpn_manager.h"

#include <QPointer>
#include <QSysInfo>

#include "engine/channels/event_channel.h"
#include "engine/plugins/plugin_registry.h"
#include "host/host_log.h"
#include "host/login_item_manager.h"
#include "host/status_bar_manager.h"
#include "host/system_extension_manager.h"
#include "host/tunnel_reconciler.h"
#include "platform/defaults/group_container.h"
#include "platform/defaults/user_defaults.h"
#include "platform/dispatch/serial_queue.h"
#include "platform/path_monitor/path_monitor.h"

namespace kivo {

// Members are initialized in declaration order, which this list follows. appGroupId is declared in
// the public section above every private member, so it already holds its value when
// sharedDefaults_ and storage_ read it. A sharedDefaults that is present but holds a null pointer
// is kept as "no suite" rather than replaced by the default.
VPNManager::VPNManager(VPNManagerDependencies deps)
    : scheduler_(deps.scheduler ? *deps.scheduler : Scheduler::main()),
      sharedDefaults_(deps.sharedDefaults ? *deps.sharedDefaults : UserDefaults::suite(appGroupId)),
      makePathMonitor_(deps.makePathMonitor ? std::move(deps.makePathMonitor)
                                            : std::function(createSystemPathMonitor)),
      statusBar_(deps.statusBar ? deps.statusBar : &StatusBarManager::shared()),
      loginItems_(deps.loginItems ? deps.loginItems : &LoginItemManager::shared()),
      osVersion_(deps.osVersion.isEmpty() ? QSysInfo::prettyProductName() : deps.osVersion),
      statusStreamHandler_(std::make_shared<EventStreamHandler>(scheduler_)),
      trafficStreamHandler_(std::make_shared<EventStreamHandler>(scheduler_)),
      logStreamHandler_(std::make_shared<EventStreamHandler>(scheduler_)),
      latencyStreamHandler_(std::make_shared<EventStreamHandler>(scheduler_)),
      networkStreamHandler_(std::make_shared<EventStreamHandler>(scheduler_)),
      networkMonitorQueue_(
          std::make_unique<SerialQueue>(QStringLiteral("is.kivonet.vpn.network-monitor"))),
      storage_(makeStorage(deps, appGroupId, scheduler_, sharedDefaults_)),
      fileWorkQueue_(std::make_unique<SerialQueue>(QStringLiteral("is.kivonet.vpn.file-work"))),
      runFileWork_(deps.runFileWork ? std::move(deps.runFileWork) : defaultFileWork()),
      vpnSystem_(deps.vpnSystem ? *deps.vpnSystem : VpnSystem::shared()),
      activateSystemExtension_(std::move(deps.activateSystemExtension)),
      tunnel_(sharedDefaults_) {
  // Only a missing activator gets the default; an injected one is used as given and logs nothing
  // through this path.
  if (!activateSystemExtension_) {
    // The system-extension manager's lines belong to this object's log.
    QPointer<VPNManager> self(this);
    activateSystemExtension_ = [self](const QString& provider, auto done) {
      SystemExtensionManager::shared().activateExtension(provider, std::move(done),
                                                         [self](const QString& line) {
                                                           // The shared extension manager may report lines
                                                           // after this object is gone; those lines are then
                                                           // dropped.
                                                           if (self) self->log(line);
                                                         });
    };
  }
  // This runs last, so tunnel_, vpnSystem_ and scheduler_ are all set before the reconciler is
  // given references to them.
  makeReconciler();
}

// An operation counts as running when the ledger says so, and a kill-switch guard write counts as
// one of those operations.
bool VPNManager::operationRuns() const { return tunnel_.operationRuns(guardChangingPolicy()); }

bool VPNManager::guardChangingPolicy() const {
  // Before the controller exists, no guard write can be in progress, so this reads false.
  return tunnelProtection_ && tunnelProtection_->changingPolicy();
}

void VPNManager::makeReconciler() {
  QPointer<VPNManager> self(this);
  TunnelReconciler::Hooks hooks;
  // Each hook answers false or does nothing once this object is gone, so a pass the scheduler runs
  // late never reaches a destroyed manager.
  hooks.guardChanging = [self] { return self && self->guardChangingPolicy(); };
  hooks.isOwn = [self](const Profile& profile) { return self && self->isOwnProfile(profile); };
  hooks.log = [self](const QString& line) {
    if (self) self->log(line);
  };
  hooks.checkGuard = [self](const Profile& profile) {
    if (self) self->reconcileHold(profile);
  };
  hooks.startHeld = [self](const Profile& profile) {
    if (self) self->startHeldTunnel(profile);
  };
  reconciler_ =
      std::make_unique<TunnelReconciler>(scheduler_, vpnSystem_, tunnel_, std::move(hooks));
}

VPNManager::~VPNManager() {
  // The reconciler is destroyed first. Its hooks stay bound to this object until the QObject base
  // is destroyed, so a pass must not run while the rest is being torn down.
  reconciler_.reset();
  if (statusObserver_) vpnSystem_.removeStatusObserver(*statusObserver_);
  if (appNetworkMonitor_) appNetworkMonitor_->cancel();
  // After cancel, this flush waits for any path handler already queued on that queue, because
  // those handlers read this object's fields.
  networkMonitorQueue_->flush();
  // Detaching the handlers means no call or listen that arrives later reaches the destroyed
  // object.
  if (methodChannel_) methodChannel_->setMethodCallHandler({});
  for (auto& channel : eventChannels_) channel->setStreamHandler(nullptr);
}

VPNManager* VPNManager::registerWith(PluginRegistrar& registrar, VPNManagerDependencies deps) {
  // The registrar keeps the shared pointer, so the raw pointer returned here stays valid only as
  // long as the registrar holds it.
  auto instance = std::make_shared<VPNManager>(std::move(deps));
  registrar.setPlugin(instance);
  instance->openChannels(registrar);
  instance->wireMenuBar();
  instance->loadVPNManager();
  instance->startNetworkMonitor();
  return instance.get();
}

void VPNManager::openChannels(PluginRegistrar& registrar) {
  methodChannel_ = std::make_unique<MethodChannel>(registrar.messenger(), kMethodChannel);
  QPointer<VPNManager> self(this);
  methodChannel_->setMethodCallHandler([self](const MethodCall& call, MethodResult result) {
    // A call that arrives after the object is gone still gets exactly one answer, not-implemented,
    // and is not left hanging.
    if (!self) {
      result.notImplemented();
      return;
    }
    self->handle(call, std::move(result));
  });
  const std::pair<QString, std::shared_ptr<EventStreamHandler>> channels[] = {
      {kStatusChannel, statusStreamHandler_},   {kTrafficChannel, trafficStreamHandler_},
      {kLogChannel, logStreamHandler_},         {kLatencyChannel, latencyStreamHandler_},
      {kNetworkChannel, networkStreamHandler_},
  };
  // The channels are kept in eventChannels_ so the destructor can detach their handlers.
  for (const auto& [name, handler] : channels) {
    auto channel = std::make_unique<EventChannel>(registrar.messenger(), name);
    channel->setStreamHandler(handler);
    eventChannels_.push_back(std::move(channel));
  }
}

void VPNManager::wireMenuBar() {
  QPointer<VPNManager> self(this);
  statusBar_->onConnect = [self] {
    if (self) self->startVPNFromMenuBar();
  };
  statusBar_->onDisconnect = [self] {
    if (self) self->stopVPNFromMenuBar();
  };
}

void VPNManager::log(const QString& line) const {
  // Each line goes to both sinks. The native log line is only queued, so this returns without
  // waiting on the file.
  systemLog(lcVPNManager(), line);
  appendNativeLogLine(line);
}

// ---------------------------------------------------------------------------------------------
// Dispatcher

const std::vector<VPNManager::MethodEntry>& VPNManager::methodTable() {
  // The protocol's methods in its order. A null entry is a method this build does not offer yet.
  static const std::vector<MethodEntry> table = {
      {"getPlatformVersion", &VPNManager::getPlatformVersion},
      {"saveConfig", &VPNManager::saveConfig},
      {"getConfig", &VPNManager::getConfig},
      {"startVPN", &VPNManager::startVPN},
      {"stopVPN", &VPNManager::stopVPN},
      {"getVPNStatus", &VPNManager::getVPNStatus},
      {"selectOutbound", &VPNManager::selectOutbound},
      {"urlTest", &VPNManager::urlTest},
      {"setKillSwitch", &VPNManager::setKillSwitch},
      {"getProtectionState", &VPNManager::getProtectionState},
      {"openProtectionSettings", &VPNManager::openProtectionSettings},
      {"activateSystemExtension", &VPNManager::activateSystemExtension},
      {"getLastError", &VPNManager::getLastError},
      {"setSharedDefault", &VPNManager::setSharedDefault},
      {"clearRuntimeState", &VPNManager::clearRuntimeState},
      {"getDebugLog", &VPNManager::getDebugLog},
      {"getDebugLogTail", &VPNManager::getDebugLogTail},
      {"getTelemetryDirectory", &VPNManager::getTelemetryDirectory},
      {"getNetworkType", &VPNManager::getNetworkType},
      {"getSharedDefault", &VPNManager::getSharedDefault},
      {"pingNE", &VPNManager::pingNE},
      {"setMenuBarEnabled", &VPNManager::setMenuBarEnabled},
      {"getMenuBarEnabled", &VPNManager::getMenuBarEnabled},
      {"setStartOnStartup", &VPNManager::setStartOnStartup},
      {"getStartOnStartup", &VPNManager::getStartOnStartup},
  };
  return table;
}

void VPNManager::handle(const MethodCall& call, MethodResult result) {
  // The screens read these once a second while they show; a line for each would bury the log
  // and wake the disk for nothing.
  const bool routinePoll = call.method == QLatin1String("getProtectionState") ||
                           call.method == QLatin1String("getVPNStatus");
  // Only those two polls skip the log line; every other call is logged before dispatch, including
  // unknown names.
  if (!routinePoll) log(QStringLiteral("[VPNManager] Method call: ") + call.method);
  const Arguments args(call.arguments);
  // This is a linear search by name. A name with no entry, or an entry whose method is null, falls
  // through to the not-implemented answer below.
  for (const auto& entry : methodTable()) {
    if (call.method != QLatin1String(entry.name)) continue;
    if (!entry.method) break;
    (this->*entry.method)(args, std::move(result));
    // The user's off written by the app changes what is wanted: once the write has landed, what
    // runs is brought to it.
    if (call.method == QLatin1String("setSharedDefault") &&
        args.text(QStringLiteral("key")) == kManualStopKey) {
      // The check below reads args, not result, so it stays valid after result has been moved into
      // the method.
      QPointer<VPNManager> self(this);
      afterEarlierFileWork([self] {
        if (self) self->reconciler_->request();
      });
    }
    return;
  }
  result.notImplemented();
}

void VPNManager::getPlatformVersion(const Arguments&, MethodResult result) {
  result.success(QStringLiteral("macOS ") + osVersion_);
}

// Returns true only when the suite exists and resolved_mode is exactly "xhttp"; for example, that
// case answers UNSUPPORTED with "Not supported in xhttp mode". A missing suite or a missing key
// lets the call go on.
bool VPNManager::rejectInXhttpMode(MethodResult& result) const {
  const auto mode =
      sharedDefaults_ ? sharedDefaults_->string(QStringLiteral("resolved_mode")) : std::nullopt;
  if (mode && *mode == QLatin1String("xhttp")) {
    result.error(QStringLiteral("UNSUPPORTED"),
                 QStringLiteral("Not supported in ") + *mode + QStringLiteral(" mode"));
    return true;
  }
  return false;
}

ChannelError VPNManager::commandClientUnavailableError(const QString& feature) const {
  // The refusal is logged each time, then returned to the caller as a channel error with no
  // details.
  log(QStringLiteral("[CMD] ") + feature +
      QStringLiteral(" unavailable: libbox is isolated inside the VPN extension"));
  return ChannelError{QStringLiteral("UNSUPPORTED"),
                      feature + QStringLiteral(" is unavailable in the macOS UI app because libbox "
                                               "runs only inside the VPN extension."),
                      {}};
}

// The checks run in this order: the mode, then the arguments, then the unavailable error. A valid
// call therefore still ends with UNSUPPORTED and never succeeds.
void VPNManager::selectOutbound(const Arguments& args, MethodResult result) {
  if (rejectInXhttpMode(result)) return;
  const auto group = args.text(QStringLiteral("groupTag"));
  const auto outbound = args.text(QStringLiteral("outboundTag"));
  if (!group || !outbound) {
    result.error(QStringLiteral("INVALID_ARGS"), QStringLiteral("Missing groupTag or outboundTag"));
    return;
  }
  log(QStringLiteral("[CMD] selectOutbound requested for ") + *group + QLatin1Char('/') +
      *outbound);
  const auto error = commandClientUnavailableError(QStringLiteral("Outbound selection"));
  result.error(error.code, error.message);
}

void VPNManager::urlTest(const Arguments& args, MethodResult result) {
  if (rejectInXhttpMode(result)) return;
  const auto group = args.text(QStringLiteral("groupTag"));
  if (!group) {
    result.error(QStringLiteral("INVALID_ARGS"), QStringLiteral("Missing groupTag"));
    return;
  }
  log(QStringLiteral("[CMD] urlTest requested for ") + *group);
  const auto error = commandClientUnavailableError(QStringLiteral("URL test"));
  result.error(error.code, error.message);
}

void VPNManager::openProtectionSettings(const Arguments&, MethodResult result) {
  // This always answers false and opens nothing.
  result.success(false);
}

void VPNManager::getTelemetryDirectory(const Arguments&, MethodResult result) {
  // Only a container the system assigns is used, never the fallback path. An empty string means no
  // container, or a directory that could not be made private.
  const auto container = realGroupContainer();
  if (!container) {
    result.success(QString());
    return;
  }
  const QString directory = *container + QStringLiteral("/telemetry");
  result.success(GroupContainer::makePrivateDirectory(directory) ? directory : QString());
}

void VPNManager::setMenuBarEnabled(const Arguments& args, MethodResult result) {
  const auto enabled = args.boolean(QStringLiteral("enabled"));
  // An absent flag is refused before the status bar is touched.
  if (!enabled) {
    result.error(QStringLiteral("INVALID_ARGS"), QStringLiteral("Missing enabled"));
    return;
  }
  statusBar_->setEnabled(*enabled);
  result.success(true);
}

void VPNManager::getMenuBarEnabled(const Arguments&, MethodResult result) {
  result.success(statusBar_->isEnabled());
}

// The login item is a file written and synced to disk: like every file write of the host it runs on
// the file worker, and the read after it waits there too, so it sees what an earlier call left.
// The login items outlive this object (the process's own, or the caller's for its lifetime), and
// a call taken is carried out even when the object is gone before the worker reaches it.
void VPNManager::setStartOnStartup(const Arguments& args, MethodResult result) {
  const auto enabled = args.boolean(QStringLiteral("enabled"));
  if (!enabled) {
    result.error(QStringLiteral("INVALID_ARGS"), QStringLiteral("Missing enabled"));
    return;
  }
  runFileWorkThen(
      [loginItems = loginItems_, enabled = *enabled] {
        // This runs on the file worker, not the main loop, and must not touch this object; it
        // captures only the login-item manager and the flag.
        const auto error = loginItems->setEnabled(enabled);
        // True, or what went wrong.
        return error ? QVariant(error->description) : QVariant(true);
      },
      [result, self = QPointer<VPNManager>(this), enabled = *enabled](const QVariant& value,
                                                                      const QString& failure) {
        // failure is non-empty when the work itself did not complete. For example, an empty
        // failure with a string value "denied" leads to LOGIN_ITEM_ERROR "denied".
        if (failure.isEmpty() && value.typeId() == QMetaType::Bool) {
          result.success(true);
          return;
        }
        const QString error = failure.isEmpty() ? value.toString() : failure;
        const QString line = QStringLiteral("[LoginItem] setEnabled(") +
                             (enabled ? QStringLiteral("true") : QStringLiteral("false")) +
                             QStringLiteral(") failed: ") + error;
        // Once the object is gone, its native log is gone too, so the line goes to the system log
        // only.
        if (self) {
          self->log(line);
        } else {
          systemLog(lcVPNManager(), line);
        }
        result.error(QStringLiteral("LOGIN_ITEM_ERROR"), error);
      });
}

void VPNManager::getStartOnStartup(const Arguments&, MethodResult result) {
  // This read is queued on the same worker, after any earlier set, so it sees what that set left.
  answerFromFileWork(std::move(result),
                     [loginItems = loginItems_] { return QVariant(loginItems->isEnabled()); });
}

}  // namespace kivo
