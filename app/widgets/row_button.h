#pragma once
// A button whose face is the row of widgets laid out inside it.

#include <QPushButton>

namespace kivo {

// Asks for the size its row needs. Unlike a captioned button it can be narrower than its row
// wants: the row's parts give way.
class RowButton : public QPushButton {
 public:
  explicit RowButton(QWidget* parent = nullptr);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
};

}  // namespace kivo
