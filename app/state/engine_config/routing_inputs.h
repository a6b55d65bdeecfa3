#pragma once
// The connection model's settings that the engine-configuration builders read, captured once per
// build so that a build never reaches back into the model.

#include <string>
#include <vector>

#include "app/state/catalog/server_ids.h"

namespace kivo::engine_config {

struct RoutingInputs {
  bool ruBypass = true;
  bool aiBypass = true;
  bool adBlock = true;
  bool debugLogging = false;
  // Only logged: the tun settings are the same with and without the kill switch.
  bool killSwitch = false;
  // The user's bypass domains, as stored.
  std::vector<std::string> bypassDomains;
  // The organisation's bypass domains from the subscription (already normalised).
  std::vector<std::string> remoteAiBypassDomains;
  std::string selectedServerId{catalog::kFallbackServerId};
  std::string selectorTag = "select";
};

}  // namespace kivo::engine_config
