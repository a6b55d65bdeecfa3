#pragma once
// A small first-match evaluator of xray routing rules and DNS servers, for judging built runtime
// configurations by where traffic and lookups end up rather than by the text of their rules.
// What the evaluator cannot know (named lists such as "geosite:", expressions, source addresses,
// users, the tag of the tunnel's own entry) counts as "may match": a rule that may match adds its
// target to the possible outcomes and evaluation goes on, so a verdict holds whatever those
// lists hold. Matchers that let every connection through surely match whatever is unknown:
// ranges that hold every IPv4 address ("0.0.0.0/0", or halves of it), ports that hold every port
// ("0-65535", "1-65535", or ranges that add up to them), and a matcher without entries, for which
// xray adds no condition.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kivo::test {

using Json = nlohmann::ordered_json;

enum class XrayMatch { No, Maybe, Yes };

// A connection as xray's router sees it. An absent value is unknown: a matcher that reads it
// may match.
struct XrayConnection {
  std::string domain;             // the requested or sniffed name; empty for an address alone
  std::string ip;                 // an IPv4 literal; empty for a name alone
  std::optional<int> port = 443;  // destination port
  std::string network = "tcp";    // "tcp" or "udp"
  std::string protocol;           // sniffed protocol ("tls", "quic", "http"); empty when none
  std::optional<std::string> inboundTag;  // where it entered the runtime
};

// Where a connection may go: every outbound tag it may reach, in rule order, and the target of
// the first rule that surely matches (none when no rule surely does and xray's default outbound,
// the first one, may take it).
struct XrayRoute {
  std::vector<std::string> outbounds;
  std::optional<std::string> definite;
  // Index of the first rule that surely matches; none when no rule does.
  std::optional<std::size_t> definiteRule;
};

class XrayRuleEvaluator {
 public:
  // `xray` is a runtime configuration (outbounds, routing, dns); it is copied.
  explicit XrayRuleEvaluator(Json xray);

  XrayMatch ruleMatches(const Json& rule, const XrayConnection& connection) const;
  XrayRoute route(const XrayConnection& connection) const;
  // Whether every outbound the connection may reach carries it to a VPN server.
  bool ridesTunnel(const XrayConnection& connection) const;
  // Whether the outbound `tag` carries traffic to a VPN server.
  bool isTunnelOutbound(const std::string& tag) const;

  // Every resolver (entry of "dns" "servers") a lookup of `name` may be sent to, in the order
  // xray tries them when the ones before fail or answer nothing usable: first the resolvers
  // whose "domains" may cover the name, in list order; then, unless "disableFallback" is set, or
  // "disableFallbackIfMatch" is set and some resolver surely covers the name, every other
  // resolver without "skipFallback"; when that leaves none, the first resolver. "finalQuery",
  // which cuts the list in recent engines only, is not relied on; "hosts" answers are not
  // modelled.
  std::vector<Json> resolversTried(const std::string& name) const;
  // Whether the resolver entry `server` is reached through the tunnel (or answers inside the
  // runtime without sending anything): its query (to its address and port, by its scheme's
  // network, from the DNS module's inbound tag) is routed like any connection.
  bool resolverRidesTunnel(const Json& server) const;
  // Whether every resolver a lookup of `name` may be sent to is reached through the tunnel.
  bool lookupRidesTunnel(const std::string& name) const;

  // Matching of one entry of a "domain" list against a name, as xray does it.
  static XrayMatch domainEntryMatches(const std::string& entry, const std::string& name);

 private:
  std::vector<std::string> targetsOf(const Json& rule) const;
  Json xray_;
};

// Names that must ride the tunnel: each tunnel-only domain, subdomains of it, and names that
// hold one of the tunnel-only keywords.
std::vector<std::string> tunnelOnlyProbeNames();

// The promises a built xray runtime configuration keeps, judged by evaluation; one line per
// broken promise (none when all hold):
// - no inbound but a tun one;
// - what no rule claims (a connection of either network with nothing known about it) goes to
//   `selectedTag`, by the last rule;
// - every tag a rule names, and every balancer and observatory selector, finds an outbound;
// - when `selectedTag` is a tunnel outbound: every tunnel-only name reaches the tunnel over both
//   networks, and every resolver a lookup of one may be sent to (on the failure path of the
//   ones before it too) is reached through the tunnel.
std::vector<std::string> xrayPromiseViolations(const Json& config, const std::string& selectedTag);

// Every "domains" entry of a resolver that is not reached through the tunnel: the names that
// configuration still looks up outside the tunnel by name.
std::vector<Json> xrayNamesResolvedOutsideTunnel(const Json& config);

}  // namespace kivo::test
