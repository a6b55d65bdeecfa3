#pragma once
// The package-information plug-in: the application's name, identifier, version, build number and
// the store it was installed from, as the library reads them for telemetry and update checks.

#include <QString>
#include <memory>

// The preferences-store plug-in is registered alongside this one.
#include "engine/plugins/preferences_store.h"

namespace kivo {

class PluginRegistrar;

struct PackageInfo {
  QString appName;
  QString packageName;
  QString version;
  QString buildNumber;
  QString installerStore;  // empty: not installed from a store
};

class PackageInfoPlugin {
 public:
  static constexpr const char* kKey = "PackageInfoPlugin";
  static void registerWith(PluginRegistrar& registrar);

  // This build's facts: version and build number come from the build configuration.
  static PackageInfo buildInfo();

  explicit PackageInfoPlugin(PackageInfo info = buildInfo()) : info_(std::move(info)) {}
  PackageInfo info() const { return info_; }

 private:
  PackageInfo info_;
};

}  // namespace kivo
