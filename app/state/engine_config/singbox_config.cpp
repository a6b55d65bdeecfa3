#include "app/state/engine_config/singbox_config.h"

#include <QString>
#include <algorithm>

#include "app/state/catalog/server_ids.h"
#include "app/state/engine_config/domain_rules.h"
#include "app/state/engine_config/engine_resolvers.h"
#include "app/state/engine_config/json_access.h"
#include "app/state/engine_config/singbox_reach.h"
#include "app/state/engine_config/xray_routing.h"
#include "engine/errors.h"
#include "engine/text.h"

namespace kivo::engine_config {

// The shared readers of json_access.h.
using namespace detail;

namespace {

constexpr const char* kLocalResolverA = "172.19.0.1/32";
constexpr const char* kLocalResolverB = "172.19.0.2/32";

[[noreturn]] void fail(const std::string& message) {
  throw Exception(QString::fromStdString("Invalid subscription config: " + message));
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// rule["rule_set"] is one of `tags`, or a list holding one of them.
bool namesRuleSet(const Json& rule, std::initializer_list<std::string_view> tags) {
  const Json* ruleSet = field(rule, "rule_set");
  if (ruleSet == nullptr) return false;
  for (const auto tag : tags) {
    if (detail::isText(*ruleSet, tag) || detail::listHasText(ruleSet, tag)) return true;
  }
  return false;
}

bool hasSuffixOrKeyword(const Json& rule) {
  return rule.is_object() && (rule.contains("domain_suffix") || rule.contains("domain_keyword"));
}

// The list under `key` of `object` (a fresh empty list when absent), copied out for editing.
Json listOrEmpty(const Json& object, const char* key) {
  const Json* list = field(object, key);
  if (list == nullptr) return Json::array();
  (void)asList(*list);
  return *list;
}

std::vector<std::string> outboundTags(const Json& outbounds) {
  std::vector<std::string> tags;
  for (const Json& outbound : outbounds) {
    if (auto tag = nonEmptyText(outbound, "tag")) tags.push_back(std::move(*tag));
  }
  return tags;
}

// Tags that were removed and that no remaining element carries any more.
std::vector<std::string> vanishedTags(const std::vector<std::string>& removed,
                                      const std::vector<std::string>& remaining) {
  std::vector<std::string> vanished;
  for (const auto& tag : removed) {
    if (!contains(remaining, tag) && !contains(vanished, tag)) vanished.push_back(tag);
  }
  return vanished;
}

// Drops the rules whose `key` names a vanished tag: such a rule could only make the checker
// refuse the whole configuration.
int dropRulesNaming(Json& rules, const char* key, const std::vector<std::string>& vanished) {
  if (vanished.empty()) return 0;
  return detail::removeWhere(asList(rules), [&](const Json& rule) {
    const auto tag = nonEmptyText(rule, key);
    return tag && contains(vanished, *tag);
  });
}

// Drops the members of selector and urltest groups that name a vanished tag, for the same reason.
int dropGroupMembersNaming(Json& outbounds, const std::vector<std::string>& vanished) {
  if (vanished.empty()) return 0;
  int dropped = 0;
  for (Json& group : asList(outbounds)) {
    if (!hasText(group, "type", "selector") && !hasText(group, "type", "urltest")) continue;
    Json* members = field(group, "outbounds");
    if (members == nullptr || !members->is_array()) continue;
    dropped += detail::removeWhere(asList(*members), [&](const Json& member) {
      return member.is_string() && contains(vanished, member.get_ref<const std::string&>());
    });
  }
  return dropped;
}

// A rule's action; a rule without one routes.
std::string actionOf(const Json& rule) { return nonEmptyText(rule, "action").value_or("route"); }

bool isLogicalOrInverted(const Json& rule) {
  return hasText(rule, "type", "logical") || detail::field(rule, "invert") != nullptr;
}

// Whether `matcher` (a text or a list of texts) names `tag`.
bool matcherNames(const Json* matcher, const std::vector<std::string>& tags) {
  if (matcher == nullptr) return false;
  if (matcher->is_string()) return contains(tags, matcher->get_ref<const std::string&>());
  if (!matcher->is_array()) return false;
  return std::any_of(matcher->begin(), matcher->end(), [&tags](const Json& entry) {
    return entry.is_string() && contains(tags, entry.get_ref<const std::string&>());
  });
}

// Takes the dropped inbounds out of the "inbound" matchers of `rule` and of its sub-rules. Returns
// false when the rule can no longer match anything it matched before (its only inbounds are gone,
// or an "and" of sub-rules lost one): such a rule is removed rather than left to match more.
bool forgetInbounds(Json& rule, const std::vector<std::string>& dropped) {
  if (!rule.is_object()) return true;
  if (Json* subRules = field(rule, "rules"); subRules != nullptr && subRules->is_array()) {
    const bool all = !hasText(rule, "mode", "or");
    const int gone = detail::removeWhere(
        asList(*subRules), [&dropped](Json& sub) { return !forgetInbounds(sub, dropped); });
    if (gone > 0 && (all || subRules->empty())) return false;
  }
  Json* inbound = field(rule, "inbound");
  if (!matcherNames(inbound, dropped)) return true;
  if (inbound->is_string()) return false;
  detail::removeWhere(asList(*inbound), [&dropped](const Json& entry) {
    return entry.is_string() && contains(dropped, entry.get_ref<const std::string&>());
  });
  return !inbound->empty();
}

int dropRulesNamingInbounds(Json& rules, const std::vector<std::string>& dropped) {
  if (dropped.empty()) return 0;
  return detail::removeWhere(asList(rules),
                             [&dropped](Json& rule) { return !forgetInbounds(rule, dropped); });
}

// The tun inbound is the runtime's only entry. Local proxies another program could use are
// refused (`_assertNoProxyInbounds`); every other listening inbound (a local DNS forwarder, a
// transparent proxy, a server-side protocol) is dropped. Returns the dropped tags.
std::vector<std::string> dropListeningInbounds(Json& inbounds, std::vector<std::string>& log) {
  std::vector<std::string> tags;
  std::vector<std::string> described;
  detail::removeWhere(asList(inbounds), [&](const Json& inbound) {
    if (!inbound.is_object() || hasText(inbound, "type", "tun")) return false;
    const auto tag = nonEmptyText(inbound, "tag");
    if (tag) tags.push_back(*tag);
    described.push_back(tag.value_or(
        "(untagged " + detail::displayText(inbound.value("type", Json("inbound"))) + ")"));
    return true;
  });
  if (!described.empty()) {
    std::string line = "inbounds dropped, the tunnel is the only entry:";
    for (const auto& name : described) line += " " + name;
    log.push_back(std::move(line));
  }
  return tags;
}

constexpr std::array<const char*, 6> kNameMatchers = {
    "domain", "domain_suffix", "domain_keyword", "domain_regex", "geosite", "rule_set"};

// A plain rule whose destinations are only address ranges: it never matches a connection known
// by its name.
bool matchesOnlyAddresses(const Json& rule) {
  if (isLogicalOrInverted(rule)) return false;
  static const std::vector<std::string> names(kNameMatchers.begin(), kNameMatchers.end());
  static const std::vector<std::string> addresses = {"ip_cidr", "ip_is_private", "geoip"};
  return !hasAnyMatcher(rule, names) && hasAnyMatcher(rule, addresses);
}

// Whether a route rule could send a connection known by its name around the tunnel. Rules that
// only inspect or refuse traffic send nothing anywhere; a "resolve" rule that names its own
// resolver sends the name to that resolver, past the DNS rules; an action this reader does not
// know is taken to route around it.
bool routeRuleMaySendNamesOutside(const Json& rule, const Json& outbounds, const Json& servers) {
  if (!rule.is_object()) return false;
  const std::string action = actionOf(rule);
  if (action == "resolve") {
    const auto server = nonEmptyText(rule, "server");
    return server && dnsServerReach(servers, outbounds, *server) == Reach::Outside;
  }
  for (const char* inert : {"reject", "hijack-dns", "sniff", "route-options"}) {
    if (action == inert) return false;
  }
  if (action != "route") return true;
  // A routing rule without a target cannot be vouched for either.
  const auto outbound = nonEmptyText(rule, "outbound");
  if (outbound && outboundReach(outbounds, *outbound) != Reach::Outside) return false;
  return !matchesOnlyAddresses(rule);
}

// Queries of the engine itself (an outbound resolving its server's name) carry the outbound; a
// query the tunnel hijacked from an application carries none, so a plain rule that requires one
// never sees the member's names.
bool matchesOnlyOutboundQueries(const Json& rule) {
  static const std::vector<std::string> keys = {"outbound"};
  return !isLogicalOrInverted(rule) && hasAnyMatcher(rule, keys);
}

bool dnsRuleMaySendNamesOutside(const Json& rule, const Json& servers, const Json& outbounds) {
  if (!rule.is_object()) return false;
  const std::string action = actionOf(rule);
  for (const char* inert : {"reject", "predefined", "route-options"}) {
    if (action == inert) return false;
  }
  if (action != "route") return true;
  const auto server = nonEmptyText(rule, "server");
  if (server && dnsServerReach(servers, outbounds, *server) != Reach::Outside) return false;
  return !matchesOnlyOutboundQueries(rule);
}

// A plain DNS rule that only names local names (".local", reverse zones of private ranges and
// the like), which only a resolver on the local network can answer.
bool coversOnlyLocalNames(const Json& rule) {
  if (isLogicalOrInverted(rule)) return false;
  static const std::vector<std::string> others = {
      "domain_keyword", "domain_regex", "geosite", "rule_set", "ip_cidr", "ip_is_private", "geoip"};
  if (hasAnyMatcher(rule, others)) return false;
  bool any = false;
  for (const char* key : {"domain", "domain_suffix"}) {
    const Json* matcher = field(rule, key);
    if (matcher == nullptr) continue;
    const Json::array_t entries = matcher->is_array() ? asList(*matcher) : Json::array_t{*matcher};
    for (const Json& entry : entries) {
      if (!entry.is_string() || !isLocalOnlyName(entry.get_ref<const std::string&>())) {
        return false;
      }
      any = true;
    }
  }
  return any;
}

// The rule the patch puts ahead of the document's rules (route: `key` "outbound"; DNS: "server")
// so that the tunnel-only names reach the tunnel whatever the document's rules say.
Json tunnelOnlyRule(const char* key, const std::string& target) {
  Json rule = Json::object();
  rule["domain_suffix"] =
      Json(std::vector<std::string>(kTunnelOnlyDomains.begin(), kTunnelOnlyDomains.end()));
  rule["domain_keyword"] =
      Json(std::vector<std::string>(kTunnelOnlyKeywords.begin(), kTunnelOnlyKeywords.end()));
  rule[key] = target;
  return rule;
}

bool isTunnelOnlyRule(const Json& rule, const char* key) {
  if (!rule.is_object() || rule.size() != 3) return false;
  const auto target = nonEmptyText(rule, key);
  return target && rule == tunnelOnlyRule(key, *target);
}

// The index just after the document's leading "sniff" rules: rules that need the sniffed
// protocol or name only match after them.
std::ptrdiff_t afterLeadingSniffRules(const Json::array_t& rules) {
  std::ptrdiff_t at = 0;
  while (at < std::ssize(rules) && hasText(rules[std::size_t(at)], "action", "sniff")) ++at;
  return at;
}

std::ptrdiff_t afterHijackRule(const Json::array_t& rules) {
  const auto hijack = std::find_if(rules.begin(), rules.end(), [](const Json& rule) {
    return hasText(rule, "action", "hijack-dns") || hasText(rule, "protocol", "dns");
  });
  return hijack == rules.end() ? 0 : (hijack - rules.begin()) + 1;
}

void patchTunInbounds(Json& inbounds, bool killSwitch, std::vector<std::string>& log) {
  for (Json& inbound : asList(inbounds)) {
    if (!hasText(inbound, "type", "tun")) continue;
    inbound["strict_route"] = false;
    inbound["stack"] = "gvisor";
    inbound["sniff"] = true;
    inbound["sniff_override_destination"] = true;
    inbound["auto_route"] = true;
    inbound["mtu"] = 1400;
    if (Json* address = field(inbound, "address"); address != nullptr && address->is_array()) {
      const bool hasIpv6 = std::any_of(address->begin(), address->end(), [](const Json& entry) {
        return detail::displayText(entry).find(':') != std::string::npos;
      });
      if (!hasIpv6) address->push_back("fd00::1/64");
    }
    log.push_back("inbound[tun]: killSwitch=" + utf8(boolText(killSwitch)) +
                  " stack=gvisor mtu=1400");
  }
}

// The bypass rules send traffic around the tunnel through the "direct" outbound and names to the
// "direct-dns" resolver. A rule naming a tag the document lacks would make the checker refuse the
// whole configuration, so such a rule is left out and the log says so.
constexpr const char* kNoDirectOutbound = "no \"direct\" outbound";

bool isRussianRuleSet(const Json& entry) {
  return detail::isText(entry, "geoip-ru") || detail::isText(entry, "geosite-category-ru");
}

// For the Russian bypass switched off: narrows a rule (route or DNS) to its local-network part,
// whose destinations only the local network holds (private ranges, local names); the engine ORs
// a rule's destination matchers, so dropping the others only narrows it. False (the rule goes, and
// may have been changed) when nothing local is left, when it also names another rule set (which
// may hold anything), or when it is logical or inverted.
bool narrowToLocalNetwork(Json& rule) {
  if (!rule.is_object() || isLogicalOrInverted(rule)) return false;
  if (const Json* sets = field(rule, "rule_set")) {
    if (sets->is_array() ? !std::all_of(sets->begin(), sets->end(), isRussianRuleSet)
                         : !isRussianRuleSet(*sets)) {
      return false;
    }
    rule.erase("rule_set");
  }
  for (const char* key : {"domain_keyword", "domain_regex", "geosite", "geoip"}) rule.erase(key);
  bool local = false;
  for (const char* key : {"domain", "domain_suffix", "ip_cidr"}) {
    Json* matcher = field(rule, key);
    if (matcher == nullptr) continue;
    const bool isRange = std::string_view(key) == "ip_cidr";
    const auto isLocal = [isRange](const Json& entry) {
      if (isRange) return isLocalNetworkRange(entry);
      return entry.is_string() && isLocalOnlyName(entry.get_ref<const std::string&>());
    };
    if (matcher->is_array()) {
      detail::removeWhere(asList(*matcher),
                          [&isLocal](const Json& entry) { return !isLocal(entry); });
    }
    if ((matcher->is_array() && matcher->empty()) || (!matcher->is_array() && !isLocal(*matcher))) {
      rule.erase(key);
      continue;
    }
    local = true;
  }
  if (const Json* isPrivate = field(rule, "ip_is_private")) {
    if (*isPrivate == true) {
      local = true;
    } else {
      rule.erase("ip_is_private");
    }
  }
  return local;
}

// Returns the number of rules it added.
int applyRussianBypass(Json& rules, Json& ruleSets, const RoutingInputs& in, bool hasDirect,
                       std::vector<std::string>& log) {
  if (in.ruBypass) {
    if (hasDirect) {
      const auto before = std::ssize(asList(rules));
      _ensureGeoipRuRule(rules, ruleSets);
      return int(std::ssize(asList(rules)) - before);
    }
    log.push_back(std::string("Russian bypass skipped: ") + kNoDirectOutbound);
    return 0;
  }
  // A rule that also keeps the local network direct keeps that part.
  detail::removeWhere(asList(rules), [&](Json& rule) {
    const bool russian = namesRuleSet(rule, {"geoip-ru", "geosite-category-ru"}) ||
                         (hasText(rule, "outbound", "direct") && hasSuffixOrKeyword(rule) &&
                          !_isAiBypassRule(rule, "outbound", "direct", in.remoteAiBypassDomains));
    return russian && !narrowToLocalNetwork(rule);
  });
  detail::removeWhere(asList(ruleSets), [](const Json& ruleSet) {
    return hasText(ruleSet, "tag", "geoip-ru") || hasText(ruleSet, "tag", "geosite-category-ru");
  });
  return 0;
}

// Returns the number of route rules it added.
int applyExtendedBypass(Json& rules, Json& document, const RoutingInputs& in, bool hasDirect,
                        std::vector<std::string>& log) {
  detail::removeWhere(asList(rules), [&](const Json& rule) {
    return _isAiBypassRule(rule, "outbound", "direct", in.remoteAiBypassDomains);
  });
  Json* dnsRules = nullptr;
  bool hasDirectDns = false;
  if (Json* dns = field(document, "dns"); dns != nullptr && dns->is_object()) {
    if (const Json* servers = field(*dns, "servers"); servers != nullptr && servers->is_array()) {
      hasDirectDns = contains(_dnsServerTags(*servers), "direct-dns");
    }
    // The DNS write-back creates the list anyway; creating it here already gives bypassed names
    // their direct resolver on the first patch, not only when the result is patched again.
    if (field(*dns, "rules") == nullptr) (*dns)["rules"] = Json::array();
    dnsRules = field(*dns, "rules");
    if (dnsRules != nullptr && !dnsRules->is_array()) dnsRules = nullptr;
  }
  if (dnsRules != nullptr) {
    detail::removeWhere(asList(*dnsRules), [&](const Json& rule) {
      return _isAiBypassRule(rule, "server", "direct-dns", in.remoteAiBypassDomains);
    });
  }
  if (!in.aiBypass) return 0;
  const std::vector<std::string> domains = _effectiveAiBypassDomains(in.bypassDomains);
  if (domains.empty()) return 0;

  int added = 0;
  if (hasDirect) {
    auto& list = asList(rules);
    Json routeRule = Json::object();
    routeRule["domain_suffix"] = domains;
    routeRule["outbound"] = "direct";
    list.insert(list.begin() + afterHijackRule(list), std::move(routeRule));
    added = 1;
  } else {
    log.push_back(std::string("Extended Bypass route rule skipped: ") + kNoDirectOutbound);
  }
  if (dnsRules != nullptr) {
    if (hasDirectDns) {
      Json dnsRule = Json::object();
      dnsRule["domain_suffix"] = domains;
      dnsRule["server"] = "direct-dns";
      asList(*dnsRules).insert(asList(*dnsRules).begin(), std::move(dnsRule));
    } else {
      log.push_back("Extended Bypass DNS rule skipped: no \"direct-dns\" server");
    }
  }
  return added;
}

void applySelectedServer(Json& outbounds, const RoutingInputs& in, SingboxPatchResult& result) {
  Json* selector = _activeSelectorOutbound(outbounds, in.selectorTag);
  if (selector == nullptr) return;
  if (auto tag = nonEmptyText(*selector, "tag")) result.selectorTag = *tag;
  // A selector without members cannot be started on any server, whatever its "default" says.
  Json* members = field(*selector, "outbounds");
  if (members == nullptr) fail("selector " + result.selectorTag + " has no concrete outbounds");
  // Ids are compared trimmed, as everywhere else; "default" names the member as it is written,
  // since that is the outbound tag the engine knows.
  const std::string selected = catalog::_normalizeServerId(in.selectedServerId);
  // Only a member that is a proxy is a server: a converter's "direct" or "block" member, or a
  // group, would carry the member's traffic somewhere else than the server they chose.
  const auto isProxy = [&outbounds](const std::string& tag) {
    for (const Json& outbound : asList(outbounds)) {
      if (hasText(outbound, "tag", tag)) {
        return isSingboxProxyType(nonEmptyText(outbound, "type").value_or(""));
      }
    }
    return false;
  };
  std::vector<std::string> candidates;
  for (const Json& member : asList(*members)) {
    if (!member.is_string()) continue;
    const auto& tag = member.get_ref<const std::string&>();
    if (!isProxy(tag)) continue;
    const std::string id = catalog::_normalizeServerId(tag);
    if (id == selected) {
      (*selector)["default"] = tag;
      return;
    }
    // Retired servers are never offered again, so the selector must not fall back to one either.
    if (id != "auto" && !catalog::_isRetiredServerTag(id)) candidates.push_back(tag);
  }
  if (candidates.empty()) fail("selector " + result.selectorTag + " has no concrete outbounds");
  auto fallbackTag = std::find_if(candidates.begin(), candidates.end(), [](const std::string& tag) {
    return catalog::_normalizeServerId(tag) == catalog::kFallbackServerId;
  });
  const std::string tag = fallbackTag != candidates.end() ? *fallbackTag : candidates.front();
  const std::string fallback = catalog::_normalizeServerId(tag);
  result.selectedServerId = fallback;
  result.fallbackServerId = fallback;
  (*selector)["default"] = tag;
}

constexpr const char* kNoTunnelOutbound = "no outbound reaches the tunnel";

// With the Russian bypass off, a DNS rule that sends the member's names to a resolver reached
// around the tunnel has no reason to stay, whatever its tags: the Extended Bypass rules, rules
// for local names only and rules for the engine's own queries are the exceptions.
bool sendsNamesAroundTheTunnel(const Json& rule, const Json& servers, const Json& outbounds,
                               const std::vector<std::string>& remoteAiBypassDomains) {
  if (!rule.is_object() || actionOf(rule) != "route") return false;
  const auto server = nonEmptyText(rule, "server");
  if (!server || dnsServerReach(servers, outbounds, *server) != Reach::Outside) return false;
  if (_isAiBypassRule(rule, "server", *server, remoteAiBypassDomains)) return false;
  return !coversOnlyLocalNames(rule) && !matchesOnlyOutboundQueries(rule);
}

// "dns"."final": "proxy-dns" when it is reached through the tunnel, else the document's own final
// when it is, else the first server that is. A document without any such server gets the proxy
// resolver through the tunnel (or its "proxy-dns" is sent through it), so the final resolver never
// moves out of the tunnel.
void chooseFinalResolver(Json& doc, const std::optional<std::string>& documentFinal,
                         const std::optional<std::string>& selectorTag,
                         std::vector<std::string>& log) {
  Json& dns = doc["dns"];
  Json& servers = dns["servers"];
  const Json& outbounds = doc["outbounds"];
  const std::vector<std::string> tags = _dnsServerTags(servers);
  const auto inTunnel = [&](const std::string& tag) {
    return dnsServerReach(servers, outbounds, tag) == Reach::Tunnel;
  };
  const bool hasProxyDns = contains(tags, "proxy-dns");
  if (hasProxyDns && inTunnel("proxy-dns")) {
    dns["final"] = "proxy-dns";
    return;
  }
  if (documentFinal && contains(tags, *documentFinal) && inTunnel(*documentFinal)) {
    dns["final"] = *documentFinal;
    log.push_back("dns.final " + *documentFinal + " kept: reached through the tunnel");
    return;
  }
  if (const auto first = std::find_if(tags.begin(), tags.end(), inTunnel); first != tags.end()) {
    dns["final"] = *first;
    log.push_back("dns.final set to " + *first + ": reached through the tunnel");
    return;
  }
  // Without any tagged proxy nothing can be sent through the tunnel: such a document is refused
  // rather than run with every lookup outside it.
  const auto tunnel = tunnelOutboundTag(doc, selectorTag);
  if (!tunnel) fail(kNoTunnelOutbound);
  if (hasProxyDns) {
    for (Json& server : asList(servers)) {
      if (hasText(server, "tag", "proxy-dns")) server["detour"] = *tunnel;
    }
    log.push_back("proxy-dns detour set to " + *tunnel + ": no resolver reached the tunnel");
  } else {
    Json server = Json::object();
    server["tag"] = "proxy-dns";
    server["type"] = "udp";
    server["server"] = kProxyDnsResolver;
    server["detour"] = *tunnel;
    asList(servers).push_back(std::move(server));
    log.push_back("proxy-dns added through " + *tunnel + ": no resolver reached the tunnel");
  }
  dns["final"] = "proxy-dns";
  log.push_back("dns.final set to proxy-dns: reached through the tunnel");
}

// Puts the rules that send the tunnel-only names through the tunnel ahead of the document's own
// (route: after the DNS hijack; DNS: first), whatever form the document's rules take. A document
// none of whose rules, nor its final, could send a name around the tunnel gets neither.
void keepTunnelOnlyNamesInTheTunnel(Json& doc, const std::optional<std::string>& selectorTag,
                                    std::vector<std::string>& log) {
  const Json& outbounds = doc["outbounds"];
  Json& route = doc["route"];
  auto& rules = asList(route["rules"]);
  detail::removeWhere(rules, [](const Json& rule) { return isTunnelOnlyRule(rule, "outbound"); });
  std::optional<std::string> routeFinal = nonEmptyText(route, "final");
  if (!routeFinal && !asList(outbounds).empty()) {
    routeFinal = nonEmptyText(asList(outbounds).front(), "tag");  // the engine's default
  }
  const Json* dnsSection = field(doc, "dns");
  const Json* dnsServers = dnsSection != nullptr ? field(*dnsSection, "servers") : nullptr;
  const Json noServers = Json::array();
  const Json& resolvers = dnsServers != nullptr ? *dnsServers : noServers;
  const bool routeMayLeak =
      std::any_of(rules.begin(), rules.end(),
                  [&](const Json& rule) {
                    return routeRuleMaySendNamesOutside(rule, outbounds, resolvers);
                  }) ||
      !routeFinal || outboundReach(outbounds, *routeFinal) == Reach::Outside;
  if (routeMayLeak) {
    const auto tunnel = tunnelOutboundTag(doc, selectorTag);
    if (!tunnel) fail(kNoTunnelOutbound);
    rules.insert(rules.begin() + afterHijackRule(rules), tunnelOnlyRule("outbound", *tunnel));
    log.push_back("tunnel-only names routed through " + *tunnel);
  }

  Json& dns = doc["dns"];
  const Json& servers = dns["servers"];
  auto& dnsRules = asList(dns["rules"]);
  detail::removeWhere(dnsRules, [](const Json& rule) { return isTunnelOnlyRule(rule, "server"); });
  const std::string dnsFinal = dns["final"].get<std::string>();
  const Reach finalReach = dnsServerReach(servers, outbounds, dnsFinal);
  const bool dnsMayLeak = finalReach == Reach::Outside ||
                          std::any_of(dnsRules.begin(), dnsRules.end(), [&](const Json& rule) {
                            return dnsRuleMaySendNamesOutside(rule, servers, outbounds);
                          });
  if (dnsMayLeak && finalReach == Reach::Tunnel) {
    dnsRules.insert(dnsRules.begin(), tunnelOnlyRule("server", dnsFinal));
    log.push_back("tunnel-only names resolved by " + dnsFinal);
  }
}

}  // namespace

std::string selectorFallbackNotice(std::string_view serverName) {
  return "Selected server no longer available, using " + std::string(serverName);
}

Json* _activeSelectorOutbound(Json& outbounds, std::string_view selectorTag) {
  return const_cast<Json*>(_activeSelectorOutbound(std::as_const(outbounds), selectorTag));
}

const Json* _activeSelectorOutbound(const Json& outbounds, std::string_view selectorTag) {
  const Json* first = nullptr;
  for (const Json& outbound : asList(outbounds)) {
    if (!hasText(outbound, "type", "selector")) continue;
    if (hasText(outbound, "tag", selectorTag)) return &outbound;
    if (first == nullptr) first = &outbound;
  }
  return first;
}

void _assertNoProxyInbounds(const Json& inbounds) {
  for (const Json& inbound : asList(inbounds)) {
    for (const char* type : {"socks", "http", "mixed"}) {
      if (hasText(inbound, "type", type)) {
        fail("unsupported local proxy inbound \"" + std::string(type) + "\"");
      }
    }
  }
}

void _ensureRealityClientFlow(Json& outbounds, std::vector<std::string>& log) {
  for (Json& outbound : asList(outbounds)) {
    if (!hasText(outbound, "type", "vless")) continue;
    const Json* tls = field(outbound, "tls");
    const Json* reality = tls != nullptr ? field(*tls, "reality") : nullptr;
    if (reality == nullptr || !reality->is_object()) continue;
    const Json* enabled = field(*reality, "enabled");
    if (enabled == nullptr || *enabled != true) continue;
    if (const Json* transport = field(outbound, "transport");
        transport != nullptr && transport->is_object()) {
      const Json* type = field(*transport, "type");
      const std::string transportType = type != nullptr ? detail::displayText(*type) : "";
      if (!transportType.empty() && transportType != "raw") continue;
    }
    if (hasText(outbound, "flow", "xtls-rprx-vision")) continue;
    const auto tag = nonEmptyText(outbound, "tag");
    if (outbound.contains("flow") && detail::isText(outbound["flow"], "")) {
      if (tag)
        log.push_back("vless[" + *tag + "] flow left empty by subscription — Vision disabled");
      continue;
    }
    outbound["flow"] = "xtls-rprx-vision";
    if (tag) log.push_back("vless[" + *tag + "] flow set to xtls-rprx-vision");
  }
}

void _ensureDirectOutboundStrategy(Json& outbounds, std::vector<std::string>& log) {
  for (Json& outbound : asList(outbounds)) {
    if (!hasText(outbound, "type", "direct") ||
        hasText(outbound, "domain_strategy", "prefer_ipv4")) {
      continue;
    }
    outbound["domain_strategy"] = "prefer_ipv4";
    if (auto tag = nonEmptyText(outbound, "tag")) {
      log.push_back("direct[" + *tag + "] domain_strategy set to prefer_ipv4");
    }
  }
}

void _ensureDnsHijackRule(Json& rules) {
  auto& list = asList(rules);
  detail::removeWhere(list, [](const Json& rule) {
    return hasText(rule, "protocol", "dns") || hasText(rule, "action", "hijack-dns");
  });
  Json hijack = Json::object();
  hijack["type"] = "logical";
  hijack["mode"] = "or";
  hijack["rules"] =
      Json::array({Json::object({{"protocol", "dns"}}), Json::object({{"port", 53}})});
  hijack["action"] = "hijack-dns";
  // The hijack matches the sniffed protocol, so it stands after the document's own sniff rules.
  list.insert(list.begin() + afterLeadingSniffRules(list), std::move(hijack));
}

bool _isLocalDnsTlsRejectRule(const Json& rule) {
  if (!hasText(rule, "action", "reject")) return false;
  const Json* subRules = field(rule, "rules");
  if (subRules == nullptr || !subRules->is_array()) return false;
  bool namesLocalResolver = false;
  bool namesDotPort = false;
  for (const Json& sub : *subRules) {
    const Json* cidrs = field(sub, "ip_cidr");
    if (detail::listHasText(cidrs, kLocalResolverA) ||
        detail::listHasText(cidrs, kLocalResolverB)) {
      namesLocalResolver = true;
    }
    const Json* port = field(sub, "port");
    if (port != nullptr && port->is_number() && *port == 853) namesDotPort = true;
  }
  return namesLocalResolver && namesDotPort;
}

void _ensureLocalDnsTlsRejectRule(Json& rules) {
  auto& list = asList(rules);
  detail::removeWhere(list, _isLocalDnsTlsRejectRule);
  Json reject = Json::object();
  reject["type"] = "logical";
  reject["mode"] = "and";
  reject["rules"] =
      Json::array({Json::object({{"ip_cidr", Json::array({kLocalResolverA, kLocalResolverB})}}),
                   Json::object({{"port", 853}})});
  reject["action"] = "reject";
  list.insert(list.begin() + afterHijackRule(list), std::move(reject));
}

void _ensureGeoipRuRule(Json& rules, Json& ruleSets) {
  auto& sets = asList(ruleSets);
  if (std::none_of(sets.begin(), sets.end(),
                   [](const Json& set) { return hasText(set, "tag", "geoip-ru"); })) {
    Json ruleSet = Json::object();
    ruleSet["type"] = "local";
    ruleSet["tag"] = "geoip-ru";
    ruleSet["format"] = "binary";
    ruleSet["path"] = "geoip-ru.srs";
    sets.push_back(std::move(ruleSet));
  }
  auto& list = asList(rules);
  if (std::none_of(list.begin(), list.end(),
                   [](const Json& rule) { return hasText(rule, "rule_set", "geoip-ru"); })) {
    Json rule = Json::object();
    rule["rule_set"] = "geoip-ru";
    rule["outbound"] = "direct";
    list.push_back(std::move(rule));
  }
}

namespace {

// The engine's log at the user's level, and no cache file.
void setLogAndCache(Json& doc, const RoutingInputs& in, std::vector<std::string>& log) {
  const std::string level = in.debugLogging ? "debug" : "warn";
  log.push_back("applying settings — logLevel=" + level);
  Json logSection = Json::object();
  logSection["level"] = level;
  logSection["timestamp"] = true;
  if (in.debugLogging) logSection["output"] = "engine.log";
  doc["log"] = std::move(logSection);
  doc["experimental"] = Json::object({{"cache_file", Json::object({{"enabled", false}})}});
}

// Inbounds: a tun fit for the kill switch and nothing else listening. Returns the tags of the
// inbounds dropped.
std::vector<std::string> patchInbounds(Json& doc, const RoutingInputs& in,
                                       std::vector<std::string>& log) {
  Json* inbounds = field(doc, "inbounds");
  if (inbounds == nullptr || asList(*inbounds).empty()) fail("missing inbounds");
  _assertNoProxyInbounds(*inbounds);
  std::vector<std::string> droppedInbounds = dropListeningInbounds(*inbounds, log);
  if (asList(*inbounds).empty()) fail("missing inbounds");
  patchTunInbounds(*inbounds, in.killSwitch, log);
  return droppedInbounds;
}

// Outbounds. The engine's own "dns" outbounds are replaced by hijacking. Returns the tags of the
// outbounds removed.
std::vector<std::string> patchOutbounds(Json& doc, std::vector<std::string>& log) {
  Json* outbounds = field(doc, "outbounds");
  if (outbounds == nullptr || asList(*outbounds).empty()) fail("missing outbounds");
  std::vector<std::string> removedOutbounds;
  detail::removeWhere(asList(*outbounds), [&removedOutbounds](const Json& outbound) {
    if (!hasText(outbound, "type", "dns")) return false;
    if (auto tag = nonEmptyText(outbound, "tag")) removedOutbounds.push_back(std::move(*tag));
    return true;
  });
  _ensureRealityClientFlow(*outbounds, log);
  _ensureDirectOutboundStrategy(*outbounds, log);
  return removedOutbounds;
}

// Rules (and group members) that name an inbound or outbound the patch removed go.
void dropRulesNamingRemovedTags(Json& rules, Json& outbounds,
                                const std::vector<std::string>& droppedInbounds,
                                const std::vector<std::string>& vanishedOutbounds,
                                std::vector<std::string>& log) {
  if (const int dropped = dropRulesNamingInbounds(rules, droppedInbounds)) {
    log.push_back("route rules naming dropped inbounds: " + std::to_string(dropped) + " removed");
  }
  _ensureDnsHijackRule(rules);
  _ensureLocalDnsTlsRejectRule(rules);
  if (const int dropped = dropRulesNaming(rules, "outbound", vanishedOutbounds)) {
    log.push_back("route rules naming removed outbounds: " + std::to_string(dropped) + " removed");
  }
  if (const int dropped = dropGroupMembersNaming(outbounds, vanishedOutbounds)) {
    log.push_back("group members naming removed outbounds: " + std::to_string(dropped) +
                  " removed");
  }
}

// The Russian bypass and the Extended Bypass, then no tunnel-only name left on a direct rule.
void applyBypassRules(Json& rules, Json& ruleSets, Json& doc, const RoutingInputs& in,
                      bool hasDirect, std::vector<std::string>& log) {
  const auto rulesBefore = std::ssize(asList(rules));
  int rulesAdded = applyRussianBypass(rules, ruleSets, in, hasDirect, log);
  rulesAdded += applyExtendedBypass(rules, doc, in, hasDirect, log);
  const int routedViaVpn =
      _stripVpnRoutedDirectDomains(rules, kSingboxOtherDestinationMatchers, "outbound", "direct");
  log.push_back("ruBypass=" + utf8(boolText(in.ruBypass)) + " — route rules: " +
                std::to_string(rulesBefore + rulesAdded - std::ssize(asList(rules))) + " removed");
  if (routedViaVpn > 0) {
    log.push_back("route direct bypass domains routed via VPN: " + std::to_string(routedViaVpn) +
                  " removed");
  }
}

// With ad blocking off, its rules and rule sets go.
void applyAdBlockToRoute(Json& rules, Json& ruleSets, const RoutingInputs& in,
                         std::vector<std::string>& log) {
  int adRulesRemoved = 0;
  if (!in.adBlock) {
    adRulesRemoved = detail::removeWhere(
        asList(rules), [](const Json& rule) { return namesRuleSet(rule, {"geosite-ads"}); });
    detail::removeWhere(asList(ruleSets),
                        [](const Json& set) { return hasText(set, "tag", "geosite-ads"); });
  }
  log.push_back("adBlock=" + utf8(boolText(in.adBlock)) +
                " — route rules: " + std::to_string(adRulesRemoved) + " removed");
}

// Route: the app's own rules first, the user's bypass settings, ad blocking.
void patchRoute(Json& doc, const RoutingInputs& in, const std::vector<std::string>& droppedInbounds,
                const std::vector<std::string>& removedOutbounds, std::vector<std::string>& log) {
  Json& outbounds = *field(doc, "outbounds");
  Json route = Json::object({{"rules", Json::array()}});
  if (const Json* existing = field(doc, "route")) {
    (void)detail::asObject(*existing);
    route = *existing;
  }
  Json rules = listOrEmpty(route, "rules");
  Json ruleSets = listOrEmpty(route, "rule_set");
  // Dropping group members changes no outbound's tag, so the tags read here hold for the bypass
  // rules too.
  const std::vector<std::string> remainingOutbounds = outboundTags(outbounds);
  dropRulesNamingRemovedTags(rules, outbounds, droppedInbounds,
                             vanishedTags(removedOutbounds, remainingOutbounds), log);
  applyBypassRules(rules, ruleSets, doc, in, contains(remainingOutbounds, "direct"), log);
  applyAdBlockToRoute(rules, ruleSets, in, log);
  route["rules"] = std::move(rules);
  if (asList(ruleSets).empty()) {
    route.erase("rule_set");
  } else {
    route["rule_set"] = std::move(ruleSets);
  }
  doc["route"] = std::move(route);
}

// The tag of the selector the user's choice applies to, when the document has one.
std::optional<std::string> activeSelectorTag(const Json& outbounds, const RoutingInputs& in) {
  if (const Json* selector = _activeSelectorOutbound(outbounds, in.selectorTag)) {
    return nonEmptyText(*selector, "tag");
  }
  return std::nullopt;
}

// The tags of the outbounds that carry traffic somewhere (not direct, block or dns).
std::vector<std::string> concreteOutboundTags(const Json& outbounds) {
  std::vector<std::string> concreteTags;
  for (const Json& outbound : outbounds) {
    const Json* type = field(outbound, "type");
    if (detail::isText(type, "direct") || detail::isText(type, "block") ||
        detail::isText(type, "dns")) {
      continue;
    }
    if (auto tag = nonEmptyText(outbound, "tag")) concreteTags.push_back(std::move(*tag));
  }
  return concreteTags;
}

// With ad blocking off, the blocking resolver goes. Returns the tags of the resolvers removed.
std::vector<std::string> dropBlockingResolver(Json& servers, const RoutingInputs& in) {
  std::vector<std::string> removedServers;
  if (in.adBlock) return removedServers;
  detail::removeWhere(asList(servers), [&removedServers](const Json& server) {
    if (!hasText(server, "tag", "block-dns")) return false;
    removedServers.push_back("block-dns");
    return true;
  });
  return removedServers;
}

// With the Russian bypass off, its DNS rules go (a rule that also sends local names to the direct
// resolver keeps that part), and so does every rule that sends names to a resolver outside the
// tunnel for no reason the app knows.
void dropRussianDnsRules(Json& dnsRules, const Json& servers, const Json& outbounds,
                         const std::vector<std::string>& removedServers, const RoutingInputs& in,
                         std::vector<std::string>& log) {
  const int removed = detail::removeWhere(asList(dnsRules), [&](Json& rule) {
    if (hasText(rule, "rule_set", "geosite-category-ru") ||
        (hasText(rule, "server", "direct-dns") && hasSuffixOrKeyword(rule) &&
         !_isAiBypassRule(rule, "server", "direct-dns", in.remoteAiBypassDomains))) {
      return !narrowToLocalNetwork(rule) || !coversOnlyLocalNames(rule);
    }
    // Rules naming the blocking resolver that went with ad blocking are dropped later.
    if (const auto server = nonEmptyText(rule, "server");
        server && contains(removedServers, *server)) {
      return false;
    }
    return sendsNamesAroundTheTunnel(rule, servers, outbounds, in.remoteAiBypassDomains);
  });
  log.push_back("ruBypass=false — dns rules: " + std::to_string(removed) + " removed");
}

// With ad blocking off, its DNS rules go, and so do rules naming the resolvers that went with it.
void dropAdDnsRules(Json& dnsRules, const Json& servers,
                    const std::vector<std::string>& removedServers, std::vector<std::string>& log) {
  detail::removeWhere(asList(dnsRules),
                      [](const Json& rule) { return namesRuleSet(rule, {"geosite-ads"}); });
  if (const int dropped = dropRulesNaming(dnsRules, "server",
                                          vanishedTags(removedServers, _dnsServerTags(servers)))) {
    log.push_back("dns rules naming removed servers: " + std::to_string(dropped) + " removed");
  }
}

// DNS: resolvers the tunnel can reach, the user's server selected, the user's bypass settings and
// ad blocking, an IPv4-only strategy, a final resolver in the tunnel, and the tunnel-only names
// kept in it.
void patchDns(Json& doc, const RoutingInputs& in, const std::vector<std::string>& droppedInbounds,
              SingboxPatchResult& result) {
  auto& log = result.logLines;
  Json& outbounds = *field(doc, "outbounds");
  Json* dns = field(doc, "dns");
  if (dns == nullptr) fail("missing dns");
  (void)detail::asObject(*dns);
  Json dnsRules = listOrEmpty(*dns, "rules");
  Json servers = listOrEmpty(*dns, "servers");
  if (const int dropped = dropRulesNamingInbounds(dnsRules, droppedInbounds)) {
    log.push_back("dns rules naming dropped inbounds: " + std::to_string(dropped) + " removed");
  }
  detail::removeWhere(asList(dnsRules), [](const Json& rule) {
    return hasText(rule, "outbound", "any") && hasText(rule, "server", "direct-dns");
  });

  const std::optional<std::string> selectorTag = activeSelectorTag(outbounds, in);
  ProxyDnsResult resolvers =
      _normalizeProxyDnsServers(servers, selectorTag, concreteOutboundTags(outbounds));
  servers = std::move(resolvers.servers);
  const std::vector<std::string> removedServers = dropBlockingResolver(servers, in);
  if (_dnsServerTags(servers).empty()) fail("no DNS servers available");
  // The selection decides where the selector, and so "proxy-dns", carries queries: it comes
  // before the rules are judged by where their resolvers are reached.
  applySelectedServer(outbounds, in, result);

  if (!in.ruBypass) dropRussianDnsRules(dnsRules, servers, outbounds, removedServers, in, log);
  if (const int n = _stripVpnRoutedDirectDomains(dnsRules, kSingboxOtherDestinationMatchers,
                                                 "server", "direct-dns")) {
    log.push_back("direct-dns bypass domains routed via VPN: " + std::to_string(n) + " removed");
  }
  if (!in.adBlock) dropAdDnsRules(dnsRules, servers, removedServers, log);
  log.insert(log.end(), resolvers.logLines.begin(), resolvers.logLines.end());

  const std::optional<std::string> documentFinal = nonEmptyText(*dns, "final");
  (*dns)["rules"] = std::move(dnsRules);
  (*dns)["servers"] = std::move(servers);
  (*dns)["strategy"] = "ipv4_only";
  chooseFinalResolver(doc, documentFinal, selectorTag, log);
  keepTunnelOnlyNamesInTheTunnel(doc, selectorTag, log);
}

}  // namespace

SingboxPatchResult _applySettings(Json document, const RoutingInputs& in) {
  SingboxPatchResult result{
      std::move(document), in.selectorTag, in.selectedServerId, std::nullopt, {}};
  Json& doc = result.config;
  auto& log = result.logLines;
  // Room for the top-level keys the patch may add, so that adding them does not copy the
  // document's members (the whole server list among them): see reserveMembers.
  if (doc.is_object()) detail::reserveMembers(doc, 3);

  setLogAndCache(doc, in, log);
  const std::vector<std::string> droppedInbounds = patchInbounds(doc, in, log);
  const std::vector<std::string> removedOutbounds = patchOutbounds(doc, log);
  patchRoute(doc, in, droppedInbounds, removedOutbounds, log);
  patchDns(doc, in, droppedInbounds, result);
  return result;
}

}  // namespace kivo::engine_config
