#pragma once
// The tunnel status codes of the host's vocabulary, as the connection model keeps them in
// `VpnState::statusCode` (an int, so the screens read it unchanged).

namespace kivo::tunnel_status {

enum Code : int { disconnected = 0, connecting = 1, connected = 2, disconnecting = 3 };

// Connected and not reasserting: the tunnel carries the user's traffic.
constexpr bool carriesTraffic(int code, bool reasserting) {
  return code == connected && !reasserting;
}

}  // namespace kivo::tunnel_status
