#include "app/state/status_parsing.h"

#include "engine/channels/arguments.h"

namespace kivo {

namespace {

// The host's "statusCode" when it is an integer from 0 to 3; anything else is no code. The range is
// checked on the full value, so a wide integer cannot wrap into it.
std::optional<int> hostStatusCode(const QVariant& code) {
  if (!isIntegerVariant(code)) return std::nullopt;
  const bool isUnsigned = code.typeId() == QMetaType::UInt || code.typeId() == QMetaType::ULong ||
                          code.typeId() == QMetaType::ULongLong ||
                          code.typeId() == QMetaType::UShort;
  if (isUnsigned) {
    const qulonglong value = code.toULongLong();
    if (value > 3) return std::nullopt;
    return int(value);
  }
  const qlonglong value = code.toLongLong();
  if (value < 0 || value > 3) return std::nullopt;
  return int(value);
}

std::optional<QString> nonEmptyText(const QVariantMap& map, const QString& key) {
  const auto it = map.constFind(key);
  if (it == map.constEnd() || it->typeId() != QMetaType::QString) return std::nullopt;
  const QString text = it->toString();
  if (text.isEmpty()) return std::nullopt;
  return text;
}

}  // namespace

int statusCodeFor(const QString& hostStatus) {
  if (hostStatus == QLatin1String("Starting") || hostStatus == QLatin1String("Connecting") ||
      hostStatus == QLatin1String("Reasserting")) {
    return 1;
  }
  if (hostStatus == QLatin1String("Started") || hostStatus == QLatin1String("Connected")) return 2;
  if (hostStatus == QLatin1String("Stopping") || hostStatus == QLatin1String("Disconnecting")) {
    return 3;
  }
  return 0;
}

QString displayStatusFor(const QString& hostStatus) {
  if (hostStatus == QLatin1String("Stopped") || hostStatus == QLatin1String("Disconnected") ||
      hostStatus == QLatin1String("Invalid")) {
    return QStringLiteral("Disconnected");
  }
  switch (statusCodeFor(hostStatus)) {
    case 1:
      return QStringLiteral("Connecting");
    case 2:
      return QStringLiteral("Connected");
    case 3:
      return QStringLiteral("Disconnecting");
    default:
      return hostStatus;
  }
}

std::optional<ParsedStatusEvent> parseStatusEvent(const QVariantMap& event) {
  if (auto text = nonEmptyText(event, QStringLiteral("status"))) {
    const QVariant flag = event.value(QStringLiteral("isReasserting"));
    // Whatever the text, a reasserting tunnel is reconnecting: the kill switch's blocking pause
    // reports "Stopped" with the flag set and is shown as connecting, not as down.
    const bool reasserting = flag.typeId() == QMetaType::Bool && flag.toBool();
    ParsedStatusEvent parsed;
    parsed.reasserting = reasserting;
    parsed.status = reasserting ? QStringLiteral("Reasserting") : *text;
    const std::optional<int> code = hostStatusCode(event.value(QStringLiteral("statusCode")));
    parsed.code = (code && !reasserting) ? *code : statusCodeFor(parsed.status);
    return parsed;
  }
  const QVariant type = event.value(QStringLiteral("type"));
  if (type.typeId() == QMetaType::QString && type.toString() == QLatin1String("status")) {
    if (auto message = nonEmptyText(event, QStringLiteral("message"))) {
      ParsedStatusEvent parsed;
      parsed.status = *message;
      parsed.code = statusCodeFor(*message);
      parsed.reasserting = false;
      return parsed;
    }
  }
  return std::nullopt;
}

std::optional<QString> engineAlertOf(const QVariantMap& event) {
  if (auto alert = nonEmptyText(event, QStringLiteral("alert"))) return alert;
  if (auto error = nonEmptyText(event, QStringLiteral("error"))) return error;
  const QVariant type = event.value(QStringLiteral("type"));
  if (type.typeId() == QMetaType::QString && type.toString() == QLatin1String("error")) {
    return nonEmptyText(event, QStringLiteral("message"));
  }
  return std::nullopt;
}

QString speedText(const QVariantMap& event, const QString& formattedKey, const QString& rawKey) {
  for (const QString& key : {formattedKey, rawKey}) {
    const auto it = event.constFind(key);
    if (it == event.constEnd() || it->isNull()) continue;
    // A value without a text form (a list or a map) is no speed text: it would show as nothing.
    QString text = it->toString();
    if (!text.isNull()) return text;
  }
  return QStringLiteral("0 B/s");
}

std::optional<int> latencyOf(const QVariant& value) {
  if (!isIntegerVariant(value)) return std::nullopt;
  const qint64 ms = value.toLongLong();
  if (ms > 0 && ms < 65535) return static_cast<int>(ms);
  return -1;
}

QString networkTypeOf(const QVariantMap& event) {
  const QVariant type = event.value(QStringLiteral("networkType"));
  // An empty text names no network, like a missing one.
  if (type.typeId() == QMetaType::QString && !type.toString().isEmpty()) return type.toString();
  return QStringLiteral("unknown");
}

}  // namespace kivo
