#include "app/flutter_singbox_vpn/flutter_singbox_platform_interface.h"

#include <QHash>
#include <memory>

#include "app/flutter_singbox_vpn/flutter_singbox_method_channel.h"

namespace kivo {

FlutterSingboxPlatform& FlutterSingboxPlatform::instance(BinaryMessenger& messenger) {
  // One object per messenger: the product has one, tests make many. An entry whose messenger
  // is gone stays until its address is used again; only the entry of the live messenger asked
  // for is ever touched.
  static QHash<BinaryMessenger*, std::shared_ptr<FlutterSingboxPlatform>> instances;
  auto& slot = instances[&messenger];
  if (!slot || !slot->serves(messenger)) {
    slot = std::make_shared<MethodChannelFlutterSingbox>(messenger);
  }
  return *slot;
}

}  // namespace kivo
