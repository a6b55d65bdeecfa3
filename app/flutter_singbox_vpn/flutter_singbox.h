#pragma once
// The plug-in package's facade: the host's status, traffic and log event streams of the platform
// object that serves the given messenger.

#include <QVariantMap>

#include "engine/async/stream.h"

namespace kivo {

class BinaryMessenger;

class FlutterSingbox {
 public:
  // The messenger (the library's end of the channels) must outlive the facade.
  explicit FlutterSingbox(BinaryMessenger& messenger) : _messenger(&messenger) {}

  BroadcastStream<QVariantMap> onStatusChanged() const;
  BroadcastStream<QVariantMap> onTrafficUpdate() const;
  BroadcastStream<QVariantMap> onLogMessage() const;

 private:
  BinaryMessenger* _messenger;
};

}  // namespace kivo
