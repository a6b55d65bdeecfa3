#include "providers/singbox_provider.h"

namespace kivo::providers {

SingboxProvider::SingboxProvider(std::shared_ptr<TunnelProviderContext> context,
                                 const ProviderEnvironment& environment)
    : PacketTunnelProvider({QStringLiteral("singbox"), QStringLiteral("sing-box"),
                            kSingboxLastErrorKey, QStringLiteral("sing-box")},
                           std::move(context), environment) {}

std::optional<QString> SingboxProvider::loadEngine(const ProviderSettings& settings) {
  QString error;
  const std::optional<nlohmann::ordered_json> configuration =
      parseConfiguration(*settings.configJson, &error);
  if (!configuration) return error;
  const auto outbounds = configuration->find("outbounds");
  if (outbounds != configuration->end() && !outbounds->is_array()) {
    return QStringLiteral("the configuration's \"outbounds\" is not a list.");
  }
  log(QStringLiteral("sing-box: configuration with %1 outbounds")
          .arg(outbounds == configuration->end() ? 0 : outbounds->size()));
  return std::nullopt;
}

}  // namespace kivo::providers
