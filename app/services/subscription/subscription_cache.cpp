/*
 * Keeps one copy of a subscription document per URL in the preferences store, under keys that end
 * in the URL's URL-safe Base64 form. Saving issues the text write and the time write before
 * awaiting either, then reports whether both succeeded. Loading is split in two: _readCacheText
 * fetches the raw text and time from the store, and _checkCacheEntry parses and validates them
 * again without touching the store. The helpers turn a copy's age into the warning text shown when
 * a cached copy stands in for a live one.
 */
#include "app/services/subscription/subscription_cache.h"

#include <optional>

#include "app/services/subscription/subscription_validation.h"
#include "engine/json/json_parse.h"
#include "engine/plugins/preferences_store.h"

namespace kivo {

namespace {

// The UTF-8 bytes of the URL in URL-safe Base64, so the key holds only letters, digits, '-', '_'
// and '=' padding.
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

// For example, 7,500,000 ms is 7500 s, which is 125 min, which is 2 h with 125 % 60 = 5 min left,
// giving "2h 5m". Likewise 59,999 ms gives 59 s and 0 min, so "59s".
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
  // With no save time there is no age to show, so the warning leaves it out.
  if (!savedAtMs) return QStringLiteral("Using cached config — live endpoint unavailable");
  return QStringLiteral("Using cached config (") + _formatCacheAge(nowMs - *savedAtMs) +
         QStringLiteral(") — live endpoint unavailable");
}

QCoro::Task<bool> _saveCache(std::shared_ptr<PreferencesStore> prefs, QString url, QString text,
                             qint64 nowMs) {
  if (!prefs) co_return false;
  // Both are issued before either is awaited, so that a store that gathers the writes of one
  // turn writes the document and its time as one file; the task ends once that file holds them.
  std::optional<QCoro::Task<bool>> document;
  std::optional<QCoro::Task<bool>> savedAt;
  bool stored = true;
  // If issuing a write throws, the save is marked failed, but any write already issued is still
  // awaited below.
  try {
    document.emplace(prefs->setString(_cacheKey(url), text));
    savedAt.emplace(prefs->setInt(_cacheMetaKey(url), nowMs));
  } catch (...) {
    stored = false;
  }
  // Awaits the writes in order. A false answer or an exception marks the save failed without
  // skipping the other write.
  for (std::optional<QCoro::Task<bool>>* write : {&document, &savedAt}) {
    if (!*write) continue;
    try {
      if (!co_await **write) stored = false;
    } catch (...) {
      stored = false;
    }
  }
  co_return stored;
}

std::optional<StoredCacheText> _readCacheText(const PreferencesStore* prefs, const QString& url) {
  if (!prefs) return std::nullopt;
  try {
    std::optional<QString> text = prefs->getString(_cacheKey(url));
    // An empty text counts as no copy at all.
    if (!text || text->isEmpty()) return std::nullopt;
    // The time key may be missing, in which case the copy keeps its text with no save time.
    return StoredCacheText{std::move(*text), prefs->getInt(_cacheMetaKey(url))};
  } catch (...) {
    // A value of another type under either key: no usable copy.
    return std::nullopt;
  }
}

std::optional<CachedConfigEntry> _checkCacheEntry(const StoredCacheText& stored) {
  try {
    CachedConfigEntry entry;
    entry.config = parseJson(stored.text.toUtf8(), QStringLiteral("Stored subscription config"));
    // A copy must still be a JSON object and pass _validateConfig. Any parse or validation
    // exception makes it unusable.
    if (!entry.config.is_object()) return std::nullopt;
    _validateConfig(entry.config);
    entry.savedAtMs = stored.savedAtMs;
    return entry;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<CachedConfigEntry> _loadCacheEntry(const PreferencesStore* prefs,
                                                 const QString& url) {
  const std::optional<StoredCacheText> stored = _readCacheText(prefs, url);
  if (!stored) return std::nullopt;
  return _checkCacheEntry(*stored);
}

}  // namespace kivo
