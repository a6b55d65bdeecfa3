/*
 * Checks a built xray configuration without changing it. It gathers the tags a rule may name:
 * outbound tags plus the api handler and reverse bridges and portals. It then checks balancer
 * selectors and fallbacks, then rule targets, then both observatories against that set. Each check
 * stops the whole run through failPatchedCheck on its first miss, so the order of the calls
 * decides which fault is reported.
 */
#include "app/state/engine_config/xray_checks.h"

#include <algorithm>
#include <set>
#include <string>

#include "app/state/engine_config/json_access.h"
#include "app/state/engine_config/patched_check_failure.h"

namespace kivo::engine_config {

// The shared readers of json_access.h.
using namespace detail;

namespace {

// The non-empty "tag" texts of the object elements of `list` (nothing when it is absent).
std::set<std::string> tagsOf(const Json* list) {
  std::set<std::string> tags;
  if (list == nullptr) return tags;
  for (const Json& element : asList(*list)) {
    // Elements without a non-empty tag are skipped, and duplicate tags collapse into one entry.
    if (auto tag = nonEmptyText(element, "tag")) tags.insert(std::move(*tag));
  }
  return tags;
}

// Whether one of the prefixes of `selector` (a list) begins some outbound tag.
bool selectsSomething(const Json& selector, const std::set<std::string>& outboundTags) {
  // Each selector entry is a prefix, so "proxy" matches "proxy-de". Entries that are not strings
  // never match, and an empty selector list matches nothing and fails.
  return std::any_of(selector.begin(), selector.end(), [&outboundTags](const Json& prefix) {
    if (!prefix.is_string()) return false;
    const auto& text = prefix.get_ref<const std::string&>();
    return std::any_of(outboundTags.begin(), outboundTags.end(),
                       [&text](const std::string& tag) { return tag.starts_with(text); });
  });
}

void checkObservatory(const Json& xray, const char* key, const std::set<std::string>& tags) {
  const Json* observatory = field(xray, key);
  // An absent observatory, or one without "subjectSelector", is not checked.
  if (observatory == nullptr) return;
  const Json* selector = field(*observatory, "subjectSelector");
  if (selector != nullptr && !selectsSomething(*selector, tags)) {
    failPatchedCheck(std::string(key) + " subjectSelector matches no outbound");
  }
}

// Tags a rule may name: the outbounds, and handlers the runtime makes itself.
std::set<std::string> ruleTargetTags(const Json& xray) {
  std::set<std::string> outboundTags = tagsOf(field(xray, "outbounds"));
  if (const Json* api = field(xray, "api")) {
    if (auto tag = nonEmptyText(*api, "tag")) outboundTags.insert(*tag);
  }
  if (const Json* reverse = field(xray, "reverse")) {
    for (const char* side : {"bridges", "portals"}) {
      for (const std::string& tag : tagsOf(field(*reverse, side))) outboundTags.insert(tag);
    }
  }
  return outboundTags;
}

// Every balancer's selector picks an outbound and its fallback exists.
void checkBalancers(const Json& balancers, const std::set<std::string>& outboundTags) {
  for (const Json& balancer : asList(balancers)) {
    const Json* tag = field(balancer, "tag");
    // Used only in messages: a balancer without a tag is reported as "null".
    const std::string name = tag != nullptr ? detail::displayText(*tag) : "null";
    const Json* selector = field(balancer, "selector");
    if (selector != nullptr && !selectsSomething(*selector, outboundTags)) {
      failPatchedCheck("balancer " + inQuotes(name) + " selector matches no outbound");
    }
    // Unlike the selector, the fallback must equal a tag exactly, not just begin one.
    if (auto fallback = nonEmptyText(balancer, "fallbackTag");
        fallback && !outboundTags.contains(*fallback)) {
      failPatchedCheck("balancer " + inQuotes(name) + " fallbackTag " + inQuotes(*fallback) +
                       " not found");
    }
  }
}

// Every outbound and balancer a rule names exists.
void checkRuleTargets(const Json& rules, const std::set<std::string>& outboundTags,
                      const std::set<std::string>& balancerTags) {
  for (const Json& rule : asList(rules)) {
    // A missing or empty "outboundTag" or "balancerTag" is not checked.
    if (auto tag = nonEmptyText(rule, "outboundTag"); tag && !outboundTags.contains(*tag)) {
      failPatchedCheck("routing rule outboundTag " + inQuotes(*tag) + " not found");
    }
    if (auto tag = nonEmptyText(rule, "balancerTag"); tag && !balancerTags.contains(*tag)) {
      failPatchedCheck("routing rule balancerTag " + inQuotes(*tag) + " not found");
    }
  }
}

}  // namespace

void _validateXrayRuntimeConfig(const Json& xray) {
  // One set serves every check, so a balancer or observatory selector may also match the api tag
  // or a reverse tag.
  const std::set<std::string> outboundTags = ruleTargetTags(xray);
  const Json* routing = field(xray, "routing");
  const Json* balancers = routing != nullptr ? field(*routing, "balancers") : nullptr;
  // Without routing or balancers this set is empty, so any rule naming a balancer fails.
  const std::set<std::string> balancerTags = tagsOf(balancers);
  if (balancers != nullptr) checkBalancers(*balancers, outboundTags);
  if (const Json* rules = routing != nullptr ? field(*routing, "rules") : nullptr) {
    checkRuleTargets(*rules, outboundTags, balancerTags);
  }
  checkObservatory(xray, "observatory", outboundTags);
  checkObservatory(xray, "burstObservatory", outboundTags);
}

}  // namespace kivo::engine_config
