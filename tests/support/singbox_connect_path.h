#pragma once
// A first-version document through the steps a "direct" connect takes, as pure functions, in the
// order in which the connection model commits them: the structural check, the server catalog
// computed from the document (not yet stored), the sing-box patch with the selection that catalog
// implies, the check of the patched configuration, and only then the catalog and the selection.
// With the properties every accepted document must keep, judged by first-match evaluation.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/models/server.h"
#include "app/state/engine_config/routing_inputs.h"

namespace kivo::testing {

using Json = nlohmann::ordered_json;
using engine_config::RoutingInputs;

struct SingboxConnect {
  // The text of the error that ended the connect (check, patch or check of the patched
  // configuration); none when the configuration would be handed to the host.
  std::optional<std::string> refusal;
  // The catalog and the selection after the connect: what they were before when it was refused.
  std::vector<Server> servers;
  std::string selectedServerId;
  std::string selectorTag;
  // The patched configuration (empty when refused).
  Json config;
  std::vector<std::string> log;
};

// `servers` is the catalog before the connect. A JSON type error in any step counts as a refusal,
// as the connection maps it.
SingboxConnect connectThroughSingbox(const Json& document, const RoutingInputs& inputs,
                                     std::vector<Server> servers = {});

// What an accepted connect must guarantee, whatever the document: the selection and the active
// selector's default are proxies; no tunnel-only name (or a subdomain of one) is routed or
// resolved around the tunnel; the final resolver is reached through the tunnel whenever the
// document's was; the tunnel is the only inbound and no rule names another. Returns one line per
// broken promise.
std::vector<std::string> singboxRoutingViolations(const Json& document,
                                                  const SingboxConnect& connect);

}  // namespace kivo::testing
