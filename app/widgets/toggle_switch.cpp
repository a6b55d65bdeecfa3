/*
 * Draws and drives a pill-shaped on/off switch and a settings row built around one. ToggleSwitch
 * is a checkable QAbstractButton that paints its own track, thumb, hover halo and focus ring from
 * its checked, down, hover, focus and enabled state, and sends Enter and Return through click() so
 * they flip it as Space does. SwitchTile places a title and an optional subtitle beside one
 * ToggleSwitch and forwards a left-button release on the row to the switch's click(), so toggled
 * comes from the switch either way. setDimmed fades any widget with an opacity effect.
 */
#include "app/widgets/toggle_switch.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include "app/widgets/focus.h"
#include "app/widgets/labels.h"
#include "app/widgets/theme.h"

namespace kivo {

namespace {

// Track size in pixels; sizeHint adds kFocusRing on each side, giving 58x38.
constexpr int kTrackWidth = 52;
constexpr int kTrackHeight = 32;
constexpr int kFocusRing = 3;  // room around the track for the focus ring

}  // namespace

// setCheckable makes each click flip isChecked and emit toggled. StrongFocus lets Tab and a click
// give it focus, which the key handler and the focus ring need. WA_Hover repaints on mouse enter
// and leave, so the halo follows the pointer.
ToggleSwitch::ToggleSwitch(QWidget* parent) : QAbstractButton(parent), activeColor_(Theme::kGood) {
  setCheckable(true);
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_Hover);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void ToggleSwitch::setActiveColor(const QColor& color) {
  activeColor_ = color;
  update();
}

// The 3 px margin on each side holds the focus ring, which is drawn 2 px outside the track.
QSize ToggleSwitch::sizeHint() const {
  return QSize(kTrackWidth + 2 * kFocusRing, kTrackHeight + 2 * kFocusRing);
}

// Any point in the widget counts as a hit, including the focus-ring margin around the track.
bool ToggleSwitch::hitButton(const QPoint& pos) const { return rect().contains(pos); }

void ToggleSwitch::keyPressEvent(QKeyEvent* event) {
  // Space is the button's own; Enter and Return flip the switch too.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    // click() runs the whole press and release, so toggled and clicked fire as they do for a
    // mouse. accept() keeps the key from reaching the parent.
    click();
    event->accept();
    return;
  }
  QAbstractButton::keyPressEvent(event);
}

void ToggleSwitch::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // A disabled switch draws everything at 38% opacity.
  if (!isEnabled()) p.setOpacity(0.38);

  // Centres the track in whatever size the layout gives. At sizeHint (58x38) it starts at (3, 3).
  const QRectF track((width() - kTrackWidth) / 2.0, (height() - kTrackHeight) / 2.0, kTrackWidth,
                     kTrackHeight);
  const qreal radius = kTrackHeight / 2.0;
  const bool on = isChecked();

  if (hasFocus()) {
    p.setPen(QPen(Theme::kFocusRing, Theme::kFocusRingWidth));
    p.setBrush(Qt::NoBrush);
    // The radius grows by the same 2 px as the rectangle, so the ring's ends stay concentric with
    // the track's.
    p.drawRoundedRect(track.adjusted(-2, -2, 2, 2), radius + 2, radius + 2);
  }

  if (on) {
    p.setPen(Qt::NoPen);
    p.setBrush(activeColor_);
  } else {
    p.setPen(QPen(Theme::kOutline, 2));
    p.setBrush(Theme::kSurfaceContainerHighest);
  }
  // The off track is inset 1 px so that its 2 px pen, centred on the path, ends at the same outer
  // edge as the filled on track.
  p.drawRoundedRect(on ? track : track.adjusted(1, 1, -1, -1), radius, radius);

  // The thumb grows when on (and while pressed), as Material's does.
  const qreal thumb = isDown() ? 28 : (on ? 24 : 16);
  // The thumb's centre sits one radius (16 px) in from the track's end, so at sizeHint it is (19,
  // 19) when off and (39, 19) when on.
  const QPointF centre(on ? track.right() - radius : track.left() + radius, track.center().y());
  if (underMouse() && isEnabled()) {
    QColor halo = on ? activeColor_ : Theme::kOnSurface;
    halo.setAlpha(30);
    p.setPen(Qt::NoPen);
    p.setBrush(halo);
    p.drawEllipse(centre, 20, 20);
  }
  p.setPen(Qt::NoPen);
  p.setBrush(on ? Theme::kWhite : Theme::kOutline);
  p.drawEllipse(centre, thumb / 2, thumb / 2);
}

SwitchTile::SwitchTile(const QString& title, const QString& subtitle, QWidget* parent)
    : QWidget(parent),
      title_(plainLabel(title, QStringLiteral("tile-title"), this)),
      // The subtitle can quote the host's own message, which may hold very long words.
      subtitle_(new WrappingLabel(subtitle, this)),
      toggle_(new ToggleSwitch(this)) {
  title_->setObjectName(QStringLiteral("switch-tile-title"));
  subtitle_->setObjectName(QStringLiteral("switch-tile-subtitle"));
  subtitle_->setProperty("role", QStringLiteral("tile-subtitle"));
  toggle_->setObjectName(QStringLiteral("switch-tile-toggle"));
  title_->setWordWrap(true);
  subtitle_->setWordWrap(true);
  // A hidden subtitle takes no room or spacing in the column, so the title stands alone.
  subtitle_->setVisible(!subtitle.isEmpty());
  setCursor(Qt::PointingHandCursor);

  auto* texts = new QVBoxLayout;
  texts->setContentsMargins(0, 0, 0, 0);
  texts->setSpacing(2);
  texts->addWidget(title_);
  texts->addWidget(subtitle_);

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(16, 4, 16, 4);
  row->setSpacing(16);
  // Stretch 1 gives the texts all the spare width; the fixed-size switch stays at the row's end,
  // centred vertically.
  row->addLayout(texts, 1);
  row->addWidget(toggle_, 0, Qt::AlignVCenter);
  setMinimumHeight(56);
}

void SwitchTile::setTitle(const QString& title) { title_->setText(title); }

// Visibility follows the text on every call, so an empty string hides the subtitle again.
void SwitchTile::setSubtitle(const QString& subtitle) {
  subtitle_->setText(subtitle);
  subtitle_->setVisible(!subtitle.isEmpty());
}

void SwitchTile::setChecked(bool checked) { toggle_->setChecked(checked); }

bool SwitchTile::isChecked() const { return toggle_->isChecked(); }

void SwitchTile::setSwitchEnabled(bool enabled) {
  // Returns early unless the state actually changes, so setEnabledKeepingFocus runs only on a real
  // change.
  if (enabled == toggle_->isEnabled()) return;
  setEnabledKeepingFocus(toggle_, enabled);
}

void SwitchTile::mouseReleaseEvent(QMouseEvent* event) {
  // Only a left-button release inside the row flips the switch, and only while the switch is
  // enabled. Releases over the switch itself go to the switch.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) &&
      toggle_->isEnabled()) {
    toggle_->click();
    event->accept();
    return;
  }
  QWidget::mouseReleaseEvent(event);
}

// setGraphicsEffect replaces and deletes any effect already set, so repeated calls do not stack
// fades. Passing false removes the effect.
void setDimmed(QWidget* widget, bool dimmed) {
  if (!dimmed) {
    widget->setGraphicsEffect(nullptr);
    return;
  }
  auto* effect = new QGraphicsOpacityEffect(widget);
  effect->setOpacity(0.65);
  widget->setGraphicsEffect(effect);
}

}  // namespace kivo
