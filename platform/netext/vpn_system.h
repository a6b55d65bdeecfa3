#pragma once
// The network-extension stand-in: the system's VPN preferences (profiles kept as JSON in the
// stand-in's system folder), the tunnel runtime that runs the provider of a profile, and the
// status notifications. The host reaches it through profile handles (`TunnelProviderManager`)
// and their connections (`VpnConnection`), as it would reach the operating-system facility.
//
// Threading: everything runs on the main loop of the injected Scheduler. Every completion, reply
// handler and notification is delivered there by Scheduler::post, exactly once, never from inside
// the call that caused it. Provider stand-ins may answer from their own threads. The profile
// store's file is written either within the store operation on the main loop (tests on virtual
// time) or by the system's own serial writer (the program), see StoreWrites.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QVariantMap>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "engine/async/scheduler.h"
#include "engine/errors.h"
#include "platform/netext/tunnel_provider.h"
#include "platform/netext/tunnel_script.h"
#include "platform/netext/vpn_configuration.h"

namespace kivo {

class SerialQueue;
class TunnelProviderManager;
class VpnConnection;
class VpnSystem;

using VpnCompletion = std::function<void(std::optional<PlatformError> error)>;
using VpnLoadCompletion = std::function<void(QList<std::shared_ptr<TunnelProviderManager>> managers,
                                             std::optional<PlatformError> error)>;

// The connection of one profile handle: its status, tunnel start and stop, and provider messages.
class VpnConnection {
 public:
  using ReplyHandler = std::function<void(std::optional<QByteArray> reply)>;

  // Tells connections apart: unique per connection object, never reused.
  quint64 identifier() const { return identifier_; }
  // Invalid for a handle that was never saved or whose profile was removed.
  VpnStatus status() const;
  // Fails at once for an unsaved, removed or disabled profile and for a protocol that is not a
  // tunnel provider's; otherwise the tunnel starts with the saved profile's settings. Starting a
  // tunnel that is not down changes nothing.
  std::optional<PlatformError> startTunnel(const QVariantMap& options = {});
  void stopTunnel();
  // True when the handle's protocol is a tunnel provider's (the session of a provider).
  bool isTunnelProviderSession() const;
  // Fails at once when the tunnel is not connected or reasserting. Otherwise `reply` (may be
  // empty) is called once on the main loop with the provider's reply, or with none when the
  // provider gave none or the tunnel ended first.
  std::optional<PlatformError> sendProviderMessage(const QByteArray& message, ReplyHandler reply);
  // The error with which the profile's last tunnel ended, if it ended with one.
  std::optional<PlatformError> lastDisconnectError() const;

 private:
  friend class TunnelProviderManager;
  friend class VpnSystem;
  VpnConnection(VpnSystem& system, quint64 identifier) : system_(system), identifier_(identifier) {}

  VpnSystem& system_;
  quint64 identifier_;
  QString profileId_;  // empty until the handle is first saved
  std::weak_ptr<TunnelProviderManager> manager_;
};

// A handle on one VPN profile. Its properties are a local copy: changes reach the preferences
// only through `save`, and `reload` replaces them with the stored ones.
class TunnelProviderManager {
 public:
  // Empty until the handle is first saved; the same for every handle of one profile.
  const QString& profileIdentifier() const { return connection_->profileId_; }

  const VpnConfiguration& configuration() const { return configuration_; }
  void setConfiguration(VpnConfiguration configuration) {
    configuration_ = std::move(configuration);
  }

  const QString& localizedDescription() const { return configuration_.localizedDescription; }
  void setLocalizedDescription(const QString& description) {
    configuration_.localizedDescription = description;
  }
  bool isEnabled() const { return configuration_.enabled; }
  void setEnabled(bool enabled) { configuration_.enabled = enabled; }
  const std::optional<VpnProtocol>& protocolConfiguration() const {
    return configuration_.protocol;
  }
  void setProtocolConfiguration(std::optional<VpnProtocol> protocol) {
    configuration_.protocol = std::move(protocol);
  }
  // The protocol when it is a tunnel provider's, else null.
  const TunnelProviderProtocol* tunnelProviderProtocol() const;
  TunnelProviderProtocol* tunnelProviderProtocol();
  const QList<OnDemandRule>& onDemandRules() const { return configuration_.onDemandRules; }
  void setOnDemandRules(QList<OnDemandRule> rules) {
    configuration_.onDemandRules = std::move(rules);
  }
  bool isOnDemandEnabled() const { return configuration_.onDemandEnabled; }
  void setOnDemandEnabled(bool enabled) { configuration_.onDemandEnabled = enabled; }

  const std::shared_ptr<VpnConnection>& connection() const { return connection_; }

  // Writes the properties as they are now: a handle never saved (or whose profile was removed)
  // becomes a new profile, otherwise its profile is overwritten.
  void save(VpnCompletion completion);
  // Fails for a handle never saved and for a removed profile.
  void reload(VpnCompletion completion);
  // Fails for a handle never saved and for a profile already removed.
  void remove(VpnCompletion completion);

 private:
  friend class VpnSystem;
  explicit TunnelProviderManager(VpnSystem& system) : system_(system) {}

  VpnSystem& system_;
  VpnConfiguration configuration_;
  std::shared_ptr<VpnConnection> connection_;
};

// The preferences, the runtime and the notification centre. Outlives every handle it gives out.
class VpnSystem {
 public:
  using StatusObserver = std::function<void(const std::shared_ptr<VpnConnection>& connection)>;
  using ObserverToken = quint64;
  enum class StoreOperation { Load, Save, Reload, Remove };
  // Where the profile store's file is encoded and written. Inline: within the store operation on
  // the main loop. OnWorker: on the system's own serial writer, so that a large configuration is
  // never encoded or synced on the main loop; the operation answers once its write has landed, and
  // store operations asked for meanwhile wait for it, so they still take effect in call order.
  enum class StoreWrites { Inline, OnWorker };

  explicit VpnSystem(Scheduler& scheduler = Scheduler::main(),
                     TunnelProviderRegistry& registry = TunnelProviderRegistry::shared(),
                     QString folder = defaultFolder(), StoreWrites writes = StoreWrites::Inline);
  ~VpnSystem();
  VpnSystem(const VpnSystem&) = delete;
  VpnSystem& operator=(const VpnSystem&) = delete;

  // The process-wide instance on the main loop, the shared registry and the default folder, with
  // its file written on its own worker.
  static VpnSystem& shared();
  // $KIVO_SYSTEM_DIR when set, else <generic data location>/kivo/system.
  static QString defaultFolder();
  QString preferencesFile() const;
  // Tests and benches: the serial writer of the profile store (OnWorker only), to flush.
  SerialQueue* storeQueue() const { return storeQueue_.get(); }

  // A fresh handle that is not saved yet.
  std::shared_ptr<TunnelProviderManager> createManager();
  // Fresh handles of every stored profile, in creation order.
  void loadAll(VpnLoadCompletion completion);

  // Status-change notifications, posted to the main loop for every live connection of the
  // profile whose status changed. `connection` null observes every connection. An observer
  // removed while notifications are being delivered receives no more of them.
  ObserverToken addStatusObserver(const std::shared_ptr<VpnConnection>& connection,
                                  StatusObserver observer);
  void removeStatusObserver(ObserverToken token);

  // --- Runtime settings and test scripting -------------------------------------------------
  // Starting a second profile's tunnel stops the first one (on by default, as on the platform).
  void setOneTunnelAtATime(bool enabled) { oneTunnelAtATime_ = enabled; }
  // The kind of network the machine is on, matched by on-demand rules (Ethernet by default).
  void setInterfaceType(InterfaceType type) { interfaceType_ = type; }
  // Scripts are chosen by profile identifier first, then by provider bundle identifier, then the
  // default. Connection faults and step timings apply from the next start; the on-demand delay,
  // reply delays and reply faults at once.
  void setDefaultScript(TunnelScript script) { defaultScript_ = std::move(script); }
  void setScriptForBundle(const QString& bundleId, TunnelScript script);
  void setScriptForProfile(const QString& profileId, TunnelScript script);
  // Every operation of that kind fails with `error` until cleared with none; with
  // `succeedFirst`, that many more operations of the kind succeed before the failures begin. With
  // `profileId`, only the operations on that profile count (not for Load, which has none). With
  // `times`, only that many operations fail and the next ones succeed again.
  void setStoreFailure(StoreOperation operation, std::optional<PlatformError> error,
                       int succeedFirst = 0, const QString& profileId = {}, int times = 0);
  // Every operation of that kind answers `ms` later than it would (0: at once); answers of one
  // kind keep their order.
  void setStoreDelay(StoreOperation operation, qint64 ms) { storeDelays_[operation] = ms; }
  // A change of network under every connected tunnel: reasserting, then connected again; a
  // tunnel that is down comes up when its on-demand rule asks for it. With `recovers` false the
  // network is lost: the tunnels stay reasserting until a later change brings them back.
  void simulateNetworkChange(bool recovers = true);
  // The machine sleeps: every tunnel that is up is dropped and on-demand rests. On wake on-demand
  // looks at every profile again.
  void simulateSleep();
  void simulateWake();
  // While set, every tunnel that on-demand brings up fails to start.
  void setOnDemandFails(bool fails) { onDemandFails_ = fails; }

 private:
  friend class TunnelProviderManager;
  friend class VpnConnection;
  struct Tunnel;
  struct PendingReply;
  class ProviderContext;
  struct StoredProfile {
    QString id;
    VpnConfiguration configuration;
  };

  // Preferences.
  void loadFile();
  // Encodes and writes the profiles; runs on the store's writer when there is one.
  static std::optional<PlatformError> writeFile(const QString& folder,
                                                const QList<StoredProfile>& profiles);
  // Writes `profiles`, then runs `then` with the outcome on the main loop. Store operations that
  // come meanwhile wait until `then` has run.
  void writeProfiles(QList<StoredProfile> profiles,
                     std::function<void(std::optional<PlatformError>)> then);
  // Runs a store operation's body now, or after the write in flight has been applied.
  void runStoreOperation(std::function<void()> body);
  const StoredProfile* findProfile(const QString& id) const;
  std::shared_ptr<TunnelProviderManager> makeManager(const QString& id,
                                                     const VpnConfiguration& configuration);
  void save(const std::shared_ptr<TunnelProviderManager>& manager, VpnCompletion completion);
  void reload(const std::shared_ptr<TunnelProviderManager>& manager, VpnCompletion completion);
  void remove(const std::shared_ptr<TunnelProviderManager>& manager, VpnCompletion completion);
  std::optional<PlatformError> storeFailure(StoreOperation operation,
                                            const QString& profileId = {});
  // Runs `fn` on the main loop unless the system is gone by then.
  void postAlive(std::function<void()> fn);
  // The same, after the store delay of `operation`.
  void postStore(StoreOperation operation, std::function<void()> fn);

  // Notifications.
  VpnStatus statusOf(const QString& profileId) const;
  void publish(const QString& profileId, VpnStatus status);

  // Runtime.
  Tunnel& tunnelFor(const QString& profileId);
  Tunnel* findTunnel(const QString& profileId);
  TunnelScript scriptFor(const QString& profileId) const;
  std::optional<PlatformError> startTunnel(const QString& profileId, const QVariantMap& options);
  void launch(const QString& profileId, quint64 generation, const TunnelProviderProtocol& protocol,
              const QVariantMap& options);
  void markConnected(Tunnel& tunnel);
  void failStart(Tunnel& tunnel, const PlatformError& error);
  void stopTunnel(Tunnel& tunnel, TunnelStopReason reason);
  void finishDown(const QString& profileId, quint64 generation);
  void endTunnelForRemoval(const QString& profileId);
  void answerPendingReplies(Tunnel& tunnel);
  // Keeps a stopping provider alive until it answers its stop, then runs `then`.
  void retireProvider(std::unique_ptr<TunnelProvider> provider, TunnelStopReason reason,
                      std::function<void()> then);
  void scheduleOnDemand(const QString& profileId);
  bool wantsOnDemand(const QString& profileId) const;
  bool anotherTunnelActive(const QString& profileId) const;
  std::optional<PlatformError> sendProviderMessage(const QString& profileId,
                                                   const QByteArray& message,
                                                   VpnConnection::ReplyHandler handler);
  void providerReplied(Tunnel& tunnel, quint64 replyId, std::optional<QByteArray> reply);
  void providerReasserting(Tunnel& tunnel, bool reasserting);
  void providerCancelled(Tunnel& tunnel, std::optional<PlatformError> error);
  // Wraps a provider callback: it counts once, runs on the main loop, and is dropped when the
  // system is gone or the tunnel has moved on to another generation.
  template <typename... Args>
  std::function<void(Args...)> tunnelCallback(
      const QString& profileId, quint64 generation,
      std::type_identity_t<std::function<void(Tunnel&, Args...)>> onMain);

  Scheduler& scheduler_;
  TunnelProviderRegistry& registry_;
  QString folder_;
  // Why the preferences file in place could not be read; empty when it could (or there is none).
  // Nothing is written over such a file: every save fails with this reason.
  QString unreadable_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);

  QList<StoredProfile> profiles_;  // creation order
  struct StoreFault {
    PlatformError error;
    int succeedFirst = 0;
    QString profileId;     // empty: every profile
    int failuresLeft = 0;  // 0: until cleared
  };
  std::map<StoreOperation, StoreFault> storeFailures_;
  std::map<StoreOperation, qint64> storeDelays_;
  std::vector<Timer> delayedStore_;
  std::unique_ptr<SerialQueue> storeQueue_;         // OnWorker only
  bool storeWriting_ = false;                       // a write is in flight on storeQueue_
  std::deque<std::function<void()>> storeWaiting_;  // store operations behind that write
  quint64 nextConnectionId_ = 1;
  std::vector<std::weak_ptr<VpnConnection>> connections_;

  QHash<QString, VpnStatus> published_;
  ObserverToken nextObserverToken_ = 1;
  struct Observer {
    quint64 connectionId;  // 0: every connection
    StatusObserver callback;
  };
  std::map<ObserverToken, Observer> observers_;

  std::map<QString, std::unique_ptr<Tunnel>> tunnels_;
  std::map<quint64, std::unique_ptr<TunnelProvider>> retiring_;  // stopping, kept until they answer
  quint64 nextRetireId_ = 1;
  quint64 nextReplyId_ = 1;
  bool oneTunnelAtATime_ = true;
  bool asleep_ = false;
  bool onDemandFails_ = false;
  InterfaceType interfaceType_ = InterfaceType::Ethernet;
  TunnelScript defaultScript_;
  QHash<QString, TunnelScript> bundleScripts_;
  QHash<QString, TunnelScript> profileScripts_;
};

}  // namespace kivo
