#include "app/state/engine_config/xray_config.h"

#include <QString>
#include <algorithm>

#include "app/state/engine_config/domain_rules.h"
#include "app/state/engine_config/json_access.h"
#include "app/state/engine_config/xray_checks.h"
#include "app/state/engine_config/xray_routing.h"
#include "engine/errors.h"

namespace kivo::engine_config {

// The shared readers of json_access.h.
using namespace detail;

namespace {

constexpr std::string_view kDomainPrefix = "domain:";

[[noreturn]] void fail(const std::string& message) {
  throw Exception(QString::fromStdString("Invalid XHTTP config: " + message));
}

std::string joined(const std::set<std::string>& items, std::string_view separator) {
  std::string text;
  for (const auto& item : items) {
    if (!text.empty()) text += separator;
    text += item;
  }
  return text;
}

// The name of a "domain:" entry, or none for any other entry.
std::optional<std::string_view> domainEntryName(const Json& entry) {
  if (!entry.is_string()) return std::nullopt;
  std::string_view text = entry.get_ref<const std::string&>();
  if (!text.starts_with(kDomainPrefix)) return std::nullopt;
  return text.substr(kDomainPrefix.size());
}

template <typename Predicate>
void removeDomainEntries(Json& list, Predicate matches) {
  detail::removeWhere(asList(list), [&matches](const Json& entry) {
    const auto name = domainEntryName(entry);
    return name && matches(*name);
  });
}

std::string tagForServer(const Json& server, const std::string& trimmedId) {
  if (const Json* tag = field(server, "xhttp_outbound_tag"); tag != nullptr && tag->is_string()) {
    std::string advertised = detail::trimmed(tag->get_ref<const std::string&>());
    if (!advertised.empty()) return advertised;
  }
  return "xhttp-" + trimmedId + "-out";
}

// The trimmed id of an advertised server, or none when it has no usable id.
std::optional<std::string> trimmedServerId(const Json& server) {
  const Json* id = field(server, "id");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  std::string text = detail::trimmed(id->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return text;
}

// An IP literal, or a URI whose host is one.
bool namesIpLiteral(std::string_view text) {
  if (const auto uri = detail::parseUri(text)) return _isIpLiteralHost(uri->host);
  return _isIpLiteralHost(text);
}

bool isRussianResolver(std::string_view address) {
  const auto uri = detail::parseUri(address);
  const std::string host = uri ? uri->host : std::string(address);
  return host == kRussianResolverA || host == kRussianResolverB;
}

Json proxyDohServer() {
  Json server = Json::object();
  server["address"] = kProxyDohAddress;
  server["queryStrategy"] = "UseIPv4";
  return server;
}

// The DNS server list of the xray configuration, or nullptr when it has none.
Json* dnsServers(Json& xray) {
  Json* dns = field(xray, "dns");
  if (dns == nullptr || !dns->is_object()) return nullptr;
  Json* servers = field(*dns, "servers");
  return servers != nullptr && servers->is_array() ? servers : nullptr;
}

}  // namespace

std::string _xhttpOutboundTag(const Json& document, std::string_view serverId) {
  return XhttpOutboundTags(document)(serverId);
}

XhttpOutboundTags::XhttpOutboundTags(const Json& document) {
  const Json* servers = field(document, "available_servers");
  if (servers == nullptr || !servers->is_array()) return;
  for (const Json& server : *servers) {
    if (auto id = trimmedServerId(server)) firstById_.try_emplace(std::move(*id), &server);
  }
}

std::string XhttpOutboundTags::operator()(std::string_view serverId) const {
  const std::string id = detail::trimmed(serverId);
  const auto first = firstById_.find(id);
  if (first != firstById_.end()) return tagForServer(*first->second, id);
  return "xhttp-" + id + "-out";
}

std::set<std::string> _xhttpAdvertisedOutboundTags(const Json& document) {
  std::set<std::string> tags;
  const Json* servers = field(document, "available_servers");
  if (servers == nullptr || !servers->is_array()) return tags;
  for (const Json& server : *servers) {
    if (!server.is_object()) continue;
    if (auto id = trimmedServerId(server)) tags.insert(tagForServer(server, *id));
  }
  return tags;
}

bool _isIpLiteralHost(std::string_view text) {
  if (text.empty()) return false;
  if (text.find(':') != std::string_view::npos) return true;
  // ^\d{1,3}(\.\d{1,3}){3}$
  int groups = 0;
  std::size_t digits = 0;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      if (++digits > 3) return false;
    } else if (c == '.') {
      if (digits == 0) return false;
      ++groups;
      digits = 0;
    } else {
      return false;
    }
  }
  return digits > 0 && groups == 3;
}

bool _isHostnameDoHServer(std::string_view text) {
  const auto uri = detail::parseUri(text);
  if (!uri || (uri->scheme != "https" && uri->scheme != "https+local")) return false;
  return !uri->host.empty() && !_isIpLiteralHost(uri->host);
}

bool _isXrayCatchAllRule(const Json& rule) {
  // Whatever its network and target (an outbound, a balancer, or an empty tag), a rule whose
  // matchers all let every connection through takes all traffic of a network (or an address
  // family) from the selected server.
  for (const auto& [key, value] : rule.items()) {
    if (!isXrayRuleOption(key) && !xrayMatcherTakesAllTraffic(key, value)) return false;
  }
  return true;
}

bool _isXrayRuBypassRule(const Json& rule) {
  return hasText(rule, "outboundTag", "direct") &&
         (rule.contains("domain") || rule.contains("ip") || rule.contains("protocol")) &&
         !isXrayPrivateRangeRule(rule);
}

bool _isXrayAiBypassRule(const Json& rule, const std::vector<std::string>& remoteAiBypassDomains) {
  if (!hasText(rule, "outboundTag", "direct")) return false;
  const Json* domains = field(rule, "domain");
  if (domains == nullptr || !domains->is_array() || domains->empty()) return false;
  return std::any_of(domains->begin(), domains->end(), [&](const Json& entry) {
    const auto name = domainEntryName(entry);
    return name && isManagedBypassDomain(*name, remoteAiBypassDomains);
  });
}

void _hardenXrayDnsForTunRuntime(Json& xray) {
  Json* servers = dnsServers(xray);
  if (servers == nullptr) return;
  bool reachableByAddress = false;
  for (Json& server : *servers) {
    if (server.is_string()) {
      const std::string text = server.get<std::string>();
      if (_isHostnameDoHServer(text)) {
        server = kProxyDohAddress;
        reachableByAddress = true;
      } else if (namesIpLiteral(text)) {
        reachableByAddress = true;
      }
    } else if (server.is_object()) {
      const Json* address = field(server, "address");
      if (address == nullptr || !address->is_string()) continue;
      const std::string text = address->get<std::string>();
      if (_isHostnameDoHServer(text)) {
        server["address"] = kProxyDohAddress;
        server["queryStrategy"] = "UseIPv4";
        reachableByAddress = true;
      } else if (namesIpLiteral(text)) {
        reachableByAddress = true;
      }
      if (isRussianResolver(text) && server.contains("domains")) server["skipFallback"] = true;
    }
  }
  if (!reachableByAddress) servers->push_back(proxyDohServer());
}

namespace {

// The "engines"."xray" object of a document that offers the method; throws when it has none.
const Json& xraySource(const Json& document) {
  if (!detail::listHasText(field(document, "available_methods"), "xhttp")) {
    fail("available_methods must include xhttp");
  }
  const Json* engines = field(document, "engines");
  const Json* source =
      engines != nullptr && engines->is_object() ? field(*engines, "xray") : nullptr;
  if (source == nullptr || !source->is_object()) fail("missing engines.xray");
  return *source;
}

// The selected server takes all traffic no rule claims: an outbound that sends it anywhere but
// to a VPN server cannot be one, and neither can one without a protocol (which the catalog does
// not offer, and which the app's own tunnel-only rules would otherwise send nowhere safe).
void requireSelectedProxy(const Json& outbounds, const std::string& selectedTag) {
  for (const Json& outbound : outbounds) {
    if (!hasText(outbound, "tag", selectedTag)) continue;
    const Json* protocol = field(outbound, "protocol");
    if (protocol == nullptr) {
      fail("selected outbound \"" + selectedTag + "\" is not a proxy (no protocol)");
    }
    if (!(protocol->is_string() && isXrayTunnelProtocol(protocol->get_ref<const std::string&>()))) {
      fail("selected outbound \"" + selectedTag + "\" is not a proxy (protocol " +
           detail::displayText(*protocol) + ")");
    }
    break;
  }
}

// Every outbound the account's servers advertise, and the selected one, must be present; the
// selected one must carry traffic to a VPN server.
void requireOutbounds(const Json& document, const Json& xray, const std::string& selectedTag) {
  const Json* outbounds = field(xray, "outbounds");
  if (outbounds == nullptr || asList(*outbounds).empty()) fail("engines.xray.outbounds is empty");
  std::set<std::string> present;
  for (const Json& outbound : *outbounds) {
    if (auto tag = nonEmptyText(outbound, "tag")) present.insert(std::move(*tag));
  }
  std::set<std::string> required = _xhttpAdvertisedOutboundTags(document);
  required.insert(selectedTag);
  std::set<std::string> missing;
  std::set_difference(required.begin(), required.end(), present.begin(), present.end(),
                      std::inserter(missing, missing.end()));
  if (!missing.empty()) {
    fail("missing outbounds " + joined(missing, ", ") + " (available=" + joined(present, ",") +
         ")");
  }
  requireSelectedProxy(*outbounds, selectedTag);
}

// A copy of the document's "routing" object (a new one when it has none).
Json routingOf(const Json& xray) {
  if (const Json* existing = field(xray, "routing"); existing != nullptr && existing->is_object()) {
    return *existing;
  }
  return Json::object();
}

// The object rules of `routing`, catch-all rules left out: the selected server takes what no
// rule claims.
Json rulesWithoutCatchAlls(const Json& routing, const std::string& selectedTag,
                           std::vector<std::string>& log) {
  Json rules = Json::array();
  int catchAlls = 0;
  if (const Json* existing = field(routing, "rules")) {
    for (const Json& rule : asList(*existing)) {
      if (!rule.is_object()) continue;
      if (_isXrayCatchAllRule(rule)) {
        ++catchAlls;
      } else {
        rules.push_back(rule);
      }
    }
  }
  if (catchAlls > 0) {
    log.push_back("xhttp subscription catch-all rules: " + std::to_string(catchAlls) +
                  " removed, remaining traffic goes to " + selectedTag);
  }
  return rules;
}

void dropListeningInbounds(Json& xray, Json& rules, std::vector<std::string>& log) {
  const DroppedInbounds dropped = dropXrayListeningInbounds(xray, rules);
  if (dropped.tags.empty()) return;
  std::string tags;
  for (const auto& tag : dropped.tags) tags += (tags.empty() ? "" : ", ") + tag;
  log.push_back("xhttp listening inbounds dropped: " + tags +
                " (rules naming them: " + std::to_string(dropped.rulesRemoved) + " removed)");
}

// With the Russian bypass off its rules go (a rule that also keeps the local network direct
// keeps that part); the document's bypass rules always go, the app puts its own in.
void dropRussianAndBypassRules(Json& rules, const RoutingInputs& in) {
  const auto isBypassRule = [&in](const Json& rule) {
    return _isXrayAiBypassRule(rule, in.remoteAiBypassDomains);
  };
  if (!in.ruBypass) {
    detail::removeWhere(asList(rules), [&](Json& rule) {
      return _isXrayRuBypassRule(rule) && !isBypassRule(rule) &&
             !narrowXrayRuleToLocalNetwork(rule);
    });
  }
  detail::removeWhere(asList(rules), isBypassRule);
}

// Takes the bypass names the app manages out of every resolver's "domains" list. Returns, per
// resolver, whether this emptied its list: such a resolver would answer every name instead of
// the few it was meant for, so it goes unless the bypass list refills it.
std::vector<bool> removeManagedBypassNames(Json* servers, const RoutingInputs& in) {
  std::vector<bool> emptiedResolvers;
  if (servers == nullptr) return emptiedResolvers;
  for (Json& server : *servers) {
    Json* domains = field(server, "domains");
    const bool hadDomains = domains != nullptr && domains->is_array() && !domains->empty();
    if (domains != nullptr) {
      removeDomainEntries(*domains, [&in](std::string_view name) {
        return isManagedBypassDomain(name, in.remoteAiBypassDomains);
      });
    }
    emptiedResolvers.push_back(hadDomains && domains->empty());
  }
  return emptiedResolvers;
}

// The bypass rule goes after the leading run of DNS and block rules.
void insertBypassRule(Json& rules, const std::string& directTag, const Json& entries) {
  Json bypass = Json::object();
  bypass["type"] = "field";
  bypass["outboundTag"] = directTag;
  bypass["domain"] = entries;
  auto& list = asList(rules);
  const auto at = std::find_if(list.begin(), list.end(), [](const Json& rule) {
    return !hasText(rule, "outboundTag", "dns-out") && !hasText(rule, "outboundTag", "block");
  });
  list.insert(at, std::move(bypass));
}

// Block rules lose the bypass names. xray ANDs a rule's conditions: a block rule whose domains
// all went would block far more than it did (every TCP connection, say), so it goes as a whole.
void unblockBypassNames(Json& rules, const std::vector<std::string>& effective) {
  const auto isEffective = [&effective](std::string_view name) {
    const auto domain = _normalizeDomainSuffix(name);
    return domain && std::find(effective.begin(), effective.end(), *domain) != effective.end();
  };
  auto& list = asList(rules);
  Json::array_t narrowed;
  for (Json& rule : list) {
    Json* domains = hasText(rule, "outboundTag", "block") ? field(rule, "domain") : nullptr;
    if (domains != nullptr && domains->is_array() && !domains->empty()) {
      removeDomainEntries(*domains, isEffective);
      if (domains->empty()) continue;
    }
    narrowed.push_back(std::move(rule));
  }
  list = std::move(narrowed);
}

// The Extended Bypass: its names go direct (through a freedom outbound, added when the document
// has none), are no longer blocked, and are resolved by every resolver that answers a list of
// names.
void applyExtendedBypass(Json& xray, Json& rules, Json* servers, const RoutingInputs& in,
                         std::vector<std::string>& log) {
  const std::vector<std::string> effective = _effectiveAiBypassDomains(in.bypassDomains);
  if (effective.empty()) return;
  Json entries = Json::array();
  for (const auto& domain : effective) entries.push_back(std::string(kDomainPrefix) + domain);
  bool added = false;
  const std::string directTag = ensureXrayDirectOutbound(xray, added);
  if (added) {
    log.push_back("xhttp freedom outbound \"" + directTag + "\" added for the bypass rules");
  }
  insertBypassRule(rules, directTag, entries);
  unblockBypassNames(rules, effective);
  if (servers == nullptr) return;
  for (Json& server : *servers) {
    if (Json* domains = field(server, "domains")) {
      for (const Json& entry : entries) asList(*domains).push_back(entry);
    }
  }
}

// Resolvers whose "domains" list this build emptied (and the bypass did not refill) go.
void dropEmptiedResolvers(Json* servers, const std::vector<bool>& emptiedResolvers) {
  if (servers == nullptr) return;
  Json::array_t kept;
  for (std::size_t i = 0; i < servers->size(); ++i) {
    Json& server = (*servers)[i];
    const Json* domains = field(server, "domains");
    if (emptiedResolvers[i] && domains != nullptr && domains->empty()) continue;
    kept.push_back(std::move(server));
  }
  asList(*servers) = std::move(kept);
}

// The tunnel-only names leave every direct rule. xray ANDs a rule's conditions: nothing but its
// "domain" list names where a rule sends traffic, so no other matcher keeps a rule whose domains
// all went.
void stripTunnelOnlyNamesFromDirectRules(const Json& xray, Json& rules,
                                         std::vector<std::string>& log) {
  std::set<std::string> directTags = xrayOutboundClasses(xray).freedom;
  directTags.insert("direct");
  int stripped = 0;
  for (const std::string& tag : directTags) {
    stripped += _stripVpnRoutedDirectDomains(rules, {}, "outboundTag", tag);
  }
  if (stripped > 0) {
    log.push_back("xhttp direct bypass domains routed via VPN: " + std::to_string(stripped) +
                  " removed");
  }
}

// With the Russian bypass off, names a resolver outside the tunnel still claims would be looked
// up there: only the Extended Bypass names and names of the local network keep resolving outside.
void keepOnlyLocalAndBypassNamesOutside(Json& xray, const Json& rules, const RoutingInputs& in,
                                        std::vector<std::string>& log) {
  const std::vector<std::string> effective =
      in.aiBypass ? _effectiveAiBypassDomains(in.bypassDomains) : std::vector<std::string>{};
  const int n = dropXrayNamesOfResolversOutsideTunnel(xray, rules, [&](const Json& entry) {
    const auto name = domainEntryName(entry);
    return isXrayLocalNameEntry(entry) ||
           (name &&
            std::find(effective.begin(), effective.end(), std::string(*name)) != effective.end());
  });
  if (n > 0) {
    log.push_back("xhttp ruBypass=false — resolver domains outside the tunnel: " +
                  std::to_string(n) + " removed");
  }
}

// The app's own final rule: what no rule claimed goes to the selected server.
void appendFinalRule(Json& rules, const std::string& selectedTag) {
  Json catchAll = Json::object();
  catchAll["type"] = "field";
  catchAll["outboundTag"] = selectedTag;
  catchAll["network"] = "tcp,udp";
  asList(rules).push_back(std::move(catchAll));
}

// The build proper, on `source` (the document's "engines"."xray", which the caller has taken out
// or copied); `document` is read for its advertised servers only.
XrayBuildResult buildFromSource(const Json& document, Json source, const std::string& selectedTag,
                                const RoutingInputs& in) {
  XrayBuildResult result{std::move(source), {}};
  Json& xray = result.config;
  auto& log = result.logLines;
  // Room for "routing" made once, so adding it does not copy the outbounds (see reserveMembers).
  detail::reserveMembers(xray, 1);

  requireOutbounds(document, xray, selectedTag);
  Json routing = routingOf(xray);
  Json rules = rulesWithoutCatchAlls(routing, selectedTag, log);
  dropListeningInbounds(xray, rules, log);
  dropRussianAndBypassRules(rules, in);
  Json* servers = dnsServers(xray);
  const std::vector<bool> emptiedResolvers = removeManagedBypassNames(servers, in);
  if (in.aiBypass) applyExtendedBypass(xray, rules, servers, in, log);
  dropEmptiedResolvers(servers, emptiedResolvers);
  stripTunnelOnlyNamesFromDirectRules(xray, rules, log);
  _hardenXrayDnsForTunRuntime(xray);
  if (!in.ruBypass) keepOnlyLocalAndBypassNamesOutside(xray, rules, in, log);
  for (std::string& line : guardXrayTunnelOnlyNames(xray, rules, selectedTag)) {
    log.push_back(std::move(line));
  }
  appendFinalRule(rules, selectedTag);

  routing["rules"] = std::move(rules);
  xray["routing"] = std::move(routing);
  _validateXrayRuntimeConfig(xray);
  return result;
}

}  // namespace

XrayBuildResult _buildXhttpRuntimeConfig(const Json& document, const std::string& selectedTag,
                                         const RoutingInputs& in) {
  return buildFromSource(document, xraySource(document), selectedTag, in);
}

XrayBuildResult _buildXhttpRuntimeConfig(Json&& document, const std::string& selectedTag,
                                         const RoutingInputs& in) {
  (void)xraySource(document);
  Json source = std::move(document["engines"]["xray"]);
  return buildFromSource(document, std::move(source), selectedTag, in);
}

}  // namespace kivo::engine_config
