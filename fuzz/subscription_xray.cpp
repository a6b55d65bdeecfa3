#include "fuzz/subscription_xray.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "app/state/engine_config/domain_rules.h"
#include "app/state/engine_config/xray_checks.h"
#include "app/state/engine_config/xray_config.h"
#include "engine/errors.h"
#include "tests/support/xray_rule_eval.h"

namespace kivo::fuzz {

using namespace kivo::engine_config;

namespace {

// Whether the check of the built configuration would also refuse the document's own xray
// object: the build only adds outbounds and names tags that exist, so a built configuration that
// names a missing tag or selects nothing got that from the document.
bool documentIsRefusedToo(const Json& document) {
  try {
    _validateXrayRuntimeConfig(document.at("engines").at("xray"));
  } catch (const Error&) {
    return true;
  } catch (const Json::exception&) {
    return true;
  }
  return false;
}

std::vector<std::string> tunnelOnlyProbeNames() {
  std::vector<std::string> names;
  for (const auto domain : kTunnelOnlyDomains) {
    names.push_back(std::string(domain));
    names.push_back("web." + std::string(domain));
  }
  for (const auto keyword : kTunnelOnlyKeywords) {
    names.push_back("cdn-" + std::string(keyword) + ".net");
  }
  return names;
}

}  // namespace

void checkXrayBuild(const Json& document, const std::string& selectedTag,
                    const RoutingInputs& inputs) {
  std::optional<XrayBuildResult> built;
  try {
    built = _buildXhttpRuntimeConfig(document, selectedTag, inputs);
  } catch (const Error& refusal) {
    if (refusal.message().startsWith(QStringLiteral("Invalid patched config: "))) {
      KIVO_FUZZ_CHECK(documentIsRefusedToo(document));
    }
    return;
  } catch (const Json::exception&) {
    // The connection maps a typed read that fails here to "Invalid subscription config: ...".
    return;
  }
  const Json& config = built->config;
  (void)config.dump();

  // No inbound but the tunnel's own entry.
  if (const auto inbounds = config.find("inbounds");
      inbounds != config.end() && inbounds->is_array()) {
    for (const Json& inbound : *inbounds) {
      KIVO_FUZZ_CHECK(!inbound.is_object() || inbound.value("protocol", Json()) == "tun");
    }
  }

  const test::XrayRuleEvaluator evaluator(config);
  // What no rule claims goes to the user's server: no document rule ahead of the final one
  // takes all traffic of a network.
  for (const char* network : {"tcp", "udp"}) {
    test::XrayConnection bare;
    bare.port.reset();
    bare.network = network;
    const test::XrayRoute route = evaluator.route(bare);
    KIVO_FUZZ_CHECK(route.definite == selectedTag);
    KIVO_FUZZ_CHECK(route.definiteRule == config.at("routing").at("rules").size() - 1);
  }

  // The promises about the tunnel hold when the selected server's outbound is a tunnel; which
  // servers may be selected is the catalog's concern.
  if (!evaluator.isTunnelOutbound(selectedTag)) return;
  for (const std::string& name : tunnelOnlyProbeNames()) {
    for (const char* network : {"tcp", "udp"}) {
      test::XrayConnection connection;
      connection.domain = name;
      connection.network = network;
      connection.protocol = std::string(network) == "tcp" ? "tls" : "quic";
      KIVO_FUZZ_CHECK(evaluator.ridesTunnel(connection));
    }
    KIVO_FUZZ_CHECK(evaluator.lookupRidesTunnel(name));
  }
}

}  // namespace kivo::fuzz
