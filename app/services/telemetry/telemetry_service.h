#pragma once
// The application library's one event sink: every part of the library records named events here;
// the service adds the installation's and session's context, removes secrets and appends each
// record as one JSON line to the journal in the telemetry directory. Recording never fails
// towards the caller.

#include <QCoro/QCoroTask>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <exception>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <type_traits>

#include "app/services/subscription/panel_transport.h"
#include "app/services/telemetry/telemetry_file_worker.h"
#include "app/services/telemetry/telemetry_journal.h"
#include "app/services/telemetry/telemetry_record.h"
#include "app/services/telemetry/telemetry_upload.h"
#include "engine/async/scheduler.h"
#include "engine/async/tasks.h"
#include "engine/plugins/package_info.h"

namespace kivo {

class BinaryMessenger;
class PluginRegistry;
class PreferencesStore;

// The context that `init` and `startSession` apply; empty texts leave the stored value.
struct TelemetrySessionContext {
  QString method;
  QString networkType;
  QString selectedServer;
  QString subscriptionUrl;
  QString userId;
};

// A context change: each non-empty text replaces the stored one. A given scenario id is stored
// in the preferences; an empty one clears it.
struct TelemetryContextUpdate {
  QString subscriptionUrl;
  QString userId;
  QString selectedServer;
  QString method;
  QString networkType;
  std::optional<QString> scenarioId;
};

// Asks the host for its telemetry directory: a path, or "" when it has none. Throws
// MissingPluginException when the host does not offer the call.
using TelemetryDirectorySource = std::function<QCoro::Task<QString>()>;

// The host's directory in production: "getTelemetryDirectory" on the method channel
// "com.moxlab.flutter_singbox/methods". The messenger must outlive the source.
TelemetryDirectorySource hostTelemetryDirectorySource(BinaryMessenger& messenger);

class TelemetryService {
 public:
  // Where the service gets what it does not own. Empty functions take the production values
  // noted; a missing preferences store or host source means "none".
  struct Dependencies {
    Scheduler* scheduler = nullptr;  // the main scheduler
    // The application's preferences: throws when the store cannot be opened, null for none.
    std::function<std::shared_ptr<PreferencesStore>()> openPreferences;
    // This build's package information.
    std::function<QCoro::Task<PackageInfo>()> packageInfo;
    // None: the journal never asks a host.
    TelemetryDirectorySource hostDirectory;
    // The application-support directory, "" when it cannot be obtained.
    std::function<QString()> applicationSupportDirectory;
    // The system temporary directory.
    std::function<QString()> temporaryDirectory;
    // The system's secure random source.
    TelemetryRandomSource random;
    // The journal's own thread: when set, every piece of journal file work runs there, in order,
    // and the journal is synced to disk in batches while the thread is idle and when it finishes.
    std::shared_ptr<TelemetryFileWorker> fileThread;
    // Hands one piece of journal file work to the journal's thread and returns at once; the
    // thread runs it behind every earlier piece. When set, a record is handed over and the
    // caller goes on without waiting for the write. Made from fileThread when that is set.
    std::function<void(std::function<void()>)> fileHandOver;
    // Queues one piece of journal file work behind every earlier one and ends when it has run
    // (its exception passed on). Made from fileThread when that is set (a harness that needs to
    // see the work go out and come back may give its own that runs on the same thread). Without
    // a thread: inline on the loop, each append synced at once; tests may defer it to stand for a
    // slow disk.
    std::function<QCoro::Task<void>(std::function<void()>)> fileWorker;
    // Sends one upload request: a fresh HttpClient on the service's scheduler.
    HttpExecutor uploadExecutor;
    // The panel's extra certificate authority for uploads: loadDeploymentCaPem.
    std::function<QByteArray()> loadCaPem;
    // Compresses an upload body: gzipOnBackgroundThread. Tests compress inline.
    std::function<QCoro::Task<QByteArray>(QByteArray)> gzipWorker;
  };

  static constexpr qint64 kMaintenanceIntervalMs = 5 * 60 * 1000;
  static constexpr qint64 kInitStepLimitMs = 2000;
  static inline const QString kDirectoryName = QStringLiteral("kivovpn-telemetry");
  static inline const QString kInstallationIdKey = QStringLiteral("telemetry_installation_id");
  static inline const QString kDeviceIdKey = QStringLiteral("telemetry_device_id");
  static inline const QString kScenarioIdKey = QStringLiteral("telemetry_scenario_id");
  // The upload: limits of one request, files sent per pass, and how long a sealed file with
  // nothing to send is kept while nothing else is delivered.
  static constexpr qint64 kUploadConnectTimeoutMs = 15000;
  static constexpr qint64 kUploadResponseTimeoutMs = 20000;
  static constexpr qint64 kUploadBodyTimeoutMs = 20000;
  // The panel's answer to an upload is only drained; a large one is refused.
  static constexpr qint64 kUploadMaxAnswerBytes = 64 * 1024;
  static constexpr int kUploadFilesPerPass = 5;
  static constexpr qint64 kLocalOnlyRetentionMs = 24 * 3600 * 1000;

  // The engine's values: its scheduler, its preferences and package-information plug-ins, the
  // host's directory over the method channel and the process's journal thread (on a virtual
  // clock the journal work stays on the loop, where the clock drains it). The registry must
  // outlive the service.
  static Dependencies engineDependencies(PluginRegistry& plugins);

  // The one service of the process, made on first use from the configured dependencies.
  static TelemetryService& instance();
  // Sets the dependencies the instance is made from. Only before the first instance() call:
  // answers false and changes nothing once the instance exists.
  static bool configure(Dependencies dependencies);
  // Tests only: the next instance() call makes a fresh service from `dependencies`. The old one
  // stops its timer and is left alone (never freed: its coroutines may still be suspended).
  static void resetForTesting(Dependencies dependencies);

  TelemetryService(const TelemetryService&) = delete;
  TelemetryService& operator=(const TelemetryService&) = delete;

  // Prepares the service: identifiers, release, telemetry directory, flush timer. Never fails:
  // what could not be had is replaced by a fallback and reported in "telemetry_initialized";
  // with no usable directory at all the journal stays off. Concurrent calls share one
  // initialisation; later calls only apply their context.
  QCoro::Task<void> init(TelemetrySessionContext context = {});

  // Records one event; ends when its line is in the journal or was dropped, or, with a journal
  // thread, as soon as the line has been handed to that thread (which writes it in order and
  // before a clean exit ends). Never fails. Waits for init when the service is not initialised
  // yet. `fields` (an object) and `message` are
  // redacted before writing; `metrics` is an object of numbers; `level` is "error", "warning",
  // "info" or "debug".
  QCoro::Task<void> logEvent(QString event, nlohmann::ordered_json fields = {},
                             QString level = QStringLiteral("info"), QString message = {},
                             nlohmann::ordered_json metrics = {},
                             QString runtime = QStringLiteral("flutter"));
  // An "error" record with the error's text as message (unless given) and its type name as the
  // field "error_type", added last.
  QCoro::Task<void> captureException(std::exception_ptr error, QString event,
                                     nlohmann::ordered_json fields = {},
                                     std::optional<QString> message = std::nullopt);
  // "connection_auto_reconnect_exhausted" at level "error".
  QCoro::Task<void> captureMessage(QString message, nlohmann::ordered_json fields = {});
  // A "component_log" debug record of one log line of `component`.
  QCoro::Task<void> recordComponentLog(QString component, QString message);
  // A "native_log" record of one entry of the host's log stream; every text in it is redacted.
  QCoro::Task<void> recordNativeLog(QVariantMap entry);

  QCoro::Task<void> updateContext(TelemetryContextUpdate update);

  // Seals the journal so the session's records start a file of their own, and answers the new
  // session identifier.
  QCoro::Task<QString> startSession(TelemetrySessionContext context = {});
  // Records "session_finished" and seals the journal; does nothing without a session.
  QCoro::Task<void> endSession(QString outcome, QString reason,
                               nlohmann::ordered_json metrics = {});

  // Seals the current journal on the serial chain; answers the sealed files, oldest first.
  QCoro::Task<QStringList> sealJournal();

  // The upload switch: off until the connection model turns it on once; never turned off.
  void enableUpload() { _uploadEnabled = true; }
  bool isUploadEnabled() const { return _uploadEnabled; }
  // One upload pass: records "telemetry_flush_requested", seals the journal and uploads the
  // anonymised records of the oldest sealed files (at most kUploadFilesPerPass), deleting each
  // one the panel accepted; the first failure ends the pass. Does nothing while the switch is
  // off, before init, while another pass runs or without a subscription URL. Fails only when a
  // sealed file cannot be deleted.
  QCoro::Task<void> flushQueue(QString reason);
  bool isFlushing() const { return _flushing; }

  bool isInitialized() const { return _initialized; }
  // False when no directory could be prepared: records are then dropped.
  bool isJournalEnabled() const { return _journal.has_value(); }
  // The telemetry directory, its "pending" folder and "current.ndjson"; empty without a journal.
  QString rootDir() const { return _journal ? _journal->rootDir() : QString(); }
  QString pendingDir() const { return _journal ? _journal->pendingDir() : QString(); }
  QString currentFile() const { return _journal ? _journal->currentFile() : QString(); }
  const TelemetryContext& context() const { return _context; }
  // What init had to fall back on (empty when nothing): the map written in "telemetry_initialized".
  const nlohmann::ordered_json& initFallbacks() const { return _initFallbacks; }

 private:
  struct ResolvedDirectory;

  explicit TelemetryService(Dependencies dependencies);

  QCoro::Task<void> _initialize(TelemetrySessionContext context);
  QString _loadOrCreateIdentifier(const QString& key);
  QCoro::Task<ResolvedDirectory> _resolveDirectory();
  void _openJournal(const ResolvedDirectory& resolved);
  QByteArray _overflowLine(qint64 droppedFiles, qint64 droppedBytes) const;
  void _retire();

  // Runs `op` on the journal's file worker after every earlier piece of file work; its result or
  // failure reaches only this caller.
  template <typename T>
  QCoro::Task<T> _withFileOp(std::function<T()> op);
  // What the journal's hooks read while a piece of file work runs: the time and context as they
  // were when the work was handed over (the work may run on another thread).
  struct FileOpStamp {
    qint64 nowMs = 0;
    TelemetryContext context;
  };
  std::function<void()> _stamped(std::function<void()> op);
  QStringList _rotateCurrentFile();

  // The upload (telemetry_upload.cpp).
  QCoro::Task<void> _flushPendingFiles(QString reason);
  QCoro::Task<BatchUpload> _uploadPendingFile(QString path);
  // Compresses and sends what of a sealed file may be uploaded.
  QCoro::Task<BatchUpload> _sendBatch(TelemetryUploadRequest target, TelemetryUploadBody body);
  HttpRequest _batchRequest(const TelemetryUploadRequest& target, const QString& platform,
                            QByteArray compressed);
  QCoro::Task<void> _deletePendingFile(QString path);
  QByteArray _uploadCaPem();

  Dependencies _deps;
  Scheduler& _scheduler;
  std::shared_ptr<PreferencesStore> _prefs;
  std::optional<TelemetryJournal> _journal;
  TelemetryContext _context;
  nlohmann::ordered_json _initFallbacks = nlohmann::ordered_json::object();
  bool _initialized = false;
  SharedTask<void> _initTask;
  bool _nativeDirectoryAvailable = true;
  Timer _maintenanceTimer;
  FileOpStamp _fileOpStamp;  // touched only by file work
  bool _uploadEnabled = false;
  bool _flushing = false;
  std::optional<QByteArray> _caPemBytes;  // loaded on the first "https" upload
  QSet<QString> _localOnlyPaths;          // sealed files known to hold nothing to send
  bool _retired = false;
};

template <typename T>
QCoro::Task<T> TelemetryService::_withFileOp(std::function<T()> op) {
  // Handed over at once, not after the previous piece has finished: the worker keeps the order,
  // and a burst of records is queued in full even if the process exits before it is written.
  if constexpr (std::is_void_v<T>) {
    QCoro::Task<void> done = _deps.fileWorker(std::move(op));
    co_await done;
  } else {
    // The work and this caller share the result: on the journal's thread the work may still run
    // after a caller that stopped waiting (a pass given up with its service) is gone.
    auto result = std::make_shared<std::optional<T>>();
    QCoro::Task<void> done = _deps.fileWorker([result, op = std::move(op)] { *result = op(); });
    co_await done;
    co_return std::move(**result);
  }
}

}  // namespace kivo
