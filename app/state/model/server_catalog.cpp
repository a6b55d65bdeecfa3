/*
 * Fills the offered connection methods from the preferences, or resets them to direct and xhttp.
 */
#include "app/state/model/server_catalog.h"

#include "app/state/catalog/connection_methods.h"

namespace kivo {

void ServerCatalog::loadMethods(const PreferencesStore& prefs) {
  availableMethods_ = catalog::_storedAvailableMethods(prefs);
}

void ServerCatalog::resetMethods() {
  availableMethods_ = QStringList{catalog::kDirectMethod, catalog::kXhttpMethod};
}

}  // namespace kivo
