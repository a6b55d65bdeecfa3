#pragma once
// The two resolvers the application relies on in the sing-box configuration ("proxy-dns" through
// the tunnel, "direct-dns" around it) in their one canonical form, and the small readers of
// server and selector tags that the patch, the checker and the server catalog share.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::engine_config {

using Json = nlohmann::ordered_json;

// Public anycast resolver, reached through the tunnel.
inline constexpr std::string_view kProxyDnsResolver = "1.1.1.1";
// Public Russian resolver, reached around the tunnel.
inline constexpr std::string_view kDirectDnsResolver = "77.88.8.8";

struct ProxyDnsResult {
  Json servers;
  std::vector<std::string> logLines;
};

// Returns `servers` (a list) with "proxy-dns" and "direct-dns" in their canonical form; "proxy-dns"
// rides the selector unless its detour already names a concrete outbound or group. `selectorTag`
// is the active selector's tag, `concreteTags` the tags of every outbound that is not "direct",
// "block" or "dns". Other servers and elements are left as they are.
ProxyDnsResult _normalizeProxyDnsServers(const Json& servers,
                                         const std::optional<std::string>& selectorTag,
                                         const std::vector<std::string>& concreteTags);

bool _isCanonicalProxyDnsServer(const Json& server);

// How a server reads in a log line: its "address", else "type://server", else "unknown".
std::string _describeDnsServer(const Json& server);

// The non-empty text tags of the server objects of `servers` (a list, or null for none), in
// order.
std::vector<std::string> _dnsServerTags(const Json& servers);

// The selector the application treats as its server selector: the selector named by the route's
// "final", else one tagged "select", else the first selector; none without any selector.
std::optional<std::string> _resolveSelectorTag(const Json& document, const Json& outbounds);

}  // namespace kivo::engine_config
