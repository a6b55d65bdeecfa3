#pragma once
// The home screen: the connect button, the status line while the kill switch blocks traffic, the
// last error, and the bar with the selected location; its app bar opens the settings. It reads the
// connection model on every notification and acts on it only through the two actions below.

#include <QCoro/QCoroTask>
#include <QFrame>
#include <QString>
#include <QWidget>
#include <optional>

#include "app/services/vpn_protection.h"
#include "engine/async/scheduler.h"

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace kivo {

class AppLocalizations;
class AppBar;
class ConnectButton;
class ElidedLabel;
class UpdateAvailableBanner;
class VpnState;

// What the connect button's flags are derived from.
struct HomeButtonInputs {
  int statusCode = 0;  // 1 connecting, 2 connected, 3 disconnecting
  bool isReasserting = false;
  bool autoReconnectPending = false;
  bool restartInProgress = false;
  bool killSwitch = false;
  VpnProtectionPhase phase = VpnProtectionPhase::unconfirmed;

  static HomeButtonInputs from(const VpnState& vpnState);
};

// The text that replaces the button's own caption, in order of precedence.
enum class ConnectLabel { none, switching, reconnecting, connectVpn };

struct HomeButtonFlags {
  // Connected and the guard lets traffic through.
  bool shownConnected = false;
  bool busy = false;
  bool disconnecting = false;
  // What a tap turns off: a connected tunnel (even one the kill switch blocks) or an attempt.
  bool active = false;
  ConnectLabel label = ConnectLabel::none;
};

HomeButtonFlags homeButtonFlags(const HomeButtonInputs& inputs);
std::optional<QString> connectLabelText(const AppLocalizations& strings, ConnectLabel label);

// The width of the content column for the available width: 760 px on wide windows, otherwise the
// width less 16 px on each side.
int homeContentWidth(int availableWidth);

// A tap on the connect button: turns an active tunnel or attempt off (asking first when the kill
// switch is on), does nothing while disconnecting, and connects otherwise.
QCoro::Task<void> toggleConnectionWithConfirm(QWidget* context, VpnState& vpnState,
                                              Scheduler& scheduler = Scheduler::main());
// Disconnects; with the kill switch on only after the user confirms "Disconnect VPN?". True when
// it disconnected, false when the user declined or `context` went away meanwhile.
QCoro::Task<bool> confirmAndTurnOff(QWidget* context, VpnState& vpnState,
                                    Scheduler& scheduler = Scheduler::main());

// Text wrapped at `width` and cut to `maxLines` lines, the last ending in an ellipsis when cut.
QString clampToLines(const QString& text, const QFont& font, int width, int maxLines);

// A flag made of regional-indicator letters, or its two letters ("NL") where no installed font
// draws flags; any other text unchanged.
QString displayableFlag(const QString& flag, const QFont& font);

class HomeScreen : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kWideContentWidth = 760;
  static constexpr int kErrorMaxLines = 4;

  explicit HomeScreen(VpnState& vpnState, Scheduler& scheduler = Scheduler::main(),
                      QWidget* parent = nullptr);
  ~HomeScreen() override;

  VpnState& vpnState;

  ConnectButton* connectButton() const { return _button; }
  // The current width of the content column.
  int contentWidth() const;

 protected:
  void focusInEvent(QFocusEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void refresh();
  void layoutContent();
  void showErrorText();
  void openSettings();
  void openLocations();
  void onConnectTapped();

  Scheduler* _scheduler;
  quint64 _listener = 0;
  AppBar* _appBar;
  QPushButton* _settingsButton;
  QScrollArea* _scroll;
  QWidget* _column;
  QVBoxLayout* _bannerSlot;
  UpdateAvailableBanner* _banner = nullptr;
  ConnectButton* _button;
  QLabel* _blockedLine;
  QLabel* _errorLine;
  QString _errorText;
  QFrame* _locationBar;
  QLabel* _flag;
  ElidedLabel* _serverName;
  ElidedLabel* _countryLine;
};

}  // namespace kivo
