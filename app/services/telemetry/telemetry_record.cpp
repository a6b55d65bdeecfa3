/*
 * Builds each telemetry event's JSON record and the journal line it is stored as, and makes the
 * random hexadecimal identifiers, session ids and sealed-file names. buildTelemetryRecord fills
 * members in a fixed insertion order, redacting the message and fields, and encodeTelemetryLine
 * turns the result into one compact line. Channel values reach records through
 * telemetryJsonFromVariant, which recurses through maps and lists and hands single values to
 * telemetryJsonScalar. Random text comes from 32-bit words of the given source, so tests can
 * script it.
 */
#include "app/services/telemetry/telemetry_record.h"

#include <QDateTime>
#include <QTimeZone>

#include "app/services/telemetry/telemetry_redaction.h"

namespace kivo {

using Json = nlohmann::ordered_json;

namespace {

Json textOrNull(const std::optional<QString>& value) {
  return value ? Json(value->toStdString()) : Json(nullptr);
}

bool isNonEmptyObject(const Json& value) { return value.is_object() && !value.empty(); }

}  // namespace

QString formatTelemetryTimestamp(qint64 epochMicros) {
  // Floor division, so instants before the epoch still get a fraction in [0, 1 s).
  qint64 millis = epochMicros / 1000;
  qint64 micros = epochMicros % 1000;
  // Example: -1 µs gives millis 0 and micros -1, adjusted here to millis -1 and micros 999, so the
  // text is 1969-12-31T23:59:59.999999Z.
  if (micros < 0) {
    micros += 1000;
    millis -= 1;
  }
  const QDateTime time = QDateTime::fromMSecsSinceEpoch(millis, QTimeZone::utc());
  QString text = time.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
  // The extra digits are zero-padded to three, so 250 µs reads .000250 and 5 µs reads .000005.
  if (micros != 0) text += QStringLiteral("%1").arg(micros, 3, 10, QLatin1Char('0'));
  return text + QLatin1Char('Z');
}

Json buildTelemetryRecord(const TelemetryContext& context, const TelemetryEvent& event,
                          qint64 epochMicros) {
  Json record = Json::object();
  // Room for every member made once: growing the member vector copies the members made so far
  // (its keys are const, so they cannot be moved).
  record.get_ref<Json::object_t&>().reserve(18);
  // ordered_json keeps insertion order, so the order of these assignments is the key order of
  // every record; the 18 reserved slots are these 15 fixed members plus message, fields and
  // metrics.
  record["ts"] = formatTelemetryTimestamp(epochMicros).toStdString();
  record["platform"] = kTelemetryPlatform;
  record["runtime"] = event.runtime.toStdString();
  record["environment"] = textOrNull(context.environment);
  record["release"] = textOrNull(context.release);
  record["installation_id"] = textOrNull(context.installationId);
  record["device_id"] = textOrNull(context.deviceId);
  record["user_id"] = textOrNull(context.userId);
  record["session_id"] = textOrNull(context.sessionId);
  record["scenario_id"] = textOrNull(context.scenarioId);
  record["selected_server"] = textOrNull(context.selectedServer);
  record["method"] = textOrNull(context.method);
  record["network_type"] = context.networkType.toStdString();
  record["level"] = event.level.toStdString();
  record["event"] = event.event.toStdString();
  if (!event.message.isEmpty()) {
    record["message"] = sanitizeTelemetryMessage(event.message).toStdString();
  }
  if (isNonEmptyObject(event.fields)) record["fields"] = sanitizeTelemetryMap(event.fields);
  if (isNonEmptyObject(event.metrics)) record["metrics"] = event.metrics;
  return record;
}

QByteArray encodeTelemetryLine(const Json& record) {
  // Invalid UTF-8 cannot stop a record: it is replaced, never thrown.
  std::string text = record.dump(-1, ' ', false, Json::error_handler_t::replace);
  // With no indent the dump holds no raw line feed (those inside strings are escaped), so this one
  // ends the record and each record is exactly one line.
  text.push_back('\n');
  return QByteArray::fromStdString(text);
}

QString randomTelemetryHex(const TelemetryRandomSource& random, int byteCount) {
  QString text;
  text.reserve(byteCount * 2);
  quint32 word = 0;
  // Each word supplies four bytes, lowest first: 3 bytes from 0x11223344 give "443322", and the
  // top byte is dropped; 8 bytes draw two words.
  for (int i = 0; i < byteCount; ++i) {
    if (i % 4 == 0) word = random();
    const quint32 byte = (word >> ((i % 4) * 8)) & 0xFF;
    text += QStringLiteral("%1").arg(byte, 2, 16, QLatin1Char('0'));
  }
  return text;
}

QString newTelemetryIdentifier(const TelemetryRandomSource& random) {
  return randomTelemetryHex(random, 8);
}

QString newTelemetrySessionId(qint64 nowMs, const TelemetryRandomSource& random) {
  return QString::number(nowMs) + QLatin1Char('-') + randomTelemetryHex(random, 3);
}

QString pendingTelemetryFileName(qint64 nowMs, quint32 random) {
  return QStringLiteral("events-%1-%2.ndjson").arg(nowMs).arg(random, 8, 16, QLatin1Char('0'));
}

namespace {

// A number, a truth value or text: the JSON scalar of a variant that holds no container.
Json telemetryJsonScalar(const QVariant& value) {
  // Signed kinds go through toLongLong and unsigned ones through toULongLong, so a value above the
  // signed range keeps its exact number; a float is widened to double.
  switch (value.typeId()) {
    case QMetaType::Bool:
      return value.toBool();
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::SChar:
      return value.toLongLong();
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
    case QMetaType::UChar:
      return value.toULongLong();
    case QMetaType::Double:
    case QMetaType::Float:
      return value.toDouble();
    default:
      return value.toString().toStdString();
  }
}

template <typename Map>
Json telemetryJsonObject(const Map& map) {
  Json object = Json::object();
  // Members follow the container's iteration order: sorted keys for a map, hash order for a hash.
  for (auto it = map.cbegin(); it != map.cend(); ++it) {
    object[it.key().toStdString()] = telemetryJsonFromVariant(it.value());
  }
  return object;
}

}  // namespace

Json telemetryJsonFromVariant(const QVariant& value) {
  // An invalid or null variant becomes JSON null rather than empty text.
  if (!value.isValid() || value.isNull()) return nullptr;
  switch (value.typeId()) {
    case QMetaType::QVariantMap:
      return telemetryJsonObject(value.toMap());
    case QMetaType::QVariantHash:
      return telemetryJsonObject(value.toHash());
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
      Json items = Json::array();
      for (const QVariant& item : value.toList()) items.push_back(telemetryJsonFromVariant(item));
      return items;
    }
    case QMetaType::QByteArray: {
      Json items = Json::array();
      // The cast keeps bytes in 0..255: 0xFF becomes 255, not -1 from a signed char.
      for (char byte : value.toByteArray()) items.push_back(static_cast<quint8>(byte));
      return items;
    }
    default:
      return telemetryJsonScalar(value);
  }
}

}  // namespace kivo
