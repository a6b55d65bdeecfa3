// The privacy check screen against a scripted geo-IP and DNS-leak service: the connect-first
// card, the automatic and the forced check, the cards' verdicts, a failed section beside a good
// one, and the offset format.

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTimeZone>
#include <exception>
#include <nlohmann/json.hpp>

#include "app/screens/stealth_check_screen.h"
#include "app/services/stealth/stealth_check_service.h"
#include "app/widgets/navigator.h"
#include "app/widgets/spinner.h"
#include "engine/errors.h"
#include "tests/app/ui_fixture.h"

namespace kivo {
namespace {

using Json = nlohmann::ordered_json;

// The id the scripted service returns from /id. The leak answer is served only when the check asks
// for this same id.
const QString kTestId = QStringLiteral("k3x9q2");

// Seconds become UTC±H with minutes only when nonzero. 19800 is 5 h 30 min, giving "UTC+5:30";
// -12600 gives "UTC-3:30"; 0 gives "UTC+0".
TEST(StealthFormatTest, UtcOffsets) {
  const struct {
    qint64 seconds;
    const char* text;
  } cases[] = {{10800, "UTC+3"}, {19800, "UTC+5:30"}, {0, "UTC+0"}, {-12600, "UTC-3:30"}};
  for (const auto& c : cases) EXPECT_EQ(_formatUtcOffset(c.seconds), c.text) << c.seconds;
}

// The shared check service is rebuilt with scripted HTTP and DNS, the test scheduler, a UTC device
// zone and test hosts. It is reset in both SetUp and TearDown so a result cached by one test
// cannot reach another.
class StealthScreenTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    StealthCheckService::Dependencies deps;
    deps.scheduler = &scheduler;
    deps.httpGet = [this](QUrl url) { return get(std::move(url)); };
    deps.dnsLookup = [this](QString host) { return lookup(std::move(host)); };
    deps.timeZone = QTimeZone::utc();
    deps.geoIpHost = QStringLiteral("geo.test");
    deps.dnsLeakHost = QStringLiteral("dns.test");
    StealthCheckService::resetSharedForTesting(std::move(deps));
    // The default exit is German at offset 0, matching the UTC device zone. The leak answer has a
    // Russian resolver, one without a country, and a trailing non-object entry that yields no
    // resolver line.
    setExit("de", "Europe/Berlin", 0);
    leakAnswer = Json::array({{{"ip", "198.51.100.1"}, {"country", "ru"}, {"type", "dns"}},
                              {{"ip", "198.51.100.2"}, {"type", "dns"}},
                              "conclusion"});
  }

  // The empty reset drops the service's callbacks, which capture this fixture, once the fixture
  // ends.
  void TearDown() override {
    UiTest::TearDown();
    StealthCheckService::resetSharedForTesting({});
  }

  // The geo answer carries success, ip, country_code, and the zone id with its offset in seconds.
  void setExit(const char* country, const char* zone, qint64 offset) {
    geoAnswer = Json{{"success", true},
                     {"ip", "203.0.113.7"},
                     {"country_code", country},
                     {"timezone", {{"id", zone}, {"offset", offset}}}};
  }

  // Each URL is recorded before the 40 ms delay, so requests shows any attempt even if it never
  // finishes. geo.test "/" answers or rethrows geoFailure. dns.test "/id" returns the id plus a
  // newline, or rethrows dnsFailure. The leak path returns the leak answer. Anything else throws
  // an HTTP 404.
  QCoro::Task<QString> get(QUrl url) {
    requests << url.toString();
    co_await sleep(scheduler, 40);
    // url.path() holds no query, so the query is re-added to match the leak route with its json=2.
    const QString path = url.path() + (url.hasQuery() ? "?" + url.query() : QString());
    if (url.host() == "geo.test" && path == "/") {
      if (geoFailure) std::rethrow_exception(geoFailure);
      co_return QString::fromStdString(geoAnswer.dump());
    }
    if (url.host() == "dns.test" && path == "/id") {
      if (dnsFailure) std::rethrow_exception(dnsFailure);
      co_return kTestId + QStringLiteral("\n");
    }
    if (url.host() == "dns.test" && path == "/dnsleak/test/" + kTestId + "?json=2") {
      co_return QString::fromStdString(leakAnswer.dump());
    }
    throw HttpException(QStringLiteral("HTTP 404"), url.toString());
  }

  // Every host resolves to one fixed address after the same 40 ms delay.
  QCoro::Task<QStringList> lookup(QString /*host*/) {
    co_await sleep(scheduler, 40);
    co_return QStringList{QStringLiteral("192.0.2.1")};
  }

  // Sets the tunnel status through the peer, notifies listeners and drains so the screen has
  // reacted before the caller continues.
  void setConnected(bool connected) {
    TunnelStatusPeer::of(model()).showCode(connected ? tunnel_status::connected
                                                     : tunnel_status::disconnected);
    model().notifyListeners();
    scheduler.runUntilIdle();
  }

  void openScreen() {
    prefs->seed(QStringLiteral("app_language"), QStringLiteral("en"));
    startActivatedApp();
  }

  // Each push builds a new screen and repoints screen. After a pop, the old pointer must not be
  // used until the next push.
  StealthCheckScreen* push() {
    screen = new StealthCheckScreen(model(), scheduler);
    app->navigator()->push(screen);
    return screen;
  }

  // flushDeletes lets later lookups see only the widgets rebuilt for the result.
  void finishCheck() {
    ASSERT_TRUE(advanceUntil([this] { return !screen->isRunning(); }));
    flushDeletes();
  }

  // Looks under parent, or under the screen when none is given; returns null if no child has the
  // name.
  template <typename T = QWidget>
  T* in(const char* name, QWidget* parent = nullptr) const {
    return (parent ? parent : screen)->findChild<T*>(QString::fromLatin1(name));
  }
  QWidget* card(const char* name) const { return in(name); }
  // The "ok" property reads "true", "false" or empty. It is empty while checking and when the DNS
  // card has no service.
  QString ok(const char* cardName) const { return card(cardName)->property("ok").toString(); }
  QString text(const char* name, QWidget* parent) const {
    auto* label = in<QLabel>(name, parent);
    return label ? label->text() : QStringLiteral("<none>");
  }
  // One label per listed resolver, in the order shown.
  QStringList resolverLines() const {
    QStringList lines;
    for (QLabel* label : card("stealth-dns-card")->findChildren<QLabel*>("stealth-resolver")) {
      lines << label->text();
    }
    return lines;
  }

  Json geoAnswer;
  Json leakAnswer;
  std::exception_ptr geoFailure;
  std::exception_ptr dnsFailure;
  QStringList requests;
  StealthCheckScreen* screen = nullptr;
};

// While disconnected, only the connect-first and WebRTC cards show. Connecting later swaps in the
// run button and the two check cards, which stay in "Checking…" without marks. No check starts,
// even 5000 ms on.
TEST_F(StealthScreenTest, DisconnectedShowsConnectFirstThenChecksCardsWithoutRunning) {
  openScreen();
  push();
  scheduler.runUntilIdle();
  EXPECT_NE(card("stealth-connect-first"), nullptr);
  EXPECT_NE(card("stealth-webrtc-card"), nullptr);
  EXPECT_EQ(in("stealth-run-button"), nullptr);
  EXPECT_EQ(card("stealth-timezone-card"), nullptr);
  EXPECT_EQ(screen->appBar()->title(), "Stealth Check");

  setConnected(true);
  flushDeletes();
  EXPECT_EQ(card("stealth-connect-first"), nullptr);
  ASSERT_NE(in("stealth-run-button"), nullptr);
  EXPECT_TRUE(in("stealth-run-button")->isEnabled());
  for (const char* name : {"stealth-timezone-card", "stealth-dns-card"}) {
    ASSERT_NE(card(name), nullptr) << name;
    EXPECT_EQ(text("stealth-muted", card(name)), "Checking…") << name;
    EXPECT_EQ(ok(name), "") << name;
    EXPECT_EQ(in("stealth-mark-ok", card(name)), nullptr) << name;
    EXPECT_EQ(in("stealth-mark-bad", card(name)), nullptr) << name;
  }
  EXPECT_NE(card("stealth-webrtc-card"), nullptr);
  // 5000 ms is far past the 40 ms delays, so any request would have been recorded.
  scheduler.advance(5'000);
  EXPECT_TRUE(requests.isEmpty());
  EXPECT_FALSE(screen->isRunning());
}

// The tunnel is up before the push, so opening the screen starts the check. The run button is
// disabled with a spinner until both sections are in.
TEST_F(StealthScreenTest, ConnectedRunsOnceShowsProgressThenBothSections) {
  openScreen();
  setConnected(true);
  push();
  flushDeletes();

  // The automatic check is under way: the button shows progress and cannot start another.
  ASSERT_TRUE(screen->isRunning());
  auto* button = in<QPushButton>("stealth-run-button");
  ASSERT_NE(button, nullptr);
  EXPECT_FALSE(button->isEnabled());
  EXPECT_NE(in<Spinner>("stealth-run-progress"), nullptr);
  EXPECT_EQ(text("stealth-run-text", button), "Checking…");

  finishCheck();
  button = in<QPushButton>("stealth-run-button");
  EXPECT_TRUE(button->isEnabled());
  EXPECT_EQ(in<Spinner>("stealth-run-progress"), nullptr);
  EXPECT_EQ(text("stealth-run-text", button), "Run check");

  QWidget* timezone = card("stealth-timezone-card");
  EXPECT_EQ(ok("stealth-timezone-card"), "true");
  EXPECT_NE(in("stealth-mark-ok", timezone), nullptr);
  EXPECT_EQ(text("stealth-exit-ip", timezone), "203.0.113.7");
  EXPECT_EQ(text("stealth-exit-region", timezone), "DE");
  EXPECT_EQ(text("stealth-device-timezone", timezone), "UTC (UTC+0)");
  EXPECT_EQ(text("stealth-verdict-good", timezone), "Device timezone matches the exit region");
  EXPECT_EQ(in("stealth-timezone-advice", timezone), nullptr);

  // A Russian resolver behind a German exit; the resolver without a country shows its IP alone.
  QWidget* dns = card("stealth-dns-card");
  // Marked bad because a Russian resolver shows behind a German exit.
  EXPECT_EQ(ok("stealth-dns-card"), "false");
  EXPECT_NE(in("stealth-mark-bad", dns), nullptr);
  // The country is upper-cased after " · "; the resolver without one shows only its IP.
  EXPECT_EQ(resolverLines(), (QStringList{"198.51.100.1 · RU", "198.51.100.2"}));
  EXPECT_EQ(text("stealth-verdict-bad", dns),
            "A Russian DNS resolver is visible from outside — DNS may be leaking past the tunnel");

  // A finished check logs one info event with its summary fields.
  const std::vector<Json> runs = eventsNamed("stealth_check_run");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["level"], "info");
  const Json& fields = runs[0]["fields"];
  EXPECT_EQ(fields["tz_match"], true);
  EXPECT_EQ(fields["dns_ru"], true);
  EXPECT_EQ(fields["exit_country"], "DE");
  EXPECT_EQ(fields["resolvers"], 2);

  // "Run check" always asks afresh, even within the reuse window.
  const qsizetype asked = requests.size();
  ASSERT_GT(asked, 0);
  button->click();
  EXPECT_TRUE(screen->isRunning());
  finishCheck();
  EXPECT_GT(requests.size(), asked);

  // Opening the screen again within five minutes reuses the last result.
  app->navigator()->pop();
  flushDeletes();
  // Pop then push within the window must send no new request.
  const qsizetype before = requests.size();
  push();
  finishCheck();
  EXPECT_EQ(requests.size(), before);
  EXPECT_EQ(ok("stealth-timezone-card"), "true");
}

// The first case fails the exit lookup, the second the DNS id. Only the first case pushes the
// screen; the second reruns from the button. The failed card reads "Check failed" and the other
// card has no muted line.
TEST_F(StealthScreenTest, OneSectionFailsWhileTheOtherSucceeds) {
  const struct {
    bool exitFails;
    const char* failed;
    const char* good;
  } cases[] = {{true, "stealth-timezone-card", "stealth-dns-card"},
               {false, "stealth-dns-card", "stealth-timezone-card"}};
  openScreen();
  setConnected(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failed);
    const auto failure = std::make_exception_ptr(SocketException(QStringLiteral("unreachable")));
    geoFailure = c.exitFails ? failure : nullptr;
    // The other failure is reset each time so the previous case's error does not carry over.
    dnsFailure = c.exitFails ? nullptr : failure;
    // A clean resolver list, so the DNS card has a good verdict when it has an exit to judge by.
    leakAnswer = Json::array({{{"ip", "198.51.100.9"}, {"country", "de"}, {"type", "dns"}}});
    if (!screen)
      push();
    else
      in<QPushButton>("stealth-run-button")->click();
    finishCheck();

    EXPECT_EQ(ok(c.failed), "false");
    EXPECT_NE(in("stealth-mark-bad", card(c.failed)), nullptr);
    EXPECT_EQ(text("stealth-muted", card(c.failed)), "Check failed — try again later");
    EXPECT_EQ(in("stealth-muted", card(c.good)), nullptr);
    if (c.exitFails) {
      // Without an exit the resolvers are listed but cannot be judged: no verdict, marked bad.
      EXPECT_EQ(resolverLines(), QStringList{"198.51.100.9 · DE"});
      EXPECT_EQ(ok(c.good), "false");
      EXPECT_EQ(in("stealth-verdict-good", card(c.good)), nullptr);
      EXPECT_EQ(in("stealth-verdict-bad", card(c.good)), nullptr);
    } else {
      EXPECT_EQ(ok(c.good), "true");
      EXPECT_EQ(text("stealth-exit-ip", card(c.good)), "203.0.113.7");
    }
  }
}

// With an empty leak host, the DNS card explains itself with no ok value and no mark, and no
// request goes to dns.test. The timezone section still completes.
TEST_F(StealthScreenTest, WithoutADnsLeakServiceTheCardSaysWhyWithoutAVerdict) {
  StealthCheckService::Dependencies deps;
  deps.scheduler = &scheduler;
  deps.httpGet = [this](QUrl url) { return get(std::move(url)); };
  deps.dnsLookup = [this](QString host) { return lookup(std::move(host)); };
  deps.timeZone = QTimeZone::utc();
  deps.geoIpHost = QStringLiteral("geo.test");
  deps.dnsLeakHost = QString();
  StealthCheckService::resetSharedForTesting(std::move(deps));
  openScreen();
  setConnected(true);
  push();
  finishCheck();
  EXPECT_EQ(text("stealth-exit-ip", card("stealth-timezone-card")), "203.0.113.7");
  EXPECT_EQ(ok("stealth-dns-card"), "");
  EXPECT_EQ(in("stealth-mark-bad", card("stealth-dns-card")), nullptr);
  EXPECT_EQ(text("stealth-muted", card("stealth-dns-card")),
            "Not available: this build has no DNS leak test service");
  EXPECT_TRUE(requests.filter(QStringLiteral("dns.test")).isEmpty());
}

// A Moscow exit at +3 against the UTC device gives a mismatch naming both zones, plus advice. A
// Russian exit lists the resolvers with no DNS verdict yet marks the card bad. London at offset 0
// then matches despite its different id, and the Russian resolver behind it gets a bad verdict.
TEST_F(StealthScreenTest, TimezoneMismatchAndRussianExitWarnings) {
  setExit("ru", "Europe/Moscow", 10800);
  openScreen();
  setConnected(true);
  push();
  finishCheck();

  QWidget* timezone = card("stealth-timezone-card");
  EXPECT_EQ(ok("stealth-timezone-card"), "false");
  EXPECT_NE(in("stealth-mark-bad", timezone), nullptr);
  EXPECT_EQ(text("stealth-verdict-bad", timezone),
            "Mismatch: device is UTC (UTC+0), exit is Europe/Moscow (UTC+3)");
  EXPECT_TRUE(text("stealth-timezone-advice", timezone)
                  .startsWith("Services compare the device timezone with your IP."));

  // An exit in Russia: resolvers listed, no verdict line, yet the card is marked bad.
  QWidget* dns = card("stealth-dns-card");
  EXPECT_EQ(resolverLines(), (QStringList{"198.51.100.1 · RU", "198.51.100.2"}));
  EXPECT_EQ(in("stealth-verdict-bad", dns), nullptr);
  EXPECT_EQ(in("stealth-verdict-good", dns), nullptr);
  EXPECT_EQ(ok("stealth-dns-card"), "false");
  EXPECT_NE(in("stealth-mark-bad", dns), nullptr);

  // Equal offsets under another zone id count as a match.
  setExit("de", "Europe/London", 0);
  in<QPushButton>("stealth-run-button")->click();
  finishCheck();
  EXPECT_EQ(ok("stealth-timezone-card"), "true");
  EXPECT_EQ(ok("stealth-dns-card"), "false");
  EXPECT_NE(in("stealth-verdict-bad", card("stealth-dns-card")), nullptr);
}

// Popping mid-check drops the screen, but the service still finishes, logs one event and keeps
// lastResult. The next push shows that result at once, with no run and no request.
TEST_F(StealthScreenTest, LeavingWhileACheckRunsDropsItsOutcomeButTheServiceKeepsIt) {
  openScreen();
  setConnected(true);
  push();
  ASSERT_TRUE(screen->isRunning());
  app->navigator()->pop();
  flushDeletes();
  // Lets the service's 40 ms steps finish with no screen open.
  scheduler.advance(5'000);
  EXPECT_EQ(eventsNamed("stealth_check_run").size(), 1u);
  ASSERT_TRUE(StealthCheckService::shared().lastResult());

  // The next opening shows the cached result at once.
  const qsizetype asked = requests.size();
  push();
  flushDeletes();
  EXPECT_FALSE(screen->isRunning());
  EXPECT_EQ(ok("stealth-timezone-card"), "true");
  EXPECT_EQ(requests.size(), asked);
}

// Checked after a full run, when labels hold IPs, zone ids and countries from the service.
TEST_F(StealthScreenTest, LabelsArePlainText) {
  openScreen();
  setConnected(true);
  push();
  finishCheck();
  for (QLabel* label : screen->findChildren<QLabel*>()) {
    if (label->pixmap().isNull()) {
      EXPECT_EQ(label->textFormat(), Qt::PlainText);
    }
  }
}

}  // namespace
}  // namespace kivo
