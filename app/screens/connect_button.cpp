/*
 * Paints the home screen's connect button and turns input into activated() signals. setState
 * stores a new ConnectButtonState and starts or stops two scheduler-driven frame timers. One is
 * the pulse, which runs while isBusy and repaints only the circle with its glow margin. The other
 * is the caption fade, which runs for 300 ms after the caption colour changes. paintEvent draws,
 * in order, the glow, the tinted face clipped to a circle, the focus ring, the caption and the
 * optional cancel hint. The tinted faces are cached per tint in a static array, and all timing
 * reads the scheduler's elapsed clock.
 */
#include "app/screens/connect_button.h"

#include <QFontMetrics>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QtMath>
#include <cmath>

#include "app/l10n/app_localizations.h"
#include "app/widgets/spinner.h"
#include "app/widgets/theme.h"

namespace kivo {

namespace {

// Vertical gap from the circle's bottom to the caption.
constexpr int kCaptionGap = 20;
constexpr int kHintGap = 8;
// The most extra blur the pulse adds to the glow, in px.
constexpr qreal kMaxPulse = 6;

// Material's ease-in-out curve, cubic Bézier (0.42, 0) (0.58, 1).
qreal easeInOut(qreal x) {
  if (x <= 0) return 0;
  if (x >= 1) return 1;
  constexpr qreal kX1 = 0.42, kY1 = 0.0, kX2 = 0.58, kY2 = 1.0;
  auto bezier = [](qreal t, qreal p1, qreal p2) {
    const qreal u = 1 - t;
    // Cubic Bézier with fixed end points 0 and 1; only the two control values vary.
    return 3 * u * u * t * p1 + 3 * u * t * t * p2 + t * t * t;
  };
  qreal lo = 0, hi = 1, t = x;
  for (int i = 0; i < 40; ++i) {
    t = (lo + hi) / 2;
    if (bezier(t, kX1, kX2) < x) {
      lo = t;
    } else {
      hi = t;
    }
  }
  return bezier(t, kY1, kY2);
}

// The values index the faces cache, so their order must stay within 0 to 2.
enum class FaceTint { none, busy, idle };

// The face's colour filter by state: untouched when connected; busy halves red, green and blue
// at 60 % opacity; idle is greyscale (luminance weights) at 40 % opacity.
QImage tintedFace(FaceTint tint, int size) {
  // Converted to non-premultiplied ARGB32 so each channel can be changed on its own. Busy example:
  // (200, 100, 50, 255) becomes (100, 50, 25, 153). Idle example: grey = 0.2126·200 + 0.7152·100 +
  // 0.0722·50 ≈ 118, with alpha 102.
  QImage image = kivoAppIcon(size).convertToFormat(QImage::Format_ARGB32);
  if (tint == FaceTint::none) return image;
  for (int y = 0; y < image.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      const QRgb p = line[x];
      const int r = qRed(p), g = qGreen(p), b = qBlue(p), a = qAlpha(p);
      if (tint == FaceTint::busy) {
        line[x] = qRgba(r / 2, g / 2, b / 2, qRound(a * 0.6));
      } else {
        const int grey = qBound(0, qRound(0.2126 * r + 0.7152 * g + 0.0722 * b), 255);
        line[x] = qRgba(grey, grey, grey, qRound(a * 0.4));
      }
    }
  }
  return image;
}

// Each face is made the first time a button shows it, in as many pixels as the screen has under
// the circle, and kept for the process: most runs never show all three. Painting happens on the
// UI thread only.
const QImage& faceImage(FaceTint tint, int size) {
  static QImage faces[3];
  QImage& face = faces[static_cast<int>(tint)];
  // Rebuilt whenever the requested size changes, for example when the window moves to a screen
  // with another pixel ratio.
  if (face.width() != size) face = tintedFace(tint, size);
  return face;
}

// A circular box shadow: the circle grown by `spread`, blurred as a Gaussian whose sigma follows
// the usual blur-radius conversion.
void paintGlow(QPainter& p, const QPointF& centre, qreal radius, const QColor& color, qreal blur,
               qreal spread) {
  // Example with the connected glow (blur 30, spread 6) on the 90 px radius: sigma ≈ 17.8, edge
  // 96, outer ≈ 149.5, inner ≈ 42.5.
  const qreal sigma = blur * 0.57735 + 0.5;
  const qreal edge = radius + spread;
  const qreal outer = edge + 3 * sigma;
  QRadialGradient gradient(centre, outer);
  // Clamped at 0 so a small circle with a large blur gets no negative stop position.
  const qreal inner = qMax<qreal>(0, edge - 3 * sigma);
  gradient.setColorAt(0, color);
  constexpr int kStops = 16;
  for (int i = 0; i <= kStops; ++i) {
    const qreal r = inner + (outer - inner) * i / kStops;
    // Coverage is a Gaussian edge profile: near 1 inside, 0.5 at the edge and near 0 three sigmas
    // out. It scales the colour's own alpha.
    const qreal coverage = 0.5 * std::erfc((r - edge) / (sigma * std::sqrt(2.0)));
    gradient.setColorAt(r / outer, Theme::withOpacity(color, color.alphaF() * coverage));
  }
  p.setPen(Qt::NoPen);
  p.setBrush(gradient);
  p.drawEllipse(centre, outer, outer);
}

}  // namespace

QString connectButtonCaption(const AppLocalizations& strings, const ConnectButtonState& state) {
  // Precedence is label, then busy, then disconnecting, then connected. So a state both busy and
  // connected reads "connecting".
  if (state.label) return *state.label;
  if (state.isBusy) return strings.statusConnecting();
  if (state.isDisconnecting) return strings.statusDisconnecting();
  if (state.isConnected) return strings.statusConnected();
  return strings.homeConnect();
}

std::optional<ConnectButtonGlow> connectButtonGlow(const ConnectButtonState& state) {
  // Connected wins over busy. The busy glow is fainter and tighter: opacity 0.15, blur 16, spread
  // 2.
  if (state.isConnected) return ConnectButtonGlow{Theme::withOpacity(Theme::kGood, 0.3), 30, 6};
  if (state.showBusy()) return ConnectButtonGlow{Theme::withOpacity(Theme::kBusy, 0.15), 16, 2};
  return std::nullopt;
}

QImage kivoAppIcon(int size) {
  // Premultiplied and filled transparent before drawing, so the corners outside any shape stay
  // clear.
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal s = size;

  // The radial gradient is centred up and left of middle, which puts the lightest green at the top
  // left.
  QRadialGradient background(QPointF(s * 0.35, s * 0.3), s * 0.85);
  background.setColorAt(0, QColor(0x66, 0xBB, 0x6A));
  background.setColorAt(0.55, Theme::kGood);
  background.setColorAt(1, QColor(0x1B, 0x5E, 0x20));
  p.fillRect(QRectF(0, 0, s, s), background);

  // A shield with a check mark: protected traffic.
  QPainterPath shield;
  shield.moveTo(s * 0.5, s * 0.2);
  shield.cubicTo(s * 0.6, s * 0.27, s * 0.7, s * 0.29, s * 0.76, s * 0.29);
  shield.cubicTo(s * 0.76, s * 0.55, s * 0.67, s * 0.71, s * 0.5, s * 0.8);
  shield.cubicTo(s * 0.33, s * 0.71, s * 0.24, s * 0.55, s * 0.24, s * 0.29);
  shield.cubicTo(s * 0.3, s * 0.29, s * 0.4, s * 0.27, s * 0.5, s * 0.2);
  shield.closeSubpath();
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(255, 255, 255, 240));
  p.drawPath(shield);

  QPen check(QColor(0x2E, 0x7D, 0x32), s * 0.055, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(check);
  p.setBrush(Qt::NoBrush);
  p.drawPolyline(QPolygonF(
      {QPointF(s * 0.39, s * 0.5), QPointF(s * 0.47, s * 0.58), QPointF(s * 0.62, s * 0.42)}));
  return image;
}

// The button keeps pointers to the strings and the scheduler without owning them, so both must
// outlive it or be replaced through setStrings.
ConnectButton::ConnectButton(const AppLocalizations& strings, Scheduler& scheduler, QWidget* parent)
    : QWidget(parent),
      _strings(&strings),
      _scheduler(&scheduler),
      _progress(new Spinner(this, scheduler)) {
  setObjectName(QStringLiteral("connect-button"));
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setAccessibleName(caption());
  _progress->setObjectName(QStringLiteral("connect-button-progress"));
  _progress->setDiameter(kFaceSize);
  _progress->setStrokeWidth(2.5);
  _progress->setColor(Theme::withOpacity(Theme::kBusy, 0.7));
  _progress->hide();
  // Seeds the fade's start colour so a fade is never drawn from an unset colour.
  _captionFrom = captionColor();
  placeProgress();
  updateInteraction();
}

void ConnectButton::setStrings(const AppLocalizations& strings) {
  // The same object gives an early return. Otherwise the accessible texts, size hint and painting
  // are redone for the new language.
  if (_strings == &strings) return;
  _strings = &strings;
  updateInteraction();
  updateGeometry();
  update();
}

void ConnectButton::setState(const ConnectButtonState& state) {
  // An equal state is a no-op, so repeated model notifications neither restart the pulse nor start
  // a fade.
  if (state == _state) return;
  const ConnectButtonState old = _state;
  // Read before _state is replaced, because captionColor depends on the state.
  const QColor oldColor = captionColor();
  _state = state;

  // The pulse starts when the button turns busy and stops (back to rest) when it no longer is.
  if (_state.isBusy && !old.isBusy) {
    _pulseStartedAt = _scheduler->elapsed();
    // Only the circle and its glow are redrawn on each frame.
    _pulseFrames = _scheduler->every(kFrameMs, [this] {
      // Only the circle plus the glow margin on each side is repainted, 292 × 292 px.
      update(faceRect().adjusted(-kGlowMargin, -kGlowMargin, kGlowMargin, kGlowMargin));
    });
  } else if (!_state.isBusy && old.isBusy) {
    _pulseFrames.cancel();
  }
  // A colour change starts a fade. Busy to disconnecting keeps the same orange, so no fade starts.
  if (captionColor() != oldColor) startCaptionFade(oldColor);
  _progress->setVisible(_state.showBusy());
  // Dropping a press when the button turns inert keeps a stale press from counting if it turns
  // interactive again before the release.
  if (old.interactive() && !_state.interactive()) _pressed = false;
  updateInteraction();
  updateGeometry();
  update();
}

QString ConnectButton::caption() const { return connectButtonCaption(*_strings, _state); }

QString ConnectButton::cancelHint() const { return _strings->cancel(); }

QColor ConnectButton::captionColor() const {
  if (_state.isConnected) return Theme::kGood;
  if (_state.showBusy()) return Theme::kBusy;
  return Theme::kGrey500;
}

qreal ConnectButton::pulseValue() const {
  if (!isPulsing()) return 0;
  // Forwards over 1.5 s, then back over 1.5 s, again and again.
  const qint64 period = 2 * kPulseMs;
  // Example: 2000 ms after the start, t = 2000, which is past the 1500 ms half, so x = 2 −
  // 2000/1500 ≈ 0.67 on the way back.
  const qint64 t = (_scheduler->elapsed() - _pulseStartedAt) % period;
  const qreal x = t < kPulseMs ? qreal(t) / kPulseMs : 2.0 - qreal(t) / kPulseMs;
  return easeInOut(qBound<qreal>(0, x, 1));
}

QFont ConnectButton::captionFont() const {
  QFont font = this->font();
  font.setPixelSize(15);
  font.setWeight(QFont::Medium);
  font.setLetterSpacing(QFont::AbsoluteSpacing, 0.5);
  return font;
}

QFont ConnectButton::hintFont() const {
  QFont font = this->font();
  font.setPixelSize(13);
  return font;
}

QSize ConnectButton::sizeHint() const {
  const QFontMetrics caption(captionFont());
  int height = kGlowMargin + kFaceSize + kCaptionGap + caption.height();
  // The hint adds height only while it is shown, so the height changes with the state and setState
  // calls updateGeometry.
  if (showsCancelHint()) height += kHintGap + QFontMetrics(hintFont()).height();
  // Below the text the glow may still show; a little room keeps it from being cut hard.
  height += 12;
  // At least the circle plus both glow margins (292 px), or the wider of the caption and hint
  // texts plus 16 px.
  const int width = qMax(kFaceSize + 2 * kGlowMargin,
                         qMax(caption.horizontalAdvance(this->caption()),
                              QFontMetrics(hintFont()).horizontalAdvance(cancelHint())) +
                             16);
  return QSize(width, height);
}

QRect ConnectButton::faceRect() const {
  return QRect((width() - kFaceSize) / 2, kGlowMargin, kFaceSize, kFaceSize);
}

QRect ConnectButton::hitRect() const {
  const QRect face = faceRect();
  const int textWidth = QFontMetrics(captionFont()).horizontalAdvance(caption());
  // The tap area runs from the circle's top to the widget's bottom, as wide as the wider of the
  // circle and the caption. The glow margin above the circle does not count.
  const int half = qMax(kFaceSize, textWidth) / 2;
  return QRect(width() / 2 - half, face.top(), 2 * half, height() - face.top());
}

void ConnectButton::placeProgress() { _progress->setGeometry(faceRect()); }

void ConnectButton::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  placeProgress();
}

void ConnectButton::updateInteraction() {
  const bool interactive = _state.interactive();
  setFocusPolicy(interactive ? Qt::StrongFocus : Qt::NoFocus);
  setCursor(interactive ? Qt::PointingHandCursor : Qt::ArrowCursor);
  setAccessibleName(caption());
  setAccessibleDescription(showsCancelHint() ? cancelHint() : QString());
}

void ConnectButton::startCaptionFade(const QColor& from) {
  _captionFrom = from;
  _captionFadeStartedAt = _scheduler->elapsed();
  // The timer cancels itself after the interval and still calls update once more, so the last
  // frame is painted in the final colour.
  _captionFrames = _scheduler->every(kFrameMs, [this] {
    if (_scheduler->elapsed() - _captionFadeStartedAt >= kCaptionFadeMs) _captionFrames.cancel();
    update();
  });
}

void ConnectButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  const QRectF face = faceRect();
  const QPointF centre = face.center();
  const qreal radius = kFaceSize / 2.0;

  if (auto glow = connectButtonGlow(_state)) {
    // Only busy pulses; disconnecting shows the orange glow at rest. At its peak the pulse adds 6
    // px of blur and 1.8 px of spread.
    const qreal pulse = _state.isBusy ? pulseValue() * kMaxPulse : 0;
    paintGlow(p, centre, radius, glow->color, glow->blur + pulse, glow->spread + 0.3 * pulse);
  }

  const FaceTint tint = _state.isConnected  ? FaceTint::none
                        : _state.showBusy() ? FaceTint::busy
                                            : FaceTint::idle;
  QPainterPath circle;
  circle.addEllipse(face);
  p.save();
  p.setClipPath(circle);
  // The image is made in device pixels and drawn into the 180 px logical square. Example: at a
  // pixel ratio of 1.25, the face is 225 px.
  p.drawImage(face, faceImage(tint, qCeil(kFaceSize * devicePixelRatioF())));
  p.restore();

  // The ring is drawn 4 px outside the circle, and only while the button can be activated.
  if (hasFocus() && _state.interactive()) {
    p.setPen(QPen(Theme::kFocusRing, Theme::kFocusRingWidth + 1));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(centre, radius + 4, radius + 4);
  }

  // Caption, fading to its state colour over 300 ms.
  QColor color = captionColor();
  if (_captionFrames.isActive()) {
    const qreal t =
        qBound<qreal>(0, qreal(_scheduler->elapsed() - _captionFadeStartedAt) / kCaptionFadeMs, 1);
    // Each colour component is interpolated linearly from the old colour.
    color = QColor::fromRgbF(_captionFrom.redF() + (color.redF() - _captionFrom.redF()) * t,
                             _captionFrom.greenF() + (color.greenF() - _captionFrom.greenF()) * t,
                             _captionFrom.blueF() + (color.blueF() - _captionFrom.blueF()) * t);
  }
  const QFont font = captionFont();
  const int captionTop = kGlowMargin + kFaceSize + kCaptionGap;
  const int captionHeight = QFontMetrics(font).height();
  p.setFont(font);
  p.setPen(color);
  p.drawText(QRect(0, captionTop, width(), captionHeight), Qt::AlignHCenter | Qt::AlignTop,
             caption());

  if (showsCancelHint()) {
    const QFont hint = hintFont();
    p.setFont(hint);
    p.setPen(Theme::kTextSecondary);
    p.drawText(
        QRect(0, captionTop + captionHeight + kHintGap, width(), QFontMetrics(hint).height()),
        Qt::AlignHCenter | Qt::AlignTop, cancelHint());
  }
}

void ConnectButton::mousePressEvent(QMouseEvent* event) {
  // Only a left press inside the hit area of an interactive button arms a tap. The event is
  // accepted either way.
  _pressed = event->button() == Qt::LeftButton && _state.interactive() &&
             hitRect().contains(event->position().toPoint());
  event->accept();
}

void ConnectButton::mouseReleaseEvent(QMouseEvent* event) {
  const bool tap = _pressed && event->button() == Qt::LeftButton && _state.interactive() &&
                   hitRect().contains(event->position().toPoint());
  _pressed = false;
  event->accept();
  if (tap) emit activated();
}

void ConnectButton::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Space:
    case Qt::Key_Enter:
    case Qt::Key_Return:
      event->accept();
      // Auto-repeat is ignored, so holding Space emits one activation. The key is accepted even
      // while the button is inert, so it does not reach the parent.
      if (_state.interactive() && !event->isAutoRepeat()) emit activated();
      return;
    default:
      QWidget::keyPressEvent(event);
  }
}

}  // namespace kivo
