#pragma once
// The packet-tunnel provider interface the network-extension stand-in runs, and the registry in
// which provider stand-ins make themselves known by bundle identifier.

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "engine/errors.h"
#include "platform/netext/vpn_configuration.h"

namespace kivo {

class Scheduler;

enum class TunnelStopReason {
  UserInitiated,         // the application asked for the stop
  ProviderFailed,        // the provider ended its own tunnel, or a scripted drop
  Superseded,            // another profile's tunnel started
  ConfigurationRemoved,  // the profile was removed while its tunnel ran
  SystemSleep,           // the machine went to sleep
};

// What a running provider can tell the system. Safe to call from any thread; calls made after the
// tunnel ended are ignored.
class TunnelProviderContext {
 public:
  virtual ~TunnelProviderContext() = default;
  virtual QString bundleIdentifier() const = 0;
  virtual Scheduler& scheduler() const = 0;
  // The network under the tunnel changed: true while the provider re-establishes the tunnel (the
  // system reports reasserting), false once it carries traffic again (connected).
  virtual void setReasserting(bool reasserting) = 0;
  // The provider ends its own tunnel; `error` becomes the connection's last disconnect error.
  virtual void cancelTunnel(std::optional<PlatformError> error) = 0;
};

// One running tunnel of a provider. Its completions may be called from any thread, each once;
// the runtime moves them to the main loop and ignores those that arrive after the tunnel ended.
class TunnelProvider {
 public:
  using StartCompletion = std::function<void(std::optional<PlatformError> error)>;
  using StopCompletion = std::function<void()>;
  using MessageCompletion = std::function<void(std::optional<QByteArray> reply)>;

  virtual ~TunnelProvider() = default;

  // `protocol` is the saved profile's protocol as it was when the tunnel started (its provider
  // configuration among it); later saves do not reach a running tunnel. A provider that fails
  // writes its last error before it calls the completion with the error.
  virtual void startTunnel(const QVariantMap& options, const TunnelProviderProtocol& protocol,
                           StartCompletion completion) = 0;
  virtual void stopTunnel(TunnelStopReason reason, StopCompletion completion) = 0;
  // No reply: the completion receives none.
  virtual void handleAppMessage(const QByteArray& message, MessageCompletion completion) = 0;
  // A scripted fault is about to end this tunnel with `error`: the provider records it as its
  // last error, exactly as it would a failure of its own, before the status moves on.
  virtual void recordFailure(const PlatformError& error) { Q_UNUSED(error); }
};

using TunnelProviderFactory =
    std::function<std::unique_ptr<TunnelProvider>(std::shared_ptr<TunnelProviderContext>)>;

// Factories of provider stand-ins by bundle identifier. Thread-safe.
class TunnelProviderRegistry {
 public:
  // The registry the process-wide network extension uses.
  static TunnelProviderRegistry& shared();

  // Replaces an earlier factory of the same bundle identifier.
  void registerFactory(const QString& bundleId, TunnelProviderFactory factory);
  void unregisterFactory(const QString& bundleId);
  // A new provider, or none when no factory is registered for the bundle identifier.
  std::unique_ptr<TunnelProvider> create(const QString& bundleId,
                                         std::shared_ptr<TunnelProviderContext> context) const;

 private:
  mutable std::mutex mutex_;
  QHash<QString, TunnelProviderFactory> factories_;
};

}  // namespace kivo
