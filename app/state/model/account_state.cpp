/*
 * Loads the stored user name, empty when none is stored, and marks the account loaded.
 */
#include "app/state/model/account_state.h"

#include "engine/plugins/preferences_store.h"

namespace kivo {

void AccountState::loadUserName(const PreferencesStore& prefs) {
  userName_ = prefs.getString(QStringLiteral("user_name")).value_or(QString());
  loaded_ = true;
}

}  // namespace kivo
