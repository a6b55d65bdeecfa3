#pragma once
// What the last checks of a built engine configuration (sing-box and xray alike) throw when they
// refuse it, so that both say it the same way.

#include <QString>
#include <string>

#include "engine/errors.h"

namespace kivo::engine_config::detail {

[[noreturn]] inline void failPatchedCheck(const std::string& reason) {
  throw Exception(QString::fromStdString("Invalid patched config: " + reason));
}

inline std::string inQuotes(const std::string& text) { return "\"" + text + "\""; }

}  // namespace kivo::engine_config::detail
