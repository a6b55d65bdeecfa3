#pragma once
// The text a failing action shows the user (its error's full text), or "(no failure)", so that a
// table of cases can list expected failures as plain texts.

#include <exception>
#include <functional>
#include <string>

#include "engine/errors.h"

namespace kivo::test {

inline std::string failureText(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return errorText(error).toStdString();
  }
  return "(no failure)";
}

}  // namespace kivo::test
