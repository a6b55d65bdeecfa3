/*
 * Runs a document and its routing inputs through the connect path, then checks the result against
 * the routing promises.
 */
#include "fuzz/singbox_routing.h"

#include <cstdio>

#include "fuzz/fuzz_support.h"
#include "tests/support/singbox_connect_path.h"

namespace kivo::fuzz {

void checkSingboxRouting(const nlohmann::ordered_json& document,
                         const engine_config::RoutingInputs& inputs) {
  const testing::SingboxConnect connect = testing::connectThroughSingbox(document, inputs);
  const auto violations = testing::singboxRoutingViolations(document, connect);
  // Printed before the check, so a failing input shows every broken promise rather than only the
  // fact that one broke.
  for (const auto& violation : violations) std::fprintf(stderr, "%s\n", violation.c_str());
  KIVO_FUZZ_CHECK(violations.empty());
}

}  // namespace kivo::fuzz
