#include "fuzz/subscription_xray.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "app/state/engine_config/domain_rules.h"
#include "app/state/engine_config/xray_checks.h"
#include "app/state/engine_config/xray_config.h"
#include "app/state/engine_config/xray_routing.h"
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
  (void)built->config.dump();
  const std::vector<std::string> broken = test::xrayPromiseViolations(built->config, selectedTag);
  for (const std::string& line : broken) std::fprintf(stderr, "%s\n", line.c_str());
  KIVO_FUZZ_CHECK(broken.empty());
  // With the Russian bypass off, a resolver outside the tunnel keeps only names of the local
  // network and the Extended Bypass names.
  if (!inputs.ruBypass) {
    std::vector<std::string> bypass;
    if (inputs.aiBypass) {
      for (const std::string& domain : _effectiveAiBypassDomains(inputs.bypassDomains)) {
        bypass.push_back("domain:" + domain);
      }
    }
    for (const Json& entry : test::xrayNamesResolvedOutsideTunnel(built->config)) {
      KIVO_FUZZ_CHECK(isXrayLocalNameEntry(entry) ||
                      std::find(bypass.begin(), bypass.end(), entry) != bypass.end());
    }
  }
}

}  // namespace kivo::fuzz
