/*
 * Maps a bundle id to its mode by exact, case-sensitive comparison, and any other id gives an
 * empty string.
 */
#include "providers/provider_ids.h"

namespace kivo::providers {

QString modeForBundleId(const QString& bundleId) {
  if (bundleId == kSingboxBundleId) return QStringLiteral("singbox");
  if (bundleId == kXhttpBundleId) return QStringLiteral("xhttp");
  return {};
}

}  // namespace kivo::providers
