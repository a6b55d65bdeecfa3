/*
 * Checks a decoded subscription document before it is used, throwing at the first problem found. A
 * document whose schema_version is the number 2 gets the XHTTP checks: the xhttp method, a server
 * list, and an engines.xray object whose outbounds cover each server and include a vless outbound
 * on xhttp, plus routing. Any other document needs inbounds, outbounds with a proxy type, tagged
 * dns servers and a route, and each final, rule and group reference must name an existing tag. In
 * the plain checks a member of the wrong kind raises FormatException; the other failures raise
 * Exception with an "Invalid" message.
 */
#include "app/services/subscription/subscription_validation.h"

#include <QSet>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "engine/errors.h"

namespace kivo {

namespace {

using Json = nlohmann::ordered_json;

// get<std::string> throws on any other JSON type, so every caller checks is_string first.
QString text(const Json& value) { return QString::fromStdString(value.get<std::string>()); }

[[noreturn]] void invalidConfig(const QString& detail) {
  throw Exception(QStringLiteral("Invalid subscription config: ") + detail);
}

[[noreturn]] void invalidXhttp(const QString& detail) {
  throw Exception(QStringLiteral("Invalid XHTTP config: ") + detail);
}

[[noreturn]] void wrongType(const char* key, const char* expected) {
  throw FormatException(QStringLiteral("Subscription config value \"%1\" is not %2")
                            .arg(QLatin1String(key), QLatin1String(expected)));
}

// The member `key` of `object`, or null when it is absent or null.
const Json* member(const Json& object, const char* key) {
  // A non-object gives null too, so callers can probe list items of any kind without checking them
  // first.
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// A list member (absent or null gives none); anything else is a type error.
const Json* listMember(const Json& object, const char* key) {
  const Json* value = member(object, key);
  // An absent member passes as null; only a present member that is not a list fails, naming the
  // key.
  if (value && !value->is_array()) wrongType(key, "a list");
  return value;
}

const Json* objectMember(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (value && !value->is_object()) wrongType(key, "an object");
  return value;
}

// The member as text when it is non-empty text.
std::optional<QString> nonEmptyText(const Json& object, const char* key) {
  const Json* value = member(object, key);
  // A non-text value gives none rather than an error, so a numeric final or outbound is simply not
  // checked.
  if (!value || !value->is_string() || value->get_ref<const std::string&>().empty()) return {};
  return text(*value);
}

// The member as trimmed text when it is text that is not blank.
std::optional<QString> trimmedText(const Json& object, const char* key) {
  const Json* value = member(object, key);
  if (!value || !value->is_string()) return {};
  // Trimmed before the empty check, so "  " counts as absent and " a " yields "a".
  const QString trimmed = text(*value).trimmed();
  if (trimmed.isEmpty()) return {};
  return trimmed;
}

QString quoted(const QString& value) { return QLatin1Char('"') + value + QLatin1Char('"'); }

// At most five keys, in document order since the document is ordered_json: a hint at what was sent
// without dumping the whole document.
QString firstKeys(const Json& config) {
  QStringList keys;
  for (auto it = config.begin(); it != config.end() && keys.size() < 5; ++it) {
    keys << QString::fromStdString(it.key());
  }
  return keys.join(QLatin1Char(','));
}

// The non-empty text tags of the objects in `items`, as views into the document: a catalog of
// thousands of servers is checked without a copy of each tag. Equal UTF-8 is equal text, and the
// parser let no other through.
using TagSet = std::unordered_set<std::string_view>;

// reserve uses the item count as an upper bound, because untagged items are skipped and duplicate
// tags collapse into one entry. The views point into `items`, so the set must not outlive the
// document it was built from.
TagSet tagsOf(const Json& items) {
  TagSet tags;
  tags.reserve(items.size());
  for (const Json& item : items) {
    const Json* tag = member(item, "tag");
    if (tag && tag->is_string() && !tag->get_ref<const std::string&>().empty()) {
      tags.insert(tag->get_ref<const std::string&>());
    }
  }
  return tags;
}

// Converts to a UTF-8 std::string for the lookup; views compare by content, so any equal tag
// matches.
bool holds(const TagSet& tags, const QString& tag) { return tags.contains(tag.toStdString()); }

}  // namespace

namespace {

// A plain config needs non-empty inbounds and outbounds lists, inbounds checked first.
const Json& requiredEntries(const Json& config) {
  // An empty list fails exactly like an absent one, while a member that is not a list raises
  // FormatException from listMember before this message.
  const Json* inbounds = listMember(config, "inbounds");
  if (!inbounds || inbounds->empty()) {
    invalidConfig(QStringLiteral("missing inbounds (top-level keys=[") + firstKeys(config) +
                  QStringLiteral("])"));
  }
  const Json* outbounds = listMember(config, "outbounds");
  if (!outbounds || outbounds->empty()) {
    invalidConfig(QStringLiteral("missing outbounds (top-level keys=[") + firstKeys(config) +
                  QStringLiteral("])"));
  }
  return *outbounds;
}

void requireProxyOutbound(const Json& outbounds) {
  // The type must match one of these strings exactly, case included; outbounds of only groups or
  // other types fail.
  static const QSet<QString> proxyTypes{QStringLiteral("vless"), QStringLiteral("vmess"),
                                        QStringLiteral("trojan"), QStringLiteral("hysteria2"),
                                        QStringLiteral("shadowsocks")};
  const bool hasProxy = std::any_of(outbounds.begin(), outbounds.end(), [](const Json& item) {
    const Json* type = member(item, "type");
    return type && type->is_string() && proxyTypes.contains(text(*type));
  });
  if (!hasProxy) invalidConfig(QStringLiteral("no proxy outbounds found"));
}

void validateDns(const Json& config) {
  const Json* dns = objectMember(config, "dns");
  if (!dns) invalidConfig(QStringLiteral("missing dns"));
  const Json* servers = listMember(*dns, "servers");
  if (!servers || servers->empty()) invalidConfig(QStringLiteral("missing dns.servers"));
  // Fails only when no server has a non-empty text tag; untagged servers beside tagged ones pass.
  const TagSet dnsTags = tagsOf(*servers);
  if (dnsTags.empty()) invalidConfig(QStringLiteral("dns servers must be tagged"));
  // An absent, empty or non-text final is not checked; any other final must name a dns server's
  // tag.
  if (const auto final = nonEmptyText(*dns, "final"); final && !holds(dnsTags, *final)) {
    invalidConfig(QStringLiteral("dns.final ") + quoted(*final) + QStringLiteral(" not found"));
  }
}

void validateRoute(const Json& config, const TagSet& outboundTags) {
  const Json* route = objectMember(config, "route");
  if (!route) invalidConfig(QStringLiteral("missing route"));
  // Same rule as dns.final, against the outbound tags. An absent rules list is skipped, and so is
  // each rule that has no non-empty text outbound.
  if (const auto final = nonEmptyText(*route, "final"); final && !holds(outboundTags, *final)) {
    invalidConfig(QStringLiteral("route.final ") + quoted(*final) + QStringLiteral(" not found"));
  }
  if (const Json* rules = listMember(*route, "rules")) {
    for (const Json& rule : *rules) {
      const auto outbound = nonEmptyText(rule, "outbound");
      if (outbound && !holds(outboundTags, *outbound)) {
        invalidConfig(QStringLiteral("route rule outbound ") + quoted(*outbound) +
                      QStringLiteral(" not found"));
      }
    }
  }
}

// The members of a selector or urltest group, or null for any other outbound.
const Json* groupMembers(const Json& group) {
  const Json* type = member(group, "type");
  if (!type || !type->is_string()) return nullptr;
  if (*type != "selector" && *type != "urltest") return nullptr;
  const Json* members = member(group, "outbounds");
  // A group whose outbounds member is empty or not a list is left unchecked rather than rejected.
  if (!members || !members->is_array() || members->empty()) return nullptr;
  return members;
}

QString groupTagText(const Json& group) {
  const Json* tag = member(group, "tag");
  // Names the group in error messages: its text tag, "null" when it has none, or the JSON of a tag
  // that is not text.
  if (!tag) return QStringLiteral("null");
  return tag->is_string() ? text(*tag) : QString::fromStdString(tag->dump());
}

void validateGroupMembers(const Json& outbounds, const TagSet& outboundTags) {
  for (const Json& group : outbounds) {
    const Json* members = groupMembers(group);
    if (!members) continue;
    for (const Json& item : *members) {
      // Non-text and empty members are skipped. A group may name itself, because its own tag is in
      // the set.
      if (!item.is_string() || item.get_ref<const std::string&>().empty()) continue;
      if (outboundTags.contains(item.get_ref<const std::string&>())) continue;
      invalidConfig(groupTagText(group) + QStringLiteral(" references unknown outbound ") +
                    quoted(text(item)));
    }
  }
}

bool isSchemaV2(const Json& config) {
  const Json* version = member(config, "schema_version");
  // Only a JSON number equal to 2 selects the XHTTP checks (2.0 compares equal too); the text "2"
  // or a missing version gets the plain checks.
  return version && version->is_number() && *version == 2;
}

void requireXhttpMethod(const Json& config) {
  const Json* methods = member(config, "available_methods");
  const bool offersXhttp = methods && methods->is_array() &&
                           std::any_of(methods->begin(), methods->end(),
                                       [](const Json& item) { return item == "xhttp"; });
  if (!offersXhttp) invalidXhttp(QStringLiteral("available_methods must include xhttp"));
}

const Json& requiredServers(const Json& config) {
  const Json* servers = member(config, "available_servers");
  if (!servers || !servers->is_array() || servers->empty()) {
    invalidXhttp(QStringLiteral("missing available_servers"));
  }
  return *servers;
}

const Json& requiredXray(const Json& config) {
  const Json* engines = member(config, "engines");
  // An engines member that is not an object is reported as a missing engines.xray.
  const Json* xray = engines && engines->is_object() ? member(*engines, "xray") : nullptr;
  if (!xray || !xray->is_object()) invalidXhttp(QStringLiteral("missing engines.xray"));
  return *xray;
}

const Json& requiredXrayOutbounds(const Json& xray) {
  const Json* outbounds = member(xray, "outbounds");
  if (!outbounds || !outbounds->is_array() || outbounds->empty()) {
    invalidXhttp(QStringLiteral("engines.xray.outbounds is empty"));
  }
  return *outbounds;
}

// Every server with an id needs its outbound, named by its xhttp_outbound_tag or by its id.
void requireServerOutbounds(const Json& servers, const Json& outbounds) {
  const TagSet present = tagsOf(outbounds);
  QSet<QString> missing;
  for (const Json& server : servers) {
    // Servers without a non-blank text id are skipped.
    const auto id = trimmedText(server, "id");
    if (!id) continue;
    // Example: id "de1" with no xhttp_outbound_tag expects the outbound tag "xhttp-de1-out".
    const QString expected = trimmedText(server, "xhttp_outbound_tag")
                                 .value_or(QStringLiteral("xhttp-") + *id + QStringLiteral("-out"));
    if (!holds(present, expected)) missing.insert(expected);
  }
  if (!missing.isEmpty()) {
    // Sorted because QSet order is unspecified, so the message does not depend on it; each missing
    // name appears once.
    QStringList sorted = missing.values();
    std::sort(sorted.begin(), sorted.end());
    invalidXhttp(QStringLiteral("missing outbounds ") + sorted.join(QStringLiteral(", ")));
  }
}

bool isVlessXhttp(const Json& outbound) {
  const Json* protocol = member(outbound, "protocol");
  const Json* stream = member(outbound, "streamSettings");
  // protocol must be exactly "vless" and streamSettings an object whose network is exactly
  // "xhttp".
  if (!protocol || *protocol != "vless" || !stream || !stream->is_object()) return false;
  const Json* network = member(*stream, "network");
  return network && *network == "xhttp";
}

void requireVlessXhttpOutbound(const Json& outbounds) {
  if (!std::any_of(outbounds.begin(), outbounds.end(), isVlessXhttp)) {
    invalidXhttp(QStringLiteral("missing vless xhttp outbound"));
  }
}

void requireXrayRouting(const Json& xray) {
  const Json* routing = member(xray, "routing");
  if (!routing || !routing->is_object()) invalidXhttp(QStringLiteral("missing xray.routing"));
}

}  // namespace

void _validateConfig(const Json& config) {
  if (!config.is_object())
    throw FormatException(QStringLiteral("Subscription config is not a JSON object"));
  if (isSchemaV2(config)) {
    _validateXhttpV2Config(config);
    return;
  }
  // The order of these calls decides which error is reported first. outboundTags holds views into
  // config, which outlives it here.
  const Json& outbounds = requiredEntries(config);
  const TagSet outboundTags = tagsOf(outbounds);
  requireProxyOutbound(outbounds);
  validateDns(config);
  validateRoute(config, outboundTags);
  validateGroupMembers(outbounds, outboundTags);
}

void _validateXhttpV2Config(const Json& config) {
  // Checks run in this order and stop at the first failure; server outbounds are compared only
  // once engines.xray.outbounds is known to be a non-empty list.
  requireXhttpMethod(config);
  const Json& servers = requiredServers(config);
  const Json& xray = requiredXray(config);
  const Json& outbounds = requiredXrayOutbounds(xray);
  requireServerOutbounds(servers, outbounds);
  requireVlessXhttpOutbound(outbounds);
  requireXrayRouting(xray);
}

}  // namespace kivo
