// The settings screen on the real connection model: what each control calls, the kill switch
// while a change runs, the domain editor, the method rows and the links.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QGraphicsEffect>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>

#include "app/l10n/language_selector.h"
#include "app/screens/settings_screen.h"
#include "app/widgets/card.h"
#include "app/widgets/snack_bar.h"
#include "app/widgets/toggle_switch.h"
#include "tests/app/ui_fixture.h"

namespace kivo {
namespace {

// Each case pairs the offered methods and the user's current one with the rows expected. The
// offered order is kept and a current method that is not offered is appended last. A name the
// table treats as unknown, such as quic, is dropped wherever it appears: with {"xhttp","quic"} and
// "quic" only {"xhttp"} is listed.
TEST(SettingsMethodsTest, ListsOfferedMethodsThenTheUsersOwn) {
  const struct {
    QStringList available;
    QString current;
    QStringList listed;
  } cases[] = {
      {{"direct", "xhttp"}, "direct", {"direct", "xhttp"}},
      {{"xhttp", "direct"}, "xhttp", {"xhttp", "direct"}},
      // The user's method is no longer offered: still listed, last.
      {{"xhttp"}, "direct", {"xhttp", "direct"}},
      // Unknown methods are left out, also as the user's own.
      {{"xhttp", "quic"}, "quic", {"xhttp"}},
      {{}, "xhttp", {"xhttp"}},
  };
  // The cases have no names, so the joined offer is streamed into the failure message to show
  // which row broke.
  for (const auto& c : cases) {
    EXPECT_EQ(settingsMethods(c.available, c.current), c.listed)
        << c.available.join(',').toStdString();
  }
}

// Every helper finds its control by object name under the open screen. Renaming an objectName in
// the screen makes these lookups return null.
class SettingsScreenTest : public UiTest {
 protected:
  // English is seeded before start so the texts compared later are English. The queue is drained
  // so startup work settles, and calls are cleared so counts cover only the test's own actions.
  // The ASSERT returns only from this helper, not from the calling test.
  void openSettings() {
    prefs->seed(QStringLiteral("app_language"), QStringLiteral("en"));
    startActivatedApp();
    tap(find("home-settings-button"));
    screen = qobject_cast<SettingsScreen*>(app->navigator()->current());
    ASSERT_NE(screen, nullptr);
    scheduler.runUntilIdle();
    backend->clearCalls();
  }

  ToggleSwitch* toggle(const QString& name) const { return screen->findChild<ToggleSwitch*>(name); }
  QLineEdit* field() const {
    return screen->findChild<QLineEdit*>(QStringLiteral("settings-domain-field"));
  }
  // Clicks the add button instead of pressing Enter, then drains the scheduler so the model update
  // and any snack bar are in place before the caller checks them.
  void addDomain(const QString& text) {
    field()->setText(text);
    screen->findChild<QPushButton*>(QStringLiteral("settings-add-domain"))->click();
    scheduler.runUntilIdle();
  }
  // The chip name uses the domain as given, so callers pass the model's normalised form, e.g.
  // "example.org" rather than " Example.ORG ".
  Chip* chip(const QString& domain) const {
    return screen->findChild<Chip*>(QStringLiteral("settings-bypass-chip-") + domain);
  }

  // Null until openSettings sets it.
  SettingsScreen* screen = nullptr;
};

// For each switch, the model value is read first and the widget must mirror it. One tap on the row
// must flip both, and a switch that reaches the host must call its setter exactly once.
TEST_F(SettingsScreenTest, EachSwitchWritesThroughItsModelSetter) {
  openSettings();
  struct Case {
    const char* name;
    std::function<bool(const VpnState&)> value;
    const char* hostCall;  // the host call the setter makes, if any
  };
  // The guard confirms the kill switch off once asked.
  backend->protectionState = snapshot(VpnProtectionPhase::off);
  const Case cases[] = {
      {"settings-ru-bypass", [](const VpnState& s) { return s.ruBypass(); }, nullptr},
      {"settings-ai-bypass", [](const VpnState& s) { return s.aiBypass(); }, nullptr},
      {"settings-ad-block", [](const VpnState& s) { return s.adBlock(); }, nullptr},
      {"settings-start-at-login", [](const VpnState& s) { return s.startOnStartup(); },
       "setStartOnStartup"},
      {"settings-menu-bar", [](const VpnState& s) { return s.menuBarEnabled(); },
       "setMenuBarEnabled"},
      {"settings-kill-switch", [](const VpnState& s) { return s.killSwitch(); }, "setKillSwitch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToggleSwitch* control = toggle(QString::fromLatin1(c.name));
    ASSERT_NE(control, nullptr);
    // Read from the model, not the widget, so the following line also checks the widget's initial
    // state.
    const bool before = c.value(model());
    EXPECT_EQ(control->isChecked(), before);
    // Cleared per case so a count of 1 means this tap alone.
    backend->clearCalls();
    // A tap anywhere on the row flips the switch.
    tap(control->parentWidget(), QPoint(20, 10));
    // The wait runs for every case so the kill switch, whose change completes asynchronously, has
    // settled before its value is compared.
    ASSERT_TRUE(advanceUntil([this] { return !model().killSwitchChanging(); }));
    EXPECT_EQ(c.value(model()), !before);
    EXPECT_EQ(control->isChecked(), !before);
    if (c.hostCall) {
      EXPECT_EQ(backend->callCount(QString::fromLatin1(c.hostCall)), 1);
    }
  }
}

// A reply of true delayed by 1000 keeps the change running across several checks. While it runs,
// the switch is disabled, its card gets a graphics effect, the subtitle shows the protection
// summary, and a second tap is ignored. All of these are undone once the change ends.
TEST_F(SettingsScreenTest, KillSwitchDoesNotReactWhileItsChangeRuns) {
  openSettings();
  ToggleSwitch* control = toggle(QStringLiteral("settings-kill-switch"));
  QWidget* card = screen->findChild<QWidget*>(QStringLiteral("settings-kill-switch-card"));
  EXPECT_TRUE(control->isEnabled());
  EXPECT_EQ(card->graphicsEffect(), nullptr);

  backend->setReply(QStringLiteral("setKillSwitch"), FakeVpnBackend::Reply::of(true, 1000));
  control->click();
  scheduler.runUntilIdle();
  ASSERT_TRUE(model().killSwitchChanging());
  EXPECT_FALSE(control->isEnabled());
  EXPECT_NE(card->graphicsEffect(), nullptr);
  auto* subtitle = card->findChild<QLabel*>(QStringLiteral("switch-tile-subtitle"));
  EXPECT_EQ(subtitle->text(), model().protectionSummary());
  tap(control->parentWidget(), QPoint(20, 10));
  // Still 1: the tap on the disabled row made no second call.
  EXPECT_EQ(backend->callCount(QStringLiteral("setKillSwitch")), 1);

  ASSERT_TRUE(advanceUntil([this] { return !model().killSwitchChanging(); }));
  EXPECT_TRUE(control->isEnabled());
  EXPECT_EQ(card->graphicsEffect(), nullptr);
  // Checked at the end shows the first click's value held and the ignored tap did not flip it
  // back.
  EXPECT_TRUE(control->isChecked());
}

// Disabling a focused widget can move the focus on, here to the ru-bypass switch. The test checks
// that the focus does not land there, that a Space meanwhile changes nothing, and that the focus
// comes back once the change ends.
TEST_F(SettingsScreenTest, KillSwitchKeepsTheKeyboardFocusWhileItsChangeRuns) {
  openSettings();
  // The window is made active so that setFocus and hasFocus work at all.
  makeActiveWindow(app.get());
  ToggleSwitch* killSwitch = toggle(QStringLiteral("settings-kill-switch"));
  ToggleSwitch* ruBypass = toggle(QStringLiteral("settings-ru-bypass"));
  killSwitch->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(killSwitch->hasFocus());
  const bool ruBypassBefore = model().ruBypass();

  backend->setReply(QStringLiteral("setKillSwitch"), FakeVpnBackend::Reply::of(true, 1000));
  killSwitch->click();
  scheduler.runUntilIdle();
  ASSERT_TRUE(model().killSwitchChanging());
  ASSERT_FALSE(killSwitch->isEnabled());
  QWidget* focused = QApplication::focusWidget();
  EXPECT_NE(focused, ruBypass) << "the focus moved on to the next switch";
  // A stray Space meanwhile changes nothing.
  if (focused) {
    // Press and release are both sent, as a real key stroke delivers them.
    QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
    QCoreApplication::sendEvent(focused, &space);
    QKeyEvent release(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
    QCoreApplication::sendEvent(focused, &release);
  }
  scheduler.runUntilIdle();
  // An unchanged ru bypass shows the Space reached no other switch.
  EXPECT_EQ(model().ruBypass(), ruBypassBefore);

  ASSERT_TRUE(advanceUntil([this] { return !model().killSwitchChanging(); }));
  EXPECT_TRUE(killSwitch->hasFocus()) << "the focus returns to the switch";
}

// Each case sets the phase and kill-switch flag straight through the peers, then renders the
// subtitle in English and then in Russian. The off phase has the kill switch off as well.
TEST_F(SettingsScreenTest, KillSwitchSummaryIsInTheAppLanguage) {
  openSettings();
  auto* card = screen->findChild<QWidget*>(QStringLiteral("settings-kill-switch-card"));
  auto* subtitle = card->findChild<QLabel*>(QStringLiteral("switch-tile-subtitle"));
  const struct {
    VpnProtectionPhase phase;
    bool killSwitch;
    const char* english;
    const char* russian;
  } cases[] = {
      {VpnProtectionPhase::unconfirmed, true, "Protection not confirmed", "Защита не подтверждена"},
      {VpnProtectionPhase::forwarding, true, "Protected — your bypass rules are active",
       "Защита включена — ваши правила обхода действуют"},
      {VpnProtectionPhase::off, false, "Block internet whenever VPN is unavailable",
       "Блокировать интернет, когда VPN недоступен"},
      {VpnProtectionPhase::requiresAction, true, "Finish setup in VPN settings",
       "Завершите настройку в параметрах VPN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.english);
    // The peers change model state without host calls and without notifying. The notifyListeners
    // after each change is what makes the screen redraw.
    ProtectionTrackerPeer::of(model()).setProtection(snapshot(c.phase));
    ProtectionTrackerPeer::of(model()).setKillSwitch(c.killSwitch);
    RoutingSettingsPeer::of(model()).setAppLanguage(QStringLiteral("en"));
    model().notifyListeners();
    EXPECT_EQ(subtitle->text(), QString::fromUtf8(c.english));
    RoutingSettingsPeer::of(model()).setAppLanguage(QStringLiteral("ru"));
    model().notifyListeners();
    EXPECT_EQ(subtitle->text(), QString::fromUtf8(c.russian));
  }
}

// The selector's face text, tooltip and checked action must follow the model language, both after
// a user choice and after a change the model makes itself.
TEST_F(SettingsScreenTest, LanguageSelectorShowsTheModelsLanguageAndHandsTheChoiceOn) {
  openSettings();
  auto* selector = screen->findChild<LanguageSelector*>(QStringLiteral("language-selector"));
  ASSERT_NE(selector, nullptr);
  QAction* russian = selector->menu()->findChild<QAction*>(QStringLiteral("language-option-ru"));
  QAction* english = selector->menu()->findChild<QAction*>(QStringLiteral("language-option-en"));
  ASSERT_NE(russian, nullptr);
  ASSERT_NE(english, nullptr);
  EXPECT_EQ(selector->faceText(), "English");
  EXPECT_TRUE(english->isChecked());

  // trigger acts as a menu choice without opening the menu.
  russian->trigger();
  scheduler.runUntilIdle();
  EXPECT_EQ(model().appLanguage(), "ru");
  EXPECT_EQ(selector->faceText(), "Русский");
  EXPECT_EQ(selector->toolTip(), "Язык");
  EXPECT_TRUE(russian->isChecked());
  EXPECT_FALSE(english->isChecked());

  // A change the model makes by itself shows too.
  RoutingSettingsPeer::of(model()).setAppLanguage(QStringLiteral("en"));
  model().notifyListeners();
  EXPECT_EQ(selector->faceText(), "English");
  EXPECT_EQ(selector->toolTip(), "Language");
}

// The button stays hidden until the phase is requiresAction. One click must ask the host once to
// open the protection settings.
TEST_F(SettingsScreenTest, OpenVpnSettingsShowsOnlyWhenTheGuardNeedsTheUser) {
  openSettings();
  auto* button = screen->findChild<QPushButton*>(QStringLiteral("settings-open-vpn-settings"));
  EXPECT_FALSE(button->isVisible());
  ProtectionTrackerPeer::of(model()).setProtection(snapshot(VpnProtectionPhase::requiresAction));
  model().notifyListeners();
  ASSERT_TRUE(button->isVisible());
  button->click();
  scheduler.runUntilIdle();
  EXPECT_EQ(backend->callCount(QStringLiteral("openProtectionSettings")), 1);
}

// The built-in chips are checked first. The test then covers a blank entry, a rejected entry, an
// overlong rejected entry, and an accepted one that is then removed.
TEST_F(SettingsScreenTest, DomainEditorAddsRejectsAndRemoves) {
  openSettings();
  // The editor shows only while the AI bypass is on (turning it off hides the editor, see below),
  // so the test stops if it starts off.
  ASSERT_TRUE(model().aiBypass());
  // The built-in domains carry a lock and no remove control.
  Chip* builtIn = chip(QStringLiteral("chatgpt.com"));
  ASSERT_NE(builtIn, nullptr);
  EXPECT_EQ(builtIn->removeButton(), nullptr);
  EXPECT_NE(builtIn->findChild<QLabel*>(QStringLiteral("chip-lock")), nullptr);

  // Blank: nothing happens.
  addDomain(QStringLiteral("   "));
  // Whitespace alone is trimmed to nothing: no snack bar at all.
  EXPECT_EQ(SnackBar::current(screen), nullptr);

  // Rejected: the message quotes the trimmed text and the field keeps what was typed.
  addDomain(QStringLiteral("  not a domain "));
  SnackBar* bar = SnackBar::current(screen);
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->text(), "Invalid domain: not a domain");
  EXPECT_EQ(field()->text(), "  not a domain ");

  // A very long entry: the reason stays whole and the entry is quoted only in part, so that the
  // message stays short.
  const QString longEntry = QString(300, QLatin1Char('x')) + QStringLiteral(" y");
  addDomain(longEntry);
  bar = SnackBar::current(screen);
  ASSERT_NE(bar, nullptr);
  EXPECT_TRUE(bar->text().startsWith(QStringLiteral("Invalid domain: xxxx")))
      << bar->text().toStdString();
  EXPECT_TRUE(bar->text().endsWith(QStringLiteral("xx y")));
  EXPECT_LT(bar->text().size(), 70);
  // A rejected entry is never cleared, however long, so it can be corrected.
  EXPECT_EQ(field()->text(), longEntry);

  // Accepted as typed (the model normalises it): the field clears and a removable chip shows.
  addDomain(QStringLiteral(" Example.ORG "));
  // The model stores the trimmed, lower-cased form, and the chip is named after that form.
  EXPECT_TRUE(model().bypassDomains().contains("example.org"));
  EXPECT_TRUE(field()->text().isEmpty());
  Chip* added = chip(QStringLiteral("example.org"));
  ASSERT_NE(added, nullptr);
  ASSERT_NE(added->removeButton(), nullptr);

  added->removeButton()->click();
  scheduler.runUntilIdle();
  // The removed chip is deleted later. Until deferred deletes run, findChild would still find it.
  flushDeletes();
  EXPECT_FALSE(model().bypassDomains().contains("example.org"));
  EXPECT_EQ(chip(QStringLiteral("example.org")), nullptr);
}

// Turning the AI bypass off hides the editor but leaves the stored domains as they were. Adopting
// an empty list then shows the empty label.
TEST_F(SettingsScreenTest, ExtendedBypassOffHidesTheEditorButKeepsTheList) {
  openSettings();
  QWidget* editor = screen->findChild<QWidget*>(QStringLiteral("settings-bypass-editor"));
  EXPECT_TRUE(editor->isVisible());
  const QStringList domains = model().bypassDomains();
  toggle(QStringLiteral("settings-ai-bypass"))->click();
  scheduler.runUntilIdle();
  EXPECT_FALSE(editor->isVisible());
  EXPECT_EQ(model().bypassDomains(), domains);

  RoutingSettingsPeer::of(model()).adoptPanelSettings(true, {});
  model().notifyListeners();
  EXPECT_TRUE(screen->findChild<QLabel*>(QStringLiteral("settings-bypass-empty"))->isVisible());
}

TEST_F(SettingsScreenTest, MethodRowsShowTheChoiceAndSwitch) {
  openSettings();
  auto description = [this](const char* method) {
    QWidget* row = screen->findChild<QWidget*>(QString::fromLatin1(method));
    return row ? row->findChild<QLabel*>(QStringLiteral("settings-method-description"))->text()
               : QStringLiteral("<none>");
  };
  EXPECT_EQ(description("settings-method-direct"), "Fastest — direct connection, best on WiFi");
  QWidget* xhttp = screen->findChild<QWidget*>(QStringLiteral("settings-method-xhttp"));
  ASSERT_NE(xhttp, nullptr);
  EXPECT_NE(xhttp->findChild<QLabel*>(QStringLiteral("settings-method-unselected")), nullptr);

  // A tap anywhere on the row selects it. The rows are looked up again after flushDeletes rather
  // than through the old pointer.
  tap(xhttp);
  scheduler.runUntilIdle();
  flushDeletes();
  // bypassMethod is read as a field, not a call.
  EXPECT_EQ(model().bypassMethod, "xhttp");
  xhttp = screen->findChild<QWidget*>(QStringLiteral("settings-method-xhttp"));
  EXPECT_NE(xhttp->findChild<QLabel*>(QStringLiteral("settings-method-selected")), nullptr);
}

// Each link card must push its page. The pop returns to settings before the next link. The version
// row is plain: it shows the version, or "..." while the version is empty, and a tap on it goes
// nowhere.
TEST_F(SettingsScreenTest, LinksOpenTheirScreensAndTheVersionRowIsPlain) {
  openSettings();
  const struct {
    const char* card;
    const char* page;
  } links[] = {{"settings-diagnostics", "diagnostics-screen"},
               {"settings-stealth-check", "stealth-check-screen"}};
  for (const auto& link : links) {
    tap(screen->findChild<QWidget*>(QString::fromLatin1(link.card)));
    EXPECT_EQ(app->navigator()->current()->objectName(), link.page);
    app->navigator()->pop();
  }

  // No update offered: a plain row with the version and build.
  EXPECT_EQ(screen->findChild<QWidget*>(QStringLiteral("settings-app-update")), nullptr);
  QWidget* version = screen->findChild<QWidget*>(QStringLiteral("settings-app-version"));
  ASSERT_NE(version, nullptr);
  const QString value =
      version->findChild<QLabel*>(QStringLiteral("settings-app-version-value"))->text();
  EXPECT_EQ(value, screen->version().isEmpty() ? QStringLiteral("...") : screen->version());
  tap(version);
  EXPECT_EQ(app->navigator()->current(), screen);
}

// Text labels must be plain text so that strings such as domains or versions show literally.
// Pixmap labels are skipped since they show no text.
TEST_F(SettingsScreenTest, EveryLabelShowsPlainText) {
  openSettings();
  for (QLabel* label : screen->findChildren<QLabel*>()) {
    if (label->pixmap().isNull()) {
      EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
    }
  }
}

}  // namespace
}  // namespace kivo
