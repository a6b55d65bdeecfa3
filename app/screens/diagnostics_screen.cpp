/*
 * Builds the diagnostics page and the plain-text report that it copies to the clipboard. The
 * constructor lays out the session card, the debug switch, the test button and the history list.
 * refresh() then fills every text and visibility from the model, and a model listener runs it
 * again on each change. The runTests() and _loadHistory() coroutines fill _results and _history,
 * and rebuildResults() and rebuildHistory() recreate their rows from these. The coroutines share
 * the _alive flag with the destructor, so they stop if the screen is gone when they resume.
 * diagnosticsReport() writes the same data as text without touching any widget.
 */
#include "app/screens/diagnostics_screen.h"

#include <QClipboard>
#include <QDateTime>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimeZone>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>

#include "app/app.h"
#include "app/l10n/app_localizations.h"
#include "app/l10n/display_strings.h"
#include "app/screens/screen_icons.h"
#include "app/services/subscription/subscription_service.h"
#include "app/services/telemetry/telemetry_service.h"
#include "app/state/tunnel_status_code.h"
#include "app/state/vpn_state.h"
#include "app/widgets/card.h"
#include "app/widgets/focus.h"
#include "app/widgets/labels.h"
#include "app/widgets/row_button.h"
#include "app/widgets/snack_bar.h"
#include "app/widgets/spinner.h"
#include "app/widgets/theme.h"
#include "app/widgets/toggle_switch.h"
#include "engine/async/tasks.h"
#include "engine/errors.h"

namespace kivo {

namespace {

// The colour and the pixel size both go into one style sheet, so a later setStyleSheet call on the
// same label replaces both of them.
QLabel* styledLabel(const QString& text, const QColor& color, qreal pixelSize) {
  QLabel* label = plainLabel(text);
  label->setStyleSheet(QStringLiteral("color: %1; font-size: %2px;")
                           .arg(Theme::css(color), QString::number(pixelSize)));
  return label;
}

// A failed test's reason as the screen shows it: the error's message without its type
// ("SocketException: Connection refused" shows "Connection refused").
QString failureReason(const QString& error) {
  // When there is no ": ", indexOf gives -1 and left(-1) returns the whole string; the colon > 0
  // test then sends it to the unchanged return. A message that starts with ": " also stays whole.
  const qsizetype colon = error.indexOf(QStringLiteral(": "));
  const QString type = error.left(colon);
  // Only a prefix that names an exception or error type, or is exactly "Bad state", is stripped. A
  // message such as "Host: unreachable" keeps its prefix.
  if (colon > 0 && (type.contains(QStringLiteral("Exception")) ||
                    type.contains(QStringLiteral("Error")) || type == QLatin1String("Bad state"))) {
    return error.mid(colon + 2);
  }
  return error;
}

// Any negative value, such as the -1 that runTests() stores for a failed run, shows as "--"
// instead of a latency.
QString latencyOrDashes(const AppLocalizations& strings, qint64 ms) {
  return ms < 0 ? QStringLiteral("--") : strings.latency(ms);
}

// A small surface like the card, with a 10 px radius, for one row of a list.
QFrame* listRow(const QString& key) {
  // The object name limits the selector to this one frame, so the labels placed inside it do not
  // also get the rounded border and background.
  auto* row = new QFrame;
  row->setObjectName(key);
  row->setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border: 1px solid %3; "
                                    "border-radius: 10px; }")
                         .arg(key, Theme::css(Theme::kCard), Theme::css(Theme::kCardBorder)));
  return row;
}

// The short month and day in the interface language ("Jan 5", "5 янв."), read from the stored
// UTC time as it stands.
QString shortMonthDay(const AppLocalizations& strings, const QDate& date) {
  static const char* const kEnglish[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  static const char* const kRussian[] = {"янв.", "февр.", "мар.",  "апр.", "мая",   "июн.",
                                         "июл.", "авг.",  "сент.", "окт.", "нояб.", "дек."};
  // QDate::month() runs from 1 to 12, so the index picks one of the twelve entries. Russian puts
  // the day before the month and English puts it after.
  const int index = date.month() - 1;
  if (isRussian(strings)) {
    return QString::number(date.day()) + QLatin1Char(' ') + QString::fromUtf8(kRussian[index]);
  }
  return QString::fromLatin1(kEnglish[index]) + QLatin1Char(' ') + QString::number(date.day());
}

// Session timestamps are milliseconds since the epoch. Reading them in UTC shows the same hour on
// every machine, whatever its local zone.
QDateTime utcTime(qint64 millisSinceEpoch) {
  return QDateTime::fromMSecsSinceEpoch(millisSinceEpoch, QTimeZone::utc());
}

}  // namespace

// An identifier that matches no case falls through unchanged, so an unknown method still shows its
// raw id rather than an empty cell.
QString diagnosticsMethodLabel(const AppLocalizations& strings, const QString& method) {
  if (method == QLatin1String("vless_reality")) return QStringLiteral("VLESS+Reality");
  if (method == QLatin1String("direct")) return strings.diagnosticsMethodDirect();
  // The engine method "xhttp" and the test's "vless" row read as the protocols' own names.
  if (method == QLatin1String("xhttp")) return methodName(method);
  if (method == QLatin1String("vless")) return QStringLiteral("VLESS");
  return method;
}

// Worked values: 45 gives durationSeconds(45), 125 gives durationMinutes(2, 5), and 3900 gives
// durationHours(1, 5). Once the value reaches an hour, the leftover seconds are dropped.
QString diagnosticsDuration(const AppLocalizations& strings, qint64 seconds) {
  if (seconds < 60) return strings.durationSeconds(seconds);
  if (seconds < 3600) return strings.durationMinutes(seconds / 60, seconds % 60);
  return strings.durationHours(seconds / 3600, (seconds % 3600) / 60);
}

QString diagnosticsReport(const VpnState& vpnState, const AppLocalizations& strings,
                          const DiagnosticsReportInputs& inputs) {
  // The lambda appends a line feed after each value, including the empty values used as blank
  // separator lines.
  QString text;
  const auto line = [&text](const QString& value) { text += value + QLatin1Char('\n'); };
  line(QStringLiteral("Kivo B2B Diagnostics Report"));
  line(QString(24, QLatin1Char('=')));
  // The header time and each session's time both go through SessionDiagnostics::formatTimestamp,
  // so they read in the same format.
  line(QStringLiteral("Time: ") + SessionDiagnostics::formatTimestamp(inputs.nowMs));
  line(QStringLiteral("Status: ") + vpnState.status());
  line(QStringLiteral("Server: ") + vpnState.selectedServer().name);
  line(QStringLiteral("Method: ") + vpnState.method());
  // The value as the model holds it ("wifi"); the screen shows its display name.
  line(QStringLiteral("Network: ") + vpnState.networkType());
  line(QStringLiteral("Bypass: ") + vpnState.bypassMethod());
  // The test block appears only after a run has finished. QMap iterates in key order, so the
  // methods are listed sorted by key, not in the order they were tested.
  if (inputs.results) {
    line(QString());
    line(QStringLiteral("Connectivity Tests:"));
    for (auto it = inputs.results->cbegin(); it != inputs.results->cend(); ++it) {
      const MethodTestResult& result = it.value();
      // A pass reads like "OK 42ms". A failure with no error text reads "FAIL null".
      const QString outcome =
          result.success
              ? QStringLiteral("OK ") + QString::number(result.latencyMs) + QStringLiteral("ms")
              : QStringLiteral("FAIL ") + result.error.value_or(QStringLiteral("null"));
      line(QStringLiteral("  ") + it.key() + QStringLiteral(": ") + outcome);
    }
  }
  line(QString());
  line(QStringLiteral("Recent Sessions:"));
  // This uses the same cap as the on-screen list (kHistoryShown, 5), so the report lists the same
  // sessions as the page, taken from the front of the list.
  const qsizetype shown =
      std::min<qsizetype>(inputs.history.size(), DiagnosticsScreen::kHistoryShown);
  for (qsizetype i = 0; i < shown; ++i) {
    const SessionDiagnostics& session = inputs.history[i];
    line(QStringLiteral("  ") + SessionDiagnostics::formatTimestamp(session.timestamp) +
         QLatin1Char(' ') + session.method + QLatin1Char(' ') + session.server + QLatin1Char(' ') +
         QString::number(session.connectTimeMs) + QStringLiteral("ms ") +
         diagnosticsDuration(strings, session.sessionDurationS));
  }
  return text;
}

// The widget tree is built once here. Labels start empty and get their text from refresh(), which
// the model listener runs again on every change.
DiagnosticsScreen::DiagnosticsScreen(VpnState& vpnState, Scheduler& scheduler,
                                     std::shared_ptr<SubscriptionService> subscriptions,
                                     QWidget* parent)
    : Page(QString(), parent),
      vpnState(vpnState),
      _scheduler(&scheduler),
      _subscriptions(std::move(subscriptions)) {
  setObjectName(QStringLiteral("diagnostics-screen"));
  QVBoxLayout* column = this->column();

  // Adds a header label with the given gap above it and a fixed 12 px gap below it.
  const auto sectionHeader = [column](int gapBefore) {
    if (gapBefore > 0) column->addSpacing(gapBefore);
    QLabel* header = plainLabel(QString(), QStringLiteral("section-header"));
    column->addWidget(header);
    column->addSpacing(12);
    return header;
  };

  // Current session.
  _sessionHeader = sectionHeader(0);
  auto* session = new Card;
  session->setObjectName(QStringLiteral("diagnostics-session-card"));
  // Adds one label/value pair and hands both widgets back through the out pointers so that
  // refresh() can set them. The value gets stretch 1, so it takes the free width and sits
  // right-aligned.
  const auto infoRow = [](QVBoxLayout* into, const char* key, QLabel** label, QLabel** value) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 4, 0, 4);
    row->setSpacing(12);
    *label = styledLabel(QString(), Theme::kGrey400, 14);
    // Values such as the server's name can be longer than the row: they end in an ellipsis.
    *value = new ElidedLabel;
    (*value)->setStyleSheet(
        QStringLiteral("color: %1; font-size: 14px;").arg(Theme::css(Theme::kTextSecondary)));
    (*value)->setObjectName(QString::fromLatin1(key));
    (*value)->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(*label);
    row->addWidget(*value, 1);
    into->addLayout(row);
  };
  infoRow(session->body(), "diagnostics-network", &_networkLabel, &_network);
  infoRow(session->body(), "diagnostics-method", &_methodLabel, &_method);
  infoRow(session->body(), "diagnostics-server", &_serverLabel, &_server);
  // Connect time, duration, upload and download share one container, so refresh() can hide all
  // four at once while disconnected. Network, method and server stay visible.
  _connectedRows = new QWidget;
  auto* connectedLayout = new QVBoxLayout(_connectedRows);
  connectedLayout->setContentsMargins(0, 0, 0, 0);
  connectedLayout->setSpacing(0);
  infoRow(connectedLayout, "diagnostics-connect-time", &_connectTimeLabel, &_connectTime);
  infoRow(connectedLayout, "diagnostics-duration", &_durationLabel, &_duration);
  infoRow(connectedLayout, "diagnostics-upload", &_uploadLabel, &_upload);
  infoRow(connectedLayout, "diagnostics-download", &_downloadLabel, &_download);
  session->body()->addWidget(_connectedRows);
  // This label shows in place of the container above; refresh() keeps exactly one of the two
  // visible.
  _notConnected = styledLabel(QString(), Theme::kGrey500, 14);
  _notConnected->setObjectName(QStringLiteral("diagnostics-not-connected"));
  _notConnected->setContentsMargins(0, 8, 0, 8);
  session->body()->addWidget(_notConnected);
  column->addWidget(session);

  // Debug logging.
  _debugHeader = sectionHeader(28);
  auto* debug = new Card;
  debug->body()->setContentsMargins(16, 8, 16, 8);
  auto* debugRow = new QHBoxLayout;
  auto* debugText = new QVBoxLayout;
  _debugTitle = styledLabel(QString(), Theme::kWhite, 15);
  _debugSubtitle = styledLabel(QString(), Theme::kGrey500, 12);
  _debugSubtitle->setWordWrap(true);
  debugText->addWidget(_debugTitle);
  debugText->addWidget(_debugSubtitle);
  debugRow->addLayout(debugText, 1);
  _debugSwitch = new ToggleSwitch;
  _debugSwitch->setObjectName(QStringLiteral("diagnostics-debug-switch"));
  _debugSwitch->setActiveColor(Theme::kDeepGreen);
  // The switch only forwards the new value to the model. Its checked state is set from
  // vpnState.debugLogging() whenever refresh() runs, so the model decides what it shows.
  QObject::connect(_debugSwitch, &QAbstractButton::clicked, this,
                   guarded([this](bool on) { detach(this->vpnState.setDebugLogging(on)); }));
  debugRow->addWidget(_debugSwitch, 0, Qt::AlignVCenter);
  debug->body()->addLayout(debugRow);
  column->addWidget(debug);

  // Connectivity test.
  _testsHeader = sectionHeader(28);
  // Its face is a row: the play icon (a small spinner while testing) and the caption.
  _testButton = new RowButton;
  _testButton->setObjectName(QStringLiteral("diagnostics-test-button"));
  _testButton->setCursor(Qt::PointingHandCursor);
  // The 2 px transparent border keeps room for the focus ring, so the button does not change size
  // when focused. The disabled colour shows during a run, because refresh() disables the button
  // while _testing is set.
  _testButton->setStyleSheet(
      QStringLiteral("QPushButton#diagnostics-test-button { background-color: %1; "
                     "border: 2px solid transparent; background-clip: padding; "
                     "border-radius: 12px; }\n"
                     "QPushButton#diagnostics-test-button:hover, "
                     "QPushButton#diagnostics-test-button:focus { background-color: %3; }\n"
                     "QPushButton#diagnostics-test-button:focus { border-color: %4; }\n"
                     "QPushButton#diagnostics-test-button:disabled { background-color: %2; }")
          .arg(Theme::css(Theme::kDeepGreen), Theme::css(QColor(0x23, 0x86, 0x36, 97)),
               Theme::css(Theme::kDeepGreen.lighter(125)), Theme::kFocusRingOnFill.name()));
  // The layout is placed directly on the button, so its child widgets draw over the button's face.
  auto* testRow = new QHBoxLayout(_testButton);
  testRow->setContentsMargins(16, 14, 16, 14);
  testRow->setSpacing(8);
  testRow->addStretch(1);
  _testIcon = new QLabel;
  _testIcon->setObjectName(QStringLiteral("diagnostics-test-icon"));
  _testIcon->setPixmap(screenPixmap(ScreenIcon::PlayArrow, Theme::kWhite, 18));
  _testIcon->setFixedSize(18, 18);
  testRow->addWidget(_testIcon, 0, Qt::AlignVCenter);
  // The icon and the spinner both sit in the row; refresh() shows only one of them, depending on
  // _testing.
  _testSpinner = new Spinner(nullptr, *_scheduler);
  _testSpinner->setObjectName(QStringLiteral("diagnostics-test-progress"));
  _testSpinner->setDiameter(16);
  _testSpinner->setStrokeWidth(2);
  _testSpinner->setColor(Theme::kWhite);
  _testSpinner->setFixedSize(16, 16);
  testRow->addWidget(_testSpinner, 0, Qt::AlignVCenter);
  _testText = styledLabel(QString(), Theme::kWhite, 14);
  _testText->setObjectName(QStringLiteral("diagnostics-test-text"));
  testRow->addWidget(_testText, 0, Qt::AlignVCenter);
  testRow->addStretch(1);
  // These child widgets ignore the mouse, so presses fall through to the button beneath. Without
  // this, a click on the icon or the caption would not emit clicked.
  for (QWidget* part : {static_cast<QWidget*>(_testIcon), static_cast<QWidget*>(_testSpinner),
                        static_cast<QWidget*>(_testText)}) {
    part->setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  // The click hands the task from runTests() to detach rather than awaiting it. runTests() returns
  // at once if a run is already going.
  QObject::connect(_testButton, &QPushButton::clicked, this,
                   guarded([this] { detach(runTests()); }));
  column->addWidget(_testButton);
  // This stays empty until a run finishes, and rebuildResults() refills it each time.
  _resultRows = new QVBoxLayout;
  _resultRows->setContentsMargins(0, 0, 0, 0);
  _resultRows->setSpacing(6);
  column->addLayout(_resultRows);

  // History.
  _historyHeader = sectionHeader(28);
  _historyRows = new QVBoxLayout;
  _historyRows->setContentsMargins(0, 0, 0, 0);
  _historyRows->setSpacing(6);
  column->addLayout(_historyRows);

  column->addSpacing(24);
  _copyButton = new QPushButton;
  _copyButton->setObjectName(QStringLiteral("diagnostics-copy-report"));
  _copyButton->setCursor(Qt::PointingHandCursor);
  // White at 54 % on a faint outline, with the copy icon in the same colour.
  const QColor copyColor(255, 255, 255, 138);
  _copyButton->setIcon(screenIcon(ScreenIcon::Copy, copyColor, 16));
  _copyButton->setIconSize(QSize(16, 16));
  // The padding and border are balanced so the focused button keeps its size: normally 1 px border
  // plus 14 px padding makes 15 px, and focused 2 px plus 13 px also makes 15 px.
  _copyButton->setStyleSheet(
      QStringLiteral("QPushButton#diagnostics-copy-report { color: %1; background-color: "
                     "transparent; border: 1px solid %2; border-radius: 12px; padding: 14px 1px; "
                     "font-weight: 400; }\n"
                     "QPushButton#diagnostics-copy-report:hover, "
                     "QPushButton#diagnostics-copy-report:focus { background-color: %3; }\n"
                     // The ring follows the button's rounded edge; the padding gives way.
                     "QPushButton#diagnostics-copy-report:focus { border: 2px solid %4; "
                     "padding: 13px 0px; }")
          .arg(Theme::css(copyColor), Theme::css(Theme::kCardBorder),
               Theme::css(QColor(255, 255, 255, 10)), Theme::kFocusRing.name()));
  QObject::connect(_copyButton, &QPushButton::clicked, this,
                   guarded([this] { detach(copyReport()); }));
  column->addWidget(_copyButton);
  column->addStretch(1);

  // The model delivers traffic figures only while someone shows them.
  vpnState.setDiagnosticsVisible(true);
  // The listener id is kept so the destructor can remove it. Each model change runs refresh()
  // again.
  _listener = vpnState.addListener(guarded([this] { refresh(); }));
  // Initial fill: the texts, an empty results area (no run yet), and the history's empty card,
  // which stays until _loadHistory() has read the stored sessions.
  refresh();
  rebuildResults();
  rebuildHistory();
  detach(_loadHistory());
}

// The flag is cleared first, so any coroutine still suspended in runTests() or _loadHistory()
// finds the screen gone when it resumes and returns before touching members. Then the tick stops,
// the listener is removed, and the constructor's setDiagnosticsVisible(true) is undone.
DiagnosticsScreen::~DiagnosticsScreen() {
  *_alive = false;
  _sessionTick.cancel();
  vpnState.removeListener(_listener);
  vpnState.setDiagnosticsVisible(false);
}

// Brings the texts up to date and starts the one-second tick unless one is already active, so
// repeated show events never stack timers.
void DiagnosticsScreen::showEvent(QShowEvent* event) {
  Page::showEvent(event);
  refresh();
  if (!_sessionTick.isActive()) {
    // Each tick updates only the duration label; the other values change through the model
    // listener.
    _sessionTick =
        _scheduler->every(1000, guarded([this] {
                            _duration->setText(diagnosticsDuration(
                                appStrings(vpnState), vpnState.diagnostics()->sessionDurationS()));
                          }));
  }
}

void DiagnosticsScreen::hideEvent(QHideEvent* event) {
  // Nothing ticks for a screen nobody sees (another page on top, the window hidden).
  _sessionTick.cancel();
  Page::hideEvent(event);
}

// Uses the results and history as they stand right now. While a run is in progress there is no
// test section, because runTests() clears _results when it starts.
QString DiagnosticsScreen::report() const {
  DiagnosticsReportInputs inputs;
  inputs.nowMs = _scheduler->now();
  inputs.results = _results;
  inputs.history = _history;
  return diagnosticsReport(vpnState, appStrings(vpnState), inputs);
}

// A copy of the alive flag is taken before suspending, because the screen may be destroyed while
// the read is pending.
QCoro::Task<void> DiagnosticsScreen::_loadHistory() {
  auto alive = _alive;
  // A history that cannot be read is left to the process-wide handler; the list stays empty.
  QCoro::Task<QList<SessionDiagnostics>> reading = vpnState.diagnostics()->getHistory();
  QList<SessionDiagnostics> history = co_await reading;
  if (!*alive) co_return;
  _history = std::move(history);
  rebuildHistory();
}

// Finds the selected server's outbound by its tag (the server id) in the fetched subscription
// config and returns its "server" field. The first outbound whose tag matches decides the result.
// Throws if that outbound's server is missing or empty, if no tag matches, or if there is no
// outbounds array.
QCoro::Task<QString> DiagnosticsScreen::_resolveSelectedExitHost() {
  // When no service was injected, a new one is made for this call only.
  std::shared_ptr<SubscriptionService> service =
      _subscriptions ? _subscriptions : std::make_shared<SubscriptionService>();
  // The id and name are read before the fetch, so the lookup uses the server that was selected
  // when the test started, even if the selection changes during the await.
  const QString serverId = vpnState.selectedServerId();
  const QString serverName = vpnState.selectedServer().name;
  QCoro::Task<nlohmann::ordered_json> fetching = service->fetchConfig(vpnState.subscriptionUrl());
  const nlohmann::ordered_json document = co_await fetching;
  const QString failure = QStringLiteral("Could not resolve exit host for ") + serverName;
  if (document.is_object() && document.contains("outbounds") && document["outbounds"].is_array()) {
    const std::string tag = serverId.toStdString();
    for (const auto& outbound : document["outbounds"]) {
      if (!outbound.is_object()) continue;
      const auto tagIt = outbound.find("tag");
      if (tagIt == outbound.end() || !tagIt->is_string() || tagIt->get<std::string>() != tag) {
        continue;
      }
      const auto server = outbound.find("server");
      if (server != outbound.end() && server->is_string() && !server->get<std::string>().empty()) {
        co_return QString::fromStdString(server->get<std::string>());
      }
      throw Exception(failure);
    }
  }
  throw Exception(failure);
}

// Clears the old results and redraws before the first await, so the spinner shows and the previous
// rows disappear at once.
QCoro::Task<void> DiagnosticsScreen::runTests() {
  auto alive = _alive;
  // The _testing flag is the guard against overlapping runs, and it covers direct calls too, not
  // only button clicks.
  if (_testing) co_return;
  _testing = true;
  _results.reset();
  refresh();
  rebuildResults();

  QMap<QString, MethodTestResult> results;
  std::exception_ptr failure;
  // Any failure while resolving or testing is caught and stored. It is handled after the try block
  // because co_await is not allowed inside a catch handler.
  try {
    QCoro::Task<QString> resolving = _resolveSelectedExitHost();
    const QString host = co_await resolving;
    // If the screen was destroyed during the fetch, the method test never starts.
    if (!*alive) co_return;
    QCoro::Task<QMap<QString, MethodTestResult>> testing =
        vpnState.diagnostics()->testAllMethods(host);
    results = co_await testing;
  } catch (...) {
    failure = std::current_exception();
  }
  // A failure is sent to telemetry and then shown as a single failed "vless" row carrying the
  // error text, so the list explains the failure instead of staying empty.
  if (failure) {
    QCoro::Task<void> capturing = TelemetryService::instance().captureException(
        failure, QStringLiteral("diagnostics_test_failed"));
    co_await capturing;
    MethodTestResult failed;
    failed.method = QStringLiteral("vless");
    failed.success = false;
    failed.latencyMs = -1;
    failed.error = errorText(failure);
    results.insert(QStringLiteral("vless"), failed);
  }
  // Checked again because the screen may have gone during the test or the telemetry await. Members
  // are written only after this check.
  if (!*alive) co_return;
  _results = std::move(results);
  _testing = false;
  refresh();
  rebuildResults();
}

// Writes the report to the clipboard at once, then shows a snack bar confirming the copy.
QCoro::Task<void> DiagnosticsScreen::copyReport() {
  auto alive = _alive;
  QGuiApplication::clipboard()->setText(report());
  if (!*alive) co_return;
  SnackBar::show(this, appStrings(vpnState).diagnosticsCopied(), *_scheduler);
}

// Sets every text and visibility again from the model and the interface strings. Running it twice
// gives the same result, which is why it can run on each model notification.
void DiagnosticsScreen::refresh() {
  const AppLocalizations& strings = appStrings(vpnState);
  appBar()->setTitle(strings.diagnosticsTitle());
  _sessionHeader->setText(strings.diagnosticsCurrentSession());
  _debugHeader->setText(strings.diagnosticsDebug());
  _testsHeader->setText(strings.diagnosticsConnectivityTests());
  _historyHeader->setText(strings.diagnosticsSessionHistory());

  _networkLabel->setText(strings.diagnosticsNetwork());
  _methodLabel->setText(strings.diagnosticsMethod());
  _serverLabel->setText(strings.diagnosticsServer());
  _connectTimeLabel->setText(strings.diagnosticsConnectTime());
  _durationLabel->setText(strings.diagnosticsDuration());
  _uploadLabel->setText(strings.diagnosticsUpload());
  _downloadLabel->setText(strings.diagnosticsDownload());
  _notConnected->setText(strings.diagnosticsNotConnected());

  const bool connected = vpnState.isConnected();
  _network->setText(networkName(strings, vpnState.networkType()));
  _method->setText(diagnosticsMethodLabel(strings, vpnState.method()));
  const Server selected = vpnState.selectedServer();
  _server->setText(
      serverName(strings, ServerNames{selected.name, selected.nameRu, selected.country}));
  // A negative connect time shows as "--".
  _connectTime->setText(latencyOrDashes(strings, vpnState.diagnostics()->connectTimeMs()));
  _duration->setText(diagnosticsDuration(strings, vpnState.diagnostics()->sessionDurationS()));
  _upload->setText(speedText(strings, vpnState.upSpeed()));
  _download->setText(speedText(strings, vpnState.downSpeed()));
  _connectedRows->setVisible(connected);
  _notConnected->setVisible(!connected);

  _debugTitle->setText(strings.diagnosticsDebugLogging());
  _debugSubtitle->setText(strings.diagnosticsDebugLoggingSubtitle());
  _debugSwitch->setChecked(vpnState.debugLogging());

  // The button stays disabled for the whole run. Its accessible name follows the caption, so
  // assistive tools also announce the testing state.
  setEnabledKeepingFocus(_testButton, !_testing);
  _testText->setText(_testing ? strings.diagnosticsTesting() : strings.diagnosticsTestConnection());
  _testButton->setAccessibleName(_testText->text());
  _testIcon->setVisible(!_testing);
  _testSpinner->setVisible(_testing);
  _copyButton->setText(strings.diagnosticsCopyLog());
}

// Empties the layout completely, spacing included, by taking item 0 until none is left. Each old
// row is hidden at once and freed later. With no results the area stays empty.
void DiagnosticsScreen::rebuildResults() {
  while (QLayoutItem* item = _resultRows->takeAt(0)) {
    if (QWidget* row = item->widget()) {
      row->hide();
      row->deleteLater();
    }
    delete item;
  }
  if (!_results) return;
  const AppLocalizations& strings = appStrings(vpnState);
  _resultRows->addSpacing(12);
  // Builds one row per result, in key order. A failed result that has an error text gets a second,
  // shortened line under its row.
  for (auto it = _results->cbegin(); it != _results->cend(); ++it) {
    const MethodTestResult& result = it.value();
    QFrame* row = listRow(QStringLiteral("diagnostics-result-") + it.key());
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(16, 12, 16, 12);
    layout->setSpacing(12);
    auto* mark = new QLabel;
    mark->setObjectName(QStringLiteral("diagnostics-result-mark"));
    mark->setPixmap(screenPixmap(result.success ? ScreenIcon::CheckCircle : ScreenIcon::Cancel,
                                 result.success ? Theme::kGood : Theme::kError, 18));
    mark->setFixedSize(18, 18);
    layout->addWidget(mark, 0, Qt::AlignVCenter);
    layout->addWidget(styledLabel(diagnosticsMethodLabel(strings, it.key()), Theme::kWhite, 15), 1);
    QLabel* value = result.success
                        ? styledLabel(strings.latency(result.latencyMs), Theme::kGood, 14)
                        : styledLabel(strings.diagnosticsTestFailed(), Theme::kError, 14);
    value->setObjectName(QStringLiteral("diagnostics-result-value"));
    layout->addWidget(value);
    _resultRows->addWidget(row);
    if (!result.success && result.error) {
      // Why, in one line cut to the width (the whole text is its tool tip and in the report).
      auto* reason = new ElidedLabel(failureReason(*result.error));
      reason->setObjectName(QStringLiteral("diagnostics-result-reason"));
      reason->setStyleSheet(
          QStringLiteral("color: %1; font-size: 12.5px;").arg(Theme::css(Theme::kGrey400)));
      reason->setContentsMargins(16, 0, 16, 0);
      _resultRows->addWidget(reason);
    }
  }
}

// A session's server by its name in the catalog, in the interface's language; a server the
// catalog no longer lists by its id.
QString DiagnosticsScreen::historyServerName(const AppLocalizations& strings,
                                             const QString& serverId) const {
  // Only the servers selectable for the current method are searched. A session on any other server
  // falls back to locationName with the raw id.
  for (const Server& server : vpnState.selectableServersForCurrentMethod()) {
    if (server.id == serverId) {
      return serverName(strings, ServerNames{server.name, server.nameRu, server.country});
    }
  }
  return locationName(strings, serverId);
}

// Clears the list the same way as rebuildResults(). It then adds either a single empty-state card
// or one row per session, at most kHistoryShown rows.
void DiagnosticsScreen::rebuildHistory() {
  while (QLayoutItem* item = _historyRows->takeAt(0)) {
    if (QWidget* row = item->widget()) {
      // Out of sight at once: until it is freed it would sit at the top of the page.
      row->hide();
      row->deleteLater();
    }
    delete item;
  }
  const AppLocalizations& strings = appStrings(vpnState);
  if (_history.isEmpty()) {
    auto* empty = new Card;
    QLabel* text = styledLabel(strings.diagnosticsNoHistory(), Theme::kGrey500, 14);
    text->setObjectName(QStringLiteral("diagnostics-history-empty"));
    text->setAlignment(Qt::AlignCenter);
    empty->body()->addWidget(text);
    _historyRows->addWidget(empty);
    return;
  }
  const qsizetype shown = std::min<qsizetype>(_history.size(), kHistoryShown);
  for (qsizetype i = 0; i < shown; ++i) {
    const SessionDiagnostics& session = _history[i];
    // The key uses the position in the list, so keys run from "diagnostics-history-0" to at most
    // "diagnostics-history-4".
    QFrame* row = listRow(QStringLiteral("diagnostics-history-") + QString::number(i));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(16, 12, 16, 12);
    layout->setSpacing(12);
    // Worked value: 5 January at 09:05 UTC reads "Jan 5" with "9:05" on the next line. The hour is
    // not padded, while the minute is always two digits.
    const QDateTime at = utcTime(session.timestamp);
    QLabel* when =
        styledLabel(shortMonthDay(strings, at.date()) + QLatin1Char('\n') +
                        QString::number(at.time().hour()) + QLatin1Char(':') +
                        QStringLiteral("%1").arg(at.time().minute(), 2, 10, QLatin1Char('0')),
                    Theme::kGrey500, 11);
    when->setObjectName(QStringLiteral("diagnostics-history-time"));
    // A fixed width keeps the method column lined up across rows.
    when->setFixedWidth(48);
    layout->addWidget(when);
    auto* middle = new QVBoxLayout;
    middle->addWidget(
        styledLabel(diagnosticsMethodLabel(strings, session.method), Theme::kWhite, 14));
    // The server and network share one eliding line, so long names end in an ellipsis instead of
    // widening the row.
    auto* where =
        new ElidedLabel(historyServerName(strings, session.server) + QStringLiteral(" / ") +
                        networkName(strings, session.networkType));
    where->setStyleSheet(
        QStringLiteral("color: %1; font-size: 12px;").arg(Theme::css(Theme::kGrey500)));
    middle->addWidget(where);
    layout->addLayout(middle, 1);
    auto* right = new QVBoxLayout;
    QLabel* connect =
        styledLabel(latencyOrDashes(strings, session.connectTimeMs), Theme::kTextSecondary, 13);
    connect->setAlignment(Qt::AlignRight);
    QLabel* duration =
        styledLabel(diagnosticsDuration(strings, session.sessionDurationS), Theme::kGrey500, 12);
    duration->setAlignment(Qt::AlignRight);
    right->addWidget(connect);
    right->addWidget(duration);
    layout->addLayout(right);
    _historyRows->addWidget(row);
  }
}

}  // namespace kivo
