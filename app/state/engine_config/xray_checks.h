#pragma once
// The last check of a built xray runtime configuration before it is stored for the provider:
// every tag that a routing rule or a balancer names, and every selector of a balancer or an
// observatory, must find an outbound. xray would otherwise decide on its own where that traffic
// goes.

#include <nlohmann/json.hpp>

namespace kivo::engine_config {

using Json = nlohmann::ordered_json;

// Throws kivo::Exception ("Invalid patched config: …") on the first tag or selector that finds
// nothing; a container of the wrong JSON type is a JSON type error. Does not change `xray`.
void _validateXrayRuntimeConfig(const Json& xray);

}  // namespace kivo::engine_config
