/*
 * Checks an xray configuration before it runs: the check parses "configJson", requires a non-empty
 * "outbounds" list and confirms the selected outbound tag is present. On success it reports that
 * tag and the server identifier from the shared defaults.
 */
#include "providers/xhttp_provider.h"

#include <QStringList>

namespace kivo::providers {

XhttpProvider::XhttpProvider(std::shared_ptr<TunnelProviderContext> context,
                             const ProviderEnvironment& environment)
    : PacketTunnelProvider({QStringLiteral("xhttp"), QStringLiteral("xray"), kXrayLastErrorKey,
                            QStringLiteral("xray")},
                           std::move(context), environment) {}

std::function<XhttpProvider::EngineCheck()> XhttpProvider::engineCheck(
    const ProviderSettings& settings) const {
  // The server is read once, when the check is built, not each time the check runs; without shared
  // defaults it is absent.
  const std::optional<QString> server =
      sharedDefaults() ? sharedDefaults()->string(kXrayServerIdKey) : std::nullopt;
  return [text = settings.configJson.value_or(QString()), wanted = settings.selectedOutboundTag,
          server]() -> EngineCheck {
    QString error;
    const std::optional<nlohmann::ordered_json> configuration = parseConfiguration(text, &error);
    if (!configuration) return {error, {}};
    const auto outbounds = configuration->find("outbounds");
    if (outbounds == configuration->end() || !outbounds->is_array() || outbounds->empty()) {
      return {QStringLiteral("the configuration has no outbounds."), {}};
    }
    QStringList tags;
    for (const auto& outbound : *outbounds) {
      // Entries that are not objects, or whose tag is missing or not text, add no tag, so the
      // default below is the first tagged outbound.
      if (!outbound.is_object()) continue;
      const auto tag = outbound.find("tag");
      if (tag != outbound.end() && tag->is_string()) {
        tags << QString::fromStdString(tag->get<std::string>());
      }
    }
    // With no selection the first collected tag is used; with no tags at all the empty text
    // matches nothing, so the check fails.
    const QString selected = wanted.value_or(tags.isEmpty() ? QString() : tags.first());
    if (!tags.contains(selected)) {
      return {wanted ? QStringLiteral("the selected outbound \"%1\" is not in the configuration.")
                           .arg(selected)
                     : QStringLiteral("the configuration has no tagged outbound."),
              {}};
    }
    // For outbounds tagged "a" and "b", no selection and no server, this gives "xray: outbound=a
    // server=-"; an empty server text also prints "-".
    return {std::nullopt,
            QStringLiteral("xray: outbound=%1 server=%2")
                .arg(selected, server && !server->isEmpty() ? *server : QStringLiteral("-"))};
  };
}

}  // namespace kivo::providers
