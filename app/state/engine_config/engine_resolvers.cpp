/*
 * Rewrites the "proxy-dns" and "direct-dns" entries of a DNS server list into one udp form.
 * Entries already in that form only lose their legacy resolver keys; others are rebuilt. The
 * "proxy-dns" detour is pointed at the selector unless it already names a concrete outbound, and
 * each rebuild or detour change adds a log line to the result. Separate readers list server tags,
 * describe a server for those log lines, and pick which selector outbound counts as the server
 * selector, using the route's "final" and the outbound order.
 */
#include "app/state/engine_config/engine_resolvers.h"

#include <algorithm>

#include "app/state/engine_config/json_access.h"

namespace kivo::engine_config {

// The shared readers of json_access.h.
using namespace detail;

namespace {

// These keys are erased from servers that already have the canonical form, so a kept server
// carries none of them.
constexpr std::array<const char*, 4> kLegacyResolverKeys = {"strategy", "address",
                                                            "address_resolver", "address_strategy"};

// Unlike the proxy check, the detour must be exactly "direct"; a server with any other detour is
// rebuilt, though the rebuild keeps that detour.
bool isCanonicalDirectDnsServer(const Json& server) {
  return hasText(server, "type", "udp") && hasText(server, "server", kDirectDnsResolver) &&
         hasText(server, "detour", "direct");
}

void removeLegacyResolverKeys(Json& server) {
  for (const char* key : kLegacyResolverKeys) server.erase(key);
}

// The detour of "proxy-dns": names that are not bypassed must resolve through the tunnel, so a
// detour that is missing or names no concrete outbound is replaced by the selector.
std::optional<std::string> proxyDnsDetour(const Json& server,
                                          const std::optional<std::string>& selectorTag,
                                          const std::vector<std::string>& concreteTags,
                                          std::vector<std::string>& log) {
  const std::optional<std::string> current = nonEmptyText(server, "detour");
  // Without a selector, the current detour is returned unchanged, including none, and nothing is
  // logged.
  if (!selectorTag) return current;
  if (current &&
      std::find(concreteTags.begin(), concreteTags.end(), *current) != concreteTags.end()) {
    return current;
  }
  // Example: detour "direct", concreteTags {"proxy-a"} and selector "select" log "proxy-dns detour
  // direct replaced by select: …" and return "select".
  log.push_back("proxy-dns detour " + current.value_or("(none)") + " replaced by " + *selectorTag +
                ": non-bypass DNS rides the VPN only");
  return selectorTag;
}

// Builds a fresh object, so every other key of a replaced server (port, tls, legacy keys) is gone;
// with no detour the key is left out entirely.
Json canonicalServer(std::string_view tag, std::string_view address,
                     const std::optional<std::string>& detour) {
  Json server = Json::object();
  server["tag"] = tag;
  server["type"] = "udp";
  server["server"] = address;
  if (detour) server["detour"] = *detour;
  return server;
}

}  // namespace

// The detour is not checked here because the caller rewrites it through proxyDnsDetour right
// after.
bool _isCanonicalProxyDnsServer(const Json& server) {
  return hasText(server, "type", "udp") && hasText(server, "server", kProxyDnsResolver) &&
         !server.contains("server_port") && !server.contains("tls") && !server.contains("path");
}

std::string _describeDnsServer(const Json& server) {
  if (auto address = nonEmptyText(server, "address")) return *address;
  const auto type = nonEmptyText(server, "type");
  const auto host = nonEmptyText(server, "server");
  if (type && host) return *type + "://" + *host;
  return "unknown";
}

ProxyDnsResult _normalizeProxyDnsServers(const Json& servers,
                                         const std::optional<std::string>& selectorTag,
                                         const std::vector<std::string>& concreteTags) {
  // Works on a copy of the list; asList throws when servers is not a list, and non-object elements
  // fail every hasText and stay as they are.
  ProxyDnsResult result{servers, {}};
  for (Json& server : detail::asList(result.servers)) {
    if (hasText(server, "tag", "proxy-dns")) {
      if (_isCanonicalProxyDnsServer(server)) {
        removeLegacyResolverKeys(server);
        // When there is no selector and no detour, the server keeps no "detour" key.
        if (auto detour = proxyDnsDetour(server, selectorTag, concreteTags, result.logLines)) {
          server["detour"] = *detour;
        }
      } else {
        const std::string old = _describeDnsServer(server);
        const auto detour = proxyDnsDetour(server, selectorTag, concreteTags, result.logLines);
        server = canonicalServer("proxy-dns", kProxyDnsResolver, detour);
        result.logLines.push_back("proxy-dns upgraded from " + old + " to udp://" +
                                  std::string(kProxyDnsResolver));
      }
    } else if (hasText(server, "tag", "direct-dns")) {
      if (isCanonicalDirectDnsServer(server)) {
        removeLegacyResolverKeys(server);
      } else {
        const std::string old = _describeDnsServer(server);
        // A rebuilt direct-dns keeps its own non-empty detour, else gets "direct".
        const auto detour = nonEmptyText(server, "detour").value_or("direct");
        server = canonicalServer("direct-dns", kDirectDnsResolver, detour);
        result.logLines.push_back("direct-dns upgraded from " + old + " to udp://" +
                                  std::string(kDirectDnsResolver));
      }
    }
  }
  return result;
}

std::vector<std::string> _dnsServerTags(const Json& servers) {
  std::vector<std::string> tags;
  // Null reads as no servers; any other non-list makes asList throw.
  if (servers.is_null()) return tags;
  for (const Json& server : detail::asList(servers)) {
    if (auto tag = nonEmptyText(server, "tag")) tags.push_back(std::move(*tag));
  }
  return tags;
}

std::optional<std::string> _resolveSelectorTag(const Json& document, const Json& outbounds) {
  std::vector<std::string> selectors;
  for (const Json& outbound : detail::asList(outbounds)) {
    if (!hasText(outbound, "type", "selector")) continue;
    if (auto tag = nonEmptyText(outbound, "tag")) selectors.push_back(std::move(*tag));
  }
  // Callers treat nullopt as having no selector and leave proxy-dns detours as they are.
  if (selectors.empty()) return std::nullopt;
  const auto listed = [&selectors](std::string_view tag) {
    return std::find(selectors.begin(), selectors.end(), tag) != selectors.end();
  };
  const Json* route = field(document, "route");
  if (route != nullptr && route->is_object()) {
    const Json* final = field(*route, "final");
    // Example: with route.final "proxy" that is not a selector tag, the result is "select" when
    // such a selector exists, else the first selector in outbound order.
    if (final != nullptr && final->is_string() && listed(final->get_ref<const std::string&>())) {
      return final->get<std::string>();
    }
  }
  if (listed("select")) return std::string("select");
  return selectors.front();
}

}  // namespace kivo::engine_config
