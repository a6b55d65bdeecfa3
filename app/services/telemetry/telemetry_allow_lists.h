#pragma once
// The values of a protection-gate episode that may be reported: why the gate closed and how the
// guard's probe failed. The protection state derives its values from these tables and the
// telemetry anonymiser lets only these values leave the device, so both read the same lists.

#include <QLatin1String>
#include <QStringView>
#include <array>
#include <span>
#include <string_view>

namespace kivo {

// Why the protection gate closed ("closed_reason").
inline constexpr std::array<std::string_view, 9> kGateClosedReasons = {
    "vpn_unavailable", "health_expired", "verifying", "outbound_changed", "monitor_stopped",
    "engine_stopped",  "paused",         "held",      "unknown",
};

// Where the guard's probe failed ("failure_phase").
inline constexpr std::array<std::string_view, 3> kGateFailurePhases = {"relay", "upstream",
                                                                       "response"};

// How the guard's probe failed ("failure_kind").
inline constexpr std::array<std::string_view, 4> kGateFailureKinds = {"timeout", "eof", "reset",
                                                                      "other"};

// One of the tables above under the field name that reports it.
struct GateEpisodeAllowList {
  std::string_view field;
  std::span<const std::string_view> values;
};

inline constexpr std::array<GateEpisodeAllowList, 3> kGateEpisodeAllowLists = {{
    {"closed_reason", kGateClosedReasons},
    {"failure_phase", kGateFailurePhases},
    {"failure_kind", kGateFailureKinds},
}};

// True when `value` is one of `values` (exact, case-sensitive).
template <typename Values>
constexpr bool isAllowedValue(const Values& values, std::string_view value) {
  for (std::string_view allowed : values) {
    if (allowed == value) return true;
  }
  return false;
}

// The same for Qt text (the protection state reads the host's values as QString).
template <typename Values>
bool isAllowedValue(const Values& values, QStringView value) {
  for (std::string_view allowed : values) {
    if (QLatin1String(allowed.data(), qsizetype(allowed.size())) == value) return true;
  }
  return false;
}

}  // namespace kivo
