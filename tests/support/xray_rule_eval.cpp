/*
 * Predicts, without running xray, where an xray JSON configuration sends a connection and its name
 * lookups. A matcher that needs data the evaluator lacks, such as a named list, a regular
 * expression or an unknown key, gives Maybe, and both and either combine the three values. route
 * walks routing.rules in order, collecting the targets of every rule that might match until one
 * surely does, and otherwise falls back to the first outbound. ridesTunnel then requires each
 * collected target to be a tunnel outbound. For lookups, resolversTried orders the dns servers
 * that may be tried, and resolverRidesTunnel routes each one as a connection to its address;
 * xrayPromiseViolations turns all of this into readable findings.
 */
#include "tests/support/xray_rule_eval.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "app/state/engine_config/domain_rules.h"

namespace kivo::test {

namespace {

// both combines the conditions of one rule, all of which must hold, and either combines the
// entries of one matcher, any of which may hold, by taking the lower and the higher value.
XrayMatch both(XrayMatch a, XrayMatch b) { return std::min(a, b); }
XrayMatch either(XrayMatch a, XrayMatch b) { return std::max(a, b); }

std::string lower(std::string text) {
  // The cast through unsigned char keeps std::tolower away from negative chars. Only ASCII letters
  // change.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The elements of a matcher written as one text or as a list (other values: none).
std::vector<Json> entriesOf(const Json& matcher) {
  // A value that is not an array, such as an object or a number, becomes a one-element list, and
  // callers then skip elements that are not strings.
  if (matcher.is_array()) return {matcher.begin(), matcher.end()};
  return {matcher};
}

// A text of one to `digits` decimal digits as a number; none for anything else (signs, spaces).
std::optional<unsigned long> decimal(const std::string& text, std::size_t digits) {
  // Rejects empty text and text longer than `digits`, so stoul never sees a sign, a space or an
  // overlong number. With digits 3, "256" passes here and is refused by the caller, while "0255"
  // does not pass.
  if (text.empty() || text.size() > digits ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoul(text);
}

// "a.b.c.d" as a number; none for anything else. xray reads an address with anything around it
// (a space, a sign) as a name.
std::optional<unsigned long> ipv4(const std::string& text) {
  unsigned long address = 0;
  std::stringstream groups(text);
  std::string group;
  int count = 0;
  while (std::getline(groups, group, '.')) {
    const auto value = decimal(group, 3);
    if (!value || *value > 255) return std::nullopt;
    address = (address << 8) | *value;
    ++count;
  }
  // getline yields no empty group after a trailing dot, so "1.2.3.4." would count four groups
  // without the ends_with test. "1..2.3" fails earlier, because decimal refuses its empty group.
  if (count != 4 || text.ends_with(".")) return std::nullopt;
  return address;
}

// Whether `spans` (first and last value of each) together hold every value from `low` to `high`.
bool spansCover(std::vector<std::pair<unsigned long, unsigned long>> spans, unsigned long low,
                unsigned long high) {
  // Sorting by first value lets one pass track the lowest uncovered value. With spans [1,80],
  // [50,100] and [101,65535], a low of 1 and a high of 65535, next goes 81 then 101, and the third
  // span reaches high, so the result is true.
  std::sort(spans.begin(), spans.end());
  unsigned long next = low;  // the lowest value not yet covered
  for (const auto& [first, last] : spans) {
    if (last < next) continue;
    // A span starting above next leaves a gap. For example, [1,80] followed by [82,90] fails here
    // at 81.
    if (first > next) return false;
    if (last >= high) return true;
    // last is below high here, so last + 1 stays within range.
    next = last + 1;
  }
  // Running out of spans before reaching high leaves some values uncovered, and an empty list is
  // always false.
  return false;
}

// Whether the ranges of an address matcher ("ip", "source") hold every IPv4 address.
bool coversEveryIpv4Address(const Json& matcher) {
  std::vector<std::pair<unsigned long, unsigned long>> spans;
  for (const Json& entry : matcher.is_array() ? std::vector<Json>(matcher.begin(), matcher.end())
                                              : std::vector<Json>{matcher}) {
    // Only strings are read, and only literal ranges parse below, so named lists such as geoip
    // ones never add to full coverage.
    if (!entry.is_string()) continue;
    const std::string& text = entry.get_ref<const std::string&>();
    const auto slash = text.find('/');
    const auto base = ipv4(text.substr(0, slash));
    // A bare address is a /32. A prefix length may have at most two digits and must not exceed 32.
    const auto bits = slash == std::string::npos ? std::optional<unsigned long>(32)
                                                 : decimal(text.substr(slash + 1), 2);
    if (!base || !bits || *bits > 32) continue;
    const unsigned long size = 1ul << (32 - *bits);
    const unsigned long first = *base & ~(size - 1) & 0xFFFFFFFFul;
    spans.emplace_back(first, first + size - 1);
  }
  return spansCover(std::move(spans), 0, 0xFFFFFFFFul);
}

// Whether a port matcher (a text of ports and ranges separated by commas) holds every port a
// connection can have.
bool coversEveryPort(const Json& matcher) {
  // A numeric matcher such as 443 holds a single port, so only text can cover every port.
  if (!matcher.is_string()) return false;
  std::vector<std::pair<unsigned long, unsigned long>> spans;
  std::stringstream parts(matcher.get<std::string>());
  std::string part;
  while (std::getline(parts, part, ',')) {
    const auto start = part.find_first_not_of(' ');
    if (start == std::string::npos) continue;
    // Blank parts are skipped, and spaces around a part are trimmed, but spaces around the dash
    // are not. So "1 - 65535" is not read as a range.
    part = part.substr(start, part.find_last_not_of(' ') - start + 1);
    const auto dash = part.find('-');
    const auto from = decimal(part.substr(0, dash), 5);
    const auto to = dash == std::string::npos ? from : decimal(part.substr(dash + 1), 5);
    // Reversed ranges and ports above 65535 are dropped rather than clamped.
    if (from && to && *from <= *to && *to <= 65535) spans.emplace_back(*from, *to);
  }
  // Port 0 is left out: coverage runs from 1 to 65535.
  return spansCover(std::move(spans), 1, 65535);
}

bool inCidr(unsigned long address, const std::string& cidr) {
  const auto slash = cidr.find('/');
  const auto base = ipv4(cidr.substr(0, slash));
  if (!base) return false;
  int bits = 32;
  if (slash != std::string::npos) bits = std::atoi(cidr.c_str() + slash + 1);
  if (bits < 0 || bits > 32) return false;
  const unsigned long mask = bits == 0 ? 0 : (0xFFFFFFFFul << (32 - bits)) & 0xFFFFFFFFul;
  return (address & mask) == (*base & mask);
}

bool isPrivate(unsigned long address) {
  // Private, loopback and link-local IPv4 ranges make up the evaluator's reading of geoip:private.
  for (const char* range :
       {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8", "169.254.0.0/16"}) {
    if (inCidr(address, range)) return true;
  }
  return false;
}

// An "ip" entry against a known address.
XrayMatch ipEntryMatches(const Json& entry, unsigned long address) {
  if (!entry.is_string()) return XrayMatch::No;
  const std::string text = lower(entry.get<std::string>());
  // Entries are compared in lowercase. The negated private list is the exact complement of the
  // plain one.
  if (text == "geoip:private") return isPrivate(address) ? XrayMatch::Yes : XrayMatch::No;
  if (text == "geoip:!private") return isPrivate(address) ? XrayMatch::No : XrayMatch::Yes;
  // A text whose part before '/' is an IPv4 address is read as a range. Anything else that is not
  // IPv6, for example "geoip:us", may or may not hold the address.
  if (ipv4(text.substr(0, text.find('/')))) {
    return inCidr(address, text) ? XrayMatch::Yes : XrayMatch::No;
  }
  if (text.find(':') != std::string::npos && text.find('.') == std::string::npos &&
      !text.starts_with("geoip:") && !text.starts_with("ext:")) {
    return XrayMatch::No;  // an IPv6 range never holds an IPv4 address
  }
  return XrayMatch::Maybe;  // a named list
}

// An "ip" entry against the unknown public address of a resolved name: local ranges never hold
// it, anything else may.
XrayMatch ipEntryMatchesResolvedName(const Json& entry) {
  if (!entry.is_string()) return XrayMatch::No;
  const std::string text = lower(entry.get<std::string>());
  for (const char* local : {"geoip:private", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
                            "127.0.0.0/8", "169.254.0.0/16", "fc00::/7", "fe80::/10", "::1"}) {
    if (text == local) return XrayMatch::No;
  }
  return XrayMatch::Maybe;
}

// A "port" matcher: a number, or a text of numbers and ranges separated by commas.
XrayMatch portMatches(const Json& matcher, std::optional<int> port) {
  // An unknown port may be any port, so every matcher gives Maybe, unless an earlier check in
  // ruleMatches has already found that it covers every port.
  if (!port) return XrayMatch::Maybe;
  if (matcher.is_number_integer())
    return matcher.get<int>() == *port ? XrayMatch::Yes : XrayMatch::No;
  if (!matcher.is_string()) return XrayMatch::Maybe;
  std::stringstream parts(matcher.get<std::string>());
  std::string part;
  while (std::getline(parts, part, ',')) {
    const auto dash = part.find('-');
    // atoi reads leading digits and skips leading spaces, and a single port is a range from itself
    // to itself. Against 1500, "80,1000-2000" fails its first part (80 to 80) and matches its
    // second.
    const int from = std::atoi(part.substr(0, dash).c_str());
    const int to = dash == std::string::npos ? from : std::atoi(part.substr(dash + 1).c_str());
    if (*port >= from && *port <= to) return XrayMatch::Yes;
  }
  return XrayMatch::No;
}

// A port written as a number or as a text of digits; none (any port) for anything else.
std::optional<int> portNumber(const Json& value) {
  if (value.is_number_integer()) return value.get<int>();
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  if (text.empty() || text.size() > 5 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::atoi(text.c_str());
}

XrayMatch networkMatches(const Json& matcher, const std::string& network) {
  std::vector<std::string> networks;
  for (const Json& entry : entriesOf(matcher)) {
    if (!entry.is_string()) continue;
    std::stringstream parts(entry.get<std::string>());
    std::string part;
    while (std::getline(parts, part, ',')) networks.push_back(lower(part));
  }
  return std::find(networks.begin(), networks.end(), network) != networks.end() ? XrayMatch::Yes
                                                                                : XrayMatch::No;
}

bool isTunnelProtocol(const std::string& protocol) {
  // Only outbounds with one of these protocols count as tunnels.
  for (const char* known : {"vless", "vmess", "trojan", "shadowsocks", "wireguard", "hysteria"}) {
    if (protocol == known) return true;
  }
  return false;
}

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  // A JSON null is treated like a missing key, and anything that is not an object has no members,
  // so callers test a single pointer.
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

std::string textOf(const Json* value) {
  // Gives empty text for a missing member or one that is not a string, so an empty tag and a
  // missing tag are treated alike.
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

}  // namespace

XrayRuleEvaluator::XrayRuleEvaluator(Json xray) : xray_(std::move(xray)) {}

XrayMatch XrayRuleEvaluator::domainEntryMatches(const std::string& entry, const std::string& name) {
  const std::string text = lower(entry);
  const std::string host = lower(name);
  const auto prefixed = [&text](const char* prefix) { return text.starts_with(prefix); };
  // Everything after the entry's first ':'.
  const auto rest = [&text]() { return text.substr(text.find(':') + 1); };
  const auto yes = [](bool matched) { return matched ? XrayMatch::Yes : XrayMatch::No; };
  if (prefixed("domain:")) {
    const std::string suffix = rest();
    // Matches the name itself, or a subdomain at a dot boundary only. "domain:example.com" matches
    // "a.example.com" but not "badexample.com".
    return yes(host == suffix || host.ends_with("." + suffix));
  }
  if (prefixed("full:")) return yes(host == rest());
  if (prefixed("keyword:")) return yes(host.find(rest()) != std::string::npos);
  if (prefixed("dotless:")) {
    // Asks for a name without any dot that contains the rest of the entry.
    return yes(host.find('.') == std::string::npos && host.find(rest()) != std::string::npos);
  }
  // The named list of private names holds names of the local network and reverse zones only.
  if (text == "geosite:private") {
    for (const char* zone : {"local", "lan", "home.arpa", "localhost", "in-addr.arpa", "ip6.arpa",
                             "internal", "intranet", "corp", "home", "private"}) {
      // A name under one of these zones may or may not be in the list, so it gives Maybe. Every
      // other name gives No.
      if (host == zone || host.ends_with("." + std::string(zone))) return XrayMatch::Maybe;
    }
    return XrayMatch::No;
  }
  // Expressions, named lists, external files and forms this evaluator does not know.
  if (prefixed("regexp:") || prefixed("geosite:") || prefixed("ext:") ||
      text.find(':') != std::string::npos) {
    return XrayMatch::Maybe;
  }
  // For example, the entry "ample" matches "example.com".
  return yes(host.find(text) != std::string::npos);  // a plain entry: a substring
}

XrayMatch XrayRuleEvaluator::ruleMatches(const Json& rule, const XrayConnection& connection) const {
  if (!rule.is_object()) return XrayMatch::No;
  // Starts at Yes and is lowered by each condition, so a rule whose keys are all skipped matches
  // surely.
  XrayMatch result = XrayMatch::Yes;
  const Json* routing = member(xray_, "routing");
  // The domain strategy decides whether a connection known only by name can meet an "ip" matcher.
  const std::string strategy = routing != nullptr ? textOf(member(*routing, "domainStrategy")) : "";
  for (const auto& [key, value] : rule.items()) {
    XrayMatch condition = XrayMatch::Maybe;
    // These keys name targets or options, so they add no condition.
    if (key == "type" || key == "outboundTag" || key == "balancerTag" || key == "ruleTag" ||
        key == "domainMatcher") {
      continue;
    } else if (value.is_null() || (value.is_array() && value.empty())) {
      continue;  // xray adds no condition for a matcher without entries
    } else if ((key == "ip" && coversEveryIpv4Address(value) &&
                (ipv4(connection.ip) || connection.domain.empty() || strategy == "IPOnDemand")) ||
               ((key == "source" || key == "sourceIP" || key == "localIP") &&
                coversEveryIpv4Address(value)) ||
               ((key == "port" || key == "sourcePort" || key == "localPort") &&
                coversEveryPort(value))) {
      // Every address (a connection with an address, or one about which nothing is known) or
      // every port.
      condition = XrayMatch::Yes;
    } else if (key == "domain") {
      condition = XrayMatch::No;
      // A connection without a name never meets a domain matcher.
      if (!connection.domain.empty()) {
        for (const Json& entry : entriesOf(value)) {
          if (entry.is_string()) {
            condition =
                either(condition, domainEntryMatches(entry.get<std::string>(), connection.domain));
          }
        }
      }
    } else if (key == "ip") {
      condition = XrayMatch::No;
      // A connection whose ip is not IPv4 text, for example one known only by name, takes the
      // branches below.
      const auto address = ipv4(connection.ip);
      for (const Json& entry : entriesOf(value)) {
        if (address) {
          condition = either(condition, ipEntryMatches(entry, *address));
        } else if (!connection.domain.empty() && strategy == "IPOnDemand") {
          // The name is resolved when an address rule is reached; its address is public.
          condition = either(condition, ipEntryMatchesResolvedName(entry));
        }
        // With "AsIs" a name never meets an address rule; with "IPIfNonMatch" only when no rule
        // matched, which the build's final rule rules out.
      }
    } else if (key == "port") {
      // Matches against the connection's port, which may be unknown.
      condition = portMatches(value, connection.port);
    } else if (key == "network") {
      condition = networkMatches(value, connection.network);
    } else if (key == "protocol") {
      // Entries are lowercased before they are compared, and a connection with no protocol never
      // matches.
      condition = XrayMatch::No;
      for (const Json& entry : entriesOf(value)) {
        if (entry.is_string() && !connection.protocol.empty() &&
            lower(entry.get<std::string>()) == connection.protocol) {
          condition = XrayMatch::Yes;
        }
      }
    } else if (key == "inboundTag") {
      // With no inbound tag known, the matcher stays Maybe. With one, the tag must appear exactly
      // in the list.
      if (connection.inboundTag) {
        condition = XrayMatch::No;
        for (const Json& entry : entriesOf(value)) {
          if (entry.is_string() && entry.get<std::string>() == *connection.inboundTag) {
            condition = XrayMatch::Yes;
          }
        }
      }
    }
    // Every other matcher ("source", "user", "attrs", …) reads what the evaluator does not know.
    result = both(result, condition);
  }
  return result;
}

std::vector<std::string> XrayRuleEvaluator::targetsOf(const Json& rule) const {
  // A rule that names an outbound goes there alone. The balancer tag is read only when outboundTag
  // is empty or missing.
  if (const std::string tag = textOf(member(rule, "outboundTag")); !tag.empty()) return {tag};
  std::vector<std::string> targets;
  const std::string balancerTag = textOf(member(rule, "balancerTag"));
  const Json* routing = member(xray_, "routing");
  const Json* balancers = routing != nullptr ? member(*routing, "balancers") : nullptr;
  const Json* outbounds = member(xray_, "outbounds");
  // A rule with neither tag, or a balancer tag with no balancers configured, gives no targets.
  if (balancerTag.empty() || balancers == nullptr || !balancers->is_array()) return targets;
  // Every balancer carrying the tag contributes. Its selector yields each outbound whose tag
  // starts with one of its prefixes, once and in outbound order, for example proxy-a and proxy-b
  // from ["proxy-"], and its fallback tag comes last.
  for (const Json& balancer : *balancers) {
    if (textOf(member(balancer, "tag")) != balancerTag) continue;
    const Json* selector = member(balancer, "selector");
    if (selector != nullptr && selector->is_array() && outbounds != nullptr &&
        outbounds->is_array()) {
      for (const Json& outbound : *outbounds) {
        const std::string tag = textOf(member(outbound, "tag"));
        for (const Json& prefix : *selector) {
          if (!tag.empty() && prefix.is_string() && tag.starts_with(prefix.get<std::string>())) {
            targets.push_back(tag);
            break;
          }
        }
      }
    }
    if (const std::string fallback = textOf(member(balancer, "fallbackTag")); !fallback.empty()) {
      targets.push_back(fallback);
    }
  }
  // A placeholder names the balancer, so a balancer that resolves to nothing still shows up as a
  // target.
  if (targets.empty()) targets.push_back("(balancer " + balancerTag + " without members)");
  return targets;
}

XrayRoute XrayRuleEvaluator::route(const XrayConnection& connection) const {
  XrayRoute result;
  const Json* routing = member(xray_, "routing");
  const Json* rules = routing != nullptr ? member(*routing, "rules") : nullptr;
  if (rules != nullptr && rules->is_array()) {
    // Rules are tried in order. A Maybe rule adds its targets and the walk goes on, since the
    // connection might go there or to a later rule.
    for (std::size_t i = 0; i < rules->size(); ++i) {
      const XrayMatch match = ruleMatches((*rules)[i], connection);
      if (match == XrayMatch::No) continue;
      for (std::string& target : targetsOf((*rules)[i])) result.outbounds.push_back(target);
      if (match == XrayMatch::Yes) {
        const std::vector<std::string> targets = targetsOf((*rules)[i]);
        // With one target it is named outright. A balancer with several targets is reported as
        // "(balancer)", since which member it picks is not known.
        result.definite = targets.size() == 1 ? targets.front() : std::string("(balancer)");
        // This is the index in routing.rules, which xrayPromiseViolations compares with the last
        // index.
        result.definiteRule = i;
        return result;
      }
    }
  }
  // Nothing surely matched: xray's default is the first outbound.
  const Json* outbounds = member(xray_, "outbounds");
  if (outbounds != nullptr && outbounds->is_array() && !outbounds->empty()) {
    // The first outbound's tag is added after any Maybe targets, and definite stays unset. An
    // outbound without a tag adds empty text.
    result.outbounds.push_back(textOf(member(outbounds->front(), "tag")));
  } else {
    result.outbounds.push_back("(no outbound)");
  }
  return result;
}

bool XrayRuleEvaluator::isTunnelOutbound(const std::string& tag) const {
  const Json* outbounds = member(xray_, "outbounds");
  if (outbounds == nullptr || !outbounds->is_array()) return false;
  for (const Json& outbound : *outbounds) {
    // An empty tag never matches, and the first outbound carrying the tag decides.
    if (textOf(member(outbound, "tag")) == tag && !tag.empty()) {
      return isTunnelProtocol(textOf(member(outbound, "protocol")));
    }
  }
  return false;
}

bool XrayRuleEvaluator::ridesTunnel(const XrayConnection& connection) const {
  const XrayRoute where = route(connection);
  // Every target the route might take must be a tunnel, so a single possible non-tunnel target
  // makes the answer false.
  return std::all_of(where.outbounds.begin(), where.outbounds.end(),
                     [this](const std::string& tag) { return isTunnelOutbound(tag); });
}

std::vector<Json> XrayRuleEvaluator::resolversTried(const std::string& name) const {
  std::vector<Json> tried;
  const Json* dns = member(xray_, "dns");
  const Json* servers = dns != nullptr ? member(*dns, "servers") : nullptr;
  if (servers == nullptr || !servers->is_array() || servers->empty()) return tried;
  // A flag counts only when it is the JSON value true, not a number or text.
  const auto flag = [](const Json* object, const char* key) {
    const Json* value = object != nullptr ? member(*object, key) : nullptr;
    return value != nullptr && *value == true;
  };
  // Resolvers whose names cover the lookup come first, in list order (engines that order them
  // otherwise still try every one of them when the others fail).
  std::vector<bool> covers(servers->size(), false);
  bool surelyCovered = false;
  for (std::size_t i = 0; i < servers->size(); ++i) {
    // A resolver without a domains list never covers a name.
    const Json* domains = member((*servers)[i], "domains");
    if (domains == nullptr || !domains->is_array()) continue;
    XrayMatch match = XrayMatch::No;
    for (const Json& entry : *domains) {
      if (entry.is_string()) {
        // Domains are matched with the same entry rules as routing. Maybe counts as covering the
        // name, but only Yes counts as surely covering it.
        match = either(match, domainEntryMatches(entry.get<std::string>(), name));
      }
    }
    if (match == XrayMatch::No) continue;
    covers[i] = true;
    surelyCovered = surelyCovered || match == XrayMatch::Yes;
    tried.push_back((*servers)[i]);
  }
  // Then the fallback: every other resolver that does not skip it.
  if (!flag(dns, "disableFallback") && !(flag(dns, "disableFallbackIfMatch") && surelyCovered)) {
    for (std::size_t i = 0; i < servers->size(); ++i) {
      // A resolver that covers the name is not listed twice, and skipFallback keeps one that does
      // not cover it out of the fallback.
      if (!covers[i] && !flag(&(*servers)[i], "skipFallback")) tried.push_back((*servers)[i]);
    }
  }
  // When the flags leave no resolver, the first server is still counted as tried.
  if (tried.empty()) tried.push_back(servers->front());
  return tried;
}

bool XrayRuleEvaluator::resolverRidesTunnel(const Json& server) const {
  const std::string address =
      server.is_string() ? server.get<std::string>() : textOf(member(server, "address"));
  // The fake resolver sends no query out, so it counts as riding the tunnel.
  if (address == "fakedns") return true;
  std::string host = address;
  std::optional<int> port = 53;  // none: any port
  std::string network = "udp";
  if (const auto colon = address.find("://"); colon != std::string::npos) {
    const std::string scheme = lower(address.substr(0, colon));
    host = address.substr(colon + 3);
    host = host.substr(0, host.find('/'));
    // A +local scheme is counted as outside the tunnel outright.
    if (scheme.ends_with("+local")) return false;
    if (scheme == "https" || scheme == "h2c") {
      port = 443;
      network = "tcp";
    } else if (scheme == "tcp") {
      network = "tcp";
    } else if (scheme == "quic") {
      port = 853;
    } else if (scheme == "tls") {
      port = 853;
      network = "tcp";
    }
  }
  // A port written after the address ("8.8.8.8:5353"), and the resolver object's own "port",
  // which wins over both.
  if (const auto colon = host.rfind(':'); colon != std::string::npos) {
    // A port that is not plain digits becomes unknown, meaning any port.
    port = portNumber(Json(host.substr(colon + 1)));
    host = host.substr(0, colon);
  }
  if (const Json* own = member(server, "port")) port = portNumber(*own);
  if (!ipv4(host)) return false;  // the system resolver, a name, an IPv6 address
  // The query is routed as a connection to the resolver's address, under the dns section's tag
  // when it has one.
  XrayConnection query;
  query.ip = host;
  query.port = port;
  query.network = network;
  const Json* dns = member(xray_, "dns");
  if (const std::string tag = dns != nullptr ? textOf(member(*dns, "tag")) : ""; !tag.empty()) {
    query.inboundTag = tag;
  }
  // A resolver with a tag of its own may send its queries under that tag: any inbound tag.
  if (member(server, "tag") != nullptr) query.inboundTag.reset();
  return ridesTunnel(query);
}

bool XrayRuleEvaluator::lookupRidesTunnel(const std::string& name) const {
  // Every resolver that may be tried for the name must ride the tunnel. With no dns servers, the
  // list is empty and the answer is true.
  const std::vector<Json> servers = resolversTried(name);
  return std::all_of(servers.begin(), servers.end(),
                     [this](const Json& server) { return resolverRidesTunnel(server); });
}

// Three names per tunnel-only domain (the domain, a subdomain and a deeper one) and two per
// keyword (as a label of its own and inside a longer label), so that suffix and keyword rules are
// both exercised.
std::vector<std::string> tunnelOnlyProbeNames() {
  std::vector<std::string> names;
  for (const auto domain : engine_config::kTunnelOnlyDomains) {
    names.push_back(std::string(domain));
    names.push_back("web." + std::string(domain));
    names.push_back("a.b." + std::string(domain));
  }
  for (const auto keyword : engine_config::kTunnelOnlyKeywords) {
    names.push_back(std::string(keyword) + ".org");
    names.push_back("cdn-" + std::string(keyword) + ".example.net");
  }
  return names;
}

std::vector<std::string> xrayPromiseViolations(const Json& config, const std::string& selectedTag) {
  std::vector<std::string> broken;
  const XrayRuleEvaluator evaluator(config);

  if (const Json* inbounds = member(config, "inbounds");
      inbounds != nullptr && inbounds->is_array()) {
    for (const Json& inbound : *inbounds) {
      // Every inbound object whose protocol is not tun is reported, with its JSON.
      if (inbound.is_object() && textOf(member(inbound, "protocol")) != "tun") {
        broken.push_back("inbound left listening: " + inbound.dump());
      }
    }
  }

  const Json* routing = member(config, "routing");
  const Json* rules = routing != nullptr ? member(*routing, "rules") : nullptr;
  const std::size_t ruleCount = rules != nullptr && rules->is_array() ? rules->size() : 0;
  // Per network, a connection with no address, name or port must reach selectedTag surely, and by
  // the last rule. A definite match earlier, to another outbound, or no definite match at all is
  // reported.
  for (const char* network : {"tcp", "udp"}) {
    XrayConnection bare;
    bare.port.reset();
    bare.network = network;
    const XrayRoute route = evaluator.route(bare);
    if (route.definite != selectedTag || ruleCount == 0 || route.definiteRule != ruleCount - 1) {
      broken.push_back(std::string("unclaimed ") + network + " traffic goes to " +
                       route.definite.value_or("(no rule)") + " by rule " +
                       (route.definiteRule ? std::to_string(*route.definiteRule) : "none"));
    }
  }

  std::vector<std::string> outboundTags;
  if (const Json* outbounds = member(config, "outbounds");
      outbounds != nullptr && outbounds->is_array()) {
    for (const Json& outbound : *outbounds) outboundTags.push_back(textOf(member(outbound, "tag")));
  }
  // The api section's tag counts as an outbound, so a rule routing to it is not reported.
  if (const Json* api = member(config, "api")) outboundTags.push_back(textOf(member(*api, "tag")));
  const auto isOutbound = [&outboundTags](const std::string& tag) {
    return std::find(outboundTags.begin(), outboundTags.end(), tag) != outboundTags.end();
  };
  // A missing or non-array selector counts as selecting something. Otherwise some string prefix
  // must begin a non-empty outbound tag.
  const auto selectsSome = [&outboundTags](const Json* selector) {
    if (selector == nullptr || !selector->is_array()) return true;
    return std::any_of(selector->begin(), selector->end(), [&outboundTags](const Json& prefix) {
      return prefix.is_string() && std::any_of(outboundTags.begin(), outboundTags.end(),
                                               [&prefix](const std::string& tag) {
                                                 return !tag.empty() &&
                                                        tag.starts_with(prefix.get<std::string>());
                                               });
    });
  };
  std::vector<std::string> balancerTags;
  const Json* balancers = routing != nullptr ? member(*routing, "balancers") : nullptr;
  if (balancers != nullptr && balancers->is_array()) {
    for (const Json& balancer : *balancers) {
      balancerTags.push_back(textOf(member(balancer, "tag")));
      if (!selectsSome(member(balancer, "selector")))
        broken.push_back("balancer selects nothing: " + balancer.dump());
    }
  }
  for (const char* key : {"observatory", "burstObservatory"}) {
    const Json* observatory = member(config, key);
    // Both observatory sections are checked the same way, through their subjectSelector.
    if (observatory != nullptr && !selectsSome(member(*observatory, "subjectSelector"))) {
      broken.push_back(std::string(key) + " selects nothing");
    }
  }
  if (rules != nullptr && rules->is_array()) {
    for (const Json& rule : *rules) {
      const std::string outbound = textOf(member(rule, "outboundTag"));
      const std::string balancer = textOf(member(rule, "balancerTag"));
      if (!outbound.empty() && !isOutbound(outbound))
        broken.push_back("rule names no outbound: " + rule.dump());
      // A rule that names an outbound is not checked against the balancers.
      if (outbound.empty() && !balancer.empty() &&
          std::find(balancerTags.begin(), balancerTags.end(), balancer) == balancerTags.end()) {
        broken.push_back("rule names no balancer: " + rule.dump());
      }
    }
  }

  // The name checks run only when the selected outbound is a tunnel. For any other, the findings
  // so far are returned.
  if (!evaluator.isTunnelOutbound(selectedTag)) return broken;
  for (const std::string& name : tunnelOnlyProbeNames()) {
    for (const char* network : {"tcp", "udp"}) {
      XrayConnection connection;
      connection.domain = name;
      connection.network = network;
      // TCP probes are given the protocol tls and UDP probes quic, so rules that match on protocol
      // are exercised too.
      connection.protocol = std::string(network) == "tcp" ? "tls" : "quic";
      if (!evaluator.ridesTunnel(connection)) {
        broken.push_back(name + " over " + network + " leaves the tunnel");
      }
    }
    for (const Json& server : evaluator.resolversTried(name)) {
      if (!evaluator.resolverRidesTunnel(server)) {
        broken.push_back("lookup of " + name + " may reach " + server.dump() +
                         " outside the tunnel");
        // Only the first resolver found outside the tunnel is reported for each name.
        break;
      }
    }
  }
  return broken;
}

std::vector<Json> xrayNamesResolvedOutsideTunnel(const Json& config) {
  std::vector<Json> names;
  const XrayRuleEvaluator evaluator(config);
  const Json* dns = member(config, "dns");
  const Json* servers = dns != nullptr ? member(*dns, "servers") : nullptr;
  if (servers == nullptr || !servers->is_array()) return names;
  for (const Json& server : *servers) {
    const Json* domains = member(server, "domains");
    // Resolvers without a domains list are skipped, as are those that ride the tunnel. The rest
    // add their entries in server order, and duplicates across servers are kept.
    if (domains == nullptr || !domains->is_array() || evaluator.resolverRidesTunnel(server)) {
      continue;
    }
    names.insert(names.end(), domains->begin(), domains->end());
  }
  return names;
}

}  // namespace kivo::test
