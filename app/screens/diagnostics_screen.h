#pragma once
// The diagnostics screen: the figures of the current session, the debug-logging switch, a
// reachability test of the selected server's exit host, the last sessions of the history and a
// button that copies a plain-text diagnostics report to the clipboard.

#include <QCoro/QCoroTask>
#include <QList>
#include <QMap>
#include <QString>
#include <memory>
#include <optional>

#include "app/services/diagnostics/diagnostics_service.h"
#include "app/services/diagnostics/session_diagnostics.h"
#include "app/widgets/app_bar.h"
#include "engine/async/scheduler.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace kivo {

class AppLocalizations;
class Spinner;
class SubscriptionService;
class ToggleSwitch;
class VpnState;

// "VLESS+Reality" for "vless_reality", the localized "Direct" for "direct", anything else as is.
QString diagnosticsMethodLabel(const AppLocalizations& strings, const QString& method);
// 59 s, 1 min 0 s, 1 h 5 min in the interface language (integer division).
QString diagnosticsDuration(const AppLocalizations& strings, qint64 seconds);

// What the report is made of besides the model.
struct DiagnosticsReportInputs {
  qint64 nowMs = 0;
  // None while no test run has finished.
  std::optional<QMap<QString, MethodTestResult>> results;
  // Newest first; only the first five are written.
  QList<SessionDiagnostics> history;
};

// The plain-text report; every line ends with a line feed.
QString diagnosticsReport(const VpnState& vpnState, const AppLocalizations& strings,
                          const DiagnosticsReportInputs& inputs);

// Named "diagnostics-screen". Keys: "diagnostics-session-card" with its value labels
// "diagnostics-network", "diagnostics-method", "diagnostics-server", "diagnostics-connect-time",
// "diagnostics-duration", "diagnostics-upload", "diagnostics-download" and
// "diagnostics-not-connected"; "diagnostics-debug-switch"; "diagnostics-test-button" and the result
// rows "diagnostics-result-<key>"; "diagnostics-history-empty" or the rows
// "diagnostics-history-<index>"; "diagnostics-copy-report".
class DiagnosticsScreen : public Page {
  Q_OBJECT

 public:
  static constexpr int kHistoryShown = 5;

  // `subscriptions` resolves the exit host; null makes a new SubscriptionService for each test.
  explicit DiagnosticsScreen(VpnState& vpnState, Scheduler& scheduler = Scheduler::main(),
                             std::shared_ptr<SubscriptionService> subscriptions = nullptr,
                             QWidget* parent = nullptr);
  ~DiagnosticsScreen() override;

  VpnState& vpnState;

  // The report as the copy button would write it now.
  QString report() const;
  bool testing() const { return _testing; }
  const std::optional<QMap<QString, MethodTestResult>>& results() const { return _results; }
  const QList<SessionDiagnostics>& history() const { return _history; }

  QCoro::Task<void> runTests();
  QCoro::Task<void> copyReport();
  // Whether the session time is being refreshed every second (only while the screen is shown).
  bool isSessionTicking() const { return _sessionTick.isActive(); }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  QCoro::Task<void> _loadHistory();
  QCoro::Task<QString> _resolveSelectedExitHost();
  void refresh();
  void rebuildResults();
  void rebuildHistory();
  QString historyServerName(const AppLocalizations& strings, const QString& serverId) const;

  Scheduler* _scheduler;
  std::shared_ptr<SubscriptionService> _subscriptions;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
  quint64 _listener = 0;
  // Refreshes the session's duration once a second while the screen is visible.
  Timer _sessionTick;

  std::optional<QMap<QString, MethodTestResult>> _results;
  bool _testing = false;
  QList<SessionDiagnostics> _history;

  QLabel* _sessionHeader;
  QLabel* _debugHeader;
  QLabel* _testsHeader;
  QLabel* _historyHeader;
  QLabel* _networkLabel;
  QLabel* _methodLabel;
  QLabel* _serverLabel;
  QLabel* _connectTimeLabel;
  QLabel* _durationLabel;
  QLabel* _uploadLabel;
  QLabel* _downloadLabel;
  QLabel* _network;
  QLabel* _method;
  QLabel* _server;
  QLabel* _connectTime;
  QLabel* _duration;
  QLabel* _upload;
  QLabel* _download;
  QWidget* _connectedRows;
  QLabel* _notConnected;
  QLabel* _debugTitle;
  QLabel* _debugSubtitle;
  ToggleSwitch* _debugSwitch;
  QPushButton* _testButton;
  QLabel* _testIcon;
  Spinner* _testSpinner;
  QLabel* _testText;
  QVBoxLayout* _resultRows;
  QVBoxLayout* _historyRows;
  QPushButton* _copyButton;
};

}  // namespace kivo
