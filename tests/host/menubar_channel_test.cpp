// The menu-bar item with the plug-in object: it follows the status events, its lines start and
// stop the tunnel, and the library switches it and its language over the channel.

#include "host/status_bar_manager.h"
#include "host/tray_icon.h"
#include "tests/host/tunnels_fixture.h"

namespace kivo::testing {
namespace {

class MenuBarChannelTest : public TunnelsFixture {
 protected:
  // The fixture's status manager is replaced by one on virtual time over an in-memory bar. This
  // must happen before registerManager, which passes statusBar.get() to the plug-in object.
  void SetUp() override {
    TunnelsFixture::SetUp();
    bar = std::make_shared<FakeStatusBar>();
    statusBar = std::make_unique<StatusBarManager>(standard, &scheduler, bar);
  }

  QString line(std::size_t index) const {
    const auto* item = bar->item();
    // A missing item or line gives an empty string, so checks on a hidden item compare unequal
    // instead of crashing.
    return item && index < item->lines().size() ? item->lines()[index].title : QString();
  }

  std::shared_ptr<FakeStatusBar> bar;
};

TEST_F(MenuBarChannelTest, TheItemFollowsAndDrivesTheTunnel) {
  statusBar->setup();
  registerManager();
  listenToStatus();
  scheduler.runUntilIdle();
  EXPECT_EQ(line(0), "VPN: Не подключено");

  // Each status event reaches the item: it pulses exactly while the event says the tunnel changes.
  std::vector<std::pair<QString, bool>> seen;
  ASSERT_TRUE(bar->item()->choose(QStringLiteral("Подключить")));
  // Steps of 10 ms, at most 20 of them (200 ms), until the code reaches 2. Each new status line is
  // recorded once with its pulse state at that moment.
  for (int step = 0; step < 20 && statusBar->statusCode() != 2; ++step) {
    scheduler.advance(10);
    if (seen.empty() || seen.back().first != line(0))
      seen.push_back({line(0), statusBar->isPulsing()});
  }
  EXPECT_EQ(statusEvents, (QStringList{"Starting/1", "Started/2"}));
  EXPECT_EQ(seen, (std::vector<std::pair<QString, bool>>{{"VPN: Подключение…", true},
                                                         {"VPN: Подключено", false}}));
  EXPECT_EQ(line(2), "Отключить");
  EXPECT_EQ(bar->item()->opacity(), 1.0);

  ASSERT_TRUE(bar->item()->choose(QStringLiteral("Отключить")));
  scheduler.advance(200);
  EXPECT_EQ(statusEvents.last(), "Stopped/0");
  // A stop chosen from the menu is stored as manual_stop in the shared settings.
  EXPECT_EQ(shared->object(QStringLiteral("manual_stop")), QVariant(true));
  EXPECT_EQ(line(0), "VPN: Не подключено");
  EXPECT_FALSE(bar->item()->buttonEnabled());
  EXPECT_FALSE(statusBar->isPulsing());
}

TEST_F(MenuBarChannelTest, TheLibrarySwitchesTheItemAndItsLanguage) {
  statusBar->setup();
  registerManager();
  scheduler.runUntilIdle();
  EXPECT_EQ(result("getMenuBarEnabled"), true);

  // The language set through the shared settings reaches the shown menu at once.
  EXPECT_EQ(result("setSharedDefault", QVariantMap{{"key", "app_language"}, {"value", "en"}}),
            true);
  EXPECT_EQ(line(0), "VPN: Disconnected");
  EXPECT_EQ(line(2), "Connect");

  EXPECT_EQ(failure("setMenuBarEnabled", QVariantMap{{"enabled", "no"}}),
            std::make_pair(QStringLiteral("INVALID_ARGS"), QStringLiteral("Missing enabled")));
  // A refused call leaves the item shown.
  ASSERT_NE(bar->item(), nullptr);

  EXPECT_EQ(result("setMenuBarEnabled", QVariantMap{{"enabled", false}}), true);
  EXPECT_EQ(bar->item(), nullptr);
  EXPECT_EQ(result("getMenuBarEnabled"), false);

  // Stored while hidden; the next item speaks it.
  EXPECT_EQ(result("setSharedDefault", QVariantMap{{"key", "app_language"}, {"value", "ru"}}),
            true);
  EXPECT_EQ(bar->item(), nullptr);
  // Turning the item on again builds it in the language stored while it was hidden.
  EXPECT_EQ(result("setMenuBarEnabled", QVariantMap{{"enabled", true}}), true);
  EXPECT_EQ(line(0), "VPN: Не подключено");
  EXPECT_EQ(line(5), "Завершить Kivo B2B");
}

}  // namespace
}  // namespace kivo::testing
