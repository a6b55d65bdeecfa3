/*
 * Turns raw model strings and flags into interface text through the AppLocalizations accessors.
 * Most functions lower-case their input once and test it against fixed lower-case spellings. The
 * first match returns the localized text, and anything unmatched falls through to a neutral text
 * or to the caller's original string. countryName runs before the country-table lookups, and
 * serverCountryLine combines countryName and serverName, so both must localize a place the same
 * way for duplicate lines to be dropped.
 */
#include "app/l10n/display_strings.h"

#include <QHash>
#include <QRegularExpression>
#include <initializer_list>

#include "app/l10n/country_names.h"

namespace kivo {
namespace {

// Substring test, case-sensitive, so callers pass already lower-cased text. An empty needle list
// yields false.
bool containsAny(const QString& text, std::initializer_list<QLatin1String> needles) {
  for (QLatin1String needle : needles) {
    if (text.contains(needle)) return true;
  }
  return false;
}

// Whole-string equality, not substring: "new york city" does not match "new york".
// QString::toLower also lowers Cyrillic, so "Амстердам" becomes "амстердам" and matches.
bool isOneOf(const QString& text, std::initializer_list<const char*> spellings) {
  for (const char* spelling : spellings) {
    if (text == QString::fromUtf8(spelling)) return true;
  }
  return false;
}

}  // namespace

QString displayError(const AppLocalizations& strings, const QString& rawError,
                     ErrorContext context) {
  // Lowered once here, so every needle below must be written in lower case.
  const QString text = rawError.toLower();
  // First match wins; certificate failures are checked before the generic network words because
  // TLS errors often also mention the socket.
  if (containsAny(text, {QLatin1String("invalid activation"), QLatin1String("invalid invite")})) {
    return strings.errorInvalidActivation();
  }
  // Any text containing "expired" lands here, including one that also mentions a certificate,
  // because this check runs before the TLS one.
  if (text.contains(QLatin1String("expired"))) return strings.errorActivationExpired();
  if (text.contains(QLatin1String("account is disabled"))) return strings.errorAccountDisabled();
  if (containsAny(text, {QLatin1String("tls"), QLatin1String("certificate")})) {
    return strings.errorCertificate();
  }
  // The model's own notice reads "Previous VPN session ended. Please reconnect.", which the
  // shorter phrase alone would miss.
  if (containsAny(text, {QLatin1String("previous session ended"),
                         QLatin1String("previous vpn session ended")})) {
    return strings.errorPreviousSessionEnded();
  }
  // "timed out" and "timeout" are listed separately because neither contains the other.
  if (containsAny(text, {QLatin1String("socket"), QLatin1String("timed out"),
                         QLatin1String("timeout"), QLatin1String("network is unreachable")})) {
    return strings.errorNoConnection();
  }
  // Only an unmatched text depends on the context. For example, "connection refused" gives
  // errorActivateFailed during activation and errorConnectFailed otherwise.
  return context == ErrorContext::activation ? strings.errorActivateFailed()
                                             : strings.errorConnectFailed();
}

QString networkName(const AppLocalizations& strings, const QString& type) {
  const QString key = type.toLower();
  // Wi-Fi and Ethernet read the same in both languages, so they are literals rather than table
  // texts.
  if (key == QLatin1String("wifi")) return QStringLiteral("Wi-Fi");
  if (key == QLatin1String("cellular") || key == QLatin1String("mobile")) {
    return strings.networkCellular();
  }
  if (key == QLatin1String("ethernet")) return QStringLiteral("Ethernet");
  if (key == QLatin1String("none")) return strings.networkNone();
  return strings.networkUnknown();
}

QString locationName(const AppLocalizations& strings, const QString& name) {
  const QString key = name.toLower();
  if (isOneOf(key, {"amsterdam", "амстердам"})) return strings.locationAmsterdam();
  if (isOneOf(key, {"new york", "нью-йорк"})) return strings.locationNewYork();
  if (isOneOf(key, {"stockholm", "стокгольм"})) return strings.locationStockholm();
  if (isOneOf(key, {"israel", "израиль", "tel aviv", "тель-авив"})) {
    return strings.locationIsrael();
  }
  // Returns the caller's original text, not the lowered key, so an unknown name keeps its casing.
  return name;
}

// The four product countries are checked first so the product's own spellings, such as "usa",
// resolve to its chosen texts. All other countries go to the ISO table, which does its own
// trimming and lower-casing.
QString countryName(const AppLocalizations& strings, const QString& country) {
  const QString key = country.toLower();
  if (isOneOf(key, {"netherlands", "нидерланды"})) return strings.countryNetherlands();
  if (isOneOf(key, {"united states", "usa", "сша"})) return strings.countryUnitedStates();
  if (isOneOf(key, {"sweden", "швеция"})) return strings.countrySweden();
  if (isOneOf(key, {"israel", "израиль"})) return strings.countryIsrael();
  // Every other country the standard lists, in the interface's language.
  const std::optional<QString> named =
      isRussian(strings) ? russianCountryName(country) : englishCountryName(country);
  // A name absent from both lists comes back exactly as given.
  return named.value_or(country);
}

QString serverName(const AppLocalizations& strings, const ServerNames& server) {
  // This reads localeName directly. An empty nameRu falls back to the localized English name.
  if (strings.localeName() == QLatin1String("ru") && !server.nameRu.isEmpty()) {
    return server.nameRu;
  }
  return locationName(strings, server.name);
}

std::optional<QString> serverCountryLine(const AppLocalizations& strings,
                                         const ServerNames& server) {
  const QString country = countryName(strings, server.country);
  if (country.isEmpty()) return std::nullopt;
  // Both sides are localized before comparing. For a server named "Israel" in country "Israel",
  // the Russian interface gives "Израиль" for both, so no country line is shown.
  if (country.compare(serverName(strings, server), Qt::CaseInsensitive) == 0) return std::nullopt;
  return country;
}

QString speedText(const AppLocalizations& strings, const QString& speed) {
  if (!isRussian(strings)) return speed;
  // Anchored, with optional surrounding spaces. It accepts an integer or decimal with a dot or
  // comma, then one listed unit and "/s". "1.5 MB/s" matches, while "12 Mbps" does not and comes
  // back unchanged. The static means the regex is compiled only once.
  static const QRegularExpression pattern(QRegularExpression::anchoredPattern(
      QStringLiteral("\\s*([0-9]+(?:[.,][0-9]+)?)\\s*(B|KB|kB|KiB|MB|MiB|GB|GiB|TB|TiB)/s\\s*")));
  const QRegularExpressionMatch match = pattern.match(speed);
  if (!match.hasMatch()) return speed;
  static const QHash<QString, QString> units = {
      {QStringLiteral("B"), QStringLiteral("Б")},   {QStringLiteral("KB"), QStringLiteral("КБ")},
      {QStringLiteral("kB"), QStringLiteral("КБ")}, {QStringLiteral("KiB"), QStringLiteral("КиБ")},
      {QStringLiteral("MB"), QStringLiteral("МБ")}, {QStringLiteral("MiB"), QStringLiteral("МиБ")},
      {QStringLiteral("GB"), QStringLiteral("ГБ")}, {QStringLiteral("GiB"), QStringLiteral("ГиБ")},
      {QStringLiteral("TB"), QStringLiteral("ТБ")}, {QStringLiteral("TiB"), QStringLiteral("ТиБ")}};
  QString number = match.captured(1);
  // The Russian decimal separator is the comma, so "1.5" becomes "1,5".
  number.replace(QLatin1Char('.'), QLatin1Char(','));
  // The regex admits only units that are keys of the hash, so the lookup always finds a
  // translation.
  return number + QLatin1Char(' ') + units.value(match.captured(2)) + QStringLiteral("/с");
}

// Exact, case-sensitive comparison; these titles are not localized.
QString methodName(const QString& method) {
  if (method == QLatin1String("direct")) return QStringLiteral("VLESS Reality");
  if (method == QLatin1String("xhttp")) return QStringLiteral("XHTTP (Xray)");
  return method;
}

QString protectionBlockedStatus(const AppLocalizations& strings, const BlockedState& state) {
  // A down route takes precedence over serverUnreachable: when routeDown is set, the unreachable
  // flag is ignored.
  if (state.routeDown) {
    return state.bypassOn ? strings.blockedRouteDownBypassOn() : strings.blockedRouteDown();
  }
  return state.serverUnreachable ? strings.blockedServerUnreachable() : strings.blockedInternet();
}

}  // namespace kivo
