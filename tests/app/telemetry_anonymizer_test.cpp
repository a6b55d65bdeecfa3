// The anonymised upload record: only allow-listed events, context values, fields and metrics
// survive, in a fixed key order. The allowed values are spelled out here independently of the
// code, so a typo on either side shows.

#include "app/services/telemetry/telemetry_anonymizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "app/services/telemetry/telemetry_allow_lists.h"

namespace kivo {
namespace {

using Json = nlohmann::ordered_json;

// Every event name that must pass through unchanged. EventNames checks that the list holds 55
// distinct names, so a duplicated, dropped or added entry fails there until the count is updated
// too.
const std::vector<std::string> kAllowedEvents = {
    "connect_failed",
    "connect_requested",
    "connect_succeeded",
    "connection_interrupted_unexpected",
    "disconnect_requested",
    "flutter_error",
    "platform_dispatcher_error",
    "exception",
    "subscription_fetch_failed",
    "subscription_fetch_succeeded",
    "activation_tls_failed",
    "panel_connection_failed",
    "method_selected",
    "vpn_start_failed",
    "native_error",
    "telemetry_queue_overflow",
    "tunnel_stall_suspected",
    "tunnel_stall_false_positive",
    "tunnel_stall_transient_recovered",
    "tunnel_stall_probe_failed",
    "tunnel_stall_confirmed",
    "tunnel_stall_recovery_started",
    "tunnel_stall_recovery_completed",
    "tunnel_stall_recovery_failed",
    "tunnel_stall_waiting_for_protection",
    "tunnel_stall_protection_read_failed",
    "tunnel_stall_failure_classified",
    "tunnel_stall_recovery_deferred",
    "tunnel_stall_recovery_backoff",
    "tunnel_stall_recovery_skipped",
    "connection_auto_reconnect",
    "connection_auto_reconnect_exhausted",
    "connection_slow_reconnect",
    "exit_failover",
    "exit_failover_exhausted",
    "exit_failover_failed",
    "exit_failover_suppressed",
    "kill_switch_intent_saved",
    "kill_switch_setup_required",
    "kill_switch_applied",
    "kill_switch_change_failed",
    "startup_egress_waiting_for_protection",
    "startup_protection_wait_extended",
    "startup_protection_ready",
    "server_latency_unreachable",
    "app_update_policy_applied",
    "app_update_policy_invalid",
    "app_update_prompt_shown",
    "app_update_action",
    "app_update_open_failed",
    "app_update_completed",
    "app_update_storage_failed",
    "activation_link_prompt",
    "protection_gate_episode",
    "config_live_apply",
};

// Shared allowed values for phase, reason and error_type. Matching is exact and case-sensitive:
// OtherFieldValuesAndKeysAreDropped shows "DPI_DETECTED" and "_TypeError" being dropped.
const std::vector<std::string> kPhaseReasonErrorType = {"pre_check",
                                                        "fetch_config",
                                                        "save_config",
                                                        "start_vpn",
                                                        "verify_tunnel",
                                                        "timeout",
                                                        "network",
                                                        "unknown",
                                                        "user",
                                                        "system",
                                                        "reality_failed",
                                                        "dpi_detected",
                                                        "kill_switch",
                                                        "proxy_died",
                                                        "engine_crash",
                                                        "stale_check",
                                                        "app_background",
                                                        "SocketException",
                                                        "TimeoutException",
                                                        "HandshakeException",
                                                        "CertificateException",
                                                        "PlatformException",
                                                        "StateError",
                                                        "FormatException",
                                                        "ArgumentError",
                                                        "Exception",
                                                        "Error"};

// Every text field, in the order the anonymised record writes them, with its allowed values.
const std::vector<std::pair<std::string, std::vector<std::string>>> kTextFields = {
    {"phase", kPhaseReasonErrorType},
    {"reason", kPhaseReasonErrorType},
    {"error_type", kPhaseReasonErrorType},
    {"protection_phase", {"off", "blocked", "forwarding", "unconfirmed", "requiresAction"}},
    {"update_state", {"none", "recommended", "deferred", "required"}},
    {"update_channel",
     {"testflight", "appstore", "download", "googleplay", "microsoft", "unknown"}},
    {"update_source", {"network", "stored"}},
    {"update_action",
     {"update", "update_after_off", "update_keep_vpn", "later", "check_again", "turn_off_vpn",
      "connect", "open_vpn_settings", "copy_link", "support", "switch_method", "open_locations"}},
    {"update_reason",
     {"malformed", "unsupported_schema", "url_rejected", "build_unknown", "stale_policy",
      "os_unsupported", "signer_mismatch", "install_info_timeout"}},
    {"activation_link_action", {"prompted", "confirmed", "declined"}},
    {"initiator", {"user", "system"}},
    {"apply_trigger",
     {"bypass_list", "ai_bypass", "ru_bypass", "ad_block", "debug_logging", "settings_restore"}},
    {"apply_outcome", {"applied", "unchanged", "failed"}},
    {"apply_path", {"in_place", "restart"}},
    {"closed_reason",
     {"vpn_unavailable", "health_expired", "verifying", "outbound_changed", "monitor_stopped",
      "engine_stopped", "paused", "held", "unknown"}},
    {"failure_phase", {"relay", "upstream", "response"}},
    {"failure_kind", {"timeout", "eof", "reset", "other"}},
};

// Kept only when the value is a JSON boolean. The string "true", the number 1 and null are all
// dropped in OtherFieldValuesAndKeysAreDropped.
const std::vector<std::string> kBooleanFields = {"exit_failure_eligible", "relay_reachable",
                                                 "restarted", "bypass_on"};

// Listed in the order the anonymiser writes metrics. The ordering check at the end of
// MetricsAreAllowedNamesWithNumbersInRange compares the output keys against this vector directly,
// so reordering it changes what that test expects.
const std::vector<std::string> kMetrics = {
    "elapsed_ms",    "connect_time_ms",    "session_duration_s",
    "dropped_files", "dropped_bytes",      "suspected_for_ms",
    "attempt",       "recovery_count",     "delay_ms",
    "duration_ms",   "protection_wait_ms", "installed_build",
    "minimum_build", "latest_build",       "policy_revision",
    "from_build"};

// Json is ordered_json, so items() walks keys in insertion order. Comparing this vector therefore
// checks the order the anonymiser wrote, not just which keys are there.
std::vector<std::string> keysOf(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// These wrap the input under an allowed event, so only the fields or metrics part decides what is
// kept.
Json withFields(Json fields) {
  return {{"event", "connect_failed"}, {"fields", std::move(fields)}};
}
Json withMetrics(Json metrics) {
  return {{"event", "connect_failed"}, {"metrics", std::move(metrics)}};
}

// Every identifying key in the input is absent from the expected output, with no placeholder left
// in its place. These are ts, installation_id, device_id, user_id, session_id, scenario_id,
// selected_server and message, plus the unlisted field "server" and the metric "server_id".
TEST(TelemetryAnonymizerTest, AJournalRecordKeepsOnlyAllowedValuesInOrder) {
  const Json record = {
      {"ts", "2026-01-01T00:00:00.000Z"},
      {"platform", "macos"},
      {"runtime", "flutter"},
      {"environment", "test"},
      {"release", "1.4.2+311"},
      {"installation_id", "0123456789abcdef"},
      {"device_id", "fedcba9876543210"},
      {"user_id", "alice"},
      {"session_id", "1767225600000-abcdef"},
      {"scenario_id", "lab"},
      {"selected_server", "de-1"},
      {"method", "xhttp"},
      {"network_type", "wifi"},
      {"level", "error"},
      {"event", "connect_failed"},
      {"message", "connect to 203.0.113.7 failed"},
      {"fields", {{"server", "de-1"}, {"reason", "dpi_detected"}, {"phase", "start_vpn"}}},
      {"metrics", {{"elapsed_ms", 1250}, {"server_id", 3}}},
  };
  // Output order is event, level, platform, runtime, network_type, method, release, fields,
  // metrics. This differs from the input order, and inside fields phase comes before reason even
  // though the record gives reason first.
  const Json expected = {
      {"event", "connect_failed"},
      {"level", "error"},
      {"platform", "macos"},
      {"runtime", "flutter"},
      {"network_type", "wifi"},
      {"method", "xhttp"},
      {"release", "1.4.2+311"},
      {"fields", {{"phase", "start_vpn"}, {"reason", "dpi_detected"}}},
      {"metrics", {{"elapsed_ms", 1250}}},
  };
  // Comparing dumped text makes key order part of the assertion as well as the content.
  EXPECT_EQ(anonymousDiagnostic(record).dump(), expected.dump());
}

TEST(TelemetryAnonymizerTest, EventNames) {
  // Building a set removes duplicates, so a name listed twice makes the size fall short of 55.
  EXPECT_EQ(std::set<std::string>(kAllowedEvents.begin(), kAllowedEvents.end()).size(), 55u);
  for (const std::string& event : kAllowedEvents) {
    EXPECT_EQ(anonymousDiagnostic({{"event", event}})["event"], event);
  }
  // Recorded but never uploaded, and values that are no event name at all.
  for (const Json& event :
       {Json("component_log"), Json("session_started"), Json("telemetry_flush_requested"),
        Json("native_log"), Json("Connect_failed"), Json("connect_failed "), Json(""), Json(7),
        Json(nullptr)}) {
    // A case change, a trailing space, an empty string, a number and null all fall back to
    // "client_event". The same happens for names that are recorded locally but not allowed here.
    EXPECT_EQ(anonymousDiagnostic({{"event", event}})["event"], "client_event") << event.dump();
  }
  // With no event and no level in the input, the output still has both keys: the fallback event
  // and level "info". An array input is treated the same as an empty object.
  EXPECT_EQ(anonymousDiagnostic(Json::object()).dump(),
            R"({"event":"client_event","level":"info"})");
  EXPECT_EQ(anonymousDiagnostic(Json::array()).dump(),
            R"({"event":"client_event","level":"info"})");
}

// Each case gives one context key with one input value and the result expected for it.
TEST(TelemetryAnonymizerTest, LevelAndContextValues) {
  struct Case {
    const char* key;
    Json value;
    // An empty optional means the key must be absent from the output.
    std::optional<Json> expected;  // none: the key is left out
  };
  const std::vector<Case> cases = {
      {"level", "error", "error"},
      {"level", "warning", "warning"},
      {"level", "info", "info"},
      {"level", "debug", "debug"},
      {"level", "fatal", "info"},
      {"level", "ERROR", "info"},
      {"level", 3, "info"},
      {"platform", "ios", "ios"},
      {"platform", "macos", "macos"},
      {"platform", "android", "android"},
      {"platform", "windows", "windows"},
      {"platform", "linux", "linux"},
      {"platform", "MacOS", {}},
      {"platform", "plan9", {}},
      {"runtime", "flutter", "flutter"},
      {"runtime", "native", "native"},
      {"runtime", "python", {}},
      {"network_type", "wifi", "wifi"},
      {"network_type", "cellular", "cellular"},
      {"network_type", "ethernet", "ethernet"},
      {"network_type", "other", "other"},
      {"network_type", "unknown", "unknown"},
      {"network_type", "wired", {}},
      {"method", "direct", "direct"},
      {"method", "vless_reality", "vless_reality"},
      {"method", "singbox", "singbox"},
      {"method", "xhttp", "xhttp"},
      {"method", "wireguard", {}},
      {"method", nullptr, {}},
  };
  for (const Case& c : cases) {
    const Json anonymous = anonymousDiagnostic({{"event", "connect_failed"}, {c.key, c.value}});
    // Level is never omitted: any unknown value, including "fatal", "ERROR" and the number 3,
    // becomes "info". Every level case therefore has an expected value to dereference.
    if (std::string(c.key) == "level") {
      EXPECT_EQ(anonymous["level"], *c.expected) << c.value.dump();
    } else if (c.expected) {
      // value() with a null default makes a missing key fail the comparison instead of throwing.
      EXPECT_EQ(anonymous.value(c.key, Json()), *c.expected) << c.key << " " << c.value.dump();
    } else {
      EXPECT_FALSE(anonymous.contains(c.key)) << c.key << " " << c.value.dump();
    }
  }
}

// A release is kept only as major.minor.patch+build, optionally after one exact prefix and "@".
// From the cases, 999.999.999+9999999 is kept while a four-digit major or an eight-digit build is
// dropped. The whole string must match, so a trailing newline or leading space drops it. A
// non-ASCII digit or a non-string value also drops it.
TEST(TelemetryAnonymizerTest, ReleaseMustBeAVersionWithBuildNumber) {
  const std::vector<std::pair<Json, bool>> cases = {
      {"1.4.2+311", true},
      {"is.kivonet.vpn@1.4.2+311", true},
      {"999.999.999+9999999", true},
      {"dev+0", false},  // the fallback release when the package information is missing
      {"1.4.2", false},
      {"1.4+311", false},
      {"1000.1.1+1", false},
      {"1.1.1+12345678", false},
      {"1.4.2+311\n", false},
      {" 1.4.2+311", false},
      {"other.app@1.4.2+311", false},
      {"isXkivonetXvpn@1.4.2+311", false},
      {"\xd9\xa1.4.2+311", false},  // a digit outside ASCII
      {142, false},
  };
  for (const auto& [release, kept] : cases) {
    const Json anonymous = anonymousDiagnostic({{"event", "connect_failed"}, {"release", release}});
    EXPECT_EQ(anonymous.contains("release"), kept) << release.dump();
    if (kept) {
      // A kept release is copied unchanged, prefix included.
      EXPECT_EQ(anonymous["release"], release);
    }
  }
}

// Each allowed value of each text field is tried on its own. The fields object must then hold
// exactly that one key and value.
TEST(TelemetryAnonymizerTest, EveryAllowedFieldValueIsKept) {
  for (const auto& [key, values] : kTextFields) {
    for (const std::string& value : values) {
      const Json fields = anonymousDiagnostic(withFields({{key, value}}))["fields"];
      EXPECT_EQ(fields, Json({{key, value}})) << key << "=" << value;
    }
  }
  for (const std::string& key : kBooleanFields) {
    for (bool value : {true, false}) {
      // Both true and false survive, so the check is on the type and not on truthiness.
      EXPECT_EQ(anonymousDiagnostic(withFields({{key, value}}))["fields"], Json({{key, value}}))
          << key;
    }
  }
}

// Each entry is dropped for a different reason: wrong case, a value allowed only for some other
// field, a wrong JSON type, or a key that is not allowed at all.
TEST(TelemetryAnonymizerTest, OtherFieldValuesAndKeysAreDropped) {
  struct Case {
    const char* key;
    Json value;
  };
  const std::vector<Case> dropped = {
      {"reason", "could not reach 203.0.113.7"},  // free text
      {"reason", "DPI_DETECTED"},
      {"phase", "healthy"},
      {"error_type", "_TypeError"},
      {"error_type", 3},
      {"protection_phase", "Blocked"},
      {"closed_reason", "healthy"},  // a guard reason, but not one that closes the gate
      {"failure_phase", "dns"},
      {"failure_kind", "refused"},
      {"update_channel", "sideload"},
      {"apply_outcome", "maybe"},
      {"exit_failure_eligible", "true"},
      {"relay_reachable", 1},
      {"restarted", nullptr},
      {"bypass_on", "yes"},
      {"server", "de-1"},
      {"selected_server", "de-1"},
      {"session_reason", "connect"},
      {"component", "vpn_state"},
      {"ended_by", "reopened"},
      {"message", "connect failed"},
  };
  for (const Case& c : dropped) {
    // Because the input fields is an object, the output keeps an empty fields object rather than
    // leaving the key out.
    EXPECT_EQ(anonymousDiagnostic(withFields({{c.key, c.value}}))["fields"], Json::object())
        << c.key << "=" << c.value.dump();
  }
}

// Builds the expected key order, feeds the keys in reverse, and checks that the anonymiser still
// writes its own order.
TEST(TelemetryAnonymizerTest, FieldsAreWrittenInTheirOwnOrderAndOnlyFromObjects) {
  // All allowed keys given in reverse order come out in the anonymiser's order.
  std::vector<std::string> order;
  Json reversed = Json::object();
  for (const auto& [key, values] : kTextFields) order.push_back(key);
  // Index 4 puts exit_failure_eligible right after phase, reason, error_type and protection_phase,
  // ahead of update_state. The other three booleans go at the end.
  order.insert(order.begin() + 4, "exit_failure_eligible");
  for (const char* key : {"relay_reachable", "restarted", "bypass_on"}) order.push_back(key);
  // Walking backwards makes insertion order the exact reverse of the expected order. Each text key
  // gets its first allowed value, and each boolean key gets true.
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const bool boolean =
        std::find(kBooleanFields.begin(), kBooleanFields.end(), *it) != kBooleanFields.end();
    std::string value;
    for (const auto& [key, values] : kTextFields) {
      if (key == *it) value = values.front();
    }
    // For a boolean key no text field matches, so value stays empty and is never used.
    reversed[*it] = boolean ? Json(true) : Json(value);
  }
  EXPECT_EQ(keysOf(anonymousDiagnostic(withFields(reversed))["fields"]), order);

  EXPECT_EQ(anonymousDiagnostic(withFields(Json::object()))["fields"], Json::object());
  // Fields given as a string or an array are left out entirely, as is a record with no fields key.
  EXPECT_FALSE(anonymousDiagnostic(withFields("reason=dpi_detected")).contains("fields"));
  EXPECT_FALSE(anonymousDiagnostic(withFields(Json::array({"dpi_detected"}))).contains("fields"));
  EXPECT_FALSE(anonymousDiagnostic({{"event", "connect_failed"}}).contains("fields"));
}

TEST(TelemetryAnonymizerTest, MetricsAreAllowedNamesWithNumbersInRange) {
  for (const std::string& name : kMetrics) {
    EXPECT_EQ(anonymousDiagnostic(withMetrics({{name, 5}}))["metrics"], Json({{name, 5}})) << name;
  }
  const double inf = std::numeric_limits<double>::infinity();
  // The kept range is 0 to 1,000,000,000,000 inclusive, and fractions are allowed. The bound is
  // kept whether it is stored as a signed or an unsigned integer, while one above it is dropped.
  // Negatives, infinities, NaN, strings, booleans and null are dropped.
  const std::vector<std::pair<Json, bool>> values = {
      {0, true},
      {1'000'000'000'000LL, true},  // the upper bound is included
      {1'000'000'000'000ULL, true},
      {12.5, true},
      {-1, false},
      {-0.5, false},
      {1'000'000'000'001LL, false},
      {2'000'000'000'000LL, false},
      {inf, false},
      {-inf, false},
      {std::nan(""), false},
      {"5", false},
      {true, false},
      {nullptr, false},
  };
  for (const auto& [value, kept] : values) {
    const Json metrics = anonymousDiagnostic(withMetrics({{"elapsed_ms", value}}))["metrics"];
    EXPECT_EQ(metrics.contains("elapsed_ms"), kept) << value.dump();
    if (kept) {
      // Comparing dumps checks the number keeps its stored form, so 12.5 stays 12.5 and an integer
      // is not turned into a float.
      EXPECT_EQ(metrics["elapsed_ms"].dump(), value.dump());
    }
  }
  // Another name is never kept, whatever its value; the object stays even when empty.
  EXPECT_EQ(anonymousDiagnostic(withMetrics({{"rtt_ms", 5}, {"server_id", 1}}))["metrics"],
            Json::object());
  // The anonymiser's order, not the record's.
  Json reversed = Json::object();
  for (auto it = kMetrics.rbegin(); it != kMetrics.rend(); ++it) reversed[*it] = 1;
  EXPECT_EQ(keysOf(anonymousDiagnostic(withMetrics(reversed))["metrics"]), kMetrics);
  // A non-object metrics value makes the key disappear, unlike unknown names.
  EXPECT_FALSE(anonymousDiagnostic(withMetrics(5)).contains("metrics"));
}

// Flattens kGateEpisodeAllowLists into one list per field name and compares it with the values
// kTextFields gives the same three fields. std::map ignores the order of the entries in
// kGateEpisodeAllowLists but keeps the value order within each field.
TEST(TelemetryAnonymizerTest, GateEpisodeTablesAreSharedUnderTheirFieldNames) {
  std::map<std::string, std::vector<std::string>> tables;
  for (const GateEpisodeAllowList& list : kGateEpisodeAllowLists) {
    for (std::string_view value : list.values) {
      tables[std::string(list.field)].emplace_back(value);
    }
  }
  const std::map<std::string, std::vector<std::string>> expected = {
      {"closed_reason",
       {"vpn_unavailable", "health_expired", "verifying", "outbound_changed", "monitor_stopped",
        "engine_stopped", "paused", "held", "unknown"}},
      {"failure_phase", {"relay", "upstream", "response"}},
      {"failure_kind", {"timeout", "eof", "reset", "other"}},
  };
  EXPECT_EQ(tables, expected);

  // isAllowedValue takes both a QStringView and a std::string_view. Matching is exact and
  // case-sensitive: "healthy" and "Timeout" are rejected.
  EXPECT_TRUE(isAllowedValue(kGateClosedReasons, QStringView(u"health_expired")));
  EXPECT_FALSE(isAllowedValue(kGateClosedReasons, QStringView(u"healthy")));
  EXPECT_FALSE(isAllowedValue(kGateFailureKinds, QStringView(u"Timeout")));
  EXPECT_TRUE(isAllowedValue(kGateFailurePhases, std::string_view("upstream")));
}

}  // namespace
}  // namespace kivo
