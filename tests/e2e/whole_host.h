#pragma once
// The host side of the whole system in a private folder, on one scheduler: the shared and standard
// settings, the provider stand-ins, the network-extension stand-in and the plug-in object
// registered on `messenger` (the library talks to it on messenger.peer()). The host's file work,
// the profile store's writes and the providers' configuration checks run inline unless
// `inlineFileWork` is off (then on workers, as in the program). With
// `withPathMonitor` the host watches a hand-driven network path (`monitor`, once the host starts
// watching), else none.

#include <QString>
#include <memory>
#include <optional>

#include "engine/channels/binary_messenger.h"
#include "engine/plugins/plugin_registry.h"
#include "host/status_bar_manager.h"
#include "host/vpn_manager.h"
#include "platform/defaults/user_defaults.h"
#include "platform/netext/vpn_system.h"
#include "platform/path_monitor/fake_path_monitor.h"
#include "platform/path_monitor/path_monitor.h"
#include "providers/provider_stand_ins.h"

namespace kivo {

class WholeHost {
 public:
  WholeHost(Scheduler& scheduler, const QString& root, BinaryMessenger& messenger,
            bool inlineFileWork = true, bool withPathMonitor = false)
      : container(root + QStringLiteral("/group")),
        shared(std::make_shared<UserDefaults>(root + QStringLiteral("/shared.json"))),
        standard(std::make_shared<UserDefaults>(root + QStringLiteral("/standard.json"))),
        statusBar(std::make_unique<StatusBarManager>(standard)),
        vpnSystem(
            scheduler, providerRegistry, root + QStringLiteral("/system"),
            inlineFileWork ? VpnSystem::StoreWrites::Inline : VpnSystem::StoreWrites::OnWorker),
        registry(messenger, scheduler) {
    providers::ProviderEnvironment environment;
    environment.sharedDefaults = shared;
    environment.containerPath = container;
    if (!inlineFileWork) environment.runEngineCheck = providers::engineChecksOnThreadPool();
    providers::registerProviderStandIns(providerRegistry, environment);

    VPNManagerDependencies host;
    host.scheduler = &scheduler;
    host.sharedDefaults = shared;
    host.statusBar = statusBar.get();
    host.vpnSystem = &vpnSystem;
    host.makePathMonitor = [this, withPathMonitor]() -> std::unique_ptr<PathMonitor> {
      if (!withPathMonitor) return nullptr;
      auto fake = std::make_unique<FakePathMonitor>();
      monitor = fake.get();
      return fake;
    };
    if (inlineFileWork) host.runFileWork = [](std::function<void()> work) { work(); };
    host.groupContainer = [folder = container]() -> std::optional<QString> { return folder; };
    host.engineTemporaryDirectory = root + QStringLiteral("/xray-tmp");
    manager = VPNManager::registerWith(registry.registrarFor(QStringLiteral("VPNManager")), host);
  }

  const QString container;
  const std::shared_ptr<UserDefaults> shared;
  const std::shared_ptr<UserDefaults> standard;
  const std::unique_ptr<StatusBarManager> statusBar;
  TunnelProviderRegistry providerRegistry;
  VpnSystem vpnSystem;
  // Last, so the plug-in object goes before the stand-ins it uses.
  PluginRegistry registry;
  VPNManager* manager = nullptr;
  FakePathMonitor* monitor = nullptr;
};

}  // namespace kivo
