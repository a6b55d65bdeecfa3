// The preferences store's health as the screens read it: kept apart from the model's flows, which
// never look at it.

#include "app/state/vpn_state.h"
#include "engine/plugins/preferences_store.h"

namespace kivo {

StoreHealth VpnState::preferencesHealth() const {
  return _prefs ? _prefs->health() : StoreHealth{};
}

}  // namespace kivo
