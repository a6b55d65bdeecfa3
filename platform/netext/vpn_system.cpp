// The preferences (profile store), the handles and the notification centre of the stand-in. The
// tunnel runtime is in tunnel_runtime.cpp.
#include "platform/netext/vpn_system.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUuid>
#include <QtDebug>
#include <algorithm>

#include "engine/files/checked_file.h"
#include "engine/json/json_parse.h"
#include "platform/defaults/group_container.h"
#include "platform/defaults/private_file.h"
#include "platform/dispatch/serial_queue.h"
#include "platform/netext/tunnel_state_p.h"

namespace kivo {

using Json = nlohmann::ordered_json;

namespace {

// The file name that preferencesFile joins to folder_ and writeFile joins to its folder argument.
const QString kPreferencesFileName = QStringLiteral("vpn_preferences.json");
// Passed to CheckedFile::keepAside as the number of damaged copies it is asked to keep.
constexpr int kDamagedPreferenceCopies = 3;

// An empty id means a manager that was never saved, so the message differs from the one for a
// profile that was removed.
PlatformError noSuchProfile(const QString& profileId) {
  return vpnError(VpnErrorCode::ConfigurationInvalid,
                  profileId.isEmpty() ? QStringLiteral("The VPN configuration has not been saved.")
                                      : QStringLiteral("The VPN configuration no longer exists."));
}

}  // namespace

// --- Connection ----------------------------------------------------------------------------

VpnStatus VpnConnection::status() const { return system_.statusOf(profileId_); }

std::optional<PlatformError> VpnConnection::startTunnel(const QVariantMap& options) {
  // A connection that was never saved fails at once with ConfigurationInvalid and never reaches
  // the system.
  if (profileId_.isEmpty()) return noSuchProfile(profileId_);
  return system_.startTunnel(profileId_, options);
}

void VpnConnection::stopTunnel() {
  // Stopping a profile that has no tunnel record does nothing and reports nothing.
  if (auto* tunnel = system_.findTunnel(profileId_)) {
    system_.stopTunnel(*tunnel, TunnelStopReason::UserInitiated);
  }
}

bool VpnConnection::isTunnelProviderSession() const {
  // The manager is held weakly. Once it is gone, the connection no longer counts as a
  // tunnel-provider session.
  const auto manager = manager_.lock();
  return manager && manager->tunnelProviderProtocol() != nullptr;
}

std::optional<PlatformError> VpnConnection::sendProviderMessage(const QByteArray& message,
                                                                ReplyHandler reply) {
  return system_.sendProviderMessage(profileId_, message, std::move(reply));
}

std::optional<PlatformError> VpnConnection::lastDisconnectError() const {
  const auto* tunnel = system_.findTunnel(profileId_);
  return tunnel ? tunnel->lastError : std::nullopt;
}

// --- Handle --------------------------------------------------------------------------------

const TunnelProviderProtocol* TunnelProviderManager::tunnelProviderProtocol() const {
  // Null when no protocol is set or when the protocol is of the other kind.
  return configuration_.protocol ? std::get_if<TunnelProviderProtocol>(&*configuration_.protocol)
                                 : nullptr;
}

TunnelProviderProtocol* TunnelProviderManager::tunnelProviderProtocol() {
  return configuration_.protocol ? std::get_if<TunnelProviderProtocol>(&*configuration_.protocol)
                                 : nullptr;
}

void TunnelProviderManager::save(VpnCompletion completion) {
  // The manager passes itself as a shared pointer locked from its connection's weak link, so the
  // queued store lambda keeps the manager alive until it runs.
  system_.save(connection_->manager_.lock(), std::move(completion));
}

void TunnelProviderManager::reload(VpnCompletion completion) {
  system_.reload(connection_->manager_.lock(), std::move(completion));
}

void TunnelProviderManager::remove(VpnCompletion completion) {
  system_.remove(connection_->manager_.lock(), std::move(completion));
}

// --- System: preferences -------------------------------------------------------------------

VpnSystem::VpnSystem(Scheduler& scheduler, TunnelProviderRegistry& registry, QString folder,
                     StoreWrites writes)
    : scheduler_(scheduler), registry_(registry), folder_(std::move(folder)) {
  // With OnWorker, file writes run on a serial queue away from the scheduler. Otherwise
  // writeProfiles writes synchronously.
  if (writes == StoreWrites::OnWorker) {
    storeQueue_ = std::make_unique<SerialQueue>(QStringLiteral("is.kivonet.netext.preferences"));
  }
  // The preferences file is read once, here, into profiles_.
  loadFile();
}

VpnSystem& VpnSystem::shared() {
  // Lives for the process, like the system.
  static VpnSystem* instance = new VpnSystem(Scheduler::main(), TunnelProviderRegistry::shared(),
                                             defaultFolder(), StoreWrites::OnWorker);
  return *instance;
}

QString VpnSystem::defaultFolder() {
  const QString overridden = qEnvironmentVariable("KIVO_SYSTEM_DIR");
  // A non-empty KIVO_SYSTEM_DIR is used as it is; otherwise the folder is kivo/system under the
  // generic data location.
  if (!overridden.isEmpty()) return overridden;
  return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
         QStringLiteral("/kivo/system");
}

QString VpnSystem::preferencesFile() const {
  return folder_ + QLatin1Char('/') + kPreferencesFileName;
}

void VpnSystem::postAlive(std::function<void()> fn) {
  // The task holds only a weak reference to alive_, so a task that runs after this object is
  // destroyed does nothing instead of touching freed state.
  scheduler_.post([alive = std::weak_ptr<int>(alive_), fn = std::move(fn)] {
    if (alive.lock()) fn();
  });
}

void VpnSystem::loadFile() {
  // Only a plain file within the cap is parsed. One that cannot be read (or a folder in its
  // place) is left as it is and no save replaces it; a damaged one (not a profiles document,
  // beyond the cap, or a link, a pipe or a device in its place) is moved aside first and the
  // system starts without profiles.
  const QString path = preferencesFile();
  const PrivateFile::Contents file = PrivateFile::read(path);
  // A missing file means no profiles and no error, and a later save may create the file.
  if (file.status == PrivateFile::Status::Missing) return;
  // When the move succeeds, only a warning is logged and the profiles stay empty. When the move
  // fails, unreadable_ is set, which makes writeProfiles refuse every later write so the damaged
  // file is not overwritten.
  const auto keepAside = [&](const QString& damage) {
    QString error;
    const QString kept =
        CheckedFile::keepAside(path, scheduler_.now(), kDamagedPreferenceCopies, &error);
    if (kept.isEmpty()) {
      unreadable_ =
          QStringLiteral("it is damaged (%1) and cannot be moved aside: %2").arg(damage, error);
      qWarning().noquote() << "[netext] VPN preferences" << path << unreadable_;
      return;
    }
    qWarning().noquote() << "[netext] VPN preferences" << path
                         << "are damaged (" + damage + "); kept as" << kept
                         << "- starting without profiles";
  };
  // A read failure, or a folder where the file should be, sets unreadable_ without moving
  // anything. writeProfiles then refuses every save instead of replacing data it could not read.
  if (file.status == PrivateFile::Status::Failed ||
      (file.status == PrivateFile::Status::Refused && QFileInfo(path).isDir())) {
    unreadable_ = file.error;
    qWarning().noquote() << "[netext] VPN preferences" << path
                         << "cannot be read (" + file.error +
                                "); starting without profiles, nothing is saved over them";
    return;
  }
  // Any other status, including a refusal for something that is not a folder, is treated as damage
  // and moved aside.
  if (file.status != PrivateFile::Status::Read) {
    keepAside(file.error);
    return;
  }
  // A parse failure becomes a discarded value, which then fails the is_object check below like any
  // other non-object document.
  const Json document = tryParseJson(file.bytes).value_or(Json(Json::value_t::discarded));
  if (!document.is_object() || !document.contains("profiles") || !document["profiles"].is_array()) {
    keepAside(QStringLiteral("it is not a profiles document"));
    return;
  }
  // Entries are checked one at a time. A malformed entry is skipped silently, an entry whose
  // configuration does not parse is skipped with a warning, and the remaining entries still load.
  for (const Json& entry : document["profiles"]) {
    if (!entry.is_object() || !entry.contains("id") || !entry["id"].is_string() ||
        !entry.contains("configuration")) {
      continue;
    }
    if (auto configuration = configurationFromJson(entry["configuration"])) {
      profiles_.append({QString::fromStdString(entry["id"].get<std::string>()), *configuration});
    } else {
      qWarning() << "[netext] skipping an unreadable VPN profile";
    }
  }
}

std::optional<PlatformError> VpnSystem::writeFile(const QString& folder,
                                                  const QList<StoredProfile>& profiles) {
  // Every profile is encoded before anything touches the disk. One provider value that cannot be
  // stored fails the write with ConfigurationInvalid and leaves the file as it was.
  Json list = Json::array();
  for (const StoredProfile& profile : profiles) {
    auto encoded = configurationToJson(profile.configuration);
    if (auto* error = std::get_if<PlatformError>(&encoded)) return *error;
    list.push_back(Json{{"id", profile.id.toStdString()},
                        {"configuration", std::move(std::get<Json>(encoded))}});
  }
  // Folder and file problems become ConfigurationReadWriteFailed, with the reason appended to the
  // description.
  const auto failed = [](const QString& reason) {
    return vpnError(VpnErrorCode::ConfigurationReadWriteFailed,
                    QStringLiteral("Could not write the VPN preferences: ") + reason);
  };
  // Every folder it creates is private too, not only the last one.
  if (!GroupContainer::makePrivateDirectory(folder, GroupContainer::ExistingFolder::Tighten)) {
    return failed(QStringLiteral("cannot create ") + folder);
  }
  // Owner-only from its first byte, and never written through a link in the file's place.
  const QString error =
      PrivateFile::replace(folder + QLatin1Char('/') + kPreferencesFileName,
                           QByteArray::fromStdString(Json{{"profiles", std::move(list)}}.dump(2)));
  if (!error.isEmpty()) return failed(error);
  return std::nullopt;
}

void VpnSystem::writeProfiles(QList<StoredProfile> profiles,
                              std::function<void(std::optional<PlatformError>)> then) {
  // Once the file is known to be unreadable, or damaged and impossible to move aside, every write
  // is refused and the caller is given the path and the reason.
  if (!unreadable_.isEmpty()) {
    then(vpnError(VpnErrorCode::ConfigurationReadWriteFailed,
                  QStringLiteral("The VPN preferences at %1 cannot be read (%2); they are not "
                                 "replaced")
                      .arg(preferencesFile(), unreadable_)));
    return;
  }
  // Without a queue, the write happens immediately and `then` runs before writeProfiles returns.
  if (!storeQueue_) {
    then(writeFile(folder_, profiles));
    return;
  }
  // The profiles are held by value: the writer touches nothing of this object, which may be gone
  // by the time the write lands (its answer is then dropped, the file still written).
  storeWriting_ = true;
  storeQueue_->async([this, scheduler = &scheduler_, alive = std::weak_ptr<int>(alive_),
                      folder = folder_, profiles = std::move(profiles), then = std::move(then)] {
    std::optional<PlatformError> error = writeFile(folder, profiles);
    // The answer is posted back to the scheduler, so `then` and the draining of the waiting list
    // run on the scheduler's thread, not on the worker.
    scheduler->post([this, alive, then = std::move(then), error = std::move(error)] {
      if (!alive.lock()) return;
      storeWriting_ = false;
      then(error);
      // Waiting operations run in order until one of them starts another write. That write sets
      // storeWriting_ again, and the rest stay queued until its answer arrives.
      while (!storeWriting_ && !storeWaiting_.empty()) {
        auto next = std::move(storeWaiting_.front());
        storeWaiting_.pop_front();
        next();
      }
    });
  });
}

void VpnSystem::runStoreOperation(std::function<void()> body) {
  // Keeps store operations serial: an operation that reads profiles_ waits until the in-flight
  // write's answer has updated it.
  if (storeWriting_) {
    storeWaiting_.push_back(std::move(body));
  } else {
    body();
  }
}

const VpnSystem::StoredProfile* VpnSystem::findProfile(const QString& id) const {
  // An empty id never matches, so a manager that was never saved has no stored profile.
  if (id.isEmpty()) return nullptr;
  for (const StoredProfile& profile : profiles_) {
    if (profile.id == id) return &profile;
  }
  return nullptr;
}

std::optional<PlatformError> VpnSystem::storeFailure(StoreOperation operation,
                                                     const QString& profileId) {
  const auto it = storeFailures_.find(operation);
  if (it == storeFailures_.end()) return std::nullopt;
  StoreFault& fault = it->second;
  // A fault set for one profile leaves operations on other profiles alone; an empty profileId
  // applies to every profile.
  if (!fault.profileId.isEmpty() && fault.profileId != profileId) return std::nullopt;
  // succeedFirst lets that many matching calls pass before the failures start. For example, 2
  // means the third matching call is the first to fail.
  if (fault.succeedFirst > 0) {
    --fault.succeedFirst;
    return std::nullopt;
  }
  const PlatformError error = fault.error;
  // failuresLeft counts the failures still to be given. With 2, the first failure leaves 1 and the
  // second erases the fault; with 0 or less, the fault keeps failing every matching call.
  if (fault.failuresLeft > 0 && --fault.failuresLeft == 0) storeFailures_.erase(it);
  return error;
}

void VpnSystem::setStoreFailure(StoreOperation operation, std::optional<PlatformError> error,
                                int succeedFirst, const QString& profileId, int times) {
  // A new fault replaces any earlier fault for the same operation, and passing no error clears it.
  if (error) {
    storeFailures_[operation] = StoreFault{*error, succeedFirst, profileId, times};
  } else {
    storeFailures_.erase(operation);
  }
}

void VpnSystem::postStore(StoreOperation operation, std::function<void()> fn) {
  // Each operation goes through runStoreOperation when it fires, so a posted or delayed operation
  // still waits for any in-flight write.
  auto body = [this, fn = std::move(fn)]() mutable { runStoreOperation(std::move(fn)); };
  const auto delay = storeDelays_.find(operation);
  // When no positive delay is configured, the operation runs on a later scheduler turn, guarded by
  // alive_.
  if (delay == storeDelays_.end() || delay->second <= 0) {
    postAlive(std::move(body));
    return;
  }
  // Timers that are no longer active are pruned before the new one is added, so the list does not
  // grow with every delayed call.
  std::erase_if(delayedStore_, [](const Timer& timer) { return !timer.isActive(); });
  delayedStore_.push_back(scheduler_.after(delay->second, std::move(body)));
}

std::shared_ptr<TunnelProviderManager> VpnSystem::makeManager(
    const QString& id, const VpnConfiguration& configuration) {
  std::shared_ptr<TunnelProviderManager> manager(new TunnelProviderManager(*this));
  manager->configuration_ = configuration;
  // Each connection gets the next number. publish compares it with an observer's connection id to
  // decide whether that observer hears the notification.
  manager->connection_.reset(new VpnConnection(*this, nextConnectionId_++));
  manager->connection_->profileId_ = id;
  // The connection keeps only a weak link back to its manager, so the manager owns the connection
  // without a reference cycle.
  manager->connection_->manager_ = manager;
  // publish finds connections through this weak list, and expired entries are pruned here so the
  // list does not keep growing.
  std::erase_if(connections_, [](const auto& weak) { return weak.expired(); });
  connections_.push_back(manager->connection_);
  return manager;
}

std::shared_ptr<TunnelProviderManager> VpnSystem::createManager() { return makeManager({}, {}); }

void VpnSystem::loadAll(VpnLoadCompletion completion) {
  postStore(StoreOperation::Load, [this, completion = std::move(completion)] {
    // An injected Load failure gives an empty list together with the error.
    if (auto error = storeFailure(StoreOperation::Load)) return completion({}, error);
    QList<std::shared_ptr<TunnelProviderManager>> managers;
    // Each load builds new managers and connections, so two loads give distinct objects for the
    // same profile, and publish reaches all of them by profile id.
    for (const StoredProfile& profile : profiles_) {
      managers.append(makeManager(profile.id, profile.configuration));
    }
    completion(managers, std::nullopt);
  });
}

void VpnSystem::save(const std::shared_ptr<TunnelProviderManager>& manager,
                     VpnCompletion completion) {
  // The properties count as they are at the call, as the platform copies them when asked.
  postStore(StoreOperation::Save,
            [this, manager, content = manager->configuration_, completion = std::move(completion)] {
              const auto answer = [&completion](std::optional<PlatformError> error) {
                if (completion) completion(std::move(error));
              };
              if (auto error = storeFailure(StoreOperation::Save, manager->profileIdentifier())) {
                return answer(error);
              }
              // Saving without a protocol fails with ConfigurationInvalid and writes nothing.
              if (!content.protocol) {
                return answer(vpnError(VpnErrorCode::ConfigurationInvalid,
                                       QStringLiteral("The VPN configuration has no protocol.")));
              }
              QString id = manager->profileIdentifier();
              // The change is made on a copy, and profiles_ is replaced only after the write
              // succeeds, so a failed write leaves memory and disk in agreement.
              QList<StoredProfile> next = profiles_;
              const auto existing = std::find_if(
                  next.begin(), next.end(), [&id](const StoredProfile& p) { return p.id == id; });
              if (!id.isEmpty() && existing != next.end()) {
                existing->configuration = content;
              } else {
                // A manager that was never saved gets a fresh UUID without braces as its id; its
                // connection learns that id only once the write succeeds.
                if (id.isEmpty()) id = QUuid::createUuid().toString(QUuid::WithoutBraces);
                next.append({id, content});
              }
              writeProfiles(next, [this, manager, id, next, completion = std::move(completion)](
                                      std::optional<PlatformError> error) {
                if (!error) {
                  profiles_ = next;
                  manager->connection_->profileId_ = id;
                  // On success, the stored list and the connection's id are updated before
                  // scheduleOnDemand is called with the saved id and before the completion runs.
                  scheduleOnDemand(id);
                }
                if (completion) completion(std::move(error));
              });
            });
}

void VpnSystem::reload(const std::shared_ptr<TunnelProviderManager>& manager,
                       VpnCompletion completion) {
  postStore(StoreOperation::Reload, [this, manager, completion = std::move(completion)] {
    const auto answer = [&completion](std::optional<PlatformError> error) {
      if (completion) completion(std::move(error));
    };
    if (auto error = storeFailure(StoreOperation::Reload, manager->profileIdentifier())) {
      return answer(error);
    }
    // Reload replaces the manager's configuration with the stored copy, discarding unsaved edits.
    // An unsaved or removed profile gives ConfigurationInvalid.
    const StoredProfile* stored = findProfile(manager->profileIdentifier());
    if (!stored) return answer(noSuchProfile(manager->profileIdentifier()));
    manager->configuration_ = stored->configuration;
    answer(std::nullopt);
  });
}

void VpnSystem::remove(const std::shared_ptr<TunnelProviderManager>& manager,
                       VpnCompletion completion) {
  postStore(StoreOperation::Remove, [this, manager, completion = std::move(completion)] {
    const auto answer = [&completion](std::optional<PlatformError> error) {
      if (completion) completion(std::move(error));
    };
    if (auto error = storeFailure(StoreOperation::Remove, manager->profileIdentifier())) {
      return answer(error);
    }
    const QString id = manager->profileIdentifier();
    // Removing a profile that was never saved or was already removed fails without writing
    // anything.
    if (!findProfile(id)) return answer(noSuchProfile(id));
    QList<StoredProfile> next = profiles_;
    next.removeIf([&id](const StoredProfile& p) { return p.id == id; });
    writeProfiles(next, [this, id, next,
                         completion = std::move(completion)](std::optional<PlatformError> error) {
      if (!error) {
        profiles_ = next;
        // After a successful write, the removed id is passed to endTunnelForRemoval before the
        // completion runs.
        endTunnelForRemoval(id);
      }
      if (completion) completion(std::move(error));
    });
  });
}

// --- System: notifications -----------------------------------------------------------------

VpnStatus VpnSystem::statusOf(const QString& profileId) const {
  // A profile that is not stored reads as Invalid, and a stored profile with nothing published yet
  // reads as Disconnected.
  if (!findProfile(profileId)) return VpnStatus::Invalid;
  return published_.value(profileId, VpnStatus::Disconnected);
}

VpnSystem::ObserverToken VpnSystem::addStatusObserver(
    const std::shared_ptr<VpnConnection>& connection, StatusObserver observer) {
  const ObserverToken token = nextObserverToken_++;
  // A null connection registers with id 0, which publish treats as listening to every connection.
  observers_[token] = Observer{connection ? connection->identifier() : 0, std::move(observer)};
  return token;
}

void VpnSystem::removeStatusObserver(ObserverToken token) { observers_.erase(token); }

void VpnSystem::publish(const QString& profileId, VpnStatus status) {
  // The status a connection reports changes in the same main-loop turn in which its observers
  // hear of it, so every observer reads each step of a sequence, however short the step.
  postAlive([this, profileId, status] {
    // The status is recorded only for a profile that is still stored, in the same turn in which
    // its observers run. Observers of a removed profile are still called, but they read Invalid.
    if (findProfile(profileId)) published_[profileId] = status;
    std::vector<std::shared_ptr<VpnConnection>> targets;
    std::erase_if(connections_, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : connections_) {
      auto connection = weak.lock();
      if (connection && connection->profileId_ == profileId) targets.push_back(connection);
    }
    for (const auto& connection : targets) {
      std::vector<ObserverToken> tokens;
      // The tokens are copied first, so an observer may add or remove observers during the loop;
      // observers added during it are not called in this round.
      for (const auto& [token, observer] : observers_) tokens.push_back(token);
      for (ObserverToken token : tokens) {
        const auto it = observers_.find(token);  // may have been removed by an earlier observer
        if (it == observers_.end()) continue;
        if (it->second.connectionId != 0 && it->second.connectionId != connection->identifier()) {
          continue;
        }
        // The callback is copied before the call, because the observer may remove itself, which
        // would destroy the stored function while it is running.
        const StatusObserver callback = it->second.callback;
        callback(connection);
      }
    }
  });
}

}  // namespace kivo
