// The host's telemetry directory, asked over the method channel. Kept apart from the service so
// that the service itself does not depend on the channel code.

#include "app/services/telemetry/telemetry_service.h"
#include "engine/channels/method_channel.h"

namespace kivo {

namespace {

const QString kMethodChannelName = QStringLiteral("com.moxlab.flutter_singbox/methods");

QCoro::Task<QString> askHostForDirectory(BinaryMessenger& messenger) {
  const MethodChannel channel(messenger, kMethodChannelName);
  QCoro::Task<QVariant> asking = channel.invokeMethod(QStringLiteral("getTelemetryDirectory"));
  const QVariant answer = co_await asking;
  // Anything but a text counts as "no directory".
  co_return answer.typeId() == QMetaType::QString ? answer.toString() : QString();
}

}  // namespace

TelemetryDirectorySource hostTelemetryDirectorySource(BinaryMessenger& messenger) {
  return [&messenger] { return askHostForDirectory(messenger); };
}

}  // namespace kivo
