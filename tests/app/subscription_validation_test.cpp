// The structural checks of subscription documents, and the stored copy: its keys, age text and
// what counts as usable.

#include "app/services/subscription/subscription_validation.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "app/services/subscription/subscription_cache.h"
#include "engine/errors.h"
#include "engine/plugins/preferences_store.h"
#include "tests/support/in_memory_preferences.h"
#include "tests/support/task_test_utils.h"

namespace kivo {
namespace {

using Json = nlohmann::ordered_json;

// Passes every first-version check even though it holds an empty selector member, one untagged DNS
// server beside a tagged one, a rule that is plain text and a rule with an empty outbound, so the
// validator tolerates each of these.
Json singboxDocument() {
  return Json::parse(R"({
    "log": {"level": "warn"},
    "inbounds": [{"type": "tun", "tag": "tun-in"}],
    "outbounds": [
      {"type": "vless", "tag": "proxy"},
      {"type": "direct", "tag": "direct"},
      {"type": "selector", "tag": "select", "outbounds": ["proxy", "direct", ""]}
    ],
    "dns": {"servers": [{"tag": "dns-remote"}, {"address": "local"}], "final": "dns-remote"},
    "route": {"rules": [{"outbound": "direct"}, "not-an-object", {"outbound": ""}],
              "final": "proxy"}
  })");
}

// Server ids are trimmed before use: " de-1 " needs the tag "xhttp-de-1-out", and " nl-custom "
// matches the "nl-custom" outbound. The blank id and the server with no id ask for no outbound,
// since neither shows up among the missing tags in the sorted-tags case.
Json xhttpDocument() {
  return Json::parse(R"({
    "schema_version": 2,
    "available_methods": ["direct", "xhttp"],
    "available_servers": [{"id": " de-1 "}, {"id": "nl", "xhttp_outbound_tag": " nl-custom "},
                          {"id": "   "}, {"name": "no id"}],
    "engines": {"xray": {
      "outbounds": [
        {"tag": "xhttp-de-1-out", "protocol": "vless", "streamSettings": {"network": "xhttp"}},
        {"tag": "nl-custom", "protocol": "vless", "streamSettings": {"network": "tcp"}}
      ],
      "routing": {"rules": []}
    }}
  })");
}

// The text of the failure of `check(document)`, "" when it passes.
QString failureOf(void (*check)(const Json&), const Json& document) {
  // Only kivo's Error is caught, so any other exception fails the test instead of becoming text.
  // The text carries the error's kind as a prefix, such as "Exception: " or "FormatException: ".
  try {
    check(document);
    return {};
  } catch (const Error& error) {
    return error.text();
  }
}

// The document arrives by value, so each case edits its own copy. A pointer to a key that does not
// exist adds that key, which in an ordered_json goes last. That is why "schema_version" ends the
// key list in the last first-version case.
Json patched(Json document, const char* pointer, const Json& value) {
  document[Json::json_pointer(pointer)] = value;
  return document;
}

// The last token of the pointer is erased as a key from its parent object, so this suits object
// members only.
Json without(Json document, const char* pointer) {
  const Json::json_pointer path(pointer);
  document[path.parent_pointer()].erase(path.back());
  return document;
}

// A document with no schema_version, or with schema_version 1, gets the first-version checks. Each
// case breaks one thing in an otherwise valid document, so it stops at the check the test aims at.
TEST(SubscriptionValidationTest, FirstVersionChecksInOrder) {
  const QString prefix = QStringLiteral("Exception: Invalid subscription config: ");
  // "no proxy" shows the proxy check goes by outbound type, not tag. A dns.final that names an
  // outbound fails, while a numeric dns.final is not checked. Group members are checked only for
  // selector and urltest types, and the failure names the group by its tag "select". The error
  // lists at most five top-level keys.
  const struct {
    const char* name;
    Json document;
    QString failure;  // without the prefix; empty: passes
  } cases[] = {
      {"valid", singboxDocument(), {}},
      {"first five keys", Json::parse(R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6})"),
       "missing inbounds (top-level keys=[a,b,c,d,e])"},
      {"empty inbounds", patched(singboxDocument(), "/inbounds", Json::array()),
       "missing inbounds (top-level keys=[log,inbounds,outbounds,dns,route])"},
      {"null outbounds", patched(singboxDocument(), "/outbounds", nullptr),
       "missing outbounds (top-level keys=[log,inbounds,outbounds,dns,route])"},
      {"no proxy",
       patched(singboxDocument(), "/outbounds",
               Json::parse(R"([{"type":"direct","tag":"proxy"}])")),
       "no proxy outbounds found"},
      {"no dns", without(singboxDocument(), "/dns"), "missing dns"},
      {"empty dns servers", patched(singboxDocument(), "/dns/servers", Json::array()),
       "missing dns.servers"},
      {"untagged dns servers",
       patched(singboxDocument(), "/dns/servers", Json::parse(R"([{"tag":""},"x"])")),
       "dns servers must be tagged"},
      {"dns.final names an outbound", patched(singboxDocument(), "/dns/final", "proxy"),
       "dns.final \"proxy\" not found"},
      {"dns.final not text", patched(singboxDocument(), "/dns/final", 7), {}},
      {"no route", without(singboxDocument(), "/route"), "missing route"},
      {"route.final names a dns server", patched(singboxDocument(), "/route/final", "dns-remote"),
       "route.final \"dns-remote\" not found"},
      {"rule outbound unknown", patched(singboxDocument(), "/route/rules/0/outbound", "nope"),
       "route rule outbound \"nope\" not found"},
      {"no rules", without(singboxDocument(), "/route/rules"), {}},
      {"group member unknown", patched(singboxDocument(), "/outbounds/2/outbounds/1", "ghost"),
       "select references unknown outbound \"ghost\""},
      {"urltest group",
       patched(patched(singboxDocument(), "/outbounds/2/type", "urltest"),
               "/outbounds/2/outbounds/0", "gone"),
       "select references unknown outbound \"gone\""},
      {"other group types are not checked",
       patched(patched(singboxDocument(), "/outbounds/2/type", "direct"),
               "/outbounds/2/outbounds/0", "gone"),
       {}},
      {"schema_version 1 is the first version",
       patched(without(singboxDocument(), "/inbounds"), "/schema_version", 1),
       "missing inbounds (top-level keys=[log,outbounds,dns,route,schema_version])"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // failureOf returns an empty QString on success, so a passing case expects that rather than
    // the bare prefix.
    EXPECT_EQ(failureOf(_validateConfig, test.document),
              test.failure.isEmpty() ? QString() : prefix + test.failure);
  }
}

// Wrong JSON types fail in the JSON library's type handling, so the error has the FormatException
// prefix instead of the "Invalid subscription config" text.
TEST(SubscriptionValidationTest, ValuesOfTheWrongTypeAreTypeErrorsNotConfigTexts) {
  for (const auto& [pointer, value] :
       std::vector<std::pair<const char*, Json>>{{"/inbounds", "tun"},
                                                 {"/outbounds", Json::object()},
                                                 {"/dns", Json::array()},
                                                 {"/dns/servers", "1.1.1.1"},
                                                 {"/route", true},
                                                 {"/route/rules", Json::object()}}) {
    SCOPED_TRACE(pointer);
    EXPECT_TRUE(failureOf(_validateConfig, patched(singboxDocument(), pointer, value))
                    .startsWith(QStringLiteral("FormatException: ")));
  }
}

// Documents whose schema_version is 2 (2.0 too) get the XHTTP checks, and these do not need
// inbounds.
TEST(SubscriptionValidationTest, SecondVersionChecksInOrder) {
  const QString prefix = QStringLiteral("Exception: Invalid XHTTP config: ");
  // available_methods that is not a list counts the same as a list without xhttp, and an xray
  // value that is not an object counts as missing. Missing tags come sorted: xhttp-aa-out comes
  // before xhttp-de-1-out, although the "aa" server is listed after "de-1".
  const struct {
    const char* name;
    Json document;
    QString failure;
  } cases[] = {
      {"valid without inbounds", xhttpDocument(), {}},
      {"schema_version 2.0 counts as 2", patched(xhttpDocument(), "/schema_version", 2.0), {}},
      {"no xhttp method", patched(xhttpDocument(), "/available_methods", Json::array({"direct"})),
       "available_methods must include xhttp"},
      {"methods not a list", patched(xhttpDocument(), "/available_methods", "xhttp"),
       "available_methods must include xhttp"},
      {"no servers", patched(xhttpDocument(), "/available_servers", Json::array()),
       "missing available_servers"},
      {"no engines", without(xhttpDocument(), "/engines"), "missing engines.xray"},
      {"xray not an object", patched(xhttpDocument(), "/engines/xray", Json::array()),
       "missing engines.xray"},
      {"no outbounds", patched(xhttpDocument(), "/engines/xray/outbounds", Json::array()),
       "engines.xray.outbounds is empty"},
      {"missing tags sorted",
       patched(patched(xhttpDocument(), "/available_servers/3/id", "aa"),
               "/engines/xray/outbounds/0/tag", "renamed"),
       "missing outbounds xhttp-aa-out, xhttp-de-1-out"},
      {"no vless xhttp outbound",
       patched(xhttpDocument(), "/engines/xray/outbounds/0/streamSettings/network", "ws"),
       "missing vless xhttp outbound"},
      {"no routing", without(xhttpDocument(), "/engines/xray/routing"), "missing xray.routing"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(failureOf(_validateConfig, test.document),
              test.failure.isEmpty() ? QString() : prefix + test.failure);
  }
}

TEST(SubscriptionCacheTest, KeysAreTheUrlInUrlSafeBase64WithPadding) {
  // "?>>" and "?~" give the '-' and '_' of URL-safe Base64; the length needs padding.
  const QString url = QStringLiteral("https://p/?>>~");
  // Qt's Base64UrlEncoding keeps the '=' padding unless OmitTrailingEquals is also given.
  const QString encoded = QString::fromLatin1(url.toUtf8().toBase64(QByteArray::Base64UrlEncoding));
  // These asserts make sure the sample URL really needs padding and URL-safe characters, so the
  // key checks below test both.
  ASSERT_TRUE(encoded.endsWith(QLatin1Char('=')));
  ASSERT_TRUE(encoded.contains(QLatin1Char('-')) || encoded.contains(QLatin1Char('_')));
  EXPECT_EQ(_cacheKey(url), QStringLiteral("cached_sub_config_") + encoded);
  EXPECT_EQ(_cacheMetaKey(url), QStringLiteral("cached_sub_config_meta_") + encoded);
  // Two bytes encode to three Base64 characters plus one '=' of padding.
  EXPECT_EQ(_cacheKey(QStringLiteral("ab")), QStringLiteral("cached_sub_config_YWI="));
}

// Below a minute only seconds are shown, below an hour only minutes, then hours and minutes, each
// cut down rather than rounded. For example, 125 × 60 000 + 59 000 ms is 125 minutes and 59 s: the
// seconds drop, giving "2h 5m". Hours never roll over into days.
TEST(SubscriptionCacheTest, AgeTextTruncatesAtEachUnit) {
  const std::pair<qint64, const char*> cases[] = {
      {0, "0s"},
      {59'999, "59s"},
      {60'000, "1m"},
      {3'599'999, "59m"},
      {3'600'000, "1h 0m"},
      {125 * 60'000 + 59'000, "2h 5m"},
      {25 * 3'600'000, "25h 0m"},
  };
  for (const auto& [elapsed, text] : cases) {
    EXPECT_EQ(_formatCacheAge(elapsed), QString::fromLatin1(text)) << elapsed;
  }
  // With no saved time the warning leaves out the age in parentheses.
  EXPECT_EQ(_cachedConfigWarning(std::nullopt, 0),
            QStringLiteral("Using cached config — live endpoint unavailable"));
  // Saved at 1000 ms and now 46 000 ms gives 45 000 ms elapsed, shown as "45s".
  EXPECT_EQ(_cachedConfigWarning(1000, 1000 + 45'000),
            QStringLiteral("Using cached config (45s) — live endpoint unavailable"));
}

TEST(SubscriptionCacheTest, StoredCopyRoundTripsAndIsCheckedAgainOnLoad) {
  ManualScheduler scheduler;
  auto prefs = std::make_shared<InMemoryPreferences>();
  const QString url = QStringLiteral("https://panel.test/subs/tok/config.json");
  Json document = singboxDocument();
  // If the stored copy turned 1500.0 into an integer, the dump comparison below would fail, since
  // nlohmann dumps the double as "1500.0".
  document["mtu"] = 1500.0;  // stays a double

  EXPECT_TRUE(
      runTask(scheduler, _saveCache(prefs, url, QString::fromStdString(document.dump()), 1234)));
  // The content key is written before the time key.
  EXPECT_EQ(prefs->writes(), (QStringList{_cacheKey(url), _cacheMetaKey(url)}));
  const auto entry = _loadCacheEntry(prefs.get(), url);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->config.dump(), document.dump());
  EXPECT_EQ(entry->savedAtMs, 1234);

  // Without its time key the copy still counts.
  prefs->seed(_cacheMetaKey(url), QString());
  // A time key holding text makes the whole entry unusable, unlike a time key that is absent.
  ASSERT_FALSE(_loadCacheEntry(prefs.get(), url).has_value()) << "a time of another type";
  runTask(scheduler, prefs->remove(_cacheMetaKey(url)));
  ASSERT_TRUE(_loadCacheEntry(prefs.get(), url).has_value());
  EXPECT_FALSE(_loadCacheEntry(prefs.get(), url)->savedAtMs.has_value());

  // Unusable copies count as none.
  for (const QString& stored :
       {QString(), QStringLiteral("not json"), QStringLiteral("[1]"),
        QString::fromStdString(without(singboxDocument(), "/dns").dump())}) {
    // Empty text, text that is not JSON, JSON that is not an object, and an object that fails
    // _validateConfig all load as nothing, so loading runs validation again.
    SCOPED_TRACE(stored.toStdString());
    prefs->seed(_cacheKey(url), stored);
    EXPECT_FALSE(_loadCacheEntry(prefs.get(), url).has_value());
  }
  // A stored value that is not text also counts as no copy.
  prefs->seed(_cacheKey(url), 5);
  EXPECT_FALSE(_loadCacheEntry(prefs.get(), url).has_value());

  // A store that cannot be written loses only the copy, and says so.
  prefs->setFailAllWrites(true);
  // Starting at true means the false checked below must come from _saveCache's result.
  bool saved = true;
  EXPECT_NO_THROW(
      saved =
          runTask(scheduler, _saveCache(prefs, url, QString::fromStdString(document.dump()), 1)));
  EXPECT_FALSE(saved);
  // A null store gives no entry instead of failing.
  EXPECT_FALSE(_loadCacheEntry(nullptr, url).has_value());
}

// Saves a copy and notes, the moment the save ends, whether the file holds it.
QCoro::Task<void> saveInto(std::shared_ptr<FilePreferencesStore> prefs, QString url, QString text,
                           std::optional<bool>* saved, bool* onDiskWhenDone = nullptr) {
  // The path is read before prefs is moved into _saveCache.
  const QString path = prefs->filePath();
  *saved = co_await _saveCache(std::move(prefs), url, std::move(text), 1234);
  // The file is read raw right after the save resumes, so a true result here means the write had
  // reached disk by the time the save finished.
  if (onDiskWhenDone) {
    QFile file(path);
    *onDiskWhenDone =
        file.open(QIODevice::ReadOnly) && file.readAll().contains(_cacheMetaKey(url).toUtf8());
  }
}

// The copy's write ends only once the file holds it; a file that cannot be written is a failed
// save, not a success.
TEST(SubscriptionCacheTest, TheSaveEndsOnceTheFileHoldsTheCopyAndReportsAFailedWrite) {
  ManualScheduler scheduler;
  QTemporaryDir dir;
  const QString url = QStringLiteral("https://panel.test/subs/tok/config.json");
  const QString text = QString::fromStdString(singboxDocument().dump());
  {
    auto prefs = std::make_shared<FilePreferencesStore>(
        dir.filePath(QStringLiteral("kivo/shared_preferences.json")), scheduler);
    std::optional<bool> saved;
    bool onDiskWhenDone = false;
    // The task is kept in a variable, not discarded, for the rest of the block while the scheduler
    // and the store's writes are driven.
    QCoro::Task<void> saving = saveInto(prefs, url, text, &saved, &onDiskWhenDone);
    // Scheduled work runs first, then the store's pending file write is awaited, then scheduled
    // work runs again so whatever the write's completion queued can resume the save.
    scheduler.runUntilIdle();
    prefs->waitForPendingWrites();
    scheduler.runUntilIdle();
    // Comparing the optional with true also proves the coroutine finished, since it stays empty
    // until then.
    EXPECT_EQ(saved, true);
    EXPECT_TRUE(onDiskWhenDone);
    // What the file holds, read by a store of its own.
    FilePreferencesStore reopened(prefs->filePath(), scheduler);
    EXPECT_EQ(reopened.getString(_cacheKey(url)), text);
    // The save time is stored as an integer under the time key.
    EXPECT_EQ(reopened.getInt(_cacheMetaKey(url)), 1234);
  }
  {
    // The folder cannot be made: a plain file stands in its place.
    QFile blocker(dir.filePath(QStringLiteral("blocked")));
    // A plain file named "blocked" means the directory for the store's file cannot be created
    // under it.
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    auto prefs = std::make_shared<FilePreferencesStore>(
        dir.filePath(QStringLiteral("blocked/shared_preferences.json")), scheduler);
    std::optional<bool> saved;
    QCoro::Task<void> saving = saveInto(prefs, url, text, &saved);
    prefs->waitForPendingWrites();
    scheduler.runUntilIdle();
    // false rather than empty: the save finished and reported the failed write instead of
    // throwing.
    EXPECT_EQ(saved, false);
  }
}

}  // namespace
}  // namespace kivo
