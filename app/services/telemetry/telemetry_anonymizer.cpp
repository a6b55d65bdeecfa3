/*
 * Builds the uploaded copy of a journal record by writing a new ordered object key by key, never
 * by copying and pruning the input. Each text value goes through allowedText, which keeps a string
 * only when it appears in a fixed table; booleans and metrics are checked by type and range
 * instead. The "fields" and "metrics" objects are rebuilt by walking kFieldRules and kMetrics, so
 * the output order follows those tables rather than the input. The only shared state is the static
 * empty object and the compiled release pattern, both created once and only read after that.
 */
#include "app/services/telemetry/telemetry_anonymizer.h"

#include <QRegularExpression>
#include <QString>
#include <cmath>
#include <span>
#include <string>

#include "app/services/telemetry/telemetry_allow_lists.h"

namespace kivo {

namespace {

using Json = nlohmann::ordered_json;

// The names a record's "event" may carry; any other value, or a value that is not text, becomes
// kAnonymousFallbackEvent.
constexpr std::array<std::string_view, 55> kEvents = {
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

// A missing or unlisted "level" is written as "info", so every anonymised record has a level.
constexpr std::string_view kLevels[] = {"error", "warning", "info", "debug"};
constexpr std::string_view kRuntimes[] = {"flutter", "native"};
constexpr std::string_view kNetworkTypes[] = {"wifi", "cellular", "ethernet", "other", "unknown"};
constexpr std::string_view kMethods[] = {"direct", "vless_reality", "singbox", "xhttp"};

// "phase", "reason" and "error_type" share one list: phases, reasons and error type names.
constexpr std::string_view kPhaseReasonErrorType[] = {
    "pre_check",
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
    "Error",
};

// Boolean fields keep any JSON boolean as it is; Text fields keep only a string found in the
// rule's table.
enum class FieldKind { Text, Boolean };

// For Boolean rules `values` is empty and never read.
struct FieldRule {
  std::string_view key;
  FieldKind kind;
  std::span<const std::string_view> values;  // for text fields
};

constexpr std::string_view kProtectionPhases[] = {"off", "blocked", "forwarding", "unconfirmed",
                                                  "requiresAction"};
constexpr std::string_view kUpdateStates[] = {"none", "recommended", "deferred", "required"};
constexpr std::string_view kUpdateChannels[] = {"testflight", "appstore",  "download",
                                                "googleplay", "microsoft", "unknown"};
constexpr std::string_view kUpdateSources[] = {"network", "stored"};
constexpr std::string_view kUpdateActions[] = {"update",  "update_after_off",  "update_keep_vpn",
                                               "later",   "check_again",       "turn_off_vpn",
                                               "connect", "open_vpn_settings", "copy_link",
                                               "support", "switch_method",     "open_locations"};
constexpr std::string_view kUpdateReasons[] = {
    "malformed",    "unsupported_schema", "url_rejected",    "build_unknown",
    "stale_policy", "os_unsupported",     "signer_mismatch", "install_info_timeout"};
constexpr std::string_view kActivationLinkActions[] = {"prompted", "confirmed", "declined"};
constexpr std::string_view kInitiators[] = {"user", "system"};
constexpr std::string_view kApplyTriggers[] = {"bypass_list", "ai_bypass",     "ru_bypass",
                                               "ad_block",    "debug_logging", "settings_restore"};
constexpr std::string_view kApplyOutcomes[] = {"applied", "unchanged", "failed"};
constexpr std::string_view kApplyPaths[] = {"in_place", "restart"};

// The fields that may be uploaded, in the order they are written.
const std::array<FieldRule, 21> kFieldRules = {{
    {"phase", FieldKind::Text, kPhaseReasonErrorType},
    {"reason", FieldKind::Text, kPhaseReasonErrorType},
    {"error_type", FieldKind::Text, kPhaseReasonErrorType},
    {"protection_phase", FieldKind::Text, kProtectionPhases},
    {"exit_failure_eligible", FieldKind::Boolean, {}},
    {"update_state", FieldKind::Text, kUpdateStates},
    {"update_channel", FieldKind::Text, kUpdateChannels},
    {"update_source", FieldKind::Text, kUpdateSources},
    {"update_action", FieldKind::Text, kUpdateActions},
    {"update_reason", FieldKind::Text, kUpdateReasons},
    {"activation_link_action", FieldKind::Text, kActivationLinkActions},
    {"initiator", FieldKind::Text, kInitiators},
    {"apply_trigger", FieldKind::Text, kApplyTriggers},
    {"apply_outcome", FieldKind::Text, kApplyOutcomes},
    {"apply_path", FieldKind::Text, kApplyPaths},
    {"closed_reason", FieldKind::Text, kGateClosedReasons},
    {"failure_phase", FieldKind::Text, kGateFailurePhases},
    {"failure_kind", FieldKind::Text, kGateFailureKinds},
    {"relay_reachable", FieldKind::Boolean, {}},
    {"restarted", FieldKind::Boolean, {}},
    {"bypass_on", FieldKind::Boolean, {}},
}};

// The metrics that may be uploaded, in the order they are written.
constexpr std::array<std::string_view, 16> kMetrics = {
    "elapsed_ms",    "connect_time_ms",    "session_duration_s",
    "dropped_files", "dropped_bytes",      "suspected_for_ms",
    "attempt",       "recovery_count",     "delay_ms",
    "duration_ms",   "protection_wait_ms", "installed_build",
    "minimum_build", "latest_build",       "policy_revision",
    "from_build",
};
// The inclusive upper bound of a metric: 1e12 itself is kept, while 5e12 or any negative number
// drops the key.
constexpr double kMaxMetric = 1'000'000'000'000.0;

// The text under `key` when it is one of `values`.
const Json* allowedText(const Json& object, std::string_view key,
                        std::span<const std::string_view> values) {
  // A missing key and a key of the wrong type are handled alike: both give nullptr.
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  // get_ref is safe here only because is_string was checked just above; the pointer refers into
  // `object` and stays valid only while `object` is alive and unchanged.
  return isAllowedValue(values, std::string_view(it->get_ref<const std::string&>())) ? &*it
                                                                                     : nullptr;
}

void copyAllowedText(const Json& from, Json& to, std::string_view key,
                     std::span<const std::string_view> values) {
  // An absent or disallowed value leaves `to` without the key; no null is written in its place.
  if (const Json* value = allowedText(from, key, values)) to[std::string(key)] = *value;
}

// Accepts an optional app-id prefix ending in "@", then three dot-separated groups of one to three
// digits, "+" and one to seven digits: "1.2.3+45" matches, but "1.2.3", "1.2.3+45 beta" and
// "1.2.3+45\n" do not.
bool isAllowedRelease(const std::string& release) {
  // Anchored as a whole: a "$" would also accept a trailing line feed.
  static const QRegularExpression pattern(QRegularExpression::anchoredPattern(
      QStringLiteral(R"((is\.kivonet\.vpn@)?\d{1,3}\.\d{1,3}\.\d{1,3}\+\d{1,7})")));
  return pattern.match(QString::fromStdString(release)).hasMatch();
}

// Unknown keys are never visited, so {"reason":"timeout","restarted":"yes","x":1} becomes
// {"reason":"timeout"}: "restarted" is not a boolean and "x" has no rule.
Json anonymousFields(const Json& fields) {
  Json kept = Json::object();
  for (const FieldRule& rule : kFieldRules) {
    const auto it = fields.find(rule.key);
    if (it == fields.end()) continue;
    // Only real JSON booleans pass; the string "true" or the number 1 is dropped.
    if (rule.kind == FieldKind::Boolean) {
      if (it->is_boolean()) kept[std::string(rule.key)] = *it;
    } else {
      copyAllowedText(fields, kept, rule.key, rule.values);
    }
  }
  return kept;
}

// Keeps each listed metric whose value is a finite number in [0, kMaxMetric]; anything else is
// skipped without an error.
Json anonymousMetrics(const Json& metrics) {
  Json kept = Json::object();
  for (std::string_view key : kMetrics) {
    const auto it = metrics.find(key);
    if (it == metrics.end() || !it->is_number()) continue;
    // The double is used only for the range check; the stored value is the original JSON, so an
    // integer metric stays an integer.
    const double value = it->get<double>();
    // std::isfinite catches NaN and infinity held by a JSON built in code, since both compare
    // false against the bounds differently: NaN fails every comparison, but +inf would pass value
    // >= 0.
    if (std::isfinite(value) && value >= 0 && value <= kMaxMetric) kept[std::string(key)] = *it;
  }
  return kept;
}

}  // namespace

Json anonymousDiagnostic(const Json& event) {
  static const Json kEmpty = Json::object();
  // A record that is not an object is read as an empty object, which yields just {"event":
  // fallback, "level": "info"}.
  const Json& record = event.is_object() ? event : kEmpty;

  Json anonymous = Json::object();
  const Json* name = allowedText(record, "event", kEvents);
  // The output always begins with "event" and then "level" because ordered_json keeps insertion
  // order.
  anonymous["event"] = name ? *name : Json(kAnonymousFallbackEvent);
  const Json* level = allowedText(record, "level", kLevels);
  anonymous["level"] = level ? *level : Json("info");
  copyAllowedText(record, anonymous, "platform", kAnonymousPlatforms);
  copyAllowedText(record, anonymous, "runtime", kRuntimes);
  copyAllowedText(record, anonymous, "network_type", kNetworkTypes);
  copyAllowedText(record, anonymous, "method", kMethods);
  // The release is taken only as a string that matches the whole pattern; anything else leaves
  // "release" out.
  if (const auto release = record.find("release");
      release != record.end() && release->is_string() &&
      isAllowedRelease(release->get_ref<const std::string&>())) {
    anonymous["release"] = *release;
  }
  // A "fields" object with no allowed keys is still written, as {}, while a "fields" that is not
  // an object is left out entirely; "metrics" below follows the same rule.
  if (const auto fields = record.find("fields"); fields != record.end() && fields->is_object()) {
    anonymous["fields"] = anonymousFields(*fields);
  }
  if (const auto metrics = record.find("metrics");
      metrics != record.end() && metrics->is_object()) {
    anonymous["metrics"] = anonymousMetrics(*metrics);
  }
  return anonymous;
}

}  // namespace kivo
