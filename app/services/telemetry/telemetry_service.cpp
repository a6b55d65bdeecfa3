#include "app/services/telemetry/telemetry_service.h"

#include <QDebug>
#include <QDir>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <vector>

#include "app/services/deployment.h"
#include "app/services/telemetry/telemetry_redaction.h"
#include "engine/errors.h"
#include "engine/plugins/plugin_registry.h"
#include "engine/plugins/preferences_store.h"
#include "engine/text.h"

namespace kivo {

using Json = nlohmann::ordered_json;

// Every coroutine here stores the task it awaits in a named local first and awaits that: g++ 12
// destroys some temporaries of a co_await full-expression twice (a capturing lambda turned into a
// std::function did it here), so no awaited expression holds temporaries.

namespace {

TelemetryService*& currentInstance() {
  static TelemetryService* instance = nullptr;
  return instance;
}

// Instances replaced by resetForTesting. They are never freed (their coroutines may still be
// suspended), and this list keeps them reachable so that a leak checker reports only real leaks.
// The list itself is never destroyed, so it still holds them when the checker runs at exit.
std::vector<TelemetryService*>& retiredInstances() {
  static auto* retired = new std::vector<TelemetryService*>();
  return *retired;
}

TelemetryService::Dependencies& configuredDependencies() {
  static TelemetryService::Dependencies dependencies;
  return dependencies;
}

QCoro::Task<PackageInfo> buildPackageInfo() { co_return PackageInfoPlugin::buildInfo(); }

QCoro::Task<PackageInfo> pluginPackageInfo(std::shared_ptr<PackageInfoPlugin> plugin) {
  if (!plugin) throw MissingPluginException(QStringLiteral("package information"));
  co_return plugin->info();
}

QCoro::Task<void> runInline(std::function<void()> work) {
  work();
  co_return;
}

TelemetryContextUpdate contextUpdateFrom(const TelemetrySessionContext& context) {
  TelemetryContextUpdate update;
  update.subscriptionUrl = context.subscriptionUrl;
  update.userId = context.userId;
  update.selectedServer = context.selectedServer;
  update.method = context.method;
  update.networkType = context.networkType;
  return update;
}

std::string jsonText(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

struct TelemetryService::ResolvedDirectory {
  enum class Source { Host, ApplicationSupport, Temporary };
  QString path;
  Source source = Source::Temporary;
};

// ---------------------------------------------------------------------------------------------
// The instance

TelemetryService::Dependencies TelemetryService::engineDependencies(PluginRegistry& plugins) {
  Dependencies dependencies;
  dependencies.scheduler = &plugins.scheduler();
  dependencies.openPreferences = [&plugins]() -> std::shared_ptr<PreferencesStore> {
    auto plugin = plugins.plugin<PreferencesPlugin>(QString::fromLatin1(PreferencesPlugin::kKey));
    if (!plugin) return nullptr;
    // Shares the plug-in's ownership, so the store lives as long as either holds it.
    return std::shared_ptr<PreferencesStore>(plugin, &plugin->store());
  };
  dependencies.packageInfo = [&plugins] {
    return pluginPackageInfo(
        plugins.plugin<PackageInfoPlugin>(QString::fromLatin1(PackageInfoPlugin::kKey)));
  };
  dependencies.hostDirectory = hostTelemetryDirectorySource(plugins.messenger());
  if (dynamic_cast<QtScheduler*>(&plugins.scheduler())) {
    dependencies.fileThread = TelemetryFileWorker::shared();
  }
  return dependencies;
}

TelemetryService& TelemetryService::instance() {
  TelemetryService*& instance = currentInstance();
  // Made once and never freed: coroutines of the service may be suspended at process exit.
  if (!instance) instance = new TelemetryService(configuredDependencies());
  return *instance;
}

bool TelemetryService::configure(Dependencies dependencies) {
  if (currentInstance()) return false;
  configuredDependencies() = std::move(dependencies);
  return true;
}

void TelemetryService::resetForTesting(Dependencies dependencies) {
  if (TelemetryService* old = std::exchange(currentInstance(), nullptr)) {
    old->_retire();
    retiredInstances().push_back(old);
  }
  configuredDependencies() = std::move(dependencies);
}

TelemetryService::TelemetryService(Dependencies dependencies)
    : _deps(std::move(dependencies)),
      _scheduler(_deps.scheduler ? *_deps.scheduler : Scheduler::main()) {
  if (!_deps.packageInfo) _deps.packageInfo = buildPackageInfo;
  if (!_deps.applicationSupportDirectory) {
    _deps.applicationSupportDirectory = [] {
      return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    };
  }
  if (!_deps.temporaryDirectory) _deps.temporaryDirectory = [] { return QDir::tempPath(); };
  if (!_deps.random) _deps.random = [] { return QRandomGenerator::system()->generate(); };
  if (_deps.fileThread) {
    if (!_deps.fileWorker) {
      _deps.fileWorker = telemetryThreadFileWorker(_deps.fileThread, _scheduler);
    }
    if (!_deps.fileHandOver) {
      _deps.fileHandOver = [thread = _deps.fileThread](std::function<void()> work) {
        thread->post(std::move(work));
      };
    }
    // The journal is set before any file work is handed over and never replaced afterwards.
    _deps.fileThread->setIdleWork([this] {
      if (_journal) _journal->sync();
    });
  }
  if (!_deps.fileWorker) _deps.fileWorker = runInline;
  if (!_deps.uploadExecutor) _deps.uploadExecutor = httpClientExecutor(_scheduler);
  if (!_deps.loadCaPem) _deps.loadCaPem = loadDeploymentCaPem;
  if (!_deps.gzipWorker) _deps.gzipWorker = gzipOnBackgroundThread;
}

void TelemetryService::_retire() { _maintenanceTimer.cancel(); }

// ---------------------------------------------------------------------------------------------
// Initialisation

QCoro::Task<void> TelemetryService::init(TelemetrySessionContext context) {
  const TelemetryContextUpdate update = contextUpdateFrom(context);
  if (_initialized) {
    QCoro::Task<void> applying = updateContext(update);
    co_await applying;
    co_return;
  }
  if (_initTask.isValid()) {
    // Another call is initialising: share its work (one set of identifiers), then apply ours.
    try {
      co_await _initTask;
    } catch (...) {
      // Reported by the call that started the initialisation.
    }
    QCoro::Task<void> applying = updateContext(update);
    co_await applying;
    co_return;
  }
  _initTask = SharedTask<void>::fromTask(_scheduler, _initialize(std::move(context)));
  try {
    co_await _initTask;
  } catch (...) {
    // Every step has its own fallback; this is the last guard so that init never fails.
    qWarning().noquote() << "[TelemetryService] init failed:"
                         << errorText(std::current_exception());
  }
}

QCoro::Task<void> TelemetryService::_initialize(TelemetrySessionContext context) {
  Json fallbacks = Json::object();

  try {
    _prefs = _deps.openPreferences ? _deps.openPreferences() : nullptr;
  } catch (...) {
    _prefs = nullptr;
    fallbacks["prefs_error"] = utf8(errorText(std::current_exception()));
  }
  if (!_prefs) fallbacks["prefs_unavailable"] = true;

  _context.installationId = _loadOrCreateIdentifier(kInstallationIdKey);
  _context.deviceId = _loadOrCreateIdentifier(kDeviceIdKey);
  std::optional<QString> storedScenario;
  if (_prefs) {
    try {
      storedScenario = _prefs->getString(kScenarioIdKey);
    } catch (const std::exception&) {
      // A value of another type is no scenario label.
    }
  }

  _context.environment = QStringLiteral("test");

  QString version = QStringLiteral("dev");
  QString buildNumber = QStringLiteral("0");
  try {
    QCoro::Task<PackageInfo> reading = withTimeout(
        _scheduler, _deps.packageInfo(), kInitStepLimitMs, QStringLiteral("package info"));
    const PackageInfo info = co_await reading;
    version = info.version;
    buildNumber = info.buildNumber;
  } catch (...) {
    fallbacks["package_info_fallback"] = utf8(errorText(std::current_exception()));
  }
  _context.release = version + QLatin1Char('+') + buildNumber;

  ResolvedDirectory directory;
  try {
    QCoro::Task<ResolvedDirectory> resolving = withTimeout(
        _scheduler, _resolveDirectory(), kInitStepLimitMs, QStringLiteral("telemetry directory"));
    directory = co_await resolving;
  } catch (...) {
    directory = {_deps.temporaryDirectory() + QLatin1Char('/') + kDirectoryName,
                 ResolvedDirectory::Source::Temporary};
    fallbacks["dir_resolver_timeout"] = true;
  }
  _initFallbacks = std::move(fallbacks);
  _openJournal(directory);

  _initialized = true;
  _maintenanceTimer = _scheduler.every(kMaintenanceIntervalMs, [this] {
    detach(flushQueue(QStringLiteral("periodic")), [](std::exception_ptr) {});
  });

  QCoro::Task<void> applying = updateContext(contextUpdateFrom(context));
  co_await applying;
  // The stored label is applied as is; writing it back would change nothing.
  if (storedScenario && !storedScenario->isEmpty()) _context.scenarioId = storedScenario;

  if (!_journal) {
    qWarning().noquote() << "[TelemetryService] journal disabled, no usable directory:"
                         << QString::fromStdString(jsonText(_initFallbacks));
  }
  Json fields = Json::object();
  fields["root_dir"] = _journal ? Json(utf8(_journal->rootDir())) : Json(nullptr);
  fields["release"] = utf8(*_context.release);
  fields["environment"] = utf8(*_context.environment);
  if (!_initFallbacks.empty()) fields["init_fallbacks"] = _initFallbacks;
  detach(logEvent(QStringLiteral("telemetry_initialized"), std::move(fields),
                  _initFallbacks.empty() ? QStringLiteral("info") : QStringLiteral("warning")));
}

namespace {

QCoro::Task<void> storeIdentifier(std::shared_ptr<PreferencesStore> prefs, QString key,
                                  QString identifier) {
  try {
    co_await prefs->setString(key, identifier);
  } catch (...) {
    // The store keeps the value in its cache; only persisting failed.
    qWarning().noquote() << "[TelemetryService] could not store" << key << ":"
                         << errorText(std::current_exception());
  }
}

}  // namespace

QString TelemetryService::_loadOrCreateIdentifier(const QString& key) {
  if (_prefs) {
    try {
      const std::optional<QString> stored = _prefs->getString(key);
      if (stored && !stored->isEmpty()) return *stored;
    } catch (const std::exception&) {
      // A value of another type is replaced below.
    }
  }
  const QString identifier = newTelemetryIdentifier(_deps.random);
  // Not awaited: the store reads the new value back at once and writes in call order, so the
  // identifier lands on disk as before, with its sibling in the same file write, while start-up
  // (whose first screen waits for telemetry) goes on. A failure is still said in the log.
  if (_prefs) detach(storeIdentifier(_prefs, key, identifier));
  return identifier;
}

QCoro::Task<TelemetryService::ResolvedDirectory> TelemetryService::_resolveDirectory() {
  if (_deps.hostDirectory && _nativeDirectoryAvailable) {
    try {
      QCoro::Task<QString> asking = _deps.hostDirectory();
      const QString path = co_await asking;
      if (!path.isEmpty()) co_return ResolvedDirectory{path, ResolvedDirectory::Source::Host};
    } catch (const MissingPluginException&) {
      // The host will not learn the call while this process runs.
      _nativeDirectoryAvailable = false;
    } catch (...) {
      // Any other failure falls through to the local directories.
    }
  }
  const QString support = _deps.applicationSupportDirectory();
  if (!support.isEmpty()) {
    co_return ResolvedDirectory{support + QLatin1Char('/') + kDirectoryName,
                                ResolvedDirectory::Source::ApplicationSupport};
  }
  co_return ResolvedDirectory{_deps.temporaryDirectory() + QLatin1Char('/') + kDirectoryName,
                              ResolvedDirectory::Source::Temporary};
}

void TelemetryService::_openJournal(const ResolvedDirectory& resolved) {
  // A directory that cannot be prepared is not the end: the local fallbacks after it are tried
  // in turn, and with none usable the journal stays off instead of failing the start-up.
  QStringList candidates{resolved.path};
  if (resolved.source == ResolvedDirectory::Source::Host) {
    const QString support = _deps.applicationSupportDirectory();
    if (!support.isEmpty()) candidates << support + QLatin1Char('/') + kDirectoryName;
  }
  if (resolved.source != ResolvedDirectory::Source::Temporary) {
    candidates << _deps.temporaryDirectory() + QLatin1Char('/') + kDirectoryName;
  }

  const TelemetryJournal::Hooks hooks{
      .now = [this] { return _fileOpStamp.nowMs; },
      .random = _deps.random,
      .overflowLine = [this](qint64 files, qint64 bytes) { return _overflowLine(files, bytes); },
  };
  Json unusable = Json::array();
  for (const QString& candidate : candidates) {
    try {
      _journal.emplace(TelemetryJournal::prepare(candidate, hooks));
      break;
    } catch (const std::exception& error) {
      unusable.push_back(utf8(candidate + QStringLiteral(": ") + errorText(error)));
    }
  }
  if (!unusable.empty()) _initFallbacks["dir_unusable"] = std::move(unusable);
  if (!_journal) _initFallbacks["journal_disabled"] = true;
}

// ---------------------------------------------------------------------------------------------
// Recording

QCoro::Task<void> TelemetryService::logEvent(QString event, Json fields, QString level,
                                             QString message, Json metrics, QString runtime) {
  try {
    if (!_initialized) {
      QCoro::Task<void> initialising = init();
      co_await initialising;
    }
    if (!_journal) co_return;
    TelemetryEvent record{.event = event,
                          .level = level,
                          .message = message,
                          .fields = std::move(fields),
                          .metrics = std::move(metrics),
                          .runtime = runtime};
    const bool syncNow = !_deps.fileThread;
    // The record is made where it is written, from the context and the time stamped here: the
    // caller (most often the loop, logging a channel call) pays for the hand-over alone, not for
    // building, redacting and encoding the line.
    std::function<void()> append = _stamped([this, record = std::move(record), syncNow] {
      _journal->append(encodeTelemetryLine(
          buildTelemetryRecord(_fileOpStamp.context, record, _fileOpStamp.nowMs * 1000)));
      if (syncNow) _journal->sync();
    });
    if (_deps.fileHandOver) {
      // The thread keeps the order of everything handed to it and drops the failures of a
      // record, so the caller has nothing to wait for: a round trip per record would only slow
      // the caller down.
      _deps.fileHandOver(std::move(append));
      co_return;
    }
    QCoro::Task<void> writing = _withFileOp<void>(std::move(append));
    co_await writing;
  } catch (...) {
    // A record that cannot be written is lost without a report: telemetry must never become
    // the caller's failure.
  }
}

QCoro::Task<void> TelemetryService::captureException(std::exception_ptr error, QString event,
                                                     Json fields, std::optional<QString> message) {
  Json withType = fields.is_object() ? std::move(fields) : Json::object();
  withType.erase("error_type");
  withType["error_type"] = utf8(errorTypeName(error));
  QCoro::Task<void> recording =
      logEvent(std::move(event), std::move(withType), QStringLiteral("error"),
               message ? *message : errorText(error));
  co_await recording;
}

QCoro::Task<void> TelemetryService::captureMessage(QString message, Json fields) {
  QCoro::Task<void> recording =
      logEvent(QStringLiteral("connection_auto_reconnect_exhausted"), std::move(fields),
               QStringLiteral("error"), std::move(message));
  co_await recording;
}

QCoro::Task<void> TelemetryService::recordComponentLog(QString component, QString message) {
  Json fields = Json::object();
  fields["component"] = utf8(component);
  QCoro::Task<void> recording = logEvent(QStringLiteral("component_log"), std::move(fields),
                                         QStringLiteral("debug"), std::move(message));
  co_await recording;
}

QCoro::Task<void> TelemetryService::recordNativeLog(QVariantMap entry) {
  // Everything is read from the redacted entry, so no text of it (message, runtime, the entry's
  // own text) reaches the record unredacted.
  const Json redacted = sanitizeTelemetryMap(telemetryJsonFromVariant(entry));
  const auto textOf = [&redacted](const char* key) -> std::optional<QString> {
    const auto it = redacted.find(key);
    if (it == redacted.end() || it->is_null()) return std::nullopt;
    return QString::fromStdString(it->is_string() ? it->get<std::string>() : jsonText(*it));
  };
  QString message = textOf("message").value_or(
      textOf("log").value_or(QString::fromStdString(jsonText(redacted))));
  QCoro::Task<void> recording =
      logEvent(QStringLiteral("native_log"), redacted,
               sanitizeTelemetryLevel(textOf("level").value_or(QString())), std::move(message),
               Json(), textOf("runtime").value_or(QStringLiteral("native")));
  co_await recording;
}

QByteArray TelemetryService::_overflowLine(qint64 droppedFiles, qint64 droppedBytes) const {
  TelemetryEvent overflow{
      .event = QStringLiteral("telemetry_queue_overflow"),
      .level = QStringLiteral("warning"),
      .message = {},
      .fields = nullptr,
      .metrics = Json::object(),
      .runtime = QStringLiteral("flutter"),
  };
  overflow.metrics["dropped_files"] = droppedFiles;
  overflow.metrics["dropped_bytes"] = droppedBytes;
  return encodeTelemetryLine(
      buildTelemetryRecord(_fileOpStamp.context, overflow, _fileOpStamp.nowMs * 1000));
}

// ---------------------------------------------------------------------------------------------
// Context and sessions

QCoro::Task<void> TelemetryService::updateContext(TelemetryContextUpdate update) {
  if (!update.subscriptionUrl.isEmpty()) _context.subscriptionUrl = update.subscriptionUrl;
  if (!update.userId.isEmpty()) _context.userId = update.userId;
  if (!update.selectedServer.isEmpty()) _context.selectedServer = update.selectedServer;
  if (!update.method.isEmpty()) _context.method = update.method;
  if (!update.networkType.isEmpty()) _context.networkType = update.networkType;
  if (!update.scenarioId) co_return;

  const QString scenario = *update.scenarioId;
  if (scenario.isEmpty()) {
    _context.scenarioId.reset();
  } else {
    _context.scenarioId = scenario;
  }
  if (!_prefs) co_return;
  try {
    if (scenario.isEmpty()) {
      co_await _prefs->remove(kScenarioIdKey);
    } else {
      co_await _prefs->setString(kScenarioIdKey, scenario);
    }
  } catch (...) {
    // The label still applies to this run; only keeping it failed.
  }
}

QCoro::Task<QString> TelemetryService::startSession(TelemetrySessionContext context) {
  std::exception_ptr bootstrapError;
  try {
    QCoro::Task<void> initialising = init(context);
    co_await initialising;
    QCoro::Task<QStringList> sealing = sealJournal();
    co_await sealing;
  } catch (...) {
    bootstrapError = std::current_exception();
  }
  if (bootstrapError) {
    qWarning().noquote() << "[TelemetryService] startSession bootstrap failed:"
                         << errorText(bootstrapError);
    try {
      QCoro::Task<void> applying = updateContext(contextUpdateFrom(context));
      co_await applying;
    } catch (...) {
      qWarning().noquote() << "[TelemetryService] startSession context update failed:"
                           << errorText(std::current_exception());
    }
  }
  const QString sessionId = newTelemetrySessionId(_scheduler.now(), _deps.random);
  _context.sessionId = sessionId;
  Json fields = Json::object();
  fields["session_reason"] = "connect";
  detach(logEvent(QStringLiteral("session_started"), std::move(fields), QStringLiteral("info")));
  co_return sessionId;
}

QCoro::Task<void> TelemetryService::endSession(QString outcome, QString reason, Json metrics) {
  if (!_context.sessionId) co_return;
  const QString ending = *_context.sessionId;
  Json fields = Json::object();
  fields["outcome"] = utf8(outcome);
  if (!reason.isEmpty()) fields["reason"] = utf8(reason);
  // Waited for, so the record is queued before the seal even if init had not finished.
  QCoro::Task<void> recording = logEvent(QStringLiteral("session_finished"), std::move(fields),
                                         QStringLiteral("warning"), QString(), std::move(metrics));
  co_await recording;
  QCoro::Task<QStringList> sealing = sealJournal();
  co_await sealing;
  // A session started while this one was being sealed keeps its identifier.
  if (_context.sessionId == ending) _context.sessionId.reset();
}

// ---------------------------------------------------------------------------------------------
// Journal work

std::function<void()> TelemetryService::_stamped(std::function<void()> op) {
  return [this, stamp = FileOpStamp{_scheduler.now(), _context}, op = std::move(op)] {
    _fileOpStamp = stamp;
    op();
  };
}

QStringList TelemetryService::_rotateCurrentFile() {
  return _journal ? _journal->rotate() : QStringList();
}

QCoro::Task<QStringList> TelemetryService::sealJournal() {
  if (!_journal) co_return QStringList();
  std::function<QStringList()> rotate = [this, stamp = FileOpStamp{_scheduler.now(), _context}] {
    _fileOpStamp = stamp;
    return _rotateCurrentFile();
  };
  QCoro::Task<QStringList> sealing = _withFileOp<QStringList>(std::move(rotate));
  co_return co_await sealing;
}

}  // namespace kivo
