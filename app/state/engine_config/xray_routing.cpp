#include "app/state/engine_config/xray_routing.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

#include "app/state/engine_config/domain_rules.h"
#include "app/state/engine_config/json_access.h"
#include "app/state/engine_config/xray_config.h"

namespace kivo::engine_config {

// The shared readers of json_access.h.
using namespace detail;

namespace {

constexpr std::array<std::string_view, 6> kTunnelProtocols = {
    "vless", "vmess", "trojan", "shadowsocks", "wireguard", "hysteria"};

// The local-network ranges a direct rule may keep whatever the Russian bypass says.
struct Ipv4Range {
  std::uint32_t base;
  int prefix;
};
constexpr std::array<Ipv4Range, 5> kPrivateIpv4Ranges = {
    {{0x0A000000u, 8}, {0xAC100000u, 12}, {0xC0A80000u, 16}, {0x7F000000u, 8}, {0xA9FE0000u, 16}}};
constexpr std::array<std::string_view, 5> kLocalEntries = {"fc00::/7", "fe80::/10", "::1",
                                                           "::1/128", "geoip:private"};

// "a.b.c.d" or "a.b.c.d/n" as an address and a prefix length (32 without one).
std::optional<Ipv4Range> parseIpv4(std::string_view text) {
  int prefix = 32;
  if (const auto slash = text.find('/'); slash != std::string_view::npos) {
    const std::string_view bits = text.substr(slash + 1);
    const auto [end, error] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
    if (error != std::errc() || end != bits.data() + bits.size() || prefix < 0 || prefix > 32) {
      return std::nullopt;
    }
    text = text.substr(0, slash);
  }
  std::uint32_t address = 0;
  int groups = 0;
  while (!text.empty()) {
    const auto dot = text.find('.');
    const std::string_view group = text.substr(0, dot);
    unsigned value = 0;
    const auto [end, error] = std::from_chars(group.data(), group.data() + group.size(), value);
    if (group.empty() || error != std::errc() || end != group.data() + group.size() ||
        value > 255) {
      return std::nullopt;
    }
    address = (address << 8) | value;
    ++groups;
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    if (dot != std::string_view::npos && text.empty()) return std::nullopt;
  }
  if (groups != 4) return std::nullopt;
  return Ipv4Range{address, prefix};
}

std::uint32_t maskOf(int prefix) { return prefix == 0 ? 0u : ~0u << (32 - prefix); }

// True when `inner` lies inside `outer`.
bool within(const Ipv4Range& inner, const Ipv4Range& outer) {
  return inner.prefix >= outer.prefix &&
         (inner.base & maskOf(outer.prefix)) == (outer.base & maskOf(outer.prefix));
}

bool isPrivateIpv4(const Ipv4Range& range) {
  return std::any_of(kPrivateIpv4Ranges.begin(), kPrivateIpv4Ranges.end(),
                     [&range](const Ipv4Range& local) { return within(range, local); });
}

bool isPrivateEntry(const Json& entry) {
  if (!entry.is_string()) return false;
  const std::string text = detail::lowerAscii(detail::trimmed(entry.get_ref<const std::string&>()));
  if (const auto range = parseIpv4(text)) return isPrivateIpv4(*range);
  return std::find(kLocalEntries.begin(), kLocalEntries.end(), text) != kLocalEntries.end();
}

// Whether an "ip" entry may hold `address` (an IPv4 literal): exact for written ranges, the
// private ranges for "geoip:private", and "may" for every other list, negation or IPv6 form.
bool ipEntryMayHold(const Json& entry, const Ipv4Range& address) {
  if (!entry.is_string()) return false;
  const std::string text = detail::lowerAscii(detail::trimmed(entry.get_ref<const std::string&>()));
  if (const auto range = parseIpv4(text)) return within(address, *range);
  if (text == "geoip:private") return isPrivateIpv4(address);
  return text.find(':') != std::string::npos;  // a list ("geoip:…", "ext:…") or an IPv6 range
}

// Whether `rule` may match a connection to `address` (an IPv4 literal): domain rules never do
// (the destination carries no name), and every matcher but "ip" is taken as matching.
bool mayMatchAddress(const Json& rule, const Ipv4Range& address) {
  if (rule.contains("domain")) return false;
  const Json* ips = field(rule, "ip");
  if (ips == nullptr) return true;
  if (!ips->is_array()) return true;
  return std::any_of(ips->begin(), ips->end(),
                     [&address](const Json& entry) { return ipEntryMayHold(entry, address); });
}

// The outbound tags a balancer's selector prefixes pick.
std::vector<std::string> balancerMembers(const Json& xray, const std::string& balancerTag,
                                         const XrayOutboundClasses& outbounds) {
  std::vector<std::string> members;
  const Json* routing = field(xray, "routing");
  const Json* balancers = routing != nullptr ? field(*routing, "balancers") : nullptr;
  if (balancers == nullptr || !balancers->is_array()) return members;
  for (const Json& balancer : *balancers) {
    if (!hasText(balancer, "tag", balancerTag)) continue;
    const Json* selector = field(balancer, "selector");
    if (selector == nullptr || !selector->is_array()) continue;
    for (const std::string& tag : outbounds.all) {
      if (std::any_of(selector->begin(), selector->end(), [&tag](const Json& prefix) {
            return prefix.is_string() && tag.starts_with(prefix.get_ref<const std::string&>());
          })) {
        members.push_back(tag);
      }
    }
    if (auto fallback = nonEmptyText(balancer, "fallbackTag")) members.push_back(*fallback);
  }
  return members;
}

// Whether everything `rule` matches rides the tunnel: its outbound, or every outbound its
// balancer may pick, is of a tunnel protocol.
bool targetsTunnel(const Json& xray, const Json& rule, const XrayOutboundClasses& outbounds) {
  if (auto tag = nonEmptyText(rule, "outboundTag")) return outbounds.tunnel.contains(*tag);
  if (auto tag = nonEmptyText(rule, "balancerTag")) {
    const std::vector<std::string> members = balancerMembers(xray, *tag, outbounds);
    return !members.empty() &&
           std::all_of(members.begin(), members.end(),
                       [&outbounds](const std::string& m) { return outbounds.tunnel.contains(m); });
  }
  return false;
}

// Whether a connection to `address` ends in the tunnel: no rule ahead of the build's final rule
// (which sends what is left to the selected server) may take it elsewhere.
bool addressRidesTunnel(const Json& xray, const Json& rules, const Ipv4Range& address,
                        const XrayOutboundClasses& outbounds) {
  return std::none_of(asList(rules).begin(), asList(rules).end(), [&](const Json& rule) {
    return mayMatchAddress(rule, address) && !targetsTunnel(xray, rule, outbounds);
  });
}

// Whether lookups sent to the resolver `server` (an entry of the "dns" "servers" list) travel
// through the tunnel, as far as the document tells.
bool resolverRidesTunnel(const Json& xray, const Json& rules, const Json& server,
                         const XrayOutboundClasses& outbounds) {
  const Json* address = server.is_object() ? field(server, "address") : &server;
  if (address == nullptr || !address->is_string()) return false;
  // Not trimmed: xray takes an address with anything around it ("1.1.1.1 ") for a name, which it
  // looks up and reaches wherever that leads.
  const std::string& text = address->get_ref<const std::string&>();
  // Answered inside the runtime with placeholder addresses; the connection then carries the name.
  if (text == "fakedns") return true;
  std::string host = text;
  if (const auto uri = detail::parseUri(text)) {
    if (uri->scheme.ends_with("+local")) return false;  // sent around the routing by design
    host = uri->host;
  }
  const auto ip = parseIpv4(host);
  if (!ip || ip->prefix != 32) return false;  // the system resolver, a name, an IPv6 address
  return addressRidesTunnel(xray, rules, *ip, outbounds);
}

// The bare name of a domain entry in any of xray's forms, lower-cased.
std::string entryName(std::string_view entry) {
  std::string text = detail::lowerAscii(detail::trimmed(entry));
  for (const std::string_view prefix : {"domain:", "full:", "keyword:", "regexp:", "dotless:"}) {
    if (text.starts_with(prefix)) {
      text.erase(0, prefix.size());
      break;
    }
  }
  const auto start = text.find_first_not_of('.');
  return start == std::string::npos ? std::string() : text.substr(start);
}

bool namesTunnelOnlyName(const Json& entry) {
  if (!entry.is_string()) return false;
  const std::string name = entryName(entry.get_ref<const std::string&>());
  return std::find(kTunnelOnlyDomains.begin(), kTunnelOnlyDomains.end(), name) !=
             kTunnelOnlyDomains.end() ||
         std::find(kTunnelOnlyKeywords.begin(), kTunnelOnlyKeywords.end(), name) !=
             kTunnelOnlyKeywords.end();
}

// Whether `object` has `key` set to true.
bool isSet(const Json& object, const char* key) {
  const Json* value = field(object, key);
  return value != nullptr && *value == true;
}

bool holdsTunnelOnlyKeyword(std::string_view name) {
  return std::any_of(
      kTunnelOnlyKeywords.begin(), kTunnelOnlyKeywords.end(),
      [name](std::string_view keyword) { return name.find(keyword) != std::string_view::npos; });
}

// Whether `name` is a tunnel-only domain or lies under one.
bool isUnderTunnelOnlyDomain(std::string_view name) {
  return std::any_of(
      kTunnelOnlyDomains.begin(), kTunnelOnlyDomains.end(), [name](std::string_view domain) {
        return name == domain || (name.size() > domain.size() && name.ends_with(domain) &&
                                  name[name.size() - domain.size() - 1] == '.');
      });
}

// Whether a "domains" entry of a resolver may claim a tunnel-only name (a tunnel-only domain, a
// name under one, or a name holding a tunnel-only keyword). xray tries every resolver whose
// names cover a lookup, in turn, when the ones before fail, so such an entry on a resolver
// outside the tunnel takes those lookups out of it. A keyword or plain entry matches any name
// that holds it, names under the tunnel-only domains included; an expression or a named list
// may hold anything, except the list of local names. A suffix entry claims the names under it:
// it may claim a tunnel-only name when it is one, lies under one or is a zone above one.
bool mayClaimTunnelOnlyName(const Json& entry) {
  if (!entry.is_string()) return false;
  const std::string text = detail::lowerAscii(detail::trimmed(entry.get_ref<const std::string&>()));
  if (text == "geosite:private") return false;
  const std::string name = entryName(text);
  const bool suffix = text.starts_with("domain:");
  if (!suffix && !text.starts_with("full:")) return true;
  if (name.empty() || isUnderTunnelOnlyDomain(name) || holdsTunnelOnlyKeyword(name)) return true;
  return suffix &&
         std::any_of(kTunnelOnlyDomains.begin(), kTunnelOnlyDomains.end(),
                     [&name](std::string_view domain) { return domain.ends_with("." + name); });
}

// Whether `rule` may send a tunnel-only name (or a name holding one of the keywords) outside the
// tunnel. xray matches domain lists by substring, keyword, suffix, expression and named lists,
// so any domain matcher may hold such a name; so may every rule that does not look at the
// destination at all, and an address rule unless all its ranges are local ones, which never hold
// a public name's addresses.
bool mayLeakTunnelOnlyName(const Json& xray, const Json& rule,
                           const XrayOutboundClasses& outbounds) {
  return !targetsTunnel(xray, rule, outbounds) && !isXrayPrivateRangeRule(rule);
}

// Addresses and ports as spans of numbers wide enough for an IPv6 address.
__extension__ typedef unsigned __int128 Wide;
struct Span {
  Wide first;
  Wide last;
};

// Whether `spans` together hold every value from `low` to `high`.
bool spansCover(std::vector<Span> spans, Wide low, Wide high) {
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.first < b.first; });
  Wide next = low;  // the lowest value not yet covered
  for (const Span& span : spans) {
    if (span.last < next) continue;
    if (span.first > next) return false;
    if (span.last >= high) return true;
    next = span.last + 1;
  }
  return false;
}

// The addresses a range of `bits` bits starting at `base` with a prefix of `prefix` bits holds.
Span spanOf(Wide base, int prefix, int bits) {
  if (prefix == 0) return {0, bits == 128 ? ~Wide(0) : (Wide(1) << bits) - 1};
  const Wide size = Wide(1) << (bits - prefix);
  const Wide first = base & ~(size - 1);
  return {first, first + size - 1};
}

// "a:b::c" or "a:b::c/n" as a span of IPv6 addresses.
std::optional<Span> parseIpv6(std::string_view text) {
  int prefix = 128;
  if (const auto slash = text.find('/'); slash != std::string_view::npos) {
    const std::string_view bits = text.substr(slash + 1);
    const auto [end, error] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
    if (error != std::errc() || end != bits.data() + bits.size() || prefix < 0 || prefix > 128) {
      return std::nullopt;
    }
    text = text.substr(0, slash);
  }
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(AF_INET6, std::string(text).c_str(), bytes.data()) != 1) return std::nullopt;
  Wide address = 0;
  for (const unsigned char byte : bytes) address = (address << 8) | byte;
  return spanOf(address, prefix, 128);
}

// Whether the entries of an address matcher hold every address of IPv4 or every address of
// IPv6: such a matcher takes all traffic of that family.
bool coversEveryAddressOfAFamily(const Json& matcher) {
  std::vector<Span> v4;
  std::vector<Span> v6;
  for (const Json& entry : matcher.is_array() ? asList(matcher) : Json::array_t{matcher}) {
    if (!entry.is_string()) continue;
    const std::string text =
        detail::lowerAscii(detail::trimmed(entry.get_ref<const std::string&>()));
    if (const auto range = parseIpv4(text)) {
      v4.push_back(spanOf(range->base, range->prefix, 32));
    } else if (const auto span = parseIpv6(text)) {
      v6.push_back(*span);
    }
  }
  return spansCover(std::move(v4), 0, 0xFFFFFFFFu) || spansCover(std::move(v6), 0, ~Wide(0));
}

// Whether a port matcher (a number, or a text of ports and ranges separated by commas) holds
// every port a connection can have.
bool coversEveryPort(const Json& matcher) {
  if (!matcher.is_string()) return false;
  std::vector<Span> spans;
  std::string_view rest = matcher.get_ref<const std::string&>();
  const auto number = [](std::string_view digits) -> std::optional<unsigned> {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
      return std::nullopt;
    }
    return value;
  };
  while (true) {
    const auto comma = rest.find(',');
    const std::string part = detail::trimmed(rest.substr(0, comma));
    const auto dash = part.find('-');
    const auto from = number(std::string_view(part).substr(0, dash));
    const auto to =
        dash == std::string::npos ? from : number(std::string_view(part).substr(dash + 1));
    if (from && to && *from <= *to && *to <= 65535) spans.push_back({*from, *to});
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return spansCover(std::move(spans), 1, 65535);
}

Json resolverForTunnelOnlyNames() {
  Json server = Json::object();
  server["address"] = kProxyDohAddress;
  server["domains"] = xrayTunnelOnlyDomainEntries();
  server["skipFallback"] = true;
  server["queryStrategy"] = "UseIPv4";
  return server;
}

Json fieldRule(const char* key, Json matcher, const std::string& outboundTag) {
  Json rule = Json::object();
  rule["type"] = "field";
  rule[key] = std::move(matcher);
  rule["outboundTag"] = outboundTag;
  return rule;
}

}  // namespace

bool isXrayTunnelProtocol(std::string_view protocol) {
  return std::find(kTunnelProtocols.begin(), kTunnelProtocols.end(), protocol) !=
         kTunnelProtocols.end();
}

XrayOutboundClasses xrayOutboundClasses(const Json& xray) {
  XrayOutboundClasses classes;
  const Json* outbounds = field(xray, "outbounds");
  if (outbounds == nullptr || !outbounds->is_array()) return classes;
  for (const Json& outbound : *outbounds) {
    auto tag = nonEmptyText(outbound, "tag");
    if (!tag) continue;
    const auto protocol = nonEmptyText(outbound, "protocol");
    if (protocol && isXrayTunnelProtocol(*protocol)) classes.tunnel.insert(*tag);
    if (protocol == "freedom") classes.freedom.insert(*tag);
    classes.all.push_back(std::move(*tag));
  }
  return classes;
}

std::optional<std::string> xrayDirectOutboundTag(const Json& xray) {
  const Json* outbounds = field(xray, "outbounds");
  if (outbounds == nullptr || !outbounds->is_array()) return std::nullopt;
  const auto isFreedom = [](const Json& outbound) {
    return hasText(outbound, "protocol", "freedom") && nonEmptyText(outbound, "tag");
  };
  for (const Json& outbound : *outbounds) {
    if (isFreedom(outbound) && hasText(outbound, "tag", "direct")) return "direct";
  }
  for (const Json& outbound : *outbounds) {
    if (!isFreedom(outbound) || field(outbound, "proxySettings") != nullptr) continue;
    const Json* settings = field(outbound, "settings");
    if (settings != nullptr && nonEmptyText(*settings, "redirect")) continue;
    return nonEmptyText(outbound, "tag");
  }
  return std::nullopt;
}

std::string ensureXrayDirectOutbound(Json& xray, bool& added) {
  added = false;
  if (auto tag = xrayDirectOutboundTag(xray)) return *tag;
  const std::vector<std::string> taken = xrayOutboundClasses(xray).all;
  std::string tag = "direct";
  for (int n = 2; std::find(taken.begin(), taken.end(), tag) != taken.end(); ++n) {
    tag = "direct-" + std::to_string(n);
  }
  Json outbound = Json::object();
  outbound["tag"] = tag;
  outbound["protocol"] = "freedom";
  asList(xray["outbounds"]).push_back(std::move(outbound));
  added = true;
  return tag;
}

bool isXrayPrivateRangeRule(const Json& rule) {
  if (rule.contains("domain")) return false;
  const Json* ips = field(rule, "ip");
  if (ips == nullptr || !ips->is_array() || ips->empty()) return false;
  return std::all_of(ips->begin(), ips->end(), isPrivateEntry);
}

DroppedInbounds dropXrayListeningInbounds(Json& xray, Json& rules) {
  DroppedInbounds dropped;
  Json* inbounds = field(xray, "inbounds");
  if (inbounds == nullptr) return dropped;
  std::set<std::string> droppedTags;
  detail::removeWhere(asList(*inbounds), [&](const Json& inbound) {
    if (!inbound.is_object() || hasText(inbound, "protocol", "tun")) return false;
    if (auto tag = nonEmptyText(inbound, "tag")) {
      droppedTags.insert(*tag);
      dropped.tags.push_back(*tag);
    } else {
      const Json* protocol = field(inbound, "protocol");
      dropped.tags.push_back(
          "(untagged " + (protocol != nullptr ? detail::displayText(*protocol) : "inbound") + ")");
    }
    return true;
  });
  if (droppedTags.empty()) return dropped;
  dropped.rulesRemoved = detail::removeWhere(asList(rules), [&droppedTags](Json& rule) {
    Json* named = field(rule, "inboundTag");
    if (named == nullptr) return false;
    if (named->is_string()) return droppedTags.contains(named->get<std::string>());
    if (!named->is_array()) return false;
    const int before = static_cast<int>(named->size());
    const int gone = detail::removeWhere(asList(*named), [&droppedTags](const Json& tag) {
      return tag.is_string() && droppedTags.contains(tag.get<std::string>());
    });
    return gone > 0 && gone == before;
  });
  return dropped;
}

bool isLocalNetworkRange(const Json& entry) { return isPrivateEntry(entry); }

bool isXrayRuleOption(std::string_view key) {
  return key == "type" || key == "outboundTag" || key == "balancerTag" || key == "ruleTag" ||
         key == "domainMatcher";
}

bool xrayMatcherTakesAllTraffic(std::string_view key, const Json& value) {
  if (value.is_null() || (value.is_array() && value.empty())) return true;  // no condition
  if (key == "network") return true;
  if (key == "port" || key == "sourcePort" || key == "localPort") return coversEveryPort(value);
  if (key == "ip" || key == "source" || key == "sourceIP" || key == "localIP") {
    return coversEveryAddressOfAFamily(value);
  }
  return false;
}

bool narrowXrayRuleToLocalNetwork(Json& rule) {
  if (!rule.is_object() || rule.contains("protocol")) return false;
  bool narrowed = false;
  for (const char* key : {"ip", "domain"}) {
    Json* entries = field(rule, key);
    if (entries == nullptr) continue;
    if (!entries->is_array()) return false;
    detail::removeWhere(asList(*entries), [key](const Json& entry) {
      return std::string_view(key) == "ip" ? !isPrivateEntry(entry) : !isXrayLocalNameEntry(entry);
    });
    if (entries->empty()) return false;
    narrowed = true;
  }
  return narrowed;
}

bool isXrayLocalNameEntry(const Json& entry) {
  if (!entry.is_string()) return false;
  const std::string text = detail::lowerAscii(detail::trimmed(entry.get_ref<const std::string&>()));
  if (text == "geosite:private") return true;
  // Only suffix and exact entries: a plain or keyword entry "lan" also matches "planet.com".
  if (!text.starts_with("domain:") && !text.starts_with("full:")) return false;
  return isLocalOnlyName(entryName(text));
}

int dropXrayNamesOfResolversOutsideTunnel(Json& xray, const Json& rules,
                                          const std::function<bool(const Json&)>& keep) {
  Json* dns = field(xray, "dns");
  Json* servers = dns != nullptr && dns->is_object() ? field(*dns, "servers") : nullptr;
  if (servers == nullptr || !servers->is_array()) return 0;
  const XrayOutboundClasses outbounds = xrayOutboundClasses(xray);
  int removed = 0;
  Json::array_t kept;
  for (Json& server : asList(*servers)) {
    Json* domains = server.is_object() ? field(server, "domains") : nullptr;
    if (domains != nullptr && domains->is_array() && !domains->empty() &&
        !resolverRidesTunnel(xray, rules, server, outbounds)) {
      removed += detail::removeWhere(asList(*domains),
                                     [&keep](const Json& entry) { return !keep(entry); });
      if (domains->empty()) continue;
    }
    kept.push_back(std::move(server));
  }
  asList(*servers) = std::move(kept);
  return removed;
}

Json xrayTunnelOnlyDomainEntries() {
  Json entries = Json::array();
  for (const auto domain : kTunnelOnlyDomains) entries.push_back("domain:" + std::string(domain));
  for (const auto keyword : kTunnelOnlyKeywords) {
    entries.push_back("keyword:" + std::string(keyword));
  }
  return entries;
}

namespace {

// What the tunnel-only names meet in a document's rules and resolvers.
struct GuardContext {
  const Json& xray;
  const Json& rules;
  const XrayOutboundClasses& outbounds;

  bool ridesTunnel(const Json& server) const {
    return resolverRidesTunnel(xray, rules, server, outbounds);
  }
};

// Takes the tunnel-only names out of every resolver's "domains" list, and from resolvers outside
// the tunnel every entry that may claim one. A resolver without names answers every lookup; one
// that only had these goes.
void removeTunnelOnlyNamesFromResolvers(const GuardContext& context, Json& servers,
                                        std::vector<std::string>& logLines) {
  int removed = 0;
  Json::array_t kept;
  for (Json& server : asList(servers)) {
    Json* domains = server.is_object() ? field(server, "domains") : nullptr;
    if (domains != nullptr && domains->is_array() && !domains->empty()) {
      removed += detail::removeWhere(asList(*domains), namesTunnelOnlyName);
      if (!context.ridesTunnel(server)) {
        removed += detail::removeWhere(asList(*domains), mayClaimTunnelOnlyName);
      }
      if (domains->empty()) continue;
    }
    kept.push_back(std::move(server));
  }
  asList(servers) = std::move(kept);
  if (removed > 0) {
    logLines.push_back("xhttp resolver domains routed via VPN: " + std::to_string(removed) +
                       " removed");
  }
}

// Whether a lookup of a tunnel-only name may reach a resolver outside the tunnel, and whether it
// may get there through the fallback.
struct LookupLeaks {
  bool lookups = false;
  bool fallback = false;
};

// A lookup goes to the resolvers whose names cover it and then, when they all fail, on to every
// resolver that does not skip the fallback, each in turn. With no such resolver (or the fallback
// turned off), the first resolver answers the names no resolver claims.
LookupLeaks lookupLeaks(const GuardContext& context, const Json& dns, const Json& servers) {
  LookupLeaks leaks;
  const bool noFallback = isSet(dns, "disableFallback") ||
                          std::all_of(servers.begin(), servers.end(), [](const Json& server) {
                            return isSet(server, "skipFallback");
                          });
  if (noFallback && !servers.empty() && !context.ridesTunnel(servers.front())) {
    leaks.lookups = true;
  }
  for (const Json& server : servers) {
    const Json* domains = server.is_object() ? field(server, "domains") : nullptr;
    const bool hasNames = domains != nullptr && domains->is_array() && !domains->empty();
    const bool fallback = !isSet(server, "skipFallback");
    if ((hasNames || fallback) && !context.ridesTunnel(server)) {
      leaks.lookups = true;
      leaks.fallback = leaks.fallback || fallback;
    }
  }
  return leaks;
}

// Puts a resolver reached through the tunnel, claiming every tunnel-only name, ahead of the
// document's resolvers, and routes its address to the selected server when a rule could take it
// elsewhere.
void resolveTunnelOnlyNamesInTheTunnel(const GuardContext& context, Json& dns, Json& servers,
                                       bool fallbackMayLeak, Json& rules,
                                       const std::string& selectedTag,
                                       std::vector<std::string>& logLines) {
  asList(servers).insert(asList(servers).begin(), resolverForTunnelOnlyNames());
  // The resolver in the tunnel claims every tunnel-only name, so with this a lookup of one that
  // fails there ends there instead of going on to the resolvers outside the tunnel (the fallback
  // stays for names no resolver claims).
  if (fallbackMayLeak && !isSet(dns, "disableFallback")) {
    dns["disableFallbackIfMatch"] = true;
    logLines.push_back(
        "xhttp resolver fallback off for claimed names: tunnel-only lookups end at the VPN "
        "resolver");
  }
  const auto resolver = detail::parseUri(kProxyDohAddress);
  const auto address = parseIpv4(resolver->host);
  if (!addressRidesTunnel(context.xray, rules, *address, context.outbounds)) {
    Json rule = fieldRule("ip", Json::array({resolver->host}), selectedTag);
    rule["port"] = "443";
    asList(rules).insert(asList(rules).begin(), std::move(rule));
  }
  logLines.push_back(
      "xhttp tunnel-only names resolved via VPN ahead of the subscription's "
      "resolvers");
}

}  // namespace

std::vector<std::string> guardXrayTunnelOnlyNames(Json& xray, Json& rules,
                                                  const std::string& selectedTag) {
  std::vector<std::string> logLines;
  const XrayOutboundClasses outbounds = xrayOutboundClasses(xray);
  const GuardContext context{xray, rules, outbounds};
  const bool routeMayLeak =
      std::any_of(asList(rules).begin(), asList(rules).end(),
                  [&](const Json& rule) { return mayLeakTunnelOnlyName(xray, rule, outbounds); });

  Json* dns = field(xray, "dns");
  Json* servers = dns != nullptr && dns->is_object() ? field(*dns, "servers") : nullptr;
  if (servers != nullptr && servers->is_array()) {
    removeTunnelOnlyNamesFromResolvers(context, *servers, logLines);
    const LookupLeaks leaks = lookupLeaks(context, *dns, *servers);
    if (leaks.lookups) {
      resolveTunnelOnlyNamesInTheTunnel(context, *dns, *servers, leaks.fallback, rules, selectedTag,
                                        logLines);
    }
  }
  if (routeMayLeak) {
    auto& list = asList(rules);
    list.insert(list.begin(), fieldRule("domain", xrayTunnelOnlyDomainEntries(), selectedTag));
    logLines.push_back("xhttp tunnel-only names routed via VPN ahead of the subscription's rules");
  }
  return logLines;
}

}  // namespace kivo::engine_config
