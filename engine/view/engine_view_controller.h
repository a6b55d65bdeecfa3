#pragma once
// The engine as the host sees it: the messenger, the plug-in registry and the view, and the
// application library running inside it. The library's entry point runs on the next turn of the
// loop, after the host has registered its plug-ins.

#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>

#include "engine/async/scheduler.h"
#include "engine/view/engine_context.h"

namespace kivo {

class BinaryMessenger;
class PluginRegistry;
class EngineView;

class EngineViewController : public QObject {
  Q_OBJECT
 public:
  // `entry` overrides the library's entry point (tests run the library linked in, or none).
  // With `autoRun` false, runApplication() is the caller's to call.
  explicit EngineViewController(Scheduler& scheduler = Scheduler::main(), QObject* parent = nullptr,
                                bool autoRun = true);
  ~EngineViewController() override;

  EngineView* view() const { return view_; }
  BinaryMessenger& messenger() const { return *messenger_; }
  PluginRegistry& registry() const { return *registry_; }
  Scheduler& scheduler() const { return scheduler_; }
  EngineContext& context() { return context_; }

  // Loads libApp.so (from `directory`, the program's folder when empty) and runs its entry point,
  // or runs `entry` when given. False with lastError() when the library cannot be loaded.
  bool runApplication(AppEntryPoint entry = nullptr, const QString& directory = {});
  const QString& lastError() const { return lastError_; }

 Q_SIGNALS:
  void applicationFailed(const QString& error);

 private:
  Scheduler& scheduler_;
  std::unique_ptr<BinaryMessenger> messenger_;
  std::unique_ptr<PluginRegistry> registry_;
  QPointer<EngineView> view_;
  EngineContext context_;
  QString lastError_;
  bool ran_ = false;
};

}  // namespace kivo
