#pragma once
// Lays its items out in rows, left to right, starting a new row when the width runs out (chips,
// tags, choice buttons). Rows can be aligned to the start, the centre or the end.

#include <QLayout>
#include <QList>

namespace kivo {

class FlowLayout : public QLayout {
 public:
  explicit FlowLayout(QWidget* parent = nullptr, int horizontalSpacing = 8,
                      int verticalSpacing = 8);
  ~FlowLayout() override;

  void setHorizontalSpacing(int spacing);
  void setVerticalSpacing(int spacing);
  int horizontalSpacing() const { return horizontalSpacing_; }
  int verticalSpacing() const { return verticalSpacing_; }
  // Qt::AlignLeft (default), Qt::AlignHCenter or Qt::AlignRight.
  void setRowAlignment(Qt::Alignment alignment);

  void addItem(QLayoutItem* item) override;
  int count() const override { return static_cast<int>(items_.size()); }
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  Qt::Orientations expandingDirections() const override { return {}; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize minimumSize() const override;
  QSize sizeHint() const override;
  void setGeometry(const QRect& rect) override;

 private:
  // Places the items inside `rect` (or only measures when `apply` is false); returns the height
  // used, margins included.
  int arrange(const QRect& rect, bool apply) const;

  QList<QLayoutItem*> items_;
  int horizontalSpacing_;
  int verticalSpacing_;
  Qt::Alignment rowAlignment_ = Qt::AlignLeft;
};

}  // namespace kivo
