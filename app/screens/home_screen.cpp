/*
 * Builds and keeps current the home page: a settings cog in the app bar, a centred connect button
 * with a blocked-status line and an error line under it, and a location bar that opens the server
 * list. Free helpers turn a VpnState snapshot into HomeButtonFlags and caption text, size the
 * content column, clamp error text to a few lines and pick a printable flag. refresh() feeds these
 * helpers once on construction and again on every VpnState notification. Button taps go through
 * toggleConnectionWithConfirm, which uses confirmAndTurnOff to ask first when the kill switch is
 * on. Resizes of the screen, the scroll area and the error line all lead to layoutContent or
 * showErrorText, so the column width and the clamped error follow the window.
 */
#include "app/screens/home_screen.h"

#include <QEvent>
#include <QFocusEvent>
#include <QGlyphRun>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTextLayout>
#include <QVBoxLayout>
#include <cmath>
#include <numbers>

#include "app/app.h"
#include "app/l10n/app_localizations.h"
#include "app/l10n/display_strings.h"
#include "app/screens/connect_button.h"
#include "app/screens/placeholder_screens.h"
#include "app/screens/store_notice.h"
#include "app/screens/update_screens.h"
#include "app/state/tunnel_status_code.h"
#include "app/state/vpn_state.h"
#include "app/widgets/app_bar.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/focus.h"
#include "app/widgets/icons.h"
#include "app/widgets/labels.h"
#include "app/widgets/navigator.h"
#include "app/widgets/theme.h"
#include "engine/async/tasks.h"

namespace kivo {

namespace {

// Above this available width the column stops growing and takes kWideContentWidth; at or below it,
// the column fills the width less kNarrowInset on each side.
constexpr int kWideBreakpoint = 820;
constexpr int kNarrowInset = 16;
constexpr int kLinePadding = 32;
constexpr int kLineGap = 16;

// The outlined settings cog: eight teeth around a ring with a hole.
QIcon settingsIcon(const QColor& color, int size) {
  QPixmap pixmap = iconCanvas(size);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal s = size;
  const QPointF c(s / 2, s / 2);
  constexpr int kTeeth = 8;
  const qreal outer = s * 0.42, inner = s * 0.32;
  QPainterPath cog;
  // kTeeth * 4 gives 32 vertices, 11.25° apart, starting half a step past straight up. Positions 0
  // and 1 of each group of four sit on the outer radius and positions 2 and 3 on the inner one, so
  // each tooth is a two-vertex flat top followed by a two-vertex valley.
  for (int i = 0; i < kTeeth * 4; ++i) {
    // Each tooth: two points out, two points in.
    const qreal angle = (i + 0.5) * std::numbers::pi * 2 / (kTeeth * 4) - std::numbers::pi / 2;
    const qreal r = (i % 4 == 0 || i % 4 == 1) ? outer : inner;
    const QPointF point(c.x() + r * std::cos(angle), c.y() + r * std::sin(angle));
    if (i == 0) {
      cog.moveTo(point);
    } else {
      cog.lineTo(point);
    }
  }
  // Joins the last valley vertex back to the first tooth vertex, so the outline has no gap.
  cog.closeSubpath();
  p.setPen(QPen(color, s / 12.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  p.drawPath(cog);
  // The hole is a circle of radius 0.13 × size, stroked with the same pen and left unfilled.
  p.drawEllipse(c, s * 0.13, s * 0.13);
  return QIcon(pixmap);
}

// A centred, wrapping line of plain text padded 32 px at the sides, 16 px below what precedes it.
QLabel* statusLine(const QString& name, const QColor& color) {
  QLabel* label = plainLabel(QString());
  label->setObjectName(name);
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  label->setContentsMargins(kLinePadding, kLineGap, kLinePadding, 0);
  label->setStyleSheet(QStringLiteral("color: %1; font-size: 13px;").arg(Theme::css(color)));
  // Stays hidden until refresh() has text for it.
  label->hide();
  return label;
}

}  // namespace

QString displayableFlag(const QString& flag, const QFont& font) {
  // Regional-indicator pairs only; anything else is shown as given.
  constexpr char32_t kIndicatorA = 0x1F1E6;
  QString letters;
  for (char32_t c : flag.toUcs4()) {
    // Any code point outside the 26 indicators means the text is not an indicator flag, so it
    // comes back untouched. For example, U+1F1F3 is 13 past U+1F1E6, giving 'N', and U+1F1F1 is 11
    // past it, giving 'L'.
    if (c < kIndicatorA || c > kIndicatorA + 25) return flag;
    letters += QChar(char16_t(u'A' + (c - kIndicatorA)));
  }
  // Empty input produces no letters and is returned as given.
  if (letters.isEmpty()) return flag;
  // A glyph index of 0 is the missing-glyph box, after every fallback font was tried.
  QTextLayout layout(flag, font);
  // A single unbounded line is enough to shape the whole string into glyph runs.
  layout.beginLayout();
  layout.createLine();
  layout.endLayout();
  for (const QGlyphRun& run : layout.glyphRuns()) {
    if (run.glyphIndexes().contains(0)) return letters;
  }
  // No run holds the missing glyph, so some font draws the flag and the emoji text is kept.
  return flag;
}

// ---------------------------------------------------------------------------------------------
// Decisions

HomeButtonInputs HomeButtonInputs::from(const VpnState& vpnState) {
  // Copies only the fields homeButtonFlags reads, so the decision depends on plain values alone.
  HomeButtonInputs inputs;
  inputs.statusCode = vpnState.statusCode();
  inputs.isReasserting = vpnState.isReasserting();
  inputs.autoReconnectPending = vpnState.autoReconnectPending();
  inputs.restartInProgress = vpnState.restartInProgress();
  inputs.killSwitch = vpnState.killSwitch();
  inputs.phase = vpnState.protection().phase;
  return inputs;
}

HomeButtonFlags homeButtonFlags(const HomeButtonInputs& in) {
  HomeButtonFlags flags;
  const bool blocked = in.phase == VpnProtectionPhase::blocked;
  const bool connected = tunnel_status::carriesTraffic(in.statusCode, in.isReasserting);
  const bool connecting = in.statusCode == tunnel_status::connecting;
  // A tunnel that carries traffic while the protection phase is blocked is not shown as connected.
  flags.shownConnected = connected && !blocked;
  flags.busy = connecting || in.isReasserting || in.autoReconnectPending || in.restartInProgress;
  flags.disconnecting = in.statusCode == tunnel_status::disconnecting;
  // active includes a blocked but connected tunnel, so a tap on it turns the tunnel off rather
  // than connecting again.
  flags.active = connected || flags.busy;
  // Precedence: a restart beats the blocked case, which beats the kill-switch prompt. For example,
  // restartInProgress together with connected and blocked still yields switching. connectVpn
  // applies only when nothing connects, reasserts, waits to reconnect or carries traffic;
  // otherwise the label stays none.
  if (in.restartInProgress) {
    flags.label = ConnectLabel::switching;
  } else if (connected && blocked) {
    flags.label = ConnectLabel::reconnecting;
  } else if (in.killSwitch && !connecting && !in.isReasserting && !in.autoReconnectPending &&
             !connected) {
    flags.label = ConnectLabel::connectVpn;
  }
  return flags;
}

std::optional<QString> connectLabelText(const AppLocalizations& strings, ConnectLabel label) {
  // none yields nullopt, meaning no replacement caption is passed to the button.
  switch (label) {
    case ConnectLabel::switching:
      return strings.statusSwitching();
    case ConnectLabel::reconnecting:
      return strings.homeReconnecting();
    case ConnectLabel::connectVpn:
      return strings.homeConnectVpn();
    case ConnectLabel::none:
      break;
  }
  return std::nullopt;
}

// Examples: 900 gives 760; 820 is not above the breakpoint and gives 788; 400 gives 368; 20 gives
// 0 because qMax clamps the negative difference.
int homeContentWidth(int availableWidth) {
  if (availableWidth > kWideBreakpoint) return HomeScreen::kWideContentWidth;
  return qMax(0, availableWidth - 2 * kNarrowInset);
}

QString clampToLines(const QString& text, const QFont& font, int width, int maxLines) {
  // A non-positive width or line count, or empty text, skips clamping and returns the text as is.
  if (width <= 0 || maxLines <= 0 || text.isEmpty()) return text;
  QTextLayout layout(text, font);
  QTextOption option;
  // Breaking anywhere as a fallback keeps a long unbroken word from producing a line wider than
  // width.
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  int lines = 0;
  int lastLineStart = 0;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width);
    // Records where line number maxLines starts; everything from there on is folded into that last
    // line.
    if (lines == maxLines - 1) lastLineStart = line.textStart();
    ++lines;
  }
  layout.endLayout();
  // Text that fits is returned unchanged, with no ellipsis.
  if (lines <= maxLines) return text;
  const QString rest = text.mid(lastLineStart).simplified();
  return text.left(lastLineStart) + QFontMetrics(font).elidedText(rest, Qt::ElideRight, width);
}

// ---------------------------------------------------------------------------------------------
// Actions

QCoro::Task<void> toggleConnectionWithConfirm(QWidget* context, VpnState& vpnState,
                                              Scheduler& scheduler) {
  // Decides from the state at tap time, using the same flags the button shows.
  const HomeButtonFlags flags = homeButtonFlags(HomeButtonInputs::from(vpnState));
  if (flags.active) {
    // An active tunnel or attempt goes through the confirm path; its bool result is not needed
    // here.
    QCoro::Task<bool> turningOff = confirmAndTurnOff(context, vpnState, scheduler);
    co_await turningOff;
    co_return;
  }
  // A tap while disconnecting is ignored instead of starting a new connection.
  if (flags.disconnecting) co_return;
  QCoro::Task<void> connecting = vpnState.connect();
  co_await connecting;
}

QCoro::Task<bool> confirmAndTurnOff(QWidget* context, VpnState& vpnState, Scheduler& scheduler) {
  // The QPointer becomes null if context is destroyed. It is checked before the dialog and again
  // after the answer, since the screen can close while the dialog waits.
  QPointer<QWidget> alive(context);
  if (vpnState.killSwitch()) {
    if (!alive) co_return false;
    const AppLocalizations& strings = appStrings(vpnState);
    ConfirmDialogTexts texts;
    texts.title = strings.homeDisconnectTitle();
    texts.body = strings.homeDisconnectBody();
    texts.confirm = strings.homeDisconnectConfirm();
    texts.cancel = strings.cancel();
    QCoro::Task<std::optional<bool>> asking = showConfirmDialog(context, texts, scheduler);
    const std::optional<bool> answer = co_await asking;
    // Cancel and a dismissed dialog both keep the VPN on.
    if (answer != true) co_return false;
    if (!alive) co_return false;
  }
  // Reached with the kill switch off, or after an explicit confirm while context still exists.
  QCoro::Task<void> stopping = vpnState.disconnect();
  co_await stopping;
  co_return true;
}

// ---------------------------------------------------------------------------------------------
// Screen

HomeScreen::HomeScreen(VpnState& vpnState, Scheduler& scheduler, QWidget* parent)
    : QWidget(parent),
      vpnState(vpnState),
      _scheduler(&scheduler),
      _appBar(new AppBar(QString(), this)),
      _settingsButton(new QPushButton(this)),
      _scroll(new QScrollArea(this)),
      _column(new QWidget),
      _bannerSlot(new QVBoxLayout),
      _button(new ConnectButton(appStrings(vpnState), scheduler)),
      _blockedLine(statusLine(QStringLiteral("home-blocked-status"), Theme::kTextSecondary)),
      _errorLine(statusLine(QStringLiteral("home-error"), Theme::kError)),
      _locationBar(new QFrame),
      _flag(plainLabel(QString())),
      // Names come from the catalog and can be longer than the bar: they end in an ellipsis.
      _serverName(new ElidedLabel),
      _countryLine(new ElidedLabel) {
  setObjectName(QStringLiteral("home-screen"));
  // Auto-filled background painted with kPage through the palette's Window role.
  setAutoFillBackground(true);
  QPalette page = palette();
  page.setColor(QPalette::Window, Theme::kPage);
  setPalette(page);

  // App bar: the title and the settings button.
  _appBar->setBackButton(AppBar::BackButton::Hidden);
  _settingsButton->setObjectName(QStringLiteral("home-settings-button"));
  _settingsButton->setProperty("role", QStringLiteral("icon"));
  _settingsButton->setIcon(settingsIcon(Theme::withOpacity(Theme::kWhite, 0.54), 24));
  _settingsButton->setIconSize(QSize(24, 24));
  _settingsButton->setCursor(Qt::PointingHandCursor);
  _appBar->addAction(_settingsButton);
  connect(_settingsButton, &QPushButton::clicked, this, guarded([this] { openSettings(); }));

  // The connect button with the two status lines under it.
  connect(_button, &ConnectButton::activated, this, guarded([this] { onConnectTapped(); }));
  _errorLine->setMinimumWidth(1);  // wraps at whatever width the column gives
  // Filtered so that a resize of the error line re-clamps its text to the new width.
  _errorLine->installEventFilter(this);
  _blockedLine->setMinimumWidth(1);

  // The location bar: flag, name over country, chevron.
  _locationBar->setObjectName(QStringLiteral("home-location-bar"));
  _locationBar->setCursor(Qt::PointingHandCursor);
  // StrongFocus makes the bar a Tab stop. A QFrame has no click signal, so its clicks and keys are
  // handled in eventFilter.
  _locationBar->setFocusPolicy(Qt::StrongFocus);
  _locationBar->setStyleSheet(
      QStringLiteral("QFrame#home-location-bar { background-color: %1; border: 1px solid %2; "
                     "border-radius: 16px; padding: 1px; }\n"
                     "QFrame#home-location-bar:hover, QFrame#home-location-bar:focus "
                     "{ background-color: %3; }\n"
                     // The ring takes the padding's pixel: the contents stay put.
                     "QFrame#home-location-bar:focus { border: 2px solid %4; padding: 0px; }")
          .arg(Theme::kCard.name(), Theme::css(Theme::kCardBorder),
               Theme::kCard.lighter(125).name(), Theme::kFocusRing.name()));
  _locationBar->installEventFilter(this);
  _flag->setObjectName(QStringLiteral("home-location-flag"));
  _flag->setStyleSheet(QStringLiteral("font-size: 24px;"));
  _serverName->setObjectName(QStringLiteral("home-location-name"));
  _serverName->setStyleSheet(QStringLiteral("color: #FFFFFF; font-size: 16px; font-weight: 500;"));
  _countryLine->setObjectName(QStringLiteral("home-location-country"));
  _countryLine->setStyleSheet(QStringLiteral("color: #9E9E9E; font-size: 14px;"));
  auto* chevron = new QLabel;
  chevron->setObjectName(QStringLiteral("home-location-chevron"));
  chevron->setPixmap(kitPixmap(KitIcon::ChevronRight, Theme::kGrey500, 24));

  auto* names = new QVBoxLayout;
  names->setContentsMargins(0, 0, 0, 0);
  names->setSpacing(2);
  names->addWidget(_serverName);
  names->addWidget(_countryLine);
  auto* barRow = new QHBoxLayout(_locationBar);
  barRow->setContentsMargins(20, 16, 20, 16);
  barRow->setSpacing(0);
  barRow->addWidget(_flag, 0, Qt::AlignVCenter);
  barRow->addSpacing(16);
  barRow->addLayout(names, 1);
  barRow->addWidget(chevron, 0, Qt::AlignVCenter);

  // The column: banner slot, the centred button area, the location bar, a 24 px gap.
  _column->setObjectName(QStringLiteral("home-content"));
  auto* column = new QVBoxLayout(_column);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  _bannerSlot->setContentsMargins(0, 0, 0, 0);
  column->addLayout(_bannerSlot);
  column->addWidget(new StoreNotice(vpnState));
  auto* centre = new QVBoxLayout;
  centre->setSpacing(0);
  // Equal stretches above and below keep the button and its two lines vertically centred between
  // the banner area and the location bar.
  centre->addStretch(1);
  centre->addWidget(_button, 0, Qt::AlignHCenter);
  centre->addWidget(_blockedLine);
  centre->addWidget(_errorLine);
  centre->addStretch(1);
  column->addLayout(centre, 1);
  auto* barPadding = new QHBoxLayout;
  barPadding->setContentsMargins(24, 0, 24, 0);
  barPadding->addWidget(_locationBar);
  column->addLayout(barPadding);
  column->addSpacing(24);

  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("home-scroll-content"));
  auto* centring = new QHBoxLayout(content);
  centring->setContentsMargins(0, 0, 0, 0);
  // Stretches on both sides centre the fixed-width column when the viewport is wider than it.
  centring->addStretch(1);
  centring->addWidget(_column);
  centring->addStretch(1);
  _scroll->setObjectName(QStringLiteral("home-scroll"));
  // Not a Tab stop of its own: it would show nothing when focused.
  _scroll->setFocusPolicy(Qt::NoFocus);
  // Resizable content lets the column's minimum height reach the viewport height (set in
  // layoutContent), so the centre stretches work within the visible area.
  _scroll->setWidgetResizable(true);
  _scroll->setFrameShape(QFrame::NoFrame);
  // No horizontal scrolling: the column width is derived from the scroll area's width instead.
  _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _scroll->setWidget(content);
  // Resizes of the scroll area reach layoutContent through eventFilter.
  _scroll->installEventFilter(this);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(_appBar);
  layout->addWidget(_scroll, 1);

  // Filled once before listening, so the first paint already shows the current state.
  refresh();
  // The returned id is kept so the destructor can remove this listener.
  _listener = vpnState.addListener(guarded([this] { refresh(); }));
}

// The listener captures this, so it is removed before the screen is gone.
HomeScreen::~HomeScreen() { vpnState.removeListener(_listener); }

// Reports the width layoutContent last fixed, not a computed one.
int HomeScreen::contentWidth() const { return _column->width(); }

void HomeScreen::refresh() {
  const AppLocalizations& strings = appStrings(vpnState);
  // Texts are reset on every call, so a language change shows on the next notification.
  _appBar->setTitle(strings.appTitle());
  _settingsButton->setToolTip(strings.settingsTitle());
  _settingsButton->setAccessibleName(strings.settingsTitle());

  const bool prompt = vpnState.showAppUpdatePrompt();
  // The banner is created when the prompt appears and torn down when it goes; repeated
  // notifications in the same prompt state keep the same widget.
  if (prompt && !_banner) {
    _banner = makeUpdateAvailableBanner(vpnState, *_scheduler);
    _bannerSlot->addWidget(_banner);
  } else if (!prompt && _banner) {
    // Out of the tree at once, freed later: its "Later" may be in the middle of its click.
    _banner->hide();
    _banner->setParent(nullptr);
    _banner->deleteLater();
    _banner = nullptr;
  }
  // Like the rest of the screen, the banner follows the language and the current decision.
  if (_banner) _banner->refresh();

  // Same decision as toggleConnectionWithConfirm, so what the button shows and what a tap does
  // agree.
  const HomeButtonFlags flags = homeButtonFlags(HomeButtonInputs::from(vpnState));
  ConnectButtonState button;
  button.isConnected = flags.shownConnected;
  button.isBusy = flags.busy;
  button.isDisconnecting = flags.disconnecting;
  button.label = connectLabelText(strings, flags.label);
  _button->setStrings(strings);
  _button->setState(button);

  const bool blocked = vpnState.protection().phase == VpnProtectionPhase::blocked;
  // The blocked text is recomputed only while blocked; otherwise the line is just hidden and keeps
  // its old text.
  if (blocked) {
    BlockedState state;
    state.routeDown = vpnState.vpnRouteDown();
    state.bypassOn = vpnState.anyBypassOn();
    state.serverUnreachable = vpnState.blockProlonged();
    _blockedLine->setText(protectionBlockedStatus(strings, state));
  }
  _blockedLine->setVisible(blocked);

  // The raw error is never shown, only its localized meaning; it goes once the tunnel shows
  // connected.
  const bool showError = vpnState.error().has_value() && !flags.shownConnected;
  // Stored unclamped, so showErrorText can clamp it again at each new width.
  _errorText = showError ? displayError(strings, *vpnState.error()) : QString();
  showErrorText();
  _errorLine->setVisible(showError);

  const Server server = vpnState.selectedServer();
  ServerNames names;
  names.name = server.name;
  names.nameRu = server.nameRu;
  names.country = server.country;
  // The flag label's own font decides whether the emoji or the two letters are shown.
  _flag->setText(displayableFlag(server.flag, _flag->font()));
  _serverName->setText(serverName(strings, names));
  const std::optional<QString> country = serverCountryLine(strings, names);
  _countryLine->setText(country.value_or(QString()));
  // Without a country line, the name sits alone in the bar.
  _countryLine->setVisible(country.has_value());
  // The bar has no text of its own, so screen readers get the server name.
  _locationBar->setAccessibleName(_serverName->text());
  // The banner stands at the top of the content, so its buttons come before the connect button;
  // and the connect button, a Tab stop only while it can be pressed, keeps its place.
  followLayoutOrder(this);
}

void HomeScreen::showErrorText() {
  // contentsRect excludes the 32 px side margins, so wrapping uses the text area. Before the label
  // has a width, clampToLines returns the text unchanged.
  const QRect area = _errorLine->contentsRect();
  _errorLine->setText(clampToLines(_errorText, _errorLine->font(), area.width(), kErrorMaxLines));
}

void HomeScreen::layoutContent() {
  // For example, a 600 px scroll area gives a 568 px column. The minimum height fills the
  // viewport, so the centre stretches have room.
  _column->setFixedWidth(homeContentWidth(_scroll->width()));
  _column->setMinimumHeight(_scroll->viewport()->height());
  // A new column width can rewrap the error, so its clamp is redone.
  showErrorText();
}

void HomeScreen::focusInEvent(QFocusEvent* event) {
  QWidget::focusInEvent(event);
  // The screen itself is given the focus when it comes up: the keyboard starts on its main
  // action. Tab then goes on from there through the controls in their order.
  if (event->reason() != Qt::TabFocusReason && event->reason() != Qt::BacktabFocusReason) {
    _button->setFocus(Qt::OtherFocusReason);
  }
}

void HomeScreen::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutContent();
}

bool HomeScreen::eventFilter(QObject* watched, QEvent* event) {
  // A resize of the scroll area alone also recomputes the column.
  if (watched == _scroll && event->type() == QEvent::Resize) {
    layoutContent();
  } else if (watched == _locationBar) {
    if (event->type() == QEvent::MouseButtonRelease) {
      auto* mouse = static_cast<QMouseEvent*>(event);
      // Only a left-button release ending inside the bar opens the list, so a press dragged off
      // the bar does nothing.
      if (mouse->button() == Qt::LeftButton &&
          _locationBar->rect().contains(mouse->position().toPoint())) {
        guarded([this] { openLocations(); })();
        // Returning true consumes the event, so the frame does not handle it further.
        return true;
      }
    } else if (event->type() == QEvent::KeyPress) {
      const int key = static_cast<QKeyEvent*>(event)->key();
      // Space, Enter and Return activate the focused bar like a click.
      if (key == Qt::Key_Space || key == Qt::Key_Enter || key == Qt::Key_Return) {
        guarded([this] { openLocations(); })();
        return true;
      }
    }
  } else if (watched == _errorLine && event->type() == QEvent::Resize) {
    showErrorText();
  }
  // All other events go to the default handling.
  return QWidget::eventFilter(watched, event);
}

void HomeScreen::openSettings() {
  // Without a Navigator ancestor, nothing is opened.
  if (auto* navigator = Navigator::of(this)) {
    navigator->push(makeSettingsScreen(vpnState, *_scheduler));
  }
}

void HomeScreen::openLocations() {
  if (auto* navigator = Navigator::of(this)) {
    navigator->push(makeLocationsScreen(vpnState, *_scheduler));
  }
}

void HomeScreen::onConnectTapped() {
  // Not awaited: further taps are not blocked, and a tap while busy cancels through disconnect.
  detach(toggleConnectionWithConfirm(this, vpnState, *_scheduler));
}

}  // namespace kivo
