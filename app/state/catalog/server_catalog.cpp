#include "app/state/catalog/server_catalog.h"

#include <QByteArray>
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/state/catalog/server_ids.h"
#include "app/state/engine_config/engine_resolvers.h"
#include "app/state/engine_config/json_access.h"
#include "app/state/engine_config/singbox_config.h"
#include "app/state/engine_config/singbox_reach.h"
#include "app/state/engine_config/xray_config.h"
#include "app/state/engine_config/xray_routing.h"
#include "engine/errors.h"
#include "engine/json/json_parse.h"
#include "engine/json/json_write.h"
#include "engine/plugins/preferences_store.h"

namespace kivo::catalog {

using engine_config::detail::asList;
using engine_config::detail::field;
using engine_config::detail::hasText;

namespace {

QString text(const Json& value) {
  return QString::fromStdString(value.get_ref<const std::string&>());
}

// The field's text, or none when it is absent or not a text.
std::optional<QString> textField(const Json& object, const char* key) {
  const Json* value = field(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return text(*value);
}

// One "available_servers" element, or none when it lacks a usable id, name or flag.
std::optional<Server> advertisedServer(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  const auto rawId = textField(element, "id");
  const Json* nameValue = field(element, "name_en");
  if (nameValue == nullptr) nameValue = field(element, "name");
  const auto flag = textField(element, "flag");
  if (!rawId || nameValue == nullptr || !nameValue->is_string() || !flag) return std::nullopt;
  const QString id = _normalizeServerId(*rawId);
  if (id.isEmpty()) return std::nullopt;
  const QString name = text(*nameValue);
  QString nameRu;
  if (const auto ru = textField(element, "name_ru")) nameRu = _stripVlessMarker(*ru, *ru);
  return Server{id, _stripVlessMarker(name, name.trimmed()), nameRu, *flag, _serverCountry(id)};
}

// The first object of a list for each of its "tag" texts. Built once per document: a catalog of
// thousands of servers looks one outbound up per server.
class FirstByTag {
 public:
  explicit FirstByTag(const Json* list) {
    if (list == nullptr || !list->is_array()) return;
    for (const Json& element : *list) {
      const Json* tag = field(element, "tag");
      if (tag != nullptr && tag->is_string()) {
        first_.try_emplace(tag->get_ref<const std::string&>(), &element);
      }
    }
  }

  const Json* find(std::string_view tag) const {
    const auto it = first_.find(tag);
    return it == first_.end() ? nullptr : it->second;
  }

 private:
  std::unordered_map<std::string_view, const Json*> first_;
};

std::string typeText(const Json& outbound, const char* key) {
  const Json* type = field(outbound, key);
  return type != nullptr && type->is_string() ? type->get<std::string>() : std::string();
}

// Whether an advertised server's outbound, when the document has it, is something else than a
// proxy (a "direct" or "block" outbound, a group, a freedom outbound): such an entry would carry
// the member's traffic outside the tunnel, so it is no server. An entry whose outbound the
// document does not list is judged where it is used.
class NonProxyCheck {
 public:
  explicit NonProxyCheck(const Json& document)
      : engines_(field(document, "engines")),
        outbounds_(engines_ != nullptr ? xrayOutbounds(*engines_) : field(document, "outbounds")) {
    if (engines_ != nullptr) xrayTags_.emplace(document);
  }

  bool advertisesNonProxy(const std::string& id) const {
    if (xrayTags_) {
      const Json* outbound = outbounds_.find((*xrayTags_)(id));
      return outbound != nullptr &&
             !engine_config::isXrayTunnelProtocol(typeText(*outbound, "protocol"));
    }
    const Json* outbound = outbounds_.find(id);
    return outbound != nullptr && !engine_config::isSingboxProxyType(typeText(*outbound, "type"));
  }

 private:
  static const Json* xrayOutbounds(const Json& engines) {
    const Json* xray = field(engines, "xray");
    return xray != nullptr ? field(*xray, "outbounds") : nullptr;
  }

  const Json* engines_;
  FirstByTag outbounds_;
  std::optional<engine_config::XhttpOutboundTags> xrayTags_;
};

Server serverFromMember(const QString& id) {
  return Server{id, _formatServerName(id), QString(), _serverFlag(id), _serverCountry(id)};
}

// The selector members as servers: members naming an outbound of a proxy type, other than
// "auto" and retired ids; none when the selector has no member list. A "direct" or "block"
// member, or a group, is no server: choosing it would carry nothing through the tunnel.
std::optional<std::vector<Server>> selectorServers(const Json& selector, const Json& outbounds) {
  const Json* members = field(selector, "outbounds");
  if (members == nullptr) return std::nullopt;
  std::vector<Server> servers;
  const FirstByTag byTag(&outbounds);
  for (const Json& member : asList(*members)) {
    if (!member.is_string()) continue;
    const Json* outbound = byTag.find(member.get_ref<const std::string&>());
    if (outbound == nullptr || !engine_config::isSingboxProxyType(typeText(*outbound, "type"))) {
      continue;
    }
    const QString id = _normalizeServerId(text(member));
    if (id.isEmpty() || id == u"auto" || _isRetiredServerTag(id)) continue;
    servers.push_back(serverFromMember(id));
  }
  return servers;
}

// Parses JSON text without letting the parser's message (which quotes the text) into the error:
// a host configuration holds keys.
Json parseJson(const QString& payload, const char* what) {
  Json json = tryParseJson(payload.toUtf8()).value_or(Json(Json::value_t::discarded));
  if (json.is_discarded()) {
    throw FormatException(QString::fromLatin1(what) + QStringLiteral(" is not valid JSON"));
  }
  return json;
}

// Runs a reader of stored text. What was stored may have been changed by another process or a
// damaged disk, so a value of the wrong type is a damaged store like text that is not JSON: a
// FormatException naming the store, never the JSON library's own error.
template <typename Read>
auto readStored(const char* what, Read&& read) {
  try {
    return read();
  } catch (const Json::exception& error) {
    throw FormatException(QString::fromLatin1(what) + QStringLiteral(": ") +
                          jsonLibraryFailure(error));
  }
}

bool containsId(const std::vector<Server>& servers, const QString& id) {
  return std::any_of(servers.begin(), servers.end(),
                     [&id](const Server& server) { return server.id == id; });
}

}  // namespace

ParsedServers _parseServersFromConfig(const Json& document, const QString& selectorTag) {
  ParsedServers result;
  if (const Json* advertised = field(document, "available_servers");
      advertised != nullptr && advertised->is_array()) {
    std::vector<Server> servers;
    const NonProxyCheck check(document);
    for (const Json& element : *advertised) {
      auto server = advertisedServer(element);
      if (server && !check.advertisesNonProxy(server->id.toStdString())) {
        servers.push_back(std::move(*server));
      }
    }
    if (!servers.empty()) {
      result.servers = std::move(servers);
      return result;
    }
  }

  const Json* outbounds = field(document, "outbounds");
  if (outbounds == nullptr) return result;
  if (const auto resolved = engine_config::_resolveSelectorTag(document, *outbounds)) {
    result.selectorTag = QString::fromStdString(*resolved);
  }
  const std::string tag = result.selectorTag.value_or(selectorTag).toStdString();
  for (const Json& outbound : asList(*outbounds)) {
    if (hasText(outbound, "type", "selector") && hasText(outbound, "tag", tag)) {
      result.servers = selectorServers(outbound, *outbounds);
      break;
    }
  }
  return result;
}

CatalogUpdate _updateServersFromConfig(const Json& document, const QString& selectorTag,
                                       const QString& selectedServerId) {
  ParsedServers parsed = _parseServersFromConfig(document, selectorTag);
  CatalogUpdate update;
  update.selectorTag = std::move(parsed.selectorTag);
  if (!parsed.servers || parsed.servers->empty()) return update;
  const std::vector<Server>& servers = *parsed.servers;
  if (!containsId(servers, selectedServerId)) {
    const QString preferred = QString::fromUtf8(kFallbackServerId);
    const auto it = std::find_if(servers.begin(), servers.end(),
                                 [&preferred](const Server& s) { return s.id == preferred; });
    const Server& fallback = it != servers.end() ? *it : servers.front();
    update.selectionFallback = SelectionFallback{
        fallback,
        QString::fromStdString(engine_config::selectorFallbackNotice(fallback.name.toStdString())),
        QStringLiteral("server catalog changed: ") + selectedServerId +
            QStringLiteral(" unavailable, using ") + fallback.id};
  }
  update.servers = std::move(parsed.servers);
  return update;
}

QString _serverCatalogKey(const QString& subscriptionAddress) {
  return kServerCatalogKeyPrefix +
         QString::fromLatin1(subscriptionAddress.toUtf8().toBase64(QByteArray::Base64UrlEncoding));
}

QString _encodeServerCatalogPayload(const std::vector<Server>& servers,
                                    const QString& selectorTag) {
  Json payload = Json::object();
  payload["selector_tag"] = selectorTag.toStdString();
  Json list = Json::array();
  for (const Server& server : servers) list.push_back(server.toJson());
  payload["servers"] = std::move(list);
  return QString::fromStdString(dumpJson(payload));
}

std::optional<PreferenceWrite> _persistServerCatalog(const QString& subscriptionUrl,
                                                     const std::vector<Server>& servers,
                                                     const QString& selectorTag) {
  if (subscriptionUrl.isEmpty()) return std::nullopt;
  return PreferenceWrite{_serverCatalogKey(subscriptionUrl),
                         _encodeServerCatalogPayload(servers, selectorTag)};
}

StoredServerCatalog _decodeServerCatalogPayload(const QString& payload) {
  const Json decoded = parseJson(payload, "Persisted server catalog");
  return readStored("Persisted server catalog", [&decoded] {
    StoredServerCatalog stored;
    if (decoded.is_array()) {
      stored.servers = _decodeServerCatalogEntries(decoded);
      return stored;
    }
    if (!decoded.is_object()) {
      throw FormatException(QStringLiteral("Persisted server catalog is not a JSON object"));
    }
    if (const Json* tag = field(decoded, "selector_tag")) stored.selectorTag = text(*tag);
    const Json* entries = field(decoded, "servers");
    if (entries == nullptr || !entries->is_array()) {
      throw FormatException(QStringLiteral("Persisted server catalog is missing a servers list"));
    }
    stored.servers = _decodeServerCatalogEntries(*entries);
    return stored;
  });
}

std::vector<Server> _decodeServerCatalogEntries(const Json& entries) {
  std::vector<Server> servers;
  for (const Json& entry : asList(entries)) {
    if (!entry.is_object()) {
      throw FormatException(QStringLiteral("Persisted server catalog contains a non-object entry"));
    }
    Server server = Server::fromJson(entry);
    server.id = _normalizeServerId(server.id);
    server.name = _stripVlessMarker(server.name, server.name.trimmed());
    if (server.id.isEmpty() || _isRetiredServerTag(server.id)) continue;
    servers.push_back(std::move(server));
  }
  return servers;
}

std::optional<StoredServerCatalog> _restoreServerCatalogFromPrefs(const PreferencesStore& prefs,
                                                                  const QString& subscriptionUrl) {
  if (subscriptionUrl.isEmpty()) return std::nullopt;
  const auto payload = prefs.getString(_serverCatalogKey(subscriptionUrl));
  if (!payload || payload->isEmpty()) return std::nullopt;
  // Built in place in the optional: copying the optional tag out of a local trips a false
  // "may be used uninitialized" in optimised builds of this compiler.
  std::optional<StoredServerCatalog> stored(std::in_place, _decodeServerCatalogPayload(*payload));
  if (stored->servers.empty()) return std::nullopt;
  if (stored->selectorTag && stored->selectorTag->isEmpty()) stored->selectorTag.reset();
  return stored;
}

ParsedServers _restoreServerCatalogFromNativeConfig(const QString& nativeConfig,
                                                    const QString& selectorTag) {
  if (nativeConfig.isEmpty() || nativeConfig == u"{}") return {};
  const Json decoded = parseJson(nativeConfig, "Native config payload");
  if (!decoded.is_object()) {
    throw FormatException(QStringLiteral("Native config payload is not a JSON object"));
  }
  ParsedServers parsed = readStored("Native config payload",
                                    [&] { return _parseServersFromConfig(decoded, selectorTag); });
  if (parsed.servers && parsed.servers->empty()) parsed.servers.reset();
  return parsed;
}

bool _nativeConfigLooksStale(const QString& nativeConfig, const QString& selectedServerId) {
  if (nativeConfig.isEmpty() || nativeConfig == u"{}") return false;
  const Json decoded = tryParseJson(nativeConfig.toUtf8()).value_or(Json(Json::value_t::discarded));
  if (decoded.is_discarded() || !decoded.is_object()) return true;
  const Json* outbounds = field(decoded, "outbounds");
  if (outbounds == nullptr || !outbounds->is_array()) return true;
  // Ids are compared trimmed, as the catalog and the patch compare them.
  const std::string selected = _normalizeServerId(selectedServerId.toStdString());
  const auto names = [&selected](const Json& value) {
    return value.is_string() && _normalizeServerId(value.get<std::string>()) == selected;
  };
  for (const Json& outbound : *outbounds) {
    if (!hasText(outbound, "type", "selector") && !hasText(outbound, "type", "urltest")) continue;
    const Json* members = field(outbound, "outbounds");
    if (members == nullptr || !members->is_array()) continue;
    if (std::none_of(members->begin(), members->end(), names)) continue;
    const Json* current = field(outbound, "default");
    return current == nullptr || !names(*current);
  }
  return false;
}

Server selectedServer(const std::vector<Server>& servers, const QString& selectedServerId) {
  for (const Server& server : servers) {
    if (server.id == selectedServerId) return server;
  }
  return servers.empty() ? Server::fallback() : servers.front();
}

SelectionRead _normalizeSelectedServerId(const std::optional<QString>& stored) {
  const QString fallback = QString::fromUtf8(kFallbackServerId);
  if (!stored) return {fallback, false};
  QString id = _normalizeServerId(*stored);
  if (id.isEmpty() || _isRetiredServerTag(id)) id = fallback;
  return {id, id != *stored};
}

SelectionRead _storedSelectedServerId(const PreferencesStore& prefs) {
  return _normalizeSelectedServerId(prefs.getString(kSelectedServerKey));
}

}  // namespace kivo::catalog
