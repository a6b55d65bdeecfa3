/*
 * Checks a patched engine document without changing it. It collects every non-empty outbound tag
 * into a set, then checks the route, the group members and the DNS section against the names they
 * reference. The first dangling name stops the check through `failPatchedCheck`. A check that
 * passes returns the selector tag, replaced when it names no outbound, together with two log
 * lines.
 */
#include "app/state/engine_config/config_checks.h"

#include <algorithm>
#include <unordered_set>

#include "app/state/engine_config/engine_resolvers.h"
#include "app/state/engine_config/json_access.h"
#include "app/state/engine_config/patched_check_failure.h"

namespace kivo::engine_config {

// The shared readers of json_access.h.
using namespace detail;

namespace {

// Linear search, used for the DNS server tags, which come as a vector.
bool listed(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool listed(const std::unordered_set<std::string>& set, const std::string& value) {
  return set.contains(value);
}

// An absent section counts as zero in the log line.
std::size_t listSize(const Json* list) {
  return list == nullptr ? 0 : detail::asList(*list).size();
}

}  // namespace

namespace {

// Every tag the route names (its final outbound, each rule's outbound) finds an outbound.
void checkRouteTargets(const Json* route, const Json* routeRules,
                       const std::unordered_set<std::string>& knownTags) {
  // The route is optional; without one there is nothing to check.
  if (route == nullptr) return;
  (void)detail::asObject(*route);  // anything but an object is a type error
  // A missing or empty "final" is not checked; only a named one must exist.
  if (auto final = nonEmptyText(*route, "final"); final && !listed(knownTags, *final)) {
    failPatchedCheck("route.final " + inQuotes(*final) + " not found");
  }
  if (routeRules == nullptr) return;
  for (const Json& rule : detail::asList(*routeRules)) {
    if (auto outbound = nonEmptyText(rule, "outbound"); outbound && !listed(knownTags, *outbound)) {
      failPatchedCheck("route rule outbound " + inQuotes(*outbound) + " not found");
    }
  }
}

// Every member of a selector or urltest group finds an outbound.
void checkGroupMembers(const Json& outbounds, const std::unordered_set<std::string>& knownTags) {
  for (const Json& group : outbounds) {
    if (!detail::hasText(group, "type", "selector") && !detail::hasText(group, "type", "urltest")) {
      continue;
    }
    const Json* members = field(group, "outbounds");
    // A group without a member list, or with a member list of another type, is skipped rather than
    // rejected.
    if (members == nullptr || !members->is_array()) continue;
    for (const Json& member : *members) {
      // Non-string and empty members are skipped, matching how outbound tags were collected.
      if (!member.is_string() || member.get_ref<const std::string&>().empty()) continue;
      const std::string& name = member.get_ref<const std::string&>();
      if (!listed(knownTags, name)) {
        const Json* tag = field(group, "tag");
        // A group without a "tag" is named "null" in the message.
        failPatchedCheck((tag != nullptr ? detail::displayText(*tag) : "null") +
                         " references unknown outbound " + inQuotes(name));
      }
    }
  }
}

// The DNS section exists, and its final resolver and each rule's resolver find a server.
void checkDnsTargets(const Json* dns, const Json* dnsServers) {
  // Unlike the route, the DNS section is required.
  if (dns == nullptr) failPatchedCheck("missing dns");
  (void)detail::asObject(*dns);  // anything but an object is a type error
  const std::vector<std::string> serverTags =
      _dnsServerTags(dnsServers != nullptr ? *dnsServers : Json());
  if (auto final = nonEmptyText(*dns, "final"); final && !listed(serverTags, *final)) {
    failPatchedCheck("dns.final " + inQuotes(*final) + " not found");
  }
  if (const Json* dnsRules = field(*dns, "rules")) {
    for (const Json& rule : detail::asList(*dnsRules)) {
      if (auto server = nonEmptyText(rule, "server"); server && !listed(serverTags, *server)) {
        failPatchedCheck("dns rule references unknown server " + inQuotes(*server));
      }
    }
  }
}

}  // namespace

// Order matters: outbounds must exist before the tag set can be built, and the selector is
// resolved only after every reference check has passed.
ConfigCheckResult _validatePatchedConfig(const Json& document, const std::string& selectorTag) {
  ConfigCheckResult result{selectorTag, {}};

  const Json* outbounds = field(document, "outbounds");
  if (outbounds == nullptr || detail::asList(*outbounds).empty())
    failPatchedCheck("missing outbounds");

  const Json* route = field(document, "route");
  const Json* routeRules = route != nullptr ? field(*route, "rules") : nullptr;
  const Json* dns = field(document, "dns");
  const Json* dnsServers = dns != nullptr ? field(*dns, "servers") : nullptr;
  // For example: "validating config — outbounds=12 routes=5 dnsServers=2".
  result.logLines.push_back(
      "validating config — outbounds=" + std::to_string(detail::asList(*outbounds).size()) +
      " routes=" + std::to_string(listSize(routeRules)) +
      " dnsServers=" + std::to_string(listSize(dnsServers)));

  // A set: large documents have hundreds of tags, each looked up by every group member.
  std::unordered_set<std::string> knownTags;
  for (const Json& outbound : *outbounds) {
    // Outbounds without a non-empty tag can never be referenced; duplicate tags collapse into one
    // entry.
    if (auto tag = nonEmptyText(outbound, "tag")) knownTags.insert(std::move(*tag));
  }
  checkRouteTargets(route, routeRules, knownTags);
  checkGroupMembers(*outbounds, knownTags);
  checkDnsTargets(dns, dnsServers);

  // An existing selector tag is kept; when the resolver finds none either, the unknown tag is
  // returned as it was.
  if (!listed(knownTags, result.selectorTag)) {
    if (auto resolved = _resolveSelectorTag(document, *outbounds)) result.selectorTag = *resolved;
  }
  result.logLines.push_back("config valid ✓");
  return result;
}

}  // namespace kivo::engine_config
