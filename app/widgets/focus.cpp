/*
 * Keeps keyboard focus predictable. collectStops walks layouts depth first to list Tab stops in
 * the order they are placed, and followLayoutOrder chains them. setEnabledKeepingFocus parks the
 * focus on a control's parent while the control is disabled, and marks the control with a dynamic
 * property so that re-enabling it knows to hand the focus back.
 */
#include "app/widgets/focus.h"

#include <QLayout>
#include <QList>
#include <QScrollArea>
#include <QWidget>

namespace kivo {

namespace {

// Dynamic property on a control whose focus was parked on its parent; it is cleared when the
// control is enabled.
constexpr char kParkedProperty[] = "kivoFocusParked";

// Declared ahead because the widget and layout overloads recurse into each other.
void collectStops(QWidget* widget, QList<QWidget*>& stops);

void collectStops(QLayout* layout, QList<QWidget*>& stops) {
  for (int i = 0; i < layout->count(); ++i) {
    QLayoutItem* item = layout->itemAt(i);
    if (QWidget* widget = item->widget()) {
      collectStops(widget, stops);
    } else if (QLayout* inner = item->layout()) {
      collectStops(inner, stops);
    }
  }
}

void collectStops(QWidget* widget, QList<QWidget*>& stops) {
  // Separate windows such as dialogs keep their own Tab chain and are not descended into.
  if (widget->isWindow()) return;
  // A widget is listed before its children, which gives a pre-order walk.
  if (widget->focusPolicy() & Qt::TabFocus) stops << widget;
  if (QLayout* layout = widget->layout()) collectStops(layout, stops);
  // A scroll area holds its content outside any layout.
  if (auto* area = qobject_cast<QScrollArea*>(widget); area && area->widget()) {
    collectStops(area->widget(), stops);
  }
}

}  // namespace

void setEnabledKeepingFocus(QWidget* control, bool enabled) {
  QWidget* holder = control->parentWidget();
  if (!enabled) {
    // Parks only when the control is enabled, holds its window's focus and has a parent to take
    // it.
    if (control->isEnabled() && holder && control->window()->focusWidget() == control) {
      holder->setFocus(Qt::OtherFocusReason);
      control->setProperty(kParkedProperty, true);
    }
    control->setEnabled(false);
    return;
  }
  control->setEnabled(true);
  const bool parked = control->property(kParkedProperty).toBool();
  // The mark is cleared whether or not the focus returns, so it covers a single disable/enable
  // pair.
  control->setProperty(kParkedProperty, QVariant());
  // The focus returns only while it is still on the parent, so a move the user made elsewhere is
  // kept.
  if (parked && holder && control->window()->focusWidget() == holder && control->isVisible()) {
    control->setFocus(Qt::OtherFocusReason);
  }
}

void followLayoutOrder(QWidget* root) {
  QList<QWidget*> stops;
  if (QLayout* layout = root->layout()) collectStops(layout, stops);
  // Chains each stop to the next one; fewer than two stops leave the order unchanged.
  for (qsizetype i = 1; i < stops.size(); ++i) QWidget::setTabOrder(stops[i - 1], stops[i]);
}

}  // namespace kivo
