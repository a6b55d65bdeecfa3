// The stored server catalog (per subscription address), its restore from the preferences or from
// the host's configuration, the stale-configuration check and the selection read at start-up.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/state/catalog/server_catalog.h"
#include "engine/errors.h"
#include "tests/support/in_memory_preferences.h"

namespace kivo::catalog {
namespace {

Json asJson(const std::vector<Server>& servers) {
  Json list = Json::array();
  for (const Server& server : servers) list.push_back(server.toJson());
  return list;
}

// Converts to std::string so EXPECT_EQ can compare against plain literals and print both sides
// when they differ.
std::string s(const QString& text) { return text.toStdString(); }

// Returns the errorText of whatever std::exception the action throws, or a fixed marker when
// nothing is thrown, so a missing failure shows up as a string mismatch instead of passing
// silently. Exceptions not derived from std::exception are not caught and fail the test.
std::string failureText(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return errorText(error).toStdString();
  }
  return "(no failure)";
}

// The subscription address the round-trip and restore tests store and look up catalogs under.
const QString kAddress = QStringLiteral("https://panel.test/subs/config.json");

// The second entry has an empty Russian name and a country equal to its id, so the persisted form
// can be checked for the field it leaves out.
const std::vector<Server> kServers = {
    {"il-telaviv", "Tel Aviv", "Тель-Авив", "🇮🇱", "Israel"},
    {"xx-san-jose", "San Jose", "", "🌐", "xx-san-jose"},
};

// Each case pairs an address with its full key: the fixed prefix, then the UTF-8 bytes of the
// address in URL-safe base64 with '=' padding kept. The cases cover a plain address, one with
// query characters and one with a non-ASCII host, so both the alphabet and the UTF-8 step are
// exercised.
TEST(CatalogStorage, KeyIsBase64urlOfTheAddressWithPadding) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://panel.test/subs/config.json",
       "server_catalog_aHR0cHM6Ly9wYW5lbC50ZXN0L3N1YnMvY29uZmlnLmpzb24="},
      {"https://p.test/s?k=>>>?", "server_catalog_aHR0cHM6Ly9wLnRlc3Qvcz9rPT4-Pj8="},
      {"https://п.test/s", "server_catalog_aHR0cHM6Ly_Qvy50ZXN0L3M="},
  };
  // The address is streamed with each failure so the mismatching case can be identified.
  for (const auto& [address, key] : cases) {
    EXPECT_EQ(s(_serverCatalogKey(QString::fromUtf8(address))), key) << address;
  }
}

TEST(CatalogStorage, PersistedCatalogRoundTripsThroughThePreferences) {
  // Returns an optional key/value write; the check at the end of this test shows it is empty when
  // the address is empty.
  const auto write = _persistServerCatalog(kAddress, kServers, "proxy");
  ASSERT_TRUE(write);
  EXPECT_EQ(write->key, _serverCatalogKey(kAddress));
  // The payload is an object with selector_tag before servers, and each entry's fields come in a
  // fixed order; the San Jose entry has no name_ru because it was empty.
  EXPECT_EQ(s(write->value),
            R"({"selector_tag":"proxy","servers":[{"id":"il-telaviv","name":"Tel Aviv",)"
            R"("name_ru":"Тель-Авив","flag":"🇮🇱","country":"Israel"},{"id":"xx-san-jose",)"
            R"("name":"San Jose","flag":"🌐","country":"xx-san-jose"}]})");

  InMemoryPreferences prefs;
  // The payload is seeded as raw text, as if a previous run had stored it, so the restore below
  // depends only on the stored string.
  prefs.seed(write->key, write->value);
  const auto restored = _restoreServerCatalogFromPrefs(prefs, kAddress);
  ASSERT_TRUE(restored);
  EXPECT_EQ(asJson(restored->servers), asJson(kServers));
  EXPECT_EQ(restored->selectorTag, QString("proxy"));

  // Another subscription address has a catalog of its own.
  EXPECT_FALSE(_restoreServerCatalogFromPrefs(prefs, kAddress + "?other"));
  // Without an address nothing is stored.
  EXPECT_FALSE(_persistServerCatalog("", kServers, "select"));
}

// A bare array is accepted as well as the object form. Each id is trimmed and the "(VLESS)" marker
// is dropped from the English name. When the whole name is the marker, as with nl-marker, it is
// only trimmed to "(VLESS)". The -grpc and relay- entries do not appear in the result.
TEST(CatalogStorage, DecodeAcceptsABareListAndCleansEntries) {
  const StoredServerCatalog stored = _decodeServerCatalogPayload(QString::fromUtf8(R"json([
    {"id": " de-berlin ", "name": "Berlin (VLESS)", "name_ru": "Берлин (VLESS)", "flag": "F",
     "country": "Germany"},
    {"id": "de-frankfurt-grpc", "name": "Old", "flag": "F", "country": "Germany"},
    {"id": "relay-msk", "name": "Relay", "flag": "F", "country": "Russia"},
    {"id": "nl-marker", "name": " (VLESS) ", "flag": "F", "country": "Netherlands"}
  ])json"));
  // A bare list carries no selector tag, so none is reported.
  EXPECT_FALSE(stored.selectorTag);
  // The name loses its marker; the Russian name and the other fields are kept as stored.
  EXPECT_EQ(asJson(stored.servers), Json::parse(R"json([
    {"id": "de-berlin", "name": "Berlin", "name_ru": "Берлин (VLESS)", "flag": "F",
     "country": "Germany"
  },
    {"id": "nl-marker", "name": "(VLESS)", "flag": "F", "country": "Netherlands"}
  ])json"));
}

// Each damaged payload maps to one exact message. The checks run as follows: JSON syntax, then the
// object or list shape, then the servers list, then each entry being an object, then field types.
// A missing required field such as country is reported as a wrong type.
TEST(CatalogStorage, DecodeFailures) {
  const char* entry = R"({"id": "de-berlin", "name": "Berlin", "flag": "F", "country": "DE"})";
  struct Case {
    std::string payload;
    const char* failure;
  };
  const Case cases[] = {
      {"{\"servers\": [", "FormatException: Persisted server catalog is not valid JSON"},
      {"42", "FormatException: Persisted server catalog is not a JSON object"},
      {"\"servers\"", "FormatException: Persisted server catalog is not a JSON object"},
      {"{}", "FormatException: Persisted server catalog is missing a servers list"},
      {R"({"servers": {"id": "x"}})",
       "FormatException: Persisted server catalog is missing a servers list"},
      {R"({"servers": [1]})",
       "FormatException: Persisted server catalog contains a non-object entry"},
      {"[null]", "FormatException: Persisted server catalog contains a non-object entry"},
      // A field of the wrong type reads like any other damaged catalog, never as the JSON
      // library's own error.
      {std::string(R"({"selector_tag": 5, "servers": [)") + entry + "]}",
       "FormatException: Persisted server catalog: a value has the wrong type"},
      {R"([{"id": 1, "name": "A", "flag": "F", "country": "C"}])",
       "FormatException: Persisted server catalog: a value has the wrong type"},
      {R"([{"id": "x", "name": "A", "flag": "F"}])",
       "FormatException: Persisted server catalog: a value has the wrong type"},
      {R"({"servers": [{"id": "x", "name": "A", "name_ru": [], "flag": "F", "country": "C"}]})",
       "FormatException: Persisted server catalog: a value has the wrong type"},
  };
  for (const Case& c : cases) {
    const QString payload = QString::fromStdString(c.payload);
    // The payload is read once into a QString outside the lambda, which captures it by reference.
    EXPECT_EQ(failureText([&] { _decodeServerCatalogPayload(payload); }), c.failure) << c.payload;
  }
}

// Each of these payloads yields no catalog rather than an error: an empty string, empty lists, and
// a list holding only retired entries. The same holds when the key is absent or the address is
// empty.
TEST(CatalogStorage, RestoreFindsNothingToRestore) {
  const std::pair<const char*, const char*> cases[] = {
      {"empty text", ""},
      {"empty list", "[]"},
      {"empty servers", R"({"selector_tag": "select", "servers": []})"},
      {"only retired", R"([{"id": "x-grpc", "name": "A", "flag": "F", "country": "C"},
                           {"id": "relay-1", "name": "B", "flag": "F", "country": "C"}])"},
  };
  for (const auto& [name, payload] : cases) {
    InMemoryPreferences prefs;
    prefs.seed(_serverCatalogKey(kAddress), QString::fromUtf8(payload));
    EXPECT_FALSE(_restoreServerCatalogFromPrefs(prefs, kAddress)) << name;
  }
  InMemoryPreferences empty;
  EXPECT_FALSE(_restoreServerCatalogFromPrefs(empty, kAddress));
  EXPECT_FALSE(_restoreServerCatalogFromPrefs(empty, ""));
}

// An empty selector tag in the stored payload reads back as no tag.
TEST(CatalogStorage, RestoreIgnoresAnEmptySelectorTagAndReportsAWrongStoredType) {
  InMemoryPreferences prefs;
  prefs.seed(_serverCatalogKey(kAddress), _encodeServerCatalogPayload(kServers, ""));
  const auto restored = _restoreServerCatalogFromPrefs(prefs, kAddress);
  ASSERT_TRUE(restored);
  EXPECT_FALSE(restored->selectorTag);

  // A value of another type stored under the catalog key is not treated as a missing catalog; the
  // restore throws PreferencesTypeError.
  prefs.seed(_serverCatalogKey(kAddress), true);
  EXPECT_THROW(_restoreServerCatalogFromPrefs(prefs, kAddress), PreferencesTypeError);
}

// The selector here is tagged "proxy" while "select" is passed, and the result reports "proxy".
// Only nl-amsterdam and jp-osaka come out, in the selector's order, each with a display name, flag
// and country. The auto, direct and us-old-grpc members are not listed.
TEST(CatalogNativeConfig, RestoreFromTheHostsConfiguration) {
  const QString patched = QString::fromUtf8(R"({
    "route": {"final": "proxy"},
    "outbounds": [
      {"type": "selector", "tag": "proxy", "default": "nl-amsterdam",
       "outbounds": ["auto", "nl-amsterdam", "us-old-grpc", "direct", "jp-osaka"]},
      {"type": "vless", "tag": "nl-amsterdam"},
      {"type": "vless", "tag": "us-old-grpc"},
      {"type": "trojan", "tag": "jp-osaka"},
      {"type": "direct", "tag": "direct"}
    ]
  })");
  const ParsedServers parsed = _restoreServerCatalogFromNativeConfig(patched, "select");
  ASSERT_TRUE(parsed.servers);
  EXPECT_EQ(asJson(*parsed.servers), Json::parse(R"([
    {"id": "nl-amsterdam", "name": "Amsterdam", "flag": "🇳🇱", "country": "Netherlands"},
    {"id": "jp-osaka", "name": "Osaka", "flag": "🇯🇵", "country": "Japan"}
  ])"));
  EXPECT_EQ(parsed.selectorTag, QString("proxy"));

  // Empty text, an empty object, a selector listing only "auto", and a configuration without
  // outbounds all give no servers and do not throw.
  for (const char* nothing :
       {"", "{}", R"({"outbounds": [{"type": "selector", "tag": "s", "outbounds": ["auto"]}]})",
        R"({"inbounds": []})"}) {
    EXPECT_FALSE(_restoreServerCatalogFromNativeConfig(nothing, "select").servers) << nothing;
  }
}

// The invalid JSON contains a private_key value, and the expected message is fixed text that does
// not include any part of the payload.
TEST(CatalogNativeConfig, UnreadableConfigurationFailsWithoutQuotingIt) {
  EXPECT_EQ(failureText([] { _restoreServerCatalogFromNativeConfig("[1, 2]", "select"); }),
            "FormatException: Native config payload is not a JSON object");
  const std::string text = failureText(
      [] { _restoreServerCatalogFromNativeConfig(R"({"private_key": "SECRET)", "select"); });
  EXPECT_EQ(text, "FormatException: Native config payload is not valid JSON");

  // Containers of the wrong type fail the same way.
  for (const char* config :
       {R"({"outbounds": {"type": "selector"}})",
        R"({"outbounds": [{"type": "selector", "tag": "select", "outbounds": "nl-amsterdam"}]})"}) {
    EXPECT_EQ(failureText([&] { _restoreServerCatalogFromNativeConfig(config, "select"); }),
              "FormatException: Native config payload: a value has the wrong type")
        << config;
  }
}

// The selection is jp-osaka. Among the cases, the first group whose outbounds list it decides, and
// it is stale unless that group defaults to it. For example, a selector listing jp-osaka and
// nl-amsterdam with default nl-amsterdam is stale, as are a missing default and a numeric default.
// A group that does not list jp-osaka, such as de-berlin with default x, does not decide anything.
TEST(CatalogNativeConfig, StaleWhenTheHostWouldStartAnotherServer) {
  struct Case {
    const char* config;
    bool stale;
  };
  const Case cases[] = {
      {"", false},
      {"{}", false},
      {"{not json", true},
      {"[]", true},
      {R"({"inbounds": []})", true},
      {R"({"outbounds": {}})", true},
      {R"({"outbounds": []})", false},
      {R"({"outbounds": [{"type": "selector", "outbounds": ["de-berlin"], "default": "x"}]})",
       false},
      {R"({"outbounds": [{"type": "selector", "outbounds": ["jp-osaka"], "default": "jp-osaka"}]})",
       false},
      {R"({"outbounds": [{"type": "selector", "outbounds": ["jp-osaka", "nl-amsterdam"],
                          "default": "nl-amsterdam"}]})",
       true},
      {R"({"outbounds": [{"type": "selector", "outbounds": ["jp-osaka"]}]})", true},
      {R"({"outbounds": [{"type": "urltest", "outbounds": ["jp-osaka"], "default": 1}]})", true},
      // The first group that lists the selection decides.
      {R"({"outbounds": [
           {"type": "urltest", "outbounds": ["jp-osaka"], "default": "jp-osaka"},
           {"type": "selector", "outbounds": ["jp-osaka"], "default": "de-berlin"}]})",
       false},
      {R"({"outbounds": [
           {"type": "vless", "outbounds": ["jp-osaka"], "default": "de-berlin"},
           {"type": "selector", "outbounds": ["jp-osaka"], "default": "de-berlin"}]})",
       true},
      // Ids compare trimmed, as the catalog and the patch write them.
      {R"({"outbounds": [{"type": "selector", "outbounds": [" jp-osaka "],
                          "default": " jp-osaka "}]})",
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(_nativeConfigLooksStale(QString::fromUtf8(c.config), "jp-osaka"), c.stale)
        << c.config;
  }
}

// An exact id match wins. An unknown id falls back to the first entry, and an empty list gives
// Server::fallback().
TEST(CatalogSelection, SelectedServerFallsBackToTheFirstThenToTheBuiltInServer) {
  EXPECT_EQ(selectedServer(kServers, "xx-san-jose"), kServers[1]);
  EXPECT_EQ(selectedServer(kServers, "us-gone"), kServers[0]);
  EXPECT_EQ(selectedServer({}, "il-telaviv"), Server::fallback());
}

// Absent, blank and retired values all become nl-amsterdam, and surrounding whitespace is trimmed.
// "auto" is kept as stored. In these cases writeBack is true exactly when a stored value exists
// and differs from the result. For example, " jp-osaka\n" becomes jp-osaka with writeBack true,
// while nothing stored gives nl-amsterdam with writeBack false.
TEST(CatalogSelection, StoredSelectionIsTrimmedAndNeverRetired) {
  struct Case {
    std::optional<QString> stored;
    const char* id;
    bool writeBack;
  };
  const Case cases[] = {
      {std::nullopt, "nl-amsterdam", false},
      {QString("jp-osaka"), "jp-osaka", false},
      {QString(" jp-osaka\n"), "jp-osaka", true},
      {QString("de-frankfurt-grpc"), "nl-amsterdam", true},
      {QString("relay-msk"), "nl-amsterdam", true},
      {QString("  "), "nl-amsterdam", true},
      {QString("auto"), "auto", false},
  };
  for (const Case& c : cases) {
    const SelectionRead read = _normalizeSelectedServerId(c.stored);
    EXPECT_EQ(s(read.serverId), c.id) << s(c.stored.value_or("(absent)"));
    EXPECT_EQ(read.writeBack, c.writeBack) << s(c.stored.value_or("(absent)"));
  }

  InMemoryPreferences prefs;
  // Reading through the preferences at kSelectedServerKey applies the same normalization, so the
  // retired relay-msk comes back as nl-amsterdam.
  prefs.seed(kSelectedServerKey, QString("relay-msk"));
  EXPECT_EQ(s(_storedSelectedServerId(prefs).serverId), "nl-amsterdam");
}

}  // namespace
}  // namespace kivo::catalog
