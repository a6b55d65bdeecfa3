/*
 * Turns the preferences store's health into a localised notice and keeps a label showing it. The
 * constructor styles the label, fills it once, then registers a VpnState listener so every model
 * notification reruns refresh. Refresh recomputes the text and hides the label when that text is
 * empty. The destructor removes the listener.
 */
#include "app/screens/store_notice.h"

#include "app/app.h"
#include "app/l10n/app_localizations.h"
#include "app/state/vpn_state.h"
#include "app/widgets/theme.h"
#include "engine/plugins/preferences_store.h"

namespace kivo {

QString storeNoticeText(const AppLocalizations& strings, const StoreHealth& health) {
  switch (health.problem) {
    case StoreHealth::Problem::none:
      break;
    case StoreHealth::Problem::unreadable:
      return strings.settingsUnreadable(health.where);
    case StoreHealth::Problem::folder:
      return strings.settingsFolderInPlace(health.where);
    case StoreHealth::Problem::unwritable:
      return strings.settingsUnwritable(health.where);
    case StoreHealth::Problem::damaged:
      return strings.settingsDamaged(health.keptAt);
  }
  // Reached for Problem::none and for any value outside the listed cases; the empty text makes
  // refresh hide the notice.
  return {};
}

StoreNotice::StoreNotice(VpnState& vpnState, QWidget* parent)
    : WrappingLabel(QString(), parent), vpnState_(vpnState) {
  setObjectName(QStringLiteral("store-notice"));
  setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  setContentsMargins(32, 16, 32, 0);
  setStyleSheet(QStringLiteral("color: %1; font-size: 13px;").arg(Theme::css(Theme::kError)));
  refresh();
  listener_ = vpnState_.addListener(guarded([this] { refresh(); }));
}

StoreNotice::~StoreNotice() { vpnState_.removeListener(listener_); }

void StoreNotice::refresh() {
  const QString text = storeNoticeText(appStrings(vpnState_), vpnState_.preferencesHealth());
  setText(text);
  setVisible(!text.isEmpty());
}

}  // namespace kivo
