#include <QApplication>
#include <QLabel>

#include "engine/plugins/plugin_registry.h"
#include "engine/view/engine_view.h"
#include "engine/view/engine_view_controller.h"
#include "host/activation_policy.h"
#include "host/app_delegate.h"
#include "host/main_flutter_window.h"
#include "tests/host/host_fixture.h"

namespace kivo::testing {
namespace {

class AppShellTest : public HostFixture {
 protected:
  void TearDown() override {
    ApplicationActivation::setRefuseSwitches(false);
    HostFixture::TearDown();
  }
};

TEST_F(AppShellTest, LastWindowKeepsTheProcessOnlyWithTheMenuBarItem) {
  AppDelegate delegate(*statusBar);
  ApplicationActivation::setPolicy(ActivationPolicy::Regular);

  // Never written: the item is wanted, the app turns menu-bar only and keeps running.
  EXPECT_FALSE(delegate.applicationShouldTerminateAfterLastWindowClosed());
  EXPECT_EQ(ApplicationActivation::policy(), ActivationPolicy::Accessory);

  // A refused switch is only logged; the process still stays.
  ApplicationActivation::setPolicy(ActivationPolicy::Regular);
  ApplicationActivation::setRefuseSwitches(true);
  EXPECT_FALSE(delegate.applicationShouldTerminateAfterLastWindowClosed());
  EXPECT_EQ(ApplicationActivation::policy(), ActivationPolicy::Regular);
  ApplicationActivation::setRefuseSwitches(false);

  standard->set(QStringLiteral("menuBarEnabled"), false);
  EXPECT_TRUE(delegate.applicationShouldTerminateAfterLastWindowClosed());
  EXPECT_EQ(ApplicationActivation::policy(), ActivationPolicy::Regular);
}

TEST_F(AppShellTest, WindowEmbedsTheEngineAndRegistersPluginsInOrder) {
  AppEntryPoint entry = [](EngineContext* context) {
    auto* root = new QLabel(QStringLiteral("library root"));
    root->setObjectName(QStringLiteral("app-root"));
    context->view->setRootWidget(root);
  };
  MainFlutterWindow window(scheduler);
  window.resize(400, 600);
  window.awakeFromNib(
      [this](PluginRegistrar& registrar) {
        VPNManagerDependencies deps;
        deps.scheduler = &scheduler;
        deps.sharedDefaults = shared;
        deps.statusBar = statusBar.get();
        deps.makePathMonitor = [] { return std::unique_ptr<PathMonitor>(); };
        VPNManager::registerWith(registrar, deps);
      },
      entry);

  EXPECT_EQ(
      window.controller()->registry().registrationOrder(),
      (QStringList{"PackageInfoPlugin", "PreferencesPlugin", "UrlOpenerPlugin", "VPNManager"}));
  EXPECT_TRUE(window.isVisible());
  EXPECT_EQ(window.size(), QSize(400, 600));
  EXPECT_EQ(window.centralWidget(), window.controller()->view());
  EXPECT_TRUE(window.controller()->messenger().hasMessageHandler(VPNManager::kMethodChannel));

  // The library runs on the next turn, after the host's plug-ins are in place.
  EXPECT_EQ(window.findChild<QWidget*>(QStringLiteral("app-root")), nullptr);
  scheduler.runUntilIdle();
  EXPECT_NE(window.findChild<QWidget*>(QStringLiteral("app-root")), nullptr);
}

TEST_F(AppShellTest, ReopenShowsTheWindowOnlyWhenNoneIsVisible) {
  AppDelegate delegate(*statusBar);
  MainFlutterWindow window(scheduler);
  EXPECT_FALSE(window.isVisible());
  EXPECT_TRUE(delegate.applicationShouldHandleReopen(/*hasVisibleWindows=*/true));
  EXPECT_FALSE(window.isVisible());
  EXPECT_TRUE(delegate.applicationShouldHandleReopen(/*hasVisibleWindows=*/false));
  EXPECT_TRUE(window.isVisible());
  EXPECT_TRUE(delegate.applicationSupportsSecureRestorableState());
}

TEST_F(AppShellTest, LoaderRunsTheApplicationLibrary) {
  EngineViewController controller(scheduler, nullptr, /*autoRun=*/false);
  ASSERT_TRUE(controller.runApplication()) << controller.lastError().toStdString();
  ASSERT_NE(controller.view()->rootWidget(), nullptr);
  EXPECT_EQ(controller.view()->rootWidget()->windowTitle(), "Kivo B2B");

  EngineViewController missing(scheduler, nullptr, /*autoRun=*/false);
  EXPECT_FALSE(missing.runApplication(nullptr, QStringLiteral("/nonexistent")));
  EXPECT_FALSE(missing.lastError().isEmpty());
}

}  // namespace
}  // namespace kivo::testing
