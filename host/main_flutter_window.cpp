#include "host/main_flutter_window.h"

#include <QPointer>

#include "engine/plugins/generated_plugin_registrant.h"
#include "engine/plugins/plugin_registry.h"
#include "engine/view/engine_view.h"
#include "engine/view/engine_view_controller.h"
#include "host/vpn_manager.h"

namespace kivo {

MainFlutterWindow::MainFlutterWindow(Scheduler& scheduler, QWidget* parent)
    : QMainWindow(parent), scheduler_(scheduler) {
  setObjectName(QStringLiteral("main-window"));
  setWindowTitle(QStringLiteral("Kivo B2B"));
  resize(440, 760);
}

MainFlutterWindow::~MainFlutterWindow() {
  // The library's widgets let go of the engine's channels as they are destroyed: they go first,
  // while the engine is still there (the window's children would otherwise outlive it).
  if (controller_) delete controller_->view();
}

void MainFlutterWindow::awakeFromNib(RegisterHostPlugin registerHostPlugin, AppEntryPoint entry) {
  // 1. The engine and its view become the window's content; the frame is kept as it was.
  controller_ = std::make_unique<EngineViewController>(scheduler_, nullptr, entry == nullptr);
  const QRect frame = geometry();
  setCentralWidget(controller_->view());
  setGeometry(frame);
  // The library names the window (a test deployment adds its suffix) through its root widget.
  connect(controller_->view(), &EngineView::rootWidgetChanged, this, [this](QWidget* root) {
    if (root && !root->windowTitle().isEmpty()) setWindowTitle(root->windowTitle());
  });
  if (entry) {
    QPointer<EngineViewController> controller(controller_.get());
    scheduler_.post([controller, entry] {
      if (controller) controller->runApplication(entry);
    });
  }

  // 2. The platform plug-ins, then 3. the host's own plug-in object.
  RegisterGeneratedPlugins(controller_->registry());
  PluginRegistrar& registrar = controller_->registry().registrarFor(QStringLiteral("VPNManager"));
  if (registerHostPlugin) {
    registerHostPlugin(registrar);
  } else {
    VPNManager::registerWith(registrar);
  }

  // 4. and 5. Shown, focused and in front.
  show();
  raise();
  activateWindow();
}

}  // namespace kivo
