/*
 * Start-up loads of the stored server and connection method into the selection, plus the reset of
 * the method to its default.
 */
#include "app/state/model/selection.h"

#include "app/state/catalog/connection_methods.h"
#include "app/state/catalog/server_catalog.h"
#include "engine/plugins/preferences_store.h"

namespace kivo {

catalog::SelectionRead Selection::loadServer(const PreferencesStore& prefs) {
  // The catalog helper trims the value and picks the fallback. Only its server id is kept here;
  // the whole read goes back to the caller.
  catalog::SelectionRead read = catalog::_storedSelectedServerId(prefs);
  selectedServerId_ = read.serverId;
  return read;
}

QString Selection::loadMethod(const PreferencesStore& prefs, const QStringList& availableMethods) {
  const QString stored =
      prefs.getString(catalog::kBypassMethodKey).value_or(catalog::kDirectMethod);
  bypassMethod_ = catalog::_bypassMethodFor(stored, availableMethods);
  // Returns the raw stored value rather than the one applied, so the caller can compare the two.
  return stored;
}

void Selection::resetMethodToDefault() { bypassMethod_ = catalog::kDirectMethod; }

}  // namespace kivo
