#include "engine/view/engine_view_controller.h"

#include <QDebug>

#include "engine/channels/binary_messenger.h"
#include "engine/plugins/plugin_registry.h"
#include "engine/view/app_loader.h"
#include "engine/view/engine_view.h"

namespace kivo {

EngineViewController::EngineViewController(Scheduler& scheduler, QObject* parent, bool autoRun)
    : QObject(parent),
      scheduler_(scheduler),
      messenger_(std::make_unique<BinaryMessenger>(scheduler)),
      registry_(std::make_unique<PluginRegistry>(*messenger_, scheduler)),
      view_(new EngineView()) {
  context_.scheduler = &scheduler_;
  // The library talks from the other end: the host's plug-ins answer on this one.
  context_.messenger = &messenger_->peer();
  context_.plugins = registry_.get();
  context_.view = view_;
  if (autoRun) {
    QPointer<EngineViewController> self(this);
    scheduler_.post([self] {
      if (self && !self->ran_) self->runApplication();
    });
  }
}

EngineViewController::~EngineViewController() {
  // The view belongs to the window it was placed in; delete it only if nobody took it.
  if (view_ && !view_->parent()) delete view_;
}

bool EngineViewController::runApplication(AppEntryPoint entry, const QString& directory) {
  ran_ = true;
  if (!entry) entry = AppLoader::load(directory, &lastError_);
  if (!entry) {
    qWarning().noquote() << "[Engine] could not load the application library:" << lastError_;
    Q_EMIT applicationFailed(lastError_);
    return false;
  }
  entry(&context_);
  return true;
}

}  // namespace kivo
