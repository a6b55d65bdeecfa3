#include "app/state/engine_config/singbox_config.h"

#include <QString>
#include <algorithm>

#include "app/state/catalog/server_ids.h"
#include "app/state/engine_config/domain_rules.h"
#include "app/state/engine_config/engine_resolvers.h"
#include "app/state/engine_config/json_access.h"
#include "engine/errors.h"

namespace kivo::engine_config {

using detail::asList;
using detail::field;
using detail::hasText;
using detail::nonEmptyText;

namespace {

constexpr const char* kLocalResolverA = "172.19.0.1/32";
constexpr const char* kLocalResolverB = "172.19.0.2/32";
constexpr const char* kFallbackServerId = "nl-amsterdam";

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
    log.push_back("inbound[tun]: killSwitch=" + detail::boolText(killSwitch) +
                  " stack=gvisor mtu=1400");
  }
}

// The bypass rules send traffic around the tunnel through the "direct" outbound and names to the
// "direct-dns" resolver. A rule naming a tag the document lacks would make the checker refuse the
// whole configuration, so such a rule is left out and the log says so.
constexpr const char* kNoDirectOutbound = "no \"direct\" outbound";

void applyRussianBypass(Json& rules, Json& ruleSets, const RoutingInputs& in, bool hasDirect,
                        std::vector<std::string>& log) {
  if (in.ruBypass) {
    if (hasDirect) {
      _ensureGeoipRuRule(rules, ruleSets);
    } else {
      log.push_back(std::string("Russian bypass skipped: ") + kNoDirectOutbound);
    }
    return;
  }
  detail::removeWhere(asList(rules), [&](const Json& rule) {
    if (namesRuleSet(rule, {"geoip-ru", "geosite-category-ru"})) return true;
    return hasText(rule, "outbound", "direct") && hasSuffixOrKeyword(rule) &&
           !_isAiBypassRule(rule, "outbound", "direct", in.remoteAiBypassDomains);
  });
  detail::removeWhere(asList(ruleSets), [](const Json& ruleSet) {
    return hasText(ruleSet, "tag", "geoip-ru") || hasText(ruleSet, "tag", "geosite-category-ru");
  });
}

void applyExtendedBypass(Json& rules, Json& document, const RoutingInputs& in, bool hasDirect,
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
  if (!in.aiBypass) return;
  const std::vector<std::string> domains = _effectiveAiBypassDomains(in.bypassDomains);
  if (domains.empty()) return;

  if (hasDirect) {
    auto& list = asList(rules);
    const auto hijack = std::find_if(list.begin(), list.end(), [](const Json& rule) {
      return hasText(rule, "action", "hijack-dns") || hasText(rule, "protocol", "dns");
    });
    const auto at = hijack == list.end() ? list.begin() : hijack + 1;
    Json routeRule = Json::object();
    routeRule["domain_suffix"] = domains;
    routeRule["outbound"] = "direct";
    list.insert(at, std::move(routeRule));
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
}

void applySelectedServer(Json& outbounds, const RoutingInputs& in, SingboxPatchResult& result) {
  Json* selector = _activeSelectorOutbound(outbounds, in.selectorTag);
  if (selector == nullptr) return;
  if (auto tag = nonEmptyText(*selector, "tag")) result.selectorTag = *tag;
  Json* members = field(*selector, "outbounds");
  if (members == nullptr) return;
  // Ids are compared trimmed, as everywhere else; "default" names the member as it is written,
  // since that is the outbound tag the engine knows.
  const std::string selected = catalog::_normalizeServerId(in.selectedServerId);
  std::vector<std::string> candidates;
  for (const Json& member : asList(*members)) {
    if (!member.is_string()) continue;
    const auto& tag = member.get_ref<const std::string&>();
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
    return catalog::_normalizeServerId(tag) == kFallbackServerId;
  });
  const std::string tag = fallbackTag != candidates.end() ? *fallbackTag : candidates.front();
  const std::string fallback = catalog::_normalizeServerId(tag);
  result.selectedServerId = fallback;
  result.fallbackServerId = fallback;
  (*selector)["default"] = tag;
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
  list.insert(list.begin(), std::move(hijack));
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
  list.insert(list.begin() + std::min<std::ptrdiff_t>(1, std::ssize(list)), std::move(reject));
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

SingboxPatchResult _applySettings(Json document, const RoutingInputs& in) {
  SingboxPatchResult result{
      std::move(document), in.selectorTag, in.selectedServerId, std::nullopt, {}};
  Json& doc = result.config;
  auto& log = result.logLines;
  // Room for the top-level keys the patch may add, so that adding them does not copy the
  // document's members (the whole server list among them): see reserveMembers.
  if (doc.is_object()) detail::reserveMembers(doc, 3);

  const std::string level = in.debugLogging ? "debug" : "warn";
  log.push_back("applying settings — logLevel=" + level);
  Json logSection = Json::object();
  logSection["level"] = level;
  logSection["timestamp"] = true;
  if (in.debugLogging) logSection["output"] = "engine.log";
  doc["log"] = std::move(logSection);
  doc["experimental"] = Json::object({{"cache_file", Json::object({{"enabled", false}})}});

  // Inbounds: a tun fit for the kill switch and no local proxy another program could use.
  Json* inbounds = field(doc, "inbounds");
  if (inbounds == nullptr || asList(*inbounds).empty()) fail("missing inbounds");
  _assertNoProxyInbounds(*inbounds);
  patchTunInbounds(*inbounds, in.killSwitch, log);

  // Outbounds. The engine's own "dns" outbounds are replaced by hijacking.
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

  // Route.
  Json route = Json::object({{"rules", Json::array()}});
  if (const Json* existing = field(doc, "route")) {
    (void)detail::asObject(*existing);
    route = *existing;
  }
  Json rules = listOrEmpty(route, "rules");
  Json ruleSets = listOrEmpty(route, "rule_set");
  _ensureDnsHijackRule(rules);
  _ensureLocalDnsTlsRejectRule(rules);
  // Dropping group members below changes no outbound's tag, so the tags read here hold for the
  // bypass rules too.
  const std::vector<std::string> remainingOutbounds = outboundTags(*outbounds);
  const std::vector<std::string> vanishedOutbounds =
      vanishedTags(removedOutbounds, remainingOutbounds);
  if (const int dropped = dropRulesNaming(rules, "outbound", vanishedOutbounds)) {
    log.push_back("route rules naming removed outbounds: " + std::to_string(dropped) + " removed");
  }
  if (const int dropped = dropGroupMembersNaming(*outbounds, vanishedOutbounds)) {
    log.push_back("group members naming removed outbounds: " + std::to_string(dropped) +
                  " removed");
  }
  const auto rulesBefore = std::ssize(asList(rules));
  const bool hasDirect = contains(remainingOutbounds, "direct");
  applyRussianBypass(rules, ruleSets, in, hasDirect, log);
  applyExtendedBypass(rules, doc, in, hasDirect, log);
  const int routedViaVpn =
      _stripVpnRoutedDirectDomains(rules, kSingboxOtherDestinationMatchers, "outbound", "direct");
  log.push_back("ruBypass=" + detail::boolText(in.ruBypass) + " — route rules: " +
                std::to_string(rulesBefore - std::ssize(asList(rules))) + " removed");
  if (routedViaVpn > 0) {
    log.push_back("route direct bypass domains routed via VPN: " + std::to_string(routedViaVpn) +
                  " removed");
  }
  int adRulesRemoved = 0;
  if (!in.adBlock) {
    adRulesRemoved = detail::removeWhere(
        asList(rules), [](const Json& rule) { return namesRuleSet(rule, {"geosite-ads"}); });
    detail::removeWhere(asList(ruleSets),
                        [](const Json& set) { return hasText(set, "tag", "geosite-ads"); });
  }
  log.push_back("adBlock=" + detail::boolText(in.adBlock) +
                " — route rules: " + std::to_string(adRulesRemoved) + " removed");
  route["rules"] = std::move(rules);
  if (asList(ruleSets).empty()) {
    route.erase("rule_set");
  } else {
    route["rule_set"] = std::move(ruleSets);
  }
  doc["route"] = std::move(route);
  // A new top-level key may move the document's values: look the outbounds up again.
  outbounds = field(doc, "outbounds");

  // DNS.
  Json* dns = field(doc, "dns");
  if (dns == nullptr) fail("missing dns");
  (void)detail::asObject(*dns);
  Json dnsRules = listOrEmpty(*dns, "rules");
  Json servers = listOrEmpty(*dns, "servers");
  detail::removeWhere(asList(dnsRules), [](const Json& rule) {
    return hasText(rule, "outbound", "any") && hasText(rule, "server", "direct-dns");
  });
  if (!in.ruBypass) {
    detail::removeWhere(asList(dnsRules), [&in](const Json& rule) {
      if (hasText(rule, "rule_set", "geosite-category-ru")) return true;
      return hasText(rule, "server", "direct-dns") && hasSuffixOrKeyword(rule) &&
             !_isAiBypassRule(rule, "server", "direct-dns", in.remoteAiBypassDomains);
    });
  }
  if (const int n = _stripVpnRoutedDirectDomains(dnsRules, kSingboxOtherDestinationMatchers,
                                                 "server", "direct-dns")) {
    log.push_back("direct-dns bypass domains routed via VPN: " + std::to_string(n) + " removed");
  }
  if (!in.adBlock) {
    detail::removeWhere(asList(dnsRules),
                        [](const Json& rule) { return namesRuleSet(rule, {"geosite-ads"}); });
    std::vector<std::string> removedServers;
    detail::removeWhere(asList(servers), [&removedServers](const Json& server) {
      if (!hasText(server, "tag", "block-dns")) return false;
      removedServers.push_back("block-dns");
      return true;
    });
    if (const int dropped = dropRulesNaming(
            dnsRules, "server", vanishedTags(removedServers, _dnsServerTags(servers)))) {
      log.push_back("dns rules naming removed servers: " + std::to_string(dropped) + " removed");
    }
  }

  std::optional<std::string> selectorTag;
  if (const Json* selector = _activeSelectorOutbound(*outbounds, in.selectorTag)) {
    selectorTag = nonEmptyText(*selector, "tag");
  }
  std::vector<std::string> concreteTags;
  for (const Json& outbound : *outbounds) {
    const Json* type = field(outbound, "type");
    if (detail::isText(type, "direct") || detail::isText(type, "block") ||
        detail::isText(type, "dns")) {
      continue;
    }
    if (auto tag = nonEmptyText(outbound, "tag")) concreteTags.push_back(std::move(*tag));
  }
  ProxyDnsResult resolvers = _normalizeProxyDnsServers(servers, selectorTag, concreteTags);
  log.insert(log.end(), resolvers.logLines.begin(), resolvers.logLines.end());
  servers = std::move(resolvers.servers);

  const std::vector<std::string> serverTags = _dnsServerTags(servers);
  (*dns)["rules"] = std::move(dnsRules);
  (*dns)["servers"] = std::move(servers);
  (*dns)["strategy"] = "ipv4_only";
  if (serverTags.empty()) fail("no DNS servers available");
  (*dns)["final"] = contains(serverTags, "proxy-dns") ? "proxy-dns" : serverTags.front();

  applySelectedServer(*outbounds, in, result);
  return result;
}

}  // namespace kivo::engine_config
