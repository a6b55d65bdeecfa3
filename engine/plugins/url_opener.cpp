#include "engine/plugins/url_opener.h"

#include <QDesktopServices>

#include "engine/plugins/plugin_registry.h"

namespace kivo {

QCoro::Task<bool> DesktopUrlOpener::openUrl(const QUrl& url) {
  // Never suspends, so `url` is only read while the caller still holds it.
  if (!url.isValid() || url.isRelative()) co_return false;
  co_return QDesktopServices::openUrl(url);
}

void UrlOpenerPlugin::registerWith(PluginRegistrar& registrar) {
  registrar.setPlugin(std::make_shared<UrlOpenerPlugin>(std::make_shared<DesktopUrlOpener>()));
}

}  // namespace kivo
