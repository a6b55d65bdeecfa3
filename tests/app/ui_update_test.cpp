// The update screens: the required screen's buttons and what they call, the banner that comes and
// goes with the prompt, and the link shown for copying when the update link could not be opened.

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>

#include "app/l10n/app_localizations.h"
#include "app/l10n/display_strings.h"
#include "app/screens/home_screen.h"
#include "app/screens/update_screens.h"
#include "app/services/deployment.h"
#include "app/widgets/snack_bar.h"
#include "app/widgets/theme.h"
#include "engine/plugins/url_opener.h"
#include "tests/app/ui_fixture.h"

namespace kivo {
namespace {

using Json = nlohmann::ordered_json;

// The link lies on the deployment web host under /static/releases/, the shape the download
// channel's allow-list accepts.
const QString kUpdateUrl = QStringLiteral("https://") + QString::fromLatin1(kDeploymentWebHost) +
                           QStringLiteral("/static/releases/kivo-110.dmg");

// The coroutine returns at once. The channel is passed in at call time, so a test can change the
// fixture's `channel` before startWith.
QCoro::Task<AppInstallInfo> installedBuild100(AppUpdateChannel channel) {
  AppInstallInfo info;
  info.platform = QStringLiteral("macos");
  info.build = 100;
  info.channel = channel;
  info.osVersion = QStringLiteral("14.2");
  co_return info;
}

const QString kTestflightUrl = QStringLiteral("https://testflight.apple.com/join/kivo");

// Builds a schema-1, revision-1 policy with one target under `key`. `extra` is merged over
// latest_build 110 and the url, so it can add fields or override them. For example,
// policyWith({{"minimum_build", 105}}) gives macos/download = {latest_build 110, url kUpdateUrl,
// minimum_build 105}.
Json policyWith(const Json& extra, const char* key = "macos/download",
                const QString& url = kUpdateUrl) {
  Json target = {{"latest_build", 110}, {"url", url.toStdString()}};
  target.update(extra);
  return Json{{"schema", 1}, {"revision", 1}, {"targets", {{key, target}}}};
}

class UpdateUiTest : public UiTest {
 protected:
  // The model with an installed build of 100, a link opener under the test's control, and
  // `policy` as stored from an earlier fetch and served again by the panel.
  void startWith(const Json& policy) {
    activate();
    // The second-version document brings no policy of its own; it is not served.
    subscriptions->documents.erase(kXhttpUrl);
    // The same policy rides in the subscription document under _kivo_settings.app_update, so a
    // later fetch brings it back unchanged.
    subscriptions->documents[kSubscriptionUrl]["_kivo_settings"]["app_update"] = policy;
    // It is also seeded as a stored record fetched "now" from the network. The model thus starts
    // with a fresh policy and can decide on "required" without waiting for a fetch.
    const Json record = {
        {"policy", policy}, {"fetched_at", scheduler.now()}, {"source", "network"}};
    prefs->seed(QStringLiteral("app_update_policy_v1"), QString::fromStdString(record.dump()));
    VpnState::Dependencies deps;
    deps.backend = backend;
    deps.preferences = prefs;
    deps.scheduler = &scheduler;
    deps.telemetry = &TelemetryService::instance();
    deps.subscriptionService = subscriptions;
    deps.probeTransport = probes;
    deps.urlOpener = opener;
    // The lambda captures `this`, so the channel set before startWith (testflight in one test)
    // reaches the loader.
    deps.installInfoLoader = [this] { return installedBuild100(channel); };
    // A fixed random value keeps any random choice the model makes the same on every run.
    deps.random = [] { return 7u; };
    state = std::make_unique<VpnState>(std::move(deps));
    startModel();
  }

  // The screen is built on model(), so it is destroyed and its deletions flushed before the base
  // fixture tears the model down.
  void TearDown() override {
    screen.reset();
    flushDeletes();
    UiTest::TearDown();
  }

  void showScreen() {
    // A fixed size gives repeatable geometry for the layout checks, such as the gaps test.
    screen = std::make_unique<UpdateRequiredScreen>(model(), scheduler);
    screen->resize(440, 900);
    screen->show();
  }

  // Looks up by object name among the screen's descendants. It gives nullptr when absent, which
  // tests use to prove a widget was never built or was removed.
  template <typename T = QWidget>
  T* onScreen(const char* name) const {
    return screen->findChild<T*>(QString::fromLatin1(name));
  }

  // Clicking a hidden or disabled button would do nothing silently; the assertion makes that a
  // named failure. Running to idle afterwards lets the click's queued work finish.
  void press(const char* name) {
    auto* button = onScreen<QPushButton>(name);
    ASSERT_NE(button, nullptr) << name;
    ASSERT_TRUE(button->isVisibleTo(screen.get()) && button->isEnabled()) << name;
    button->click();
    scheduler.runUntilIdle();
  }

  // Gives the update_action field of every app_update_action telemetry event, in the order
  // recorded.
  std::vector<std::string> actions() {
    std::vector<std::string> found;
    for (const Json& record : eventsNamed("app_update_action")) {
      found.push_back(record["fields"]["update_action"].get<std::string>());
    }
    return found;
  }

  // Gives empty text when no snack bar is current on `host`.
  QString snackText(QWidget* host) {
    SnackBar* bar = SnackBar::current(host);
    return bar ? bar->text() : QString();
  }

  const AppLocalizations& strings() { return appStrings(model()); }

  AppUpdateChannel channel = AppUpdateChannel::download;
  // `answer` decides whether an open reports success, and `opened` collects every URL passed to
  // it.
  std::shared_ptr<FakeUrlOpener> opener = std::make_shared<FakeUrlOpener>();
  std::unique_ptr<UpdateRequiredScreen> screen;
};

TEST_F(UpdateUiTest, UpdateButtonOpensTheLinkAndShowsItInlineWhenItCannotBeOpened) {
  // Installed build 100 against minimum 105 with a fresh policy makes the update required.
  startWith(policyWith({{"minimum_build", 105}}));
  ASSERT_TRUE(model().appUpdateRequired());
  showScreen();
  EXPECT_EQ(onScreen<QLabel>("app-update-build-line")->text(), strings().updateBuildLine(100, 105));
  // The fallback is only built after an open fails.
  EXPECT_EQ(onScreen("app-update-link-fallback"), nullptr);

  // The next open reports failure, which is what brings out the inline link.
  opener->answer = false;
  press("app-update-now");
  ASSERT_EQ(opener->opened, QList<QUrl>{QUrl(kUpdateUrl)});
  EXPECT_TRUE(screen->showLinkFallback());
  auto* link = onScreen<QLabel>("app-update-link");
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->text(), kUpdateUrl);
  // Plain text shows the address exactly as given, never interpreted as markup.
  EXPECT_EQ(link->textFormat(), Qt::PlainText);

  // Copy link: the address as plain text on the clipboard, and a short confirmation.
  QGuiApplication::clipboard()->clear();
  press("app-update-copy-link");
  EXPECT_EQ(QGuiApplication::clipboard()->text(), kUpdateUrl);
  EXPECT_EQ(snackText(screen.get()), strings().updateLinkCopied());

  // A later attempt that opens the link hides it again.
  opener->answer = true;
  press("app-update-now");
  // The fallback's removal goes through deferred deletion, so it is flushed before the lookup.
  flushDeletes();
  EXPECT_FALSE(screen->showLinkFallback());
  EXPECT_EQ(onScreen("app-update-link-fallback"), nullptr);
  // Each Update press and the copy are recorded once, in order.
  EXPECT_EQ(actions(), (std::vector<std::string>{"update", "copy_link", "update"}));
}

TEST_F(UpdateUiTest, WithTheKillSwitchOnATestflightUpdateAsksFirstAndTurnsOffBeforeOpening) {
  channel = AppUpdateChannel::testflight;
  startWith(policyWith({{"minimum_build", 105}}, "macos/testflight", kTestflightUrl));
  ASSERT_TRUE(model().appUpdateRequired());
  connectNow();
  // The kill switch is turned on after connecting, which makes Update ask before opening.
  ProtectionTrackerPeer::of(model()).setKillSwitch(true);
  showScreen();

  // Cancel: nothing recorded, nothing opened, the tunnel stays.
  press("app-update-now");
  AlertDialog* dialog = openDialog("update-prepare-dialog");
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialogBody(dialog), strings().updateDialogBody());
  click(dialog, "update-dialog-cancel");
  scheduler.runUntilIdle();
  EXPECT_TRUE(opener->opened.isEmpty());
  EXPECT_EQ(model().statusCode(), 2);

  // Turn off and update: the tunnel stops before the link opens.
  std::optional<int> statusWhenOpened;
  // Status is captured at the moment of opening, so the check proves the tunnel stopped before the
  // link opened, not merely afterwards.
  opener->onOpen = [&] { statusWhenOpened = model().statusCode(); };
  // A failed open makes the fallback appear, giving advanceUntil a point to wait for.
  opener->answer = false;
  press("app-update-now");
  dialog = openDialog("update-prepare-dialog");
  ASSERT_NE(dialog, nullptr);
  click(dialog, "update-dialog-turn-off");
  ASSERT_TRUE(advanceUntil([&] { return screen->showLinkFallback(); }));
  EXPECT_EQ(statusWhenOpened, 0);
  EXPECT_EQ(opener->opened, QList<QUrl>{QUrl(kTestflightUrl)});
  // Cancel recorded nothing; only the confirmed choice appears.
  EXPECT_EQ(actions(), std::vector<std::string>{"update_after_off"});
}

TEST_F(UpdateUiTest, CheckAgainRunsOneCheckAndSaysWhatItFound) {
  startWith(policyWith({{"minimum_build", 105}}));
  showScreen();

  // The check reads the second-version document; this one still requires the update.
  Json second = fixture("xhttp_minimal.json");
  second["_kivo_settings"]["app_update"] = policyWith({{"minimum_build", 105}});
  subscriptions->documents[kXhttpUrl] = second;

  // Each case gives whether the fetch fails and the snack text the check must end with.
  struct Case {
    const char* name;
    std::optional<QString> fetchFailure;
    QString answer;
  } cases[] = {{"still required", std::nullopt, strings().updateStillRequired()},
               {"check failed", QStringLiteral("offline"), strings().updateCheckFailed()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Past the model's own pause between checks.
    scheduler.advance(20'000);
    // A one-second fetch keeps the check running long enough to see the busy state and the
    // disabled button.
    subscriptions->fetchDelayMs = 1000;
    subscriptions->fetchFailure = c.fetchFailure;
    // Cleared each round, so the count below counts this round's fetches only.
    subscriptions->fetched.clear();
    press("app-update-check-again");
    EXPECT_TRUE(screen->checking());
    auto* check = onScreen<QPushButton>("app-update-check-again");
    EXPECT_FALSE(check->isEnabled());
    // A second tap while the check runs starts nothing.
    check->click();
    // 2000 ms passes the 1000 ms fetch delay, so the check has finished.
    scheduler.advance(2000);
    scheduler.runUntilIdle();
    EXPECT_FALSE(screen->checking());
    EXPECT_TRUE(check->isEnabled());
    // One fetch despite the second tap.
    EXPECT_EQ(subscriptions->fetched.count(kXhttpUrl), 1);
    EXPECT_EQ(snackText(screen.get()), c.answer);
  }
  // One action per case; the ignored tap adds none.
  EXPECT_EQ(actions(), (std::vector<std::string>{"check_again", "check_again"}));
}

TEST_F(UpdateUiTest, VpnBlockConnectsToDownloadAndSwitchesMethods) {
  startWith(policyWith({{"minimum_build", 105}}));
  showScreen();
  EXPECT_EQ(onScreen<QLabel>("app-update-status")->text(), strings().statusDisconnected());
  EXPECT_FALSE(onScreen("app-update-connected-note")->isVisibleTo(screen.get()));

  // Both methods are offered; the selected one records nothing when chosen again.
  auto* direct = onScreen<QPushButton>("app-update-method-direct");
  ASSERT_NE(direct, nullptr);
  ASSERT_NE(onScreen("app-update-method-xhttp"), nullptr);
  // The chip is labelled with the protocol's name.
  EXPECT_EQ(direct->text(), "VLESS Reality");
  EXPECT_TRUE(direct->isChecked());
  press("app-update-method-direct");
  EXPECT_TRUE(actions().empty());

  press("app-update-connect");
  // Connecting is asynchronous; the test waits for the model to report the same connected status
  // the other tests use.
  ASSERT_TRUE(advanceUntil([this] { return model().statusCode() == 2; }));
  EXPECT_EQ(onScreen<QLabel>("app-update-status")->text(), strings().statusConnected());
  EXPECT_FALSE(onScreen("app-update-connect")->isVisibleTo(screen.get()));
  EXPECT_TRUE(onScreen("app-update-turn-off")->isVisibleTo(screen.get()));
  EXPECT_TRUE(onScreen("app-update-connected-note")->isVisibleTo(screen.get()));
  // The document of this connection offers one method only: no chooser.
  EXPECT_EQ(onScreen("app-update-method-xhttp"), nullptr);

  // Help opens the support link.
  press("app-update-help");
  // Help opens exactly one link.
  EXPECT_EQ(opener->opened.size(), 1);
  EXPECT_EQ(actions(), (std::vector<std::string>{"connect", "support"}));
}

TEST_F(UpdateUiTest, MethodChipsShowWhichIsSelectedAndTheLocationButtonItsServer) {
  const AppliedTheme look;
  startWith(policyWith({{"minimum_build", 105}}));
  showScreen();
  auto* direct = onScreen<QPushButton>("app-update-method-direct");
  auto* xhttp = onScreen<QPushButton>("app-update-method-xhttp");
  ASSERT_NE(direct, nullptr);
  ASSERT_NE(xhttp, nullptr);
  ASSERT_TRUE(direct->isChecked());
  ASSERT_FALSE(xhttp->isChecked());
  // Left of the caption, inside the border: the selected chip is filled, the other is not.
  const auto fill = [](QPushButton* chip) {
    return chip->grab().toImage().pixelColor(6, chip->height() / 2);
  };
  EXPECT_EQ(fill(direct), Theme::kSecondaryContainer);
  EXPECT_NE(fill(xhttp), Theme::kSecondaryContainer);
  EXPECT_FALSE(direct->icon().isNull()) << "the selected chip carries a check";
  EXPECT_TRUE(xhttp->icon().isNull());

  // The location button: the flag as the other screens show it, the name and the chevron icon.
  auto* location = onScreen<QPushButton>("app-update-location");
  const Server server = model().selectedServer();
  auto* flag = location->findChild<QLabel*>(QStringLiteral("app-update-location-flag"));
  ASSERT_NE(flag, nullptr);
  EXPECT_EQ(flag->text(), displayableFlag(server.flag, flag->font()));
  EXPECT_EQ(location->findChild<QLabel*>(QStringLiteral("app-update-location-name"))->text(),
            serverName(strings(), ServerNames{server.name, server.nameRu, server.country}));
  auto* chevron = location->findChild<QLabel*>(QStringLiteral("app-update-location-chevron"));
  ASSERT_NE(chevron, nullptr);
  EXPECT_FALSE(chevron->pixmap().isNull());
  // The chevron must come from the picture only, not also as a character in the button's text.
  EXPECT_FALSE(location->text().contains(QChar(0x25BE)));
  press("app-update-location");
  EXPECT_EQ(actions(), std::vector<std::string>{"open_locations"});
}

TEST_F(UpdateUiTest, SettingsVersionRowOffersTheUpdateAlsoAfterLater) {
  // Build 100 below recommended 105 gives a soft prompt, which shows the banner on the home
  // screen.
  startWith(policyWith({{"recommended_build", 105}}));
  startApp();
  ASSERT_TRUE(advanceUntil([this] { return find("update-available-banner") != nullptr; }));
  // Later dismisses the prompt; the settings row must still lead to the update.
  find<QPushButton>("app-update-later")->click();
  ASSERT_TRUE(advanceUntil([this] { return !model().showAppUpdatePrompt(); }));

  tap(find("home-settings-button"));
  QWidget* settings = app->navigator()->current();
  ASSERT_EQ(settings->objectName(), "settings-screen");
  // The update row takes the place of the plain version row.
  EXPECT_EQ(settings->findChild<QWidget*>(QStringLiteral("settings-app-version")), nullptr);
  QWidget* row = settings->findChild<QWidget*>(QStringLiteral("settings-app-update"));
  ASSERT_NE(row, nullptr) << "the row stays the way to the update";
  EXPECT_TRUE(settings->findChild<QLabel*>(QStringLiteral("settings-app-update-subtitle"))
                  ->isVisibleTo(settings));
  tap(row);
  scheduler.runUntilIdle();
  EXPECT_EQ(opener->opened, QList<QUrl>{QUrl(kUpdateUrl)});
  // Later is recorded first, then the update from the settings row.
  EXPECT_EQ(actions(), (std::vector<std::string>{"later", "update"}));
}

TEST_F(UpdateUiTest, BannerFollowsTheLanguageAndANewDecision) {
  startWith(policyWith({{"recommended_build", 105}, {"latest_version", "2.0.1"}}));
  // The app starts in English so the switch to Russian below is a real change.
  RoutingSettingsPeer::of(model()).setAppLanguage(QStringLiteral("en"));
  startApp();
  ASSERT_TRUE(advanceUntil([this] { return find("update-available-banner") != nullptr; }));
  EXPECT_EQ(find<QLabel>("app-update-banner-title")->text(), "Update available");
  EXPECT_EQ(find<QPushButton>("app-update-later")->text(), "Later");

  run(model().setLanguage(QStringLiteral("ru")));
  const AppLocalizations& ru = lookupAppLocalizations(QStringLiteral("ru"));
  EXPECT_EQ(find<QLabel>("app-update-banner-title")->text(), ru.updateAvailableTitle());
  EXPECT_EQ(find<QLabel>("app-update-banner-body")->text(),
            ru.updateAvailableBody(QStringLiteral("2.0.1"), 110));
  EXPECT_EQ(find<QPushButton>("app-update-later")->text(), ru.updateLater());
  EXPECT_EQ(find<QPushButton>("app-update-banner-update")->text(), ru.updateNow());

  // A newer release arrives with a check: the banner tells about it.
  Json second = fixture("xhttp_minimal.json");
  second["_kivo_settings"]["app_update"] =
      policyWith({{"recommended_build", 105}, {"latest_version", "2.1.0"}, {"latest_build", 120}});
  // The fetched policy carries revision 2, above the stored revision 1.
  second["_kivo_settings"]["app_update"]["revision"] = 2;
  subscriptions->documents[kXhttpUrl] = second;
  // Virtual time passes the model's pause between checks before the check starts.
  scheduler.advance(20'000);
  // The check runs to completion with a 60-second virtual limit.
  runTask(scheduler, model().checkForAppUpdate(), 60'000);
  scheduler.runUntilIdle();
  ASSERT_NE(find("update-available-banner"), nullptr);
  EXPECT_EQ(find<QLabel>("app-update-banner-body")->text(),
            ru.updateAvailableBody(QStringLiteral("2.1.0"), 120));
}

TEST_F(UpdateUiTest, BannerFollowsThePromptAndLaterDismissesIt) {
  startWith(policyWith({{"recommended_build", 105}, {"latest_version", "2.0.1"}}));
  startApp();
  ASSERT_TRUE(advanceUntil([this] { return find("update-available-banner") != nullptr; }));
  auto* body = find<QLabel>("app-update-banner-body");
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->text(), strings().updateAvailableBody(QStringLiteral("2.0.1"), 110));
  // The prompt is reported shown exactly once.
  EXPECT_EQ(eventsNamed("app_update_prompt_shown").size(), 1u);

  auto* later = find<QPushButton>("app-update-later");
  ASSERT_NE(later, nullptr);
  later->click();
  ASSERT_TRUE(advanceUntil([this] { return find("update-available-banner") == nullptr; }));
  EXPECT_FALSE(model().showAppUpdatePrompt());
  EXPECT_EQ(actions(), (std::vector<std::string>{"later"}));
  // Later only dismisses; it opens nothing.
  EXPECT_TRUE(opener->opened.isEmpty());
}

TEST_F(UpdateUiTest, BannerUpdateShowsTheLinkInADialogWhenItCannotBeOpened) {
  startWith(policyWith({{"recommended_build", 105}}));
  startApp();
  ASSERT_TRUE(advanceUntil([this] { return find("update-available-banner") != nullptr; }));
  // Without a version name the build stands for it.
  EXPECT_EQ(find<QLabel>("app-update-banner-body")->text(),
            strings().updateAvailableBody(QStringLiteral("110"), 110));

  opener->answer = false;
  find<QPushButton>("app-update-banner-update")->click();
  // The dialog opens only after the failed open has run, hence the wait.
  ASSERT_TRUE(advanceUntil([] { return openDialog("update-link-dialog") != nullptr; }));
  AlertDialog* dialog = openDialog("update-link-dialog");
  EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("app-update-link"))->text(), kUpdateUrl);
  EXPECT_EQ(dialog->findChildren<QPushButton*>().size(), 2) << "copy link and close only";
  // The close button speaks the interface's language, not the toolkit's.
  EXPECT_EQ(dialog->findChild<QPushButton*>(QStringLiteral("update-link-dialog-close"))->text(),
            strings().close());
  click(dialog, "update-link-dialog-close");
  // Closing removes the dialog, and only Update is recorded.
  EXPECT_TRUE(advanceUntil([] { return openDialog("update-link-dialog") == nullptr; }));
  EXPECT_EQ(actions(), (std::vector<std::string>{"update"}));
}

// Help without a browser offers the support page's address to copy, as Update does its link.
TEST_F(UpdateUiTest, HelpThatCannotOpenThePageShowsItsLinkToCopy) {
  startWith(policyWith({{"minimum_build", 105}}));
  showScreen();
  opener->answer = false;
  press("app-update-help");
  ASSERT_EQ(opener->opened.size(), 1);
  EXPECT_TRUE(screen->showSupportFallback());
  auto* fallback = onScreen("app-update-support-fallback");
  ASSERT_NE(fallback, nullptr);
  auto* link = fallback->findChild<QLabel*>(QStringLiteral("app-update-link"));
  ASSERT_NE(link, nullptr);
  // Both sides are compared as QUrl, so the check is about the address rather than its exact
  // spelling.
  EXPECT_EQ(QUrl(link->text()), opener->opened.first());
  EXPECT_EQ(link->textFormat(), Qt::PlainText);
  QGuiApplication::clipboard()->clear();
  auto* copy = fallback->findChild<QPushButton*>(QStringLiteral("app-update-copy-link"));
  ASSERT_NE(copy, nullptr);
  copy->click();
  scheduler.runUntilIdle();
  EXPECT_EQ(QUrl(QGuiApplication::clipboard()->text()), opener->opened.first());
  // Once shown it stays; a second failed Help adds nothing.
  press("app-update-help");
  EXPECT_EQ(screen->findChildren<QWidget*>(QStringLiteral("app-update-support-fallback")).size(),
            1);
}

// The gaps of the VPN block stand before the buttons that are shown, and go with them.
TEST_F(UpdateUiTest, VpnButtonsKeepTheirGapsAbove) {
  startWith(policyWith({{"minimum_build", 105}}));
  // A protection state that needs action, together with the kill switch, sets up the buttons
  // measured below.
  ProtectionTrackerPeer::of(model()).setProtection(snapshot(VpnProtectionPhase::requiresAction));
  ProtectionTrackerPeer::of(model()).setKillSwitch(true);
  // Listeners are told of the peer changes before the screen is built from the model.
  model().notifyListeners();
  showScreen();
  scheduler.runUntilIdle();
  const auto gapAbove = [this](const char* name) {
    QWidget* button = onScreen(name);
    EXPECT_NE(button, nullptr) << name;
    // A hidden or absent button gives -1, which fails against any expected gap.
    if (!button || !button->isVisibleTo(screen.get())) return -1;
    // The empty space between the top of the button's row and the button.
    return button->y();
  };
  // Connect and turn-off stand 12 px below the top of their row, and the VPN settings button 8 px.
  EXPECT_EQ(gapAbove("app-update-connect"), 12);
  EXPECT_EQ(gapAbove("app-update-turn-off"), 12);
  EXPECT_EQ(gapAbove("app-update-open-vpn-settings"), 8);
  // The icon is a drawn picture, not a text glyph.
  auto* icon = onScreen<QLabel>("app-update-icon");
  ASSERT_NE(icon, nullptr);
  EXPECT_TRUE(icon->text().isEmpty());
  EXPECT_FALSE(icon->pixmap().isNull());
}

}  // namespace
}  // namespace kivo
