#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPointer>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>

#include "engine/plugins/plugin_registry.h"
#include "engine/view/engine_view.h"
#include "engine/view/engine_view_controller.h"
#include "host/activation_policy.h"
#include "host/app_delegate.h"
#include "host/main_flutter_window.h"
#include "host/single_instance.h"
#include "host/tray_icon.h"
#include "tests/host/host_fixture.h"

namespace kivo::testing {
namespace {

class AppShellTest : public HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    // The desktop's status area as the tray interface's fake: tests never depend on a real tray.
    bar = std::make_shared<FakeStatusBar>();
    statusBar = std::make_unique<StatusBarManager>(standard, &scheduler, bar);
  }
  void TearDown() override {
    ApplicationActivation::setRefuseSwitches(false);
    HostFixture::TearDown();
  }

  std::shared_ptr<FakeStatusBar> bar;
};

// What closing the last window does, by the setting and by what the desktop shows.
struct LastWindowCase {
  const char* name;
  std::optional<bool> menuBarEnabled;  // none: never written
  bool trayAvailable;
  bool buttonDropped;  // the desktop's status area went away after the item was shown
  bool refuseSwitch;
  bool terminates;
};

class LastWindowTest : public AppShellTest, public ::testing::WithParamInterface<LastWindowCase> {};

TEST_P(LastWindowTest, TheProcessStaysOnlyWhileTheStatusItemIsReallyShown) {
  const LastWindowCase& c = GetParam();
  if (c.menuBarEnabled) standard->set(QStringLiteral("menuBarEnabled"), *c.menuBarEnabled);
  bar->available = c.trayAvailable;
  AppDelegate delegate(*statusBar);
  delegate.applicationDidFinishLaunching();
  if (c.buttonDropped && bar->item()) bar->item()->dropButton();
  ApplicationActivation::setPolicy(ActivationPolicy::Regular);
  ApplicationActivation::setRefuseSwitches(c.refuseSwitch);

  EXPECT_EQ(delegate.applicationShouldTerminateAfterLastWindowClosed(), c.terminates);
  // Menu-bar only exactly when the process stays (and the switch is not refused).
  EXPECT_EQ(ApplicationActivation::policy(), !c.terminates && !c.refuseSwitch
                                                 ? ActivationPolicy::Accessory
                                                 : ActivationPolicy::Regular);
}

INSTANTIATE_TEST_SUITE_P(
    AppShell, LastWindowTest,
    ::testing::Values(
        LastWindowCase{"NeverWrittenWithATray", std::nullopt, true, false, false, false},
        LastWindowCase{"EnabledWithATray", true, true, false, false, false},
        // A refused switch is only logged; the process still stays.
        LastWindowCase{"RefusedSwitchStillStays", true, true, false, true, false},
        LastWindowCase{"NeverWrittenWithoutATray", std::nullopt, false, false, false, true},
        LastWindowCase{"TrayGoneSinceLaunch", true, true, true, false, true},
        LastWindowCase{"DisabledWithATray", false, true, false, false, true},
        LastWindowCase{"DisabledWithoutATray", false, false, false, false, true}),
    [](const ::testing::TestParamInfo<LastWindowCase>& info) { return info.param.name; });

TEST_F(AppShellTest, ATrayThatAppearsLaterKeepsTheProcessOnceTheItemIsShown) {
  bar->available = false;
  AppDelegate delegate(*statusBar);
  delegate.applicationDidFinishLaunching();
  EXPECT_TRUE(delegate.applicationShouldTerminateAfterLastWindowClosed());

  bar->available = true;
  statusBar->setEnabled(true);  // the item is created as on any request
  ASSERT_NE(bar->item(), nullptr);
  EXPECT_FALSE(delegate.applicationShouldTerminateAfterLastWindowClosed());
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

TEST_F(AppShellTest, TheLibraryGoesBeforeTheEngineWhenTheWindowCloses) {
  auto window = std::make_unique<MainFlutterWindow>(scheduler);
  window->awakeFromNib([](PluginRegistrar&) {},
                       [](EngineContext* context) { context->view->setRootWidget(new QLabel); });
  scheduler.runUntilIdle();
  QWidget* root = window->findChild<QLabel*>();
  ASSERT_NE(root, nullptr);
  QPointer<EngineViewController> engine(window->controller());
  bool engineAliveForTheLibrary = false;
  QObject::connect(root, &QObject::destroyed, [&] { engineAliveForTheLibrary = !engine.isNull(); });
  window.reset();
  EXPECT_TRUE(engineAliveForTheLibrary);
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

TEST_F(AppShellTest, ReopenBringsBackAHiddenOrMinimisedWindow) {
  AppDelegate delegate(*statusBar);
  MainFlutterWindow window(scheduler);
  delegate.reopen();  // closed to the menu bar
  EXPECT_TRUE(window.isVisible());
  window.showMinimized();
  EXPECT_FALSE(AppDelegate::hasVisibleWindows());
  delegate.reopen();
  EXPECT_TRUE(window.isVisible());
  EXPECT_FALSE(window.isMinimized());
  EXPECT_TRUE(AppDelegate::hasVisibleWindows());
}

int modeOf(const QString& path) {
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) return -1;
  return int(st.st_mode & 07777);
}

TEST_F(AppShellTest, DataFolderIsMadePrivate) {
  const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  ASSERT_FALSE(folder.isEmpty());
  // Left 0755 by an earlier version, or created by the umask.
  ASSERT_TRUE(QDir().mkpath(folder));
  ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0755), 0);
  EXPECT_TRUE(AppDelegate::makeDataFolderPrivate());
  EXPECT_EQ(modeOf(folder), 0700);
  ASSERT_TRUE(QDir(folder).removeRecursively());
  EXPECT_TRUE(AppDelegate::makeDataFolderPrivate());
  EXPECT_EQ(modeOf(folder), 0700);
}

// One app per user: the lock and the socket in a private runtime folder. A later launch runs on a
// thread of its own, as another process would, while the running app serves its event loop.
class SingleInstanceTest : public AppShellTest {
 protected:
  void SetUp() override {
    AppShellTest::SetUp();
    ASSERT_TRUE(runtime.isValid());
  }

  QString file(const QString& name) const { return runtime.filePath(name); }

  // A second launch: claims while this thread keeps serving, as the running app would.
  SingleInstance::Claim launchAgain(int timeoutMs = SingleInstance::kRequestTimeoutMs) {
    auto later = std::async(std::launch::async, [this, timeoutMs] {
      SingleInstance other(runtime.path(), timeoutMs);
      return other.claim();
    });
    while (later.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
      QCoreApplication::processEvents();
    }
    QCoreApplication::processEvents();
    return later.get();
  }

  QTemporaryDir runtime;
};

TEST_F(SingleInstanceTest, ASecondLaunchReopensTheFirstWindow) {
  SingleInstance first(runtime.path());
  ASSERT_EQ(first.claim(), SingleInstance::Claim::Primary);
  AppDelegate delegate(*statusBar);
  QObject::connect(&first, &SingleInstance::reopenRequested, &delegate, &AppDelegate::reopen);
  MainFlutterWindow window(scheduler);  // closed to the menu bar: hidden

  EXPECT_EQ(launchAgain(), SingleInstance::Claim::Reopened);
  EXPECT_TRUE(window.isVisible());
  // Once more, while the window is up: still one app, and the window stays.
  EXPECT_EQ(launchAgain(), SingleInstance::Claim::Reopened);
  EXPECT_TRUE(window.isVisible());
}

TEST_F(SingleInstanceTest, WhatACrashLeavesBehindDoesNotBlockAStart) {
  // A lock file nobody holds and a socket file nobody listens on.
  QFile lock(file(SingleInstance::kLockFileName));
  ASSERT_TRUE(lock.open(QIODevice::WriteOnly));
  lock.close();
  const QByteArray socketPath = QFile::encodeName(file(SingleInstance::kSocketFileName));
  const int dead = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(dead, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(std::size_t(socketPath.size()), sizeof(address.sun_path));
  std::memcpy(address.sun_path, socketPath.constData(), std::size_t(socketPath.size()));
  ASSERT_EQ(::bind(dead, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::close(dead);
  ASSERT_TRUE(QFileInfo::exists(file(SingleInstance::kSocketFileName)));

  SingleInstance first(runtime.path());
  ASSERT_EQ(first.claim(), SingleInstance::Claim::Primary);
  int reopened = 0;
  QObject::connect(&first, &SingleInstance::reopenRequested, [&reopened] { ++reopened; });
  EXPECT_EQ(launchAgain(), SingleInstance::Claim::Reopened);
  EXPECT_EQ(reopened, 1);
}

TEST_F(SingleInstanceTest, TheGuardEndsWithTheRunningApp) {
  {
    SingleInstance first(runtime.path());
    ASSERT_EQ(first.claim(), SingleInstance::Claim::Primary);
  }
  SingleInstance next(runtime.path());
  EXPECT_EQ(next.claim(), SingleInstance::Claim::Primary);
}

TEST_F(SingleInstanceTest, ARunningAppThatDoesNotAnswerStillEndsTheLaterLaunch) {
  // Another process holds the lock but never listens (it hangs while starting).
  const int held = ::open(QFile::encodeName(file(SingleInstance::kLockFileName)).constData(),
                          O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(launchAgain(/*timeoutMs=*/200), SingleInstance::Claim::Unanswered);
  ::close(held);

  // Without a runtime folder the app runs unguarded rather than not at all.
  SingleInstance unguarded{QString()};
  EXPECT_EQ(unguarded.claim(), SingleInstance::Claim::Unguarded);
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
