#pragma once
// The subscription target's property of second-version documents: what the xray build makes of
// an accepted document, judged by where traffic and lookups end up (a lookup: at every resolver
// xray may send it to, including those it tries when the ones before fail).

#include <string>

#include "app/state/engine_config/routing_inputs.h"
#include "fuzz/fuzz_support.h"

namespace kivo::fuzz {

// Builds the runtime configuration of `document` for `selectedTag` and checks it; a refusal by
// the library's own errors is fine when the document itself caused it.
void checkXrayBuild(const Json& document, const std::string& selectedTag,
                    const engine_config::RoutingInputs& inputs);

}  // namespace kivo::fuzz
