#pragma once
// The last good subscription document of every subscription URL, kept in the preferences: the
// document's JSON text under "cached_sub_config_" and its save time under
// "cached_sub_config_meta_", each followed by the URL in URL-safe Base64.

#include <QCoro/QCoroTask>
#include <QString>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

namespace kivo {

class PreferencesStore;

// One stored copy. (Named without the leading underscore of its siblings: an underscore followed
// by a capital letter is reserved in C++.)
struct CachedConfigEntry {
  nlohmann::ordered_json config;
  std::optional<qint64> savedAtMs;  // ms since the epoch; none when the time key is missing
};

QString _cacheKey(const QString& url);
QString _cacheMetaKey(const QString& url);

// "45s", "59m", "2h 5m": the time since a save, truncated at each unit.
QString _formatCacheAge(qint64 elapsedMs);
// The "_warning" of a stored copy handed out instead of a live one.
QString _cachedConfigWarning(std::optional<qint64> savedAtMs, qint64 nowMs);

// Stores the document's JSON text and then `nowMs`, both issued before either is awaited, and
// ends once the file holds them. Answers false when either write failed (or the store keeps its
// values in memory only); it never throws: a copy that cannot be stored is a missed fallback, not
// a failed fetch.
QCoro::Task<bool> _saveCache(std::shared_ptr<PreferencesStore> prefs, QString url, QString text,
                             qint64 nowMs);

// A stored copy as read, not yet decoded.
struct StoredCacheText {
  QString text;
  std::optional<qint64> savedAtMs;
};
// The stored copy's text; none when absent, empty or stored as another type.
std::optional<StoredCacheText> _readCacheText(const PreferencesStore* prefs, const QString& url);
// The stored copy decoded and checked again; none when unreadable or failing the checks. Touches
// nothing but its argument, so it can run on any thread.
std::optional<CachedConfigEntry> _checkCacheEntry(const StoredCacheText& stored);
// Both of the above.
std::optional<CachedConfigEntry> _loadCacheEntry(const PreferencesStore* prefs, const QString& url);

}  // namespace kivo
