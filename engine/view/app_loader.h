#pragma once
// Opens libApp.so and resolves its one entry point.

#include <QString>

#include "engine/view/engine_context.h"

namespace kivo {

class AppLoader {
 public:
  // Looks in `directory` (the program's own folder when empty). Returns null and sets `error`
  // when the library or its entry point is missing. The library stays loaded for the process.
  static AppEntryPoint load(const QString& directory, QString* error);
};

}  // namespace kivo
