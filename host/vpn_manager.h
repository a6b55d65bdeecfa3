#pragma once
// The host's plug-in object: the one place where the application library reaches the host. It
// owns the method channel and the five event channels, answers every method call and holds all
// VPN state of the host. Its operations are split by concern over several vpn_manager_*.cpp files.

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>

#include "engine/async/scheduler.h"
#include "engine/channels/arguments.h"
#include "engine/channels/method_channel.h"
#include "host/event_stream_handler.h"

namespace kivo {

class EventChannel;
class PathMonitor;
class PluginRegistrar;
class SerialQueue;
class StatusBarManager;
class UserDefaults;
struct NetworkPath;
enum class DiagnosticsForm;

// What the plug-in object is built on; every member has a production default.
struct VPNManagerDependencies {
  Scheduler* scheduler = nullptr;                                 // Scheduler::main()
  std::optional<std::shared_ptr<UserDefaults>> sharedDefaults;    // the app group's suite
  std::function<std::unique_ptr<PathMonitor>()> makePathMonitor;  // createSystemPathMonitor
  StatusBarManager* statusBar = nullptr;                          // StatusBarManager::shared()
  QString osVersion;  // the running system's version text
  // Runs a file method's work off the main thread: the global thread pool. Tests run it inline or
  // hold it back.
  std::function<void(std::function<void()>)> runFileWork;
  // The group container the system assigns, none when it assigns none: GroupContainer::path.
  std::function<std::optional<QString>()> groupContainer;
  // The xray engine's temporary folder: "/tmp/kivovpn-xray/xray".
  QString engineTemporaryDirectory;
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
  // (the shared keys are removed either way).
  bool clearRuntimeState() const;
  // Tests: the native log's writer, to flush.
  SerialQueue& nativeLogQueue() const;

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

 private:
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
  void selectOutbound(const Arguments& args, MethodResult result);
  void urlTest(const Arguments& args, MethodResult result);
  void openProtectionSettings(const Arguments& args, MethodResult result);
  void setSharedDefault(const Arguments& args, MethodResult result);
  void getTelemetryDirectory(const Arguments& args, MethodResult result);
  void getNetworkType(const Arguments& args, MethodResult result);
  void getSharedDefault(const Arguments& args, MethodResult result);
  void setMenuBarEnabled(const Arguments& args, MethodResult result);
  void getMenuBarEnabled(const Arguments& args, MethodResult result);
  void saveConfig(const Arguments& args, MethodResult result);
  void getConfig(const Arguments& args, MethodResult result);
  void getLastError(const Arguments& args, MethodResult result);
  void clearRuntimeState(const Arguments& args, MethodResult result);
  void getDebugLog(const Arguments& args, MethodResult result);
  void getDebugLogTail(const Arguments& args, MethodResult result);

  // The shared storage as the file work sees it: it may outlive this object.
  class Storage;
  static std::shared_ptr<Storage> makeStorage(const VPNManagerDependencies& deps,
                                              const QString& groupId, Scheduler& scheduler,
                                              std::shared_ptr<UserDefaults> sharedDefaults);
  static std::function<void(std::function<void()>)> defaultFileWork();
  // Runs `work` through runFileWork_ and answers its value on the main loop.
  void answerFromFileWork(MethodResult result, std::function<QVariant()> work) const;
  void answerDebugLog(DiagnosticsForm form, qint64 limitBytes, MethodResult result) const;

  ChannelError commandClientUnavailableError(const QString& feature) const;
  // UNSUPPORTED when the provider runs the xhttp engine, checked before the arguments.
  bool rejectInXhttpMode(MethodResult& result) const;

  Scheduler& scheduler_;
  std::shared_ptr<UserDefaults> sharedDefaults_;
  std::function<std::unique_ptr<PathMonitor>()> makePathMonitor_;
  StatusBarManager* statusBar_;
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
  std::function<void(std::function<void()>)> runFileWork_;
  // Expires with this object; file work started after that gives the gone object's answers.
  std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

}  // namespace kivo
