#include "engine/view/app_loader.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibrary>

namespace kivo {

AppEntryPoint AppLoader::load(const QString& directory, QString* error) {
  const QString dir = directory.isEmpty() ? QCoreApplication::applicationDirPath() : directory;
  // Never unloaded: widgets and callbacks of the library live until the process ends.
  auto* library = new QLibrary(QDir(dir).filePath(QString::fromLatin1(kAppLibraryName)));
  if (!library->load()) {
    if (error) *error = library->errorString();
    delete library;
    return nullptr;
  }
  auto entry = reinterpret_cast<AppEntryPoint>(library->resolve(kAppEntryPointName));
  if (!entry && error) *error = library->errorString();
  return entry;
}

}  // namespace kivo
