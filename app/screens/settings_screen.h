#pragma once
// The settings screen: every user setting of the connection model on one scrolling page
// (language, kill switch, routing, start at login, menu-bar item, connection method), the links
// to the diagnostics and privacy-check screens and the application's version. Each control writes
// through one model method and shows the model's value after every notification.

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>
#include <vector>

#include "app/widgets/app_bar.h"
#include "engine/async/scheduler.h"

class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace kivo {

class Card;
class FlowLayout;
class LanguageSelector;
class SwitchTile;
class VpnState;
enum class ScreenIcon;

// The methods the method card lists: the offered ones the screen knows, in their order, then the
// user's own method when it is known but no longer offered (so the current choice always shows).
QStringList settingsMethods(const QStringList& availableMethods, const QString& bypassMethod);

// Named "settings-screen". Keys: the switches "settings-kill-switch", "settings-ru-bypass",
// "settings-ai-bypass", "settings-ad-block", "settings-start-at-login", "settings-menu-bar" (each
// in a card named with "-card" added); "settings-open-vpn-settings"; the domain editor
// "settings-bypass-editor" with "settings-bypass-empty", the chips "settings-bypass-chip-<domain>",
// "settings-domain-field" and "settings-add-domain"; the method rows "settings-method-<method>";
// "settings-diagnostics", "settings-stealth-check"; the version row "settings-app-version"
// ("settings-app-update" while an update is offered) and "settings-vpn-backend".
class SettingsScreen : public Page {
  Q_OBJECT

 public:
  explicit SettingsScreen(VpnState& vpnState, Scheduler& scheduler = Scheduler::main(),
                          QWidget* parent = nullptr);
  ~SettingsScreen() override;

  VpnState& vpnState;

  // The version text: version, "+" and build number; empty while unknown.
  QString version() const { return _version; }

 private:
  struct SwitchCard {
    Card* card = nullptr;
    SwitchTile* tile = nullptr;
  };

  SwitchCard addSwitchCard(const QString& key);
  SwitchCard makeSwitchCard(const QString& key);
  QLabel* addSectionHeader(int gapBefore);
  QFrame* makeNavigationCard(const QString& key, ScreenIcon icon, QLabel** label);
  void refresh();
  void refreshDomains();
  void refreshMethods();
  void refreshVersionRow();
  void push(QWidget* page);
  QCoro::Task<void> _addDomain();

  Scheduler* _scheduler;
  quint64 _listener = 0;
  QString _version;

  QLabel* _languageHeader;
  LanguageSelector* _languageSelector;
  QLabel* _vpnHeader;
  SwitchCard _killSwitch;
  QPushButton* _openVpnSettings;
  SwitchCard _ruBypass;
  Card* _bypassCard;
  SwitchTile* _aiBypass;
  QWidget* _bypassEditor;
  QLabel* _bypassTitle;
  QLabel* _bypassEmpty;
  QWidget* _chipsHost;
  FlowLayout* _chips;
  QStringList _shownDomains;
  bool _domainsShown = false;
  QLineEdit* _domainController;
  QPushButton* _addDomainButton;
  QLabel* _bypassNote;
  SwitchCard _adBlock;
  SwitchCard _startOnStartup;
  SwitchCard _menuBar;
  QLabel* _methodHeader;
  Card* _methodCard;
  QVBoxLayout* _methodRows;
  std::vector<QWidget*> _methodWidgets;
  QString _shownMethods;
  QLabel* _methodNote;
  QLabel* _diagnosticsHeader;
  QLabel* _diagnosticsLabel;
  QLabel* _stealthLabel;
  QLabel* _infoHeader;
  QFrame* _versionRow;
  QLabel* _versionLabel;
  QLabel* _versionSubtitle;
  QLabel* _versionValue;
  QLabel* _backendLabel;
  QLabel* _backendValue;
};

}  // namespace kivo
