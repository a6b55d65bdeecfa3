// Servers: the value type, what an id alone says about a server, and the catalog read from a
// subscription document ("available_servers" or the selector's members).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/models/server.h"
#include "app/state/catalog/server_catalog.h"
#include "app/state/catalog/server_ids.h"
#include "app/state/engine_config/xray_config.h"

namespace kivo::catalog {
namespace {

// Servers compared and printed in their JSON form.
Json asJson(const std::vector<Server>& servers) {
  // Each server is compared through toJson, so a mismatch prints as readable JSON.
  Json list = Json::array();
  for (const Server& server : servers) list.push_back(server.toJson());
  return list;
}

Json asJson(const std::optional<std::vector<Server>>& servers) {
  // An absent catalog becomes JSON null, so it never compares equal to an empty array.
  return servers ? asJson(*servers) : Json();
}

// Converts to std::string so that gtest can print the values it compares.
std::string s(const QString& text) { return text.toStdString(); }

TEST(CatalogServer, JsonRoundTripKeepsFieldsAndWritesRussianNameOnlyWhenSet) {
  const Server withRu{"il-telaviv", "Tel Aviv", "Тель-Авив", "🇮🇱", "Israel"};
  const Json json = withRu.toJson();
  // The exact dump fixes the key order as id, name, name_ru, flag, country.
  EXPECT_EQ(json.dump(),
            R"({"id":"il-telaviv","name":"Tel Aviv","name_ru":"Тель-Авив","flag":"🇮🇱",)"
            R"("country":"Israel"})");
  EXPECT_EQ(Server::fromJson(json), withRu);

  const Server withoutRu{"jp-tokyo", "Tokyo", "", "🇯🇵", "Japan"};
  // An empty Russian name is omitted from the JSON.
  EXPECT_FALSE(withoutRu.toJson().contains("name_ru"));
  EXPECT_EQ(Server::fromJson(withoutRu.toJson()), withoutRu);
  // A null name_ru reads back as an empty one.
  EXPECT_EQ(Server::fromJson(Json::parse(
                R"({"id": "jp-tokyo", "name": "Tokyo", "name_ru": null, "flag": "🇯🇵",
                    "country": "Japan"})")),
            withoutRu);
}

TEST(CatalogServer, FromJsonRejectsMissingOrNonTextFields) {
  // In turn these are a missing id, a numeric id, a missing country, a null name, a numeric
  // name_ru and an array instead of an object; each throws Json::type_error instead of yielding a
  // partial server.
  const char* cases[] = {
      R"({"name": "A", "flag": "f", "country": "c"})",
      R"({"id": 7, "name": "A", "flag": "f", "country": "c"})",
      R"({"id": "x", "name": "A", "flag": "f"})",
      R"({"id": "x", "name": null, "flag": "f", "country": "c"})",
      R"({"id": "x", "name": "A", "name_ru": 1, "flag": "f", "country": "c"})",
      R"(["x"])",
  };
  for (const char* text : cases) {
    EXPECT_THROW(Server::fromJson(Json::parse(text)), Json::type_error) << text;
  }
}

TEST(CatalogServer, BuiltInFallbackIsAmsterdam) {
  EXPECT_EQ(Server::fallback(), (Server{"nl-amsterdam", "Amsterdam", "", "🇳🇱", "Netherlands"}));
}

TEST(CatalogServerIds, DisplayNameCountryAndFlagFromTheIdAlone) {
  struct Case {
    const char* id;
    const char* name;
    const char* country;
    const char* flag;
  };
  // The two-letter prefix before the first dash gives country and flag, in any letter case. The
  // rest is split on dashes and capitalized, so "de-frankfurt-2" gives "Frankfurt 2" and
  // "us-newyork-xhttp" gives "New York (XHTTP)". "ca-" gives an empty name and "us--x" gives " X".
  // An unknown prefix or an id with no dash uses the whole id as its country, with the globe flag.
  const Case cases[] = {
      {"nl-amsterdam", "Amsterdam", "Netherlands", "🇳🇱"},
      {"il-telaviv", "Israel", "Israel", "🇮🇱"},
      {"us-newyork", "New York", "United States", "🇺🇸"},
      {"us-newyork-xhttp", "New York (XHTTP)", "United States", "🇺🇸"},
      {"jp-osaka", "Osaka", "Japan", "🇯🇵"},
      {"de-frankfurt-2", "Frankfurt 2", "Germany", "🇩🇪"},
      {"GB-london", "London", "United Kingdom", "🇬🇧"},
      {"fr-élysée", "Élysée", "France", "🇫🇷"},
      {"sg", "sg", "Singapore", "🇸🇬"},
      {"ca-", "", "Canada", "🇨🇦"},
      {"xx-san-jose", "San Jose", "xx-san-jose", "🌐"},
      {"us--x", " X", "United States", "🇺🇸"},
      {"solo", "solo", "solo", "🌐"},
  };
  for (const Case& c : cases) {
    const QString id = QString::fromUtf8(c.id);
    EXPECT_EQ(s(_formatServerName(id)), c.name) << c.id;
    EXPECT_EQ(s(_serverCountry(id)), c.country) << c.id;
    EXPECT_EQ(s(_serverFlag(id)), c.flag) << c.id;
  }
}

TEST(CatalogServerIds, RetiredIdsAreOldTransportsAndRelaysAfterTrimming) {
  // An id is retired if, after trimming, it ends in "-grpc" or starts with "relay-"; "nl-grpc2",
  // "nl-relay-1" and a bare "relay" are not retired.
  const std::pair<const char*, bool> cases[] = {
      {"de-frankfurt-grpc", true}, {"relay-msk", true}, {" relay-msk", true},
      {"nl-grpc\t", true},         {"grpc-nl", false},  {"relay", false},
      {"nl-relay-1", false},       {"nl-grpc2", false}, {"nl-amsterdam", false},
  };
  for (const auto& [id, retired] : cases) {
    EXPECT_EQ(_isRetiredServerTag(std::string_view(id)), retired) << id;
    // The string_view and QString overloads must agree on every case.
    EXPECT_EQ(_isRetiredServerTag(QString::fromUtf8(id)), retired) << id;
  }
}

TEST(CatalogParse, AvailableServersGiveTheCatalogInDocumentOrder) {
  // Names are trimmed and a " (VLESS)" suffix is removed, unless nothing would remain, as with
  // nl-only-marker, whose name_ru is kept untouched. Text name_en wins over name, and a non-text
  // name_ru is dropped. Entries with no flag, a non-text id or name_en, a non-object entry or a
  // blank id are skipped. Ids are trimmed, and the country comes from the id alone.
  const Json document = Json::parse(R"json({
    "available_servers": [
      {"id": "il-telaviv", "name": " Tel Aviv (VLESS) ", "name_ru": "Тель-Авив (VLESS)",
       "flag": "🇮🇱"},
      {"id": "nl-only-marker", "name": " (VLESS) ", "name_ru": " (VLESS) ", "flag": "🇳🇱"},
      {"id": "de-berlin", "name": "Берлин", "name_en": "Berlin", "name_ru": 3, "flag": "F"},
      {"id": "us-noflag", "name": "No flag"},
      {"id": 5, "name": "Numeric", "flag": "F"},
      {"id": "fr-paris", "name_en": 1, "name": "Paris", "flag": "F"},
      "not an object",
      {"id": "  sg-padded\t", "name": "Padded", "flag": "F"},
      {"id": "   ", "name": "Blank", "flag": "F"},
      {"id": "zz-mars", "name": "Mars", "flag": "F"}
    ],
    "outbounds": [{"type": "selector", "tag": "select", "outbounds": ["jp-osaka"]}]
})json");
  // "select" is the selector tag assumed when the route does not name another one.
  const ParsedServers parsed = _parseServersFromConfig(document, "select");
  EXPECT_EQ(asJson(parsed.servers), Json::parse(R"json([
    {"id": "il-telaviv", "name": "Tel Aviv", "name_ru": "Тель-Авив", "flag": "🇮🇱",
     "country": "Israel"},
    {"id": "nl-only-marker", "name": "(VLESS)", "name_ru": " (VLESS) ", "flag": "🇳🇱",
     "country": "Netherlands"
  },
    {"id": "de-berlin", "name": "Berlin", "flag": "F", "country": "Germany"},
    {"id": "sg-padded", "name": "Padded", "flag": "F", "country": "Singapore"},
    {"id": "zz-mars", "name": "Mars", "flag": "F", "country": "zz-mars"}
  ])json"));
  // The selector is not read when the advertised list yields servers.
  EXPECT_FALSE(parsed.selectorTag);
}

// Only members naming an outbound of a proxy type are servers: not "direct", "block", a group or
// a local proxy type.
TEST(CatalogParse, SelectorMembersWhenNoServerIsAdvertised) {
  // The only advertised server has no flag and yields nothing, so the selector's members are used.
  // Of those, "auto" is a group, two ids are retired, 7 is not text, "" is empty, direct and block
  // are not proxies, and socks is a local proxy type. That leaves four members, with " jp-kyoto "
  // trimmed to "jp-kyoto".
  const Json document = Json::parse(R"({
    "available_servers": [{"id": "us-noflag", "name": "No flag"}],
    "outbounds": [
      {"type": "vless", "tag": "nl-amsterdam"},
      {"type": "selector", "tag": "select",
       "outbounds": ["auto", "nl-amsterdam", "de-frankfurt-grpc", "relay-msk", "jp-osaka", 7,
                     " jp-kyoto ", "", "direct", "block", "us-socks", "xx-san-jose"]},
      {"type": "urltest", "tag": "auto", "outbounds": ["nl-amsterdam", "jp-osaka"]},
      {"type": "vless", "tag": "de-frankfurt-grpc"},
      {"type": "vmess", "tag": "relay-msk"},
      {"type": "trojan", "tag": "jp-osaka"},
      {"type": "shadowsocks", "tag": " jp-kyoto "},
      {"type": "direct", "tag": "direct"},
      {"type": "block", "tag": "block"},
      {"type": "socks", "tag": "us-socks"},
      {"type": "hysteria2", "tag": "xx-san-jose"}
    ]
  })");
  const ParsedServers parsed = _parseServersFromConfig(document, "select");
  EXPECT_EQ(asJson(parsed.servers), Json::parse(R"([
    {"id": "nl-amsterdam", "name": "Amsterdam", "flag": "🇳🇱", "country": "Netherlands"},
    {"id": "jp-osaka", "name": "Osaka", "flag": "🇯🇵", "country": "Japan"},
    {"id": "jp-kyoto", "name": "Kyoto", "flag": "🇯🇵", "country": "Japan"},
    {"id": "xx-san-jose", "name": "San Jose", "flag": "🌐", "country": "xx-san-jose"}
  ])"));
  // selectorTag is set only when the servers came from the selector.
  EXPECT_EQ(parsed.selectorTag, QString("select"));
}

// An advertised server whose outbound is not a proxy (a "direct" outbound, a group, an xray
// freedom outbound) would carry the member's traffic outside the tunnel: it is no server. One
// whose outbound the document does not list is kept, as before. Of outbounds sharing a tag, and of
// advertised servers sharing an id, the first is the one that counts.
TEST(CatalogParse, AdvertisedServersWhoseOutboundIsNoProxyAreSkipped) {
  // Here direct and auto are dropped (a direct outbound and a group), while us-unlisted is kept
  // because it has no outbound. For fr-paris the first outbound with its tag is direct, so it is
  // dropped; for it-rome the first is vless, so it is kept.
  const Json first = Json::parse(R"({
    "available_servers": [
      {"id": "direct", "name": "Direct", "flag": "F"},
      {"id": "auto", "name": "Fastest", "flag": "F"},
      {"id": "gb-london", "name": "London", "flag": "F"},
      {"id": "us-unlisted", "name": "Unlisted", "flag": "F"},
      {"id": "fr-paris", "name": "Paris", "flag": "F"},
      {"id": "it-rome", "name": "Rome", "flag": "F"}
    ],
    "outbounds": [
      {"type": "urltest", "tag": "auto", "outbounds": ["gb-london"]},
      {"type": "vmess", "tag": "gb-london"},
      {"type": "direct", "tag": "direct"},
      {"type": "direct", "tag": "fr-paris"},
      {"type": "vless", "tag": "fr-paris"},
      {"type": "vless", "tag": "it-rome"},
      {"type": "direct", "tag": "it-rome"}
    ]
  })");
  // de-berlin's xhttp outbound is an xray freedom outbound, so it is dropped. " de-berlin " trims
  // to the same id, and since the first entry with that id counts, it is dropped too.
  const Json second = Json::parse(R"({
    "schema_version": 2,
    "available_servers": [
      {"id": "de-berlin", "name": "Berlin", "flag": "F", "xhttp_outbound_tag": "fragment-out"},
      {"id": "nl-amsterdam", "name": "Amsterdam", "flag": "F"},
      {"id": " de-berlin ", "name": "Berlin again", "flag": "F"}
    ],
    "engines": {"xray": {"outbounds": [
      {"protocol": "freedom", "tag": "fragment-out"},
      {"protocol": "vless", "tag": "xhttp-nl-amsterdam-out"}
    ]}}
  })");
  const struct {
    const Json& document;
    std::vector<std::string> ids;
  } cases[] = {{first, {"gb-london", "us-unlisted", "it-rome"}}, {second, {"nl-amsterdam"}}};
  for (const auto& c : cases) {
    const auto servers = _parseServersFromConfig(c.document, "select").servers;
    ASSERT_TRUE(servers);
    std::vector<std::string> ids;
    for (const Server& server : *servers) ids.push_back(s(server.id));
    EXPECT_EQ(ids, c.ids);
  }
}

// route.final names "proxy", so that selector is used and the "select" passed in is ignored.
TEST(CatalogParse, SelectorIsTheOneTheRouteEndsIn) {
  const Json document = Json::parse(R"({
    "route": {"final": "proxy"},
    "outbounds": [
      {"type": "selector", "tag": "select", "outbounds": ["de-berlin"]},
      {"type": "selector", "tag": "proxy", "outbounds": ["gb-london"]},
      {"type": "vless", "tag": "de-berlin"},
      {"type": "vless", "tag": "gb-london"}
    ]
  })");
  const ParsedServers parsed = _parseServersFromConfig(document, "select");
  EXPECT_EQ(parsed.selectorTag, QString("proxy"));
  ASSERT_TRUE(parsed.servers);
  ASSERT_EQ(parsed.servers->size(), 1u);
  EXPECT_EQ(s(parsed.servers->front().id), "gb-london");
}

TEST(CatalogParse, DocumentsWithoutServers) {
  struct Case {
    const char* document;
    bool hasServers;  // an empty list rather than none
    const char* selectorTag;
  };
  // An empty advertised list or no selector gives neither servers nor a tag. A selector with no or
  // null members gives only the tag. A selector whose members are all skipped gives an empty list,
  // not an absent one.
  const Case cases[] = {
      {R"({})", false, nullptr},
      {R"({"available_servers": []})", false, nullptr},
      {R"({"outbounds": [{"type": "direct", "tag": "direct"}]})", false, nullptr},
      {R"({"outbounds": [{"type": "selector", "tag": "select"}]})", false, "select"},
      {R"({"outbounds": [{"type": "selector", "tag": "select", "outbounds": null}]})", false,
       "select"},
      {R"({"outbounds": [{"type": "selector", "tag": "select",
                          "outbounds": ["auto", "relay-1", "x-grpc"]}]})",
       true, "select"},
  };
  for (const Case& c : cases) {
    const ParsedServers parsed = _parseServersFromConfig(Json::parse(c.document), "select");
    EXPECT_EQ(parsed.servers.has_value(), c.hasServers) << c.document;
    if (parsed.servers) {
      EXPECT_TRUE(parsed.servers->empty()) << c.document;
    }
    EXPECT_EQ(parsed.selectorTag.has_value(), c.selectorTag != nullptr) << c.document;
  }
}

TEST(CatalogParse, ContainersOfTheWrongTypeAreTypeErrors) {
  // A container of the wrong type throws instead of being skipped, unlike a bad entry inside
  // available_servers.
  for (const char* text : {R"({"outbounds": {"type": "selector"}})",
                           R"({"outbounds": [{"type": "selector", "tag": "select",
                                              "outbounds": "nl-amsterdam"}]})"}) {
    EXPECT_THROW(_parseServersFromConfig(Json::parse(text), "select"), Json::type_error) << text;
  }
}

// The catalog, the stored selection and the xhttp outbound tags must agree on an id that the
// panel sent with spaces around it, or the selected server's outbound is never found.
TEST(CatalogParse, IdsAreTrimmedTheSameWayEverywhere) {
  // Both ids and the xhttp tag " xhttp-ny " carry whitespace that every reader must trim alike.
  const Json document = Json::parse(R"({
    "available_servers": [
      {"id": " nl-amsterdam ", "name": "Amsterdam", "flag": "F"},
      {"id": "\tus-newyork\n", "name": "New York", "flag": "F",
       "xhttp_outbound_tag": " xhttp-ny "}
    ]
  })");
  const auto servers = _parseServersFromConfig(document, "select").servers;
  ASSERT_TRUE(servers);
  ASSERT_EQ(servers->size(), 2u);
  const auto advertised = engine_config::_xhttpAdvertisedOutboundTags(document);
  for (const Server& server : *servers) {
    // Ids in the catalog are already normalized, so normalizing them again changes nothing.
    EXPECT_EQ(server.id, _normalizeServerId(server.id));
    // For each trimmed id, the xhttp outbound tag derived from the document is found exactly once
    // among the advertised tags.
    EXPECT_EQ(advertised.count(engine_config::_xhttpOutboundTag(document, s(server.id))), 1u)
        << s(server.id);
  }
  EXPECT_EQ(s(servers->at(0).id), "nl-amsterdam");
  EXPECT_EQ(s(servers->at(1).id), "us-newyork");
  EXPECT_EQ(s(_normalizeSelectedServerId(QString("\tus-newyork\n")).serverId), "us-newyork");
}

TEST(CatalogUpdate, NewCatalogKeepsOrMovesTheSelection) {
  const char* withAmsterdam = R"json({"available_servers": [
      {"id": "de-berlin", "name": "Berlin", "flag": "F"},
      {"id": "nl-amsterdam", "name": "Amsterdam (VLESS)", "flag": "F"}]
})json";
  const char* withoutAmsterdam = R"({"available_servers": [
      {"id": "de-berlin", "name": "Berlin", "flag": "F"},
      {"id": "jp-osaka", "name": "Osaka", "flag": "F"}]})";
  struct Case {
    const char* document;
    const char* selected;
    const char* fallback;  // nullptr: the selection stays
    const char* notice;
  };
  // A selection still in the catalog stays. Otherwise nl-amsterdam is chosen when listed, even in
  // second place, and its notice uses the stripped name "Amsterdam". Without it the first server
  // is chosen.
  const Case cases[] = {
      {withAmsterdam, "de-berlin", nullptr, nullptr},
      {withAmsterdam, "us-gone", "nl-amsterdam",
       "Selected server no longer available, using Amsterdam"},
      {withoutAmsterdam, "us-gone", "de-berlin",
       "Selected server no longer available, using Berlin"},
  };
  for (const Case& c : cases) {
    const CatalogUpdate update =
        _updateServersFromConfig(Json::parse(c.document), "select", QString::fromUtf8(c.selected));
    ASSERT_TRUE(update.servers) << c.selected;
    EXPECT_EQ(update.servers->size(), 2u);
    ASSERT_EQ(update.selectionFallback.has_value(), c.fallback != nullptr) << c.selected;
    if (!c.fallback) continue;
    EXPECT_EQ(s(update.selectionFallback->server.id), c.fallback);
    EXPECT_EQ(s(update.selectionFallback->notice), c.notice);
    EXPECT_EQ(
        s(update.selectionFallback->logLine),
        std::string("server catalog changed: ") + c.selected + " unavailable, using " + c.fallback);
  }
}

TEST(CatalogUpdate, DocumentWithoutServersChangesNothingButTheSelectorTag) {
  const CatalogUpdate update =
      _updateServersFromConfig(Json::parse(R"({"outbounds": [{"type": "selector", "tag": "proxy",
                                     "outbounds": ["auto", "relay-1"]}]})"),
                               "select", "us-gone");
  // Without servers the selection is not checked, so "us-gone" triggers no fallback; only the
  // selector tag "proxy" is taken.
  EXPECT_FALSE(update.servers);
  EXPECT_FALSE(update.selectionFallback);
  EXPECT_EQ(update.selectorTag, QString("proxy"));
}

}  // namespace
}  // namespace kivo::catalog
