// The group's shared storage: the container and working directories, the native log, the last
// error, the runtime-state clean-up, the engine configuration and the diagnostics bundle.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QStringDecoder>
#include <QTemporaryFile>
#include <QThreadPool>
#include <cerrno>
#include <cstring>

#include "host/diagnostics_bundle.h"
#include "host/host_log.h"
#include "host/native_log.h"
#include "host/vpn_manager.h"
#include "platform/defaults/group_container.h"
#include "platform/defaults/user_defaults.h"

namespace kivo {
namespace {

const QString kSingboxConfigKey = QStringLiteral("singbox_config");
const QString kLastErrorFile = QStringLiteral("last_error.txt");

// The whole file as UTF-8; none when it is missing, unreadable, not valid UTF-8 or not a plain
// file. A link in the file's place is not followed: these names lie in folders the providers
// write too.
std::optional<QString> readUtf8File(const QString& path) {
  int fd;
  do {
    fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  QFile file;
  if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
    ::close(fd);
    return std::nullopt;
  }
  const QByteArray bytes = file.readAll();
  if (file.error() != QFileDevice::NoError) return std::nullopt;
  QStringDecoder decoder(QStringDecoder::Utf8);
  QString text = decoder(bytes);
  if (decoder.hasError()) return std::nullopt;
  return text;
}

// Replaces `path` with `bytes` in one step through a private temporary file beside it. The rename
// replaces whatever has the name, a link included, and never writes through it (QSaveFile would
// write to the link's target). Returns an error text, empty on success.
QString writePrivateFileAtomically(const QString& path, const QByteArray& bytes) {
  QTemporaryFile file(path + QStringLiteral(".XXXXXX"));
  // Created exclusively and owner-only: the configuration holds the servers' credentials.
  if (!file.open()) return file.errorString();
  if (file.write(bytes) != bytes.size() || !file.flush()) return file.errorString();
  if (::fsync(file.handle()) != 0) return QString::fromLocal8Bit(std::strerror(errno));
  if (::rename(QFile::encodeName(file.fileName()).constData(),
               QFile::encodeName(path).constData()) != 0) {
    return QString::fromLocal8Bit(std::strerror(errno));
  }
  file.setAutoRemove(false);
  return {};
}

QString joined(const QString& folder, const QString& name) {
  return folder + QLatin1Char('/') + name;
}

}  // namespace

class VPNManager::Storage {
 public:
  Storage(QString appGroupId, Scheduler& scheduler, std::shared_ptr<UserDefaults> sharedDefaults,
          std::function<std::optional<QString>()> groupContainer, QString engineTemporaryDirectory)
      : appGroupId(std::move(appGroupId)),
        scheduler(scheduler),
        sharedDefaults(std::move(sharedDefaults)),
        groupContainer(std::move(groupContainer)),
        engineTemporaryDirectory(std::move(engineTemporaryDirectory)) {}

  const QString appGroupId;
  Scheduler& scheduler;
  const std::shared_ptr<UserDefaults> sharedDefaults;  // may be null
  const std::function<std::optional<QString>()> groupContainer;
  const QString engineTemporaryDirectory;
  NativeLog nativeLog;

  std::optional<QString> realContainer() const { return groupContainer(); }

  QString appGroupURL() const {
    if (auto container = realContainer()) return *container;
    return QDir::homePath() + QStringLiteral("/Library/Group Containers/") + appGroupId;
  }

  QString containerFolder(const QString& name) const {
    const QString folder = joined(appGroupURL(), name);
    GroupContainer::makePrivateDirectory(folder);  // as asked: a failure shows when it is used
    return folder;
  }

  std::optional<QString> validExtensionPath() const {
    if (!sharedDefaults) return std::nullopt;
    const auto value = sharedDefaults->string(QStringLiteral("ne_working_directory"));
    // The providers' sandbox container is not a folder the host may use.
    if (!value || value->isEmpty() || value->contains(QStringLiteral(".VPNExtension/Data"))) {
      return std::nullopt;
    }
    // The value comes from shared settings that anything in the group can write; the host
    // creates, writes and removes files there, so it must be a real folder inside the container
    // (a plain file there would swallow the log and make the last-error reads meaningless).
    if (!GroupContainer::isSafeSubpath(*value, appGroupURL())) return std::nullopt;
    if (!GroupContainer::isRealDirectory(*value)) return std::nullopt;
    return value;
  }

  QString workingDirectory() const {
    if (auto path = validExtensionPath()) return *path;
    return containerFolder(QStringLiteral("sing-box"));
  }

  void appendNativeLogLine(const QString& message) const {
    // The folder and the time are taken now; only the writing waits for the queue.
    nativeLog.append(workingDirectory(), NativeLog::formatLine(scheduler.now(), message));
  }

  void log(const QString& line) const {
    systemLog(lcVPNManager(), line);
    appendNativeLogLine(line);
  }

  // A shared last error, taken atomically: of two readers only one gets it, and an error written
  // after the take stays for the next reader.
  std::optional<QString> takeSharedText(const QString& key) const {
    if (!sharedDefaults) return std::nullopt;
    const auto present = sharedDefaults->string(key);
    if (!present || present->isEmpty()) return std::nullopt;
    const QVariant taken = sharedDefaults->take(key);
    if (taken.typeId() != QMetaType::QString || taken.toString().isEmpty()) return std::nullopt;
    return taken.toString();
  }

  QString readLastError() const {
    std::function<std::optional<QString>()> sources[] = {
        [&] { return takeSharedText(QStringLiteral("xray_last_error")); },
        [&] { return takeSharedText(QStringLiteral("singbox_last_error")); },
        [&]() -> std::optional<QString> {
          const auto container = realContainer();
          if (!container) return std::nullopt;
          return readUtf8File(*container + QStringLiteral("/xray/") + kLastErrorFile);
        },
        [&]() -> std::optional<QString> {
          const auto container = realContainer();
          if (!container) return std::nullopt;
          return readUtf8File(*container + QStringLiteral("/sing-box/") + kLastErrorFile);
        },
        [&] { return readUtf8File(joined(workingDirectory(), kLastErrorFile)); },
        [&] {
          return readUtf8File(joined(containerFolder(QStringLiteral("xray")), kLastErrorFile));
        },
        [&]() -> std::optional<QString> {
          const auto path = trustedTemporaryFile(engineTemporaryDirectory, kLastErrorFile);
          return path ? readUtf8File(*path) : std::nullopt;
        },
    };
    for (const auto& source : sources) {
      const auto text = source();
      if (!text || text->isEmpty()) continue;
      log(QStringLiteral("[ERR] last error: ") + *text);
      return *text;
    }
    return {};
  }

  void clearLastError() const {
    if (sharedDefaults) {
      sharedDefaults->remove(QStringLiteral("singbox_last_error"));
      sharedDefaults->remove(QStringLiteral("xray_last_error"));
    }
    if (const auto container = realContainer()) {
      QFile::remove(*container + QStringLiteral("/sing-box/") + kLastErrorFile);
      QFile::remove(*container + QStringLiteral("/xray/") + kLastErrorFile);
    }
    QFile::remove(joined(workingDirectory(), kLastErrorFile));
    QFile::remove(joined(containerFolder(QStringLiteral("xray")), kLastErrorFile));
  }

  bool clearRuntimeState() const {
    if (sharedDefaults) {
      for (const char* key :
           {"singbox_config", "singbox_last_error", "xray_config", "xray_last_error",
            "xray_selected_outbound_tag", "xray_server_id", "resolved_mode", "vk_turn_link",
            "vk_turn_exit_addr", "vk_turn_wg_server_pubkey", "vk_turn_wg_client_privkey",
            "vk_turn_wg_client_ip", "vk_turn_username", "vk_turn_credential", "vk_turn_url"}) {
        sharedDefaults->remove(QLatin1String(key));
      }
    }
    const QString working = workingDirectory();
    const auto container = realContainer();
    if (!container) return false;
    for (const char* name :
         {"sing-box/config.json", "sing-box/last_error.txt", "sing-box/cache.db",
          "sing-box/cache-extension.db", "xray/config.json", "xray/runtime-config.json",
          "xray/last_error.txt", "xray/debug_log.txt"}) {
      QFile::remove(joined(*container, QLatin1String(name)));
    }
    for (const char* name : {"config.json", "last_error.txt", "cache.db", "cache-extension.db"}) {
      QFile::remove(joined(working, QLatin1String(name)));
    }
    for (const char* name :
         {"config.json", "runtime-config.json", "last_error.txt", "debug_log.txt"}) {
      if (const auto path = trustedTemporaryFile(engineTemporaryDirectory, QLatin1String(name))) {
        QFile::remove(*path);
      }
    }
    return true;
  }

  bool saveConfig(const QString& config) const {
    const auto container = realContainer();
    if (!container) return false;
    const QString folder = *container + QStringLiteral("/sing-box");
    // The folder of the servers' credentials is the host's own: private even when found looser.
    if (!GroupContainer::makePrivateDirectory(folder, GroupContainer::ExistingFolder::Tighten)) {
      log(QStringLiteral("[VPNManager] Failed to save config: cannot create the folder ") + folder);
      return false;
    }
    // Owner-only, also when it replaces a file that was readable by others.
    const QString error =
        writePrivateFileAtomically(folder + QStringLiteral("/config.json"), config.toUtf8());
    if (!error.isEmpty()) {
      log(QStringLiteral("[VPNManager] Failed to save config: ") + error);
      return false;
    }
    if (sharedDefaults) sharedDefaults->set(kSingboxConfigKey, config);
    return true;
  }

  QString getConfig() const {
    if (const auto container = realContainer()) {
      const auto text = readUtf8File(*container + QStringLiteral("/sing-box/config.json"));
      if (text && !text->isEmpty()) return *text;
    }
    if (sharedDefaults) {
      if (auto stored = sharedDefaults->string(kSingboxConfigKey)) return *stored;
    }
    return QStringLiteral("{}");
  }
};

std::shared_ptr<VPNManager::Storage> VPNManager::makeStorage(
    const VPNManagerDependencies& deps, const QString& groupId, Scheduler& scheduler,
    std::shared_ptr<UserDefaults> sharedDefaults) {
  auto container = deps.groupContainer
                       ? deps.groupContainer
                       : std::function([groupId] { return GroupContainer::path(groupId); });
  return std::make_shared<Storage>(
      groupId, scheduler, std::move(sharedDefaults), std::move(container),
      deps.engineTemporaryDirectory.isEmpty() ? QStringLiteral("/tmp/kivovpn-xray/xray")
                                              : deps.engineTemporaryDirectory);
}

std::function<void(std::function<void()>)> VPNManager::defaultFileWork() {
  return [](std::function<void()> work) { QThreadPool::globalInstance()->start(std::move(work)); };
}

QString VPNManager::appGroupURL() const { return storage_->appGroupURL(); }
std::optional<QString> VPNManager::realGroupContainer() const { return storage_->realContainer(); }
QString VPNManager::defaultWorkingDirectory() const {
  return storage_->containerFolder(QStringLiteral("sing-box"));
}
QString VPNManager::xrayWorkingDirectory() const {
  return storage_->containerFolder(QStringLiteral("xray"));
}
std::optional<QString> VPNManager::getValidExtensionPath() const {
  return storage_->validExtensionPath();
}
QString VPNManager::workingDirectory() const { return storage_->workingDirectory(); }
void VPNManager::appendNativeLogLine(const QString& message) const {
  storage_->appendNativeLogLine(message);
}
bool VPNManager::rotateNativeLog(const QString& logPath) { return NativeLog::rotate(logPath); }
QString VPNManager::readLastError() const { return storage_->readLastError(); }
void VPNManager::clearLastError() const { storage_->clearLastError(); }
bool VPNManager::clearRuntimeState() const { return storage_->clearRuntimeState(); }
SerialQueue& VPNManager::nativeLogQueue() const { return storage_->nativeLog.queue(); }

// ---------------------------------------------------------------------------------------------
// File methods: the work runs off the main thread on what it captured, so it finishes and answers
// even when this object is gone by then.

void VPNManager::answerFromFileWork(MethodResult result, std::function<QVariant()> work) const {
  Scheduler* scheduler = &scheduler_;
  runFileWork_([scheduler, result = std::move(result), work = std::move(work)] {
    const QVariant value = work();
    scheduler->post([result, value] { result.success(value); });
  });
}

void VPNManager::saveConfig(const Arguments& args, MethodResult result) {
  const auto config = args.text(QStringLiteral("config"));
  if (!config) {
    result.success(false);
    return;
  }
  answerFromFileWork(std::move(result), [storage = storage_, config = *config] {
    return QVariant(storage->saveConfig(config));
  });
}

void VPNManager::getConfig(const Arguments&, MethodResult result) {
  answerFromFileWork(std::move(result),
                     [storage = storage_] { return QVariant(storage->getConfig()); });
}

// These two are operations of the plug-in object: once it is gone they give its empty answers.
void VPNManager::getLastError(const Arguments&, MethodResult result) {
  answerFromFileWork(std::move(result), [storage = storage_, alive = std::weak_ptr(alive_)] {
    return QVariant(alive.expired() ? QString() : storage->readLastError());
  });
}

void VPNManager::clearRuntimeState(const Arguments&, MethodResult result) {
  answerFromFileWork(std::move(result), [storage = storage_, alive = std::weak_ptr(alive_)] {
    return QVariant(!alive.expired() && storage->clearRuntimeState());
  });
}

void VPNManager::getDebugLog(const Arguments&, MethodResult result) {
  answerDebugLog(DiagnosticsForm::Full, kDebugLogBytes, std::move(result));
}

void VPNManager::getDebugLogTail(const Arguments& args, MethodResult result) {
  answerDebugLog(DiagnosticsForm::Tail, debugLogTailBytes(args.integer(QStringLiteral("maxBytes"))),
                 std::move(result));
}

void VPNManager::answerDebugLog(DiagnosticsForm form, qint64 limitBytes,
                                MethodResult result) const {
  DiagnosticsInputs inputs;
  inputs.workingDirectory = workingDirectory();
  inputs.xrayDirectory = xrayWorkingDirectory();
  inputs.engineTemporaryDirectory = storage_->engineTemporaryDirectory;
  if (sharedDefaults_) {
    inputs.recentEvents = sharedDefaults_->string(extensionBreadcrumbKey);
    inputs.extensionWorkingDirectory = sharedDefaults_->string(extensionWorkingDirectoryKey);
  }
  answerFromFileWork(std::move(result), [storage = storage_, inputs, form, limitBytes] {
    // The bundle goes to the caller only: it holds engine configurations with credentials.
    return QVariant(buildDiagnosticsBundle(
        inputs, form, limitBytes, [&storage](const QString& line) { storage->log(line); }));
  });
}

}  // namespace kivo
