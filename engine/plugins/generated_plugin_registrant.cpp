/*
 * Asks the registry for each plug-in's registrar by key and lets the plug-in install itself there.
 */
#include "engine/plugins/generated_plugin_registrant.h"

#include "engine/plugins/package_info.h"
#include "engine/plugins/plugin_registry.h"
#include "engine/plugins/preferences_store.h"
#include "engine/plugins/url_opener.h"

namespace kivo {

// A key joins the registration order only the first time its registrar is requested.
void RegisterGeneratedPlugins(PluginRegistry& registry) {
  PackageInfoPlugin::registerWith(registry.registrarFor(QLatin1String(PackageInfoPlugin::kKey)));
  PreferencesPlugin::registerWith(registry.registrarFor(QLatin1String(PreferencesPlugin::kKey)));
  UrlOpenerPlugin::registerWith(registry.registrarFor(QLatin1String(UrlOpenerPlugin::kKey)));
}

}  // namespace kivo
