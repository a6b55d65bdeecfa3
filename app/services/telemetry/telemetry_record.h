#pragma once
// The telemetry record: one JSON object per event, with the installation's and session's context
// in a fixed key order, and the identifiers and file names of the journal. Pure functions only.

#include <QString>
#include <QVariant>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

namespace kivo {

// The operating system's name written in every record.
inline constexpr const char* kTelemetryPlatform = "macos";

// Where random numbers come from: the secure system source in the product, a script in tests.
using TelemetryRandomSource = std::function<quint32()>;

// What every record carries besides the event itself. A missing value is written as null.
struct TelemetryContext {
  std::optional<QString> environment;
  std::optional<QString> release;
  std::optional<QString> installationId;
  std::optional<QString> deviceId;
  std::optional<QString> userId;
  std::optional<QString> sessionId;
  std::optional<QString> scenarioId;
  std::optional<QString> selectedServer;
  std::optional<QString> method;
  QString networkType = QStringLiteral("unknown");
  // Not written in records; kept for the upload.
  std::optional<QString> subscriptionUrl;
};

// One event as a caller reports it, before redaction.
struct TelemetryEvent {
  QString event;
  QString level = QStringLiteral("info");
  QString message;
  nlohmann::ordered_json fields;   // an object, or null for none
  nlohmann::ordered_json metrics;  // an object of numbers, or null for none
  QString runtime = QStringLiteral("flutter");
};

// ISO-8601 in UTC ending in "Z": "2026-01-01T00:00:00.000Z", or with six fractional digits when
// the microseconds are not zero ("2026-01-01T00:00:00.000250Z").
QString formatTelemetryTimestamp(qint64 epochMicros);

// The record of `event` at `epochMicros`: the message and fields redacted, the metrics as given;
// "message", "fields" and "metrics" only when non-empty.
nlohmann::ordered_json buildTelemetryRecord(const TelemetryContext& context,
                                            const TelemetryEvent& event, qint64 epochMicros);

// The record as one journal line: compact JSON in UTF-8 ended by a line feed.
QByteArray encodeTelemetryLine(const nlohmann::ordered_json& record);

// `byteCount` random bytes as lower-case hexadecimal, two digits each.
QString randomTelemetryHex(const TelemetryRandomSource& random, int byteCount);
// Installation and device identifiers: 16 hexadecimal digits.
QString newTelemetryIdentifier(const TelemetryRandomSource& random);
// "<UTC milliseconds>-<6 hexadecimal digits>".
QString newTelemetrySessionId(qint64 nowMs, const TelemetryRandomSource& random);
// "events-<UTC milliseconds>-<8 hexadecimal digits>.ndjson": names sort in time order.
QString pendingTelemetryFileName(qint64 nowMs, quint32 random);

// A channel value as JSON: maps, lists, texts, Booleans, integers and doubles keep their kind;
// bytes become a list of numbers; anything else becomes its text, or null.
nlohmann::ordered_json telemetryJsonFromVariant(const QVariant& value);

}  // namespace kivo
