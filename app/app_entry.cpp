// The application library's one entry point, called by the engine with its context: it sets up
// the process-wide services, the look and the error hooks, then runs the root widget.

#include <QApplication>
#include <QDebug>
#include <QPalette>
#include <QPointer>
#include <exception>
#include <memory>

#include "app/app.h"
#include "app/services/singbox_service.h"
#include "app/services/subscription/subscription_service.h"
#include "app/services/telemetry/telemetry_service.h"
#include "app/state/vpn_state.h"
#include "app/widgets/theme.h"
#include "engine/async/tasks.h"
#include "engine/async/worker.h"
#include "engine/errors.h"
#include "engine/plugins/plugin_registry.h"
#include "engine/view/engine_context.h"
#include "engine/view/engine_view.h"

namespace kivo {
namespace {

void ignoreError(std::exception_ptr) {}

// The two hooks for errors nobody handled. Both keep the usual console report and add a
// telemetry record; the telemetry service swallows its own failures.
void installErrorHooks() {
  // An exception out of a slot, a model listener or a timer tick of the interface.
  setFrameworkErrorHandler([](std::exception_ptr error) {
    presentFrameworkError(error);
    detach(TelemetryService::instance().captureException(error, QStringLiteral("flutter_error")),
           ignoreError);
  });
  // An exception out of work started without waiting for it. It still counts as unhandled, so
  // the previous receiver (by default a console warning) hears of it too.
  TaskErrorHandler previous = setUnhandledTaskErrorHandler({});
  setUnhandledTaskErrorHandler([previous](std::exception_ptr error) {
    detach(TelemetryService::instance().captureException(
               error, QStringLiteral("platform_dispatcher_error")),
           ignoreError);
    if (previous) {
      previous(error);
    } else {
      qWarning().noquote() << "[App] unhandled error in detached work:" << errorText(error);
    }
  });
}

// What the window shows while telemetry starts: the page colour under the application's title.
QWidget* makeStartingRoot() {
  auto* root = new QWidget;
  root->setObjectName(QStringLiteral("app-starting"));
  root->setWindowTitle(appWindowTitle());
  root->setAutoFillBackground(true);
  QPalette page = root->palette();
  page.setColor(QPalette::Window, Theme::kPage);
  root->setPalette(page);
  return root;
}

QCoro::Task<void> runApp(QPointer<EngineView> view, Scheduler* scheduler,
                         BinaryMessenger* messenger, PluginRegistry* plugins) {
  QCoro::Task<void> telemetry = TelemetryService::instance().init();
  co_await telemetry;
  installErrorHooks();
  // The engine went away while telemetry started (its view dies with it).
  if (!view) co_return;

  VpnState::Dependencies dependencies = VpnState::engineDependencies(*plugins);
  dependencies.backend =
      std::make_shared<SingboxService>(*messenger, *scheduler, threadPoolWorker(*scheduler));
  KivoVpnApp::Options options;
  options.scheduler = scheduler;
  options.expectedRoute = expectedFirstRoute(dependencies.preferences.get());
  view->setRootWidget(
      new KivoVpnApp(std::make_shared<VpnState>(std::move(dependencies)), std::move(options)));
}

void startApplication(EngineContext& context) {
  TelemetryService::configure(TelemetryService::engineDependencies(*context.plugins));
  SubscriptionService::configureDefaults(SubscriptionService::engineDependencies(*context.plugins));
  if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) Theme::apply(*app);
  context.view->setRootWidget(makeStartingRoot());
  detach(runApp(QPointer<EngineView>(context.view), context.scheduler, context.messenger,
                context.plugins));
}

}  // namespace
}  // namespace kivo

extern "C" __attribute__((visibility("default"))) void kivo_app_main(kivo::EngineContext* context) {
  kivo::startApplication(*context);
}
