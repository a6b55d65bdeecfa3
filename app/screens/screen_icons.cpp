/*
 * Draws the settings and locations icons as vector shapes onto a square pixmap of the requested
 * size, in one color. Every coordinate is a fraction of the side, so one drawing serves all sizes.
 * screenPixmap sets up an antialiased, round-capped pen whose width grows with the size, and then
 * each case draws its shape. The filled variants paint a disc and then erase a glyph out of it to
 * transparency. screenIcon wraps the same pixmap in a QIcon.
 */
#include "app/screens/screen_icons.h"

#include <QPainter>
#include <QPainterPath>

#include "app/widgets/icons.h"

namespace kivo {

QPixmap screenPixmap(ScreenIcon icon, const QColor& color, int size) {
  QPixmap pixmap = iconCanvas(size);

  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal s = size;
  // The stroke is a ninth... rather one eleventh of the side, with a floor of 1.5. At size 24 that
  // is 24/11 ≈ 2.18, but at size 16 it would be 16/11 ≈ 1.45, so the floor of 1.5 wins.
  const qreal stroke = qMax<qreal>(1.5, s / 11.0);
  p.setPen(QPen(color, stroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  // The shared circle is inset by 10% on every side. At size 20 it is the 16-pixel square starting
  // at (2, 2).
  const QRectF circle(s * 0.10, s * 0.10, s * 0.80, s * 0.80);

  switch (icon) {
    case ScreenIcon::CheckCircle: {
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      p.drawEllipse(circle);
      // The check is cut out of the disc.
      p.setCompositionMode(QPainter::CompositionMode_Clear);
      // In Clear mode the pen's color is ignored and every pixel it covers becomes fully
      // transparent. The check is therefore a hole in the disc, and the pixmap behind it shows
      // through.
      p.setPen(QPen(Qt::black, stroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      p.setBrush(Qt::NoBrush);
      p.drawPolyline(QPolygonF(
          {QPointF(s * 0.31, s * 0.51), QPointF(s * 0.44, s * 0.64), QPointF(s * 0.70, s * 0.37)}));
      break;
    }
    case ScreenIcon::RadioUnchecked:
      // Outlined circles shrink by half a stroke on each side, so the stroke's outer edge lands on
      // the shared circle and they match the filled discs in size.
      p.drawEllipse(circle.adjusted(stroke / 2, stroke / 2, -stroke / 2, -stroke / 2));
      break;
    case ScreenIcon::Info:
      p.drawEllipse(circle.adjusted(stroke / 2, stroke / 2, -stroke / 2, -stroke / 2));
      p.drawLine(QPointF(s * 0.5, s * 0.46), QPointF(s * 0.5, s * 0.70));
      // With a round-capped pen, a point is drawn as a dot as wide as the stroke. It forms the dot
      // above the bar.
      p.drawPoint(QPointF(s * 0.5, s * 0.32));
      break;
    case ScreenIcon::AddCircle:
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      p.drawEllipse(circle);
      p.setCompositionMode(QPainter::CompositionMode_Clear);
      p.setPen(QPen(Qt::black, stroke, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(QPointF(s * 0.5, s * 0.30), QPointF(s * 0.5, s * 0.70));
      p.drawLine(QPointF(s * 0.30, s * 0.5), QPointF(s * 0.70, s * 0.5));
      break;
    case ScreenIcon::Bolt: {
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      // Filled with no pen, so the bolt's edges are exactly the listed points and are not widened
      // by a stroke.
      p.drawPolygon(QPolygonF({QPointF(s * 0.58, s * 0.08), QPointF(s * 0.22, s * 0.56),
                               QPointF(s * 0.48, s * 0.56), QPointF(s * 0.40, s * 0.92),
                               QPointF(s * 0.78, s * 0.42), QPointF(s * 0.52, s * 0.42)}));
      break;
    }
    case ScreenIcon::Layers: {
      // Each diamond is 0.40 of the side tall, measured from `top`. The chevron below is the lower
      // half of the same diamond shifted down by 0.24 (y 0.56, 0.76, 0.56), which draws a second
      // layer behind the first.
      const auto diamond = [&](qreal top) {
        return QPolygonF({QPointF(s * 0.5, top), QPointF(s * 0.88, top + s * 0.20),
                          QPointF(s * 0.5, top + s * 0.40), QPointF(s * 0.12, top + s * 0.20)});
      };
      p.drawPolygon(diamond(s * 0.12));
      p.drawPolyline(QPolygonF(
          {QPointF(s * 0.12, s * 0.56), QPointF(s * 0.5, s * 0.76), QPointF(s * 0.88, s * 0.56)}));
      break;
    }
    case ScreenIcon::Pulse:
      // A flat baseline at 0.52 rises to a peak at 0.26, drops to 0.78, then returns to the
      // baseline and runs on to the right edge.
      p.drawPolyline(QPolygonF({QPointF(s * 0.06, s * 0.52), QPointF(s * 0.30, s * 0.52),
                                QPointF(s * 0.40, s * 0.26), QPointF(s * 0.56, s * 0.78),
                                QPointF(s * 0.66, s * 0.52), QPointF(s * 0.94, s * 0.52)}));
      break;
    case ScreenIcon::EyeOff: {
      QPainterPath eye;
      eye.moveTo(s * 0.08, s * 0.5);
      // The two quadratic curves meet at x 0.08 and 0.92 and bulge up and down toward their
      // control points, which outlines the eye as a lens.
      eye.quadTo(s * 0.5, s * 0.08, s * 0.92, s * 0.5);
      eye.quadTo(s * 0.5, s * 0.92, s * 0.08, s * 0.5);
      p.drawPath(eye);
      p.drawEllipse(QPointF(s * 0.5, s * 0.5), s * 0.12, s * 0.12);
      // The slash runs from top-left to bottom-right across both the lens and the pupil.
      p.drawLine(QPointF(s * 0.14, s * 0.14), QPointF(s * 0.86, s * 0.86));
      break;
    }
    case ScreenIcon::PlayArrow:
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      p.drawPolygon(QPolygonF(
          {QPointF(s * 0.32, s * 0.20), QPointF(s * 0.80, s * 0.50), QPointF(s * 0.32, s * 0.80)}));
      break;
    case ScreenIcon::Copy:
      // A sheet in front of the outline of another one behind it.
      p.drawPolyline(QPolygonF(
          {QPointF(s * 0.20, s * 0.70), QPointF(s * 0.20, s * 0.12), QPointF(s * 0.66, s * 0.12)}));
      // The front sheet starts at (0.36, 0.28), inside the back sheet's edges at x 0.20 and y
      // 0.12. As a result, only the L-shaped outline of the back sheet shows, to its upper left.
      p.drawRoundedRect(QRectF(s * 0.36, s * 0.28, s * 0.46, s * 0.60), s * 0.06, s * 0.06);
      break;
    case ScreenIcon::Cancel:
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      p.drawEllipse(circle);
      p.setCompositionMode(QPainter::CompositionMode_Clear);
      p.setPen(QPen(Qt::black, stroke, Qt::SolidLine, Qt::RoundCap));
      // The two cut lines cross at the centre. Each spans 0.36 to 0.64 on both axes.
      p.drawLine(QPointF(s * 0.36, s * 0.36), QPointF(s * 0.64, s * 0.64));
      p.drawLine(QPointF(s * 0.64, s * 0.36), QPointF(s * 0.36, s * 0.64));
      break;
    case ScreenIcon::Error:
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      p.drawEllipse(circle);
      p.setCompositionMode(QPainter::CompositionMode_Clear);
      p.setPen(QPen(Qt::black, stroke, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(QPointF(s * 0.5, s * 0.28), QPointF(s * 0.5, s * 0.54));
      p.drawPoint(QPointF(s * 0.5, s * 0.70));
      break;
    case ScreenIcon::Schedule:
      p.drawEllipse(circle.adjusted(stroke / 2, stroke / 2, -stroke / 2, -stroke / 2));
      // One hand runs from near the top down to the centre, and the other runs to the lower right.
      p.drawPolyline(QPolygonF(
          {QPointF(s * 0.5, s * 0.28), QPointF(s * 0.5, s * 0.52), QPointF(s * 0.66, s * 0.62)}));
      break;
    case ScreenIcon::SystemUpdate: {
      // The phone is a tall rounded outline 0.48 wide and 0.88 high. The arrow's shaft ends at
      // 0.62, where its head points down.
      p.drawRoundedRect(QRectF(s * 0.26, s * 0.06, s * 0.48, s * 0.88), s * 0.08, s * 0.08);
      p.drawLine(QPointF(s * 0.5, s * 0.30), QPointF(s * 0.5, s * 0.62));
      p.drawPolyline(QPolygonF(
          {QPointF(s * 0.38, s * 0.50), QPointF(s * 0.5, s * 0.62), QPointF(s * 0.62, s * 0.50)}));
      break;
    }
  }
  return pixmap;
}

QIcon screenIcon(ScreenIcon icon, const QColor& color, int size) {
  // Each call draws a new pixmap; nothing is cached between calls.
  return QIcon(screenPixmap(icon, color, size));
}

}  // namespace kivo
