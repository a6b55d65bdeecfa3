#pragma once
// Every country's name in English and in Russian, from the ISO 3166-1 list and its Russian
// translation (Debian's iso-codes). The table itself is generated: scripts/generate-country-names.

#include <QString>
#include <optional>
#include <vector>

namespace kivo {

struct CountryNameEntry {
  const char* code;     // ISO 3166-1 alpha-2
  const char* english;  // the common English name ("Germany", "South Korea")
  const char* russian;  // the common Russian name ("Германия", "Южная Корея")
  // Further English spellings of the standard ("Korea, Republic of", official names).
  std::vector<const char*> otherEnglish;
};

const std::vector<CountryNameEntry>& countryNameTable();

// The Russian name of a country given by any of its English spellings or its Russian name (any
// case, whole name only); none for anything else.
std::optional<QString> russianCountryName(const QString& name);
// The English name of a country given by its Russian name or any English spelling; none for
// anything else.
std::optional<QString> englishCountryName(const QString& name);

}  // namespace kivo
