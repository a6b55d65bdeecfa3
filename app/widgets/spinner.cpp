/*
 * Draws a rotating arc whose angles come from animationTime_. Showing the widget records the
 * scheduler's time and starts a repeating frame timer; each frame stores the elapsed time and
 * repaints, and hiding cancels the timer.
 */
#include "app/widgets/spinner.h"

#include <QPainter>
#include <cmath>
#include <numbers>

#include "app/widgets/theme.h"

namespace kivo {

Spinner::Spinner(QWidget* parent, Scheduler& scheduler)
    : QWidget(parent), scheduler_(&scheduler), color_(Theme::kPrimary) {
  setObjectName(QStringLiteral("spinner"));
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void Spinner::setDiameter(int diameter) {
  diameter_ = diameter;
  updateGeometry();
  update();
}

void Spinner::setStrokeWidth(qreal width) {
  strokeWidth_ = width;
  update();
}

void Spinner::setColor(const QColor& color) {
  color_ = color;
  update();
}

void Spinner::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  startedAt_ = scheduler_->elapsed();
  animationTime_ = 0;
  frames_ = scheduler_->every(kFrameMs, [this] { nextFrame(); });
}

void Spinner::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  frames_.cancel();
}

void Spinner::nextFrame() {
  animationTime_ = scheduler_->elapsed() - startedAt_;
  update();
}

void Spinner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal side = qMin(width(), height()) - strokeWidth_;
  const QRectF box((width() - side) / 2, (height() - side) / 2, side, side);

  // The arc turns at a steady pace while its length swells and shrinks, as Material's does.
  const qreal phase = static_cast<qreal>(animationTime_ % kTurnMs) / kTurnMs;
  // At 700 ms the phase is 0.5 and the swell 1, so the start is -270 degrees and the span 270
  // degrees; at phase 0 the arc is at its shortest, 30 degrees.
  const qreal swell = std::sin(phase * std::numbers::pi);
  const qreal start = -phase * 360.0 - swell * 90.0;
  const qreal span = 30.0 + 240.0 * swell;

  QPen pen(color_, strokeWidth_);
  pen.setCapStyle(Qt::RoundCap);
  p.setPen(pen);
  // QPainter takes angles in sixteenths of a degree; the negative span draws clockwise from the
  // start.
  p.drawArc(box, qRound(start * 16), qRound(-span * 16));
}

}  // namespace kivo
