#pragma once
// Structural checks of a subscription document before it is used or stored: the first-version
// (sing-box) rules and the second-version ("schema_version" 2, xhttp) rules. The first violation
// throws Exception with a text that starts "Invalid subscription config: " or "Invalid XHTTP
// config: "; a value of the wrong JSON type where a list or an object is read throws
// FormatException instead.

#include <nlohmann/json.hpp>

namespace kivo {

// A document whose "schema_version" is 2 is checked by the XHTTP rules only.
void _validateConfig(const nlohmann::ordered_json& config);
void _validateXhttpV2Config(const nlohmann::ordered_json& config);

}  // namespace kivo
