#pragma once
// The engine configurations a connect hands the host, built off the UI thread: the worker patches
// or builds the document, checks it and writes out the text the host stores, and the caller gets
// the text and what the build has to tell. The builders themselves are the engine_config ones.

#include <QCoro/QCoroTask>
#include <QString>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/state/engine_config/routing_inputs.h"
#include "engine/async/worker.h"

namespace kivo::engine_config {

// The "direct" method's sing-box configuration: the subscription document patched for the user's
// settings and checked.
struct SingboxConfigText {
  std::vector<std::string> patchLogLines;
  std::string selectorTag;  // the model's selector tag after the patch
  // Set when the selector no longer lists the selected server and another was chosen.
  std::optional<std::string> fallbackServerId;
  std::vector<std::string> checkLogLines;
  std::string checkedSelectorTag;  // the model's selector tag after the check
  QString text;                    // the configuration as the host stores it
  qsizetype bytes = 0;             // its length in UTF-8
  quint64 hash = 0;                // qHash of those bytes: tells two logged configurations apart
};

// The "xhttp" method's xray configuration for the selected server.
struct XrayConfigText {
  std::string outboundTag;
  std::vector<std::string> logLines;
  QString text;
  qsizetype bytes = 0;
};

// Both throw kivo::Exception: the builders' own failures as they are, and a value of the wrong
// JSON type that the structural checks let through as "Invalid subscription config: …". The
// document is used up on the worker.
QCoro::Task<SingboxConfigText> buildSingboxConfigText(Worker worker,
                                                      nlohmann::ordered_json document,
                                                      RoutingInputs inputs);
QCoro::Task<XrayConfigText> buildXrayConfigText(Worker worker, nlohmann::ordered_json document,
                                                std::string selectedServerId, RoutingInputs inputs);

}  // namespace kivo::engine_config
