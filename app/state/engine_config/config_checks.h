#pragma once
// The last check of a patched sing-box configuration before it is handed to the host: every tag
// that a rule, a group or the DNS section names must exist.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kivo::engine_config {

using Json = nlohmann::ordered_json;

struct ConfigCheckResult {
  // The model's selector tag after the check: unchanged while it names an outbound, else the
  // selector the document designates (when it has one).
  std::string selectorTag;
  std::vector<std::string> logLines;
};

// Throws kivo::Exception ("Invalid patched config: …") on the first dangling tag; a container of
// the wrong JSON type is a JSON type error. Does not change the document.
ConfigCheckResult _validatePatchedConfig(const Json& document, const std::string& selectorTag);

}  // namespace kivo::engine_config
