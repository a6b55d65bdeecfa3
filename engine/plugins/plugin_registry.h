#pragma once
// The engine's plug-in registry: each plug-in is registered under its own key with a registrar
// that gives it the messenger; the application library looks plug-in instances up by key and
// treats a missing one as "plug-in not loaded".

#include <QHash>
#include <QString>
#include <QStringList>
#include <memory>

namespace kivo {

class BinaryMessenger;
class Scheduler;

class PluginRegistrar {
 public:
  PluginRegistrar(QString key, BinaryMessenger& messenger, Scheduler& scheduler)
      : key_(std::move(key)), messenger_(messenger), scheduler_(scheduler) {}
  const QString& key() const { return key_; }
  BinaryMessenger& messenger() const { return messenger_; }
  Scheduler& scheduler() const { return scheduler_; }
  // Keeps the plug-in object alive for the life of the registry and makes it findable by key.
  void setPlugin(std::shared_ptr<void> plugin) { plugin_ = std::move(plugin); }
  const std::shared_ptr<void>& plugin() const { return plugin_; }

 private:
  QString key_;
  BinaryMessenger& messenger_;
  Scheduler& scheduler_;
  std::shared_ptr<void> plugin_;
};

class PluginRegistry {
 public:
  PluginRegistry(BinaryMessenger& messenger, Scheduler& scheduler)
      : messenger_(messenger), scheduler_(scheduler) {}
  PluginRegistry(const PluginRegistry&) = delete;
  PluginRegistry& operator=(const PluginRegistry&) = delete;

  // The registrar for `key`, created on first request; the same one afterwards.
  PluginRegistrar& registrarFor(const QString& key) {
    auto& slot = registrars_[key];
    if (!slot) {
      slot = std::make_shared<PluginRegistrar>(key, messenger_, scheduler_);
      order_.append(key);
    }
    return *slot;
  }
  bool hasPlugin(const QString& key) const {
    auto it = registrars_.constFind(key);
    return it != registrars_.constEnd() && (*it)->plugin();
  }
  // The plug-in registered under `key` as T, or null when none is.
  template <typename T>
  std::shared_ptr<T> plugin(const QString& key) const {
    auto it = registrars_.constFind(key);
    if (it == registrars_.constEnd() || !(*it)->plugin()) return nullptr;
    return std::static_pointer_cast<T>((*it)->plugin());
  }
  // Keys in the order their registrars were first requested.
  const QStringList& registrationOrder() const { return order_; }

  BinaryMessenger& messenger() const { return messenger_; }
  Scheduler& scheduler() const { return scheduler_; }

 private:
  BinaryMessenger& messenger_;
  Scheduler& scheduler_;
  QHash<QString, std::shared_ptr<PluginRegistrar>> registrars_;
  QStringList order_;
};

}  // namespace kivo
