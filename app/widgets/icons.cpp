/*
 * Draws the kit's icons with QPainter onto a transparent canvas at double resolution. iconCanvas
 * makes the pixmap, kitPixmap strokes each shape in coordinates given as fractions of the logical
 * size so that every icon scales, and kitIcon wraps the result in a QIcon.
 */
#include "app/widgets/icons.h"

#include <QPainter>
#include <QPainterPath>

namespace kivo {

QPixmap iconCanvas(int size) {
  constexpr qreal kScale = 2.0;
  QPixmap pixmap(qRound(size * kScale), qRound(size * kScale));
  // With a device pixel ratio of 2, painting uses logical coordinates 0..size while the pixmap
  // holds twice the pixels; a 24 px icon is 48x48.
  pixmap.setDevicePixelRatio(kScale);
  pixmap.fill(Qt::transparent);
  return pixmap;
}

QPixmap kitPixmap(KitIcon icon, const QColor& color, int size) {
  QPixmap pixmap = iconCanvas(size);

  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal s = size;
  // Stroke width grows with size but never drops below 1.5: size 24 gives 2, and size 12 gives
  // 1.5.
  QPen pen(color, qMax<qreal>(1.5, s / 12.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);

  switch (icon) {
    case KitIcon::ArrowBack:
      p.drawLine(QPointF(s * 0.80, s * 0.5), QPointF(s * 0.20, s * 0.5));
      p.drawPolyline(QPolygonF(
          {QPointF(s * 0.48, s * 0.22), QPointF(s * 0.20, s * 0.5), QPointF(s * 0.48, s * 0.78)}));
      break;
    case KitIcon::Close:
      p.drawLine(QPointF(s * 0.25, s * 0.25), QPointF(s * 0.75, s * 0.75));
      p.drawLine(QPointF(s * 0.75, s * 0.25), QPointF(s * 0.25, s * 0.75));
      break;
    case KitIcon::Lock: {
      // Arc angles are in sixteenths of a degree, so 0 to 180*16 draws the upper half: the
      // shackle.
      p.drawArc(QRectF(s * 0.32, s * 0.12, s * 0.36, s * 0.40), 0, 180 * 16);
      p.drawLine(QPointF(s * 0.32, s * 0.32), QPointF(s * 0.32, s * 0.45));
      p.drawLine(QPointF(s * 0.68, s * 0.32), QPointF(s * 0.68, s * 0.45));
      // The body is filled rather than stroked, so the pen is turned off and does not widen its
      // edge.
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      p.drawRoundedRect(QRectF(s * 0.20, s * 0.42, s * 0.60, s * 0.46), s * 0.08, s * 0.08);
      break;
    }
    case KitIcon::ChevronRight:
      p.drawPolyline(QPolygonF(
          {QPointF(s * 0.40, s * 0.25), QPointF(s * 0.65, s * 0.5), QPointF(s * 0.40, s * 0.75)}));
      break;
    case KitIcon::Check:
      p.drawPolyline(QPolygonF(
          {QPointF(s * 0.20, s * 0.52), QPointF(s * 0.42, s * 0.74), QPointF(s * 0.82, s * 0.28)}));
      break;
  }
  return pixmap;
}

QIcon kitIcon(KitIcon icon, const QColor& color, int size) {
  return QIcon(kitPixmap(icon, color, size));
}

}  // namespace kivo
