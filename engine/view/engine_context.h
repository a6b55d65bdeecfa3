#pragma once
// What the engine hands the application library at start-up: the one entry point of libApp.so
// receives this context and builds its root widget into the view.

#include <QString>

namespace kivo {

class BinaryMessenger;
class PluginRegistry;
class Scheduler;
class EngineView;

struct EngineContext {
  Scheduler* scheduler = nullptr;
  BinaryMessenger* messenger = nullptr;
  PluginRegistry* plugins = nullptr;
  EngineView* view = nullptr;
};

// extern "C" void kivo_app_main(kivo::EngineContext* context);
using AppEntryPoint = void (*)(EngineContext*);
inline constexpr const char* kAppEntryPointName = "kivo_app_main";
inline constexpr const char* kAppLibraryName = "App";

}  // namespace kivo
