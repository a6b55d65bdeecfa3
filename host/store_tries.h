#pragma once
// The store calls of the tunnel sequences that must land. The system's preference store often
// fails a write or a load once and takes the next one: such a call is tried again here, and
// nowhere else, up to kStoreTries times in all. What still fails after that is left to the
// reconcile, which runs its whole pass again later.

#include <functional>
#include <memory>
#include <optional>

#include "platform/netext/vpn_system.h"

namespace kivo {

inline constexpr int kStoreTries = 3;

// Told of each failed try, with the tries left after it (0 after the last); answers whether the
// call is still wanted. A call no longer wanted ends at once with that failure.
using StoreFailure = std::function<bool(const PlatformError& error, int triesLeft)>;

// Saves the profile, up to `tries` times. `prepare` (may be empty) runs before each try and writes
// what the try saves: a status read may have reloaded the stored settings into the shared profile
// object meanwhile. `done` gets the last outcome, once.
void saveTrying(const std::shared_ptr<TunnelProviderManager>& profile,
                std::function<void()> prepare, StoreFailure failed, VpnCompletion done,
                int tries = kStoreTries);

// Loads every profile, up to `tries` times; `done` gets the last outcome, once.
void loadAllTrying(VpnSystem& system, StoreFailure failed, VpnLoadCompletion done,
                   int tries = kStoreTries);

}  // namespace kivo
