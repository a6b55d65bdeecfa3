#pragma once
// The routing promises of the "direct" connect, checked on every first-version document the
// subscription target accepts (see tests/support/singbox_connect_path.h).

#include <nlohmann/json.hpp>

#include "app/state/engine_config/routing_inputs.h"

namespace kivo::fuzz {

void checkSingboxRouting(const nlohmann::ordered_json& document,
                         const engine_config::RoutingInputs& inputs);

}  // namespace kivo::fuzz
