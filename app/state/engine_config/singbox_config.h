#pragma once
// The sing-box configuration of the "direct" method: the subscription document patched for the
// user's routing settings and for the rules the application always enforces.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state/engine_config/routing_inputs.h"

namespace kivo::engine_config {

using Json = nlohmann::ordered_json;

struct SingboxPatchResult {
  // The patched document.
  Json config;
  // The model's selector tag after the patch.
  std::string selectorTag;
  // The selected server after the patch.
  std::string selectedServerId;
  // Set when the selector no longer lists the selected server and another was chosen: the model
  // persists the new selection and shows `selectorFallbackNotice`.
  std::optional<std::string> fallbackServerId;
  std::vector<std::string> logLines;
};

// Patches its own copy of `document` (a caller done with the document moves it in), so a failure
// leaves nothing of the caller's half-patched. Throws kivo::Exception ("Invalid subscription
// config: …", among them "no outbound reaches the tunnel" for a document without a tagged proxy
// whose rules or resolvers would then carry everything around the tunnel); a container of the
// wrong JSON type is a JSON type error.
SingboxPatchResult _applySettings(Json document, const RoutingInputs& inputs);

// The notice shown when the selection moved to another server, given that server's display name.
std::string selectorFallbackNotice(std::string_view serverName);

// The selector outbound named `selectorTag`, else the first selector, else nullptr.
Json* _activeSelectorOutbound(Json& outbounds, std::string_view selectorTag);
const Json* _activeSelectorOutbound(const Json& outbounds, std::string_view selectorTag);

// Steps of the patch. They change the lists they are given, which are always the patch's own
// working copy.
void _assertNoProxyInbounds(const Json& inbounds);
void _ensureRealityClientFlow(Json& outbounds, std::vector<std::string>& log);
void _ensureDirectOutboundStrategy(Json& outbounds, std::vector<std::string>& log);
void _ensureDnsHijackRule(Json& rules);
void _ensureLocalDnsTlsRejectRule(Json& rules);
bool _isLocalDnsTlsRejectRule(const Json& rule);
void _ensureGeoipRuRule(Json& rules, Json& ruleSets);

}  // namespace kivo::engine_config
