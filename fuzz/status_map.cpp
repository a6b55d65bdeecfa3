// Host status maps as they arrive on the event channel: codec bytes that decode to a map go
// through every reader of status, alert, traffic, latency and network events. The readers never
// throw and their answers stay inside their documented ranges.
#include <QVariant>

#include "app/state/status_parsing.h"
#include "engine/channels/arguments.h"
#include "engine/channels/standard_codec.h"
#include "engine/errors.h"
#include "fuzz/fuzz_support.h"

using namespace kivo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QVariant decoded;
  try {
    decoded = StandardMessageCodec::decode(fuzz::bytesOf(data, size));
  } catch (const FormatException&) {
    return 0;
  }
  const QVariantMap event = decoded.toMap();

  if (const std::optional<ParsedStatusEvent> status = parseStatusEvent(event)) {
    KIVO_FUZZ_CHECK(!status->status.isEmpty());
    KIVO_FUZZ_CHECK(status->code >= 0 && status->code <= 3);
    KIVO_FUZZ_CHECK(!status->reasserting || status->code == 1);
  }
  const int code = statusCodeFor(event.value(QStringLiteral("status")).toString());
  KIVO_FUZZ_CHECK(code >= 0 && code <= 3);
  (void)displayStatusFor(event.value(QStringLiteral("status")).toString());
  if (const std::optional<QString> alert = engineAlertOf(event)) KIVO_FUZZ_CHECK(!alert->isEmpty());
  KIVO_FUZZ_CHECK(
      !speedText(event, QStringLiteral("uploadSpeed"), QStringLiteral("upload")).isNull());
  KIVO_FUZZ_CHECK(!networkTypeOf(event).isEmpty());
  for (auto it = event.constBegin(); it != event.constEnd(); ++it) {
    if (const std::optional<int> latency = latencyOf(it.value())) {
      KIVO_FUZZ_CHECK(*latency == -1 || (*latency > 0 && *latency < 65535));
    }
    (void)isIntegerVariant(it.value());
  }
  return 0;
}
