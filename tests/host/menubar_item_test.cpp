// The menu-bar item on an in-memory status area and virtual time: its texts per language and
// status, the icon and its pulse, the menu actions, the setting and the language while the item is
// hidden, the wake watch and a desktop without a status area.

#include <QSizeF>

#include "host/status_bar_manager.h"
#include "host/tray_icon.h"
#include "tests/host/host_fixture.h"

namespace kivo::testing {
namespace {

class MenuBarTest : public HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    bar = std::make_shared<FakeStatusBar>();
    statusBar = std::make_unique<StatusBarManager>(standard, &scheduler, bar);
  }

  FakeStatusBar::Item* item() const { return bar->item(); }
  QString line(std::size_t index) const {
    return item() && index < item()->lines().size() ? item()->lines()[index].title : QString();
  }
  // The status line and the action line as shown.
  QString statusLine() const { return line(0); }
  QString actionLine() const { return line(2); }
  bool actionLineEnabled() const { return item() && item()->lines().at(2).enabled; }

  std::shared_ptr<FakeStatusBar> bar;
};

TEST_F(MenuBarTest, ShownAtSetupWhenNeverSwitchedOffWithTheMenuInItsOrder) {
  statusBar->setup();
  ASSERT_NE(item(), nullptr);
  const auto& lines = item()->lines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0].title, "VPN: Не подключено");
  EXPECT_FALSE(lines[0].enabled);
  EXPECT_FALSE(lines[0].action);
  EXPECT_TRUE(lines[1].separator);
  EXPECT_EQ(lines[2].title, "Подключить");
  EXPECT_TRUE(lines[3].separator);
  EXPECT_EQ(lines[4].title, "Показать Kivo B2B");
  EXPECT_EQ(lines[5].title, "Завершить Kivo B2B");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].keyEquivalent, i == 5 ? "q" : "") << i;
  }
  // The asset is there and drawn at 18 x 18 points.
  ASSERT_FALSE(item()->image().isNull());
  EXPECT_EQ(item()->image().deviceIndependentSize(), QSizeF(18, 18));

  standard->set(QStringLiteral("menuBarEnabled"), false);
  StatusBarManager other(standard, &scheduler, bar);
  statusBar.reset();  // the first item goes
  other.setup();
  EXPECT_EQ(item(), nullptr);
}

TEST_F(MenuBarTest, TextsFollowTheLanguageAndTheStatusCode) {
  struct Case {
    std::optional<QString> language;
    int code;
    QString status;
    QString action;
    bool actionEnabled;
  };
  const Case cases[] = {
      {std::nullopt, 0, "VPN: Не подключено", "Подключить", true},
      {std::nullopt, 1, "VPN: Подключение…", "Подключить", false},
      {std::nullopt, 2, "VPN: Подключено", "Отключить", true},
      {std::nullopt, 3, "VPN: Отключение…", "Подключить", false},
      {std::nullopt, 9, "VPN: Не подключено", "Подключить", false},
      {QStringLiteral("en"), 0, "VPN: Disconnected", "Connect", true},
      {QStringLiteral("en"), 1, "VPN: Connecting...", "Connect", false},
      {QStringLiteral("en"), 2, "VPN: Connected", "Disconnect", true},
      {QStringLiteral("en"), 3, "VPN: Disconnecting...", "Connect", false},
      // Only exactly "en" is English.
      {QStringLiteral("EN"), 2, "VPN: Подключено", "Отключить", true},
      {QStringLiteral("en-US"), 0, "VPN: Не подключено", "Подключить", true},
      {QStringLiteral("ru"), 3, "VPN: Отключение…", "Подключить", false},
  };
  statusBar->setup();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language.value_or("<none>").toStdString() + " " + std::to_string(c.code));
    if (c.language) {
      standard->set(QStringLiteral("kivoAppLanguage"), *c.language);
    } else {
      standard->remove(QStringLiteral("kivoAppLanguage"));
    }
    statusBar->updateStatus(QStringLiteral("any"), c.code);
    EXPECT_EQ(statusLine(), c.status);
    EXPECT_EQ(actionLine(), c.action);
    EXPECT_EQ(actionLineEnabled(), c.actionEnabled);
  }
}

TEST_F(MenuBarTest, IconIsDimmedWhenStoppedAndPulsesWhileTheTunnelChanges) {
  statusBar->setup();
  ASSERT_NE(item(), nullptr);
  struct Case {
    int code;
    bool buttonEnabled;
    bool pulsing;
  };
  for (const Case& c : {Case{0, false, false}, Case{1, true, true}, Case{2, true, false},
                        Case{3, true, true}, Case{0, false, false}}) {
    SCOPED_TRACE(c.code);
    statusBar->updateStatus(QStringLiteral("any"), c.code);
    EXPECT_EQ(item()->buttonEnabled(), c.buttonEnabled);
    EXPECT_EQ(statusBar->isPulsing(), c.pulsing);
    EXPECT_EQ(item()->opacity(), 1.0);
  }

  // The first tick dims, then full and dimmed alternate every 0.6 s; a second changing status does
  // not start a second pulse.
  statusBar->updateStatus(QStringLiteral("Starting"), 1);
  const int timers = scheduler.pendingTimers();
  statusBar->updateStatus(QStringLiteral("Stopping"), 3);
  EXPECT_EQ(scheduler.pendingTimers(), timers);
  std::vector<double> seen;
  for (int tick = 0; tick < 4; ++tick) {
    scheduler.advance(StatusBarManager::kPulseIntervalMs);
    seen.push_back(item()->opacity());
  }
  EXPECT_EQ(seen, (std::vector<double>{0.3, 1.0, 0.3, 1.0}));

  // Connected mid-pulse: the icon is back at full strength and stays so.
  scheduler.advance(StatusBarManager::kPulseIntervalMs);
  ASSERT_EQ(item()->opacity(), 0.3);
  statusBar->updateStatus(QStringLiteral("Started"), 2);
  EXPECT_FALSE(statusBar->isPulsing());
  EXPECT_EQ(item()->opacity(), 1.0);
  scheduler.advance(5 * StatusBarManager::kPulseIntervalMs);
  EXPECT_EQ(item()->opacity(), 1.0);
}

TEST_F(MenuBarTest, PulseRunsOnlyWhileTheItemIsShown) {
  statusBar->setup();
  statusBar->updateStatus(QStringLiteral("Starting"), 1);
  ASSERT_TRUE(statusBar->isPulsing());

  statusBar->setEnabled(false);
  EXPECT_EQ(item(), nullptr);
  EXPECT_FALSE(statusBar->isPulsing());

  // Hidden: the status is still taken, and no pulse starts.
  statusBar->updateStatus(QStringLiteral("Stopping"), 3);
  EXPECT_FALSE(statusBar->isPulsing());
  EXPECT_EQ(statusBar->statusCode(), 3);

  // Shown again, the item shows the current state at once.
  statusBar->setEnabled(true);
  ASSERT_NE(item(), nullptr);
  EXPECT_TRUE(statusBar->isPulsing());
  EXPECT_EQ(statusLine(), "VPN: Отключение…");
  EXPECT_FALSE(actionLineEnabled());
}

TEST_F(MenuBarTest, ConnectActionFollowsTheStatusCode) {
  QStringList calls;
  // Unset actions do nothing.
  statusBar->connectAction();

  statusBar->onConnect = [&calls] { calls << "connect"; };
  statusBar->onDisconnect = [&calls] { calls << "disconnect"; };
  statusBar->setup();
  for (int code : {0, 1, 2, 3}) {
    statusBar->updateStatus(QStringLiteral("any"), code);
    statusBar->connectAction();
  }
  EXPECT_EQ(calls, (QStringList{"connect", "connect", "disconnect", "connect"}));

  // Through the menu, as the user chooses the line.
  calls.clear();
  statusBar->updateStatus(QStringLiteral("Started"), 2);
  EXPECT_TRUE(item()->choose(QStringLiteral("Отключить")));
  statusBar->updateStatus(QStringLiteral("Stopped"), 0);
  EXPECT_TRUE(item()->choose(QStringLiteral("Подключить")));
  EXPECT_EQ(calls, (QStringList{"disconnect", "connect"}));
}

TEST_F(MenuBarTest, SettingAndLanguageWhileHidden) {
  statusBar->setup();
  statusBar->updateStatus(QStringLiteral("Started"), 2);

  statusBar->setEnabled(false);
  EXPECT_EQ(item(), nullptr);
  EXPECT_FALSE(statusBar->isEnabled());
  EXPECT_EQ(standard->object(QStringLiteral("menuBarEnabled")), QVariant(false));

  // Stored, nothing shown.
  statusBar->setLanguage(QStringLiteral("en"));
  EXPECT_EQ(item(), nullptr);
  EXPECT_EQ(standard->string(QStringLiteral("kivoAppLanguage")), "en");

  statusBar->setEnabled(true);
  ASSERT_NE(item(), nullptr);
  EXPECT_EQ(statusLine(), "VPN: Connected");
  EXPECT_EQ(actionLine(), "Disconnect");
  EXPECT_EQ(line(4), "Show Kivo B2B");
  EXPECT_EQ(line(5), "Quit Kivo B2B");
  // Switching on twice keeps the one item.
  statusBar->setEnabled(true);
  EXPECT_EQ(bar->itemsCreated(), 2);

  // While shown the menu is rebuilt in the new language.
  const int built = item()->menusBuilt();
  statusBar->setLanguage(QStringLiteral("ru"));
  EXPECT_EQ(item()->menusBuilt(), built + 1);
  EXPECT_EQ(statusLine(), "VPN: Подключено");
  EXPECT_EQ(line(5), "Завершить Kivo B2B");
}

TEST_F(MenuBarTest, WakeRecreatesTheItemOnlyWhenItIsWanted) {
  statusBar->setup();
  statusBar->setup();  // one wake watch
  statusBar->updateStatus(QStringLiteral("Starting"), 1);
  ASSERT_EQ(bar->itemsCreated(), 1);

  // Time passing while awake is no wake.
  scheduler.advance(10 * StatusBarManager::kWakeCheckIntervalMs);
  EXPECT_EQ(bar->itemsCreated(), 1);

  scheduler.jump(60 * 60'000);
  EXPECT_EQ(bar->itemsCreated(), 2);
  ASSERT_NE(item(), nullptr);
  EXPECT_EQ(statusLine(), "VPN: Подключение…");
  EXPECT_TRUE(statusBar->isPulsing());

  statusBar->setEnabled(false);
  scheduler.jump(60 * 60'000);
  EXPECT_EQ(item(), nullptr);
  EXPECT_EQ(bar->itemsCreated(), 2);
}

TEST_F(MenuBarTest, AnItemWhoseButtonIsGoneIsReplaced) {
  statusBar->setup();
  statusBar->updateStatus(QStringLiteral("Starting"), 1);
  item()->dropButton();
  statusBar->setEnabled(true);
  EXPECT_EQ(bar->itemsCreated(), 2);
  ASSERT_NE(item(), nullptr);
  EXPECT_TRUE(item()->hasButton());
  EXPECT_TRUE(statusBar->isPulsing());
}

TEST_F(MenuBarTest, WithoutAStatusAreaTheStateIsKept) {
  bar->available = false;
  statusBar->setup();
  EXPECT_FALSE(statusBar->hasStatusItem());
  EXPECT_TRUE(statusBar->isEnabled());
  statusBar->updateStatus(QStringLiteral("Started"), 2);
  EXPECT_FALSE(statusBar->isPulsing());

  bar->available = true;
  statusBar->setEnabled(true);
  ASSERT_NE(item(), nullptr);
  EXPECT_EQ(statusLine(), "VPN: Подключено");
}

}  // namespace
}  // namespace kivo::testing
