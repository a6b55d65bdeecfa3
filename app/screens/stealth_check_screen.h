#pragma once
// The privacy check screen: for a connected tunnel it runs the shared StealthCheckService and
// shows whether the device's time zone matches the exit and whether a Russian DNS resolver is
// visible from outside; advice about WebRTC leaks is always shown.

#include <QCoro/QCoroTask>
#include <QString>
#include <optional>

#include "app/services/stealth/stealth_check_service.h"
#include "app/widgets/app_bar.h"
#include "engine/async/scheduler.h"

class QWidget;

namespace kivo {

class VpnState;

// "UTC+3", "UTC+5:30", "UTC+0", "UTC-3:30": the sign, whole hours and, when not zero, minutes.
QString _formatUtcOffset(qint64 seconds);

// Named "stealth-check-screen". Keys: "stealth-connect-first" (the card shown while not
// connected); while connected "stealth-run-button" (with "stealth-run-progress" while a check
// runs), "stealth-timezone-card" and "stealth-dns-card"; always "stealth-webrtc-card". A status
// card carries the property "ok" ("true", "false" or "" without a verdict) and the mark
// "stealth-mark-ok" or "stealth-mark-bad". Body keys: "stealth-muted", "stealth-verdict-good",
// "stealth-verdict-bad", the info values "stealth-exit-ip", "stealth-exit-region",
// "stealth-device-timezone", the lines "stealth-resolver" and "stealth-timezone-advice".
class StealthCheckScreen : public Page {
  Q_OBJECT

 public:
  explicit StealthCheckScreen(VpnState& vpnState, Scheduler& scheduler = Scheduler::main(),
                              QWidget* parent = nullptr);
  ~StealthCheckScreen() override;

  VpnState& vpnState;

  bool isRunning() const { return _running; }
  const std::optional<StealthCheckResult>& result() const { return _result; }

 private:
  // What the body shows; the body is rebuilt only when this changes.
  struct Shown {
    bool connected = false;
    bool running = false;
    std::optional<StealthCheckResult> result;
    QString locale;

    bool operator==(const Shown&) const = default;
  };

  bool connected() const;
  QCoro::Task<void> _run(bool forceRefresh = false);
  void refresh();
  QWidget* buildBody();
  QWidget* buildRunButton();
  QWidget* buildTimezoneCard();
  QWidget* buildDnsCard();

  Scheduler* _scheduler;
  StealthCheckService* _service;
  std::optional<StealthCheckResult> _result;
  bool _running = false;

  quint64 _listener = 0;
  QWidget* _body = nullptr;
  std::optional<Shown> _shown;
};

}  // namespace kivo
