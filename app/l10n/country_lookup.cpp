#include <QHashFunctions>
#include <algorithm>
#include <vector>

#include "app/l10n/country_names.h"

namespace kivo {

namespace {

// One spelling of a country: the hash of its lower-cased text, its entry and the text itself.
struct Spelling {
  size_t hash;
  const CountryNameEntry* entry;
  const char* text;
};

size_t hashOf(const QString& lowered) { return qHash(lowered, size_t(0)); }

// Every spelling, ordered by the hash of its lower-cased text; built once. The index keeps
// hashes and pointers into the static table rather than a lower-cased copy of every spelling,
// which held some 60 KiB for the rest of the session to look up the few names on screen.
const std::vector<Spelling>& spellings() {
  static const std::vector<Spelling> index = [] {
    std::vector<Spelling> result;
    for (const CountryNameEntry& entry : countryNameTable()) {
      const auto add = [&](const char* text) {
        result.push_back({hashOf(QString::fromUtf8(text).toLower()), &entry, text});
      };
      add(entry.english);
      add(entry.russian);
      for (const char* other : entry.otherEnglish) add(other);
    }
    // Stable: spellings of one hash stay in table order, so a spelling two entries share goes to
    // the later one, as it always has.
    std::stable_sort(result.begin(), result.end(),
                     [](const Spelling& a, const Spelling& b) { return a.hash < b.hash; });
    result.shrink_to_fit();
    return result;
  }();
  return index;
}

const CountryNameEntry* find(const QString& name) {
  const QString key = name.trimmed().toLower();
  const std::vector<Spelling>& index = spellings();
  const auto [first, last] =
      std::equal_range(index.begin(), index.end(), Spelling{hashOf(key), nullptr, nullptr},
                       [](const Spelling& a, const Spelling& b) { return a.hash < b.hash; });
  const CountryNameEntry* found = nullptr;
  for (auto it = first; it != last; ++it) {
    if (QString::fromUtf8(it->text).toLower() == key) found = it->entry;
  }
  return found;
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
