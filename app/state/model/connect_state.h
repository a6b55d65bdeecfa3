#pragma once
// Whether the user stopped the VPN, and the connect and disconnect under way: one connect at a
// time (with the Off epoch it started under, and its end that a later connect may wait for),
// the stop in flight that others join, and the stored "manual_stop" writes in call order. The
// model runs the connect and the stop; this only keeps where they stand.

#include <QCoro/QCoroTask>
#include <QString>
#include <QtGlobal>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "engine/async/tasks.h"

namespace kivo {

class PreferencesStore;
class Scheduler;

class ConnectState {
 public:
  // A start whose tunnel may still come up after the connect that asked has ended: the host did
  // not answer it in time, or refused it after its configuration was saved (with the kill switch
  // on, the host's own rule brings the saved configuration up later, after a wake say). What it
  // was asked for tells whether that tunnel is still what the user wants.
  struct LateStart {
    int attempt = 0;
    // The user-disconnect epoch the connect started under.
    int userDisconnectEpoch = 0;
    QString mode;
    QString serverId;
    QString subscriptionUrl;
  };

  explicit ConnectState(Scheduler& scheduler) : _manualStopWrite(scheduler) {}

  // The user switched the VPN off and has not switched it on since (stored).
  bool manualStop() const { return _manualStop; }
  bool connecting() const { return _connecting; }
  // The user-disconnect epoch the running connect started under.
  int connectingEpoch() const { return _connectingEpoch; }
  // The end of the latest connect; kept after it ended.
  const std::shared_ptr<Completer<void>>& connectFinished() const { return _connectFinished; }
  // The stop in flight, which others join.
  const std::shared_ptr<Completer<void>>& inflightDisconnect() const { return _inflightDisconnect; }
  bool disconnecting() const { return static_cast<bool>(_inflightDisconnect); }
  // Whether the stop in flight was the user's, sent to the host with the user's off standing.
  bool inflightDisconnectUserInitiated() const { return _inflightDisconnectUserInitiated; }
  // The user's stop in flight went to the host after an On had cleared the off: with the kill
  // switch on, the host only holds the tunnel, as for a stop of the model's own.
  void markInflightStopSentWithoutOff() { _inflightDisconnectUserInitiated = false; }
  // How many times the host had reported the tunnel stopped when the stop in flight began.
  quint64 inflightDisconnectStoppedReports() const { return _inflightDisconnectStoppedReports; }
  // The user asked to switch off and the stop that followed has not ended.
  bool userDisconnectRequested() const { return _userDisconnectRequested; }

  // The stored manual stop, at start-up.
  void load(const PreferencesStore& prefs);
  void setManualStop(bool value) { _manualStop = value; }
  // Queues one write of the manual stop after the earlier ones: the last value set is the one
  // stored.
  QCoro::Task<void> writeManualStop(std::function<QCoro::Task<void>()> write) {
    return _manualStopWrite.run(std::move(write));
  }
  // Until every queued write of the manual stop has ended.
  QCoro::Task<void> manualStopWritten() { return _manualStopWrite.drain(); }

  // A connect starts under the Off epoch `epoch`; `finished` completes when it ends. Its start
  // owns the tunnel from now on: an older late start is no longer looked after.
  void beginConnect(int epoch, std::shared_ptr<Completer<void>> finished);
  void endConnect() { _connecting = false; }

  // A stop starts; `signal` completes when it ends. `stoppedReports`: how many times the host has
  // reported the tunnel stopped so far.
  void beginDisconnect(std::shared_ptr<Completer<void>> signal, bool userInitiated,
                       quint64 stoppedReports);
  // The stop of `signal` ended: whether it was still the one in flight (then none is, and the
  // user's request to switch off is done).
  bool endDisconnect(const std::shared_ptr<Completer<void>>& signal);
  void markUserDisconnectRequested() { _userDisconnectRequested = true; }

  // The latest such start, until a newer connect begins or its tunnel is taken as the user's.
  const std::optional<LateStart>& lateStart() const { return _lateStart; }
  void rememberLateStart(LateStart start) {
    _lateStart = std::move(start);
    _stoppingLateStart = false;
  }
  void forgetLateStart() {
    _lateStart.reset();
    _stoppingLateStart = false;
  }
  // What the host's saved configuration runs: the choice of the latest connect whose
  // configuration reached the host. A tunnel that comes up from the saved profile by itself (a
  // kill-switch change, the system's rule) runs that, whatever was chosen since.
  struct SavedChoice {
    QString mode;
    QString serverId;
    QString subscriptionUrl;
    bool operator==(const SavedChoice&) const = default;
  };
  const std::optional<SavedChoice>& savedChoice() const { return _savedChoice; }
  void noteConfigSaved(SavedChoice choice) { _savedChoice = std::move(choice); }

  // The latest connect attempt whose start the host accepted.
  int lastStartedAttempt() const { return _lastStartedAttempt; }
  void noteStartAccepted(int attempt) { _lastStartedAttempt = attempt; }

  // The model is stopping what that start may have brought up; one stop at a time.
  bool stoppingLateStart() const { return _stoppingLateStart; }
  void setStoppingLateStart(bool stopping) { _stoppingLateStart = stopping; }

 private:
  bool _manualStop = false;
  bool _connecting = false;
  int _connectingEpoch = 0;
  std::shared_ptr<Completer<void>> _connectFinished;
  std::shared_ptr<Completer<void>> _inflightDisconnect;
  bool _inflightDisconnectUserInitiated = false;
  quint64 _inflightDisconnectStoppedReports = 0;
  bool _userDisconnectRequested = false;
  std::optional<LateStart> _lateStart;
  bool _stoppingLateStart = false;
  int _lastStartedAttempt = 0;
  std::optional<SavedChoice> _savedChoice;
  SerialChain _manualStopWrite;
};

}  // namespace kivo
