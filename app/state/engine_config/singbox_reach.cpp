/*
 * Works out whether traffic handed to a sing-box outbound or DNS server ends in the tunnel,
 * outside it, or nowhere. outboundReach follows selector and urltest groups through recursive
 * calls to reachOf. A `path` stack of the groups being expanded stops cycles. dnsServerReach first
 * sorts a server by its "type", or by its legacy "address" when it has no type, and then defers to
 * outboundReach through the server's "detour". tunnelOutboundTag puts these pieces together to
 * choose one outbound that is known to reach the tunnel.
 */
#include "app/state/engine_config/singbox_reach.h"

#include <algorithm>
#include <array>
#include <vector>

#include "app/state/engine_config/json_access.h"

namespace kivo::engine_config {

// The shared readers of json_access.h.
using namespace detail;

namespace {

// Any type outside this list, such as "direct", leaves reachOf answering Outside unless it is
// "block" or a group.
constexpr std::array<std::string_view, 5> kSingboxProxyTypes = {"vless", "vmess", "trojan",
                                                                "hysteria2", "shadowsocks"};

// The first object of `list` tagged `tag`.
const Json* elementTagged(const Json& list, std::string_view tag) {
  // A missing list or one that is not an array gives nullptr, which every caller reads as Outside;
  // with duplicate tags the first element wins.
  if (!list.is_array()) return nullptr;
  for (const Json& element : list) {
    if (hasText(element, "tag", tag)) return &element;
  }
  return nullptr;
}

// `path` holds only the groups above the current one: each group pushes itself before visiting its
// members and pops itself after. Sibling groups therefore never look like a cycle, but a group
// reached again through its own members does.
Reach reachOf(const Json& outbounds, std::string_view tag, std::vector<std::string>& path) {
  const Json* outbound = elementTagged(outbounds, tag);
  if (outbound == nullptr) return Reach::Outside;
  // Example: selector A defaults to urltest B, and B lists A and a proxy. Inside B, reachOf(A)
  // finds A on the path and answers Outside, so B and then A are Outside.
  if (std::find(path.begin(), path.end(), tag) != path.end()) return Reach::Outside;
  const auto type = nonEmptyText(*outbound, "type").value_or("");
  if (isSingboxProxyType(type)) return Reach::Tunnel;
  if (type == "block") return Reach::Nowhere;
  if (type != "selector" && type != "urltest") return Reach::Outside;
  const Json* members = field(*outbound, "outbounds");
  if (members == nullptr || !members->is_array() || members->empty()) return Reach::Outside;
  path.emplace_back(tag);
  Reach reach = Reach::Outside;
  if (type == "selector") {
    // The engine starts a selector on its "default" when that is one of its members, else on the
    // first member; nothing in the patched configuration can switch it later.
    const Json* chosen = &members->front();
    if (const Json* preferred = field(*outbound, "default");
        preferred != nullptr &&
        std::find(members->begin(), members->end(), *preferred) != members->end()) {
      chosen = preferred;
    }
    // A member that is not a string leaves `reach` at Outside.
    if (chosen->is_string()) reach = reachOf(outbounds, chosen->get<std::string>(), path);
  } else {
    bool anyTunnel = false;
    bool anyOutside = false;
    for (const Json& member : *members) {
      const Reach one =
          member.is_string() ? reachOf(outbounds, member.get<std::string>(), path) : Reach::Outside;
      anyTunnel = anyTunnel || one == Reach::Tunnel;
      anyOutside = anyOutside || one == Reach::Outside;
    }
    // Outside outranks Tunnel, and Tunnel outranks Nowhere. Members [proxy, block] give Tunnel,
    // [proxy, direct] give Outside, and [block] alone gives Nowhere.
    reach = anyOutside ? Reach::Outside : anyTunnel ? Reach::Tunnel : Reach::Nowhere;
  }
  path.pop_back();
  return reach;
}

}  // namespace

bool isSingboxProxyType(std::string_view type) {
  return std::find(kSingboxProxyTypes.begin(), kSingboxProxyTypes.end(), type) !=
         kSingboxProxyTypes.end();
}

Reach outboundReach(const Json& outbounds, std::string_view tag) {
  std::vector<std::string> path;
  return reachOf(outbounds, tag, path);
}

Reach dnsServerReach(const Json& servers, const Json& outbounds, std::string_view tag) {
  const Json* server = elementTagged(servers, tag);
  if (server == nullptr) return Reach::Outside;
  if (const auto type = nonEmptyText(*server, "type")) {
    if (*type == "fakeip" || *type == "hosts") return Reach::Nowhere;
    constexpr std::array<std::string_view, 6> kNetworkTypes = {"udp",   "tcp",  "tls",
                                                               "https", "quic", "h3"};
    if (std::find(kNetworkTypes.begin(), kNetworkTypes.end(), *type) == kNetworkTypes.end()) {
      return Reach::Outside;  // the system resolver, DHCP, resolved, tailscale, or unknown
    }
  } else {
    const std::string address = detail::lowerAscii(nonEmptyText(*server, "address").value_or(""));
    if (address.starts_with("rcode://") || address == "fakeip") return Reach::Nowhere;
    if (address.empty() || address == "local" || address.starts_with("dhcp://")) {
      return Reach::Outside;
    }
  }
  const auto detour = nonEmptyText(*server, "detour");
  return detour ? outboundReach(outbounds, *detour) : Reach::Outside;
}

std::optional<std::string> tunnelOutboundTag(const Json& document,
                                             const std::optional<std::string>& selectorTag) {
  const Json* outbounds = field(document, "outbounds");
  if (outbounds == nullptr || !outbounds->is_array()) return std::nullopt;
  if (selectorTag && outboundReach(*outbounds, *selectorTag) == Reach::Tunnel) return selectorTag;
  if (const Json* route = field(document, "route")) {
    if (auto final = nonEmptyText(*route, "final");
        final && outboundReach(*outbounds, *final) == Reach::Tunnel) {
      return final;
    }
  }
  // This last resort ignores reach and picks, in list order, the first outbound of a proxy type
  // that has a non-empty tag.
  for (const Json& outbound : *outbounds) {
    if (isSingboxProxyType(nonEmptyText(outbound, "type").value_or(""))) {
      if (auto tag = nonEmptyText(outbound, "tag")) return tag;
    }
  }
  return std::nullopt;
}

}  // namespace kivo::engine_config
