/*
 * Builds this build's package facts and registers a plug-in that holds them. Version and build
 * number are compiled in from build definitions, and compilation stops when either is missing.
 */
#include "engine/plugins/package_info.h"

#include "engine/plugins/plugin_registry.h"

#ifndef KIVO_APP_VERSION
#error "KIVO_APP_VERSION must be defined by the build"
#endif
#ifndef KIVO_BUILD_NUMBER
#error "KIVO_BUILD_NUMBER must be defined by the build"
#endif

namespace kivo {

PackageInfo PackageInfoPlugin::buildInfo() {
  return PackageInfo{
      .appName = QStringLiteral("Kivo B2B"),
      .packageName = QStringLiteral("is.kivonet.vpn"),
      .version = QStringLiteral(KIVO_APP_VERSION),
      .buildNumber = QStringLiteral(KIVO_BUILD_NUMBER),
      .installerStore = QString(),
  };
}

void PackageInfoPlugin::registerWith(PluginRegistrar& registrar) {
  // The registrar keeps the plug-in alive, and the default constructor argument fills it from
  // buildInfo().
  registrar.setPlugin(std::make_shared<PackageInfoPlugin>());
}

}  // namespace kivo
