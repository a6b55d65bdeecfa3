#pragma once
// What the user sees of the update policy: the blocking "update required" screen, the banner
// over the home screen while an update is offered, the inline link shown when the update link
// could not be opened, and the update actions the screen, the banner and the settings row share.

#include <QCoro/QCoroTask>
#include <QFrame>
#include <QPointer>
#include <QUrl>
#include <QWidget>
#include <optional>

#include "engine/async/scheduler.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace kivo {

class ElidedLabel;
class FlowLayout;
class Spinner;
class VpnState;

// The answer of the dialog shown before an update while the kill switch could cut the internet.
enum class PrepareChoice { turnOffAndUpdate, keepVpnAndUpdate };

// One update attempt: true when the link opened, false when it did not, none when nothing was
// attempted (the dialog was cancelled, or the kill switch blocks the internet).
QCoro::Task<std::optional<bool>> startAppUpdate(QWidget* context, VpnState& vpnState,
                                                Scheduler& scheduler = Scheduler::main());
// startAppUpdate, then a dialog with the link when the link could not be opened.
QCoro::Task<void> startAppUpdateWithFallback(QWidget* context, VpnState& vpnState,
                                             Scheduler& scheduler = Scheduler::main());
// The pre-update dialog ("update-prepare-dialog") and what follows its answer.
QCoro::Task<std::optional<bool>> prepareAndUpdate(QWidget* context, VpnState& vpnState,
                                                  Scheduler& scheduler = Scheduler::main());

// The update link as selectable text with a "Copy link" button ("app-update-link-fallback");
// empty and zero-sized while the decision has no target.
class AppUpdateLinkFallback : public QWidget {
  Q_OBJECT

 public:
  explicit AppUpdateLinkFallback(VpnState& vpnState, Scheduler& scheduler = Scheduler::main(),
                                 QWidget* parent = nullptr);
  // The same for another link the screen could not open (the support page): `key` names it.
  AppUpdateLinkFallback(VpnState& vpnState, const QUrl& link, const QString& key,
                        Scheduler& scheduler = Scheduler::main(), QWidget* parent = nullptr);

  VpnState& vpnState;

 private:
  void build(const QString& link, const QString& key);
  QCoro::Task<void> _copy();

  Scheduler* _scheduler;
  QString _link;
};

// The blocking screen shown instead of home while an update is required
// ("update-required-screen"). It keeps the controls needed to download the update through the
// tunnel.
class UpdateRequiredScreen : public QWidget {
  Q_OBJECT

 public:
  explicit UpdateRequiredScreen(VpnState& vpnState, Scheduler& scheduler = Scheduler::main(),
                                QWidget* parent = nullptr);
  ~UpdateRequiredScreen() override;

  VpnState& vpnState;

  bool checking() const { return _checking; }
  bool showLinkFallback() const { return _showLinkFallback; }
  bool showSupportFallback() const { return _showSupportFallback; }

 protected:
  void focusInEvent(QFocusEvent* event) override;

 private:
  void refresh();
  void refreshMethods(const QStringList& methods, const QString& selected, bool busy);
  QString vpnStatus() const;

  QCoro::Task<void> _update();
  QCoro::Task<void> _checkAgain();
  QCoro::Task<void> _support();
  QCoro::Task<void> _connect();
  QCoro::Task<void> _turnOff();
  QCoro::Task<void> _switchMethod(QString method);
  QCoro::Task<void> _openLocations();
  QCoro::Task<void> _openVpnSettings();

  Scheduler* _scheduler;
  quint64 _listener = 0;
  bool _checking = false;
  bool _showLinkFallback = false;
  // Help could not open the support page: its link is offered to copy, as the update link is.
  bool _showSupportFallback = false;

  QLabel* _title;
  QLabel* _body;
  QLabel* _message;
  QLabel* _buildLine;
  QPushButton* _updateButton;
  QVBoxLayout* _fallbackSlot;
  QPointer<QWidget> _fallback;
  QPushButton* _checkButton;
  Spinner* _checkSpinner;
  QPushButton* _helpButton;
  QPointer<QWidget> _supportFallback;
  QVBoxLayout* _supportSlot;
  QLabel* _status;
  QLabel* _error;
  QPushButton* _connectButton;
  QWidget* _connectRow;
  QPushButton* _turnOffButton;
  QWidget* _turnOffRow;
  QWidget* _methodsBlock;
  QLabel* _methodLabel;
  QWidget* _chipsHost;
  FlowLayout* _chips;
  QStringList _chipMethods;
  QLabel* _locationLabel;
  QPushButton* _locationButton;
  QLabel* _locationFlag;
  ElidedLabel* _locationName;
  QPushButton* _settingsButton;
  QWidget* _settingsRow;
  QLabel* _connectedNote;
};

// The card over the home screen while an update is offered ("update-available-banner", its
// card "app-update-banner"), with "Later" and "Update".
class UpdateAvailableBanner : public QWidget {
  Q_OBJECT

 public:
  explicit UpdateAvailableBanner(VpnState& vpnState, Scheduler& scheduler = Scheduler::main(),
                                 QWidget* parent = nullptr);

  VpnState& vpnState;

  // Shows the current decision in the current language; the home screen calls it on every
  // notification of the model.
  void refresh();

 private:
  Scheduler* _scheduler;
  QVBoxLayout* _outer;
  QFrame* _card;
  QLabel* _title;
  QLabel* _body;
  QLabel* _message;
  QPushButton* _later;
  QPushButton* _update;
};

}  // namespace kivo
