#pragma once
// The plug-in package's implementation over the event channels: it listens to the host's status,
// traffic and log channels as soon as it is made and hands each map event to a broadcast stream.
// Events that arrive while nobody listens to a stream are lost.

#include <QString>
#include <QVariantMap>

#include "app/flutter_singbox_vpn/flutter_singbox_platform_interface.h"
#include "engine/async/stream.h"

namespace kivo {

class MethodChannelFlutterSingbox final : public FlutterSingboxPlatform {
 public:
  static inline const QString kStatusEventsChannel =
      QStringLiteral("com.moxlab.flutter_singbox/status_events");
  static inline const QString kTrafficEventsChannel =
      QStringLiteral("com.moxlab.flutter_singbox/traffic_events");
  static inline const QString kLogEventsChannel =
      QStringLiteral("com.moxlab.flutter_singbox/log_events");

  // Listens at once to the status, traffic and log channels, in that order. The messenger must
  // outlive the object.
  explicit MethodChannelFlutterSingbox(BinaryMessenger& messenger);

  BroadcastStream<QVariantMap> onStatusChanged() const override {
    return _statusStreamController.stream();
  }
  BroadcastStream<QVariantMap> onTrafficUpdate() const override {
    return _trafficStreamController.stream();
  }
  BroadcastStream<QVariantMap> onLogMessage() const override {
    return _logStreamController.stream();
  }

 protected:
  bool serves(BinaryMessenger& messenger) const override;

 private:
  StreamController<QVariantMap> _statusStreamController;
  StreamController<QVariantMap> _trafficStreamController;
  StreamController<QVariantMap> _logStreamController;
};

}  // namespace kivo
