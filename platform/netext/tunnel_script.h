#pragma once
// How a simulated tunnel behaves: the time each step takes and the faults tests ask for.

#include <QtGlobal>
#include <optional>

#include "engine/errors.h"
#include "platform/netext/vpn_configuration.h"

namespace kivo {

struct TunnelTimings {
  qint64 connectingMs = 20;     // from the start request until the provider is asked to start
  qint64 disconnectingMs = 20;  // how long the tunnel reports disconnecting
  qint64 reassertingMs = 20;    // a network change: reasserting until connected again
  qint64 onDemandDelayMs = 50;  // before on-demand brings a down tunnel back
  qint64 replyDelayMs = 0;      // a provider reply on its way back
  // The system gives up a connect attempt that has not connected by then (0: never), as the
  // platform does; the tunnel goes down and on-demand may try again.
  qint64 connectTimeoutMs = 0;
  // The system ends a provider that does not finish its stop by then (0: never).
  qint64 disconnectTimeoutMs = 0;
};

enum class TunnelFault {
  None,
  NeverConnects,         // stays connecting; the provider is never started
  FailsToStart,          // the start ends with `failure`, written as the provider's last error
  DropsAfterConnecting,  // `dropAfterMs` after connecting the tunnel ends with `failure`
  StuckDisconnecting,    // a stop never reaches disconnected
  RefusesStart,          // the start request itself fails at once with `failure`
};

enum class ReplyFault {
  None,
  Late,       // the provider's reply arrives `lateReplyMs` after it was given
  Empty,      // a reply of no bytes
  Malformed,  // bytes that are not JSON
  Missing,    // no reply at all
};

struct TunnelScript {
  TunnelTimings timings;
  TunnelFault fault = TunnelFault::None;
  // The error of FailsToStart and DropsAfterConnecting (a drop without one records no error).
  std::optional<PlatformError> failure =
      vpnError(VpnErrorCode::ConnectionFailed, QStringLiteral("The VPN connection failed."));
  qint64 dropAfterMs = 50;
  ReplyFault replyFault = ReplyFault::None;
  qint64 lateReplyMs = 25'000;
};

}  // namespace kivo
