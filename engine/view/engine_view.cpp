/*
 * Hosts one root widget at a time, edge to edge in a zero-margin vertical layout; replacing it
 * removes the old one, deletes it later and reports the new one, possibly null.
 */
#include "engine/view/engine_view.h"

#include <QVBoxLayout>

namespace kivo {

EngineView::EngineView(QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  setObjectName(QStringLiteral("engine-view"));
}

void EngineView::setRootWidget(QWidget* root) {
  // Setting the same widget again changes nothing and emits no signal.
  if (root_ == root) return;
  if (root_) {
    layout()->removeWidget(root_);
    root_->deleteLater();
  }
  root_ = root;
  if (root_) {
    root_->setParent(this);
    layout()->addWidget(root_);
    root_->show();
  }
  Q_EMIT rootWidgetChanged(root_);
}

}  // namespace kivo
