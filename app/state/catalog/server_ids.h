#pragma once
// Server ids and what follows from an id alone: the one trimming every id goes through, retired
// ids, and the display name, country and flag of a server known only by its id.

#include <QString>
#include <QStringView>
#include <string>
#include <string_view>

namespace kivo::catalog {

// The server the selection falls back to.
inline constexpr std::string_view kFallbackServerId = "nl-amsterdam";

// An id as the catalog, the selection and the advertised xhttp tags all use it: without leading
// or trailing spaces, tabs or line breaks (the same trimming as the engine configuration's).
std::string _normalizeServerId(std::string_view id);
QString _normalizeServerId(const QString& id);

// Old transports ("-grpc" at the end) and relays ("relay-" at the start) are no longer offered:
// they never enter the catalog and are never chosen as a fallback. The id is trimmed first.
bool _isRetiredServerTag(std::string_view id);
bool _isRetiredServerTag(QStringView id);

// The display name of a server known only by its id: a fixed name for a few ids, else the parts
// after the country prefix, each capitalised, joined by spaces ("jp-tokyo" gives "Tokyo"); an id
// without "-" is its own name.
QString _formatServerName(const QString& id);

// The country and flag by the id's prefix (the text before the first "-", lower-cased); an
// unknown prefix gives the id itself as country and a globe as flag.
QString _serverCountry(const QString& id);
QString _serverFlag(const QString& id);

// A display name without a trailing "(VLESS)" marker: trimmed, marker removed, trimmed again.
// When nothing is left, `ifEmpty` (the caller decides what a bare marker keeps).
QString _stripVlessMarker(const QString& name, const QString& ifEmpty);

}  // namespace kivo::catalog
