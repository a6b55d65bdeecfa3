#pragma once
// The channel client: the one VpnBackend of the product. Each operation is one call on the
// host's method channel; a missing or failing host becomes the operation's neutral value except
// where VpnBackend says otherwise. Every call and answer is logged, with secrets redacted by key.
// Calls may overlap; one still waiting when the service is destroyed ends normally, since nothing
// after the host's answer touches the service.

#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <memory>
#include <optional>
#include <vector>

#include "app/flutter_singbox_vpn/flutter_singbox.h"
#include "app/services/vpn_backend.h"
#include "engine/async/scheduler.h"
#include "engine/async/stream.h"
#include "engine/async/worker.h"
#include "engine/channels/method_channel.h"

namespace kivo {

class SingboxService final : public VpnBackend {
 public:
  static inline const QString kMethodChannel = QStringLiteral("com.moxlab.flutter_singbox/methods");
  static inline const QString kLatencyEventsChannel =
      QStringLiteral("com.moxlab.flutter_singbox/latency_events");
  static inline const QString kNetworkEventsChannel =
      QStringLiteral("com.moxlab.flutter_singbox/network_events");
  static constexpr qint64 kStopTimeoutMs = 12'000;

  // `messenger` is the library's end of the channels (the engine context's messenger); it and
  // the scheduler must outlive the service. Registers the handler of the host's calls on the
  // method channel, replacing any earlier one. `encoder` encodes calls with large arguments (the
  // configuration that "saveConfig" hands over can be megabytes): the program gives a worker of
  // another thread, so that the UI thread does not stall; without one they are encoded inline.
  explicit SingboxService(BinaryMessenger& messenger, Scheduler& scheduler = Scheduler::main(),
                          Worker encoder = {});
  ~SingboxService() override;
  SingboxService(const SingboxService&) = delete;
  SingboxService& operator=(const SingboxService&) = delete;

  QCoro::Task<bool> saveConfig(QString config) override;
  QCoro::Task<bool> startVPN(bool killSwitch, QString mode) override;
  QCoro::Task<bool> stopVPN() override;
  QCoro::Task<bool> forceStopVPN() override;
  QCoro::Task<QString> getVPNStatus() override;
  QCoro::Task<QString> getNetworkType() override;
  QCoro::Task<QString> getLastError() override;
  QCoro::Task<QString> getDebugLogTail(int maxBytes) override;
  QCoro::Task<std::optional<QString>> pingNE() override;
  QCoro::Task<VpnProtectionSnapshot> getProtectionState() override;
  QCoro::Task<bool> setKillSwitch(bool enabled) override;
  QCoro::Task<bool> openProtectionSettings() override;
  QCoro::Task<bool> setMenuBarEnabled(bool enabled) override;
  QCoro::Task<bool> setStartOnStartup(bool enabled) override;
  QCoro::Task<std::optional<bool>> getMenuBarEnabled() override;
  QCoro::Task<std::optional<bool>> getStartOnStartup() override;
  QCoro::Task<QString> getSharedDefault(QString key) override;
  QCoro::Task<bool> setSharedDefault(QString key, QString value) override;
  QCoro::Task<bool> clearRuntimeState() override;

  // Every stream ends (its listeners get their end of stream) when the service is destroyed.
  // A new stream on every access; errors are logged and dropped.
  BroadcastStream<QVariantMap> onStatusChanged() override;
  BroadcastStream<QVariantMap> onTrafficUpdate() override;
  BroadcastStream<QVariantMap> onLogMessage() override;
  // Built on first access and kept; an event that is not a map is logged and dropped.
  BroadcastStream<QVariantMap> onLatencyUpdate() override;
  BroadcastStream<QVariantMap> onNetworkChanged() override;
  BroadcastStream<QString> onDeepLink() override;
  // Ends the activation-code stream; later activation calls from the host are answered and
  // ignored.
  void dispose() override;

  // A value as a log line shows it: secrets (by `key`, or by a map entry's key) redacted, long
  // texts shortened, lists reduced to their length.
  static QString _summarizeValue(const QVariant& value, const std::optional<QString>& key = {});
  static bool _isSensitiveKey(const QString& key);
  // An activation code as logs show it: "(empty)", whole up to 4 characters, else "AB...YZ".
  static QString _redactCode(const std::optional<QString>& code);

 private:
  // The host's calls into the library; throws for malformed arguments.
  void _handleNativeCall(const MethodCall& call);
  BroadcastStream<QVariantMap> _pluginStream(BroadcastStream<QVariantMap> source,
                                             const QString& name);
  BroadcastStream<QVariantMap> _channelStream(const QString& channel, const QString& name);

  Scheduler& _scheduler;
  BinaryMessenger& _messenger;
  MethodChannel _channel;
  FlutterSingbox _plugin;
  std::optional<BroadcastStream<QVariantMap>> _latencyStream;
  std::optional<BroadcastStream<QVariantMap>> _networkStream;
  StreamController<QString> _deepLinkController;
  // Each stream made here, with its subscription to its source: ended when the service goes.
  struct StreamEnd {
    StreamController<QVariantMap>::WeakRef controller;
    std::shared_ptr<StreamSubscription> source;
  };
  std::vector<StreamEnd> _streamEnds;
  // The protection state's answer as last logged (shared with the reads in flight).
  std::shared_ptr<QString> _lastProtectionAnswer = std::make_shared<QString>();
  qint64 _startTimeout = 45'000;
  qint64 _xhttpStartTimeout = 45'000;
  bool _disposed = false;
  // The registered call handler outlives the service; it reaches the service only while this
  // token lives.
  std::shared_ptr<SingboxService*> _self;
};

}  // namespace kivo
