#pragma once
// The screens that are not built yet (activation, update gate, settings, locations and the update
// banner), each as a keyed stand-in page so that the router and the buttons that open them work
// end to end. Each factory is the one place that changes when its screen arrives.

#include <QString>
#include <QWidget>
#include <functional>

#include "app/widgets/app_bar.h"
#include "engine/async/scheduler.h"

namespace kivo {

class AppLocalizations;
class VpnState;

// A page titled in the model's language (retitled when the language changes) that only says which
// screen it stands for. Its objectName is the key tests look for.
class PlaceholderScreen : public Page {
  Q_OBJECT

 public:
  using TitleText = std::function<QString(const AppLocalizations&)>;

  PlaceholderScreen(VpnState& vpnState, const QString& key, TitleText title,
                    QWidget* parent = nullptr);
  ~PlaceholderScreen() override;

  VpnState& vpnState;

 private:
  void refresh();

  TitleText _title;
  quint64 _listener = 0;
};

// Root screens: the activation screen ("activation-screen") and the update-required placeholder
// ("update-required-screen-placeholder").
QWidget* makeActivationScreen(VpnState& vpnState, Scheduler& scheduler);
QWidget* makeUpdateRequiredScreen(VpnState& vpnState, Scheduler& scheduler);
// Pushed screens ("settings-screen-placeholder", "locations-screen-placeholder").
QWidget* makeSettingsScreen(VpnState& vpnState, Scheduler& scheduler);
QWidget* makeLocationsScreen(VpnState& vpnState, Scheduler& scheduler);
// The banner over the home screen while an update is offered
// ("update-available-banner-placeholder").
QWidget* makeUpdateAvailableBanner(VpnState& vpnState, Scheduler& scheduler);

}  // namespace kivo
