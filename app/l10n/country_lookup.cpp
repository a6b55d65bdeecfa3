#include <QHash>

#include "app/l10n/country_names.h"

namespace kivo {

namespace {

// Every spelling, lower-cased, to its table entry; built once.
const QHash<QString, const CountryNameEntry*>& spellings() {
  static const QHash<QString, const CountryNameEntry*> index = [] {
    QHash<QString, const CountryNameEntry*> result;
    for (const CountryNameEntry& entry : countryNameTable()) {
      result.insert(QString::fromUtf8(entry.english).toLower(), &entry);
      result.insert(QString::fromUtf8(entry.russian).toLower(), &entry);
      for (const char* other : entry.otherEnglish) {
        result.insert(QString::fromUtf8(other).toLower(), &entry);
      }
    }
    return result;
  }();
  return index;
}

const CountryNameEntry* find(const QString& name) {
  return spellings().value(name.trimmed().toLower(), nullptr);
}

}  // namespace

std::optional<QString> russianCountryName(const QString& name) {
  const CountryNameEntry* entry = find(name);
  if (!entry) return std::nullopt;
  return QString::fromUtf8(entry->russian);
}

std::optional<QString> englishCountryName(const QString& name) {
  const CountryNameEntry* entry = find(name);
  if (!entry) return std::nullopt;
  return QString::fromUtf8(entry->english);
}

}  // namespace kivo
