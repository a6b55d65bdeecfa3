/*
 * Runs a document through the connect steps as pure functions, then judges the configuration that
 * comes out. connectThroughSingbox checks the document and computes the catalog update from it. It
 * patches with the selection that update implies and checks the patched configuration. Only after
 * every step passes does it write the catalog, selection, configuration and log into the result.
 * Any Error or JSON exception becomes a refusal, and the result keeps the catalog and selection it
 * was given. singboxRoutingViolations reads the patched configuration through the rule evaluator
 * (outboundWhere, routeOutcomes, dnsOutcomes, dnsFinalWhere) and reports nothing for a refused
 * connect.
 */
#include "tests/support/singbox_connect_path.h"

#include <QString>
#include <algorithm>

#include "app/services/subscription/subscription_validation.h"
#include "app/state/catalog/server_catalog.h"
#include "app/state/engine_config/config_checks.h"
#include "app/state/engine_config/singbox_config.h"
#include "engine/errors.h"
#include "tests/support/singbox_rule_eval.h"

namespace kivo::testing {

namespace {

// Returns null for a non-object, a missing key and a JSON null alike, so callers test one pointer
// instead of three cases.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

// Yields an empty text for null or non-string values, so a missing tag compares equal to the empty
// tag.
std::string text(const Json* value) {
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// Linear scan; with duplicate tags the first outbound wins, and an empty `tag` finds the first
// untagged outbound.
const Json* outboundTagged(const Json& config, const std::string& tag) {
  const Json* outbounds = member(config, "outbounds");
  if (outbounds == nullptr || !outbounds->is_array()) return nullptr;
  for (const Json& outbound : *outbounds) {
    if (text(member(outbound, "tag")) == tag) return &outbound;
  }
  return nullptr;
}

// An outbound counts as a proxy only when it exists, resolves to the tunnel and is not itself a
// group. A selector whose default is a proxy resolves to Tunnel, yet it is still rejected here.
bool isProxyOutbound(const Json& config, const std::string& tag) {
  const Json* outbound = outboundTagged(config, tag);
  return outbound != nullptr && outboundWhere(config, tag) == Where::Tunnel &&
         text(member(*outbound, "type")) != "selector" &&
         text(member(*outbound, "type")) != "urltest";
}

// The inbound tags the rules of `rules` (and their sub-rules) name.
void namedInbounds(const Json* rules, std::vector<std::string>& names) {
  if (rules == nullptr || !rules->is_array()) return;
  for (const Json& rule : *rules) {
    if (const Json* inbound = member(rule, "inbound")) {
      if (inbound->is_string()) names.push_back(inbound->get<std::string>());
      if (inbound->is_array()) {
        // A non-string list entry is recorded as an empty tag, which then only matches an inbound
        // without a tag.
        for (const Json& entry : *inbound) names.push_back(text(&entry));
      }
    }
    // Recursing into "rules" reaches inbounds named inside logical rules at any depth.
    namedInbounds(member(rule, "rules"), names);
  }
}

}  // namespace

SingboxConnect connectThroughSingbox(const Json& document, const RoutingInputs& inputs,
                                     std::vector<Server> servers) {
  SingboxConnect result;
  // Seeded with the state before the connect, so a refusal returns the catalog and selection
  // unchanged.
  result.servers = std::move(servers);
  result.selectedServerId = inputs.selectedServerId;
  result.selectorTag = inputs.selectorTag;
  try {
    _validateConfig(document);
    const catalog::CatalogUpdate update =
        catalog::_updateServersFromConfig(document, QString::fromStdString(inputs.selectorTag),
                                          QString::fromStdString(inputs.selectedServerId));
    // A copy, so the patch sees the selection the catalog implies while the caller's inputs stay
    // as they were.
    RoutingInputs patchInputs = inputs;
    if (update.selectorTag) patchInputs.selectorTag = update.selectorTag->toStdString();
    if (update.selectionFallback) {
      patchInputs.selectedServerId = update.selectionFallback->server.id.toStdString();
    }
    engine_config::SingboxPatchResult patched =
        engine_config::_applySettings(document, patchInputs);
    const engine_config::ConfigCheckResult checked =
        engine_config::_validatePatchedConfig(patched.config, patched.selectorTag);
    // Passed: the catalog and the selection are committed now, never before.
    if (update.servers) result.servers = *update.servers;
    result.selectedServerId = patched.selectedServerId;
    // The selector tag is taken from the check of the patched configuration, which may differ from
    // the one the patch reported.
    result.selectorTag = checked.selectorTag;
    result.config = std::move(patched.config);
    result.log = std::move(patched.logLines);
    // The patch's lines come first, then the check's.
    result.log.insert(result.log.end(), checked.logLines.begin(), checked.logLines.end());
  } catch (const Error& error) {
    result.refusal = error.message().toStdString();
  } catch (const Json::exception& error) {
    result.refusal = error.what();
  }
  return result;
}

std::vector<std::string> singboxRoutingViolations(const Json& document,
                                                  const SingboxConnect& connect) {
  std::vector<std::string> violations;
  if (connect.refusal) return violations;
  const Json& config = connect.config;

  for (const Server& server : connect.servers) {
    const std::string id = server.id.toStdString();
    // An advertised server whose outbound the document does not list is not judged here.
    if (outboundTagged(config, id) != nullptr && !isProxyOutbound(config, id)) {
      violations.push_back("catalog server " + id + " is not a proxy");
    }
  }
  // Only checked when the active selector tag names an outbound of type "selector"; a urltest
  // group or an unknown tag skips this block.
  if (const Json* selector = outboundTagged(config, connect.selectorTag);
      selector != nullptr && text(member(*selector, "type")) == "selector") {
    if (const Json* chosen = member(*selector, "default")) {
      if (!isProxyOutbound(config, text(chosen))) {
        violations.push_back("selector " + connect.selectorTag + " defaults to " + text(chosen) +
                             ", not a proxy");
      }
    }
    const Json* members = member(*selector, "outbounds");
    // The selection is judged only when the selector lists it; the comparison is between JSON
    // strings.
    const bool listed = members != nullptr && members->is_array() &&
                        std::find(members->begin(), members->end(),
                                  Json(connect.selectedServerId)) != members->end();
    if (listed && !isProxyOutbound(config, connect.selectedServerId)) {
      violations.push_back("selection " + connect.selectedServerId + " is not a proxy");
    }
  }

  // Each sample name is checked twice: once as a connection and once as a DNS query. Both report a
  // violation when any possible path leaves the tunnel.
  for (const std::string& name : tunnelOnlySampleNames()) {
    if (routeOutcomes(config, name).leaves()) violations.push_back(name + " may be routed direct");
    if (dnsOutcomes(config, name).leaves()) {
      violations.push_back(name + " may be resolved outside the tunnel");
    }
  }

  // Compares the original document with the patched configuration, so only a regression is
  // reported. A document whose final resolver was already outside adds nothing.
  if (dnsFinalWhere(document) == Where::Tunnel && dnsFinalWhere(config) != Where::Tunnel) {
    violations.push_back("dns.final moved out of the tunnel");
  }

  std::vector<std::string> inboundTags;
  if (const Json* inbounds = member(config, "inbounds"); inbounds != nullptr) {
    for (const Json& inbound : *inbounds) {
      if (inbound.is_object() && text(member(inbound, "type")) != "tun") {
        // The whole inbound is dumped into the message, so an untagged inbound can still be
        // identified.
        violations.push_back("inbound " + inbound.dump() + " listens besides the tunnel");
      }
      // Non-object entries are not reported, but their tag (empty) is still collected, so a rule
      // naming an empty tag finds it.
      inboundTags.push_back(text(member(inbound, "tag")));
    }
  }
  std::vector<std::string> named;
  for (const char* section : {"route", "dns"}) {
    if (const Json* object = member(config, section))
      namedInbounds(member(*object, "rules"), named);
  }
  // Every naming is reported, so a tag used by several rules gives one line each.
  for (const std::string& tag : named) {
    if (std::find(inboundTags.begin(), inboundTags.end(), tag) == inboundTags.end()) {
      violations.push_back("a rule names the inbound " + tag + ", which is gone");
    }
  }
  return violations;
}

}  // namespace kivo::testing
