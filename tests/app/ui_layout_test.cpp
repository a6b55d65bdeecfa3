// Every screen as a user sees it: laid out offscreen at the window's default size and at its
// minimum width, in English and in Russian, with the longest texts that can come from outside
// (a 100-character bypass domain, long server and account names, a long message from the host),
// and checked that no text is cut and nothing reaches past the page. Set KIVO_SCREENSHOT_DIR to
// also save each rendering as a PNG for a look by eye.

#include "tests/app/ui_layout.h"

#include <gtest/gtest.h>

#include <QTimeZone>
#include <nlohmann/json.hpp>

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
#include "tests/app/ui_fixture.h"

namespace kivo {
namespace {

using Json = nlohmann::ordered_json;

// The main window's size when it first opens.
constexpr int kDefaultWidth = 440;
constexpr int kDefaultHeight = 760;

// 100 characters, no place to break.
const QString kLongDomain = QStringLiteral(
    "a-really-long-subdomain-name-for-testing.bypass-list-entries.corporate-intranet-services."
    "example.org");
const QString kLongServerName = QStringLiteral(
    "Amsterdam Zuidoost Datacenter Premium Backbone Node with Extended Routing (Reserve Line B)");
const QString kLongServerNameRu = QStringLiteral(
    "Амстердам Зёйдост — резервный узел опорной сети с расширенной маршрутизацией (линия Б)");
const QString kUnbrokenServerName =
    QStringLiteral("FrankfurtAmMainHochverfuegbarkeitsrechenzentrumKnotenpunktNummerSiebzehn");
const QString kLongUserName = QStringLiteral(
    "konstantin.konstantinopolsky-rimsky-korsakov@operations.subsidiary-example.org");
const QString kLongHostMessage = QStringLiteral(
    "The system extension that enforces Kill Switch is waiting for approval in System Settings "
    "under Privacy & Security; until it is approved, protection cannot be confirmed and traffic "
    "may leave the tunnel when it drops. Error domain NEVPNErrorDomain code 5 "
    "(configurationReadWriteFailed).");

enum class ScreenId {
  activation,
  home,
  settings,
  locations,
  diagnostics,
  stealthDisconnected,
  stealthChecked,
  updateRequired,
};

struct LayoutCase {
  ScreenId screen;
  const char* screenName;
  const char* language;
  bool minimumWidth;
};

std::vector<LayoutCase> allCases() {
  const std::pair<ScreenId, const char*> screens[] = {
      {ScreenId::activation, "Activation"},
      {ScreenId::home, "Home"},
      {ScreenId::settings, "Settings"},
      {ScreenId::locations, "Locations"},
      {ScreenId::diagnostics, "Diagnostics"},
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

QCoro::Task<AppInstallInfo> installedBuild100() {
  AppInstallInfo info;
  info.platform = QStringLiteral("macos");
  info.build = 100;
  info.channel = AppUpdateChannel::download;
  info.osVersion = QStringLiteral("14.2");
  co_return info;
}

class LayoutFixture : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    StealthCheckService::Dependencies deps;
    deps.scheduler = &scheduler;
    deps.httpGet = [this](QUrl url) { return stealthGet(std::move(url)); };
    deps.dnsLookup = [this](QString) { return stealthLookup(); };
    deps.timeZone = QTimeZone::utc();
    deps.geoIpHost = QStringLiteral("geo.test");
    deps.dnsLeakHost = QStringLiteral("dns.test");
    StealthCheckService::resetSharedForTesting(std::move(deps));
  }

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
    prefs->seed(
        catalog::_serverCatalogKey(kSubscriptionUrl),
        catalog::_encodeServerCatalogPayload({longName, unbroken}, QStringLiteral("select")));
    prefs->seed(catalog::kSelectedServerKey, QStringLiteral("nl-amsterdam"));
    prefs->seed(QStringLiteral("app_language"), QString::fromLatin1(language));

    const Json policy = {{"schema", 1},
                         {"revision", 1},
                         {"targets",
                          {{"macos/download",
                            {{"latest_build", 110},
                             {"latest_version", "2.0.1"},
                             {"recommended_build", 105},
                             {"url", "https://" + std::string(kDeploymentWebHost) +
                                         "/static/releases/kivo-110.dmg"}}}}}};
    subscriptions->documents.erase(kXhttpUrl);
    subscriptions->documents[kSubscriptionUrl]["_kivo_settings"]["app_update"] = policy;
    const Json record = {
        {"policy", policy}, {"fetched_at", scheduler.now()}, {"source", "network"}};
    prefs->seed(QStringLiteral("app_update_policy_v1"), QString::fromStdString(record.dump()));

    QStringList history;
    for (int i = 0; i < 2; ++i) {
      SessionDiagnostics session;
      session.timestamp = 1767258300000 - i * 3'600'000;
      session.networkType = QStringLiteral("wifi");
      session.method = QStringLiteral("vless_reality");
      session.server = i == 0 ? kUnbrokenServerName : QStringLiteral("nl-amsterdam");
      session.connectTimeMs = 850;
      session.sessionDurationS = 3900;
      history << session.toJsonText();
    }
    prefs->seed(DiagnosticsService::kHistoryKey, history);

    diagnostics = std::make_shared<DiagnosticsService>(
        prefs, scheduler, [](QString, quint16, qint64) -> QCoro::Task<void> { co_return; });
    VpnState::Dependencies deps;
    deps.backend = backend;
    deps.preferences = prefs;
    deps.scheduler = &scheduler;
    deps.telemetry = &TelemetryService::instance();
    deps.subscriptionService = subscriptions;
    deps.diagnostics = diagnostics;
    deps.probeTransport = probes;
    deps.installInfoLoader = [] { return installedBuild100(); };
    deps.random = [] { return 7u; };
    state = std::make_unique<VpnState>(std::move(deps));
    startModel();
    ASSERT_TRUE(advanceUntil([this] { return model().showAppUpdatePrompt(); }));

    model().aiBypass = true;
    model().bypassDomains =
        QStringList{QStringLiteral("chatgpt.com"), kLongDomain, QStringLiteral("example.com")};
  }

  void setConnected() {
    model().status = QStringLiteral("Connected");
    model().statusCode = 2;
    model().upSpeed = QStringLiteral("1.2 MB/s");
    model().downSpeed = QStringLiteral("12.4 MB/s");
    model().notifyListeners();
  }

  // The kill switch blocks traffic while the tunnel is connected, and an earlier attempt failed.
  void setBlockedWithError() {
    model().error = QStringLiteral("Exception: ") + kLongHostMessage;
    model().killSwitch = true;
    model().protection = snapshot(VpnProtectionPhase::blocked);
    model().notifyListeners();
  }

  QWidget* build(ScreenId id) {
    switch (id) {
      case ScreenId::activation:
        model().activationError = QStringLiteral("Exception: ") + kLongHostMessage;
        return new ActivationScreen(model(), scheduler);
      case ScreenId::home:
        setBlockedWithError();
        return new HomeScreen(model(), scheduler);
      case ScreenId::settings: {
        VpnProtectionSnapshot setup = snapshot(VpnProtectionPhase::requiresAction);
        setup.message = kLongHostMessage;
        backend->protectionState = setup;
        model().protection = setup;
        return new SettingsScreen(model(), scheduler);
      }
      case ScreenId::locations:
        model().latencies.insert(QStringLiteral("nl-amsterdam"), 48);
        model().latencies.insert(QStringLiteral("de-frankfurt"), 65535);
        return new LocationsScreen(model(), scheduler);
      case ScreenId::diagnostics:
        setConnected();
        return new DiagnosticsScreen(model(), scheduler, subscriptions);
      case ScreenId::stealthDisconnected:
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
    co_await sleep(scheduler, 40);
    if (url.host() == QLatin1String("geo.test")) {
      co_return QString::fromStdString(
          Json{{"success", true},
               {"ip", "2001:db8:85a3:1234:5678:8a2e:370:7334"},
               {"country_code", "de"},
               {"timezone", {{"id", "Europe/Berlin"}, {"offset", 3600}}}}
              .dump());
    }
    if (url.path() == QLatin1String("/id")) co_return QStringLiteral("k3x9q2\n");
    co_return QString::fromStdString(
        Json::array(
            {{{"ip", "2001:db8:85a3:1234:5678:8a2e:370:7335"}, {"country", "ru"}, {"type", "dns"}},
             {{"ip", "198.51.100.2"}, {"type", "dns"}},
             "conclusion"})
            .dump());
  }

  QCoro::Task<QStringList> stealthLookup() {
    co_await sleep(scheduler, 40);
    co_return QStringList{QStringLiteral("192.0.2.1")};
  }

  // Laid out with the look production applies.
  AppliedTheme look;
  std::unique_ptr<QWidget> screen;
};

class ScreenLayoutTest : public LayoutFixture, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(ScreenLayoutTest, ShowsEveryTextWholeWithinThePage) {
  const LayoutCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(startLongTextModel(c.language));
  screen.reset(build(c.screen));
  ASSERT_NE(screen, nullptr);
  const int width = c.minimumWidth ? KivoVpnApp::kMinimumWidth : kDefaultWidth;
  screen->resize(width, kDefaultHeight);
  screen->show();
  // Let the privacy check finish and the history load.
  scheduler.advance(2000);
  scheduler.runUntilIdle();

  const QStringList problems = layoutProblems(screen.get());
  saveScreenshot(screen.get(), QStringLiteral("%1-%2-%3")
                                   .arg(QLatin1String(c.screenName), QLatin1String(c.language))
                                   .arg(width));
  if (QWidget* content = screen->findChild<QWidget*>(QStringLiteral("page-content"))) {
    saveScreenshot(content, QStringLiteral("%1-%2-%3-whole")
                                .arg(QLatin1String(c.screenName), QLatin1String(c.language))
                                .arg(width));
  }
  EXPECT_TRUE(problems.isEmpty()) << problems.join(QLatin1Char('\n')).toStdString();
  if (c.screen == ScreenId::stealthChecked) {
    EXPECT_NE(screen->findChild<QWidget*>(QStringLiteral("stealth-timezone-advice")), nullptr)
        << "the check ran";
  }
}

INSTANTIATE_TEST_SUITE_P(Screens, ScreenLayoutTest, ::testing::ValuesIn(allCases()),
                         [](const ::testing::TestParamInfo<LayoutCase>& info) {
                           return std::string(info.param.screenName) + "_" + info.param.language +
                                  (info.param.minimumWidth ? "_MinimumWidth" : "_DefaultSize");
                         });

class DialogLayoutTest : public LayoutFixture, public ::testing::WithParamInterface<const char*> {};

TEST_P(DialogLayoutTest, AccountSwitchQuestionShowsALongAccountNameWhole) {
  prefs->seed(QStringLiteral("app_language"), QString::fromLatin1(GetParam()));
  startActivatedApp();
  model().userName = kLongUserName;
  model().pendingActivationCode = QStringLiteral("INVITE42");
  model().notifyListeners();
  scheduler.runUntilIdle();
  AlertDialog* dialog = openDialog("account-switch-dialog");
  ASSERT_NE(dialog, nullptr);
  const QStringList problems = layoutProblems(dialog);
  saveScreenshot(dialog, QStringLiteral("AccountSwitch-%1").arg(QLatin1String(GetParam())));
  EXPECT_TRUE(problems.isEmpty()) << problems.join(QLatin1Char('\n')).toStdString();
  dialog->reject();
  scheduler.runUntilIdle();
}

INSTANTIATE_TEST_SUITE_P(Languages, DialogLayoutTest, ::testing::Values("en", "ru"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

}  // namespace
}  // namespace kivo
