/*
 * Implements labels that size themselves from their text instead of by QLabel's rules. ElidedLabel
 * cuts its text to one line with fontMetrics().elidedText. WrappingLabel uses QTextLayout both for
 * height-for-width and for painting. TabularLabel measures and draws its digits in equal cells.
 * Each label paints itself, so the shared helpers supply the margins around the text and the
 * foreground colour. plainToolTip and elideMiddle prepare outside text for tool tips and messages.
 */
#include "app/widgets/labels.h"

#include <QHelpEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>
#include <QTextLayout>
#include <QToolTip>
#include <cmath>

namespace kivo {

namespace {

// Space a label keeps around its text: the frame, the contents margins and its own margin.
QMargins textMarginsOf(const QLabel& label) {
  // The frame width and the label's margin apply on every side, on top of the contents margins.
  const int around = label.frameWidth() + label.margin();
  return label.contentsMargins() + QMargins(around, around, around, around);
}

QColor textColor(const QWidget& widget) {
  QStyleOption option;
  option.initFrom(&widget);
  // Reads the colour from the palette for the widget's current state, so a disabled label draws in
  // the disabled colour.
  return option.palette.color(widget.foregroundRole());
}

bool isDigit(QChar c) { return c >= u'0' && c <= u'9'; }

}  // namespace

QString plainToolTip(const QString& text) {
  // Escapes the text so any markup in it is shown literally; WhiteSpaceNormal lets the tip wrap.
  return Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal);
}

QString elideMiddle(const QString& text, int maxChars) {
  // Below 3 there is no room for a head, an ellipsis and a tail, so the text comes back whole.
  if (maxChars < 3 || text.size() <= maxChars) return text;
  const int kept = maxChars - 1;  // one character for the ellipsis
  // Two thirds of the kept characters go to the head: maxChars 10 keeps 9, a head of 6 and a tail
  // of 3.
  int head = kept - kept / 3;
  int tail = kept - head;
  // Never split a character that takes two code units.
  if (head > 0 && text.at(head - 1).isHighSurrogate()) --head;
  if (tail > 0 && text.at(text.size() - tail).isLowSurrogate()) --tail;
  return text.left(head) + QChar(0x2026) + text.right(tail);
}

// ---------------------------------------------------------------------------------------------

ElidedLabel::ElidedLabel(const QString& text, Qt::TextElideMode mode, QWidget* parent)
    : QLabel(parent), mode_(mode) {
  // Plain text, so the text is never read as markup.
  setTextFormat(Qt::PlainText);
  setText(text);
  // Fixed vertically because the label is always one line tall.
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

// The contents rect less the label's margin on each side; both painting and elision measure
// against it.
QRect ElidedLabel::textRect() const { return contentsRect().marginsRemoved(QMargins() + margin()); }

QString ElidedLabel::shownText() const {
  return fontMetrics().elidedText(text(), mode_, textRect().width());
}

// Elision is detected by comparing the drawn text with the full text at the current width.
bool ElidedLabel::isElided() const { return shownText() != text(); }

QSize ElidedLabel::minimumSizeHint() const {
  ensurePolished();
  const QMargins m = textMarginsOf(*this);
  // Just wide enough for the ellipsis, so the label can shrink to almost nothing instead of asking
  // for its text's width.
  return QSize(fontMetrics().horizontalAdvance(QChar(0x2026)) + m.left() + m.right(),
               QLabel::minimumSizeHint().height());
}

bool ElidedLabel::event(QEvent* event) {
  // The full text while it is cut, unless the label has a tool tip of its own.
  if (event->type() == QEvent::ToolTip && toolTip().isEmpty()) {
    if (isElided()) {
      QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), plainToolTip(text()), this);
    } else {
      QToolTip::hideText();
      // Hides any earlier tip while the text fits; returning true keeps QLabel's own handling out.
      event->ignore();
    }
    return true;
  }
  return QLabel::event(event);
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  drawFrame(&painter);
  QStyleOption option;
  option.initFrom(this);
  // A single line, aligned with the horizontal flags mirrored for right-to-left layouts.
  const int flags =
      int(QStyle::visualAlignment(layoutDirection(), alignment())) | Qt::TextSingleLine;
  style()->drawItemText(&painter, textRect(), flags, option.palette, isEnabled(), shownText(),
                        foregroundRole());
}

// ---------------------------------------------------------------------------------------------

WrappingLabel::WrappingLabel(const QString& text, QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setWordWrap(true);  // also marks the size policy as height-for-width
  setText(text);
}

QMargins WrappingLabel::textMargins() const { return textMarginsOf(*this); }

qreal WrappingLabel::layOut(QTextLayout& layout, qreal width) const {
  QString shown = text();
  // QTextLayout breaks lines at QChar::LineSeparator, so newlines are converted to keep the text's
  // own line breaks.
  shown.replace(QLatin1Char('\n'), QChar::LineSeparator);
  QTextOption option(
      QStyle::visualAlignment(layoutDirection(), alignment() & Qt::AlignHorizontal_Mask));
  // Breaks inside a word only when that word is longer than the line.
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setText(shown);
  layout.setFont(font());
  layout.setTextOption(option);
  layout.beginLayout();
  qreal y = 0;
  // Each line gets the full width and is stacked below the one before; the sum of the line heights
  // is returned.
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width);
    line.setPosition(QPointF(0, y));
    y += line.height();
  }
  layout.endLayout();
  return y;
}

int WrappingLabel::heightForWidth(int width) const {
  ensurePolished();
  const QMargins m = textMargins();
  QTextLayout layout;
  // At least 1 px wide, so a width smaller than the margins still lays out.
  const qreal height = layOut(layout, qMax(1, width - m.left() - m.right()));
  return int(std::ceil(height)) + m.top() + m.bottom();
}

QSize WrappingLabel::sizeHint() const {
  ensurePolished();
  const QMargins m = textMargins();
  QTextLayout layout;
  // Laid out practically without a limit to find the width of the longest line.
  layOut(layout, 1e6);
  // As QLabel does: about 80 characters at most on a line when nothing narrower is asked.
  const int natural = int(std::ceil(layout.maximumWidth()));
  // With an average character width of 7 the line is capped at 560 px plus margins; shorter text
  // keeps its natural width.
  const int width = qMin(natural, fontMetrics().averageCharWidth() * 80) + m.left() + m.right();
  return QSize(width, heightForWidth(width));
}

QSize WrappingLabel::minimumSizeHint() const {
  ensurePolished();
  const QMargins m = textMargins();
  // One W wide and one line tall, whatever the length of the text.
  return QSize(fontMetrics().horizontalAdvance(QLatin1Char('W')) + m.left() + m.right(),
               fontMetrics().height() + m.top() + m.bottom());
}

void WrappingLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  drawFrame(&painter);
  const QRect area = contentsRect().marginsRemoved(QMargins() + margin());
  QTextLayout layout;
  const qreal height = layOut(layout, qMax(1, area.width()));
  qreal top = area.top();
  // Vertical alignment moves the text only when it is shorter than the area; taller text starts at
  // the top.
  if (alignment() & Qt::AlignVCenter) top += qMax(0.0, (area.height() - height) / 2);
  if (alignment() & Qt::AlignBottom) top += qMax(0.0, area.height() - height);
  painter.setPen(textColor(*this));
  layout.draw(&painter, QPointF(area.left(), top));
}

// ---------------------------------------------------------------------------------------------

TabularLabel::TabularLabel(const QString& text, QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setText(text);
}

int TabularLabel::tabularWidth(const QFont& font, const QString& text) {
  const QFontMetrics metrics(font);
  int digit = 0;
  // The widest of the ten digit advances becomes the cell width.
  for (char c = '0'; c <= '9'; ++c) digit = qMax(digit, metrics.horizontalAdvance(QLatin1Char(c)));
  int width = 0;
  qsizetype runStart = 0;
  // Runs one past the end so that the last run of non-digits is measured; each digit ends a run.
  // For "a1b" the runs are "a" and "b", with one cell between them.
  for (qsizetype i = 0; i <= text.size(); ++i) {
    if (i < text.size() && !isDigit(text[i])) continue;
    width += metrics.horizontalAdvance(text.mid(runStart, i - runStart));
    if (i < text.size()) width += digit;
    runStart = i + 1;
  }
  return width;
}

QSize TabularLabel::sizeHint() const {
  ensurePolished();
  const QMargins m = textMarginsOf(*this);
  return QSize(tabularWidth(font(), text()) + m.left() + m.right(),
               fontMetrics().height() + m.top() + m.bottom());
}

void TabularLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  drawFrame(&painter);
  painter.setPen(textColor(*this));
  painter.setFont(font());
  const QRect area = contentsRect().marginsRemoved(QMargins() + margin());
  const QString shown = text();
  const int width = tabularWidth(font(), shown);
  const int height = fontMetrics().height();
  const Qt::Alignment align = QStyle::visualAlignment(layoutDirection(), alignment());
  qreal x = area.left();
  // Aligns by the tabular width, so centred numbers stay in place as their digits change.
  if (align & Qt::AlignHCenter) x += (area.width() - width) / 2.0;
  if (align & Qt::AlignRight) x += area.width() - width;
  qreal y = area.top();
  if (align & Qt::AlignVCenter) y += (area.height() - height) / 2.0;
  if (align & Qt::AlignBottom) y += area.height() - height;
  drawTabular(painter, QRectF(x, y, width, height), shown);
}

void TabularLabel::drawTabular(QPainter& painter, const QRectF& area, const QString& text) {
  const QFontMetrics metrics(painter.font());
  qreal x = area.left();
  // Puts the baseline where the font's height sits centred in the area.
  const qreal baseline = area.top() + (area.height() - metrics.height()) / 2.0 + metrics.ascent();
  int digit = 0;
  for (char c = '0'; c <= '9'; ++c) digit = qMax(digit, metrics.horizontalAdvance(QLatin1Char(c)));
  qsizetype runStart = 0;
  for (qsizetype i = 0; i <= text.size(); ++i) {
    if (i < text.size() && !isDigit(text[i])) continue;
    const QString run = text.mid(runStart, i - runStart);
    painter.drawText(QPointF(x, baseline), run);
    x += metrics.horizontalAdvance(run);
    if (i < text.size()) {
      // Each digit centred in a cell as wide as the widest digit.
      const int advance = metrics.horizontalAdvance(text[i]);
      // Centres the digit in its cell: an advance of 6 in a cell of 8 starts 1 px in.
      painter.drawText(QPointF(x + (digit - advance) / 2.0, baseline), QString(text[i]));
      x += digit;
    }
    runStart = i + 1;
  }
}

}  // namespace kivo
