#pragma once
// Identifiers of the two packet-tunnel providers the network-extension stand-in can run.

#include <QString>

namespace kivo::providers {

inline const QString kSingboxBundleId = QStringLiteral("is.kivonet.vpn.VPNExtension");
inline const QString kXhttpBundleId = QStringLiteral("is.kivonet.vpn.XHTTPVPNExtension");

// "singbox" or "xhttp" for a known bundle id, empty otherwise.
QString modeForBundleId(const QString& bundleId);

}  // namespace kivo::providers
