// A subscription body through everything a connection does with it: the structural check, then
// for a first-version document the sing-box patch and the check of the patched configuration, and
// for a second-version document the xray build. A document either fails with the library's own
// error ("Invalid ... config: ...") or gives a configuration that:
// - passes the patched-configuration check (every tag it names exists);
// - offers no local proxy another program could use;
// - keeps the enforced rules (DNS hijack first after any sniff rule, local DNS-over-TLS refused);
// - sends no tunnel-only name direct (a rule may be narrowed or dropped, never widened);
// - judged by first-match evaluation of its rules, through the whole connect path (catalog
//   included): routes and resolves no tunnel-only name around the tunnel, selects a proxy, keeps
//   the final resolver in the tunnel when the document's was, listens nowhere but the tunnel
//   (fuzz/singbox_routing.h; fuzz/subscription_xray.h for the xray build).
// The first input byte sets the user's switches; an optional text before a NUL byte is the
// selected server.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "app/services/subscription/subscription_validation.h"
#include "app/state/engine_config/config_checks.h"
#include "app/state/engine_config/domain_rules.h"
#include "app/state/engine_config/json_access.h"
#include "app/state/engine_config/singbox_config.h"
#include "app/state/engine_config/xray_config.h"
#include "engine/errors.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/singbox_routing.h"
#include "fuzz/subscription_xray.h"

using namespace kivo;
using namespace kivo::engine_config;
using fuzz::Json;

namespace {

bool isV2(const Json& document) {
  const auto it = document.is_object() ? document.find("schema_version") : document.end();
  return it != document.end() && *it == 2;
}

void checkNoTunnelOnlyNameGoesDirect(const Json& rules) {
  for (const Json& rule : rules) {
    if (!rule.is_object()) continue;
    const auto outbound = rule.find("outbound");
    if (outbound == rule.end() || *outbound != "direct") continue;
    // An inverted rule sends everything but its names direct: keeping a name keeps it inside.
    if (const auto invert = rule.find("invert"); invert != rule.end() && *invert == true) continue;
    for (const char* key : {"domain", "domain_suffix"}) {
      const auto matcher = rule.find(key);
      if (matcher == rule.end()) continue;
      if (matcher->is_string()) {
        KIVO_FUZZ_CHECK(!_isDomainRoutedViaVpn(matcher->get<std::string>()));
      } else if (matcher->is_array()) {
        for (const Json& entry : *matcher) {
          if (entry.is_string()) KIVO_FUZZ_CHECK(!_isDomainRoutedViaVpn(entry.get<std::string>()));
        }
      }
    }
  }
}

// The non-empty text tags of the object elements of `list` (nothing when it is not a list).
std::vector<std::string> tagsOf(const Json* list) {
  std::vector<std::string> tags;
  if (list == nullptr || !list->is_array()) return tags;
  for (const Json& element : *list) {
    if (!element.is_object()) continue;
    const auto tag = element.find("tag");
    if (tag != element.end() && tag->is_string() && !tag->get<std::string>().empty())
      tags.push_back(tag->get<std::string>());
  }
  return tags;
}

bool listed(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Whether some object element of `list` has `key` equal to the text `value`.
bool anyNames(const Json* list, const char* key, const std::string& value) {
  if (list == nullptr || !list->is_array()) return false;
  return std::any_of(list->begin(), list->end(), [&](const Json& element) {
    const Json* named = detail::field(element, key);
    return named != nullptr && *named == value;
  });
}

// Whether `tag` is the tag of an outbound of the type "dns" in `outbounds`.
bool namesDnsOutbound(const Json* outbounds, const std::string& tag) {
  if (outbounds == nullptr || !outbounds->is_array()) return false;
  return std::any_of(outbounds->begin(), outbounds->end(), [&tag](const Json& outbound) {
    const Json* type = detail::field(outbound, "type");
    const Json* named = detail::field(outbound, "tag");
    return type != nullptr && *type == "dns" && named != nullptr && *named == tag;
  });
}

// The text between `prefix` and `suffix` when `text` has that form.
std::optional<std::string> between(const std::string& text, const std::string& prefix,
                                   const std::string& suffix) {
  if (text.size() < prefix.size() + suffix.size() || !text.starts_with(prefix) ||
      !text.ends_with(suffix)) {
    return std::nullopt;
  }
  return text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
}

// Whether the refusal `reason` of the patched configuration (the check's message without its
// prefix) names a reference that the input document already left dangling, in the same place:
// the document's own fault, which the connection reports. Anything else the patch made.
bool refusalCameFromTheInput(const Json& input, const std::string& reason) {
  const Json* outbounds = detail::field(input, "outbounds");
  const std::vector<std::string> inputTags = tagsOf(outbounds);
  const Json* route = detail::field(input, "route");
  const Json* dns = detail::field(input, "dns");
  if (reason == "missing outbounds") {
    // The patch removes the engine's own DNS outbounds; a document with nothing else has none.
    return outbounds != nullptr && outbounds->is_array() &&
           std::all_of(outbounds->begin(), outbounds->end(), [](const Json& outbound) {
             const Json* type = detail::field(outbound, "type");
             return type != nullptr && *type == "dns";
           });
  }
  if (const auto tag = between(reason, "route.final \"", "\" not found")) {
    // The engine's own DNS outbounds always go (DNS is hijacked instead), and nothing can stand
    // in for the route's last resort: a document that ends its route there cannot run either.
    const Json* final = route != nullptr ? detail::field(*route, "final") : nullptr;
    return final != nullptr && *final == *tag &&
           (!listed(inputTags, *tag) || namesDnsOutbound(outbounds, *tag));
  }
  if (const auto tag = between(reason, "route rule outbound \"", "\" not found")) {
    return anyNames(route != nullptr ? detail::field(*route, "rules") : nullptr, "outbound",
                    *tag) &&
           !listed(inputTags, *tag);
  }
  if (const auto tag = between(reason, "dns rule references unknown server \"", "\"")) {
    const Json* servers = dns != nullptr ? detail::field(*dns, "servers") : nullptr;
    return anyNames(dns != nullptr ? detail::field(*dns, "rules") : nullptr, "server", *tag) &&
           !listed(tagsOf(servers), *tag);
  }
  const std::string marker = " references unknown outbound \"";
  if (const size_t at = reason.rfind(marker); at != std::string::npos && reason.ends_with("\"")) {
    const std::string tag =
        reason.substr(at + marker.size(), reason.size() - at - marker.size() - 1);
    if (listed(inputTags, tag) || outbounds == nullptr || !outbounds->is_array()) return false;
    return std::any_of(outbounds->begin(), outbounds->end(), [&tag](const Json& group) {
      const Json* members = detail::field(group, "outbounds");
      return members != nullptr && members->is_array() &&
             std::find(members->begin(), members->end(), Json(tag)) != members->end();
    });
  }
  // "missing dns" and a dangling "dns.final" cannot come from the input: the patch requires the
  // one and rewrites the other.
  return false;
}

void checkPatched(const Json& input, const SingboxPatchResult& patched) {
  const Json& config = patched.config;
  // The check of the patched configuration is part of the connection. A hostile document can
  // still yield a configuration it refuses when the document itself names a tag it never
  // defines: the connection then fails with that check's error, which is safe. A refusal of a
  // reference the patch made dangling is a broken connect, and a finding. The remaining
  // properties are about configurations that would run.
  try {
    (void)_validatePatchedConfig(config, patched.selectorTag);
  } catch (const Error& refusal) {
    const std::string prefix = "Invalid patched config: ";
    const std::string message = refusal.message().toStdString();
    KIVO_FUZZ_CHECK(message.starts_with(prefix));
    KIVO_FUZZ_CHECK(refusalCameFromTheInput(input, message.substr(prefix.size())));
    return;
  }
  _assertNoProxyInbounds(config.at("inbounds"));
  const Json& rules = config.at("route").at("rules");
  // The hijack comes first, after the document's own sniff rules (it matches the sniffed
  // protocol).
  const auto firstOwn = std::find_if(rules.begin(), rules.end(), [](const Json& rule) {
    const Json* action = detail::field(rule, "action");
    return action == nullptr || *action != "sniff";
  });
  KIVO_FUZZ_CHECK(firstOwn != rules.end() && detail::hasText(*firstOwn, "action", "hijack-dns"));
  bool rejectsLocalDnsTls = false;
  for (const Json& rule : rules)
    rejectsLocalDnsTls = rejectsLocalDnsTls || _isLocalDnsTlsRejectRule(rule);
  KIVO_FUZZ_CHECK(rejectsLocalDnsTls);
  checkNoTunnelOnlyNameGoesDirect(rules);
  (void)config.dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::viewOf(data, size);
  const fuzz::Switches switches(input);
  const auto [server, body] = fuzz::splitAtNul(input);
  const std::optional<Json> document = fuzz::parseOutsideJson(body);
  if (!document) return 0;

  RoutingInputs inputs;
  inputs.ruBypass = switches.bit(0);
  inputs.aiBypass = switches.bit(1);
  inputs.adBlock = switches.bit(2);
  inputs.debugLogging = switches.bit(3);
  inputs.killSwitch = switches.bit(4);
  if (switches.bit(5)) inputs.bypassDomains = {"example.org", "vpn.example.com"};
  if (switches.bit(6)) inputs.remoteAiBypassDomains = {"ai.example.net"};
  if (!server.empty()) inputs.selectedServerId = std::string(server);

  try {
    _validateConfig(*document);
  } catch (const Error&) {
    return 0;
  }
  // Past the check, the library's own errors are still the only way a build may fail; what the
  // checks of a built configuration find is a fault of the build.
  if (isV2(*document)) {
    fuzz::checkXrayBuild(*document, _xhttpOutboundTag(*document, inputs.selectedServerId), inputs);
    return 0;
  }
  std::optional<SingboxPatchResult> patched;
  try {
    patched = _applySettings(*document, inputs);
  } catch (const Error&) {
    return 0;
  } catch (const Json::exception&) {
    // The connection maps a typed read that fails here to "Invalid subscription config: ...".
    return 0;
  }
  checkPatched(*document, *patched);
  fuzz::checkSingboxRouting(*document, inputs);
  return 0;
}
