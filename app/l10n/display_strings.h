#pragma once
// Turns model values (error texts, network types, server and country names, blocked-state flags)
// into text for the active interface language. All functions are pure and accept any input:
// unknown values fall through to a neutral result.

#include <QString>
#include <optional>

#include "app/l10n/app_localizations.h"

namespace kivo {

// Where an error text comes from; it only changes the fallback message.
enum class ErrorContext { connection, activation };

// A localized sentence for a raw error text, chosen by the words the text contains. The raw text
// itself is never returned: it may carry addresses or other internals.
QString displayError(const AppLocalizations& strings, const QString& rawError,
                     ErrorContext context = ErrorContext::connection);

// "wifi", "cellular"/"mobile", "ethernet", "none" (any case); anything else reads as unknown.
QString networkName(const AppLocalizations& strings, const QString& type);

// The localized form of a known location (English or Russian spelling, any case, whole name
// only); any other name unchanged.
QString locationName(const AppLocalizations& strings, const QString& name);

// The localized form of a country: the four the product names itself, then any country of the
// ISO 3166-1 list by its English or Russian name (any case, whole name only); anything else
// unchanged.
QString countryName(const AppLocalizations& strings, const QString& country);

// The fields of a server that its display name and country line read. The model's `Server`
// converts as ServerNames{server.name, server.nameRu, server.country}.
struct ServerNames {
  QString name;    // English display name
  QString nameRu;  // Russian display name, may be empty
  QString country;
};

// The Russian name in the Russian interface when the server has one; otherwise the localized
// form of the English name.
QString serverName(const AppLocalizations& strings, const ServerNames& server);

// The country line under a server's name, or nothing when it is empty or would only repeat the
// name (compared ignoring case).
std::optional<QString> serverCountryLine(const AppLocalizations& strings,
                                         const ServerNames& server);

// A speed as the providers write it ("0 B/s", "1.5 MB/s") in the interface's units ("1,5 МБ/с"
// in Russian); any other text unchanged.
QString speedText(const AppLocalizations& strings, const QString& speed);

// The title of a connection method ("direct", "xhttp"); the same in both languages, and any other
// method is returned unchanged.
QString methodName(const QString& method);

// What the status line says while the kill switch blocks traffic. Callers pass the model's
// `vpnRouteDown`, `anyBypassOn` and `blockProlonged`.
struct BlockedState {
  bool routeDown = false;          // the tunnel is connected but its route is down
  bool bypassOn = false;           // some traffic still goes around the VPN
  bool serverUnreachable = false;  // blocking has lasted long enough to blame the network
};
QString protectionBlockedStatus(const AppLocalizations& strings, const BlockedState& state);

}  // namespace kivo
