/*
 * Implements the three-valued first-match evaluator the header describes. matches grades one rule
 * against a Target as No, Maybe or Yes. walk runs the rules in order and adds the target of each
 * rule that is not No to an Outcomes. It stops only at a sure match without an address filter, and
 * adds the fallback otherwise. outboundWhereIn resolves a tag through selector and urltest groups
 * recursively, with a stack of visited tags to stop loops. dnsServerWhere reaches the tunnel only
 * through a resolver's detour outbound. The public entry points choose route or DNS rules and
 * their final fallback: an explicit final, else the first outbound or server.
 */
#include "tests/support/singbox_rule_eval.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "app/state/engine_config/domain_rules.h"

namespace kivo::testing {

namespace {

// Three-valued match: No < Maybe < Yes.
enum class Tri { No = 0, Maybe = 1, Yes = 2 };

// Conjunction is the minimum and disjunction the maximum of the order No < Maybe < Yes, so
// both(Yes, Maybe) is Maybe and either(No, Maybe) is Maybe.
Tri both(Tri a, Tri b) { return std::min(a, b); }
Tri either(Tri a, Tri b) { return std::max(a, b); }
// Negation swaps Yes and No; an undecided match stays undecided.
Tri negated(Tri t) { return t == Tri::Yes ? Tri::No : t == Tri::No ? Tri::Yes : Tri::Maybe; }

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

std::string textOf(const Json& object, const char* key) {
  const Json* value = member(object, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// ASCII-only lowering, applied both to names and to matcher entries, so comparisons ignore ASCII
// case and leave other bytes as they are.
std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return text;
}

// The texts of a matcher written as one text or as a list.
std::vector<std::string> entriesOf(const Json& matcher) {
  std::vector<std::string> entries;
  // A single text and a list are both accepted; non-string list entries are dropped.
  if (matcher.is_string()) entries.push_back(lower(matcher.get<std::string>()));
  if (matcher.is_array()) {
    for (const Json& entry : matcher) {
      if (entry.is_string()) entries.push_back(lower(entry.get<std::string>()));
    }
  }
  return entries;
}

// A matcher the engine builds at all: a non-empty text or list, or true.
bool isSet(const Json& value) {
  // A false boolean, an empty text, an empty list and null count as absent. Any number or object,
  // even 0 or {}, counts as set.
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array()) return !value.empty();
  return !value.is_null();
}

// A suffix with a leading dot matches subdomains only: ".a.com" matches "x.a.com" but not "a.com".
// Without the dot, "a.com" matches "a.com" and "x.a.com" but not "ba.com".
bool suffixMatches(const std::string& name, const std::string& suffix) {
  if (suffix.empty()) return false;
  if (suffix.front() == '.') return name.ends_with(suffix);
  return name == suffix || name.ends_with("." + suffix);
}

// Parses a strict dotted quad of one to three digits per part, each at most 255; leading zeros are
// accepted, so "010" reads as 10.
std::optional<std::uint32_t> ipv4(std::string_view text) {
  std::uint32_t value = 0;
  int parts = 0;
  std::size_t at = 0;
  // After the fourth part `at` is one past the end. For "1.2.3.4.5" it still points at "5", and
  // the check after the loop rejects that text.
  while (at <= text.size() && parts < 4) {
    const std::size_t dot = std::min(text.find('.', at), text.size());
    const std::string part(text.substr(at, dot - at));
    if (part.empty() || part.size() > 3 ||
        part.find_first_not_of("0123456789") != std::string::npos || std::stoi(part) > 255) {
      return std::nullopt;
    }
    value = (value << 8) | std::uint32_t(std::stoi(part));
    ++parts;
    at = dot + 1;
  }
  if (parts != 4 || at <= text.size()) return std::nullopt;
  return value;
}

// Whether `address` lies in `cidr` ("a.b.c.d/n"); IPv6 ranges never hold an IPv4 address.
bool inRange(std::uint32_t address, const std::string& cidr) {
  const auto slash = cidr.find('/');
  const auto base = ipv4(std::string_view(cidr).substr(0, slash));
  if (!base) return false;
  // Without a slash the whole text is the address and the prefix is a single host (32 bits); a
  // non-numeric prefix reads as 0.
  const int bits = slash == std::string::npos ? 32 : std::atoi(cidr.c_str() + slash + 1);
  // A prefix of 0 or less matches every address.
  if (bits <= 0) return true;
  const std::uint32_t mask = bits >= 32 ? 0xffffffffu : ~((1u << (32 - bits)) - 1);
  return (address & mask) == (*base & mask);
}

bool isPrivate(std::uint32_t address) {
  for (const char* range :
       {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8", "169.254.0.0/16"}) {
    if (inRange(address, range)) return true;
  }
  return false;
}

const Json* tagged(const Json* list, std::string_view tag) {
  if (list == nullptr || !list->is_array()) return nullptr;
  for (const Json& element : *list) {
    // Non-object entries are skipped, and with duplicate tags the first wins.
    if (element.is_object() && textOf(element, "tag") == tag) return &element;
  }
  return nullptr;
}

Where outboundWhereIn(const Json* outbounds, std::string_view tag, std::vector<std::string>& seen) {
  const Json* outbound = tagged(outbounds, tag);
  // `seen` holds the group tags on the current path. Meeting one again is a loop, which counts as
  // Outside, like an unknown tag.
  if (outbound == nullptr || std::find(seen.begin(), seen.end(), tag) != seen.end()) {
    return Where::Outside;
  }
  const std::string type = textOf(*outbound, "type");
  static const std::array<std::string, 5> proxies = {"vless", "vmess", "trojan", "hysteria2",
                                                     "shadowsocks"};
  if (std::find(proxies.begin(), proxies.end(), type) != proxies.end()) return Where::Tunnel;
  if (type == "block") return Where::Nowhere;
  // Any other type is judged as leaving the tunnel.
  if (type != "selector" && type != "urltest") return Where::Outside;
  const Json* members = member(*outbound, "outbounds");
  // A group without members has nowhere to send traffic and is judged Outside.
  if (members == nullptr || !members->is_array() || members->empty()) return Where::Outside;
  seen.emplace_back(tag);
  Outcomes outcomes;
  if (type == "selector") {
    const Json* chosen = &members->front();
    const Json* preferred = member(*outbound, "default");
    // The default is compared as a JSON value with the members; when it is not listed, the first
    // member stays chosen.
    if (preferred != nullptr &&
        std::find(members->begin(), members->end(), *preferred) != members->end()) {
      chosen = preferred;
    }
    outcomes.add(chosen->is_string() ? outboundWhereIn(outbounds, chosen->get<std::string>(), seen)
                                     : Where::Outside);
  } else {
    for (const Json& one : *members) {
      outcomes.add(one.is_string() ? outboundWhereIn(outbounds, one.get<std::string>(), seen)
                                   : Where::Outside);
    }
  }
  // Popping after the recursion lets a sibling branch reach the same tag again. A diamond of
  // groups is not a loop; only a tag already on the current path is.
  seen.pop_back();
  // Any outside member makes the group Outside. Otherwise a group with members vless and block is
  // Tunnel, and one whose members all block is Nowhere.
  if (outcomes.outside) return Where::Outside;
  return outcomes.tunnel ? Where::Tunnel : Where::Nowhere;
}

// Keys that carry a rule's target or options, not a condition.
bool isOptionKey(std::string_view key) {
  static const std::array<std::string_view, 27> options = {"outbound",
                                                           "action",
                                                           "invert",
                                                           "server",
                                                           "disable_cache",
                                                           "rewrite_ttl",
                                                           "client_subnet",
                                                           "strategy",
                                                           "override_address",
                                                           "override_port",
                                                           "network_strategy",
                                                           "fallback_delay",
                                                           "udp_disable_domain_unmapping",
                                                           "udp_connect",
                                                           "udp_timeout",
                                                           "tls_fragment",
                                                           "tls_record_fragment",
                                                           "timeout",
                                                           "sniffer",
                                                           "method",
                                                           "no_drop",
                                                           "rcode",
                                                           "answer",
                                                           "ns",
                                                           "extra",
                                                           "type",
                                                           "mode"};
  // Any key that is neither listed here nor a known matcher is treated below as an undecidable
  // condition.
  return std::find(options.begin(), options.end(), key) != options.end();
}

enum class Section { Route, Dns };

// What is known of a connection or query: its name, or (a route connection without a name) its
// IPv4 address.
struct Target {
  std::string name;
  std::optional<std::uint32_t> address;
};

// Whether `rule` matches a connection or query for `target`. `addressFilter` is set when a DNS rule
// also filters the answer's addresses (the query is then sent before the rule can decide).
Tri matches(const Json& rule, const Target& target, Section section, bool* addressFilter) {
  const std::string& name = target.name;
  if (!rule.is_object()) return Tri::No;
  Tri result = Tri::Yes;
  if (textOf(rule, "type") == "logical") {
    const Json* subRules = member(rule, "rules");
    // Only mode "or" is a disjunction; any other or missing mode combines the sub-rules as a
    // conjunction.
    const bool any = textOf(rule, "mode") == "or";
    Tri combined = any ? Tri::No : Tri::Yes;
    if (subRules != nullptr && subRules->is_array()) {
      for (const Json& sub : *subRules) {
        // Sub-rules report an address filter through the same pointer, so one nested inside a
        // logical rule still keeps the walk going.
        const Tri one = matches(sub, target, section, addressFilter);
        combined = any ? either(combined, one) : both(combined, one);
      }
    } else {
      // A logical rule with missing or non-list sub-rules cannot be decided.
      combined = Tri::Maybe;
    }
    result = combined;
  } else {
    // The destination matchers are alternatives; every other condition must hold as well.
    std::optional<Tri> destination;
    const auto alternative = [&destination](Tri t) {
      destination = destination ? either(*destination, t) : t;
    };
    for (const auto& [key, value] : rule.items()) {
      if (section == Section::Dns && key == "outbound" && isSet(value)) {
        // Once No, nothing later can raise the result, since both() takes the minimum; only
        // "invert" can change it.
        result = Tri::No;  // an application's query carries no outbound
        continue;
      }
      if (isOptionKey(key) || !isSet(value)) continue;
      // An address-only route target has no name, so every domain matcher fails.
      if (name.empty() && (key == "domain" || key == "domain_suffix" || key == "domain_keyword" ||
                           key == "domain_regex")) {
        alternative(Tri::No);  // nothing was sniffed
      } else if (key == "domain") {
        const auto entries = entriesOf(value);
        alternative(std::find(entries.begin(), entries.end(), name) != entries.end() ? Tri::Yes
                                                                                     : Tri::No);
      } else if (key == "domain_suffix") {
        const auto entries = entriesOf(value);
        alternative(std::any_of(entries.begin(), entries.end(),
                                [&name](const std::string& e) { return suffixMatches(name, e); })
                        ? Tri::Yes
                        : Tri::No);
      } else if (key == "domain_keyword") {
        const auto entries = entriesOf(value);
        alternative(
            std::any_of(entries.begin(), entries.end(),
                        [&name](const std::string& e) { return name.find(e) != std::string::npos; })
                ? Tri::Yes
                : Tri::No);
      } else if (key == "domain_regex" || key == "geosite" || key == "rule_set") {
        // Regular expressions, geosite and rule sets are not evaluated, so they may match.
        alternative(Tri::Maybe);
      } else if (key == "ip_cidr" || key == "ip_is_private" || key == "geoip" ||
                 key == "ip_accept_any") {
        // Address matchers are decided only for a route connection known by its address; geoip and
        // ip_accept_any stay undecided.
        if (section == Section::Route && target.address) {
          if (key == "ip_is_private") {
            alternative(isPrivate(*target.address) ? Tri::Yes : Tri::No);
          } else if (key == "ip_cidr") {
            const auto ranges = entriesOf(value);
            alternative(std::any_of(ranges.begin(), ranges.end(),
                                    [&target](const std::string& range) {
                                      return inRange(*target.address, range);
                                    })
                            ? Tri::Yes
                            : Tri::No);
          } else {
            alternative(Tri::Maybe);
          }
        } else if (section == Section::Route) {
          alternative(Tri::No);  // a connection known by its name has no address to compare
        } else if (addressFilter != nullptr) {
          *addressFilter = true;  // the answer is compared after the query was sent
        }
      } else {
        result = both(result, Tri::Maybe);
      }
    }
    // A rule without destination matchers is decided by its other conditions alone.
    if (destination) result = both(result, *destination);
  }
  const Json* invert = member(rule, "invert");
  if (invert != nullptr && invert->is_boolean() && invert->get<bool>()) result = negated(result);
  return result;
}

// One walk of first-match rules. `targetOf` gives a rule's outcome (none: the rule does not end
// the walk, as "sniff" does not).
template <typename TargetOf>
Outcomes walk(const Json* rules, const Target& target, Section section, TargetOf targetOf,
              Where fallback) {
  // Outcomes only accumulate: every rule that may match adds its target, and the fallback is added
  // unless a rule surely ends the walk.
  Outcomes outcomes;
  if (rules != nullptr && rules->is_array()) {
    for (const Json& rule : *rules) {
      bool addressFilter = false;
      const Tri match = matches(rule, target, section, &addressFilter);
      // Rules that surely do not match add nothing; rules whose action does not end the walk are
      // passed over whatever their match.
      if (match == Tri::No) continue;
      const std::optional<Where> target = targetOf(rule);
      if (!target) continue;
      outcomes.add(*target);
      // For example, rules [Maybe to outside, Yes to tunnel] give outside and tunnel, and leaves()
      // reports true.
      if (match == Tri::Yes && !addressFilter) return outcomes;
    }
  }
  outcomes.add(fallback);
  return outcomes;
}

}  // namespace

// Sets one flag per destination; flags are never cleared, so repeated adds form a union.
void Outcomes::add(Where where) {
  switch (where) {
    case Where::Tunnel:
      tunnel = true;
      break;
    case Where::Outside:
      outside = true;
      break;
    case Where::Nowhere:
      nowhere = true;
      break;
  }
}

Where outboundWhere(const Json& config, std::string_view tag) {
  // A fresh loop stack per lookup.
  std::vector<std::string> seen;
  return outboundWhereIn(member(config, "outbounds"), tag, seen);
}

Where dnsServerWhere(const Json& config, std::string_view tag) {
  const Json* dns = member(config, "dns");
  const Json* server = dns != nullptr ? tagged(member(*dns, "servers"), tag) : nullptr;
  if (server == nullptr) return Where::Outside;
  const std::string type = textOf(*server, "type");
  // A typed server is judged by its type: fake-IP and hosts answer locally, and only network
  // resolver types go on to their detour.
  if (!type.empty()) {
    if (type == "fakeip" || type == "hosts") return Where::Nowhere;
    static const std::array<std::string, 6> network = {"udp", "tcp", "tls", "https", "quic", "h3"};
    if (std::find(network.begin(), network.end(), type) == network.end()) return Where::Outside;
  } else {
    // A server without a type is judged by its address: rcode and fake-IP answer locally; an empty
    // address, "local" and DHCP use the system resolver; any other address is a network resolver.
    const std::string address = lower(textOf(*server, "address"));
    if (address.starts_with("rcode://") || address == "fakeip") return Where::Nowhere;
    if (address.empty() || address == "local" || address.starts_with("dhcp://")) {
      return Where::Outside;
    }
  }
  const std::string detour = textOf(*server, "detour");
  // A network resolver reaches the tunnel only through a detour outbound; without one it goes out
  // directly.
  return detour.empty() ? Where::Outside : outboundWhere(config, detour);
}

namespace {

Outcomes routeOutcomesFor(const Json& config, const Target& target) {
  const Json* route = member(config, "route");
  // Without route.final the first outbound's tag is used; with no outbounds at all the fallback
  // resolves to Outside.
  std::string final = route != nullptr ? textOf(*route, "final") : std::string();
  if (final.empty()) {
    const Json* outbounds = member(config, "outbounds");
    if (outbounds != nullptr && outbounds->is_array() && !outbounds->empty()) {
      final = textOf(outbounds->front(), "tag");
    }
  }
  const auto targetOf = [&config](const Json& rule) -> std::optional<Where> {
    const std::string action = textOf(rule, "action");
    // A plain or "route" action goes wherever its outbound leads. Reject and DNS hijack end
    // nowhere; sniff, resolve and route-options do not end the walk; any other action counts as
    // Outside.
    if (action.empty() || action == "route") return outboundWhere(config, textOf(rule, "outbound"));
    if (action == "reject" || action == "hijack-dns") return Where::Nowhere;
    if (action == "sniff" || action == "resolve" || action == "route-options") return std::nullopt;
    return Where::Outside;
  };
  return walk(route != nullptr ? member(*route, "rules") : nullptr, target, Section::Route,
              targetOf, outboundWhere(config, final));
}

}  // namespace

Outcomes routeOutcomes(const Json& config, std::string_view name) {
  // The name is lowered to match the lowered matcher entries.
  return routeOutcomesFor(config, Target{lower(std::string(name)), std::nullopt});
}

Outcomes routeOutcomesForAddress(const Json& config, std::string_view address) {
  // An address that does not parse leaves the target without a name or an address, so every
  // destination matcher answers No.
  return routeOutcomesFor(config, Target{std::string(), ipv4(address)});
}

Where dnsFinalWhere(const Json& config) {
  const Json* dns = member(config, "dns");
  // A configuration without a DNS section is judged to resolve outside.
  if (dns == nullptr) return Where::Outside;
  std::string final = textOf(*dns, "final");
  // Without dns.final the first server's tag is used, as the engine does.
  if (final.empty()) {
    const Json* servers = member(*dns, "servers");
    if (servers != nullptr && servers->is_array() && !servers->empty()) {
      final = textOf(servers->front(), "tag");
    }
  }
  return dnsServerWhere(config, final);
}

Outcomes dnsOutcomes(const Json& config, std::string_view rawName) {
  const std::string name = lower(std::string(rawName));
  const Json* dns = member(config, "dns");
  const auto targetOf = [&config](const Json& rule) -> std::optional<Where> {
    const std::string action = textOf(rule, "action");
    // A plain or "route" action follows its server. Reject and predefined answers end nowhere,
    // route-options does not end the walk, and any other action counts as Outside.
    if (action.empty() || action == "route") return dnsServerWhere(config, textOf(rule, "server"));
    if (action == "reject" || action == "predefined") return Where::Nowhere;
    if (action == "route-options") return std::nullopt;
    return Where::Outside;
  };
  return walk(dns != nullptr ? member(*dns, "rules") : nullptr, Target{name, std::nullopt},
              Section::Dns, targetOf, dnsFinalWhere(config));
}

// Two samples per tunnel-only domain (the domain and a subdomain) and two per keyword. In one the
// keyword is a whole leading label; in the other it is embedded inside a label, so keyword
// matchers are tested both ways.
std::vector<std::string> tunnelOnlySampleNames() {
  std::vector<std::string> names;
  for (const auto domain : engine_config::kTunnelOnlyDomains) {
    names.emplace_back(domain);
    names.push_back("web." + std::string(domain));
  }
  for (const auto keyword : engine_config::kTunnelOnlyKeywords) {
    names.push_back(std::string(keyword) + ".example.net");
    names.push_back("cdn-" + std::string(keyword) + "-files.example.org");
  }
  return names;
}

}  // namespace kivo::testing
