#include "app/state/settings_sync.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QTimeZone>
#include <optional>
#include <utility>

#include "app/state/engine_config/domain_rules.h"

namespace kivo {

namespace {

using Json = nlohmann::ordered_json;

std::string entryText(const Json& entry) {
  return entry.is_string() ? entry.get<std::string>() : entry.dump();
}

}  // namespace

QString settingsStampText(const Json* value) {
  if (!value || value->is_null()) return {};
  return QString::fromStdString(entryText(*value));
}

namespace {

// An instant to the nanosecond: seconds since the epoch, then the fraction's nine digits.
using StampInstant = std::pair<qint64, qint64>;

// An ISO-8601 date-time with a zone ("Z" or an offset), any number of fraction digits; none for
// anything else (a stamp without a zone names no single instant).
std::optional<StampInstant> parseStamp(const QString& text) {
  static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral(
      "(\\d{4})-(\\d{2})-(\\d{2})[Tt ](\\d{2}):(\\d{2})(?::(\\d{2})(?:[.,](\\d{1,9}))?)?"
      "(?:([Zz])|([+-])(\\d{2}):?(\\d{2}))")));
  const QRegularExpressionMatch match = pattern.match(text);
  if (!match.hasMatch()) return std::nullopt;
  const auto number = [&match](int group) { return match.captured(group).toInt(); };
  const QDate date(number(1), number(2), number(3));
  const QTime time(number(4), number(5), match.captured(6).isEmpty() ? 0 : number(6));
  if (!date.isValid() || !time.isValid()) return std::nullopt;
  int offsetSeconds = 0;
  if (match.captured(8).isEmpty()) {
    if (number(10) > 23 || number(11) > 59) return std::nullopt;
    offsetSeconds = (number(10) * 3600 + number(11) * 60) * (match.captured(9) == u"-" ? -1 : 1);
  }
  const QDateTime local(date, time, QTimeZone(offsetSeconds));
  const qint64 fraction = match.captured(7).leftJustified(9, QLatin1Char('0')).toLongLong();
  return StampInstant{local.toSecsSinceEpoch(), fraction};
}

}  // namespace

bool isNewerSettingsStamp(const QString& candidate, const QString& synced) {
  if (synced.isEmpty()) return true;
  // As instants when both are date-times ("…00.500Z" is later than "…00Z", though "." sorts
  // before "Z"); as text otherwise, which is how the stamps were compared before.
  const std::optional<StampInstant> candidateAt = parseStamp(candidate);
  const std::optional<StampInstant> syncedAt = parseStamp(synced);
  if (candidateAt && syncedAt) return *candidateAt > *syncedAt;
  return candidate > synced;
}

std::optional<QStringList> importedBypassDomains(const Json& settings) {
  if (!settings.is_object()) return std::nullopt;
  std::vector<std::string> source;
  const auto listed = settings.find("bypass_domains");
  const auto legacy = settings.find("custom_bypass_domains");
  if (listed != settings.end() && listed->is_array()) {
    for (const Json& entry : *listed) source.push_back(entryText(entry));
  } else if (legacy != settings.end() && legacy->is_array()) {
    for (const auto& preset : engine_config::kBuiltInBypassDomains) source.emplace_back(preset);
    for (const Json& entry : *legacy) source.push_back(entryText(entry));
  } else {
    return std::nullopt;
  }
  QStringList domains;
  for (const std::string& entry : source) {
    if (auto normalized = engine_config::_normalizeDomainSuffix(entry)) {
      domains << QString::fromStdString(*normalized);
    }
  }
  return domains;
}

bool sameDomainLines(const QStringList& a, const QStringList& b) {
  return a.join(QLatin1Char('\n')) == b.join(QLatin1Char('\n'));
}

Json settingsPushPayload(bool aiBypass, const QStringList& bypassDomains) {
  Json payload = Json::object();
  payload["ai_bypass"] = aiBypass;
  Json domains = Json::array();
  for (const QString& domain : bypassDomains) domains.push_back(domain.toStdString());
  payload["bypass_domains"] = std::move(domains);
  return payload;
}

}  // namespace kivo
