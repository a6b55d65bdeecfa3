/*
 * Reads a speed from a host traffic value, spots failed stream opens in engine log lines, maps a
 * stall trigger name to its evidence text and picks the repair cooldown while the guard blocks.
 * The functions keep no state between calls; only the compiled pattern and the error table are
 * shared statics.
 */
#include "app/state/tunnel_health.h"

#include <QRegularExpression>
#include <algorithm>
#include <array>
#include <cmath>

#include "engine/channels/arguments.h"

namespace kivo::tunnel_health {

std::optional<qint64> _parseSpeedBytesPerSecond(const QVariant& value) {
  if (!value.isValid() || value.isNull()) return std::nullopt;
  // Integer values are taken as bytes per second with no unit scaling.
  if (isIntegerVariant(value)) return value.toLongLong();
  if (value.typeId() == QMetaType::Double || value.typeId() == QMetaType::Float) {
    const double number = value.toDouble();
    if (!std::isfinite(number)) return std::nullopt;
    // Rounds to the nearest whole byte, so 1536.6 gives 1537.
    return static_cast<qint64>(std::llround(number));
  }
  const QString text = value.toString().trimmed();
  if (text.isEmpty()) return std::nullopt;
  // The whole trimmed text must match, in any letter case: a number with an optional dot or comma
  // decimal, an optional unit ending in b, and an optional "/s".
  static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral(
                                              "([0-9]+(?:[.,][0-9]+)?)\\s*([kmgt]?i?b)?(?:/s)?")),
                                          QRegularExpression::CaseInsensitiveOption);
  const QRegularExpressionMatch match = pattern.match(text);
  if (!match.hasMatch()) return std::nullopt;
  bool ok = false;
  const double number = match.captured(1).replace(QLatin1Char(','), QLatin1Char('.')).toDouble(&ok);
  if (!ok) return std::nullopt;
  const QString unit =
      match.captured(2).isEmpty() ? QStringLiteral("b") : match.captured(2).toLower();
  double factor = 1;
  // Only the unit's first letter sets the factor, so "kb" and "kib" both mean 1024. For "12,5 MiB"
  // this gives 12.5 × 1048576 = 13107200.
  switch (unit.at(0).toLatin1()) {
    case 'k':
      factor = 1024.0;
      break;
    case 'm':
      factor = 1024.0 * 1024.0;
      break;
    case 'g':
      factor = 1024.0 * 1024.0 * 1024.0;
      break;
    case 't':
      factor = 1024.0 * 1024.0 * 1024.0 * 1024.0;
      break;
    default:
      break;
  }
  return static_cast<qint64>(std::llround(number * factor));
}

bool _isStreamOpenFailure(const QString& text) {
  // Both parts are needed: the phrase and one listed cause, matched case-sensitively.
  if (!text.contains(QLatin1String("open connection to"))) return false;
  static const std::array<const char*, 5> kErrors = {
      "EOF", "connection reset by peer", "i/o timeout", "connection refused", "no route to host"};
  return std::any_of(kErrors.begin(), kErrors.end(),
                     [&text](const char* error) { return text.contains(QLatin1String(error)); });
}

QString _stallTriggerEvidence(const QString& trigger, qint64 suspectedMs) {
  if (trigger == QLatin1String("periodic_probe")) {
    return QStringLiteral("periodic egress probe through the tunnel failed");
  }
  if (trigger == QLatin1String("traffic_counters")) {
    return QStringLiteral("upload without download for ") + QString::number(suspectedMs) +
           QStringLiteral("ms");
  }
  if (trigger == QLatin1String("stream_errors")) {
    return QStringLiteral("engine log shows repeated failed stream opens");
  }
  if (trigger == QLatin1String("network_change_verify")) {
    return QStringLiteral("egress probes failed after a network change");
  }
  if (trigger == QLatin1String("app_resume")) {
    return QStringLiteral("app resumed onto a connected tunnel");
  }
  // An unknown trigger's own name serves as its evidence.
  return trigger;
}

qint64 blockedRepairCooldownMs(bool sameEpisode, int streak) {
  constexpr qint64 kBaseMs = 90'000;
  if (!sameEpisode) return kBaseMs;
  static constexpr std::array<int, 6> kFactors = {1, 1, 2, 4, 8, 10};
  // The streak is clamped to 0..5, so streak 3 gives 90000 × 4 = 360000 ms and any streak above 5
  // gives 900000 ms.
  return kBaseMs * kFactors[static_cast<size_t>(std::clamp(streak, 0, 5))];
}

}  // namespace kivo::tunnel_health
