#include "app/state/engine_config_builds.h"

#include <QHash>
#include <QThreadPool>
#include <memory>

#include "app/state/engine_config/config_checks.h"
#include "app/state/engine_config/singbox_config.h"
#include "app/state/engine_config/xray_config.h"
#include "engine/errors.h"
#include "engine/json/json_parse.h"
#include "engine/json/json_write.h"

namespace kivo::engine_config {

namespace {

// The builders read the document with the JSON library's typed accessors. A value of the wrong type
// that the structural checks let through (a text where a list belongs, say) ends the connect as
// the configuration error it is, never with the library's own text.
template <typename Build>
auto builtConfig(Build&& build) {
  try {
    return build();
  } catch (const nlohmann::ordered_json::exception& error) {
    throw Exception(QStringLiteral("Invalid subscription config: ") + jsonLibraryFailure(error));
  }
}

// Frees the document on another thread of the pool: freeing thousands of servers' objects takes
// milliseconds that the connect need not wait for once the text is written out. The job owns
// the document alone, so it is freed exactly once, there.
void releaseInBackground(nlohmann::ordered_json&& document) {
  auto held = std::make_shared<nlohmann::ordered_json>(std::move(document));
  QThreadPool::globalInstance()->start([held = std::move(held)]() mutable { held.reset(); });
}

}  // namespace

QCoro::Task<SingboxConfigText> buildSingboxConfigText(Worker worker,
                                                      nlohmann::ordered_json document,
                                                      RoutingInputs inputs) {
  auto build = [document = std::move(document), inputs = std::move(inputs)]() mutable {
    SingboxConfigText result;
    SingboxPatchResult patched =
        builtConfig([&] { return _applySettings(std::move(document), inputs); });
    const ConfigCheckResult checked =
        builtConfig([&] { return _validatePatchedConfig(patched.config, patched.selectorTag); });
    const std::string dumped = dumpJson(patched.config);
    // The large document is freed neither on the UI thread nor before the result goes back.
    releaseInBackground(std::move(patched.config));
    result.patchLogLines = std::move(patched.logLines);
    result.selectorTag = std::move(patched.selectorTag);
    result.fallbackServerId = std::move(patched.fallbackServerId);
    result.checkLogLines = checked.logLines;
    result.checkedSelectorTag = checked.selectorTag;
    result.bytes = qsizetype(dumped.size());
    result.hash = quint64(qHash(QByteArrayView(dumped.data(), qsizetype(dumped.size()))));
    result.text = QString::fromStdString(dumped);
    return result;
  };
  QCoro::Task<SingboxConfigText> building =
      onWorker<SingboxConfigText>(worker, std::function<SingboxConfigText()>(std::move(build)));
  co_return co_await building;
}

QCoro::Task<XrayConfigText> buildXrayConfigText(Worker worker, nlohmann::ordered_json document,
                                                std::string selectedServerId,
                                                RoutingInputs inputs) {
  auto build = [document = std::move(document), selectedServerId = std::move(selectedServerId),
                inputs = std::move(inputs)]() mutable {
    XrayConfigText result;
    result.outboundTag = builtConfig([&] { return _xhttpOutboundTag(document, selectedServerId); });
    XrayBuildResult built = builtConfig(
        [&] { return _buildXhttpRuntimeConfig(std::move(document), result.outboundTag, inputs); });
    const std::string dumped = dumpJson(built.config);
    releaseInBackground(std::move(built.config));
    releaseInBackground(std::move(document));
    result.logLines = std::move(built.logLines);
    result.bytes = qsizetype(dumped.size());
    result.text = QString::fromStdString(dumped);
    return result;
  };
  QCoro::Task<XrayConfigText> building =
      onWorker<XrayConfigText>(worker, std::function<XrayConfigText()>(std::move(build)));
  co_return co_await building;
}

}  // namespace kivo::engine_config
