#pragma once
// Labels for text that comes from outside (names, domains, account names, messages), which can be
// longer than any width the page has. A plain QLabel asks for the width of its longest word, so
// one long name widens the whole page; these never ask for more than a character or two and
// draw what fits instead. All of them show their text as plain text and keep it whole in text().

#include <QLabel>
#include <QString>

class QPainter;
class QRectF;
class QTextLayout;

namespace kivo {

// One line that never grows past the width it is given: what does not fit is replaced by an
// ellipsis (at the end unless another mode is chosen). The full text shows as a tool tip while
// it is cut.
class ElidedLabel : public QLabel {
  Q_OBJECT

 public:
  explicit ElidedLabel(const QString& text = QString(), Qt::TextElideMode mode = Qt::ElideRight,
                       QWidget* parent = nullptr);

  Qt::TextElideMode elideMode() const { return mode_; }
  // Whether the text is cut at the current width.
  bool isElided() const;
  // The text as drawn at the current width.
  QString shownText() const;

  QSize minimumSizeHint() const override;

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  QRect textRect() const;

  Qt::TextElideMode mode_;
};

// Wrapped text that breaks between words and, where one word is longer than the line, inside
// the word, so that it always fits its width.
class WrappingLabel : public QLabel {
  Q_OBJECT

 public:
  explicit WrappingLabel(const QString& text = QString(), QWidget* parent = nullptr);

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  // Lays the text out `width` pixels wide; returns the height of its lines.
  qreal layOut(QTextLayout& layout, qreal width) const;
  QMargins textMargins() const;
};

// One line whose digits all take the same width (tabular figures), so that numbers that change
// in place do not make the text beside them jitter.
class TabularLabel : public QLabel {
  Q_OBJECT

 public:
  explicit TabularLabel(const QString& text = QString(), QWidget* parent = nullptr);

  // The width of `text` in `font` with every digit as wide as the widest digit.
  static int tabularWidth(const QFont& font, const QString& text);
  // Draws `text` as the label shows it, with the painter's font and pen, from the left of `area`
  // and centred in its height.
  static void drawTabular(QPainter& painter, const QRectF& area, const QString& text);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// `text` as a tool tip that shows it literally, whatever it contains.
QString plainToolTip(const QString& text);

// `text` cut to at most `maxChars` characters for quoting in a message: its start and its end
// with an ellipsis between them; shorter text unchanged.
QString elideMiddle(const QString& text, int maxChars);

}  // namespace kivo
