#pragma once
// The xray runtime configuration of the "xhttp" method, built from the "engines"."xray" object of
// a second-version subscription document for the user's routing settings.

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/state/engine_config/routing_inputs.h"

namespace kivo::engine_config {

using Json = nlohmann::ordered_json;

// DNS-over-HTTPS address of the proxy resolver (the anycast resolver, by address).
inline constexpr std::string_view kProxyDohAddress = "https://1.1.1.1/dns-query";
// The two addresses of the Russian resolver.
inline constexpr std::string_view kRussianResolverA = "77.88.8.8";
inline constexpr std::string_view kRussianResolverB = "77.88.8.1";

struct XrayBuildResult {
  Json config;
  std::vector<std::string> logLines;
};

// Builds the runtime configuration from a copy of "engines"."xray"; `document` is not changed.
// Throws kivo::Exception ("Invalid XHTTP config: …" for the document, "Invalid patched config: …"
// when the built configuration names a tag that finds nothing); a container of the wrong JSON
// type is a JSON type error. Reads ruBypass, aiBypass, bypassDomains and remoteAiBypassDomains.
XrayBuildResult _buildXhttpRuntimeConfig(const Json& document, const std::string& selectedTag,
                                         const RoutingInputs& inputs);
// The same for a caller done with the document: "engines"."xray" is moved out of it instead of
// copied (it is left null there once the checks before the build have passed).
XrayBuildResult _buildXhttpRuntimeConfig(Json&& document, const std::string& selectedTag,
                                         const RoutingInputs& inputs);

// The outbound tag of a server: its advertised "xhttp_outbound_tag" (trimmed) when usable, else
// "xhttp-" + id + "-out". Ids are compared and used trimmed.
std::string _xhttpOutboundTag(const Json& document, std::string_view serverId);

// The same answers for many servers of one document: its advertised servers are indexed once, so
// a catalog of thousands of servers does not search the list once per server. `document` must
// outlive it.
class XhttpOutboundTags {
 public:
  explicit XhttpOutboundTags(const Json& document);
  std::string operator()(std::string_view serverId) const;

 private:
  // The first advertised server of each trimmed id.
  std::unordered_map<std::string, const Json*> firstById_;
};

// The outbound tags of every advertised server with a non-empty id.
std::set<std::string> _xhttpAdvertisedOutboundTags(const Json& document);

// Replaces hostname DoH resolvers (which a tun runtime cannot resolve) by the proxy resolver's
// address and makes sure one resolver is reachable by address. Works in place on the runtime
// configuration being built.
void _hardenXrayDnsForTunRuntime(Json& xray);
bool _isHostnameDoHServer(std::string_view text);
bool _isIpLiteralHost(std::string_view text);

bool _isXrayAiBypassRule(const Json& rule, const std::vector<std::string>& remoteAiBypassDomains);
// A direct rule with a destination, unless its only destinations are local-network ranges.
bool _isXrayRuBypassRule(const Json& rule);
// A rule that takes all traffic of a network or an address family, whatever its network and
// target: it has no matcher, or every matcher it has lets every connection through (see
// xrayMatcherTakesAllTraffic).
bool _isXrayCatchAllRule(const Json& rule);

}  // namespace kivo::engine_config
