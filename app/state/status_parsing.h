#pragma once
// Reading the host's events: the status vocabulary, the status event, engine alerts, traffic
// speed texts, latency values and the network type. Pure functions, no model state.

#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <optional>

namespace kivo {

// A status event as the model uses it.
struct ParsedStatusEvent {
  // The host's status text ("Reasserting" when the tunnel reasserts).
  QString status;
  // 0 disconnected, 1 connecting, 2 connected, 3 disconnecting.
  int code = 0;
  bool reasserting = false;

  bool operator==(const ParsedStatusEvent&) const = default;
};

// The code of a host status text: "Stopped", "Disconnected", "Invalid" 0; "Starting",
// "Connecting", "Reasserting" 1; "Started", "Connected" 2; "Stopping", "Disconnecting" 3; any
// other text 0.
int statusCodeFor(const QString& hostStatus);
// "Disconnected", "Connecting", "Connected" or "Disconnecting" for the known texts; any other
// text is shown as it stands.
QString displayStatusFor(const QString& hostStatus);

// A map with a non-empty text "status", or with "type" "status" and a non-empty text "message";
// none for any other event. The code is the host's integer "statusCode" when it lies in 0..3,
// else the code of the status text. A reasserting flag turns the text into "Reasserting"
// (code 1), also for "Stopped" with the flag set: that is how the kill switch's blocking pause of
// a reasserting tunnel looks.
std::optional<ParsedStatusEvent> parseStatusEvent(const QVariantMap& event);

// The alert carried by an event that is not a status event: "alert", else "error", else
// "message" when "type" is "error" (each only when non-empty text).
std::optional<QString> engineAlertOf(const QVariantMap& event);

// The speed text of a traffic event: `formattedKey`, else `rawKey`, else "0 B/s", as text. A
// value without a text form (a list, a map) counts as absent.
QString speedText(const QVariantMap& event, const QString& formattedKey, const QString& rawKey);

// The latency of one latency-event entry: none when the value is not an integer; the value when
// it lies strictly between 0 and 65535; -1 (unreachable) otherwise.
std::optional<int> latencyOf(const QVariant& value);

// "networkType" when it is text, else "unknown".
QString networkTypeOf(const QVariantMap& event);

}  // namespace kivo
