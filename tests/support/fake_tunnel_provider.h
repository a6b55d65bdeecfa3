#pragma once
// An in-memory packet-tunnel provider for tests of the network-extension stand-in: it echoes
// every message, records what the runtime asked of it, and can be told to fail or hold its start.

#include <QByteArray>
#include <QList>
#include <QVariantMap>
#include <memory>
#include <optional>

#include "platform/netext/tunnel_provider.h"

namespace kivo {

class FakeTunnelProvider final : public TunnelProvider {
 public:
  // Shared by every provider one factory makes, so a test steers and reads them all.
  struct State {
    // Steering.
    std::optional<PlatformError> startError;  // written as the last error, then the start fails
    bool holdStart = false;                   // the start waits in `heldStart`
    // Journal.
    int starts = 0;
    QVariantMap providerConfiguration;  // of the newest start
    QList<TunnelStopReason> stopReasons;
    QList<QByteArray> messages;
    QList<PlatformError> lastErrors;  // every last error it wrote, in order
    StartCompletion heldStart;
    std::shared_ptr<TunnelProviderContext> context;  // of the newest provider
  };

  static TunnelProviderFactory factory(std::shared_ptr<State> state) {
    return [state](std::shared_ptr<TunnelProviderContext> context) {
      state->context = std::move(context);
      return std::make_unique<FakeTunnelProvider>(state);
    };
  }

  explicit FakeTunnelProvider(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void startTunnel(const QVariantMap&, const TunnelProviderProtocol& protocol,
                   StartCompletion completion) override {
    ++state_->starts;
    state_->providerConfiguration = protocol.providerConfiguration;
    if (state_->startError) {
      recordFailure(*state_->startError);
      completion(state_->startError);
    } else if (state_->holdStart) {
      state_->heldStart = std::move(completion);
    } else {
      completion(std::nullopt);
    }
  }

  void stopTunnel(TunnelStopReason reason, StopCompletion completion) override {
    state_->stopReasons.append(reason);
    completion();
  }

  void handleAppMessage(const QByteArray& message, MessageCompletion completion) override {
    state_->messages.append(message);
    completion(message);
  }

  void recordFailure(const PlatformError& error) override { state_->lastErrors.append(error); }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kivo
