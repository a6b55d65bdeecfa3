/*
 * Checks a sing-box configuration before it runs: the check parses the "configJson" text and
 * accepts it when "outbounds" is absent or a list, reporting how many outbounds it holds.
 */
#include "providers/singbox_provider.h"

namespace kivo::providers {

SingboxProvider::SingboxProvider(std::shared_ptr<TunnelProviderContext> context,
                                 const ProviderEnvironment& environment)
    : PacketTunnelProvider({QStringLiteral("singbox"), QStringLiteral("sing-box"),
                            kSingboxLastErrorKey, QStringLiteral("sing-box")},
                           std::move(context), environment) {}

std::function<SingboxProvider::EngineCheck()> SingboxProvider::engineCheck(
    const ProviderSettings& settings) const {
  // The text is copied into the closure when the check is built, so later changes to `settings` do
  // not reach it; an absent configuration becomes empty text.
  return [text = settings.configJson.value_or(QString())]() -> EngineCheck {
    QString error;
    const std::optional<nlohmann::ordered_json> configuration = parseConfiguration(text, &error);
    if (!configuration) return {error, {}};
    const auto outbounds = configuration->find("outbounds");
    if (outbounds != configuration->end() && !outbounds->is_array()) {
      return {QStringLiteral("the configuration's \"outbounds\" is not a list."), {}};
    }
    // An absent "outbounds" counts as zero, and a list of two entries gives "sing-box:
    // configuration with 2 outbounds".
    return {std::nullopt, QStringLiteral("sing-box: configuration with %1 outbounds")
                              .arg(outbounds == configuration->end() ? 0 : outbounds->size())};
  };
}

}  // namespace kivo::providers
