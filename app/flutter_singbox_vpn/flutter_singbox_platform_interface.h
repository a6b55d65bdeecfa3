#pragma once
// The interface of the flutter_singbox_vpn plug-in package: the host's status, traffic and log
// event streams as the library receives them. Its one implementation talks to the host over the
// event channels (MethodChannelFlutterSingbox).

#include <QVariantMap>

#include "engine/async/stream.h"

namespace kivo {

class BinaryMessenger;

class FlutterSingboxPlatform {
 public:
  virtual ~FlutterSingboxPlatform() = default;
  FlutterSingboxPlatform(const FlutterSingboxPlatform&) = delete;
  FlutterSingboxPlatform& operator=(const FlutterSingboxPlatform&) = delete;

  // The platform object that serves `messenger` (the library's end of the channels): made as a
  // MethodChannelFlutterSingbox on first use and kept for the life of the process, so its
  // streams listen to the host from then on. Main thread only.
  static FlutterSingboxPlatform& instance(BinaryMessenger& messenger);

  virtual BroadcastStream<QVariantMap> onStatusChanged() const = 0;
  virtual BroadcastStream<QVariantMap> onTrafficUpdate() const = 0;
  virtual BroadcastStream<QVariantMap> onLogMessage() const = 0;

 protected:
  // Only a class derived from this interface can become the instance: the type system does the
  // job of a registered verification token.
  FlutterSingboxPlatform() = default;

  // Whether this object still listens on `messenger`. A messenger that was destroyed and
  // replaced by a new one at the same address is not served by the old object.
  virtual bool serves(BinaryMessenger& messenger) const = 0;
};

}  // namespace kivo
