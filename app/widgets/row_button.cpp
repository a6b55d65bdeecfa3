/*
 * Sizes the button by the layout inside it when it has one, and otherwise falls back to
 * QPushButton's own hints.
 */
#include "app/widgets/row_button.h"

#include <QLayout>

namespace kivo {

RowButton::RowButton(QWidget* parent) : QPushButton(parent) {
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

QSize RowButton::sizeHint() const {
  return layout() ? layout()->sizeHint() : QPushButton::sizeHint();
}

QSize RowButton::minimumSizeHint() const {
  return layout() ? layout()->minimumSize() : QPushButton::minimumSizeHint();
}

}  // namespace kivo
