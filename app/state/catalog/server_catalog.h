#pragma once
// The server catalog's pure core: the catalog read from a subscription document or from the
// engine configuration the host holds, its stored form per subscription address, the selection
// read from the preferences and the check whether the host's configuration still matches it.
// The connection model applies the results, writes the preferences and reports what happened.

#include <QString>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "app/models/server.h"

namespace kivo {
class PreferencesStore;
}

namespace kivo::catalog {

using Json = nlohmann::ordered_json;

inline const QString kSelectedServerKey = QStringLiteral("selected_server");
inline const QString kServerCatalogKeyPrefix = QStringLiteral("server_catalog_");
// The host's shared setting that holds the sing-box configuration last handed to it.
inline const QString kNativeConfigSetting = QStringLiteral("singbox_config");

struct ParsedServers {
  // None when the document names no servers at all; may be empty when its selector has no usable
  // member.
  std::optional<std::vector<Server>> servers;
  // The selector tag found while reading the selector; the model adopts it whenever it is set,
  // whatever the servers turned out to be.
  std::optional<QString> selectorTag;
};

// The servers of a document: its "available_servers" when they yield at least one server, else
// the members of its selector outbound (`selectorTag` is the model's current one). Only proxies
// are servers: a selector member must name an outbound of a proxy type, and an advertised server
// whose outbound the document lists must be one. Odd elements are skipped; "outbounds" (or a
// selector's "outbounds") that is not a list is a JSON type error.
ParsedServers _parseServersFromConfig(const Json& document, const QString& selectorTag);

// Where the selection goes when the new catalog does not hold it.
struct SelectionFallback {
  Server server;
  // "Selected server no longer available, using " + the server's name, for `VpnState.error`.
  QString notice;
  // "server catalog changed: <old> unavailable, using <new>".
  QString logLine;
};

struct CatalogUpdate {
  std::optional<QString> selectorTag;
  // The new catalog; none keeps the current one (and then nothing else changes).
  std::optional<std::vector<Server>> servers;
  std::optional<SelectionFallback> selectionFallback;
};

// What a connect's document does to the catalog: the new servers (to be stored), and when they
// no longer hold `selectedServerId`, "nl-amsterdam" or else the first server as the new
// selection (to be stored under "selected_server").
CatalogUpdate _updateServersFromConfig(const Json& document, const QString& selectorTag,
                                       const QString& selectedServerId);

// "server_catalog_" + the Base64url form (with "=" padding) of the address's UTF-8 bytes.
QString _serverCatalogKey(const QString& subscriptionAddress);

// The stored form: {"selector_tag": …, "servers": […]} as compact JSON text.
QString _encodeServerCatalogPayload(const std::vector<Server>& servers, const QString& selectorTag);

struct PreferenceWrite {
  QString key;
  QString value;
};

// The preference write that stores the catalog; none without a subscription address.
std::optional<PreferenceWrite> _persistServerCatalog(const QString& subscriptionUrl,
                                                     const std::vector<Server>& servers,
                                                     const QString& selectorTag);

struct StoredServerCatalog {
  // The stored "selector_tag", when there was one.
  std::optional<QString> selectorTag;
  std::vector<Server> servers;
};

// Reads the stored text: an object with "servers" (and optionally "selector_tag"), or a bare list
// of server objects. Throws FormatException with "Persisted server catalog is not a JSON object",
// "… is missing a servers list", "… contains a non-object entry", "… is not valid JSON", or
// "Persisted server catalog: a value has the wrong type" for a field of the wrong type (and the
// like for the JSON library's other failures). Retired servers are dropped.
StoredServerCatalog _decodeServerCatalogPayload(const QString& text);
std::vector<Server> _decodeServerCatalogEntries(const Json& entries);

// The catalog stored for `subscriptionUrl`: none when there is no address, nothing (or an empty
// text) is stored, or no server remains; the selector tag only when not empty. Throws what the
// decode throws, and PreferencesTypeError when the key holds something other than a text.
std::optional<StoredServerCatalog> _restoreServerCatalogFromPrefs(const PreferencesStore& prefs,
                                                                  const QString& subscriptionUrl);

// The catalog in the host's stored configuration text (`kNativeConfigSetting`). Servers are none
// when the text is empty or "{}" or yields no server. Throws FormatException ("Native config
// payload is not a JSON object", "… is not valid JSON", or "Native config payload: a value has the
// wrong type" for a container of the wrong type).
ParsedServers _restoreServerCatalogFromNativeConfig(const QString& nativeConfig,
                                                    const QString& selectorTag);

// Whether the configuration the host holds would start another server than the selection: true
// when the text is not a JSON object with an "outbounds" list, or when the first selector or
// urltest group listing the selection has another (or no) "default". Empty text and "{}" are
// never stale.
bool _nativeConfigLooksStale(const QString& nativeConfig, const QString& selectedServerId);

// The catalog's server with the selected id, else its first server, else the built-in one.
Server selectedServer(const std::vector<Server>& servers, const QString& selectedServerId);

struct SelectionRead {
  QString serverId;
  // The stored value differs from `serverId` and should be written back.
  bool writeBack = false;
};

// The stored selection as the model uses it: trimmed; "nl-amsterdam" when absent, blank or a
// retired id.
SelectionRead _normalizeSelectedServerId(const std::optional<QString>& stored);
SelectionRead _storedSelectedServerId(const PreferencesStore& prefs);

}  // namespace kivo::catalog
