#include "app/services/telemetry/telemetry_redaction.h"

#include <QRegularExpression>

namespace kivo {

using Json = nlohmann::ordered_json;

namespace {

// A key holding any of these, in lower case, holds a secret.
constexpr const char* kSensitiveParts[] = {
    "url",           "credential",    "password",    "token",   "secret",      "native_log_tail",
    "authorization", "bearer",        "private_key", "privkey", "invite_code", "vk_turn_username",
    "vk_turn_link",  "singbox_config"};

// A subscription or panel path: the segment after the prefix is the member's token.
constexpr char kTokenPathPattern[] =
    R"re(/(subs(?:/v2)?|api/(?:settings|vk-turn-config|vk-turn-credentials))/[^/\s?#]+)re";
// A credential-like name followed by ":" or "=": the value after it is secret.
constexpr char kCredentialPattern[] =
    R"re(("?(?:credential|password|secret|token|turn_url|vk_turn_link)"?)re"
    R"re(\s*[:=]\s*)"?[^",}\s]+)re";

const QRegularExpression& tokenPathPattern() {
  static const QRegularExpression pattern(QString::fromLatin1(kTokenPathPattern),
                                          QRegularExpression::UseUnicodePropertiesOption);
  return pattern;
}

const QRegularExpression& credentialPattern() {
  static const QRegularExpression pattern(
      QString::fromLatin1(kCredentialPattern),
      QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
  return pattern;
}

// Replaces every match of `pattern` in `text` with what `replacement` makes of it.
template <typename Replace>
QString replaceAll(const QString& text, const QRegularExpression& pattern, Replace replacement) {
  auto matches = pattern.globalMatch(text);
  if (!matches.hasNext()) return text;
  QString result;
  qsizetype last = 0;
  while (matches.hasNext()) {
    const QRegularExpressionMatch match = matches.next();
    result += QStringView(text).mid(last, match.capturedStart() - last);
    result += replacement(match);
    last = match.capturedEnd();
  }
  result += QStringView(text).mid(last);
  return result;
}

}  // namespace

bool isSensitiveTelemetryKey(const QString& key) {
  const QString lower = key.toLower();
  if (lower == QLatin1String("config") || lower == QLatin1String("subscription_url")) return true;
  for (const char* part : kSensitiveParts) {
    if (lower.contains(QLatin1String(part))) return true;
  }
  return false;
}

Json sanitizeTelemetryValue(const QString& key, const Json& value) {
  if (value.is_null()) return value;
  if (isSensitiveTelemetryKey(key)) return kTelemetryRedactedValue;
  if (value.is_object()) return sanitizeTelemetryMap(value);
  if (value.is_array()) {
    Json items = Json::array();
    for (const auto& item : value) items.push_back(sanitizeTelemetryValue(key, item));
    return items;
  }
  if (value.is_string()) {
    return sanitizeTelemetryMessage(QString::fromStdString(value.get<std::string>())).toStdString();
  }
  return value;
}

Json sanitizeTelemetryMap(const Json& map) {
  Json result = Json::object();
  if (!map.is_object()) return result;
  for (const auto& [key, value] : map.items()) {
    result[key] = sanitizeTelemetryValue(QString::fromStdString(key), value);
  }
  return result;
}

QString sanitizeTelemetryMessage(const QString& message) {
  const QString withoutPaths =
      replaceAll(message, tokenPathPattern(), [](const QRegularExpressionMatch& match) {
        return QLatin1Char('/') + match.captured(1) + QStringLiteral("/<redacted>");
      });
  return replaceAll(withoutPaths, credentialPattern(), [](const QRegularExpressionMatch& match) {
    return match.captured(1) + QStringLiteral("<redacted>");
  });
}

QString sanitizeTelemetryLevel(const QString& level) {
  const QString lower = level.toLower();
  if (lower == QLatin1String("fatal") || lower == QLatin1String("error")) {
    return QStringLiteral("error");
  }
  if (lower == QLatin1String("warning") || lower == QLatin1String("warn")) {
    return QStringLiteral("warning");
  }
  if (lower == QLatin1String("debug")) return QStringLiteral("debug");
  return QStringLiteral("info");
}

}  // namespace kivo
