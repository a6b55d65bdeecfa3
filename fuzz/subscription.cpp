// A subscription body through everything a connection does with it: the structural check, then
// for a first-version document the sing-box patch and the check of the patched configuration, and
// for a second-version document the xray build. A document either fails with the library's own
// error ("Invalid ... config: ...") or gives a configuration that:
// - passes the patched-configuration check (every tag it names exists);
// - offers no local proxy another program could use;
// - keeps the enforced rules (DNS hijack first, local DNS-over-TLS refused);
// - sends no tunnel-only name direct (a rule may be narrowed or dropped, never widened).
// The first input byte sets the user's switches; an optional text before a NUL byte is the
// selected server.
#include <string>
#include <vector>

#include "app/services/subscription/subscription_validation.h"
#include "app/state/engine_config/config_checks.h"
#include "app/state/engine_config/domain_rules.h"
#include "app/state/engine_config/singbox_config.h"
#include "app/state/engine_config/xray_config.h"
#include "engine/errors.h"
#include "fuzz/fuzz_support.h"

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

void checkPatched(const SingboxPatchResult& patched) {
  const Json& config = patched.config;
  // The check of the patched configuration is part of the connection. A hostile document can
  // still yield a configuration it refuses (for example a DNS rule naming a resolver the
  // document never defines): the connection then fails with that check's error, which is safe,
  // and the remaining properties are about configurations that would run.
  try {
    (void)_validatePatchedConfig(config, patched.selectorTag);
  } catch (const Error&) {
    return;
  }
  _assertNoProxyInbounds(config.at("inbounds"));
  const Json& rules = config.at("route").at("rules");
  KIVO_FUZZ_CHECK(!rules.empty() && rules.front().value("action", "") == "hijack-dns");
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
    try {
      const std::string tag = _xhttpOutboundTag(*document, inputs.selectedServerId);
      (void)_buildXhttpRuntimeConfig(*document, tag, inputs).config.dump();
    } catch (const Error&) {
    } catch (const Json::exception&) {
      // The connection maps a typed read that fails here to "Invalid subscription config: ...".
    }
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
  checkPatched(*patched);
  return 0;
}
