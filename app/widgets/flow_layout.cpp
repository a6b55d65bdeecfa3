/*
 * Places items in rows that wrap at the available width. A single routine, arrange, both measures
 * (for heightForWidth) and places (for setGeometry), so the height Qt reserves matches what is
 * drawn. The layout owns its item list, and hidden (empty) items take neither space nor spacing.
 * sizeHint reports every item on one row, minimumSize reports the widest single item, and
 * height-for-width covers narrower widths.
 */
#include "app/widgets/flow_layout.h"

#include <QWidget>

namespace kivo {

FlowLayout::FlowLayout(QWidget* parent, int horizontalSpacing, int verticalSpacing)
    : QLayout(parent), horizontalSpacing_(horizontalSpacing), verticalSpacing_(verticalSpacing) {
  // Margins start at zero; arrange and the size methods still honour any margins set later.
  setContentsMargins(0, 0, 0, 0);
}

FlowLayout::~FlowLayout() {
  while (QLayoutItem* item = takeAt(0)) delete item;
}

void FlowLayout::setHorizontalSpacing(int spacing) {
  horizontalSpacing_ = spacing;
  // invalidate drops the cached geometry so the owner lays out again with the new spacing.
  invalidate();
}

void FlowLayout::setVerticalSpacing(int spacing) {
  verticalSpacing_ = spacing;
  invalidate();
}

void FlowLayout::setRowAlignment(Qt::Alignment alignment) {
  // Vertical flags are dropped; only the horizontal part decides where a row's unused width goes.
  rowAlignment_ = alignment & Qt::AlignHorizontal_Mask;
  invalidate();
}

void FlowLayout::addItem(QLayoutItem* item) { items_.append(item); }

// QList::value returns null for an index out of range, which is what QLayout expects from itemAt.
QLayoutItem* FlowLayout::itemAt(int index) const { return items_.value(index); }

QLayoutItem* FlowLayout::takeAt(int index) {
  if (index < 0 || index >= items_.size()) return nullptr;
  return items_.takeAt(index);
}

// Measures only: a zero-height rect of `width` with apply false, so no item is moved.
int FlowLayout::heightForWidth(int width) const { return arrange(QRect(0, 0, width, 0), false); }

QSize FlowLayout::minimumSize() const {
  // At least the widest item, since an item is never split.
  QSize size;
  for (const QLayoutItem* item : items_) size = size.expandedTo(item->minimumSize());
  const QMargins m = contentsMargins();
  return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

QSize FlowLayout::sizeHint() const {
  // One row of everything is the natural size; heightForWidth handles narrower widths.
  int width = 0;
  int height = 0;
  int visible = 0;
  for (const QLayoutItem* item : items_) {
    if (item->isEmpty()) continue;
    const QSize hint = item->sizeHint();
    // Spacing goes before each visible item after the first: hints of 40 and 60 with spacing 8
    // give 108.
    width += hint.width() + (visible++ > 0 ? horizontalSpacing_ : 0);
    height = qMax(height, hint.height());
  }
  const QMargins m = contentsMargins();
  return QSize(width + m.left() + m.right(), height + m.top() + m.bottom());
}

void FlowLayout::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  arrange(rect, true);
}

int FlowLayout::arrange(const QRect& rect, bool apply) const {
  const QMargins m = contentsMargins();
  const QRect area = rect.marginsRemoved(m);
  // Clamped so that a rect narrower than its margins counts as zero width rather than negative.
  const int available = qMax(0, area.width());

  struct Placed {
    QLayoutItem* item;
    QSize size;
  };
  QList<Placed> row;
  int rowWidth = 0;
  int rowHeight = 0;
  int y = area.top();

  auto flushRow = [&] {
    if (row.isEmpty()) return;
    if (apply) {
      int x = area.left();
      // slack is the row's unused width; centred rows shift by half of it and right-aligned rows
      // by all of it. Available 300 with a row of 220 shifts x by 40 or by 80.
      const int slack = qMax(0, available - rowWidth);
      if (rowAlignment_ & Qt::AlignHCenter) x += slack / 2;
      if (rowAlignment_ & Qt::AlignRight) x += slack;
      for (const Placed& placed : row) {
        placed.item->setGeometry(QRect(QPoint(x, y), placed.size));
        x += placed.size.width() + horizontalSpacing_;
      }
    }
    // Spacing is added after every row, including the last; the final height takes it off once.
    y += rowHeight + verticalSpacing_;
    row.clear();
    rowWidth = 0;
    rowHeight = 0;
  };

  for (QLayoutItem* item : items_) {
    if (item->isEmpty()) continue;
    // An item wider than the row takes the row alone, shrunk to fit as far as it allows.
    QSize size = item->sizeHint();
    // Capped at the available width, but never below the item's minimum: hint 500 and minimum 120
    // give 300 when 300 is available, and 120 (overflowing) when 100 is.
    size.setWidth(qMin(size.width(), qMax(available, item->minimumSize().width())));
    const int needed = row.isEmpty() ? size.width() : rowWidth + horizontalSpacing_ + size.width();
    // A row breaks only when it already holds something, so the first item of a row is always
    // placed, even when too wide.
    if (!row.isEmpty() && needed > available) flushRow();
    rowWidth = row.isEmpty() ? size.width() : rowWidth + horizontalSpacing_ + size.width();
    rowHeight = qMax(rowHeight, size.height());
    row.append({item, size});
  }
  flushRow();

  // With no rows y is still at the top, giving height 0. Otherwise the trailing spacing is
  // removed: two rows of 30 with spacing 8 leave y at top + 76, giving 68.
  const int contentHeight = y == area.top() ? 0 : y - verticalSpacing_ - area.top();
  return contentHeight + m.top() + m.bottom();
}

}  // namespace kivo
