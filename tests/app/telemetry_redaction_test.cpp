// Redaction of telemetry fields and messages, and the native level rule.

#include "app/services/telemetry/telemetry_redaction.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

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

// The message rules, written as the regular expressions they were first written as: the judge of
// the generated cases below. Path tokens first, then credential values in what is left.
QString redactedByExpressions(const QString& message) {
  const auto replaceAll = [](const QString& text, const QRegularExpression& pattern,
                             const auto& replacement) {
    QString result;
    qsizetype last = 0;
    auto matches = pattern.globalMatch(text);
    while (matches.hasNext()) {
      const QRegularExpressionMatch match = matches.next();
      result += QStringView(text).mid(last, match.capturedStart() - last);
      result += replacement(match);
      last = match.capturedEnd();
    }
    result += QStringView(text).mid(last);
    return result;
  };
  static const QRegularExpression paths(
      QStringLiteral(
          R"re(/(subs(?:/v2)?|api/(?:settings|vk-turn-config|vk-turn-credentials))/[^/\s?#]+)re"),
      QRegularExpression::UseUnicodePropertiesOption);
  static const QRegularExpression credentials(
      QStringLiteral(R"re(("?(?:credential|password|secret|token|turn_url|vk_turn_link)"?)re"
                     R"re(\s*[:=]\s*)"?[^",}\s]+)re"),
      QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
  const QString withoutPaths = replaceAll(message, paths, [](const QRegularExpressionMatch& m) {
    return QLatin1Char('/') + m.captured(1) + QStringLiteral("/<redacted>");
  });
  return replaceAll(withoutPaths, credentials, [](const QRegularExpressionMatch& m) {
    return m.captured(1) + QStringLiteral("<redacted>");
  });
}

// A message of pieces that come close to the rules: path and name parts in several cases,
// quotes, separators, the characters that end a token or a value, Unicode spaces with next line
// (U+0085) and the Mongolian vowel separator (U+180E) among them, a zero-width space (not one),
// the long s and the Kelvin sign, dotted and dotless i, and a character outside the basic plane.
QString generatedMessage(std::mt19937& random) {
  // The pieces, separated by "|" (which is none of them).
  static const QStringList kPieces =
      QString::fromUtf16(
          u"/|subs|/subs/|/v2|v2|api/|/api/|settings|vk-turn-config|vk-turn-credentials|vk-turn-|"
          u"token|ToKeN|TOKEN|\u212Aey|to\u212Aen|\u017Fecret|secret|password|PassWord|credential|"
          u"turn_url|vk_turn_link|TURN_URL|\"|:|=| |\t|\n|\u00A0|\u2028|\u2029|\u3000|\u0085|"
          u"\u180E|\u1680|\u202F|\u200B|?|#|,|}|{|a|Z|9|.|-|_|\u0130|\u0131|\u00E9|\U0001F600|"
          u"abc123|config.json")
          .split(QLatin1Char('|'));
  std::uniform_int_distribution<int> length(0, 14), piece(0, int(kPieces.size()) - 1);
  QString message;
  for (int n = length(random); n > 0; --n) message += kPieces[piece(random)];
  return message;
}

// Runs `count` generated messages of `seed`; the first whose redaction differs from the judge's.
std::string firstDifference(std::uint32_t seed, int count) {
  std::mt19937 random(seed);
  for (int i = 0; i < count; ++i) {
    const QString message = generatedMessage(random);
    const QString got = sanitizeTelemetryMessage(message);
    const QString wanted = redactedByExpressions(message);
    if (got != wanted) {
      return "message " + std::to_string(i) + ": [" + message.toStdString() + "] gave [" +
             got.toStdString() + "], expected [" + wanted.toStdString() + "]";
    }
  }
  return {};
}

TEST(TelemetryRedactionTest, GeneratedMessagesAreRedactedAsTheExpressionsSay) {
  constexpr int kMessagesPerSeed = 4000;
  if (const char* replay = std::getenv("KIVO_REDACTION_SEED")) {
    const auto seed = static_cast<std::uint32_t>(std::strtoul(replay, nullptr, 10));
    EXPECT_EQ(firstDifference(seed, kMessagesPerSeed), "") << "seed " << seed;
    return;
  }
  for (std::uint32_t seed = 1; seed <= 5; ++seed) {
    EXPECT_EQ(firstDifference(seed, kMessagesPerSeed), "") << "seed " << seed;
  }
  const auto fresh = static_cast<std::uint32_t>(std::random_device{}());
  std::printf("fresh seed %u (replay with KIVO_REDACTION_SEED=%u)\n", fresh, fresh);
  EXPECT_EQ(firstDifference(fresh, kMessagesPerSeed), "") << "seed " << fresh;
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
