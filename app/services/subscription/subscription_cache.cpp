#include "app/services/subscription/subscription_cache.h"

#include "app/services/subscription/subscription_validation.h"
#include "engine/json/json_parse.h"
#include "engine/plugins/preferences_store.h"

namespace kivo {

namespace {

QString encodedUrl(const QString& url) {
  return QString::fromLatin1(url.toUtf8().toBase64(QByteArray::Base64UrlEncoding));
}

}  // namespace

QString _cacheKey(const QString& url) {
  return QStringLiteral("cached_sub_config_") + encodedUrl(url);
}

QString _cacheMetaKey(const QString& url) {
  return QStringLiteral("cached_sub_config_meta_") + encodedUrl(url);
}

QString _formatCacheAge(qint64 elapsedMs) {
  const qint64 seconds = elapsedMs / 1000;
  const qint64 minutes = seconds / 60;
  if (minutes < 1) return QString::number(seconds) + QLatin1Char('s');
  const qint64 hours = minutes / 60;
  if (hours < 1) return QString::number(minutes) + QLatin1Char('m');
  return QString::number(hours) + QStringLiteral("h ") + QString::number(minutes % 60) +
         QLatin1Char('m');
}

QString _cachedConfigWarning(std::optional<qint64> savedAtMs, qint64 nowMs) {
  if (!savedAtMs) return QStringLiteral("Using cached config — live endpoint unavailable");
  return QStringLiteral("Using cached config (") + _formatCacheAge(nowMs - *savedAtMs) +
         QStringLiteral(") — live endpoint unavailable");
}

QCoro::Task<void> _saveCache(std::shared_ptr<PreferencesStore> prefs, QString url,
                             nlohmann::ordered_json config, qint64 nowMs) {
  if (!prefs) co_return;
  try {
    QCoro::Task<bool> document =
        prefs->setString(_cacheKey(url), QString::fromStdString(config.dump()));
    co_await document;
    QCoro::Task<bool> savedAt = prefs->setInt(_cacheMetaKey(url), nowMs);
    co_await savedAt;
  } catch (...) {
  }
}

std::optional<CachedConfigEntry> _loadCacheEntry(const PreferencesStore* prefs,
                                                 const QString& url) {
  if (!prefs) return std::nullopt;
  try {
    const std::optional<QString> text = prefs->getString(_cacheKey(url));
    if (!text || text->isEmpty()) return std::nullopt;
    CachedConfigEntry entry;
    entry.config = parseJson(text->toUtf8(), QStringLiteral("Stored subscription config"));
    if (!entry.config.is_object()) return std::nullopt;
    _validateConfig(entry.config);
    entry.savedAtMs = prefs->getInt(_cacheMetaKey(url));
    return entry;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace kivo
