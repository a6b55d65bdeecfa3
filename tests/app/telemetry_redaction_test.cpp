// Redaction of telemetry fields and messages, and the native level rule.

#include "app/services/telemetry/telemetry_redaction.h"

#include <gtest/gtest.h>

namespace kivo {
namespace {

using Json = nlohmann::ordered_json;

TEST(TelemetryRedactionTest, FieldsAreRedactedByKeyThroughMapsAndLists) {
  const Json fields = Json::parse(R"({
    "subscription_url": "https://panel.test/subs/abc123/config.json",
    "Config": {"outbounds": []},
    "nested": {"access_token": "t0k3n", "n": 7, "ok": true},
    "urls": ["https://a.test", "https://b.test"],
    "Password": null,
    "servers": [{"name": "de-1", "private_key": "k"}, {"name": "nl-2"}],
    "invite_code": "ABCD-EFGH",
    "Authorization": "Bearer xyz",
    "vk_turn_username": "u",
    "singbox_config": "{}",
    "native_log_tail": "lines",
    "privkey": "p",
    "reason": "timeout",
    "elapsed": 2.0
  })");

  const Json expected = Json::parse(R"({
    "subscription_url": "redacted",
    "Config": "redacted",
    "nested": {"access_token": "redacted", "n": 7, "ok": true},
    "urls": "redacted",
    "Password": null,
    "servers": [{"name": "de-1", "private_key": "redacted"}, {"name": "nl-2"}],
    "invite_code": "redacted",
    "Authorization": "redacted",
    "vk_turn_username": "redacted",
    "singbox_config": "redacted",
    "native_log_tail": "redacted",
    "privkey": "redacted",
    "reason": "timeout",
    "elapsed": 2.0
  })");
  const Json redacted = sanitizeTelemetryMap(fields);
  EXPECT_EQ(redacted, expected) << redacted.dump(2);
  // 2.0 stays a double and keys keep their order.
  EXPECT_NE(redacted.dump().find("\"elapsed\":2.0"), std::string::npos);
  EXPECT_EQ(redacted.begin().key(), "subscription_url");
}

TEST(TelemetryRedactionTest, ItemsOfAListAreRedactedUnderTheListsKey) {
  // A list under a harmless key keeps its items, but maps inside are redacted by their own keys.
  EXPECT_EQ(
      sanitizeTelemetryValue(QStringLiteral("items"), Json::parse(R"([1, "a", {"token": 2}])")),
      Json::parse(R"([1, "a", {"token": "redacted"}])"));
  EXPECT_EQ(sanitizeTelemetryValue(QStringLiteral("secrets"), Json::parse(R"([1, 2])")),
            Json("redacted"));
}

TEST(TelemetryRedactionTest, TextValuesInFieldsLoseTheirSecretParts) {
  const Json fields = Json::parse(R"({
    "error": "GET https://panel.test/subs/abc123/config.json failed: token=xyz",
    "deep": {"line": "api/settings/abc123 answered 404"}
  })");
  EXPECT_EQ(sanitizeTelemetryMap(fields), Json::parse(R"({
    "error": "GET https://panel.test/subs/<redacted>/config.json failed: token=<redacted>",
    "deep": {"line": "api/settings/abc123 answered 404"}
  })"));
}

TEST(TelemetryRedactionTest, NonObjectsGiveAnEmptyMap) {
  EXPECT_EQ(sanitizeTelemetryMap(Json()), Json::object());
  EXPECT_EQ(sanitizeTelemetryMap(Json::array({1})), Json::object());
}

TEST(TelemetryRedactionTest, MessagesLoseTokensInPathsAndCredentialValues) {
  const std::pair<const char*, const char*> cases[] = {
      {"fetch /subs/v2/abc123/config.json", "fetch /subs/v2/<redacted>/config.json"},
      {"https://panel.test:9443/subs/abc123/config.json?x=1#f",
       "https://panel.test:9443/subs/<redacted>/config.json?x=1#f"},
      {"/subs/abc123", "/subs/<redacted>"},
      {"GET /api/settings/abc123?v=2", "GET /api/settings/<redacted>?v=2"},
      {"/api/vk-turn-config/abc and /api/vk-turn-credentials/def",
       "/api/vk-turn-config/<redacted> and /api/vk-turn-credentials/<redacted>"},
      {"/api/telemetry/events", "/api/telemetry/events"},
      {"token=xyz", "token=<redacted>"},
      {"Token: xyz", "Token: <redacted>"},
      // The value runs to a quote, comma, brace or space, so the rest of a query goes too.
      {"access_token=abc&x=1 ok", "access_token=<redacted> ok"},
      {R"({"password": "hunter2", "user": "bob"})", R"({"password": <redacted>", "user": "bob"})"},
      {"SECRET = s3cr3t rest", "SECRET = <redacted> rest"},
      {"turn_url=turn:1.2.3.4 vk_turn_link:https://x",
       "turn_url=<redacted> vk_turn_link:<redacted>"},
      {"credential=a,b", "credential=<redacted>,b"},
      {"the token is fine", "the token is fine"},
      {"", ""}};
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(sanitizeTelemetryMessage(QString::fromUtf8(input)).toStdString(), expected);
  }
}

TEST(TelemetryRedactionTest, LevelRuleForNativeEntries) {
  const std::pair<const char*, const char*> cases[] = {
      {"fatal", "error"}, {"ERROR", "error"}, {"warning", "warning"}, {"Warn", "warning"},
      {"debug", "debug"}, {"info", "info"},   {"trace", "info"},      {"", "info"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(sanitizeTelemetryLevel(QString::fromLatin1(input)), QString::fromLatin1(expected))
        << input;
  }
}

}  // namespace
}  // namespace kivo
