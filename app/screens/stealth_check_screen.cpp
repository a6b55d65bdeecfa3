/*
 * Runs the privacy check and shows its outcome. When connected, the screen shows a run button, a
 * time-zone card and a DNS card. When not connected, it shows a prompt to connect first. A WebRTC
 * advice card is shown in both cases. The constructor subscribes `refresh` to VpnState and starts
 * one check if the tunnel is already up. `_run` asks the shared StealthCheckService, logs
 * telemetry, stores `_result` and clears `_running`. `refresh` snapshots what the screen depends
 * on (connected, running, result, locale) and rebuilds the whole body only when that snapshot
 * differs from the last one shown.
 */
#include "app/screens/stealth_check_screen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimeZone>
#include <QVBoxLayout>
#include <exception>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/l10n/app_localizations.h"
#include "app/screens/screen_icons.h"
#include "app/services/telemetry/telemetry_service.h"
#include "app/state/tunnel_status_code.h"
#include "app/state/vpn_state.h"
#include "app/widgets/card.h"
#include "app/widgets/icons.h"
#include "app/widgets/labels.h"
#include "app/widgets/spinner.h"
#include "app/widgets/theme.h"
#include "engine/async/tasks.h"

namespace kivo {

namespace {

QString textStyle(const QColor& color, qreal pixelSize, int weight) {
  return QStringLiteral("color: %1; font-size: %2px; font-weight: %3;")
      .arg(Theme::css(color), QString::number(pixelSize), QString::number(weight));
}

// Wrapped text; addresses and zone names from the services can be longer than a line and are
// broken inside where they must.
QLabel* styledLabel(const QString& text, const QColor& color, qreal pixelSize, int weight = 400) {
  QLabel* label = new WrappingLabel(text);
  label->setStyleSheet(textStyle(color, pixelSize, weight));
  return label;
}

// One line of the screen's own words.
QLabel* lineLabel(const QString& text, const QColor& color, qreal pixelSize, int weight = 400) {
  QLabel* label = plainLabel(text);
  label->setStyleSheet(textStyle(color, pixelSize, weight));
  return label;
}

// Fixes the label to a size×size square, so the layout gives the icon exactly that room whatever
// the row's height.
QLabel* pixmapLabel(const QPixmap& pixmap, int size) {
  auto* label = new QLabel;
  label->setPixmap(pixmap);
  label->setFixedSize(size, size);
  return label;
}

QLabel* sectionHeader(const QString& text) {
  return plainLabel(text, QStringLiteral("section-header"));
}

// The plain card surface of the settings screen, keyed `key`, inset 16 px.
Card* surfaceCard(const QString& key) {
  auto* card = new Card;
  card->setObjectName(key);
  // Zero spacing means every gap inside the card comes only from the callers' explicit addSpacing
  // calls.
  card->body()->setSpacing(0);
  return card;
}

// The grey 13 px line used by both cards for the placeholder, failure and unavailable texts; the
// object name lets them be found.
QLabel* mutedLine(const QString& text) {
  QLabel* label = styledLabel(text, Theme::kGrey500, 13);
  label->setObjectName(QStringLiteral("stealth-muted"));
  return label;
}

// `good` picks both the colour and the object name, so a verdict's meaning can be read from
// either.
QLabel* verdictLine(const QString& text, bool good) {
  QLabel* label = styledLabel(text, good ? Theme::kGood : Theme::kError, 13, 600);
  label->setObjectName(good ? QStringLiteral("stealth-verdict-good")
                            : QStringLiteral("stealth-verdict-bad"));
  return label;
}

// A label on the left, the value (keyed `key`) right-aligned on the right.
QWidget* infoRow(const QString& label, const QString& value, const QString& key) {
  // The value gets stretch 1 and the name 0, so the name keeps its natural width and a long value
  // takes the rest and wraps, right-aligned.
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 3, 0, 3);
  layout->setSpacing(12);
  QLabel* name = lineLabel(label, Theme::kGrey400, 13);
  QLabel* shown = styledLabel(value, Theme::kTextSecondary, 13);
  shown->setObjectName(key);
  shown->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  layout->addWidget(name, 0, Qt::AlignVCenter);
  layout->addWidget(shown, 1, Qt::AlignVCenter);
  return row;
}

// The frame of the time-zone and DNS cards: a border in red when `ok` is false, a header with the
// icon, the title and the verdict mark, then the body.
QFrame* statusCard(const QString& key, const QString& title, const QPixmap& icon,
                   std::optional<bool> ok, QWidget* body) {
  auto* card = new QFrame;
  card->setObjectName(key);
  // A three-way property: "true", "false", or an empty string when there is no verdict yet.
  card->setProperty("ok",
                    ok ? (*ok ? QStringLiteral("true") : QStringLiteral("false")) : QString());
  QColor border = Theme::kCardBorder;
  // Comparing the optional with false only holds when it has a value, so a card with no verdict
  // keeps the normal border instead of turning red.
  if (ok == false) {
    border = Theme::kError;
    border.setAlphaF(0.4f);
  }
  // The selector names this frame by its object name because QLabel is itself a QFrame; an
  // unqualified QFrame rule would also draw the border around every label inside.
  card->setStyleSheet(
      QStringLiteral(
          "QFrame#%1 { background-color: %2; border: 1px solid %3; border-radius: %4px; }")
          .arg(key, Theme::kCard.name(), Theme::css(border), QString::number(Theme::kCardRadius)));
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(16, 16, 16, 16);
  column->setSpacing(0);
  auto* header = new QHBoxLayout;
  header->setContentsMargins(0, 0, 0, 0);
  header->setSpacing(0);
  header->addWidget(pixmapLabel(icon, 18), 0, Qt::AlignVCenter);
  header->addSpacing(8);
  header->addWidget(styledLabel(title, Theme::kWhite, 15), 1, Qt::AlignVCenter);
  // The mark appears only with a verdict; without one the header ends with the title.
  if (ok) {
    QLabel* mark = *ok ? pixmapLabel(screenPixmap(ScreenIcon::CheckCircle, Theme::kGood, 20), 20)
                       : pixmapLabel(screenPixmap(ScreenIcon::Error, Theme::kError, 20), 20);
    mark->setObjectName(*ok ? QStringLiteral("stealth-mark-ok")
                            : QStringLiteral("stealth-mark-bad"));
    header->addWidget(mark, 0, Qt::AlignVCenter);
  }
  column->addLayout(header);
  column->addSpacing(10);
  column->addWidget(body);
  return card;
}

// Returns the container and hands back its zero-margin, zero-spacing layout through `layout`,
// which must point to a writable pointer.
QWidget* vbox(QVBoxLayout** layout) {
  auto* widget = new QWidget;
  *layout = new QVBoxLayout(widget);
  (*layout)->setContentsMargins(0, 0, 0, 0);
  (*layout)->setSpacing(0);
  return widget;
}

}  // namespace

// Formats an offset in seconds; whole hours drop the minutes and leftover seconds are discarded.
// For example, -12600 gives sign '-', 3 hours and 1800/60 = 30 minutes, so "UTC-3:30". 3600 gives
// "UTC+1", and 0 gives "UTC+0".
QString _formatUtcOffset(qint64 seconds) {
  const QChar sign = seconds < 0 ? u'-' : u'+';
  const qint64 magnitude = seconds < 0 ? -seconds : seconds;
  const qint64 hours = magnitude / 3600;
  const qint64 minutes = (magnitude % 3600) / 60;
  QString text = QStringLiteral("UTC") + sign + QString::number(hours);
  if (minutes != 0) text += u':' + QStringLiteral("%1").arg(minutes, 2, 10, QLatin1Char('0'));
  return text;
}

StealthCheckScreen::StealthCheckScreen(VpnState& vpnState, Scheduler& scheduler, QWidget* parent)
    : Page(QString(), parent),
      vpnState(vpnState),
      _scheduler(&scheduler),
      _service(&StealthCheckService::shared()) {
  setObjectName(QStringLiteral("stealth-check-screen"));
  // Every VpnState notification calls refresh, which rebuilds only if something shown has changed.
  _listener = vpnState.addListener(guarded([this] { refresh(); }));
  refresh();
  // A check starts on its own only when the screen opens while connected; connecting later shows
  // the run button but starts nothing here.
  if (connected()) detach(_run());
}

// Unsubscribes so VpnState stops calling refresh on a destroyed screen.
StealthCheckScreen::~StealthCheckScreen() { vpnState.removeListener(_listener); }

bool StealthCheckScreen::connected() const { return vpnState.isConnected(); }

QCoro::Task<void> StealthCheckScreen::_run(bool forceRefresh) {
  // A second request while one check is in flight is dropped rather than queued.
  if (_running) co_return;
  _running = true;
  // Rebuilds at once so the button turns into the disabled spinner before the await.
  refresh();
  // Leaving the screen while the check runs discards its outcome.
  QPointer<StealthCheckScreen> mounted(this);
  try {
    StealthCheckService* service = _service;
    const StealthCheckResult result = co_await service->run(forceRefresh);
    nlohmann::ordered_json fields;
    // Null when the service found no exit, otherwise whether the exit's UTC offset equals the
    // device's.
    fields["tz_match"] =
        result.exit
            ? nlohmann::ordered_json(result.exit->utcOffsetSeconds == result.deviceUtcOffsetSeconds)
            : nlohmann::ordered_json(nullptr);
    fields["dns_ru"] = result.hasRuResolver();
    // An empty string stands for an unknown exit country.
    fields["exit_country"] = result.exit ? result.exit->countryCode.toStdString() : std::string();
    fields["resolvers"] = result.resolvers.size();
    detach(TelemetryService::instance().logEvent(QStringLiteral("stealth_check_run"),
                                                 std::move(fields), QStringLiteral("info")));
    // Telemetry is sent even if the screen has closed; the result is stored only while the screen
    // still exists.
    if (mounted) {
      _result = result;
      refresh();
    }
  } catch (...) {
    // The previous result stays on screen.
    const std::exception_ptr failure = std::current_exception();
    // The failure goes only to telemetry; `_result` is left as it was.
    detach(TelemetryService::instance().captureException(
        failure, QStringLiteral("stealth_check_failed"), {}, errorText(failure)));
  }
  // Reached after success and after failure alike, so the button returns to its idle state either
  // way.
  if (mounted) {
    _running = false;
    refresh();
  }
}

void StealthCheckScreen::refresh() {
  const AppLocalizations& strings = appStrings(vpnState);
  // The title is set on every call, before the early return, so a language change always reaches
  // it.
  appBar()->setTitle(strings.stealthTitle());
  Shown now;
  now.connected = connected();
  now.running = _running;
  now.result = _result;
  now.locale = strings.localeName();
  // Unchanged state, e.g. a notification about an unrelated setting, leaves the existing widgets
  // and their focus untouched.
  if (_shown && *_shown == now) return;
  _shown = now;
  // The run button is made anew with the body. When it had the keyboard, or the body held the
  // keyboard for it while a check ran, the new button takes it, or the new body holds it while
  // the new button is disabled: it does not go on to the next control.
  const QWidget* focused = window()->focusWidget();
  // Focus counts as the run button's if the button had it, or if the body itself held it in the
  // button's place during a run.
  const bool runHadFocus =
      _body && focused &&
      (focused == _body || (_body->isAncestorOf(focused) &&
                            focused->objectName() == QLatin1String("stealth-run-button")));
  if (_body) {
    // Out of the tree at once, freed later: the run button may be in the middle of its click.
    _body->hide();
    _body->setParent(nullptr);
    _body->deleteLater();
  }
  // The new body is appended to the column in the place of the old one, which has just left it.
  _body = buildBody();
  column()->addWidget(_body);
  if (runHadFocus) {
    // The body is shown before focus is given, because Qt does not give focus to a hidden widget
    // at once.
    _body->show();
    auto* run = _body->findChild<QWidget*>(QStringLiteral("stealth-run-button"));
    // While a check runs the new button is disabled, so the body holds focus until the next
    // rebuild can hand it back.
    if (run && run->isEnabled()) {
      run->setFocus(Qt::OtherFocusReason);
    } else {
      _body->setFocus(Qt::OtherFocusReason);
    }
  }
}

// The connected branch adds the run button, the time-zone card and the DNS card. The WebRTC card
// follows in both branches.
QWidget* StealthCheckScreen::buildBody() {
  const AppLocalizations& strings = appStrings(vpnState);
  QVBoxLayout* layout = nullptr;
  QWidget* body = vbox(&layout);
  if (!connected()) {
    Card* card = surfaceCard(QStringLiteral("stealth-connect-first"));
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    row->addWidget(pixmapLabel(kitPixmap(KitIcon::Lock, Theme::kGrey500, 20), 20), 0,
                   Qt::AlignVCenter);
    row->addWidget(styledLabel(strings.stealthConnectFirst(), Theme::kGrey400, 14), 1);
    card->body()->addLayout(row);
    layout->addWidget(card);
  } else {
    layout->addWidget(buildRunButton());
    layout->addSpacing(24);
    layout->addWidget(sectionHeader(strings.stealthTimezone()));
    layout->addSpacing(12);
    layout->addWidget(buildTimezoneCard());
    layout->addSpacing(24);
    layout->addWidget(sectionHeader(QStringLiteral("DNS")));
    layout->addSpacing(12);
    layout->addWidget(buildDnsCard());
    layout->addSpacing(24);
  }

  // The WebRTC advice is fixed text, independent of the check's result or the connection.
  layout->addWidget(sectionHeader(QStringLiteral("WebRTC")));
  layout->addSpacing(12);
  Card* webRtc = surfaceCard(QStringLiteral("stealth-webrtc-card"));
  auto* title = new QHBoxLayout;
  title->setSpacing(8);
  title->addWidget(pixmapLabel(screenPixmap(ScreenIcon::Info, Theme::kGrey400, 18), 18), 0,
                   Qt::AlignVCenter);
  title->addWidget(styledLabel(QStringLiteral("WebRTC"), Theme::kWhite, 15), 1);
  webRtc->body()->addLayout(title);
  webRtc->body()->addSpacing(8);
  QLabel* advice = styledLabel(strings.stealthWebRtcAdvice(), Theme::kGrey500, 12.5);
  advice->setObjectName(QStringLiteral("stealth-webrtc-advice"));
  webRtc->body()->addWidget(advice);
  layout->addWidget(webRtc);
  return body;
}

QWidget* StealthCheckScreen::buildRunButton() {
  const AppLocalizations& strings = appStrings(vpnState);
  auto* button = new QPushButton;
  button->setObjectName(QStringLiteral("stealth-run-button"));
  button->setCursor(Qt::PointingHandCursor);
  // A multi-argument arg fills placeholders by their number, not by their place in the text, so
  // the two disabled colours go to %3 and %4 and the hover and focus colours go to %5 and %6.
  button->setStyleSheet(
      QStringLiteral("QPushButton#stealth-run-button { background-color: %1; color: %2; "
                     "padding: 12px 14px; border: 2px solid transparent; "
                     "background-clip: padding; border-radius: 12px; "
                     "font-size: 14px; }\n"
                     "QPushButton#stealth-run-button:hover, QPushButton#stealth-run-button:focus "
                     "{ background-color: %5; }\n"
                     "QPushButton#stealth-run-button:focus { border-color: %6; }\n"
                     "QPushButton#stealth-run-button:disabled { background-color: %3; color: %4; }")
          .arg(Theme::kDeepGreen.name(), Theme::kWhite.name(),
               Theme::css(QColor(0x23, 0x86, 0x36, 97)), Theme::css(QColor(255, 255, 255, 97)),
               Theme::kDeepGreen.lighter(125).name(), Theme::kFocusRingOnFill.name()));
  auto* row = new QHBoxLayout(button);
  row->setContentsMargins(16, 14, 16, 14);
  row->setSpacing(8);
  row->addStretch(1);
  QLabel* text = nullptr;
  // A running button is disabled and has no click handler, so it cannot start a check; only the
  // idle button is connected.
  if (_running) {
    button->setEnabled(false);
    auto* spinner = new Spinner(nullptr, *_scheduler);
    spinner->setObjectName(QStringLiteral("stealth-run-progress"));
    spinner->setDiameter(16);
    spinner->setStrokeWidth(2);
    spinner->setColor(Theme::kWhite);
    spinner->setFixedSize(16, 16);
    row->addWidget(spinner, 0, Qt::AlignVCenter);
    text = lineLabel(strings.stealthChecking(), Theme::kWhite, 14);
  } else {
    row->addWidget(pixmapLabel(screenPixmap(ScreenIcon::EyeOff, Theme::kWhite, 18), 18), 0,
                   Qt::AlignVCenter);
    text = lineLabel(strings.stealthRunCheck(), Theme::kWhite, 14);
    // A click forces a fresh check; the automatic one on opening uses `_run`'s default.
    connect(button, &QPushButton::clicked, this, guarded([this] { detach(_run(true)); }));
  }
  text->setObjectName(QStringLiteral("stealth-run-text"));
  // The text ignores the mouse so that presses over it land on the button.
  text->setAttribute(Qt::WA_TransparentForMouseEvents);
  row->addWidget(text, 0, Qt::AlignVCenter);
  row->addStretch(1);
  // The button's height follows its content, which the layout inside it does not report.
  button->setMinimumHeight(row->sizeHint().height());
  return button;
}

// Three cases: no result yet gives the checking text and no verdict; an exit error or a missing
// exit gives the failure text and a red card; otherwise the offsets are compared.
QWidget* StealthCheckScreen::buildTimezoneCard() {
  const AppLocalizations& strings = appStrings(vpnState);
  QVBoxLayout* layout = nullptr;
  QWidget* body = vbox(&layout);
  std::optional<bool> ok;
  if (!_result) {
    layout->addWidget(mutedLine(strings.stealthChecking()));
  } else if (_result->exitError || !_result->exit) {
    ok = false;
    layout->addWidget(mutedLine(strings.stealthCheckFailed()));
  } else {
    const StealthExitInfo& exit = *_result->exit;
    const qint64 device = _result->deviceUtcOffsetSeconds;
    // Only offsets are compared, so an exit at +10800 and a device at +10800 match even when their
    // zone names differ.
    ok = exit.utcOffsetSeconds == device;
    // The device line joins the system zone ID with its formatted offset, e.g. "Europe/Berlin
    // (UTC+1)".
    const QString deviceText = QString::fromUtf8(QTimeZone::systemTimeZoneId()) +
                               QStringLiteral(" (") + _formatUtcOffset(device) + u')';
    layout->addWidget(infoRow(strings.stealthExitIp(), exit.ip, QStringLiteral("stealth-exit-ip")));
    layout->addWidget(infoRow(strings.stealthExitRegion(), exit.countryCode,
                              QStringLiteral("stealth-exit-region")));
    layout->addWidget(infoRow(strings.stealthDeviceTimezone(), deviceText,
                              QStringLiteral("stealth-device-timezone")));
    layout->addSpacing(10);
    if (*ok) {
      layout->addWidget(verdictLine(strings.stealthTimezoneMatch(), true));
    } else {
      const QString exitText =
          exit.timezoneId + QStringLiteral(" (") + _formatUtcOffset(exit.utcOffsetSeconds) + u')';
      layout->addWidget(verdictLine(strings.stealthTzMismatch(deviceText, exitText), false));
      layout->addSpacing(8);
      QLabel* advice = styledLabel(strings.stealthTimezoneAdvice(), Theme::kGrey500, 12.5);
      advice->setObjectName(QStringLiteral("stealth-timezone-advice"));
      layout->addWidget(advice);
    }
  }
  return statusCard(QStringLiteral("stealth-timezone-card"), strings.stealthTimezone(),
                    screenPixmap(ScreenIcon::Schedule, Theme::kGrey400, 18), ok, body);
}

// Four cases: no result; the no-leak-service error, which gives no verdict; any other DNS error,
// which gives red; and the resolver list with its verdict.
QWidget* StealthCheckScreen::buildDnsCard() {
  const AppLocalizations& strings = appStrings(vpnState);
  QVBoxLayout* layout = nullptr;
  QWidget* body = vbox(&layout);
  std::optional<bool> ok;
  if (!_result) {
    layout->addWidget(mutedLine(strings.stealthChecking()));
  } else if (_result->dnsError == StealthCheckService::noDnsLeakServiceError()) {
    // Not a failure that a later try would mend: say why, without a verdict.
    layout->addWidget(mutedLine(strings.stealthDnsUnavailable()));
  } else if (_result->dnsError) {
    ok = false;
    layout->addWidget(mutedLine(strings.stealthCheckFailed()));
  } else {
    const std::optional<bool> leak = _result->dnsLeakSuspected();
    // No verdict (no exit, no resolvers, an exit in Russia) is not a clean bill.
    ok = leak ? !*leak : false;
    layout->addWidget(styledLabel(strings.stealthVisibleResolvers(), Theme::kGrey400, 13));
    layout->addSpacing(6);
    for (const StealthDnsResolver& resolver : _result->resolvers) {
      QString line = resolver.ip;
      // A country code is appended only when the service supplied one.
      if (!resolver.countryCode.isEmpty()) line += QStringLiteral(" · ") + resolver.countryCode;
      QLabel* label = styledLabel(line, Theme::kTextSecondary, 13);
      label->setObjectName(QStringLiteral("stealth-resolver"));
      label->setContentsMargins(0, 2, 0, 2);
      layout->addWidget(label);
    }
    layout->addSpacing(10);
    // When no leak verdict could be made, the card is still red but gets no verdict line, only the
    // resolver list.
    if (leak) {
      layout->addWidget(*leak ? verdictLine(strings.stealthDnsLeak(), false)
                              : verdictLine(strings.stealthDnsClean(), true));
    }
  }
  return statusCard(QStringLiteral("stealth-dns-card"), QStringLiteral("DNS"),
                    screenPixmap(ScreenIcon::EyeOff, Theme::kGrey400, 18), ok, body);
}

}  // namespace kivo
