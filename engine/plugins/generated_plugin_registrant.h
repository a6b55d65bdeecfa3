#pragma once
// Registers the platform plug-ins the application library uses, each under its own key.

namespace kivo {

class PluginRegistry;

// In this order: package information, preferences store, URL opener.
void RegisterGeneratedPlugins(PluginRegistry& registry);

}  // namespace kivo
