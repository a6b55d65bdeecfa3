#pragma once
// Where a sing-box configuration sends what it routes: through the tunnel (an outbound of a proxy
// type, or a group that can only end in one), around it (a "direct" outbound, anything unknown),
// or nowhere (a "block" outbound, a resolver that answers itself). The patch uses it to keep the
// selection, the final resolver and the tunnel-only names inside the tunnel, and the server
// catalog to offer only servers that are proxies.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::engine_config {

using Json = nlohmann::ordered_json;

// The outbound types the subscription check accepts as proxies.
bool isSingboxProxyType(std::string_view type);

enum class Reach {
  Tunnel,   // through the tunnel
  Outside,  // around the tunnel (or somewhere this reader cannot vouch for)
  Nowhere,  // dropped or answered on the machine itself
};

// Where traffic routed to the outbound `tag` goes, given the document's "outbounds" list. A
// selector goes where its "default" member (else its first member) goes; a urltest group may use
// any member, so it is inside the tunnel only when every member is. An unknown tag, a cycle or a
// type that is not a proxy is outside.
Reach outboundReach(const Json& outbounds, std::string_view tag);

// Where a query sent to the DNS server `tag` goes, given the "dns"."servers" and "outbounds"
// lists. Recognised by what the server is, not by its tag: the system resolver, DHCP and the like
// are outside; a fake-IP, hosts or rcode server answers on the machine; a network resolver goes
// where its "detour" goes, and without a detour it is dialled outside the tunnel.
Reach dnsServerReach(const Json& servers, const Json& outbounds, std::string_view tag);

// The outbound through which the patch sends what must ride the tunnel: the active selector when
// it reaches the tunnel, else the route's final outbound when it does, else the first tagged
// outbound of a proxy type. None when the document has no such outbound.
std::optional<std::string> tunnelOutboundTag(const Json& document,
                                             const std::optional<std::string>& selectorTag);

}  // namespace kivo::engine_config
