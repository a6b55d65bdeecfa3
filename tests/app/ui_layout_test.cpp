// Every screen as a user sees it: laid out offscreen at the window's default size and at its
// minimum width, in English and in Russian, with the longest texts that can come from outside
// (a 100-character bypass domain, long server and account names, a long message from the host,
// a settings path with a long folder name, a refused entry quoted back, a long test failure),
// and checked that no text is cut and nothing reaches past the page. Set KIVO_SCREENSHOT_DIR to
// also save each rendering as a PNG for a look by eye.

#include "tests/app/ui_layout.h"

#include <gtest/gtest.h>

#include <QHelpEvent>
#include <QRegularExpression>
#include <QTimeZone>
#include <QToolTip>
#include <nlohmann/json.hpp>

#include "app/l10n/text_tables.h"
#include "app/screens/activation_screen.h"
#include "app/screens/diagnostics_screen.h"
#include "app/screens/home_screen.h"
#include "app/screens/locations_screen.h"
#include "app/screens/settings_screen.h"
#include "app/screens/stealth_check_screen.h"
#include "app/screens/update_screens.h"
#include "app/services/deployment.h"
#include "app/services/stealth/stealth_check_service.h"
#include "app/state/catalog/server_catalog.h"
#include "app/state/catalog/server_ids.h"
#include "app/widgets/labels.h"
#include "engine/errors.h"
#include "tests/app/ui_fixture.h"
#include "tests/support/task_test_utils.h"

namespace kivo {
namespace {

using Json = nlohmann::ordered_json;

// The main window's size when it first opens.
constexpr int kDefaultWidth = 440;
// Every case keeps this height; only the width changes between the default size and the minimum
// width.
constexpr int kDefaultHeight = 760;

// 100 characters, no place to break.
const QString kLongDomain = QStringLiteral(
    "a-really-long-subdomain-name-for-testing.bypass-list-entries.corporate-intranet-services."
    "example.org");
const QString kLongServerName = QStringLiteral(
    "Amsterdam Zuidoost Datacenter Premium Backbone Node with Extended Routing (Reserve Line B)");
const QString kLongServerNameRu = QStringLiteral(
    "Амстердам Зёйдост — резервный узел опорной сети с расширенной маршрутизацией (линия Б)");
// Has no space, so no line break can help. It is the Frankfurt entry's only name, with no Russian
// form, the server of the newest session in the history, and the start of the entry that settings
// refuses.
const QString kUnbrokenServerName =
    QStringLiteral("FrankfurtAmMainHochverfuegbarkeitsrechenzentrumKnotenpunktNummerSiebzehn");
// The account-switch question must show this whole in both dialog tests.
const QString kLongUserName = QStringLiteral(
    "konstantin.konstantinopolsky-rimsky-korsakov@operations.subsidiary-example.org");
// One message serves as the activation error, the settings protection message, the error on home
// and on the update screen, and the connection-test failure.
const QString kLongHostMessage = QStringLiteral(
    "The system extension that enforces Kill Switch is waiting for approval in System Settings "
    "under Privacy & Security; until it is approved, protection cannot be confirmed and traffic "
    "may leave the tunnel when it drops. Error domain NEVPNErrorDomain code 5 "
    "(configurationReadWriteFailed).");
// A settings file deep in a home folder whose long name has no place to break.
const QString kLongSettingsPath = QStringLiteral(
    "/home/konstantin_konstantinopolsky_rimsky_korsakov/.local/share/"
    "kivo-b2b-corporate-edition/kivo/shared_preferences.json");

// Each value names a screen together with the state build() puts it in, so settings and
// diagnostics each appear twice: once plain and once after a refused entry or a failed test.
enum class ScreenId {
  activation,
  home,
  settings,
  settingsRefusedDomain,
  locations,
  diagnostics,
  diagnosticsTestFailed,
  stealthDisconnected,
  stealthChecked,
  updateRequired,
};

// One combination of screen, language and width. screenName feeds both the gtest case name and the
// screenshot file names.
struct LayoutCase {
  ScreenId screen;
  const char* screenName;
  const char* language;
  bool minimumWidth;
};

// Crosses 10 screens with 2 languages and 2 widths into 40 cases, varying the width fastest:
// Activation_en_DefaultSize, Activation_en_MinimumWidth, Activation_ru_DefaultSize, and so on.
std::vector<LayoutCase> allCases() {
  const std::pair<ScreenId, const char*> screens[] = {
      {ScreenId::activation, "Activation"},
      {ScreenId::home, "Home"},
      {ScreenId::settings, "Settings"},
      {ScreenId::settingsRefusedDomain, "SettingsRefusedDomain"},
      {ScreenId::locations, "Locations"},
      {ScreenId::diagnostics, "Diagnostics"},
      {ScreenId::diagnosticsTestFailed, "DiagnosticsTestFailed"},
      {ScreenId::stealthDisconnected, "StealthDisconnected"},
      {ScreenId::stealthChecked, "StealthChecked"},
      {ScreenId::updateRequired, "UpdateRequired"},
  };
  std::vector<LayoutCase> cases;
  for (const auto& [id, name] : screens) {
    for (const char* language : {"en", "ru"}) {
      for (bool minimum : {false, true}) cases.push_back({id, name, language, minimum});
    }
  }
  return cases;
}

// Finishes without suspending. Build 100 is below the policy's latest_build 110 and its
// recommended_build 105, and the policy's one target key "macos/download" pairs this platform and
// this channel.
QCoro::Task<AppInstallInfo> installedBuild100() {
  AppInstallInfo info;
  info.platform = QStringLiteral("macos");
  info.build = 100;
  info.channel = AppUpdateChannel::download;
  info.osVersion = QStringLiteral("14.2");
  co_return info;
}

// UiTest extended with a stealth check service whose network and DNS are canned, plus the
// long-text model that every layout test starts from.
class LayoutFixture : public UiTest {
 protected:
  // The base set-up runs first so the scheduler that the dependencies point at is ready before the
  // shared service is replaced.
  void SetUp() override {
    UiTest::SetUp();
    StealthCheckService::Dependencies deps;
    deps.scheduler = &scheduler;
    // Both callbacks capture this fixture, which is why TearDown resets the shared service again.
    deps.httpGet = [this](QUrl url) { return stealthGet(std::move(url)); };
    deps.dnsLookup = [this](QString) { return stealthLookup(); };
    // A UTC device zone against the Europe/Berlin zone that stealthGet reports gives the check its
    // zone mismatch.
    deps.timeZone = QTimeZone::utc();
    deps.geoIpHost = QStringLiteral("geo.test");
    deps.dnsLeakHost = QStringLiteral("dns.test");
    StealthCheckService::resetSharedForTesting(std::move(deps));
  }

  // The screen is destroyed while the model and scheduler it was built on still exist. The shared
  // service is reset last, dropping the callbacks that point into this fixture.
  void TearDown() override {
    screen.reset();
    flushDeletes();
    UiTest::TearDown();
    StealthCheckService::resetSharedForTesting({});
  }

  // An activated account in `language` whose catalog has long server names, with an update
  // offered (the banner and the version row show), the extended bypass on with a long domain,
  // and sessions in the history.
  void startLongTextModel(const char* language) {
    // Activation comes before any seeding, so the catalog, language and policy written below are
    // all present when VpnState is built and started.
    activate();
    Server longName;
    longName.id = QStringLiteral("nl-amsterdam");
    longName.name = kLongServerName;
    longName.nameRu = kLongServerNameRu;
    longName.flag = QStringLiteral("🇳🇱");
    longName.country = QStringLiteral("Netherlands");
    Server unbroken;
    unbroken.id = QStringLiteral("de-frankfurt");
    unbroken.name = kUnbrokenServerName;
    unbroken.flag = QStringLiteral("🇩🇪");
    unbroken.country = QStringLiteral("Federal Republic of Germany (Hesse)");
    // Countries as the catalog names them by the id's prefix.
    Server berlin;
    berlin.id = QStringLiteral("de-berlin");
    berlin.name = QStringLiteral("Berlin");
    berlin.nameRu = QStringLiteral("Берлин");
    berlin.flag = QStringLiteral("🇩🇪");
    berlin.country = catalog::_serverCountry(berlin.id);
    Server paris;
    paris.id = QStringLiteral("fr-paris");
    paris.name = QStringLiteral("Paris");
    paris.nameRu = QStringLiteral("Париж");
    paris.flag = QStringLiteral("🇫🇷");
    paris.country = catalog::_serverCountry(paris.id);
    // Four servers, stored under the subscription URL's catalog key: two with long names, two
    // ordinary ones with Russian forms.
    prefs->seed(catalog::_serverCatalogKey(kSubscriptionUrl),
                catalog::_encodeServerCatalogPayload({longName, unbroken, berlin, paris},
                                                     QStringLiteral("select")));
    // The long-named server is selected, so screens that show the current location show it.
    prefs->seed(catalog::kSelectedServerKey, QStringLiteral("nl-amsterdam"));
    prefs->seed(QStringLiteral("app_language"), QString::fromLatin1(language));

    // The installed build 100 is below both latest_build 110 and recommended_build 105.
    const Json policy = {{"schema", 1},
                         {"revision", 1},
                         {"targets",
                          {{"macos/download",
                            {{"latest_build", 110},
                             {"latest_version", "2.0.1"},
                             {"recommended_build", 105},
                             {"url", "https://" + std::string(kDeploymentWebHost) +
                                         "/static/releases/kivo-110.dmg"}}}}}};
    // The fake subscription service no longer serves the kXhttpUrl document. The policy then rides
    // in the remaining document under _kivo_settings.app_update.
    subscriptions->documents.erase(kXhttpUrl);
    subscriptions->documents[kSubscriptionUrl]["_kivo_settings"]["app_update"] = policy;
    // The same policy is also stored as a record fetched now from the network, so the stored copy
    // and the served copy agree.
    const Json record = {
        {"policy", policy}, {"fetched_at", scheduler.now()}, {"source", "network"}};
    prefs->seed(QStringLiteral("app_update_policy_v1"), QString::fromStdString(record.dump()));

    QStringList history;
    for (int i = 0; i < 2; ++i) {
      SessionDiagnostics session;
      // Newest first: the second session's stamp is 3,600,000 lower than the first.
      session.timestamp = 1767258300000 - i * 3'600'000;
      session.networkType = QStringLiteral("wifi");
      session.method = QStringLiteral("vless_reality");
      // Session 0 names its server by the unbroken long name and session 1 by an id, so the
      // history shows both kinds.
      session.server = i == 0 ? kUnbrokenServerName : QStringLiteral("nl-amsterdam");
      session.connectTimeMs = 850;
      session.sessionDurationS = 3900;
      history << session.toJsonText();
    }
    prefs->seed(DiagnosticsService::kHistoryKey, history);

    // The probe reads connectionTestFails each time it runs, not when it is built. That lets the
    // failed-test case set the flag after the model exists.
    diagnostics = std::make_shared<DiagnosticsService>(
        prefs, scheduler, [this](QString, quint16, qint64) -> QCoro::Task<void> {
          // The thrown message is the long host message, so the test result must show that text
          // whole.
          if (connectionTestFails) throw SocketException(kLongHostMessage);
          co_return;
        });
    // Each dependency is one of the fixture's fakes, with the installed build fixed by
    // installedBuild100.
    VpnState::Dependencies deps;
    deps.backend = backend;
    deps.preferences = prefs;
    deps.scheduler = &scheduler;
    deps.telemetry = &TelemetryService::instance();
    deps.subscriptionService = subscriptions;
    deps.diagnostics = diagnostics;
    deps.probeTransport = probes;
    deps.installInfoLoader = [] { return installedBuild100(); };
    deps.urlOpener = opener;
    // A fixed random value keeps anything that draws on it the same on every run.
    deps.random = [] { return 7u; };
    state = std::make_unique<VpnState>(std::move(deps));
    startModel();
    // The ASSERT only returns from this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop the test.
    ASSERT_TRUE(advanceUntil([this] { return model().showAppUpdatePrompt(); }));

    // Turns the extended bypass on with three domains, the 100-character one between two short
    // ones.
    RoutingSettingsPeer::of(model()).adoptPanelSettings(
        true,
        QStringList{QStringLiteral("chatgpt.com"), kLongDomain, QStringLiteral("example.com")});
  }

  void setConnected() {
    // Sets the connected status and fixed upload and download speed texts, then notifies the
    // listeners so they take up the new values.
    TunnelStatusPeer::of(model()).showCode(tunnel_status::connected);
    TunnelStatusPeer::of(model()).setSpeeds(QStringLiteral("1.2 MB/s"),
                                            QStringLiteral("12.4 MB/s"));
    model().notifyListeners();
  }

  // The kill switch blocks traffic while the tunnel is connected, and an earlier attempt failed.
  void setBlockedWithError() {
    // The error carries an "Exception: " prefix before the long message.
    model().setError(QStringLiteral("Exception: ") + kLongHostMessage);
    ProtectionTrackerPeer::of(model()).setKillSwitch(true);
    ProtectionTrackerPeer::of(model()).setProtection(snapshot(VpnProtectionPhase::blocked));
    model().notifyListeners();
  }

  // Puts the model into the state the screen needs and returns a new page owned by the caller,
  // which stores it in `screen`. Most cases set state before building the page; the refused-domain
  // and failed-test cases build the page first and then press a button on it.
  QWidget* build(ScreenId id) {
    switch (id) {
      case ScreenId::activation:
        AccountStatePeer::of(model()).failActivation(QStringLiteral("Exception: ") +
                                                     kLongHostMessage);
        return new ActivationScreen(model(), scheduler);
      case ScreenId::home:
        setBlockedWithError();
        return new HomeScreen(model(), scheduler);
      case ScreenId::settings: {
        // The same requires-action snapshot, carrying the long message, goes to both the backend
        // and the tracker.
        VpnProtectionSnapshot setup = snapshot(VpnProtectionPhase::requiresAction);
        setup.message = kLongHostMessage;
        backend->protectionState = setup;
        ProtectionTrackerPeer::of(model()).setProtection(setup);
        return new SettingsScreen(model(), scheduler);
      }
      case ScreenId::settingsRefusedDomain: {
        // A long entry without a place to break that is no domain: the snack bar quotes it.
        auto* page = new SettingsScreen(model(), scheduler);
        // Appending "!example.org" to the unbroken name gives an entry with no break point that
        // the snack bar quotes back in full.
        page->findChild<QLineEdit*>(QStringLiteral("settings-domain-field"))
            ->setText(kUnbrokenServerName + QStringLiteral("!example.org"));
        page->findChild<QAbstractButton*>(QStringLiteral("settings-add-domain"))->click();
        return page;
      }
      case ScreenId::locations:
        // A two-digit and a five-digit latency, so the latency column must fit the widest figure.
        TunnelStatusPeer::of(model()).setLatency(QStringLiteral("nl-amsterdam"), 48);
        TunnelStatusPeer::of(model()).setLatency(QStringLiteral("de-frankfurt"), 65535);
        return new LocationsScreen(model(), scheduler);
      case ScreenId::diagnostics:
        setConnected();
        return new DiagnosticsScreen(model(), scheduler, subscriptions);
      case ScreenId::diagnosticsTestFailed: {
        // The connection test fails with a long message.
        setConnected();
        // The flag is set before the click, so the probe started by the test button throws.
        connectionTestFails = true;
        auto* page = new DiagnosticsScreen(model(), scheduler, subscriptions);
        page->findChild<QAbstractButton*>(QStringLiteral("diagnostics-test-button"))->click();
        return page;
      }
      case ScreenId::stealthDisconnected:
        // Not connected here. stealthChecked connects first, and that is the case in which the
        // check runs to its zone advice.
        return new StealthCheckScreen(model(), scheduler);
      case ScreenId::stealthChecked:
        setConnected();
        return new StealthCheckScreen(model(), scheduler);
      case ScreenId::updateRequired:
        setBlockedWithError();
        return new UpdateRequiredScreen(model(), scheduler);
    }
    return nullptr;
  }

  // The exit is in Berlin, the device in UTC: the mismatch verdict and its advice show.
  QCoro::Task<QString> stealthGet(QUrl url) {
    // Each answer waits 40 on the scheduler, so a check completes only when a test advances the
    // clock; the layout tests advance 2000.
    co_await sleep(scheduler, 40);
    // The geo host answers with a German exit and the Europe/Berlin zone at offset 3600.
    if (url.host() == QLatin1String("geo.test")) {
      co_return QString::fromStdString(
          Json{{"success", true},
               {"ip", "2001:db8:85a3:1234:5678:8a2e:370:7334"},
               {"country_code", "de"},
               {"timezone", {{"id", "Europe/Berlin"}, {"offset", 3600}}}}
              .dump());
    }
    // A request whose path is /id gets a short id line.
    if (url.path() == QLatin1String("/id")) co_return QStringLiteral("k3x9q2\n");
    // Any other request gets a JSON array of two resolver records, one with a country and one
    // without, followed by a bare string element.
    co_return QString::fromStdString(
        Json::array(
            {{{"ip", "2001:db8:85a3:1234:5678:8a2e:370:7335"}, {"country", "ru"}, {"type", "dns"}},
             {{"ip", "198.51.100.2"}, {"type", "dns"}},
             "conclusion"})
            .dump());
  }

  // Resolves every name to one documentation-range address after the same 40 delay.
  QCoro::Task<QStringList> stealthLookup() {
    co_await sleep(scheduler, 40);
    co_return QStringList{QStringLiteral("192.0.2.1")};
  }

  // Laid out with the look production applies.
  AppliedTheme look;
  // Shared with VpnState as its URL opener. The update-link dialog case makes it report failure.
  std::shared_ptr<FakeUrlOpener> opener = std::make_shared<FakeUrlOpener>();
  // Holds the page under test; TearDown releases it before the base fixture.
  std::unique_ptr<QWidget> screen;
  bool connectionTestFails = false;
};

// The rows of the locations list are painted, not made of widgets: each part of every row lies
// within its row and clear of the others, the latency and the lines of text get the height of
// their font, the latency shows whole, and a name cut for room ends in an ellipsis.
QStringList locationRowProblems(QWidget* page) {
  // Calls the row delegate's static layout for each row with the list's font and the row's visual
  // rect, then checks the painted parts without any painting.
  QStringList problems;
  auto* list = page->findChild<LocationsList*>(QStringLiteral("locations-list"));
  // A missing list, missing model or empty model is reported as a problem, so an empty list fails
  // instead of passing.
  if (!list || !list->model() || list->model()->rowCount() == 0) return {"no rows to look at"};
  for (int r = 0; r < list->model()->rowCount(); ++r) {
    const QModelIndex index = list->model()->index(r, 0);
    QStyleOptionViewItem option;
    option.font = list->font();
    option.rect = list->visualRect(index);
    const ServerRowDelegate::Parts parts = ServerRowDelegate::layOut(option, index);
    const QString row = index.data(ServerListModel::IdRole).toString() + QStringLiteral(": ");
    const std::pair<const char*, QRect> shown[] = {{"flag", parts.flag},
                                                   {"name", parts.name},
                                                   {"country", parts.country},
                                                   {"latency", parts.latency},
                                                   {"mark", parts.mark}};
    for (const auto& [name, rect] : shown) {
      // An empty rect is a part this row does not paint; it is not checked.
      if (rect.isEmpty()) continue;
      if (!option.rect.contains(rect))
        problems << row + QString::fromLatin1(name) + " out of its row";
      for (const auto& [other, otherRect] : shown) {
        // The `name < other` test lets one side of each pair report an overlap and skips a part
        // compared with itself.
        if (name < other && !otherRect.isEmpty() && rect.intersects(otherRect)) {
          problems << row + QString::fromLatin1(name) + " overlaps " + QString::fromLatin1(other);
        }
      }
    }
    // The name must have room for at least four average characters: with an average width of 7 px,
    // the name rect needs 28 px.
    if (parts.name.width() < QFontMetrics(parts.nameFont).averageCharWidth() * 4) {
      problems << row + "no room for the name";
    }
    // The country line counts only when the row paints one.
    if (parts.name.height() < QFontMetrics(parts.nameFont).height() ||
        (!parts.country.isEmpty() &&
         parts.country.height() < QFontMetrics(parts.countryFont).height())) {
      problems << row + "a line of text is cut in height";
    }
    // Compares against the tabular width of the exact latency text, so five digits need more room
    // than two.
    const QString latency = index.data(ServerListModel::LatencyTextRole).toString();
    if (!latency.isEmpty() &&
        (parts.latency.width() < TabularLabel::tabularWidth(parts.latencyFont, latency) ||
         parts.latency.height() < QFontMetrics(parts.latencyFont).height())) {
      problems << row + "latency cut: " + latency;
    }
    const QString name = index.data(Qt::DisplayRole).toString();
    const QString painted = ServerRowDelegate::shownName(parts, index);
    // A name passes if it is whole, or if it ends in U+2026 and what comes before the ellipsis
    // begins the full name. "Amsterdam Zuidoost…" passes; "Amsterdam Zuid" without an ellipsis
    // does not.
    if (painted != name &&
        !(painted.endsWith(QChar(0x2026)) && name.startsWith(painted.chopped(1)))) {
      problems << row + "name painted as " + painted;
    }
  }
  return problems;
}

// Runs once for each of the 40 cases from allCases.
class ScreenLayoutTest : public LayoutFixture, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(ScreenLayoutTest, ShowsEveryTextWholeWithinThePage) {
  const LayoutCase& c = GetParam();
  // The settings file cannot be read: the screens that say so name its long path.
  StoreHealth unreadable;
  unreadable.problem = StoreHealth::Problem::unreadable;
  // Both the path and the location shown for it are the long settings path.
  unreadable.path = unreadable.where = kLongSettingsPath;
  prefs->setHealth(unreadable);
  // Health is set before the model starts, so the model starts with the unreadable store in place.
  ASSERT_NO_FATAL_FAILURE(startLongTextModel(c.language));
  screen.reset(build(c.screen));
  ASSERT_NE(screen, nullptr);
  // The minimum width comes from the app; the height stays at the default.
  const int width = c.minimumWidth ? KivoVpnApp::kMinimumWidth : kDefaultWidth;
  screen->resize(width, kDefaultHeight);
  screen->show();
  // Let the privacy check finish and the history load.
  scheduler.advance(2000);
  scheduler.runUntilIdle();

  // Problems are gathered before the screenshots, so the check looks at the same layout that is
  // saved.
  const QStringList problems = layoutProblems(screen.get());
  saveScreenshot(screen.get(), QStringLiteral("%1-%2-%3")
                                   .arg(QLatin1String(c.screenName), QLatin1String(c.language))
                                   .arg(width));
  // Where a page has scrolling content, that content is also saved whole, not just the part the
  // viewport shows.
  if (QWidget* content = screen->findChild<QWidget*>(QStringLiteral("page-content"))) {
    saveScreenshot(content, QStringLiteral("%1-%2-%3-whole")
                                .arg(QLatin1String(c.screenName), QLatin1String(c.language))
                                .arg(width));
  }
  EXPECT_TRUE(problems.isEmpty()) << problems.join(QLatin1Char('\n')).toStdString();
  // Location rows are painted by a delegate, so they get their own check on top of the widget
  // check.
  if (c.screen == ScreenId::locations) {
    const QStringList rows = locationRowProblems(screen.get());
    EXPECT_TRUE(rows.isEmpty()) << rows.join(QLatin1Char('\n')).toStdString();
  }
  // Without the advice widget, the checked case would have laid out a page whose privacy check
  // never finished.
  if (c.screen == ScreenId::stealthChecked) {
    EXPECT_NE(screen->findChild<QWidget*>(QStringLiteral("stealth-timezone-advice")), nullptr)
        << "the check ran";
  }
}

// Every control's focus mark stands out from what is around it, on every screen.
TEST_P(ScreenLayoutTest, EveryFocusMarkStandsOut) {
  const LayoutCase& c = GetParam();
  if (c.screen == ScreenId::settingsRefusedDomain) {
    GTEST_SKIP() << "the snack bar covers controls for its few seconds; the settings case has "
                    "the same controls without it";
  }
  // Same set-up as the layout test, except that the store stays healthy.
  ASSERT_NO_FATAL_FAILURE(startLongTextModel(c.language));
  screen.reset(build(c.screen));
  ASSERT_NE(screen, nullptr);
  screen->resize(c.minimumWidth ? KivoVpnApp::kMinimumWidth : kDefaultWidth, kDefaultHeight);
  screen->show();
  scheduler.advance(2000);
  scheduler.runUntilIdle();
  const QStringList problems = focusMarkProblems(screen.get());
  EXPECT_TRUE(problems.isEmpty()) << problems.join(QLatin1Char('\n')).toStdString();

  // For a look by eye: the page with the keyboard where it starts, then on each named control.
  if (qEnvironmentVariableIsEmpty("KIVO_SCREENSHOT_DIR")) return;
  const QString prefix = QStringLiteral("%1-%2-%3-focus")
                             .arg(QLatin1String(c.screenName), QLatin1String(c.language))
                             .arg(screen->width());
  // First shot: focus on the page itself, before any control takes it.
  screen->setFocus(Qt::OtherFocusReason);
  settleLayout(screen.get());
  saveScreenshot(screen.get(), prefix);
  // Only controls that are visible, enabled, named and reachable by Tab get a shot, each named
  // after the control's object name.
  for (QWidget* control : screen->findChildren<QWidget*>()) {
    if (!control->isVisible() || !control->isEnabled() || control->objectName().isEmpty() ||
        !(control->focusPolicy() & Qt::TabFocus)) {
      continue;
    }
    control->setFocus(Qt::TabFocusReason);
    settleLayout(screen.get());
    saveScreenshot(screen.get(), prefix + QLatin1Char('-') + control->objectName());
  }
}

// Names read as screen, language and size, for example Home_ru_MinimumWidth.
INSTANTIATE_TEST_SUITE_P(Screens, ScreenLayoutTest, ::testing::ValuesIn(allCases()),
                         [](const ::testing::TestParamInfo<LayoutCase>& info) {
                           return std::string(info.param.screenName) + "_" + info.param.language +
                                  (info.param.minimumWidth ? "_MinimumWidth" : "_DefaultSize");
                         });

// At the minimum width the first row's long English name is cut, and hovering over it must show
// the full name.
TEST_F(LayoutFixture, ACutServerNameShowsWholeAsAToolTip) {
  ASSERT_NO_FATAL_FAILURE(startLongTextModel("en"));
  screen.reset(build(ScreenId::locations));
  screen->resize(KivoVpnApp::kMinimumWidth, kDefaultHeight);
  screen->show();
  settleLayout(screen.get());
  auto* list = screen->findChild<LocationsList*>(QStringLiteral("locations-list"));
  ASSERT_NE(list, nullptr);
  const QModelIndex row = list->model()->index(0, 0);
  QStyleOptionViewItem option;
  option.font = list->font();
  option.rect = list->visualRect(row);
  const ServerRowDelegate::Parts parts = ServerRowDelegate::layOut(option, row);
  // Fails first if the name fits, since a tool tip over an uncut name would prove nothing.
  ASSERT_NE(ServerRowDelegate::shownName(parts, row), kLongServerName);

  // The event point is in viewport coordinates at the centre of the name's rect, with the matching
  // global point beside it.
  const QPoint at = parts.name.center();
  QHelpEvent help(QEvent::ToolTip, at, list->viewport()->mapToGlobal(at));
  QCoreApplication::sendEvent(list->viewport(), &help);
  // The expected text is what plainToolTip makes of the full name.
  EXPECT_EQ(QToolTip::text(), plainToolTip(kLongServerName));
  // Hides the tip so it does not carry over into a later test.
  QToolTip::hideText();
}

class DialogLayoutTest : public LayoutFixture, public ::testing::WithParamInterface<const char*> {};

TEST_P(DialogLayoutTest, AccountSwitchQuestionShowsALongAccountNameWhole) {
  // The language is seeded before the app starts, so the dialog opens in that language.
  prefs->seed(QStringLiteral("app_language"), QString::fromLatin1(GetParam()));
  startActivatedApp();
  AccountStatePeer::of(model()).setUserName(kLongUserName);
  // Asking about an invitation code while an account is active raises the account-switch question.
  AccountStatePeer::of(model()).askAboutCode(QStringLiteral("INVITE42"));
  model().notifyListeners();
  scheduler.runUntilIdle();
  AlertDialog* dialog = openDialog("account-switch-dialog");
  ASSERT_NE(dialog, nullptr);
  const QStringList problems = layoutProblems(dialog);
  saveScreenshot(dialog, QStringLiteral("AccountSwitch-%1").arg(QLatin1String(GetParam())));
  EXPECT_TRUE(problems.isEmpty()) << problems.join(QLatin1Char('\n')).toStdString();
  // Closes the dialog and lets the scheduler finish inside the test, before teardown.
  dialog->reject();
  scheduler.runUntilIdle();
}

INSTANTIATE_TEST_SUITE_P(Languages, DialogLayoutTest, ::testing::Values("en", "ru"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

// Every dialog, at the window's default size and at its minimum width, in both languages: drawn
// inside the window (no wider than the window less its margins, without a title bar of its own),
// and with every caption whole, the pre-update dialog's long button captions included.
enum class DialogId { prepareUpdate, disconnect, accountSwitch, updateLink };

// One combination of dialog, language and width, named like LayoutCase.
struct DialogCase {
  DialogId dialog;
  const char* dialogName;
  const char* language;
  bool minimumWidth;
};

// 4 dialogs × 2 languages × 2 widths = 16 cases.
std::vector<DialogCase> allDialogCases() {
  const std::pair<DialogId, const char*> dialogs[] = {
      {DialogId::prepareUpdate, "PrepareUpdate"},
      {DialogId::disconnect, "Disconnect"},
      {DialogId::accountSwitch, "AccountSwitch"},
      {DialogId::updateLink, "UpdateLink"},
  };
  std::vector<DialogCase> cases;
  for (const auto& [id, name] : dialogs) {
    for (const char* language : {"en", "ru"}) {
      for (bool minimum : {false, true}) cases.push_back({id, name, language, minimum});
    }
  }
  return cases;
}

class DialogFitTest : public LayoutFixture, public ::testing::WithParamInterface<DialogCase> {};

TEST_P(DialogFitTest, FitsInsideTheWindowWithEveryCaptionWhole) {
  const DialogCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(startLongTextModel(c.language));
  // The whole app window is started on top of the long-text model, so each dialog opens over a
  // real page.
  startApp();
  const int width = c.minimumWidth ? KivoVpnApp::kMinimumWidth : kDefaultWidth;
  app->resize(width, kDefaultHeight);
  // The current page becomes the parent that each dialog-raising call is given.
  ASSERT_TRUE(advanceUntil([this] { return app->navigator()->current() != nullptr; }));
  QWidget* page = app->navigator()->current();
  const char* name = nullptr;
  // Only one observer is filled per case. Each keeps its started task watched until the test ends.
  std::optional<TaskObserver<std::optional<bool>>> asking;
  std::optional<TaskObserver<bool>> turningOff;
  std::optional<TaskObserver<void>> linking;
  switch (c.dialog) {
    case DialogId::prepareUpdate:
      name = "update-prepare-dialog";
      asking.emplace(observeTask(prepareAndUpdate(page, model(), scheduler)));
      break;
    case DialogId::disconnect:
      name = "confirm-dialog";
      ProtectionTrackerPeer::of(model()).setKillSwitch(true);
      turningOff.emplace(observeTask(confirmAndTurnOff(page, model(), scheduler)));
      break;
    case DialogId::accountSwitch:
      name = "account-switch-dialog";
      AccountStatePeer::of(model()).setUserName(kLongUserName);
      AccountStatePeer::of(model()).askAboutCode(QStringLiteral("INVITE42"));
      model().notifyListeners();
      break;
    case DialogId::updateLink:
      name = "update-link-dialog";
      // The fake opener reports that the link did not open, the case in which
      // startAppUpdateWithFallback is expected to show update-link-dialog.
      opener->answer = false;
      linking.emplace(observeTask(startAppUpdateWithFallback(page, model(), scheduler)));
      break;
  }
  // The failure message names the dialog that never appeared.
  ASSERT_TRUE(advanceUntil([name] { return openDialog(name) != nullptr; })) << name;
  AlertDialog* dialog = openDialog(name);
  settleLayout(dialog);

  const QStringList problems = layoutProblems(dialog);
  saveScreenshot(app.get(), QStringLiteral("Dialog-%1-%2-%3")
                                .arg(QLatin1String(c.dialogName), QLatin1String(c.language))
                                .arg(width));
  saveScreenshot(dialog, QStringLiteral("Dialog-%1-%2-%3-alone")
                             .arg(QLatin1String(c.dialogName), QLatin1String(c.language))
                             .arg(width));
  EXPECT_TRUE(problems.isEmpty()) << problems.join(QLatin1Char('\n')).toStdString();
  // At the default size the dialog may be at most 440 − 2 × kWindowInset wide.
  EXPECT_LE(dialog->width(), width - 2 * AlertDialog::kWindowInset);
  // Both rects are in global coordinates, so the containment check holds whether the dialog is a
  // child of the window or a window of its own.
  const QRect window(app->mapToGlobal(QPoint(0, 0)), app->size());
  const QRect onScreen(dialog->mapToGlobal(QPoint(0, 0)), dialog->size());
  EXPECT_TRUE(window.contains(onScreen))
      << "dialog at " << onScreen.x() << "," << onScreen.y() << " " << onScreen.width() << "x"
      << onScreen.height() << " in a window " << window.width() << "x" << window.height();
  EXPECT_TRUE(dialog->windowFlags() & Qt::FramelessWindowHint) << "no title bar of its own";
  dialog->reject();
  scheduler.runUntilIdle();
}

INSTANTIATE_TEST_SUITE_P(Dialogs, DialogFitTest, ::testing::ValuesIn(allDialogCases()),
                         [](const ::testing::TestParamInfo<DialogCase>& info) {
                           return std::string(info.param.dialogName) + "_" + info.param.language +
                                  (info.param.minimumWidth ? "_MinimumWidth" : "_DefaultSize");
                         });

// The Russian interface shows no text of the English one. Each case renders a screen in a state
// that brings out a particular group of texts (every kill-switch summary, the blocked-state lines,
// the link shown for copying) and looks at every text the user can see.
enum class RussianScreen { settings, home, locations, updateRequired, linkFallback, diagnostics };

// Fields after `screen` fill by position: SettingsRouteDown gives phase blocked, killSwitch true,
// connected true and routeDown true, with prolonged left false.
struct RussianCase {
  const char* name;
  RussianScreen screen;
  VpnProtectionPhase phase = VpnProtectionPhase::unconfirmed;
  bool killSwitch = true;
  bool connected = false;
  bool routeDown = false;  // the guard blocks the tunnel's route, the bypass stays open
  bool prolonged = false;  // the block has lasted a minute
};

// Lets gtest print a failing case by its name instead of by its bytes.
void PrintTo(const RussianCase& c, std::ostream* os) { *os << c.name; }

// The English texts that have a Russian text of their own; the few that read the same in both
// languages (the app's name, "VPN", method titles) are left out.
QStringList localizedEnglishTexts() {
  // Russian texts keyed by text id.
  QHash<int, QString> russian;
  for (const l10n::TextEntry& entry : l10n::russianTexts()) {
    russian.insert(static_cast<int>(entry.id), QString::fromUtf8(entry.text));
  }
  QStringList texts;
  for (const l10n::TextEntry& entry : l10n::englishTexts()) {
    const QString english = QString::fromUtf8(entry.text);
    // An id with no Russian entry yields an empty string, so its English text, if not empty, is
    // kept.
    if (english != russian.value(static_cast<int>(entry.id))) texts << english;
  }
  return texts;
}

// Every text on `page` that the user can see: labels and button captions.
QStringList visibleTexts(QWidget* page) {
  // Layout is settled first so visibility and texts are current.
  settleLayout(page);
  QStringList texts;
  for (QWidget* widget : page->findChildren<QWidget*>()) {
    // Visibility is judged relative to the page, not to the screen the page is on.
    if (!widget->isVisibleTo(page)) continue;
    if (const auto* label = qobject_cast<const QLabel*>(widget)) {
      texts << label->text();
    } else if (const auto* button = qobject_cast<const QAbstractButton*>(widget)) {
      texts << button->text();
    } else if (const auto* view = qobject_cast<const QAbstractItemView*>(widget)) {
      // A list paints its rows' texts: every text any of its roles holds.
      const QAbstractItemModel* model = view->model();
      // Only column 0 is read, under every role the model names; values that are not strings are
      // left out.
      const QList<int> roles = model ? model->roleNames().keys() : QList<int>();
      for (int row = 0; model && row < model->rowCount(); ++row) {
        for (int role : roles) {
          const QVariant value = model->index(row, 0).data(role);
          if (value.typeId() == QMetaType::QString) texts << value.toString();
        }
      }
    }
  }
  // Drops empty texts, such as labels that only hold an icon.
  texts.removeAll(QString());
  return texts;
}

class RussianTextTest : public LayoutFixture, public ::testing::WithParamInterface<RussianCase> {
 protected:
  QWidget* buildRussian(const RussianCase& c) {
    if (c.connected) setConnected();
    // routeDown builds its snapshot by hand, as enabled, enforced, blocked and not paused,
    // whatever the phase. Otherwise the phase's standard snapshot is used.
    VpnProtectionSnapshot protection =
        c.routeDown
            ? VpnProtectionSnapshot::fromMap(QVariantMap{
                  {"enabled", true}, {"enforced", true}, {"blocked", true}, {"paused", false}})
            : snapshot(c.phase);
    ProtectionTrackerPeer::of(model()).setKillSwitch(c.killSwitch);
    ProtectionTrackerPeer::of(model()).setProtection(protection);
    ProtectionTrackerPeer::of(model()).setBlockProlonged(c.prolonged);
    // The backend gets the same snapshot as the tracker, so neither side disagrees with the other.
    backend->protectionState = protection;
    switch (c.screen) {
      case RussianScreen::settings:
        return new SettingsScreen(model(), scheduler);
      case RussianScreen::home:
        return new HomeScreen(model(), scheduler);
      case RussianScreen::locations:
        return new LocationsScreen(model(), scheduler);
      case RussianScreen::updateRequired:
        return new UpdateRequiredScreen(model(), scheduler);
      case RussianScreen::linkFallback:
        return new AppUpdateLinkFallback(model(), scheduler);
      case RussianScreen::diagnostics:
        // The method and network type are set so their names appear on the page and must show in
        // Russian.
        TunnelStatusPeer::of(model()).setMethod(QStringLiteral("xhttp"));
        TunnelStatusPeer::of(model()).setNetworkType(QStringLiteral("other"));
        return new DiagnosticsScreen(model(), scheduler, subscriptions);
    }
    return nullptr;
  }
};

// Latin words that read the same in Russian: names of products, protocols and systems.
const QStringList kNamesInAnyLanguage = {
    QStringLiteral("Kivo"),    QStringLiteral("B2B"),      QStringLiteral("VPN"),
    QStringLiteral("Kill"),    QStringLiteral("Switch"),   QStringLiteral("VLESS"),
    QStringLiteral("Reality"), QStringLiteral("XHTTP"),    QStringLiteral("Xray"),
    QStringLiteral("DNS"),     QStringLiteral("IP"),       QStringLiteral("WebRTC"),
    QStringLiteral("sing"),    QStringLiteral("box"),      QStringLiteral("Wi"),
    QStringLiteral("Fi"),      QStringLiteral("Ethernet"), QStringLiteral("English"),
};

// Texts on a Russian screen with a Latin word that is neither such a name nor part of what came
// from outside (`outside`: server names without a Russian form; addresses, domains and ids, which
// have no spaces but dots, dashes, slashes or colons).
QStringList latinWordsIn(const QStringList& texts, const QStringList& outside) {
  // A word starts with a Latin letter and runs on through letters and digits, so "Wi-Fi" splits
  // into "Wi" and "Fi" and "sing-box" into "sing" and "box", each of them listed as a name.
  static const QRegularExpression word(QStringLiteral("[A-Za-z][A-Za-z0-9]*"));
  // Matches a whole text with no whitespace but at least one of . - / : @ _ anywhere, as in
  // "example.com" or "nl-amsterdam".
  static const QRegularExpression identifier(QStringLiteral("^[^\\s]*[.\\-/:@_][^\\s]*$"));
  // A flag that no installed font draws shows as its two letters.
  static const QRegularExpression flagLetters(QStringLiteral("^[A-Z]{2}$"));
  QStringList found;
  for (const QString& text : texts) {
    // Whole texts that come from outside, identifiers and flag letters are skipped without looking
    // at their words.
    if (outside.contains(text) || identifier.match(text).hasMatch() ||
        flagLetters.match(text).hasMatch()) {
      continue;
    }
    QString rest = text;
    // Names from outside are removed from inside longer texts, so a sentence quoting the Frankfurt
    // country passes unless some other Latin word is left.
    for (const QString& name : outside) rest.remove(name);
    for (const QRegularExpressionMatch& match : word.globalMatch(rest)) {
      // One word that is not a name is enough; the break lists the text once.
      if (!kNamesInAnyLanguage.contains(match.captured())) {
        found << text;
        break;
      }
    }
  }
  return found;
}

// Runs 13 cases, each a Russian screen in a state that brings out a group of texts.
TEST_P(RussianTextTest, ShowsNoEnglishText) {
  const RussianCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(startLongTextModel("ru"));
  screen.reset(buildRussian(c));
  ASSERT_NE(screen, nullptr);
  screen->resize(kDefaultWidth, kDefaultHeight);
  screen->show();
  scheduler.runUntilIdle();

  // Every English text that differs from its Russian counterpart, as gathered by
  // localizedEnglishTexts.
  const QStringList english = localizedEnglishTexts();
  QStringList found;
  for (const QString& text : visibleTexts(screen.get())) {
    for (const QString& phrase : english) {
      // A short name such as "Kill Switch" may stand inside a Russian sentence; a whole English
      // sentence may not.
      const bool sentence = phrase.count(QLatin1Char(' ')) >= 2;
      if (text == phrase || (sentence && text.contains(phrase))) found << text;
    }
  }
  saveScreenshot(screen.get(), QStringLiteral("Russian-%1").arg(QLatin1String(c.name)));
  EXPECT_TRUE(found.isEmpty()) << found.join(QLatin1Char('\n')).toStdString();

  // Nor any other English word: country names, units, method ids, tool tips of buttons.
  QStringList texts = visibleTexts(screen.get());
  for (QWidget* widget : screen->findChildren<QWidget*>()) {
    if (widget->isVisibleTo(screen.get())) texts << widget->toolTip();
  }
  texts.removeAll(QString());
  // The two catalog values with no Russian form: the Frankfurt name and its country.
  const QStringList outside = {kUnbrokenServerName,
                               QStringLiteral("Federal Republic of Germany (Hesse)")};
  const QStringList latin = latinWordsIn(texts, outside);
  EXPECT_TRUE(latin.isEmpty()) << latin.join(QLatin1Char('\n')).toStdString();

  // The copy button of the link fallback carries the copy icon beside its caption.
  if (c.screen == RussianScreen::linkFallback) {
    // Russian texts may differ from English, so the caption and the 18 × 18 icon are checked on
    // this button directly.
    auto* copy = screen->findChild<QPushButton*>(QStringLiteral("app-update-copy-link"));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->text(), QStringLiteral("Скопировать ссылку"));
    EXPECT_FALSE(copy->icon().isNull());
    EXPECT_EQ(copy->iconSize(), QSize(18, 18));
  }
}

// Fields after the screen are taken by position: HomeBlockedProlonged is phase blocked, killSwitch
// true, connected false, routeDown false, prolonged true.
INSTANTIATE_TEST_SUITE_P(
    Screens, RussianTextTest,
    ::testing::Values(
        RussianCase{"SettingsKillSwitchOff", RussianScreen::settings, VpnProtectionPhase::off,
                    false},
        RussianCase{"SettingsUnconfirmed", RussianScreen::settings},
        RussianCase{"SettingsBlocked", RussianScreen::settings, VpnProtectionPhase::blocked},
        RussianCase{"SettingsForwarding", RussianScreen::settings, VpnProtectionPhase::forwarding},
        RussianCase{"SettingsFinishSetup", RussianScreen::settings,
                    VpnProtectionPhase::requiresAction},
        RussianCase{"SettingsRouteDown", RussianScreen::settings, VpnProtectionPhase::blocked, true,
                    true, true},
        RussianCase{"HomeBlocked", RussianScreen::home, VpnProtectionPhase::blocked},
        RussianCase{"HomeBlockedProlonged", RussianScreen::home, VpnProtectionPhase::blocked, true,
                    false, false, true},
        RussianCase{"HomeRouteDown", RussianScreen::home, VpnProtectionPhase::blocked, true, true,
                    true},
        RussianCase{"Locations", RussianScreen::locations},
        RussianCase{"UpdateRequiredBlocked", RussianScreen::updateRequired,
                    VpnProtectionPhase::blocked},
        RussianCase{"UpdateLinkFallback", RussianScreen::linkFallback},
        RussianCase{"DiagnosticsConnected", RussianScreen::diagnostics,
                    VpnProtectionPhase::forwarding, true, true}),
    [](const ::testing::TestParamInfo<RussianCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kivo
