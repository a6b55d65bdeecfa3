#include "providers/xhttp_provider.h"

#include <QStringList>

namespace kivo::providers {

XhttpProvider::XhttpProvider(std::shared_ptr<TunnelProviderContext> context,
                             const ProviderEnvironment& environment)
    : PacketTunnelProvider({QStringLiteral("xhttp"), QStringLiteral("xray"), kXrayLastErrorKey,
                            QStringLiteral("xray")},
                           std::move(context), environment) {}

std::optional<QString> XhttpProvider::loadEngine(const ProviderSettings& settings) {
  QString error;
  const std::optional<nlohmann::ordered_json> configuration =
      parseConfiguration(*settings.configJson, &error);
  if (!configuration) return error;
  const auto outbounds = configuration->find("outbounds");
  if (outbounds == configuration->end() || !outbounds->is_array() || outbounds->empty()) {
    return QStringLiteral("the configuration has no outbounds.");
  }
  QStringList tags;
  for (const auto& outbound : *outbounds) {
    if (!outbound.is_object()) continue;
    const auto tag = outbound.find("tag");
    if (tag != outbound.end() && tag->is_string()) {
      tags << QString::fromStdString(tag->get<std::string>());
    }
  }
  const QString selected =
      settings.selectedOutboundTag.value_or(tags.isEmpty() ? QString() : tags.first());
  if (!tags.contains(selected)) {
    return settings.selectedOutboundTag
               ? QStringLiteral("the selected outbound \"%1\" is not in the configuration.")
                     .arg(selected)
               : QStringLiteral("the configuration has no tagged outbound.");
  }
  const std::optional<QString> server =
      sharedDefaults() ? sharedDefaults()->string(kXrayServerIdKey) : std::nullopt;
  log(QStringLiteral("xray: outbound=%1 server=%2")
          .arg(selected, server && !server->isEmpty() ? *server : QStringLiteral("-")));
  return std::nullopt;
}

}  // namespace kivo::providers
