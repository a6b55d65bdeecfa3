#pragma once
// The answer of an update check ("Check again" on the update screen): whether a fresh
// subscription came from the network, and whether an update is still required afterwards.

namespace kivo {

struct AppUpdateCheckResult {
  bool success = false;
  bool stillRequired = false;

  bool operator==(const AppUpdateCheckResult&) const = default;
};

}  // namespace kivo
