#pragma once
// Removes secrets from telemetry records before they are written: values under sensitive keys,
// and the secret parts of free text (subscription tokens in paths, "token=…" and the like).

#include <QString>
#include <nlohmann/json.hpp>

namespace kivo {

// The value a sensitive key's value is replaced with.
inline constexpr const char* kTelemetryRedactedValue = "redacted";

// True when a value stored under `key` must never be written.
bool isSensitiveTelemetryKey(const QString& key);

// Key redaction of one value found under `key`: null stays null; a sensitive key's value becomes
// "redacted"; maps are redacted recursively, list items under the same key. Text that survives is
// also passed through sanitizeTelemetryMessage, so a secret inside free text (an error text, a
// log line) never reaches the journal either.
nlohmann::ordered_json sanitizeTelemetryValue(const QString& key,
                                              const nlohmann::ordered_json& value);

// Key redaction of every member of `map`; anything but an object gives an empty object.
nlohmann::ordered_json sanitizeTelemetryMap(const nlohmann::ordered_json& map);

// Redacts the token in subscription and panel paths ("/subs/<token>" → "/subs/<redacted>") and
// the value after credential-like names ("token=abc" → "token=<redacted>", any case).
QString sanitizeTelemetryMessage(const QString& message);

// The level of a native log entry: "fatal"/"error" → "error", "warning"/"warn" → "warning",
// "debug" → "debug", anything else (and nothing) → "info". Case does not matter.
QString sanitizeTelemetryLevel(const QString& level);

}  // namespace kivo
