#pragma once
// The main window: hosts the engine's view, registers the platform plug-ins and then the host's
// plug-in object.

#include <QMainWindow>
#include <functional>
#include <memory>

#include "engine/async/scheduler.h"
#include "engine/view/engine_context.h"

namespace kivo {

class EngineViewController;
class PluginRegistrar;
class VPNManager;

class MainFlutterWindow : public QMainWindow {
  Q_OBJECT
 public:
  // How the host's plug-in object is registered; tests put fakes behind it.
  using RegisterHostPlugin = std::function<void(PluginRegistrar&)>;

  explicit MainFlutterWindow(Scheduler& scheduler = Scheduler::main(), QWidget* parent = nullptr);
  ~MainFlutterWindow() override;

  // Embeds the engine, registers the plug-ins and shows the window, in that order.
  // `entry` runs instead of loading libApp.so (tests link the library in).
  void awakeFromNib(RegisterHostPlugin registerHostPlugin = {}, AppEntryPoint entry = nullptr);

  EngineViewController* controller() const { return controller_.get(); }

 private:
  Scheduler& scheduler_;
  std::unique_ptr<EngineViewController> controller_;
};

}  // namespace kivo
