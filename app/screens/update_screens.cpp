/*
 * Drives the app-update flow and the two surfaces that offer it. startAppUpdate decides whether
 * installing must first go through prepareAndUpdate's dialog, or is refused while protection is
 * blocked; otherwise it opens the update URL. startAppUpdateWithFallback adds a dialog with a
 * copyable link when opening fails. UpdateRequiredScreen and UpdateAvailableBanner both read
 * VpnState's app-update decision and set all their texts in refresh; the screen reruns refresh on
 * every model notification through a listener. Button handlers run as detached coroutines, and
 * those that touch the widget after an await first check a QPointer.
 */
#include "app/screens/update_screens.h"

#include <QClipboard>
#include <QFocusEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/app.h"
#include "app/l10n/app_localizations.h"
#include "app/l10n/display_strings.h"
#include "app/screens/home_screen.h"
#include "app/screens/locations_screen.h"
#include "app/screens/screen_icons.h"
#include "app/services/deployment.h"
#include "app/services/telemetry/telemetry_service.h"
#include "app/state/tunnel_status_code.h"
#include "app/state/vpn_state.h"
#include "app/widgets/card.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/flow_layout.h"
#include "app/widgets/focus.h"
#include "app/widgets/icons.h"
#include "app/widgets/labels.h"
#include "app/widgets/navigator.h"
#include "app/widgets/row_button.h"
#include "app/widgets/snack_bar.h"
#include "app/widgets/spinner.h"
#include "app/widgets/theme.h"
#include "engine/async/tasks.h"

namespace kivo {

namespace {

// Answer values of the prepare dialog's two actions; prepareAndUpdate treats an empty answer as a
// cancel.
constexpr int kPrepareTurnOff = 0;
constexpr int kPrepareKeep = 1;

// True while the tunnel is up or on its way up: connected, connecting, reasserting, waiting to
// reconnect, or restarting. Disconnecting counts as inactive here, so refresh excludes it from
// canConnect separately.
bool vpnActive(const VpnState& s) {
  return s.statusCode() == tunnel_status::connected ||
         s.statusCode() == tunnel_status::connecting || s.isReasserting() ||
         s.autoReconnectPending() || s.restartInProgress();
}

// The widget snack bars of `context` sit on: its window, where the page stack lives.
QWidget* snackHost(QWidget* context) { return context ? context->window() : nullptr; }

// The label takes plain text, so message and link text is shown literally and never read as rich
// text. `weight` is a CSS font-weight: 400 for body text, 600 for titles.
QLabel* styledLabel(const QString& text, const QColor& color, int size, bool centred,
                    int weight = 400) {
  auto* label = new QLabel;
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setText(text);
  if (centred) label->setAlignment(Qt::AlignHCenter);
  label->setStyleSheet(QStringLiteral("color: %1; font-size: %2px; font-weight: %3;")
                           .arg(Theme::css(color))
                           .arg(size)
                           .arg(weight));
  return label;
}

// The object name doubles as the key the screens are found by; `role` is passed to Theme::setRole
// ("primary", "outlined", "tonal" or "text" in this file).
QPushButton* button(const QString& key, const QString& role) {
  auto* result = new QPushButton;
  result->setObjectName(key);
  Theme::setRole(result, role);
  return result;
}

// `widget` with `gap` pixels of empty space above it; hiding the holder hides the gap too.
QWidget* withGapAbove(QWidget* widget, int gap) {
  auto* holder = new QWidget;
  auto* layout = new QVBoxLayout(holder);
  layout->setContentsMargins(0, gap, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(widget);
  return holder;
}

// The page Help opens: the service's web origin and "/support", as the model opens it.
QUrl supportPageUrl() {
  return QUrl(QStringLiteral("https://") + QString::fromLatin1(kDeploymentWebHost) +
              QStringLiteral("/support"));
}

// The date is taken in the device's local time zone, so near midnight it can differ from the UTC
// day. Only Russian gets the day-first pattern with the year suffix; every other language gets the
// month-first pattern, with the month name still spelled in that locale.
QString deadlineDate(const QDateTime& utc, const QString& localeName) {
  const QLocale locale(localeName);
  const QDate date = utc.toLocalTime().date();
  // The long date without weekday: year, full month name, day, in the order of the locale.
  const QString format = locale.language() == QLocale::Russian ? QStringLiteral("d MMMM yyyy 'г.'")
                                                               : QStringLiteral("MMMM d, yyyy");
  return locale.toString(date, format);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Actions

QCoro::Task<std::optional<bool>> startAppUpdate(QWidget* context, VpnState& vpnState,
                                                Scheduler& scheduler) {
  // The result is empty when nothing was attempted (prepare dialog cancelled, or refused while
  // blocked); otherwise it says whether the update URL opened.
  const AppUpdateDecision decision = vpnState.appUpdate();
  const std::optional<AppInstallInfo>& info = decision.installInfo;
  // Only where installing stops the tunnel while the kill switch keeps the internet closed.
  const bool killSwitchPath =
      vpnState.killSwitch() && info &&
      (info->platform == QLatin1String("ios") ||
       (info->platform == QLatin1String("macos") && info->channel == AppUpdateChannel::testflight));
  // With the tunnel active the user chooses in the dialog; with protection blocked the store
  // cannot be reached, so only a snack bar is shown. A kill-switch path with the tunnel off and
  // not blocked falls through and opens the URL directly.
  if (killSwitchPath) {
    if (vpnActive(vpnState)) {
      QCoro::Task<std::optional<bool>> preparing = prepareAndUpdate(context, vpnState, scheduler);
      co_return co_await preparing;
    }
    if (vpnState.protection().phase == VpnProtectionPhase::blocked) {
      if (QWidget* host = snackHost(context)) {
        SnackBar::show(host, appStrings(vpnState).updateBlockedNotice(), scheduler);
      }
      co_return std::nullopt;
    }
  }
  // Recorded before opening, so the action is counted even when the URL fails to open.
  vpnState.recordAppUpdateAction(QStringLiteral("update"));
  QCoro::Task<bool> opening = vpnState.openAppUpdateUrl();
  const bool opened = co_await opening;
  co_return opened;
}

QCoro::Task<std::optional<bool>> prepareAndUpdate(QWidget* context, VpnState& vpnState,
                                                  Scheduler& scheduler) {
  // Without a widget to parent the dialog there is nothing to ask; the empty result is handled by
  // callers like a cancel.
  if (!context) co_return std::nullopt;
  const AppLocalizations& strings = appStrings(vpnState);
  auto* dialog = new AlertDialog(context);
  dialog->setObjectName(QStringLiteral("update-prepare-dialog"));
  dialog->setTitle(strings.updateDialogTitle());
  dialog->setBodyText(strings.updateDialogBody());
  dialog->addDismissAction(strings.cancel(), QStringLiteral("update-dialog-cancel"));
  dialog->addAction(strings.updateDialogKeepVpn(), kPrepareKeep,
                    QStringLiteral("update-dialog-keep-vpn"));
  dialog->addAction(strings.updateDialogTurnOff(), kPrepareTurnOff,
                    QStringLiteral("update-dialog-turn-off"));
  SharedTask<std::optional<int>> asking = dialog->openAsync(scheduler);
  const std::optional<int> answer = co_await asking;
  if (!answer) co_return std::nullopt;
  // The URL opens only after disconnect has completed, so the install does not start while the
  // tunnel is still being torn down.
  if (*answer == kPrepareTurnOff) {
    vpnState.recordAppUpdateAction(QStringLiteral("update_after_off"));
    QCoro::Task<void> stopping = vpnState.disconnect();
    co_await stopping;
  } else {
    vpnState.recordAppUpdateAction(QStringLiteral("update_keep_vpn"));
  }
  QCoro::Task<bool> opening = vpnState.openAppUpdateUrl();
  const bool opened = co_await opening;
  co_return opened;
}

QCoro::Task<void> startAppUpdateWithFallback(QWidget* context, VpnState& vpnState,
                                             Scheduler& scheduler) {
  // The context widget can be destroyed while startAppUpdate awaits the dialog or the URL; a null
  // pointer then ends the task before the fallback dialog would be parented to it.
  QPointer<QWidget> alive(context);
  QCoro::Task<std::optional<bool>> updating = startAppUpdate(context, vpnState, scheduler);
  const std::optional<bool> opened = co_await updating;
  // Only an explicit false, a URL that could not open, leads to the fallback. For example, opened
  // = nullopt (cancelled) gives opened != false true, so the task returns; opened = true returns
  // too.
  if (opened != false || !alive) co_return;
  auto* dialog = new AlertDialog(alive);
  dialog->setObjectName(QStringLiteral("update-link-dialog"));
  // This constructor takes the link from the decision's target; with no target the content is a
  // zero-size widget.
  dialog->setContent(new AppUpdateLinkFallback(vpnState, scheduler));
  dialog->addDismissAction(appStrings(vpnState).close(),
                           QStringLiteral("update-link-dialog-close"));
  SharedTask<std::optional<int>> showing = dialog->openAsync(scheduler);
  co_await showing;
}

// ---------------------------------------------------------------------------------------------
// Link fallback

AppUpdateLinkFallback::AppUpdateLinkFallback(VpnState& vpnState, Scheduler& scheduler,
                                             QWidget* parent)
    : QWidget(parent), vpnState(vpnState), _scheduler(&scheduler) {
  // Without a target there is no link to offer: the widget is given no layout and takes no room.
  const AppUpdateDecision decision = vpnState.appUpdate();
  if (!decision.target) {
    setFixedSize(0, 0);
    return;
  }
  build(decision.target->url.toString(), QStringLiteral("app-update-link-fallback"));
}

// Used for any other link, such as the support page, with its own object name as `key`.
AppUpdateLinkFallback::AppUpdateLinkFallback(VpnState& vpnState, const QUrl& link,
                                             const QString& key, Scheduler& scheduler,
                                             QWidget* parent)
    : QWidget(parent), vpnState(vpnState), _scheduler(&scheduler) {
  build(link.toString(), key);
}

// `_link` is both the text the label shows, selectable so it can be copied by hand, and what the
// copy button puts on the clipboard.
void AppUpdateLinkFallback::build(const QString& link, const QString& key) {
  setObjectName(key);
  _link = link;
  const AppLocalizations& strings = appStrings(vpnState);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(
      styledLabel(strings.updateLinkFallbackNotice(), Theme::kTextSecondary, 14, false));
  column->addSpacing(8);
  QLabel* label = styledLabel(_link, Theme::kWhite, 14, false);
  label->setObjectName(QStringLiteral("app-update-link"));
  label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  column->addWidget(label);
  QPushButton* copy = button(QStringLiteral("app-update-copy-link"), QStringLiteral("text"));
  copy->setText(strings.updateCopyLink());
  // A text button: the icon takes the caption's colour.
  copy->setIcon(screenIcon(ScreenIcon::Copy, Theme::kPrimary, 18));
  copy->setIconSize(QSize(18, 18));
  column->addWidget(copy, 0, Qt::AlignLeft);
  // The copy runs as a detached task, so the click handler returns at once.
  connect(copy, &QPushButton::clicked, this, guarded([this] { detach(_copy()); }));
}

QCoro::Task<void> AppUpdateLinkFallback::_copy() {
  QPointer<AppUpdateLinkFallback> alive(this);
  try {
    vpnState.recordAppUpdateAction(QStringLiteral("copy_link"));
    QClipboard* clipboard = QGuiApplication::clipboard();
    // A missing clipboard is turned into an exception so it takes the same reporting path as any
    // other failure in the copy.
    if (!clipboard) throw StateError(QStringLiteral("no clipboard"));
    clipboard->setText(_link, QClipboard::Clipboard);
    if (alive) {
      if (QWidget* host = snackHost(this)) {
        SnackBar::show(host, appStrings(vpnState).updateLinkCopied(), *_scheduler);
      }
    }
  } catch (...) {
    // The user sees nothing of a failed copy; it is only reported.
    detach(TelemetryService::instance().captureException(std::current_exception(),
                                                         QStringLiteral("app_update_open_failed")),
           [](std::exception_ptr) {});
  }
  co_return;
}

// ---------------------------------------------------------------------------------------------
// Update-required screen

UpdateRequiredScreen::UpdateRequiredScreen(VpnState& vpnState, Scheduler& scheduler,
                                           QWidget* parent)
    : QWidget(parent), vpnState(vpnState), _scheduler(&scheduler) {
  // With autoFillBackground the widget fills its Window palette role before painting its children,
  // so the screen shows the page colour rather than what lies beneath.
  setObjectName(QStringLiteral("update-required-screen"));
  setAutoFillBackground(true);
  QPalette background = palette();
  background.setColor(QPalette::Window, Theme::kPage);
  setPalette(background);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  // Content scrolls vertically only; widgetResizable makes the content follow the viewport's
  // width, and columnHost below caps the column at 520 px.
  auto* scroll = new QScrollArea;
  scroll->setFocusPolicy(Qt::NoFocus);  // not a Tab stop: it shows nothing when focused
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  outer->addWidget(scroll);
  auto* content = new QWidget;
  scroll->setWidget(content);
  auto* centring = new QHBoxLayout(content);
  centring->setContentsMargins(24, 24, 24, 24);
  auto* columnHost = new QWidget;
  columnHost->setMaximumWidth(520);
  centring->addWidget(columnHost);
  auto* column = new QVBoxLayout(columnHost);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  // Together with the stretch at the end of the column, this puts the blocks in the vertical
  // middle when the window is taller than the content.
  column->addStretch(1);

  // Update block.
  auto* icon = new QLabel;
  icon->setObjectName(QStringLiteral("app-update-icon"));
  icon->setPixmap(screenPixmap(ScreenIcon::SystemUpdate, Theme::kGreenAccent, 56));
  icon->setAlignment(Qt::AlignHCenter);
  column->addWidget(icon);
  column->addSpacing(16);
  _title = styledLabel(QString(), Theme::kWhite, 24, true, 600);
  _title->setObjectName(QStringLiteral("app-update-title"));
  _title->setAccessibleDescription(QStringLiteral("heading"));
  column->addWidget(_title);
  column->addSpacing(12);
  _body = styledLabel(QString(), Theme::kTextSecondary, 15, true);
  column->addWidget(_body);
  _message = styledLabel(QString(), Theme::kTextSecondary, 15, true);
  _message->setObjectName(QStringLiteral("app-update-message"));
  _message->setContentsMargins(0, 12, 0, 0);
  column->addWidget(_message);
  _buildLine = styledLabel(QString(), Theme::kGrey500, 13, true);
  _buildLine->setObjectName(QStringLiteral("app-update-build-line"));
  _buildLine->setContentsMargins(0, 12, 0, 0);
  column->addWidget(_buildLine);
  column->addSpacing(24);
  _updateButton = button(QStringLiteral("app-update-now"), QStringLiteral("primary"));
  column->addWidget(_updateButton);
  connect(_updateButton, &QPushButton::clicked, this, guarded([this] { detach(_update()); }));
  // Stays empty until a failed update opening makes refresh insert the copy-link fallback here;
  // `_supportSlot` does the same for Help.
  _fallbackSlot = new QVBoxLayout;
  _fallbackSlot->setContentsMargins(0, 0, 0, 0);
  column->addLayout(_fallbackSlot);
  column->addSpacing(12);
  _checkButton = button(QStringLiteral("app-update-check-again"), QStringLiteral("outlined"));
  // The spinner sits inside the check button's own layout, so while a check runs the button keeps
  // its size and place and shows the spinner instead of its caption.
  auto* checkLayout = new QHBoxLayout(_checkButton);
  checkLayout->setContentsMargins(0, 0, 0, 0);
  _checkSpinner = new Spinner(_checkButton, scheduler);
  _checkSpinner->setDiameter(18);
  _checkSpinner->setStrokeWidth(2);
  _checkSpinner->setObjectName(QStringLiteral("app-update-check-spinner"));
  checkLayout->addWidget(_checkSpinner, 0, Qt::AlignCenter);
  column->addWidget(_checkButton);
  connect(_checkButton, &QPushButton::clicked, this, guarded([this] { detach(_checkAgain()); }));
  _helpButton = button(QStringLiteral("app-update-help"), QStringLiteral("text"));
  column->addWidget(_helpButton);
  connect(_helpButton, &QPushButton::clicked, this, guarded([this] { detach(_support()); }));
  _supportSlot = new QVBoxLayout;
  _supportSlot->setContentsMargins(0, 0, 0, 0);
  column->addLayout(_supportSlot);

  // VPN block.
  column->addSpacing(24);
  column->addWidget(makeDivider());
  column->addSpacing(16);
  _status = styledLabel(QString(), Theme::kTextSecondary, 14, true);
  _status->setObjectName(QStringLiteral("app-update-status"));
  column->addWidget(_status);
  _error = styledLabel(QString(), Theme::kError, 13, true);
  _error->setObjectName(QStringLiteral("app-update-error"));
  _error->setContentsMargins(0, 8, 0, 0);
  column->addWidget(_error);
  _connectButton = button(QStringLiteral("app-update-connect"), QStringLiteral("tonal"));
  // Each button is wrapped in withGapAbove, so hiding the row in refresh also removes its 12 px
  // gap.
  _connectRow = withGapAbove(_connectButton, 12);
  column->addWidget(_connectRow);
  connect(_connectButton, &QPushButton::clicked, this, guarded([this] { detach(_connect()); }));
  _turnOffButton = button(QStringLiteral("app-update-turn-off"), QStringLiteral("outlined"));
  _turnOffRow = withGapAbove(_turnOffButton, 12);
  column->addWidget(_turnOffRow);
  connect(_turnOffButton, &QPushButton::clicked, this, guarded([this] { detach(_turnOff()); }));

  // The whole block, label and chips, is hidden by refresh unless more than one method is offered.
  _methodsBlock = new QWidget;
  auto* methods = new QVBoxLayout(_methodsBlock);
  methods->setContentsMargins(0, 20, 0, 0);
  methods->setSpacing(8);
  _methodLabel = styledLabel(QString(), Theme::kGrey500, 13, true);
  methods->addWidget(_methodLabel);
  _chipsHost = new QWidget;
  _chips = new FlowLayout(_chipsHost, 8, 8);
  _chips->setContentsMargins(0, 0, 0, 0);
  methods->addWidget(_chipsHost);
  column->addWidget(_methodsBlock);

  column->addSpacing(16);
  _locationLabel = styledLabel(QString(), Theme::kGrey500, 13, true);
  column->addWidget(_locationLabel);
  column->addSpacing(8);
  // The button holds a row: the flag, the server's name (cut to the room there is) and the
  // chevron the other screens use.
  _locationButton = new RowButton;
  _locationButton->setObjectName(QStringLiteral("app-update-location"));
  Theme::setRole(_locationButton, QStringLiteral("outlined"));
  _locationButton->setCursor(Qt::PointingHandCursor);
  auto* locationRow = new QHBoxLayout(_locationButton);
  locationRow->setContentsMargins(24, 10, 24, 10);
  locationRow->setSpacing(8);
  _locationFlag = plainLabel(QString());
  _locationFlag->setObjectName(QStringLiteral("app-update-location-flag"));
  _locationFlag->setStyleSheet(QStringLiteral("font-size: 18px;"));
  // This label, the name and the chevron ignore the mouse, so a click anywhere on the row reaches
  // the RowButton.
  _locationFlag->setAttribute(Qt::WA_TransparentForMouseEvents);
  locationRow->addWidget(_locationFlag, 0, Qt::AlignVCenter);
  _locationName = new ElidedLabel;
  _locationName->setObjectName(QStringLiteral("app-update-location-name"));
  _locationName->setStyleSheet(
      QStringLiteral("color: %1; font-size: 14px; font-weight: 600;").arg(Theme::kPrimary.name()));
  _locationName->setAttribute(Qt::WA_TransparentForMouseEvents);
  locationRow->addWidget(_locationName, 1, Qt::AlignVCenter);
  auto* chevron = new QLabel;
  chevron->setObjectName(QStringLiteral("app-update-location-chevron"));
  chevron->setPixmap(kitPixmap(KitIcon::ChevronRight, Theme::kPrimary, 18));
  chevron->setAttribute(Qt::WA_TransparentForMouseEvents);
  locationRow->addWidget(chevron, 0, Qt::AlignVCenter);
  column->addWidget(_locationButton, 0, Qt::AlignHCenter);
  connect(_locationButton, &QPushButton::clicked, this,
          guarded([this] { detach(_openLocations()); }));
  _settingsButton = button(QStringLiteral("app-update-open-vpn-settings"), QStringLiteral("text"));
  _settingsRow = withGapAbove(_settingsButton, 8);
  column->addWidget(_settingsRow);
  connect(_settingsButton, &QPushButton::clicked, this,
          guarded([this] { detach(_openVpnSettings()); }));
  _connectedNote = styledLabel(QString(), Theme::kGrey500, 13, true);
  _connectedNote->setObjectName(QStringLiteral("app-update-connected-note"));
  _connectedNote->setContentsMargins(0, 8, 0, 0);
  column->addWidget(_connectedNote);
  column->addStretch(1);

  // Every text is filled before the listener is registered, so the first paint already has
  // content; after that each model notification reruns refresh.
  refresh();
  _listener = vpnState.addListener(guarded([this] { refresh(); }));
  followLayoutOrder(this);
}

void UpdateRequiredScreen::focusInEvent(QFocusEvent* event) {
  QWidget::focusInEvent(event);
  // The screen itself is given the focus when it comes up: the keyboard starts on the update.
  if (event->reason() != Qt::TabFocusReason && event->reason() != Qt::BacktabFocusReason) {
    _updateButton->setFocus(Qt::OtherFocusReason);
  }
}

// Removing the listener stops the model from calling refresh on a destroyed screen.
UpdateRequiredScreen::~UpdateRequiredScreen() { vpnState.removeListener(_listener); }

void UpdateRequiredScreen::refresh() {
  // Recorded on every refresh, which includes each model notification as well as the screen's own
  // calls.
  vpnState.recordAppUpdatePromptShown();
  const AppLocalizations& strings = appStrings(vpnState);
  const AppUpdateDecision decision = vpnState.appUpdate();

  _title->setText(strings.updateRequiredTitle());
  _body->setText(strings.updateRequiredBody());
  // The message line shows only when there is a target and it has a message for the app language;
  // otherwise it is hidden.
  const std::optional<QString> message =
      decision.target ? decision.target->messageFor(vpnState.appLanguage()) : std::nullopt;
  _message->setText(message.value_or(QString()));
  _message->setVisible(message.has_value());
  const std::optional<qint64> installed =
      decision.installInfo ? decision.installInfo->build : std::nullopt;
  const std::optional<qint64> required =
      decision.target ? decision.target->minimumBuild : std::nullopt;
  // Shown only when both the installed and the required build are known.
  const bool showBuild = installed.has_value() && required.has_value();
  _buildLine->setVisible(showBuild);
  // value_or rather than *: an optimised gcc build cannot see that both are set here and warns.
  if (showBuild) {
    _buildLine->setText(strings.updateBuildLine(installed.value_or(0), required.value_or(0)));
  }
  _updateButton->setText(strings.updateNow());

  // The fallback is created the first time `_showLinkFallback` is on and removed when it turns
  // off. It is hidden at once and deleted on a later event-loop turn.
  if (_showLinkFallback && !_fallback) {
    auto* holder = new QWidget;
    auto* layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, 16, 0, 0);
    layout->addWidget(new AppUpdateLinkFallback(vpnState, *_scheduler));
    _fallback = holder;
    _fallbackSlot->addWidget(holder);
    followLayoutOrder(this);
    holder->show();
  } else if (!_showLinkFallback && _fallback) {
    _fallback->hide();
    _fallback->deleteLater();
    _fallback = nullptr;
  }

  // While checking, the button is disabled and its caption cleared so only the spinner shows; the
  // spinner carries the caption as its accessible name.
  setEnabledKeepingFocus(_checkButton, !_checking);
  _checkButton->setText(_checking ? QString() : strings.updateCheckAgain());
  _checkSpinner->setAccessibleName(strings.updateCheckAgain());
  _checkSpinner->setVisible(_checking);
  _helpButton->setText(strings.updateHelp());
  // `_showSupportFallback` is only ever set to true in this file, so once added the support link
  // stays for the life of the screen.
  if (_showSupportFallback && !_supportFallback) {
    auto* holder = new QWidget;
    auto* layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, 8, 0, 0);
    layout->addWidget(new AppUpdateLinkFallback(
        vpnState, supportPageUrl(), QStringLiteral("app-update-support-fallback"), *_scheduler));
    _supportFallback = holder;
    _supportSlot->addWidget(holder);
    followLayoutOrder(this);
    holder->show();
  }

  // shownConnected keeps a blocked tunnel from being presented as connected. held means traffic
  // stays with the VPN: the tunnel is active, or the kill switch is on without a manual stop.
  // Example: kill switch on, disconnected, no manual stop gives active false, canConnect true and
  // held true, so both Connect and Turn off show.
  const bool active = vpnActive(vpnState);
  const bool blocked = vpnState.protection().phase == VpnProtectionPhase::blocked;
  const bool shownConnected = vpnState.isConnected() && !blocked;
  const bool canConnect = !active && vpnState.statusCode() != tunnel_status::disconnecting;
  const bool held = active || (vpnState.killSwitch() && !vpnState.manualStop());

  _status->setText(vpnStatus());
  // A pending error is hidden while the tunnel is shown as connected.
  const bool showError = vpnState.error().has_value() && !shownConnected;
  _error->setVisible(showError);
  if (showError) _error->setText(displayError(strings, *vpnState.error()));
  _connectButton->setText(strings.updateConnectToDownload());
  _connectRow->setVisible(canConnect);
  _turnOffButton->setText(strings.updateTurnOffVpn());
  _turnOffRow->setVisible(held);

  // Only "direct" and "xhttp" are offered here, in the order availableMethods gives them; with
  // fewer than two there is no choice, so the block is hidden.
  QStringList methods;
  for (const QString& method : vpnState.availableMethods()) {
    if (method == QLatin1String("direct") || method == QLatin1String("xhttp")) methods << method;
  }
  // Chips are disabled while a restart or a disconnect is in progress.
  const bool busy =
      vpnState.restartInProgress() || vpnState.statusCode() == tunnel_status::disconnecting;
  _methodLabel->setText(strings.settingsConnectionMethod());
  _methodsBlock->setVisible(methods.size() > 1);
  refreshMethods(methods, vpnState.bypassMethod(), busy);

  _locationLabel->setText(strings.locationsTitle());
  const Server server = vpnState.selectedServer();
  _locationFlag->setText(displayableFlag(server.flag, _locationFlag->font()));
  _locationName->setText(
      serverName(strings, ServerNames{server.name, server.nameRu, server.country}));
  _locationButton->setAccessibleName(_locationName->text());
  _settingsButton->setText(strings.openVpnSettings());
  // The settings button shows only when protection needs the user to act in the system settings.
  _settingsRow->setVisible(vpnState.protection().phase == VpnProtectionPhase::requiresAction);
  _connectedNote->setText(strings.updateConnectedNote());
  _connectedNote->setVisible(shownConnected);
}

// Chips are rebuilt only when the offered list changes. On every call, each chip's checked state,
// check icon and enabled state are set again from `selected` and `busy`.
void UpdateRequiredScreen::refreshMethods(const QStringList& methods, const QString& selected,
                                          bool busy) {
  if (methods != _chipMethods) {
    // Old chips go on a later turn: the click that led here may still be running in one.
    while (QLayoutItem* item = _chips->takeAt(0)) {
      if (QWidget* chip = item->widget()) {
        // Clearing the name keeps findChild below from finding a chip that is still waiting for
        // deleteLater.
        chip->setObjectName(QString());
        chip->hide();
        chip->deleteLater();
      }
      delete item;
    }
    for (const QString& method : methods) {
      QPushButton* chip =
          button(QStringLiteral("app-update-method-") + method, QStringLiteral("outlined"));
      chip->setText(methodName(method));
      chip->setCheckable(true);
      // A checkable button toggles itself before clicked is emitted. Setting it back to match the
      // current method undoes that, so the chip changes only when the switch updates bypassMethod
      // and refresh marks it.
      connect(chip, &QPushButton::clicked, this, guarded([this, method, chip] {
                chip->setChecked(method == vpnState.bypassMethod());
                detach(_switchMethod(method));
              }));
      _chips->addWidget(chip);
      chip->show();
    }
    _chipMethods = methods;
    followLayoutOrder(this);
  }
  for (const QString& method : methods) {
    // Chips are found again by their object name, "app-update-method-" followed by the method.
    auto* chip = _chipsHost->findChild<QPushButton*>(QStringLiteral("app-update-method-") + method);
    if (!chip) continue;
    chip->setChecked(method == selected);
    // The selected chip is filled by the style and marked with a check, as Material's are.
    chip->setIcon(method == selected ? kitIcon(KitIcon::Check, Theme::kOnSecondaryContainer, 18)
                                     : QIcon());
    chip->setIconSize(QSize(18, 18));
    setEnabledKeepingFocus(chip, !busy);
  }
}

// The checks run in priority order. A blocked state wins over everything, and a restart that also
// reports connecting shows switching.
QString UpdateRequiredScreen::vpnStatus() const {
  const AppLocalizations& strings = appStrings(vpnState);
  if (vpnState.protection().phase == VpnProtectionPhase::blocked) {
    // The blocked text depends on whether the VPN route is down, whether any bypass is on and
    // whether the block has lasted long.
    BlockedState state;
    state.routeDown = vpnState.vpnRouteDown();
    state.bypassOn = vpnState.anyBypassOn();
    state.serverUnreachable = vpnState.blockProlonged();
    return protectionBlockedStatus(strings, state);
  }
  if (vpnState.restartInProgress()) return strings.statusSwitching();
  if (vpnState.statusCode() == tunnel_status::disconnecting) return strings.statusDisconnecting();
  if (vpnState.statusCode() == tunnel_status::connecting || vpnState.isReasserting() ||
      vpnState.autoReconnectPending()) {
    return strings.statusConnecting();
  }
  if (vpnState.statusCode() == tunnel_status::connected) return strings.statusConnected();
  return strings.statusDisconnected();
}

// An empty result (cancelled or blocked) leaves the fallback as it was; true removes it and false
// shows it on the next refresh.
QCoro::Task<void> UpdateRequiredScreen::_update() {
  QPointer<UpdateRequiredScreen> alive(this);
  QCoro::Task<std::optional<bool>> updating = startAppUpdate(this, vpnState, *_scheduler);
  const std::optional<bool> opened = co_await updating;
  if (!alive || !opened) co_return;
  _showLinkFallback = !*opened;
  refresh();
}

// A second click while a check runs is ignored. `_checking` drives the button through refresh:
// disabled with a spinner while checking, restored afterwards.
QCoro::Task<void> UpdateRequiredScreen::_checkAgain() {
  if (_checking) co_return;
  QPointer<UpdateRequiredScreen> alive(this);
  vpnState.recordAppUpdateAction(QStringLiteral("check_again"));
  _checking = true;
  refresh();
  AppUpdateCheckResult result;
  try {
    QCoro::Task<AppUpdateCheckResult> checking = vpnState.checkForAppUpdate();
    result = co_await checking;
  } catch (...) {
    // A check that throws counts as a failed one, and the button comes back.
    result = AppUpdateCheckResult{false, true};
  }
  if (!alive) co_return;
  _checking = false;
  refresh();
  // A snack bar appears only when the check failed or the update is still required; a successful
  // check that no longer requires it shows nothing here.
  if (result.success && !result.stillRequired) co_return;
  const AppLocalizations& strings = appStrings(vpnState);
  SnackBar::show(snackHost(this),
                 result.success ? strings.updateStillRequired() : strings.updateCheckFailed(),
                 *_scheduler);
}

// Only the first failed opening adds the copyable support link; later failures return at
// `_showSupportFallback`.
QCoro::Task<void> UpdateRequiredScreen::_support() {
  QPointer<UpdateRequiredScreen> alive(this);
  vpnState.recordAppUpdateAction(QStringLiteral("support"));
  QCoro::Task<bool> opening = vpnState.openSupportUrl();
  const bool opened = co_await opening;
  // Without a browser the page's address is offered to copy, as the update link is.
  if (!alive || opened || _showSupportFallback) co_return;
  _showSupportFallback = true;
  refresh();
}

QCoro::Task<void> UpdateRequiredScreen::_connect() {
  vpnState.recordAppUpdateAction(QStringLiteral("connect"));
  QCoro::Task<void> connecting = vpnState.connect();
  co_await connecting;
}

// The action is recorded after the await through a local reference, so nothing of the screen is
// read after confirmAndTurnOff returns. Nothing is recorded when the user does not confirm.
QCoro::Task<void> UpdateRequiredScreen::_turnOff() {
  VpnState& state = vpnState;
  QCoro::Task<bool> turningOff = confirmAndTurnOff(this, state, *_scheduler);
  if (co_await turningOff) state.recordAppUpdateAction(QStringLiteral("turn_off_vpn"));
}

// Picking the current method does nothing and records no switch.
QCoro::Task<void> UpdateRequiredScreen::_switchMethod(QString method) {
  if (method == vpnState.bypassMethod()) co_return;
  vpnState.recordAppUpdateAction(QStringLiteral("switch_method"));
  QCoro::Task<void> switching = vpnState.switchMethod(method);
  co_await switching;
}

// The action is recorded even when the screen has no navigator and nothing opens.
QCoro::Task<void> UpdateRequiredScreen::_openLocations() {
  vpnState.recordAppUpdateAction(QStringLiteral("open_locations"));
  Navigator* navigator = Navigator::of(this);
  if (!navigator) co_return;
  SharedTask<void> pushed = navigator->push(new LocationsScreen(vpnState, *_scheduler));
  co_await pushed;
}

QCoro::Task<void> UpdateRequiredScreen::_openVpnSettings() {
  vpnState.recordAppUpdateAction(QStringLiteral("open_vpn_settings"));
  QCoro::Task<void> opening = vpnState.openProtectionSettings();
  co_await opening;
}

// ---------------------------------------------------------------------------------------------
// Banner

UpdateAvailableBanner::UpdateAvailableBanner(VpnState& vpnState, Scheduler& scheduler,
                                             QWidget* parent)
    : QWidget(parent), vpnState(vpnState), _scheduler(&scheduler) {
  // Hides its card and margins when there is no target, so it takes no room. Otherwise it shows
  // the title, body, optional message, Later and Update. It registers no listener of its own, so
  // its texts change only when refresh runs.
  setObjectName(QStringLiteral("update-available-banner"));
  _outer = new QVBoxLayout(this);
  _card = new QFrame;
  _card->setObjectName(QStringLiteral("app-update-banner"));
  // The alpha values give a faint green fill (31/255, about 12%) and a stronger border (89/255,
  // about 35%).
  _card->setStyleSheet(
      QStringLiteral("QFrame#app-update-banner { background-color: rgba(76, 175, 80, 31); "
                     "border: 1px solid rgba(76, 175, 80, 89); border-radius: 10px; }"));
  _outer->addWidget(_card);
  auto* column = new QVBoxLayout(_card);
  column->setContentsMargins(12, 12, 12, 4);
  column->setSpacing(0);
  auto* titleRow = new QHBoxLayout;
  titleRow->setSpacing(10);
  auto* bannerIcon = new QLabel;
  bannerIcon->setObjectName(QStringLiteral("app-update-banner-icon"));
  bannerIcon->setPixmap(screenPixmap(ScreenIcon::SystemUpdate, Theme::kGreenAccent, 18));
  bannerIcon->setFixedSize(18, 18);
  titleRow->addWidget(bannerIcon, 0, Qt::AlignVCenter);
  _title = styledLabel(QString(), Theme::kWhite, 14, false, 600);
  _title->setObjectName(QStringLiteral("app-update-banner-title"));
  titleRow->addWidget(_title, 1);
  column->addLayout(titleRow);
  column->addSpacing(6);
  _body = styledLabel(QString(), Theme::kTextSecondary, 13, false);
  _body->setObjectName(QStringLiteral("app-update-banner-body"));
  column->addWidget(_body);
  _message = styledLabel(QString(), Theme::kTextSecondary, 13, false);
  _message->setObjectName(QStringLiteral("app-update-banner-message"));
  _message->setContentsMargins(0, 6, 0, 0);
  column->addWidget(_message);
  auto* actions = new QHBoxLayout;
  actions->setSpacing(8);
  actions->addStretch(1);
  _later = button(QStringLiteral("app-update-later"), QStringLiteral("text"));
  actions->addWidget(_later);
  _update = button(QStringLiteral("app-update-banner-update"), QStringLiteral("text"));
  actions->addWidget(_update);
  column->addLayout(actions);
  // `this->` names the member: inside the constructor the parameter of the same name is in scope
  // but not captured.
  connect(_later, &QPushButton::clicked, this,
          guarded([this] { detach(this->vpnState.dismissAppUpdatePrompt()); }));
  connect(_update, &QPushButton::clicked, this, guarded([this] {
            detach(startAppUpdateWithFallback(this, this->vpnState, *_scheduler));
          }));
  refresh();
}

void UpdateAvailableBanner::refresh() {
  const AppUpdateDecision decision = vpnState.appUpdate();
  if (!decision.target) {
    // Nothing to offer: an empty box that takes no room, and no prompt recorded.
    _card->hide();
    _outer->setContentsMargins(0, 0, 0, 0);
    return;
  }
  // Recorded only when there is a target to offer, and again on each later refresh.
  vpnState.recordAppUpdatePromptShown();
  const AppUpdateTarget& target = *decision.target;
  const AppLocalizations& strings = appStrings(vpnState);
  _outer->setContentsMargins(24, 8, 24, 0);
  _card->show();

  QString body;
  const std::optional<QDateTime> deadline = target.enforceAfterTime();
  // The deadline text needs both a deferred state and a known enforcement time; otherwise the
  // latest version is named. Example: with no latestVersion and latestBuild 120, the name falls
  // back to "120".
  if (decision.state == AppUpdateState::deferred && deadline) {
    body = strings.updateDeadlineBody(deadlineDate(*deadline, strings.localeName()));
  } else {
    const QString name = target.latestVersion.value_or(QString::number(target.latestBuild));
    body = strings.updateAvailableBody(name, target.latestBuild);
  }
  _title->setText(strings.updateAvailableTitle());
  _body->setText(body);
  const std::optional<QString> message = target.messageFor(vpnState.appLanguage());
  _message->setText(message.value_or(QString()));
  _message->setVisible(message.has_value());
  _later->setText(strings.updateLater());
  _update->setText(strings.updateNow());
}

}  // namespace kivo
