#pragma once
// A small first-match evaluator of sing-box route and DNS rules, written from the engine's
// documented rule semantics and independent of the application's own readers, so that tests and
// the subscription fuzz target judge a configuration by where traffic ends up rather than by the
// text of its rules.
//
// A connection is known by its name only (any port, any network, any sniffed protocol); a query
// comes from an application through the tunnel (it carries no outbound). Matchers the evaluator
// cannot decide (rule sets, geosite, regular expressions, ports, protocols, inbounds, anything it
// does not know) "may match": such a rule adds its target to the possible outcomes and the walk
// goes on. A rule that surely matches ends the walk.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::testing {

using Json = nlohmann::ordered_json;

enum class Where { Tunnel, Outside, Nowhere };

// The destinations a walk may end in.
struct Outcomes {
  bool tunnel = false;
  bool outside = false;
  bool nowhere = false;
  void add(Where where);
  // Some path leads around the tunnel.
  bool leaves() const { return outside; }
};

// Where the outbound `tag` of `config` carries traffic: a proxy type (vless, vmess, trojan,
// hysteria2, shadowsocks) is the tunnel; "block" is nowhere; a selector follows its "default"
// member when listed, else its first member; a urltest group may use any member; anything else,
// an unknown tag or a loop is outside.
Where outboundWhere(const Json& config, std::string_view tag);

// Where a query sent to the DNS server `tag` of `config` goes: fake-IP, hosts and rcode servers
// answer on the machine; the system resolver, DHCP and unknown kinds are outside; a network
// resolver follows its "detour" and is outside without one.
Where dnsServerWhere(const Json& config, std::string_view tag);

// The possible destinations of a connection to `name` after route.rules, ending in route.final
// (else the first outbound).
Outcomes routeOutcomes(const Json& config, std::string_view name);

// The same for a connection to an IPv4 address known by its address only (no name was sniffed).
Outcomes routeOutcomesForAddress(const Json& config, std::string_view ipv4);

// The possible resolvers (by where they are reached) of a query for `name` after dns.rules,
// ending in dns.final (else the first server). A rule with an address filter sends the query to
// its server and goes on when the answer does not fit.
Outcomes dnsOutcomes(const Json& config, std::string_view name);

// Where the configuration's dns.final (else its first server) is reached.
Where dnsFinalWhere(const Json& config);

// Names that must always ride the tunnel: each tunnel-only domain, a subdomain of it, and names
// holding each tunnel-only keyword.
std::vector<std::string> tunnelOnlySampleNames();

}  // namespace kivo::testing
