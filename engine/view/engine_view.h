#pragma once
// The widget that hosts the application library's root widget inside the host's window.

#include <QPointer>
#include <QWidget>

namespace kivo {

class EngineView : public QWidget {
  Q_OBJECT
 public:
  explicit EngineView(QWidget* parent = nullptr);
  // Takes ownership; replaces (and deletes) any previous root widget.
  void setRootWidget(QWidget* root);
  QWidget* rootWidget() const { return root_; }

 Q_SIGNALS:
  void rootWidgetChanged(QWidget* root);

 private:
  QPointer<QWidget> root_;
};

}  // namespace kivo
