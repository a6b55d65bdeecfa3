// The group's shared storage: the container and working directories, the native log, the last
// error, the runtime-state clean-up, the engine configuration and the diagnostics bundle.

#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QStringDecoder>
#include <deque>
#include <exception>
#include <map>
#include <mutex>

#include "engine/json/json_parse.h"
#include "host/diagnostics_bundle.h"
#include "host/host_log.h"
#include "host/native_log.h"
#include "host/status_bar_manager.h"
#include "host/vpn_manager.h"
#include "platform/defaults/group_container.h"
#include "platform/defaults/private_file.h"
#include "platform/defaults/user_defaults.h"
#include "platform/dispatch/serial_queue.h"

namespace kivo {
namespace {

const QString kSingboxConfigKey = QStringLiteral("singbox_config");
const QString kXrayConfigKey = QStringLiteral("xray_config");
const QString kLastErrorFile = QStringLiteral("last_error.txt");

// What a caller may make the host store. An engine configuration is built from a subscription
// document of at most 8 MiB; twice that leaves room for the patches. Every other shared setting is
// a short text (a name, an address, a flag), and each one is rewritten with the whole file.
constexpr qsizetype kMaxConfigBytes = 16 * 1024 * 1024;
constexpr qsizetype kMaxSharedKeyLength = 256;
constexpr qsizetype kMaxSharedValueBytes = 64 * 1024;

// Why a setting cannot be stored; empty when it can. The value itself is never quoted.
QString sharedSettingRefusal(const QString& key, const QString& value) {
  if (key.size() > kMaxSharedKeyLength) {
    return QStringLiteral("the key is too long (%1 characters)").arg(key.size());
  }
  const qsizetype limit = key == kXrayConfigKey ? kMaxConfigBytes : kMaxSharedValueBytes;
  // Counted in UTF-16 units first: never more than the UTF-8 bytes, so only a text near the limit
  // is encoded to be measured.
  if (value.size() > limit || (value.size() * 3 > limit && value.toUtf8().size() > limit)) {
    return QStringLiteral("the value of %1 is too large (%2 characters)")
        .arg(key)
        .arg(value.size());
  }
  return {};
}

// A configuration the providers can read: one JSON object, no deeper than any of our readers go.
bool isJsonObjectText(const QByteArray& bytes) {
  const std::string_view text(bytes.constData(), size_t(bytes.size()));
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || text[first] != '{') return false;
  // One pass that builds nothing: the configuration is megabytes at every connect.
  return isJsonText(text);
}

// The whole file as UTF-8; none when it is missing, unreadable, not valid UTF-8 or not a plain
// file. A link in the file's place is not followed: these names lie in folders the providers
// write too.
std::optional<QString> readUtf8File(const QString& path) {
  const PrivateFile::Contents file = PrivateFile::read(path);
  if (file.status != PrivateFile::Status::Read) return std::nullopt;
  QStringDecoder decoder(QStringDecoder::Utf8);
  QString text = decoder(file.bytes);
  if (decoder.hasError()) return std::nullopt;
  return text;
}

QString joined(const QString& folder, const QString& name) {
  return folder + QLatin1Char('/') + name;
}

// A folder as found when it was last checked: a real folder (not a link), its identity and mode.
struct FolderIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
  bool operator==(const FolderIdentity&) const = default;
};

std::optional<FolderIdentity> folderIdentity(const QString& path) {
  struct stat st {};
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::nullopt;
  }
  return FolderIdentity{st.st_dev, st.st_ino, st.st_mode & 07777};
}

// A folder that passed its checks once and is still the same folder: one lstat instead of a walk
// of the whole path. Anything else (removed, replaced, a link put in its place, its mode changed)
// sends the caller back to the full check.
struct CheckedFolder {
  QString path;
  FolderIdentity identity;
  bool stillHolds() const { return folderIdentity(path) == identity; }
};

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

  // Requests in arrival order, and per shared setting the request whose word stands (see
  // VPNManager::noteRequest). Written from the main loop and the file worker.
  std::mutex writeOrderMutex;
  quint64 requests = 0;
  std::map<QString, quint64> standingWord;

  quint64 nextRequest() {
    std::lock_guard lock(writeOrderMutex);
    return ++requests;
  }
  // Writes `value` on behalf of the request `moment` unless a later request's word for `key`
  // stands already. A value that reads the same stays as it is (the application stores its flags
  // as the texts "true" and "false"), but the request's word is recorded all the same.
  template <typename Value>
  void writeAt(const QString& key, const Value& value, quint64 moment) {
    std::lock_guard lock(writeOrderMutex);
    quint64& standing = standingWord[key];
    if (standing > moment) return;
    standing = moment;
    if (!sharedDefaults) return;
    if constexpr (std::is_same_v<Value, bool>) {
      if (sharedDefaults->contains(key) && sharedDefaults->boolean(key) == value) return;
    }
    sharedDefaults->set(key, value);
  }

  // Every log line and file method asks for these folders; once checked, a folder is only
  // recognised again (see CheckedFolder), so an idle host does not walk paths. The caches are
  // shared by the main thread and the workers.
  mutable std::mutex checkedMutex;
  mutable std::optional<CheckedFolder> checkedContainer;
  mutable std::map<QString, CheckedFolder> checkedFolders;
  mutable std::optional<CheckedFolder> checkedExtensionPath;
  mutable QString checkedExtensionRoot;

  bool stillChecked(const std::optional<CheckedFolder>& folder) const {
    return folder && folder->stillHolds();
  }
  void remember(std::optional<CheckedFolder>& slot, const QString& path) const {
    if (const auto identity = folderIdentity(path)) {
      std::lock_guard lock(checkedMutex);
      slot = CheckedFolder{path, *identity};
    }
  }

  std::optional<QString> realContainer() const {
    {
      std::lock_guard lock(checkedMutex);
      if (stillChecked(checkedContainer)) return checkedContainer->path;
    }
    // Not cached when there is none: the system may assign one later.
    const std::optional<QString> container = groupContainer();
    if (container) remember(checkedContainer, *container);
    return container;
  }

  QString appGroupURL() const {
    if (auto container = realContainer()) return *container;
    return QDir::homePath() + QStringLiteral("/Library/Group Containers/") + appGroupId;
  }

  QString containerFolder(const QString& name) const {
    const QString folder = joined(appGroupURL(), name);
    {
      std::lock_guard lock(checkedMutex);
      const auto it = checkedFolders.find(folder);
      if (it != checkedFolders.end() && it->second.stillHolds()) return folder;
    }
    // As asked: a failure shows when the folder is used.
    if (GroupContainer::makePrivateDirectory(folder)) {
      std::optional<CheckedFolder> checked;
      remember(checked, folder);
      std::lock_guard lock(checkedMutex);
      if (checked) checkedFolders.insert_or_assign(folder, *checked);
    }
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
    const QString root = appGroupURL();
    {
      std::lock_guard lock(checkedMutex);
      // The same folder as checked under the same container: the path still leads to the very
      // folder that was found inside it.
      if (checkedExtensionRoot == root && stillChecked(checkedExtensionPath) &&
          checkedExtensionPath->path == *value) {
        return value;
      }
    }
    // Remembered only when the folder found before the checks is the one found after them.
    const auto before = folderIdentity(*value);
    if (!GroupContainer::isSafeSubpath(*value, root)) return std::nullopt;
    if (!GroupContainer::isRealDirectory(*value)) return std::nullopt;
    if (before && folderIdentity(*value) == before) {
      std::lock_guard lock(checkedMutex);
      checkedExtensionPath = CheckedFolder{*value, *before};
      checkedExtensionRoot = root;
    }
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
    // A configuration that could not be removed is still what "getConfig" answers and what the
    // app finds at start-up: its key keeps saying the same, and the clear has not happened.
    const QString config = joined(*container, QStringLiteral("sing-box/config.json"));
    struct stat st {};
    if (::lstat(QFile::encodeName(config).constData(), &st) == 0) {
      log(QStringLiteral("[VPNManager] Failed to clear runtime state: cannot remove ") + config);
      if (const auto text = readUtf8File(config); text && sharedDefaults) {
        sharedDefaults->set(kSingboxConfigKey, *text);
      }
      return false;
    }
    return true;
  }

  bool saveConfig(const QString& config) const {
    const QByteArray bytes = config.toUtf8();
    if (bytes.size() > kMaxConfigBytes) {
      log(QStringLiteral("[VPNManager] Failed to save config: the configuration is too large (") +
          QString::number(bytes.size()) + QStringLiteral(" bytes)"));
      return false;
    }
    if (!isJsonObjectText(bytes)) {
      log(
          QStringLiteral("[VPNManager] Failed to save config: the configuration is not a JSON "
                         "object"));
      return false;
    }
    const auto container = realContainer();
    if (!container) return false;
    const QString folder = *container + QStringLiteral("/sing-box");
    // The folder of the servers' credentials is the host's own: private even when found looser.
    if (!GroupContainer::makePrivateDirectory(folder, GroupContainer::ExistingFolder::Tighten)) {
      log(QStringLiteral("[VPNManager] Failed to save config: cannot create the folder ") + folder);
      return false;
    }
    // Owner-only, also when it replaces a file that was readable by others. A reconnect with the
    // same catalog and settings hands over the same text: the file already holds it, synced when
    // it was written, and writing it again would only hold up the start with another sync.
    const QString path = folder + QStringLiteral("/config.json");
    const QString error =
        PrivateFile::holds(path, bytes) ? QString() : PrivateFile::replace(path, bytes);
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

std::function<void(std::function<void()>)> VPNManager::defaultFileWork() const {
  // One worker for the group's files and shared settings: the calls that touch them take effect
  // in the order they were made, so the last one wins on disk and in the keys alike.
  SerialQueue* queue = fileWorkQueue_.get();
  return [queue](std::function<void()> work) { queue->async(std::move(work)); };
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
SerialQueue& VPNManager::fileWorkQueue() const { return *fileWorkQueue_; }

// ---------------------------------------------------------------------------------------------
// File methods: the work runs off the main thread on what it captured, so it finishes and answers
// even when this object is gone by then.

namespace {

// The answer of file work: its value, or FILE_ERROR with the failure.
void answerFileWork(const MethodResult& result, const QVariant& value, const QString& failure) {
  if (failure.isEmpty()) {
    result.success(value);
  } else {
    result.error(QStringLiteral("FILE_ERROR"),
                 QStringLiteral("The host could not complete the file operation: ") + failure);
  }
}

}  // namespace

void VPNManager::answerFromFileWork(MethodResult result, std::function<QVariant()> work) const {
  runFileWorkThen(std::move(work), [result](const QVariant& value, const QString& failure) {
    answerFileWork(result, value, failure);
  });
}

void VPNManager::runFileWorkThen(std::function<QVariant()> work,
                                 std::function<void(const QVariant&, const QString&)> done) const {
  Scheduler* scheduler = &scheduler_;
  unfinishedFileWork_->fetch_add(1);
  runFileWork_([scheduler, storage = storage_, done = std::move(done), work = std::move(work),
                unfinished = unfinishedFileWork_] {
    // Whatever happens in the work, the caller gets an answer: a failure is an error, never a
    // call left waiting or an exception loose on a worker thread.
    QVariant value;
    QString failure;
    try {
      value = work();
    } catch (const std::exception& e) {
      failure = QString::fromUtf8(e.what());
    } catch (...) {
      failure = QStringLiteral("unknown error");
    }
    if (!failure.isEmpty()) {
      storage->log(QStringLiteral("[VPNManager] File work failed: ") + failure);
    }
    unfinished->fetch_sub(1);
    scheduler->post([done, value, failure] { done(value, failure); });
  });
}

void VPNManager::afterEarlierFileWork(std::function<void()> next) const {
  if (unfinishedFileWork_->load() == 0) {
    next();
    return;
  }
  // Queued behind that work on the same worker, which runs it in call order.
  Scheduler* scheduler = &scheduler_;
  runFileWork_([scheduler, next = std::move(next)] { scheduler->post(next); });
}

quint64 VPNManager::noteRequest() { return storage_->nextRequest(); }

void VPNManager::setSharedFlag(const QString& key, bool value, quint64 moment) {
  storage_->writeAt(key, value, moment);
}

void VPNManager::setSharedText(const QString& key, const QString& value, quint64 moment) {
  storage_->writeAt(key, value, moment);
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

// The shared settings go through the same worker as the files, so a setting written after a
// "clearRuntimeState" stays, and a read answers what the calls before it left.
void VPNManager::setSharedDefault(const Arguments& args, MethodResult result) {
  const auto key = args.text(QStringLiteral("key"));
  const auto value = args.text(QStringLiteral("value"));
  if (!key || !value) {
    result.success(false);
    return;
  }
  if (const QString refusal = sharedSettingRefusal(*key, *value); !refusal.isEmpty()) {
    log(QStringLiteral("[VPNManager] Failed to store a shared setting: ") + refusal);
    result.success(false);
    return;
  }
  if (*key == QLatin1String("app_language")) statusBar_->setLanguage(*value);
  const quint64 moment = noteRequest();
  if (*key == kManualStopKey && tunnel_.protectionChanging()) {
    tunnel_.noteManualStopWrittenDuringChange(*value, moment);
  }
  answerFromFileWork(std::move(result), [storage = storage_, key = *key, value = *value, moment] {
    // The host may have written this key meanwhile for a later request (a start after this
    // call): that is the last word.
    storage->writeAt(key, value, moment);
    return QVariant(true);
  });
}

void VPNManager::getSharedDefault(const Arguments& args, MethodResult result) {
  const auto key = args.text(QStringLiteral("key"));
  if (!key || !sharedDefaults_) {
    result.success(QString());
    return;
  }
  answerFromFileWork(std::move(result), [storage = storage_, key = *key] {
    return QVariant(storage->sharedDefaults->string(key).value_or(QString()));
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

// The callers of one form and limit that come while its bundle is being built: they all get
// that bundle. Without it every call built a bundle of its own (megabytes each) and held it until
// its turn to be answered.
struct VPNManager::DebugLogBuilds {
  std::map<std::pair<int, qint64>, std::shared_ptr<std::deque<MethodResult>>> running;
};

namespace {

// Answers the waiting callers one per turn of the loop: each answer is encoded and delivered
// before the next one is made, so one bundle and about one encoded copy of it are held however
// many callers share it.
void answerInTurn(Scheduler* scheduler, std::shared_ptr<std::deque<MethodResult>> waiting,
                  QVariant value, QString failure) {
  if (waiting->empty()) return;
  const MethodResult next = std::move(waiting->front());
  waiting->pop_front();
  answerFileWork(next, value, failure);
  if (waiting->empty()) return;
  scheduler->post([scheduler, waiting = std::move(waiting), value = std::move(value),
                   failure = std::move(failure)]() mutable {
    answerInTurn(scheduler, std::move(waiting), std::move(value), std::move(failure));
  });
}

}  // namespace

void VPNManager::answerDebugLog(DiagnosticsForm form, qint64 limitBytes,
                                MethodResult result) const {
  if (!debugLogBuilds_) debugLogBuilds_ = std::make_shared<DebugLogBuilds>();
  const std::pair<int, qint64> key{int(form), limitBytes};
  auto& slot = debugLogBuilds_->running[key];
  if (slot) {
    slot->push_back(std::move(result));
    return;
  }
  slot = std::make_shared<std::deque<MethodResult>>();
  slot->push_back(std::move(result));

  DiagnosticsInputs inputs;
  inputs.workingDirectory = workingDirectory();
  inputs.xrayDirectory = xrayWorkingDirectory();
  inputs.engineTemporaryDirectory = storage_->engineTemporaryDirectory;
  if (sharedDefaults_) {
    inputs.recentEvents = sharedDefaults_->string(extensionBreadcrumbKey);
    inputs.extensionWorkingDirectory = sharedDefaults_->string(extensionWorkingDirectoryKey);
  }
  Scheduler* scheduler = &scheduler_;
  runFileWorkThen(
      [storage = storage_, inputs, form, limitBytes] {
        // The bundle goes to the caller only: it holds engine configurations with credentials.
        return QVariant(buildDiagnosticsBundle(
            inputs, form, limitBytes, [&storage](const QString& line) { storage->log(line); }));
      },
      // Holds the builds, not this object: the answers still go out when the manager is gone.
      [scheduler, builds = debugLogBuilds_, key](const QVariant& value, const QString& failure) {
        auto found = builds->running.find(key);
        if (found == builds->running.end()) return;
        std::shared_ptr<std::deque<MethodResult>> waiting = std::move(found->second);
        // A call that comes from now on builds afresh: the files may have changed.
        builds->running.erase(found);
        answerInTurn(scheduler, std::move(waiting), value, failure);
      });
}

}  // namespace kivo
