#pragma once
// The factories of the screens that the router and the buttons open. Screens not built yet (the
// pages the settings link to) are keyed stand-in pages so that everything that opens them works end
// to end; each factory is the one place that changes when its screen arrives.

#include <QString>
#include <QWidget>
#include <functional>

#include "app/widgets/app_bar.h"
#include "engine/async/scheduler.h"

namespace kivo {

class AppLocalizations;
class UpdateAvailableBanner;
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

// Root screens: the activation screen ("activation-screen") and the update-required screen
// ("update-required-screen").
QWidget* makeActivationScreen(VpnState& vpnState, Scheduler& scheduler, QWidget* parent = nullptr);
QWidget* makeUpdateRequiredScreen(VpnState& vpnState, Scheduler& scheduler,
                                  QWidget* parent = nullptr);
// Pushed screens: the settings screen ("settings-screen") and the locations screen
// ("locations-screen").
QWidget* makeSettingsScreen(VpnState& vpnState, Scheduler& scheduler);
QWidget* makeLocationsScreen(VpnState& vpnState, Scheduler& scheduler);
// The banner over the home screen while an update is offered ("update-available-banner").
UpdateAvailableBanner* makeUpdateAvailableBanner(VpnState& vpnState, Scheduler& scheduler);

}  // namespace kivo
