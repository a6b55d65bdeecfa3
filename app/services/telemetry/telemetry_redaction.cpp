#include "app/services/telemetry/telemetry_redaction.h"

namespace kivo {

using Json = nlohmann::ordered_json;

namespace {

// A key holding any of these, in lower case, holds a secret.
constexpr const char* kSensitiveParts[] = {
    "url",           "credential",    "password",    "token",   "secret",      "native_log_tail",
    "authorization", "bearer",        "private_key", "privkey", "invite_code", "vk_turn_username",
    "vk_turn_link",  "singbox_config"};

// Telemetry records are written from the first moments of start-up, so the two text rules below
// are plain scans: a regular expression would load the expression engine, its compiler and its
// JIT for these alone, and keep them resident for the life of the process.

// Whitespace as the rules mean it: tab, line feed, vertical tab, form feed, carriage return, next
// line (U+0085), the Mongolian vowel separator (U+180E) and every Unicode separator (spaces, the
// line and the paragraph separator).
bool isRuleSpace(QChar c) {
  const char16_t u = c.unicode();
  if (u >= 9 && u <= 13) return true;
  if (u < 128) return u == ' ';
  if (u == 0x0085 || u == 0x180E) return true;
  switch (c.category()) {
    case QChar::Separator_Space:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
      return true;
    default:
      return false;
  }
}

// True when `word` (ASCII) stands in `text` at `at`, exactly.
bool wordAt(QStringView text, qsizetype at, QLatin1StringView word) {
  return text.size() - at >= word.size() && text.mid(at, word.size()) == word;
}

// The same in any case. Besides ASCII's two cases, the long s (U+017F) is an s and the Kelvin
// sign (U+212A) a k.
bool wordAtAnyCase(QStringView text, qsizetype at, QLatin1StringView word) {
  if (text.size() - at < word.size()) return false;
  for (qsizetype i = 0; i < word.size(); ++i) {
    char16_t c = text[at + i].unicode();
    if (c >= 'A' && c <= 'Z') c = char16_t(c - 'A' + 'a');
    if (c == 0x017F) c = 's';
    if (c == 0x212A) c = 'k';
    if (c != char16_t(word[i].unicode())) return false;
  }
  return true;
}

// A subscription or panel path: "/" + "subs", "subs/v2", "api/settings", "api/vk-turn-config" or
// "api/vk-turn-credentials" + "/" + the member's token, which runs to a "/", "?", "#" or space.
// Returns where the token ends (or -1) and the path's name in `name`.
qsizetype tokenPathAt(QStringView text, qsizetype at, QStringView& name) {
  if (text[at] != QLatin1Char('/')) return -1;
  const auto tokenEnd = [&text](qsizetype from) -> qsizetype {
    if (from >= text.size() || text[from] != QLatin1Char('/')) return -1;
    qsizetype end = from + 1;
    while (end < text.size()) {
      const QChar c = text[end];
      if (c == QLatin1Char('/') || c == QLatin1Char('?') || c == QLatin1Char('#') ||
          isRuleSpace(c)) {
        break;
      }
      ++end;
    }
    return end > from + 1 ? end : -1;
  };
  const qsizetype after = at + 1;
  if (wordAt(text, after, QLatin1StringView("subs"))) {
    // "/subs/v2/<token>" when a token follows the version, else "/subs/<token>".
    if (wordAt(text, after + 4, QLatin1StringView("/v2"))) {
      if (const qsizetype end = tokenEnd(after + 7); end >= 0) {
        name = text.mid(after, 7);
        return end;
      }
    }
    name = text.mid(after, 4);
    return tokenEnd(after + 4);
  }
  if (!wordAt(text, after, QLatin1StringView("api/"))) return -1;
  for (const char* panel : {"settings", "vk-turn-config", "vk-turn-credentials"}) {
    const QLatin1StringView word(panel);
    if (!wordAt(text, after + 4, word)) continue;
    name = text.mid(after, 4 + word.size());
    return tokenEnd(after + 4 + word.size());
  }
  return -1;
}

// Where a credential-like name at `at` ends (after its closing quote when it is quoted), or -1.
qsizetype credentialNameEnd(QStringView text, qsizetype at) {
  static constexpr QLatin1StringView kNames[] = {
      QLatin1StringView("credential"), QLatin1StringView("password"),
      QLatin1StringView("secret"),     QLatin1StringView("token"),
      QLatin1StringView("turn_url"),   QLatin1StringView("vk_turn_link")};
  const auto nameEnd = [&text](qsizetype from) -> qsizetype {
    for (const QLatin1StringView name : kNames) {
      if (wordAtAnyCase(text, from, name)) return from + name.size();
    }
    return -1;
  };
  qsizetype i = -1;
  if (text[at] == QLatin1Char('"')) i = nameEnd(at + 1);
  if (i < 0) i = nameEnd(at);
  if (i < 0) return -1;
  if (i < text.size() && text[i] == QLatin1Char('"')) ++i;
  return i;
}

// Past the ":" or "=" at `i` and the spaces around it, or -1 when there is none.
qsizetype credentialSeparatorEnd(QStringView text, qsizetype i) {
  const qsizetype size = text.size();
  while (i < size && isRuleSpace(text[i])) ++i;
  if (i >= size || (text[i] != QLatin1Char(':') && text[i] != QLatin1Char('='))) return -1;
  ++i;
  while (i < size && isRuleSpace(text[i])) ++i;
  return i;
}

// A credential-like name (any case, quoted or not) + ":" or "=" (spaces around it allowed) + the
// value, quoted or not, which runs to a quote, comma, closing brace or space. Returns where the
// value ends (or -1) and where the kept part (the name with its quotes, the separator and the
// spaces after it) ends in `keptEnd`; a quote opening the value goes with the value.
qsizetype credentialAt(QStringView text, qsizetype at, qsizetype& keptEnd) {
  const qsizetype nameEnd = credentialNameEnd(text, at);
  if (nameEnd < 0) return -1;
  qsizetype i = credentialSeparatorEnd(text, nameEnd);
  if (i < 0) return -1;
  keptEnd = i;
  const qsizetype size = text.size();
  if (i < size && text[i] == QLatin1Char('"')) ++i;
  const qsizetype valueStart = i;
  while (i < size) {
    const QChar c = text[i];
    if (c == QLatin1Char('"') || c == QLatin1Char(',') || c == QLatin1Char('}') || isRuleSpace(c)) {
      break;
    }
    ++i;
  }
  return i > valueStart ? i : -1;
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
  // Paths first, then credentials in what is left; each scan goes on after what it replaced.
  QString withoutPaths;
  qsizetype kept = 0;
  for (qsizetype at = 0; at < message.size();) {
    QStringView name;
    const qsizetype end = tokenPathAt(message, at, name);
    if (end < 0) {
      ++at;
      continue;
    }
    withoutPaths += QStringView(message).mid(kept, at - kept);
    withoutPaths += QLatin1Char('/');
    withoutPaths += name;
    withoutPaths += QStringLiteral("/<redacted>");
    at = kept = end;
  }
  if (kept == 0) {
    withoutPaths = message;
  } else {
    withoutPaths += QStringView(message).mid(kept);
  }

  QString result;
  kept = 0;
  for (qsizetype at = 0; at < withoutPaths.size();) {
    qsizetype nameEnd = 0;
    const qsizetype end = credentialAt(withoutPaths, at, nameEnd);
    if (end < 0) {
      ++at;
      continue;
    }
    result += QStringView(withoutPaths).mid(kept, nameEnd - kept);
    result += QStringLiteral("<redacted>");
    at = kept = end;
  }
  if (kept == 0) return withoutPaths;
  result += QStringView(withoutPaths).mid(kept);
  return result;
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
