#pragma once
// What the xray build needs to know about a document to keep traffic where the user's settings
// and the app's own rules put it: which outbounds carry traffic through the tunnel and which
// send it straight out, which inbounds listen, which rules only cover the local network, and the
// guard that keeps the tunnel-only names (and their lookups) inside the tunnel whatever form a
// document's rules and resolvers take.

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::engine_config {

using Json = nlohmann::ordered_json;

// Outbound protocols that carry traffic to a VPN server. Everything else (freedom, blackhole,
// dns, loopback, a chained socks or http proxy) is not the tunnel.
bool isXrayTunnelProtocol(std::string_view protocol);

// The document's outbounds by what they do with traffic.
struct XrayOutboundClasses {
  // Tags of outbounds of a tunnel protocol.
  std::set<std::string> tunnel;
  // Tags of freedom outbounds (traffic leaves the machine as it is, outside the tunnel).
  std::set<std::string> freedom;
  // Every outbound tag, for balancer and observatory selectors.
  std::vector<std::string> all;
};
XrayOutboundClasses xrayOutboundClasses(const Json& xray);

// The tag of the freedom outbound the app's own direct rules name: "direct" when that is a
// freedom outbound, else the first freedom outbound that neither redirects its traffic nor
// chains it through another outbound. None when the document has no such outbound.
std::optional<std::string> xrayDirectOutboundTag(const Json& xray);

// Makes sure the document has a freedom outbound for the app's direct rules and returns its tag;
// adds {"tag": "direct", "protocol": "freedom"} (another free tag when "direct" is taken by an
// outbound of another protocol) when it has none. `added` tells whether it did.
std::string ensureXrayDirectOutbound(Json& xray, bool& added);

// True for a rule whose only destinations are private and local address ranges: it keeps the
// local network (printers, the router, local services) reachable and is no Russian bypass.
bool isXrayPrivateRangeRule(const Json& rule);

// Drops every inbound but a tun one: the tunnel provider is the runtime's only entry, and a
// socks, http or forwarding inbound would let other programs (or, on 0.0.0.0, other machines)
// use the tunnel. Rules that name a dropped inbound lose that name; a rule left naming none goes
// (it would otherwise match every inbound). Returns the dropped inbounds' tags (an untagged one
// as its protocol) and the number of rules removed.
struct DroppedInbounds {
  std::vector<std::string> tags;
  int rulesRemoved = 0;
};
DroppedInbounds dropXrayListeningInbounds(Json& xray, Json& rules);

// Puts the tunnel-only names ahead of everything that could send them (or their lookups)
// outside the tunnel: a leading routing rule to `selectedTag` when some rule ahead of the final
// one could match them and send them elsewhere, and a leading resolver reached through the tunnel
// when a lookup of one could reach a resolver outside it, first or after others failed. Removes
// the names from every resolver's "domains" list, and from resolvers outside the tunnel every
// entry that may claim one (a resolver left with an empty list goes: it would answer every
// name). When a resolver outside the tunnel takes the fallback, sets "disableFallbackIfMatch",
// so that a lookup the leading resolver claims ends there. Returns the log lines to write.
std::vector<std::string> guardXrayTunnelOnlyNames(Json& xray, Json& rules,
                                                  const std::string& selectedTag);

// True for an address or range (a text) inside the private and local ranges: 10/8, 172.16/12,
// 192.168/16, 127/8, 169.254/16, fc00::/7, fe80::/10, ::1, and xray's "geoip:private".
bool isLocalNetworkRange(const Json& entry);

// Keys of an xray rule that say where matched traffic goes or how to match, and match nothing
// themselves.
bool isXrayRuleOption(std::string_view key);

// Whether the matcher `key` with `value` lets every connection of a network or of an address
// family through: no entries (xray adds no condition for it), a "network" (a rule that takes
// every connection of one network takes it from the selected server too), ports that hold every
// port, address ranges that hold every IPv4 or every IPv6 address. Every other matcher, a key
// this build does not know included, is taken to narrow the rule.
bool xrayMatcherTakesAllTraffic(std::string_view key, const Json& value);

// Narrows a direct rule to its local-network part, for the Russian bypass switched off: keeps the
// private and local ranges of its "ip" list and the local names of its "domain" list. False (the
// rule must go, and may have been changed) when a list is left without entries (xray ANDs a rule's
// matchers, so the rule would match more than before), when it has no such list, when a list is
// not a list, or when it matches by protocol.
bool narrowXrayRuleToLocalNetwork(Json& rule);

// True for a domain entry that only covers names of the local network: ".local", ".lan",
// ".home.arpa", "localhost", the reverse zones of the private ranges, "geosite:private".
bool isXrayLocalNameEntry(const Json& entry);

// Takes from every resolver reached outside the tunnel the "domains" entries for which `keep`
// does not hold (a resolver left without entries goes: it would answer every name). For the
// Russian bypass switched off, whose names must then be resolved through the tunnel whatever the
// resolver is called. Returns the number of entries removed.
int dropXrayNamesOfResolversOutsideTunnel(Json& xray, const Json& rules,
                                          const std::function<bool(const Json&)>& keep);

// The domain entries of the tunnel-only names as xray writes them: "domain:" for the domains,
// "keyword:" for the keywords.
Json xrayTunnelOnlyDomainEntries();

}  // namespace kivo::engine_config
