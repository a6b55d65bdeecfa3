/*
 * Implements the shared provider. A start reads its settings from the protocol configuration and
 * checks the engine configuration, either inline or through the environment's runner. It then sets
 * the kill-switch guard and answers the start. App messages are parsed as JSON protection commands
 * that change the guard and reply with its state. Each step records itself in the debug log and in
 * the recent-events list of the shared settings, and a failure also goes to the last-error key and
 * file. log() writes nothing until prepareWorkingDirectory has found the folder, so startTunnel
 * and recordFailure call that first.
 */
#include "providers/packet_tunnel_provider.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringList>
#include <QThreadPool>
#include <QtDebug>
#include <cerrno>

#include "engine/async/scheduler.h"
#include "engine/errors.h"
#include "engine/json/json_parse.h"
#include "platform/defaults/group_container.h"

namespace kivo::providers {
namespace {

using Json = nlohmann::ordered_json;

// The domain of every PlatformError raised here: code 1 is a failed start, and code 2 is a
// provider that died during a command.
const QString kErrorDomain = QStringLiteral("KivoTunnelProvider");
constexpr mode_t kPrivateFileMode = 0600;

// Replaces the file as a whole, 0600 from the first byte.
bool writePrivateFile(const QString& path, const QByteArray& bytes) {
  // QSaveFile writes to a temporary file and renames it over `path` on commit, so a reader sees
  // either the old file or the whole new one. The fchmod narrows the temporary before any byte is
  // written.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return false;
  if (::fchmod(file.handle(), kPrivateFileMode) != 0) {
    file.cancelWriting();
    return false;
  }
  file.write(bytes);
  return file.commit();
}

// Appends to the file, creating it 0600. A symbolic link planted in its place is not followed.
bool appendPrivateFile(const QString& path, const QByteArray& bytes) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. The mode
  // argument only applies to a newly created file, so the fchmod below also narrows a file that
  // already existed with a wider mode.
  const int fd = ::open(QFile::encodeName(path).constData(),
                        O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, kPrivateFileMode) == 0;
  qint64 written = 0;
  // Loops until every byte is out. A short write advances `written`, so with 100 bytes a first
  // write of 60 is followed by one of 40. EINTR retries, and any other error or a zero-byte write
  // ends with false.
  while (ok && written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.constData() + written, size_t(bytes.size() - written));
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) written += n;
  }
  ::close(fd);
  return ok;
}

// ISO 8601 in UTC; 0 ms gives "1970-01-01T00:00:00Z".
QString timestamp(qint64 ms) {
  return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODate);
}

QString stopReasonName(TunnelStopReason reason) {
  switch (reason) {
    case TunnelStopReason::UserInitiated:
      return QStringLiteral("user");
    case TunnelStopReason::ProviderFailed:
      return QStringLiteral("provider failed");
    case TunnelStopReason::Superseded:
      return QStringLiteral("superseded");
    case TunnelStopReason::ConfigurationRemoved:
      return QStringLiteral("configuration removed");
    case TunnelStopReason::SystemSleep:
      return QStringLiteral("sleep");
  }
  // Reached only for a value that none of the enumerators match, such as an integer cast into the
  // enum.
  return QStringLiteral("unknown");
}

QByteArray encode(const Json& reply) { return QByteArray::fromStdString(reply.dump()); }

QString onOff(bool value) { return value ? QStringLiteral("on") : QStringLiteral("off"); }

}  // namespace

std::function<void(std::function<void()>)> engineChecksOnThreadPool() {
  // Each work item runs on a thread of Qt's global pool, so the start's check runs off the main
  // loop.
  return [](std::function<void()> work) { QThreadPool::globalInstance()->start(std::move(work)); };
}

// The fallbacks are looked up once, here. If either lookup comes back empty, the provider writes
// no shared settings or keeps no files for its whole life.
PacketTunnelProvider::PacketTunnelProvider(ProviderTraits traits,
                                           std::shared_ptr<TunnelProviderContext> context,
                                           const ProviderEnvironment& environment)
    : traits_(std::move(traits)),
      context_(std::move(context)),
      environment_(environment),
      defaults_(environment.sharedDefaults ? environment.sharedDefaults : UserDefaults::suite()),
      container_(environment.containerPath ? environment.containerPath : GroupContainer::path()) {}

qint64 PacketTunnelProvider::now() const { return context_->scheduler().now(); }

void PacketTunnelProvider::prepareWorkingDirectory() {
  // prepared_ is set before anything can fail. A missing container or a folder that cannot be made
  // is therefore reported once, and logging then stays off for good.
  if (prepared_) return;
  prepared_ = true;
  if (!container_) {
    qWarning() << "Tunnel provider" << traits_.mode << ": no group container; files are not kept";
    return;
  }
  const QString folder = *container_ + QLatin1Char('/') + traits_.folderName;
  if (!GroupContainer::makePrivateDirectory(folder)) {
    qWarning() << "Tunnel provider" << traits_.mode << ": cannot create" << folder;
    return;
  }
  workingDirectory_ = folder;
  if (defaults_) defaults_->set(kWorkingDirectoryKey, folder);
}

void PacketTunnelProvider::startTunnel(const QVariantMap& options,
                                       const TunnelProviderProtocol& protocol,
                                       StartCompletion completion) {
  Q_UNUSED(options);
  prepareWorkingDirectory();
  if (defaults_) defaults_->set(kResolvedModeKey, traits_.mode);
  const ProviderSettings settings = ProviderSettings::fromMap(protocol.providerConfiguration);
  log(QStringLiteral("start: mode=%1 protection=%2 paused=%3 configuration=%4")
          .arg(settings.mode.isEmpty() ? QStringLiteral("-") : settings.mode,
               onOff(settings.protectionEnabled), onOff(settings.protectionPaused),
               settings.configJson ? QStringLiteral("%1 bytes").arg(settings.configJson->size())
                                   : QStringLiteral("none")));
  // With no configuration, or no runner, the start is answered before this returns. With no
  // configuration an empty EngineCheck is passed, and takeEngine reports the missing
  // configuration.
  if (!settings.configJson || !environment_.runEngineCheck) {
    finishStart(settings, settings.configJson ? engineCheck(settings)() : EngineCheck{},
                completion);
    return;
  }
  // The check goes to the worker with its own copy of the configuration; what it found comes back
  // to the main loop, where the provider keeps its state, unless the provider is gone or stopped.
  environment_.runEngineCheck([check = engineCheck(settings), scheduler = &context_->scheduler(),
                               alive = std::weak_ptr<const bool>(alive_), this, settings,
                               completion] {
    // Runs on the worker and uses only its own copies.
    EngineCheck found = check();
    scheduler->post([alive, this, settings, completion, found = std::move(found)] {
      // The lock fails once the provider is destroyed, because alive_ went with it. Only after
      // that is `this` safe to read. A start that is still pending when stopTunnel runs is dropped
      // here without calling its completion.
      if (!alive.lock() || stopped_) return;
      finishStart(settings, found, completion);
    });
  });
}

void PacketTunnelProvider::finishStart(const ProviderSettings& settings, const EngineCheck& check,
                                       const StartCompletion& completion) {
  // The outcomes: no engine with protection off fails the start with code 1. No engine with
  // protection on starts a blocking tunnel, and the error is written only when a configuration was
  // given. A running engine with a pause starts paused.
  QString error;
  const bool running = takeEngine(settings, check, &error);
  if (!running && !settings.protectionEnabled) {
    // The last error is in place before the system hears of the failure, so whoever reacts to
    // the status change finds it.
    writeLastError(error);
    addRecentEvent(QStringLiteral("start failed"));
    completion(PlatformError{kErrorDomain, 1, error});
    return;
  }
  // With the kill switch on the tunnel comes up even without a usable configuration: it keeps
  // its interface and holds all traffic back, which is what protection promises.
  if (!running && settings.configJson) writeLastError(error);
  guard_.configure(settings.protectionEnabled, settings.protectionPaused, running, now());
  QString event = QStringLiteral("started");
  if (!running) {
    event = QStringLiteral("started blocking: no usable configuration");
  } else if (guard_.blocked()) {
    event = QStringLiteral("started paused");
  }
  log(event);
  addRecentEvent(event);
  completion(std::nullopt);
}

void PacketTunnelProvider::stopTunnel(TunnelStopReason reason, StopCompletion completion) {
  // Makes a check that is still running discard its result. The completion is answered at once.
  stopped_ = true;
  const QString event = QStringLiteral("stopped (%1)").arg(stopReasonName(reason));
  log(event);
  addRecentEvent(event);
  completion();
}

void PacketTunnelProvider::recordFailure(const PlatformError& error) {
  // Lets a failure reported without any start still reach the last-error file.
  prepareWorkingDirectory();
  writeLastError(error.description);
  addRecentEvent(QStringLiteral("failed"));
}

// Runs the check synchronously on the caller's thread, so a resume parses its configuration on the
// main loop.
bool PacketTunnelProvider::runEngine(const ProviderSettings& settings, QString* error) {
  return takeEngine(settings, settings.configJson ? engineCheck(settings)() : EngineCheck{}, error);
}

bool PacketTunnelProvider::takeEngine(const ProviderSettings& settings, const EngineCheck& check,
                                      QString* error) {
  // A missing configuration takes precedence over the check. On success only the check's log line
  // is written, which carries none of the configuration.
  if (!settings.configJson) {
    *error = traits_.engineName + QStringLiteral(": no configuration was provided.");
    return false;
  }
  if (check.failure) {
    *error = traits_.engineName + QStringLiteral(": ") + *check.failure;
    return false;
  }
  log(check.logLine);
  return true;
}

// Rejects an empty object too. "{ }" passes configurationText, because only an exact "{}" is
// dropped there, so it ends up here with "the configuration is empty."
std::optional<Json> PacketTunnelProvider::parseConfiguration(const QString& text, QString* error) {
  Json parsed;
  try {
    // The helper's texts never quote the document, which may hold a key or a password.
    parsed = parseJson(text.toUtf8(), QStringLiteral("the configuration"));
  } catch (const FormatException& e) {
    *error = e.message() + QLatin1Char('.');
    return std::nullopt;
  }
  if (!parsed.is_object()) {
    *error = QStringLiteral("the configuration is not a JSON object.");
    return std::nullopt;
  }
  if (parsed.empty()) {
    *error = QStringLiteral("the configuration is empty.");
    return std::nullopt;
  }
  return parsed;
}

void PacketTunnelProvider::handleAppMessage(const QByteArray& message,
                                            MessageCompletion completion) {
  // Answered before the fault check, so a test fault never silences "ping".
  if (message == QByteArrayLiteral("ping")) {
    completion(QStringLiteral("pong %1").arg(traits_.mode).toUtf8());
    return;
  }
  if (environment_.faults && environment_.faults->diesDuringCommand) {
    log(QStringLiteral("died during a command"));
    addRecentEvent(QStringLiteral("died"));
    // Tears the tunnel down with code 2 instead of answering, so this path never calls the
    // completion.
    context_->cancelTunnel(PlatformError{kErrorDomain, 2, QStringLiteral("The provider died.")});
    return;  // the runtime answers the message with no reply once the tunnel is down
  }
  completion(handleCommand(message));
}

QByteArray PacketTunnelProvider::handleCommand(const QByteArray& message) {
  // Every refusal is logged and answered as an object whose only key is "error".
  const auto refuse = [this](const char* reason) {
    log(QStringLiteral("message refused: %1").arg(QLatin1String(reason)));
    return encode(Json{{"error", reason}});
  };
  // Bytes that are not JSON become a null value, which fails the object test below.
  const Json request = tryParseJson(message).value_or(Json());
  if (!request.is_object()) {
    return refuse("The message is not a JSON object.");
  }
  const auto command = request.find("protection_command");
  if (command == request.end() || !command->is_string()) {
    return refuse("The message has no text \"protection_command\".");
  }
  // get_ref is valid here because the value was just checked to be a string.
  const std::string& name = command->get_ref<const std::string&>();

  // Read only: leaves the guard and its generation unchanged.
  if (name == "state") return encode(guardState());
  // Copied at each command, so a test can change the faults between commands.
  const ProviderFaults faults = environment_.faults ? *environment_.faults : ProviderFaults{};
  // The fault path leaves the guard unchanged and drops the key from the reply.
  if (name == "pause" && faults.pauseAnswersWithoutBypassBlocked) {
    Json reply = guardState();
    reply.erase("bypass_blocked");
    return encode(reply);
  }
  if (name == "pause") {
    // Pausing a disabled guard records the pause but does not block, since blocked() needs the
    // guard enabled; the log then shows blocked=off.
    guard_.pause(now());
    log(QStringLiteral("guard paused: blocked=%1").arg(onOff(guard_.blocked())));
    addRecentEvent(QStringLiteral("guard paused"));
    return encode(guardState());
  }
  if (name == "policy") {
    const auto enabled = request.find("enabled");
    if (enabled == request.end() || !enabled->is_boolean()) {
      return refuse("The policy command needs a Boolean \"enabled\".");
    }
    // This fault applies only to a disable. An enable goes through as usual.
    if (!enabled->get<bool>() && faults.disableAnswersWithoutEnabled) {
      Json reply = guardState();
      reply.erase("enabled");
      return encode(reply);
    }
    // A disable also clears any pause. See ProtectionGuard::setEnabled.
    guard_.setEnabled(enabled->get<bool>(), now());
    log(QStringLiteral("guard policy: protection=%1").arg(onOff(guard_.enabled())));
    addRecentEvent(QStringLiteral("guard policy %1").arg(onOff(guard_.enabled())));
    Json reply = guardState();
    // Without an engine the interface can only hold traffic, so the system must stop the tunnel
    // once the guard no longer stands for that.
    reply["interfaceBlocked"] = !guard_.engineRunning();
    return encode(reply);
  }
  if (name == "resume") {
    // The settings come from the message itself, with the same keys as the protocol configuration.
    // Unlike a start, a resume never fails: an engine that cannot run leaves the guard with
    // engineRunning false.
    const ProviderSettings settings = ProviderSettings::fromJson(request);
    QString error;
    const bool running = runEngine(settings, &error);
    // As at a start, a missing configuration is not written as an error.
    if (!running && settings.configJson) writeLastError(error);
    guard_.configure(settings.protectionEnabled, settings.protectionPaused, running, now());
    log(QStringLiteral("guard resumed: engine=%1 blocked=%2")
            .arg(onOff(running), onOff(guard_.blocked())));
    addRecentEvent(running ? QStringLiteral("resumed")
                           : QStringLiteral("resume held: no usable configuration"));
    return encode(guardState());
  }
  return refuse("Unknown protection command.");
}

Json PacketTunnelProvider::guardState() const {
  // The user's intent is the host's to keep; without it the guard's own setting stands in.
  const bool requested = defaults_ && defaults_->contains(kProtectionRequestedKey)
                             ? defaults_->boolean(kProtectionRequestedKey)
                             : guard_.enabled();
  return guard_.state(requested);
}

void PacketTunnelProvider::writeLastError(const QString& text) {
  log(QStringLiteral("error: ") + text);
  // Each target is written only when it is available: the shared key needs the settings, and the
  // file needs the working directory.
  if (defaults_) defaults_->set(traits_.lastErrorKey, text);
  if (workingDirectory_ &&
      !writePrivateFile(*workingDirectory_ + QLatin1Char('/') + kLastErrorFile, text.toUtf8())) {
    qWarning() << "Tunnel provider" << traits_.mode << ": cannot write its last error";
  }
}

void PacketTunnelProvider::addRecentEvent(const QString& event) {
  if (!defaults_) return;
  // Example: with the limit at 20 and 20 stored lines, the append makes 21 and mid(1) drops the
  // oldest.
  QStringList lines = defaults_->string(kRecentEventsKey)
                          .value_or(QString())
                          .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  lines.append(QStringLiteral("%1 %2: %3").arg(timestamp(now()), traits_.mode, event));
  // A limit of 0 or less still keeps one line.
  const int limit = qMax(1, environment_.recentEventsLimit);
  if (lines.size() > limit) lines = lines.mid(lines.size() - limit);
  defaults_->set(kRecentEventsKey, lines.join(QLatin1Char('\n')));
}

void PacketTunnelProvider::log(const QString& line) {
  if (!workingDirectory_) return;
  const QString path = *workingDirectory_ + QLatin1Char('/') + kDebugLogFile;
  const QByteArray bytes = QStringLiteral("[%1] %2\n").arg(timestamp(now()), line).toUtf8();
  // A missing file reports size 0.
  const qint64 size = QFileInfo(path).size();
  // Example: with a limit of 1,000,000, a file of 999,950 bytes and a 60-byte line, the total of
  // 1,000,010 is over the limit, so the file moves aside and the line starts a new one. An empty
  // or missing file never rotates, so a line longer than the limit is still written.
  if (size > 0 && size + bytes.size() > environment_.debugLogLimitBytes) {
    // One previous log at most: it is replaced by the rename.
    const QString previous = *workingDirectory_ + QLatin1Char('/') + kPreviousDebugLogFile;
    ::rename(QFile::encodeName(path).constData(), QFile::encodeName(previous).constData());
  }
  if (!appendPrivateFile(path, bytes)) {
    qWarning() << "Tunnel provider" << traits_.mode << ": cannot write its debug log";
  }
}

}  // namespace kivo::providers
