/*
 * Converts one session record to and from the JSON object it is stored as. Writing turns the
 * millisecond timestamp into ISO-8601 text in UTC and leaves out the absent optional members.
 * Reading checks each member's type through small helpers that throw FormatException, and fills
 * defaults for missing members. A record written by toJson reads back equal to itself under
 * operator==.
 */
#include "app/services/diagnostics/session_diagnostics.h"

#include <QDateTime>
#include <limits>

#include "engine/errors.h"
#include "engine/json/json_parse.h"
#include "engine/text.h"

namespace kivo {

namespace {

using Json = SessionDiagnostics::Json;

// Builds the shared type-error text, e.g. fieldError("server", "text") gives "\"server\" must be
// text".
QString fieldError(const char* key, const char* expected) {
  return QStringLiteral("\"%1\" must be %2").arg(QLatin1String(key), QLatin1String(expected));
}

// A text member; none when absent or null.
std::optional<QString> optionalText(const Json& json, const char* key) {
  const auto it = json.find(key);
  // A JSON null counts as absent, so an explicit null reads the same as a missing key.
  if (it == json.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw FormatException(fieldError(key, "text"));
  return QString::fromStdString(it->get<std::string>());
}

QString textOr(const Json& json, const char* key, const QString& fallback) {
  return optionalText(json, key).value_or(fallback);
}

qint64 integerOr(const Json& json, const char* key, qint64 fallback) {
  const auto it = json.find(key);
  if (it == json.end() || it->is_null()) return fallback;
  // nlohmann stores a non-negative parsed integer as unsigned, so most values take this branch;
  // anything above the qint64 maximum is refused rather than wrapped negative.
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max())) {
      throw FormatException(fieldError(key, "an integer"));
    }
    return static_cast<qint64>(value);
  }
  // Floats such as 1.5 fall through to here and are refused.
  if (!it->is_number_integer()) throw FormatException(fieldError(key, "an integer"));
  return it->get<qint64>();
}

qint64 parseTimestamp(const Json& json) {
  const auto it = json.find("timestamp");
  if (it == json.end() || !it->is_string()) {
    throw FormatException(QStringLiteral("\"timestamp\" is missing"));
  }
  const QString text = QString::fromStdString(it->get<std::string>());
  QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
  if (!time.isValid()) throw FormatException(QStringLiteral("Invalid date format: ") + text);
  // The history is written in UTC; a time without a zone is read the same way so that it does
  // not shift with the machine's zone.
  if (time.timeSpec() == Qt::LocalTime) time.setTimeSpec(Qt::UTC);
  return time.toMSecsSinceEpoch();
}

}  // namespace

Json SessionDiagnostics::toJson() const {
  Json json = Json::object();
  json["timestamp"] = utf8(formatTimestamp(timestamp));
  json["network_type"] = utf8(networkType);
  json["method"] = utf8(method);
  json["server"] = utf8(server);
  json["connect_time_ms"] = connectTimeMs;
  // Absent optionals are left out rather than written as null; fromJson reads both as none.
  if (exitIp) json["exit_ip"] = utf8(*exitIp);
  json["session_duration_s"] = sessionDurationS;
  if (disconnectReason) json["disconnect_reason"] = utf8(*disconnectReason);
  return json;
}

QString SessionDiagnostics::toJsonText() const {
  // Indent -1 gives compact text; the replace handler swaps invalid UTF-8 for U+FFFD instead of
  // throwing.
  return QString::fromStdString(toJson().dump(-1, ' ', false, Json::error_handler_t::replace));
}

SessionDiagnostics SessionDiagnostics::fromJson(const Json& json) {
  if (!json.is_object())
    throw FormatException(QStringLiteral("a session record must be an object"));
  SessionDiagnostics record;
  record.timestamp = parseTimestamp(json);
  record.networkType = textOr(json, "network_type", QStringLiteral("unknown"));
  record.method = textOr(json, "method", QStringLiteral("unknown"));
  record.server = textOr(json, "server", QString());
  record.connectTimeMs = integerOr(json, "connect_time_ms", -1);
  record.exitIp = optionalText(json, "exit_ip");
  record.sessionDurationS = integerOr(json, "session_duration_s", 0);
  record.disconnectReason = optionalText(json, "disconnect_reason");
  return record;
}

SessionDiagnostics SessionDiagnostics::fromJsonText(const QString& text) {
  // A parse failure and a discarded value both end up as discarded, so one check covers them.
  const Json json = tryParseJson(text.toUtf8()).value_or(Json(Json::value_t::discarded));
  if (json.is_discarded()) throw FormatException(QStringLiteral("a session record is not JSON"));
  return fromJson(json);
}

QString SessionDiagnostics::formatTimestamp(qint64 millisSinceEpoch) {
  // Qt::UTC (not a UTC QTimeZone) is what makes the text end in "Z" rather than "+00:00".
  return QDateTime::fromMSecsSinceEpoch(millisSinceEpoch, Qt::UTC).toString(Qt::ISODateWithMs);
}

}  // namespace kivo
