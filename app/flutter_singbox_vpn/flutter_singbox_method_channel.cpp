#include "app/flutter_singbox_vpn/flutter_singbox_method_channel.h"

#include "engine/async/tasks.h"
#include "engine/channels/binary_messenger.h"
#include "engine/channels/event_channel.h"

namespace kivo {

namespace {

// Forwards every map event (the codec decodes every map as a QVariantMap) of `channel` to
// `controller` and drops anything else. The package has no handler for error events: they go to the
// process's receiver of unhandled errors and the stream goes on. The subscription is never
// cancelled: the object listens for the life of the process.
void forwardMaps(BinaryMessenger& messenger, const QString& channel,
                 StreamController<QVariantMap> controller) {
  EventChannel(messenger, channel)
      .receiveBroadcastStream()
      .listen(
          [controller](const QVariant& event) mutable {
            if (event.typeId() == QMetaType::QVariantMap) {
              controller.add(event.toMap());
            }
          },
          [](std::exception_ptr error) { reportUnhandledTaskError(error); });
}

}  // namespace

MethodChannelFlutterSingbox::MethodChannelFlutterSingbox(BinaryMessenger& messenger)
    : _statusStreamController(messenger.scheduler()),
      _trafficStreamController(messenger.scheduler()),
      _logStreamController(messenger.scheduler()) {
  forwardMaps(messenger, kStatusEventsChannel, _statusStreamController);
  forwardMaps(messenger, kTrafficEventsChannel, _trafficStreamController);
  forwardMaps(messenger, kLogEventsChannel, _logStreamController);
}

bool MethodChannelFlutterSingbox::serves(BinaryMessenger& messenger) const {
  // While this object listens, the status channel's receiver is installed on its messenger; a
  // new messenger made at the address of a destroyed one has none.
  return messenger.hasMessageHandler(kStatusEventsChannel);
}

}  // namespace kivo
