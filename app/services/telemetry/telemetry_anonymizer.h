#pragma once
// The anonymised copy of a telemetry record that is uploaded: rebuilt from allow-lists only, so
// that no time stamp, identifier, server, message or free text ever leaves the device. Pure.

#include <array>
#include <nlohmann/json.hpp>
#include <string_view>

namespace kivo {

// The event an anonymised record carries when its own event is not allow-listed. Such records
// are never uploaded.
inline constexpr const char* kAnonymousFallbackEvent = "client_event";

// The platform names that may be reported (also the only values of the upload's platform header).
inline constexpr std::array<std::string_view, 5> kAnonymousPlatforms = {"ios", "macos", "android",
                                                                        "windows", "linux"};

// The anonymised record of `event` (a journal record): "event", "level", then "platform",
// "runtime", "network_type", "method" and "release" when their values are allowed, then "fields"
// and "metrics" (new objects of the allowed keys and values) when the record had them as objects.
// Anything but an object gives the record of an empty one.
nlohmann::ordered_json anonymousDiagnostic(const nlohmann::ordered_json& event);

}  // namespace kivo
