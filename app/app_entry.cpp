// The application library's one entry point, called by the engine with its context.

#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include "engine/view/engine_context.h"
#include "engine/view/engine_view.h"

extern "C" __attribute__((visibility("default"))) void kivo_app_main(kivo::EngineContext* context) {
  // Placeholder root until the real start-up lands.
  auto* root = new QWidget();
  root->setObjectName(QStringLiteral("app-root"));
  root->setWindowTitle(QStringLiteral("Kivo B2B"));
  auto* layout = new QVBoxLayout(root);
  auto* title = new QLabel(QStringLiteral("Kivo B2B"), root);
  title->setObjectName(QStringLiteral("app-title"));
  title->setAlignment(Qt::AlignCenter);
  layout->addWidget(title);
  context->view->setRootWidget(root);
}
