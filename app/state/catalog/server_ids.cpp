/*
 * Works out what a server's id alone says about it, using two static tables. One maps an id's
 * lower-cased prefix to a country and flag, the other maps a few whole ids to fixed names. Both id
 * normalisation and the retired-tag check go through the engine configuration's trimming. The
 * QString overloads convert to std::string and call the std::string_view versions, so both
 * spellings give the same answer.
 */
#include "app/state/catalog/server_ids.h"

#include <QRegularExpression>
#include <QStringList>
#include <array>

#include "app/state/engine_config/json_access.h"

namespace kivo::catalog {

namespace {

struct CountryEntry {
  const char16_t* prefix;
  const char16_t* country;
  const char16_t* flag;
};

// Looked up by `countryOf` through a linear scan; a prefix absent here makes `_serverCountry`
// return the id and `_serverFlag` return a globe.
constexpr std::array<CountryEntry, 9> kCountries{{
    {u"nl", u"Netherlands", u"🇳🇱"},
    {u"il", u"Israel", u"🇮🇱"},
    {u"us", u"United States", u"🇺🇸"},
    {u"de", u"Germany", u"🇩🇪"},
    {u"gb", u"United Kingdom", u"🇬🇧"},
    {u"fr", u"France", u"🇫🇷"},
    {u"jp", u"Japan", u"🇯🇵"},
    {u"sg", u"Singapore", u"🇸🇬"},
    {u"ca", u"Canada", u"🇨🇦"},
}};

struct FixedName {
  const char16_t* id;
  const char16_t* name;
};

// Compared against the whole id with exact case, before any splitting, so "us-newyork-xhttp" does
// not become "Newyork Xhttp".
constexpr std::array<FixedName, 4> kFixedNames{{
    {u"nl-amsterdam", u"Amsterdam"},
    {u"il-telaviv", u"Israel"},
    {u"us-newyork", u"New York"},
    {u"us-newyork-xhttp", u"New York (XHTTP)"},
}};

const CountryEntry* countryOf(const QString& id) {
  // `section` gives the whole id when there is no "-", so "NL" and "nl-amsterdam" both match the
  // "nl" entry.
  const QString prefix = id.section(u'-', 0, 0).toLower();
  for (const auto& entry : kCountries) {
    if (prefix == QStringView(entry.prefix)) return &entry;
  }
  return nullptr;
}

// The first character (a whole code point) upper-cased, the rest unchanged.
QString capitalised(const QString& part) {
  if (part.isEmpty()) return part;
  // A leading high surrogate means the first code point spans two UTF-16 units, so both are
  // upper-cased together; a lone surrogate of length 1 takes one unit.
  const qsizetype first = part.at(0).isHighSurrogate() && part.size() > 1 ? 2 : 1;
  return part.left(first).toUpper() + part.mid(first);
}

}  // namespace

std::string _normalizeServerId(std::string_view id) { return engine_config::detail::trimmed(id); }

QString _normalizeServerId(const QString& id) {
  return QString::fromStdString(_normalizeServerId(id.toStdString()));
}

bool _isRetiredServerTag(std::string_view id) {
  const std::string trimmed = _normalizeServerId(id);
  // Trimming first means " relay-de " is retired, while "de-relay" is not because only the start
  // is checked.
  return trimmed.ends_with("-grpc") || trimmed.starts_with("relay-");
}

bool _isRetiredServerTag(QStringView id) {
  return _isRetiredServerTag(id.toString().toStdString());
}

QString _formatServerName(const QString& id) {
  for (const auto& fixed : kFixedNames) {
    if (id == QStringView(fixed.id)) return QString::fromUtf16(fixed.name);
  }
  QStringList parts = id.split(u'-');
  // An id with no "-" splits into one part and is returned unchanged.
  if (parts.size() < 2) return id;
  // Drops the country prefix: "jp-tokyo-2" gives ["tokyo", "2"], which becomes "Tokyo 2".
  parts.removeFirst();
  for (QString& part : parts) part = capitalised(part);
  return parts.join(u' ');
}

QString _serverCountry(const QString& id) {
  const CountryEntry* entry = countryOf(id);
  return entry != nullptr ? QString::fromUtf16(entry->country) : id;
}

QString _serverFlag(const QString& id) {
  const CountryEntry* entry = countryOf(id);
  return entry != nullptr ? QString::fromUtf16(entry->flag) : QStringLiteral("🌐");
}

QString _stripVlessMarker(const QString& name, const QString& ifEmpty) {
  // Static, so the expression is compiled once; the Unicode option lets `\s` match non-ASCII
  // spaces before the marker.
  static const QRegularExpression marker(QStringLiteral("\\s*\\(VLESS\\)\\s*$"),
                                         QRegularExpression::UseUnicodePropertiesOption);
  // Most names carry no marker: the expression runs only for those that may.
  const QString trimmed = name.trimmed();
  if (!trimmed.contains(u"(VLESS)")) return trimmed.isEmpty() ? ifEmpty : trimmed;
  // The expression is anchored at the end, so "A (VLESS) B" keeps its marker; "Tokyo (VLESS)"
  // gives "Tokyo", and "(VLESS)" alone gives "" and so `ifEmpty`.
  const QString cleaned = QString(trimmed).remove(marker).trimmed();
  return cleaned.isEmpty() ? ifEmpty : cleaned;
}

}  // namespace kivo::catalog
