/*
 * Builds the screens that the rest of the app opens through factories, plus a keyed page whose
 * app-bar title follows the model's language. PlaceholderScreen takes its object name from the key
 * it is given. It sets its title once during construction and again on every model notification,
 * and it unsubscribes in its destructor. Each make function only constructs the matching screen
 * class, passing on the model and scheduler it receives.
 */
#include "app/screens/placeholder_screens.h"

#include <QLabel>
#include <QVBoxLayout>

#include "app/app.h"
#include "app/l10n/app_localizations.h"
#include "app/screens/activation_screen.h"
#include "app/screens/locations_screen.h"
#include "app/screens/settings_screen.h"
#include "app/screens/update_screens.h"
#include "app/state/vpn_state.h"
#include "app/widgets/card.h"
#include "app/widgets/theme.h"

namespace kivo {

PlaceholderScreen::PlaceholderScreen(VpnState& vpnState, const QString& key, TitleText title,
                                     QWidget* parent)
    : Page(QString(), parent), vpnState(vpnState), _title(std::move(title)) {
  setObjectName(key);
  // The title is set here first so that the page has one even if no notification ever arrives.
  refresh();
  // The id returned by the model is kept so the destructor can remove exactly this listener.
  _listener = vpnState.addListener(guarded([this] { refresh(); }));
}

PlaceholderScreen::~PlaceholderScreen() { vpnState.removeListener(_listener); }

// The title function runs on every refresh, so a language change gives a new title without
// rebuilding the page.
void PlaceholderScreen::refresh() { appBar()->setTitle(_title(appStrings(vpnState))); }

QWidget* makeActivationScreen(VpnState& vpnState, Scheduler& scheduler, QWidget* parent) {
  return new ActivationScreen(vpnState, scheduler, parent);
}

QWidget* makeUpdateRequiredScreen(VpnState& vpnState, Scheduler& scheduler, QWidget* parent) {
  return new UpdateRequiredScreen(vpnState, scheduler, parent);
}

QWidget* makeSettingsScreen(VpnState& vpnState, Scheduler& scheduler) {
  return new SettingsScreen(vpnState, scheduler);
}

QWidget* makeLocationsScreen(VpnState& vpnState, Scheduler& scheduler) {
  return new LocationsScreen(vpnState, scheduler);
}

UpdateAvailableBanner* makeUpdateAvailableBanner(VpnState& vpnState, Scheduler& scheduler) {
  return new UpdateAvailableBanner(vpnState, scheduler);
}

}  // namespace kivo
