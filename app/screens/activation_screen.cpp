/*
 * Builds the activation screen and keeps it in step with the model. The constructor lays out the
 * app bar with its language selector and a vertically centred column: icon, title, subtitle, code
 * field, error line, button and store notice. It then registers a listener that calls refresh on
 * every model change. refresh reads the language, strings, activation error and activating flag
 * from VpnState and sets texts and visibility from them; the only display state the screen holds
 * itself is _errorDismissed. Return in the field and a click on the button both go through
 * _activate, which hands the code to the model without waiting for the result.
 */
#include "app/screens/activation_screen.h"

#include <QFocusEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>

#include "app/app.h"
#include "app/l10n/app_localizations.h"
#include "app/l10n/display_strings.h"
#include "app/l10n/language_selector.h"
#include "app/screens/store_notice.h"
#include "app/state/vpn_state.h"
#include "app/widgets/app_bar.h"
#include "app/widgets/focus.h"
#include "app/widgets/icons.h"
#include "app/widgets/spinner.h"
#include "app/widgets/theme.h"
#include "engine/async/tasks.h"

namespace kivo {

namespace {

constexpr QColor kFieldFill{0x16, 0x1B, 0x22};
constexpr QColor kHintColor{0x3D, 0x44, 0x51};
// White with alpha 138 of 255, about 54 % opacity.
constexpr QColor kSubtitleColor{255, 255, 255, 138};
constexpr int kIconSize = 80;

// The application's mark: a white shield on a green rounded square.
QPixmap applicationIcon(int size) {
  // Everything scales with `size`. At the 80 px used here, the corner radius is 0.22 × 80 = 17.6
  // px and the shield's stroke is 0.06 × 80 = 4.8 px.
  QPixmap pixmap = iconCanvas(size);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal s = size;
  p.setPen(Qt::NoPen);
  p.setBrush(Theme::kGood);
  p.drawRoundedRect(QRectF(0, 0, s, s), s * 0.22, s * 0.22);
  QPainterPath shield;
  // The outline starts at the top centre and reaches down to (0.50, 0.80). The two cubics mirror
  // each other about the vertical centre line.
  shield.moveTo(s * 0.50, s * 0.20);
  shield.lineTo(s * 0.74, s * 0.29);
  shield.cubicTo(s * 0.74, s * 0.55, s * 0.65, s * 0.71, s * 0.50, s * 0.80);
  shield.cubicTo(s * 0.35, s * 0.71, s * 0.26, s * 0.55, s * 0.26, s * 0.29);
  shield.closeSubpath();
  p.setPen(QPen(Theme::kWhite, s * 0.06, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  p.drawPath(shield);
  return pixmap;
}

}  // namespace

QValidator::State UpperCaseTextFormatter::validate(QString& input, int& position) const {
  input = input.toUpper();
  // Upper-casing can change the length ("ß" becomes "SS"); the cursor stays inside the text.
  position = std::clamp(position, 0, static_cast<int>(input.size()));
  // Always Acceptable, so QLineEdit never blocks input and still emits returnPressed on an empty
  // field; _activate deals with the empty case.
  return Acceptable;
}

void CodeField::setHint(const QString& hint, const QColor& color) {
  _hint = hint;
  _hintColor = color;
  update();
}

void CodeField::paintEvent(QPaintEvent* event) {
  QLineEdit::paintEvent(event);
  // The hint is drawn over the base painting, and only while the field is empty and a hint is set.
  if (!text().isEmpty() || _hint.isEmpty()) return;
  QPainter p(this);
  p.setFont(font());
  p.setPen(_hintColor);
  // The extra 20 px per side matches the horizontal padding in the field's style sheet, so the
  // hint sits where the typed text would.
  const QMargins margins = textMargins() + QMargins(20, 0, 20, 0);
  p.drawText(rect().marginsRemoved(margins), static_cast<int>(alignment()), _hint);
}

// Uses the main scheduler for the button's spinner.
ActivationScreen::ActivationScreen(VpnState& vpnState, QWidget* parent)
    : ActivationScreen(vpnState, Scheduler::main(), parent) {}

ActivationScreen::ActivationScreen(VpnState& vpnState, Scheduler& scheduler, QWidget* parent)
    : QWidget(parent), vpnState(vpnState) {
  setObjectName(QStringLiteral("activation-screen"));

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  _appBar = new AppBar(QString(), this);
  _appBar->setBackButton(AppBar::BackButton::Hidden);
  _languageSelector = new LanguageSelector(_appBar);
  connect(_languageSelector, &LanguageSelector::languageChosen, this, [this](const QString& code) {
    // The returned task is detached, not awaited. The screen's texts change only when refresh next
    // runs.
    detach(this->vpnState.setLanguage(code));
    // The choice is made; the keyboard goes back to the code.
    _codeField->setFocus(Qt::OtherFocusReason);
  });
  _appBar->addAction(_languageSelector);
  outer->addWidget(_appBar);

  auto* scroll = new QScrollArea(this);
  scroll->setFocusPolicy(Qt::NoFocus);  // not a Tab stop: it shows nothing when focused
  scroll->setObjectName(QStringLiteral("activation-scroll"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  outer->addWidget(scroll, 1);

  auto* body = new QWidget;
  body->setObjectName(QStringLiteral("activation-body"));
  // The stretches above and below centre the column vertically when the content is shorter than
  // the viewport; otherwise the scroll area scrolls.
  auto* centring = new QVBoxLayout(body);
  centring->setContentsMargins(32, 48, 32, 48);
  centring->addStretch(1);
  // The column takes the width up to its maximum; the side stretches take what is left.
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  auto* column = new QWidget;
  column->setMaximumWidth(kMaxContentWidth);
  // The weight of 1000 against 1 on each side gives the column nearly all the width. Example: a
  // 700 px viewport leaves 636 px inside the 32 px margins, so the column takes its 480 px maximum
  // and each side stretch takes 78 px.
  row->addWidget(column, 1000);
  row->addStretch(1);
  centring->addLayout(row);
  centring->addStretch(1);
  scroll->setWidget(body);

  auto* items = new QVBoxLayout(column);
  items->setContentsMargins(0, 0, 0, 0);
  items->setSpacing(0);

  items->addSpacing(24);
  _icon = new QLabel;
  _icon->setObjectName(QStringLiteral("activation-icon"));
  _icon->setPixmap(applicationIcon(kIconSize));
  _icon->setFixedSize(kIconSize, kIconSize);
  items->addWidget(_icon, 0, Qt::AlignHCenter);
  items->addSpacing(24);

  _title = plainLabel(QString(), QStringLiteral("headline"));
  _title->setObjectName(QStringLiteral("activation-title"));
  _title->setAlignment(Qt::AlignCenter);
  _title->setStyleSheet(QStringLiteral("font-weight: 700;"));
  items->addWidget(_title);
  items->addSpacing(8);

  _subtitle = plainLabel(QString());
  _subtitle->setObjectName(QStringLiteral("activation-subtitle"));
  _subtitle->setAlignment(Qt::AlignCenter);
  _subtitle->setWordWrap(true);
  _subtitle->setStyleSheet(
      QStringLiteral("color: %1; font-size: 14px;").arg(Theme::css(kSubtitleColor)));
  items->addWidget(_subtitle);
  items->addSpacing(40);

  _codeField = new CodeField;
  _codeField->setObjectName(QStringLiteral("activation-code-field"));
  _codeField->setAlignment(Qt::AlignCenter);
  _codeField->setHint(QString::fromLatin1(kCodeHint), kHintColor);
  // These hints apply to on-screen keyboards; typed text is upper-cased by the validator either
  // way.
  _codeField->setInputMethodHints(Qt::ImhUppercaseOnly | Qt::ImhNoPredictiveText);
  // The validator's parent is the field, so it is destroyed with it.
  _codeField->setValidator(new UpperCaseTextFormatter(_codeField));
  QFont codeFont = _codeField->font();
  codeFont.setPixelSize(20);
  codeFont.setWeight(QFont::DemiBold);
  codeFont.setLetterSpacing(QFont::AbsoluteSpacing, 4);
  _codeField->setFont(codeFont);
  // The border is the focus ring, transparent until the field has the focus.
  _codeField->setStyleSheet(
      QStringLiteral("QLineEdit { background-color: %1; border: %3px solid transparent; "
                     "border-radius: 12px; padding: 18px 20px; }\n"
                     "QLineEdit:focus { border-color: %2; padding: 18px 20px; }")
          .arg(Theme::css(kFieldFill), Theme::kFocusRing.name())
          .arg(Theme::kFocusRingWidth));
  // No scan action: this platform has no camera scanner (kCameraScannerAvailable).
  connect(_codeField, &QLineEdit::returnPressed, this, [this] { _activate(); });
  // A message about the code typed before is out of date once the code changes.
  connect(_codeField, &QLineEdit::textEdited, this, [this] {
    // Only the first edit after an error refreshes. Later edits find _errorDismissed already set,
    // and only _activate clears it.
    if (this->vpnState.activationError() && !_errorDismissed) {
      _errorDismissed = true;
      refresh();
    }
  });
  items->addWidget(_codeField);
  items->addSpacing(16);

  _errorLine = plainLabel(QString());
  _errorLine->setObjectName(QStringLiteral("activation-error"));
  _errorLine->setAlignment(Qt::AlignCenter);
  _errorLine->setWordWrap(true);
  _errorLine->setContentsMargins(0, 0, 0, 12);
  _errorLine->setStyleSheet(
      QStringLiteral("color: %1; font-size: 14px;").arg(Theme::css(Theme::kError)));
  // Starts hidden; refresh decides whether it shows.
  _errorLine->hide();
  items->addWidget(_errorLine);

  _button = new QPushButton;
  _button->setObjectName(QStringLiteral("activation-button"));
  Theme::setRole(_button, QStringLiteral("primary"));
  _button->setStyleSheet(
      QStringLiteral("QPushButton { padding: 14px 22px; border-radius: 12px; }"));
  _button->setMinimumHeight(52);
  _button->setCursor(Qt::PointingHandCursor);
  // The button's face is a layout holding the label and the spinner; refresh keeps exactly one of
  // them visible.
  auto* face = new QHBoxLayout(_button);
  face->setContentsMargins(0, 0, 0, 0);
  _buttonText = plainLabel(QString());
  _buttonText->setObjectName(QStringLiteral("activation-button-text"));
  // Clicks on the label pass through to the button, so the whole face stays clickable.
  _buttonText->setAttribute(Qt::WA_TransparentForMouseEvents);
  _buttonText->setStyleSheet(QStringLiteral("color: %1; font-size: 16px; font-weight: 600;")
                                 .arg(Theme::css(Theme::kOnPrimary)));
  _progress = new Spinner(_button, scheduler);
  _progress->setObjectName(QStringLiteral("activation-progress"));
  _progress->setDiameter(20);
  _progress->setStrokeWidth(2);
  _progress->setColor(Theme::kWhite);
  _progress->hide();
  face->addWidget(_buttonText, 0, Qt::AlignCenter);
  face->addWidget(_progress, 0, Qt::AlignCenter);
  connect(_button, &QPushButton::clicked, this, [this] { _activate(); });
  items->addWidget(_button);
  items->addWidget(new StoreNotice(vpnState));
  items->addSpacing(24);

  // The first refresh fills in the texts before the listener exists. The listener's id is kept so
  // the destructor can remove it.
  refresh();
  _listener = vpnState.addListener([this] { refresh(); });
}

// Removing the listener stops the model from calling refresh on a screen that no longer exists,
// since the lambda captures this.
ActivationScreen::~ActivationScreen() { vpnState.removeListener(_listener); }

void ActivationScreen::focusInEvent(QFocusEvent* event) {
  QWidget::focusInEvent(event);
  // The screen itself is given the focus when it comes up: the keyboard starts in the code
  // field, so that typing goes there at once.
  if (event->reason() != Qt::TabFocusReason && event->reason() != Qt::BacktabFocusReason) {
    _codeField->setFocus(Qt::OtherFocusReason);
  }
}

void ActivationScreen::refresh() {
  const AppLocalizations& strings = appStrings(vpnState);
  _languageSelector->setLanguage(vpnState.appLanguage());
  _title->setText(strings.appTitle());
  _subtitle->setText(strings.activationSubtitle());
  _buttonText->setText(strings.activationActivate());

  // The error shows only when the model has one and the code has not been edited since the last
  // attempt.
  if (vpnState.activationError() && !_errorDismissed) {
    _errorLine->setText(
        displayError(strings, *vpnState.activationError(), ErrorContext::activation));
    _errorLine->show();
  } else {
    _errorLine->clear();
    _errorLine->hide();
  }

  // While activating, the button is disabled and its text is swapped for the spinner.
  const bool busy = vpnState.activating();
  setEnabledKeepingFocus(_button, !busy);
  _buttonText->setVisible(!busy);
  _progress->setVisible(busy);
}

void ActivationScreen::_activate() {
  // Upper-cased again because QLineEdit::setText bypasses the validator. Example: "  ab12 "
  // becomes "AB12".
  const QString code = _codeField->text().trimmed().toUpper();
  if (code.isEmpty()) {
    // Nothing to send; the keyboard stays on the field for the code.
    _codeField->setFocus(Qt::OtherFocusReason);
    return;
  }
  // A new attempt un-dismisses, so an error from this attempt will show.
  _errorDismissed = false;
  // The model reports the outcome through its own fields; there is nothing to wait for here.
  detach(vpnState.activateWithCode(code));
}

}  // namespace kivo
