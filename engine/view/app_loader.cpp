#include "engine/view/app_loader.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibrary>

namespace kivo {

AppEntryPoint AppLoader::load(const QString& directory, QString* error) {
  const QString dir = directory.isEmpty() ? QCoreApplication::applicationDirPath() : directory;
  QLibrary library(QDir(dir).filePath(QString::fromLatin1(kAppLibraryName)));
  // Never unloaded: widgets and callbacks of the library live until the process ends. The hint
  // keeps the code mapped after this handle is gone, so nothing needs to hold on to it.
  library.setLoadHints(QLibrary::PreventUnloadHint);
  if (!library.load()) {
    if (error) *error = library.errorString();
    return nullptr;
  }
  auto entry = reinterpret_cast<AppEntryPoint>(library.resolve(kAppEntryPointName));
  if (!entry && error) *error = library.errorString();
  return entry;
}

}  // namespace kivo
