/*
 * Hands each stream request to the platform object for the facade's messenger, which
 * FlutterSingboxPlatform::instance makes on first use and keeps listening.
 */
#include "app/flutter_singbox_vpn/flutter_singbox.h"

#include "app/flutter_singbox_vpn/flutter_singbox_platform_interface.h"

namespace kivo {

// Looked up on every call, so a messenger replaced at the same address gets a new listening
// object.
BroadcastStream<QVariantMap> FlutterSingbox::onStatusChanged() const {
  return FlutterSingboxPlatform::instance(*_messenger).onStatusChanged();
}

BroadcastStream<QVariantMap> FlutterSingbox::onTrafficUpdate() const {
  return FlutterSingboxPlatform::instance(*_messenger).onTrafficUpdate();
}

BroadcastStream<QVariantMap> FlutterSingbox::onLogMessage() const {
  return FlutterSingboxPlatform::instance(*_messenger).onLogMessage();
}

}  // namespace kivo
