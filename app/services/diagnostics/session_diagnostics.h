#pragma once
// SessionDiagnostics: one finished connection session as kept in the session history, with the
// JSON form it is stored in.

#include <QString>
#include <QtGlobal>
#include <nlohmann/json.hpp>
#include <optional>

namespace kivo {

struct SessionDiagnostics {
  using Json = nlohmann::ordered_json;

  // When the connect began, milliseconds since the epoch (UTC).
  qint64 timestamp = 0;
  QString networkType;
  QString method;
  // The server id.
  QString server;
  // From the connect start to the tunnel coming up; -1 when it never came up.
  qint64 connectTimeMs = -1;
  // Part of the record's format; nothing in this application fills it in.
  std::optional<QString> exitIp;
  // Whole seconds the tunnel was up; 0 when it never came up.
  qint64 sessionDurationS = 0;
  std::optional<QString> disconnectReason;

  bool operator==(const SessionDiagnostics&) const = default;

  // {"timestamp", "network_type", "method", "server", "connect_time_ms", "exit_ip"?,
  //  "session_duration_s", "disconnect_reason"?}; the timestamp as ISO-8601 text in UTC.
  Json toJson() const;
  // The compact JSON text of toJson(), as stored in the history.
  QString toJsonText() const;

  // Reads what toJson wrote. "timestamp" is required; a missing "network_type" or "method" reads
  // "unknown", a missing "server" the empty text, a missing "connect_time_ms" -1 and a missing
  // "session_duration_s" 0. Throws FormatException when the value is not an object, the
  // timestamp is missing or not a date, or a present field has the wrong type.
  static SessionDiagnostics fromJson(const Json& json);
  // Parses the text first; text that is not JSON also throws FormatException.
  static SessionDiagnostics fromJsonText(const QString& text);

  // ISO-8601 with milliseconds and "Z": "2026-01-01T09:05:00.000Z".
  static QString formatTimestamp(qint64 millisSinceEpoch);
};

}  // namespace kivo
