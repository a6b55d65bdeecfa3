// The diagnostics screen and its report on virtual time, and the session record a connection
// leaves in the history.

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <memory>

#include "app/l10n/app_localizations.h"
#include "app/l10n/display_strings.h"
#include "app/screens/diagnostics_screen.h"
#include "app/widgets/labels.h"
#include "app/widgets/snack_bar.h"
#include "app/widgets/spinner.h"
#include "engine/errors.h"
#include "tests/app/ui_fixture.h"
#include "tests/support/task_test_utils.h"

namespace kivo {
namespace {

// Shorthand for the English strings, used for the expected texts.
const AppLocalizations& english() { return lookupAppLocalizations(QStringLiteral("en")); }

// Builds one history record with a fixed wifi network and the nl-amsterdam server; the caller sets
// the time, method, connect time and duration.
SessionDiagnostics session(qint64 timestamp, const QString& method, qint64 connectTimeMs,
                           qint64 durationS) {
  SessionDiagnostics record;
  record.timestamp = timestamp;
  record.networkType = QStringLiteral("wifi");
  record.method = method;
  record.server = QStringLiteral("nl-amsterdam");
  record.connectTimeMs = connectTimeMs;
  record.sessionDurationS = durationS;
  return record;
}

class DiagnosticsScreenTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    // The connector records each host:port it is asked to reach and returns answer(). This lets a
    // test see which exit was tried and decide how the attempt ends.
    diagnostics = std::make_shared<DiagnosticsService>(
        prefs, scheduler, [this](QString host, quint16 port, qint64) -> QCoro::Task<void> {
          connected << host + QLatin1Char(':') + QString::number(port);
          return answer();
        });
    // The app language is set to English and the account is switched to the fixture's
    // subscription; the task switchTo returns is discarded.
    RoutingSettingsPeer::of(model()).setAppLanguage(QStringLiteral("en"));
    static_cast<void>(AccountStatePeer::of(model()).switchTo(kSubscriptionUrl));
  }

  void TearDown() override {
    // The screen is destroyed before the deferred deletions are flushed and before the base
    // teardown, so it does not outlive the fixture objects it was built from.
    screen.reset();
    flushDeletes();
    UiTest::TearDown();
  }

  QCoro::Task<void> answer() {
    // Each attempt takes 42 ms of virtual time, which the tests read back as a 42 ms latency. When
    // failure is set, the stored exception is rethrown after the wait.
    co_await sleep(scheduler, 42);
    if (failure) std::rethrow_exception(failure);
  }

  DiagnosticsScreen& open() {
    // Any previous screen is destroyed first; the test on model().diagnosticsVisible() shows that
    // flag follows the screen's lifetime.
    screen.reset();
    screen = std::make_unique<DiagnosticsScreen>(model(), scheduler, subscriptions);
    screen->resize(440, 900);
    screen->show();
    // Runs the work the screen scheduled on opening, such as loading the history, before the test
    // looks at it.
    scheduler.runUntilIdle();
    return *screen;
  }

  QString text(const char* name) const {
    auto* label = screen->findChild<QLabel*>(QString::fromLatin1(name));
    // A missing label gives a marked text instead of a null dereference, so the mismatch shows in
    // the assertion.
    return label ? label->text() : QStringLiteral("<missing %1>").arg(QLatin1String(name));
  }

  // The report's fixed head for the model's current values.
  QString head() const {
    // The time line uses scheduler.now(), so the expected head follows the virtual clock.
    return QStringLiteral(
               "Kivo B2B Diagnostics Report\n========================\nTime: %1\nStatus: %2\n"
               "Server: %3\nMethod: %4\nNetwork: %5\nBypass: %6\n")
        .arg(SessionDiagnostics::formatTimestamp(scheduler.now()), state->status(),
             state->selectedServer().name, state->method(), state->networkType(),
             state->bypassMethod());
  }

  QStringList connected;
  std::exception_ptr failure;  // what the connector fails with; none: it connects
  std::unique_ptr<DiagnosticsScreen> screen;
};

// Under a minute shows seconds only, under an hour minutes and seconds, and from an hour on hours
// and minutes without seconds: 3900 s is 1h 5m. An unknown method id is shown as it stands.
TEST(DiagnosticsFormatTest, DurationsAndMethodLabels) {
  const struct {
    qint64 seconds;
    const char* expected;
  } durations[] = {{0, "0s"},         {59, "59s"},     {60, "1m 0s"},  {303, "5m 3s"},
                   {3599, "59m 59s"}, {3600, "1h 0m"}, {3900, "1h 5m"}};
  for (const auto& c : durations) {
    EXPECT_EQ(diagnosticsDuration(english(), c.seconds), QString::fromUtf8(c.expected))
        << c.seconds;
  }
  EXPECT_EQ(diagnosticsDuration(lookupAppLocalizations(QStringLiteral("ru")), 303),
            QStringLiteral("5 мин 3 с"));
  EXPECT_EQ(diagnosticsMethodLabel(english(), QStringLiteral("vless_reality")), "VLESS+Reality");
  EXPECT_EQ(diagnosticsMethodLabel(english(), QStringLiteral("direct")), "Direct");
  // The engine's "xhttp" and the test's "vless" row read as the protocols' names, not as ids.
  EXPECT_EQ(diagnosticsMethodLabel(english(), QStringLiteral("xhttp")), "XHTTP (Xray)");
  EXPECT_EQ(diagnosticsMethodLabel(english(), QStringLiteral("vless")), "VLESS");
  EXPECT_EQ(diagnosticsMethodLabel(english(), QStringLiteral("other")), "other");
}

TEST_F(DiagnosticsScreenTest, DisconnectedScreenShowsFiguresAndTheNewestFiveSessions) {
  // 2026-01-01T09:05:00Z and one hour earlier for each older session; the oldest never connected.
  const qint64 first = 1767258300000;
  QStringList stored;
  // Six sessions, each an hour older than the one before; odd indexes use xhttp. Index 4 never
  // connected, so it has a connect time of -1 and a duration of 0.
  for (int i = 0; i < 6; ++i) {
    stored << session(first - i * 3'600'000,
                      i % 2 ? QStringLiteral("xhttp") : QStringLiteral("vless_reality"),
                      i == 4 ? -1 : 850, i == 4 ? 0 : 3900)
                  .toJsonText();
  }
  prefs->seed(DiagnosticsService::kHistoryKey, stored);
  // The clock is set 3300000 ms, or 55 minutes, after the newest session.
  scheduler.setNow(1767261600000);

  open();
  EXPECT_TRUE(model().diagnosticsVisible());
  EXPECT_TRUE(screen->findChild<QWidget*>(QStringLiteral("diagnostics-not-connected"))
                  ->isVisibleTo(screen.get()));
  EXPECT_FALSE(
      screen->findChild<QLabel*>(QStringLiteral("diagnostics-upload"))->isVisibleTo(screen.get()));
  EXPECT_EQ(text("diagnostics-method"), "VLESS+Reality");

  // All six records are loaded, but only the newest five get rows, 0 to 4, as the missing
  // history-5 shows.
  ASSERT_EQ(screen->history().size(), 6);
  for (int i = 0; i < 5; ++i) {
    EXPECT_NE(screen->findChild<QWidget*>(QStringLiteral("diagnostics-history-%1").arg(i)),
              nullptr);
  }
  EXPECT_EQ(screen->findChild<QWidget*>(QStringLiteral("diagnostics-history-5")), nullptr);
  EXPECT_EQ(screen->findChild<QWidget*>(QStringLiteral("diagnostics-history-0"))
                ->findChild<QLabel*>(QStringLiteral("diagnostics-history-time"))
                ->text(),
            "Jan 1\n9:05");

  // The report lists the same five, newest first, with raw method ids rather than labels. The
  // session that never connected reads "-1ms 0s", and the sixth, oldest one is left out.
  EXPECT_EQ(screen->report(),
            head() +
                "\nRecent Sessions:\n"
                "  2026-01-01T09:05:00.000Z vless_reality nl-amsterdam 850ms 1h 5m\n"
                "  2026-01-01T08:05:00.000Z xhttp nl-amsterdam 850ms 1h 5m\n"
                "  2026-01-01T07:05:00.000Z vless_reality nl-amsterdam 850ms 1h 5m\n"
                "  2026-01-01T06:05:00.000Z xhttp nl-amsterdam 850ms 1h 5m\n"
                "  2026-01-01T05:05:00.000Z vless_reality nl-amsterdam -1ms 0s\n");
  EXPECT_TRUE(head().startsWith(QStringLiteral("Kivo B2B Diagnostics Report\n")));
  EXPECT_TRUE(head().contains(QStringLiteral("Time: 2026-01-01T10:00:00.000Z\n")));

  // Destroying the screen clears the model's visibility flag.
  screen.reset();
  EXPECT_FALSE(model().diagnosticsVisible());
}

// With no history the report ends at the "Recent Sessions:" header with nothing below it.
TEST_F(DiagnosticsScreenTest, EmptyHistoryAndCopyPutsTheReportOnTheClipboard) {
  open();
  EXPECT_EQ(text("diagnostics-history-empty"), "No session history yet");

  // The clipboard is cleared first, so an old text there cannot satisfy the check.
  QGuiApplication::clipboard()->clear();
  screen->findChild<QPushButton*>(QStringLiteral("diagnostics-copy-report"))->click();
  scheduler.runUntilIdle();
  // Copying puts on the clipboard exactly what report() builds, and a snack bar confirms it.
  EXPECT_EQ(QGuiApplication::clipboard()->text(), head() + "\nRecent Sessions:\n");
  SnackBar* bar = SnackBar::current(screen.get());
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->text(), "Diagnostics copied to clipboard");
}

TEST_F(DiagnosticsScreenTest, CopyButtonHasItsIconAndMutedWhiteLabel) {
  open();
  auto* copy = screen->findChild<QPushButton*>(QStringLiteral("diagnostics-copy-report"));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->text(), "Copy Diagnostics Log");
  EXPECT_FALSE(copy->icon().isNull());
  EXPECT_EQ(copy->iconSize(), QSize(16, 16));
  copy->ensurePolished();
  // Muted white is white at alpha 138 of 255, about 54%.
  EXPECT_EQ(copy->palette().color(QPalette::ButtonText), QColor(255, 255, 255, 138));
}

TEST_F(DiagnosticsScreenTest, TestButtonShowsTheResultAndTheReportCarriesIt) {
  open();
  auto* button = screen->findChild<QPushButton*>(QStringLiteral("diagnostics-test-button"));
  auto* icon = button->findChild<QLabel*>(QStringLiteral("diagnostics-test-icon"));
  auto* progress = button->findChild<Spinner*>(QStringLiteral("diagnostics-test-progress"));
  ASSERT_NE(icon, nullptr);
  ASSERT_NE(progress, nullptr);
  EXPECT_EQ(text("diagnostics-test-text"), "Test Connection");
  EXPECT_FALSE(icon->pixmap().isNull());
  EXPECT_TRUE(icon->isVisibleTo(button));
  EXPECT_FALSE(progress->isVisibleTo(button));
  // While the attempt runs, the button is disabled, its text changes and the spinner takes the
  // icon's place.
  button->click();
  EXPECT_FALSE(button->isEnabled());
  EXPECT_EQ(text("diagnostics-test-text"), "Testing...");
  EXPECT_FALSE(icon->isVisibleTo(button));
  EXPECT_TRUE(progress->isVisibleTo(button));

  // 100 ms covers the 42 ms answer, and runUntilIdle then finishes the screen's continuations.
  scheduler.advance(100);
  scheduler.runUntilIdle();
  // Exactly one attempt is made, to the exit address taken from the subscription.
  EXPECT_EQ(connected, QStringList{QStringLiteral("203.0.113.10:443")});
  EXPECT_TRUE(button->isEnabled());
  ASSERT_NE(screen->findChild<QWidget*>(QStringLiteral("diagnostics-result-vless")), nullptr);
  EXPECT_EQ(text("diagnostics-result-value"), english().latency(42));
  // A "Connectivity Tests" section with the vless row appears before the sessions section.
  EXPECT_EQ(screen->report(),
            head() + "\nConnectivity Tests:\n  vless: OK 42ms\n" + "\nRecent Sessions:\n");
}

TEST_F(DiagnosticsScreenTest, AFailedTestShowsItsReasonInOneLine) {
  const struct {
    std::exception_ptr failure;
    const char* reason;
  } cases[] = {
      {std::make_exception_ptr(SocketException(QStringLiteral("Connection refused"))),
       "Connection refused"},
      {std::make_exception_ptr(TimeoutException(
           5000, QStringLiteral("Connection timed out, host: 127.0.0.1, port: 443"))),
       "Connection timed out, host: 127.0.0.1, port: 443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    // The failure is set before opening, so the connector rethrows it after its 42 ms wait.
    failure = c.failure;
    open();
    screen->findChild<QPushButton*>(QStringLiteral("diagnostics-test-button"))->click();
    scheduler.advance(100);
    scheduler.runUntilIdle();
    EXPECT_EQ(text("diagnostics-result-value"), "failed");
    auto* reason = screen->findChild<ElidedLabel*>(QStringLiteral("diagnostics-result-reason"));
    ASSERT_NE(reason, nullptr);
    // The exception's message is shown word for word as the reason.
    EXPECT_EQ(reason->text(), QString::fromLatin1(c.reason));
    // One line however narrow the window: what does not fit is cut, the whole text a tool tip.
    screen->resize(360, 900);
    QCoreApplication::processEvents();
    // After narrowing the window, the label stays one text line high, with a 4 px allowance.
    EXPECT_LE(reason->height(), reason->fontMetrics().height() + 4);
  }
}

// A vless outbound with no server value, or an outbound only for another tag, leaves the exit host
// unknown. No attempt is made, and the row fails with the "Could not resolve exit host" message.
TEST_F(DiagnosticsScreenTest, AnExitHostThatCannotBeResolvedIsOneFailedRow) {
  const struct {
    const char* name;
    Json outbounds;
  } cases[] = {
      {"no server value", Json::parse(R"([{"tag": "nl-amsterdam", "type": "vless"}])")},
      {"no matching outbound", Json::parse(R"([{"tag": "de-frankfurt", "server": "x"}])")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The document is copied, edited and written back, so the subscriptions object used by open()
    // serves the altered outbounds.
    Json document = subscriptions->documents[kSubscriptionUrl];
    document["outbounds"] = c.outbounds;
    subscriptions->documents[kSubscriptionUrl] = document;
    open();
    screen->findChild<QPushButton*>(QStringLiteral("diagnostics-test-button"))->click();
    scheduler.runUntilIdle();
    EXPECT_TRUE(connected.isEmpty());
    EXPECT_EQ(text("diagnostics-result-value"), "failed");
    EXPECT_TRUE(screen->report().contains(
        QStringLiteral("\nConnectivity Tests:\n  vless: FAIL Exception: Could not resolve exit "
                       "host for ") +
        model().selectedServer().name + QStringLiteral("\n\nRecent Sessions:\n")))
        << screen->report().toStdString();
  }
}

// The session's duration counts up once a second while the screen is in sight, without waiting
// for the model to change, and nothing ticks while it is hidden.
TEST_F(DiagnosticsScreenTest, SessionTimeTicksEverySecondOnlyWhileShown) {
  activate();
  startModel();
  // The model is brought to a connected session so that there is a duration to count.
  connectNow();
  DiagnosticsScreen& shown = open();
  EXPECT_TRUE(shown.isSessionTicking());
  const QString start = text("diagnostics-duration");
  QStringList seen{start};
  for (int second = 1; second <= 3; ++second) {
    scheduler.advance(1000);
    seen << text("diagnostics-duration");
  }
  // Each of the three one-second steps must change the text, so removeDuplicates finds nothing to
  // remove.
  EXPECT_EQ(seen.removeDuplicates(), 0) << seen.join(QLatin1Char(' ')).toStdString();
  // The last reading matches the service's current duration without any model change.
  EXPECT_EQ(seen.last(), diagnosticsDuration(appStrings(model()), diagnostics->sessionDurationS()));

  shown.hide();
  EXPECT_FALSE(shown.isSessionTicking());
  const QString hidden = text("diagnostics-duration");
  scheduler.advance(5000);
  // While hidden the label keeps its old text even after 5 s.
  EXPECT_EQ(text("diagnostics-duration"), hidden) << "no work for a screen out of sight";

  shown.show();
  EXPECT_TRUE(shown.isSessionTicking());
  // Showing the screen again refreshes the text at once, before the next tick.
  EXPECT_EQ(text("diagnostics-duration"),
            diagnosticsDuration(appStrings(model()), diagnostics->sessionDurationS()))
      << "up to date as soon as it shows again";
}

// The Russian screen speaks Russian throughout: units of the speeds, names of the methods.
TEST_F(DiagnosticsScreenTest, RussianSpeedsAndMethodNames) {
  RoutingSettingsPeer::of(model()).setAppLanguage(QStringLiteral("ru"));
  TunnelStatusPeer::of(model()).showCode(tunnel_status::connected);
  TunnelStatusPeer::of(model()).setMethod(QStringLiteral("xhttp"));
  // Speeds are given as English text; the screen shows them with Russian units and a decimal
  // comma, so "1.5 MB/s" reads "1,5 МБ/с".
  TunnelStatusPeer::of(model()).setSpeeds(QStringLiteral("0 B/s"), QStringLiteral("1.5 MB/s"));
  open();
  EXPECT_EQ(text("diagnostics-upload"), QStringLiteral("0 Б/с"));
  EXPECT_EQ(text("diagnostics-download"), QStringLiteral("1,5 МБ/с"));
  EXPECT_EQ(text("diagnostics-method"), QStringLiteral("XHTTP (Xray)"));
  // The report keeps the model's own values.
  EXPECT_TRUE(screen->report().contains(QStringLiteral("Method: xhttp\n")));
}

// The screen names the network for the reader; the report writes the model's value, in whichever
// language the screen is.
TEST_F(DiagnosticsScreenTest, ReportWritesTheNetworkValueTheScreenItsName) {
  const struct {
    const char* value;
    const char* language;
    const char* shown;
  } cases[] = {{"wifi", "en", "Wi-Fi"}, {"wifi", "ru", "Wi-Fi"}, {"other", "en", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " " + c.language);
    RoutingSettingsPeer::of(model()).setAppLanguage(QString::fromLatin1(c.language));
    TunnelStatusPeer::of(model()).setNetworkType(QString::fromLatin1(c.value));
    open();
    // A null shown means the row should read the English unknown-network string.
    const QString shown = c.shown ? QString::fromUtf8(c.shown) : english().networkUnknown();
    EXPECT_EQ(text("diagnostics-network"), shown);
    // Whatever the screen shows, the report writes the model's raw network value.
    EXPECT_TRUE(screen->report().contains(QStringLiteral("\nNetwork: ") +
                                          QString::fromLatin1(c.value) + QLatin1Char('\n')))
        << screen->report().toStdString();
  }
}

// Connect, wait 3 s of virtual time, then disconnect. Exactly one record must follow, with the
// server id, method, a connect time of 0 or more, a duration of at least 3 s and a disconnect
// reason.
TEST_F(DiagnosticsScreenTest, AConnectedSessionLeavesOneHistoryRecord) {
  activate();
  startModel();
  connectNow();
  EXPECT_GE(diagnostics->connectTimeMs(), 0);
  scheduler.advance(3000);
  run(model().disconnect());
  scheduler.runUntilIdle();

  // runTask drives the history task on the virtual scheduler until it yields the list.
  const QList<SessionDiagnostics> history = runTask(scheduler, diagnostics->getHistory());
  ASSERT_EQ(history.size(), 1);
  EXPECT_EQ(history[0].server, model().selectedServerId());
  EXPECT_EQ(history[0].method, model().method());
  EXPECT_GE(history[0].connectTimeMs, 0);
  EXPECT_GE(history[0].sessionDurationS, 3);
  EXPECT_TRUE(history[0].disconnectReason.has_value());
}

}  // namespace
}  // namespace kivo
