#pragma once
// A host plug-in object on virtual time, with private settings and a scriptable path monitor, and
// the library's end of the channels to talk to it.

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <memory>

#include "engine/async/scheduler.h"
#include "engine/channels/binary_messenger.h"
#include "engine/channels/method_channel.h"
#include "engine/errors.h"
#include "engine/plugins/plugin_registry.h"
#include "host/status_bar_manager.h"
#include "host/vpn_manager.h"
#include "platform/defaults/user_defaults.h"
#include "platform/netext/vpn_system.h"
#include "platform/path_monitor/fake_path_monitor.h"
#include "tests/support/drain.h"
#include "tests/support/task_test_utils.h"

namespace kivo::testing {

class HostFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    shared = std::make_shared<UserDefaults>(dir.filePath(QStringLiteral("shared.json")));
    standard = std::make_shared<UserDefaults>(dir.filePath(QStringLiteral("standard.json")));
    statusBar = std::make_unique<StatusBarManager>(standard);
  }

  // Work still waiting on virtual time (a start that never connects, its deadline) runs out
  // before the scheduler goes away.
  void TearDown() override { drainPendingWork(scheduler); }

  // Registers the plug-in object; `withMonitor` false stands for a machine without a monitor.
  VPNManager& registerManager(bool withMonitor = true) {
    VPNManagerDependencies deps;
    deps.scheduler = &scheduler;
    deps.sharedDefaults = shared;
    deps.statusBar = statusBar.get();
    deps.osVersion = QStringLiteral("14.5");
    deps.vpnSystem = &vpnSystem;
    deps.activateSystemExtension = activateSystemExtension;
    deps.makePathMonitor = [this, withMonitor]() -> std::unique_ptr<PathMonitor> {
      if (!withMonitor) return nullptr;
      auto fake = std::make_unique<FakePathMonitor>();
      monitor = fake.get();
      return fake;
    };
    manager = VPNManager::registerWith(registry.registrarFor(QStringLiteral("VPNManager")), deps);
    return *manager;
  }

  // A method call from the library's side, run until the host answers.
  TaskObserver<QVariant> call(const QString& method, const QVariant& arguments = {}) {
    MethodChannel channel(messenger.peer(), VPNManager::kMethodChannel);
    auto observer = observeTask(channel.invokeMethod(method, arguments));
    scheduler.runUntilIdle();
    // File methods and shared settings answer from the host's file worker.
    for (int round = 0; round < 10 && !observer.isDone() && manager; ++round) {
      manager->fileWorkQueue().flush();
      scheduler.runUntilIdle();
    }
    EXPECT_TRUE(observer.isDone()) << method.toStdString();
    return observer;
  }

  QVariant result(const QString& method, const QVariant& arguments = {}) {
    auto outcome = call(method, arguments);
    if (outcome.hasError()) {
      ADD_FAILURE() << method.toStdString() << ": " << outcome.errorText().toStdString();
      return {};
    }
    return outcome.value();
  }

  // The channel error of a call that must fail.
  std::pair<QString, QString> failure(const QString& method, const QVariant& arguments = {}) {
    auto outcome = call(method, arguments);
    try {
      if (outcome.hasError()) std::rethrow_exception(outcome.error());
    } catch (const PlatformException& e) {
      return {e.code(), e.message()};
    } catch (const MissingPluginException&) {
      return {QStringLiteral("<not implemented>"), QString()};
    }
    ADD_FAILURE() << method.toStdString() << " did not fail";
    return {};
  }

  // Lets the path monitor's queue, the file worker and the main loop run what they have.
  void settle() {
    manager->networkMonitorQueue().flush();
    manager->fileWorkQueue().flush();
    scheduler.runUntilIdle();
  }

  QTemporaryDir dir;
  ManualScheduler scheduler;
  // A private network extension on virtual time; declared before the registry so that it outlives
  // the plug-in object. Providers are registered by the tests that start tunnels.
  TunnelProviderRegistry providers;
  VpnSystem vpnSystem{scheduler, providers, dir.filePath(QStringLiteral("system"))};
  SystemExtensionActivator activateSystemExtension;  // none: the plug-in object's default
  BinaryMessenger messenger{scheduler};
  PluginRegistry registry{messenger, scheduler};
  std::shared_ptr<UserDefaults> shared;
  std::shared_ptr<UserDefaults> standard;
  std::unique_ptr<StatusBarManager> statusBar;
  FakePathMonitor* monitor = nullptr;
  VPNManager* manager = nullptr;
};

}  // namespace kivo::testing
