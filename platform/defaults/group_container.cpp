#include "platform/defaults/group_container.h"

#include <sys/stat.h>

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QtDebug>
#include <cerrno>

namespace kivo {
namespace {

constexpr mode_t kPrivateDirMode = 0700;

// mkdir -p where every folder it creates is 0700 from the start (never briefly wider).
bool makeDirectories(const QString& path) {
  const QString clean = QDir::cleanPath(path);
  if (!QDir::isAbsolutePath(clean)) return false;
  const QStringList parts = clean.split(QLatin1Char('/'), Qt::SkipEmptyParts);
  QString current;
  for (const QString& part : parts) {
    current += QLatin1Char('/') + part;
    const QByteArray native = QFile::encodeName(current);
    struct stat st {};
    if (::stat(native.constData(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return false;
      continue;
    }
    if (::mkdir(native.constData(), kPrivateDirMode) != 0 && errno != EEXIST) return false;
  }
  return QFileInfo(clean).isDir();
}

bool tightenDirectory(const QString& path) {
  struct stat st {};
  const QByteArray native = QFile::encodeName(path);
  if (::stat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if ((st.st_mode & 07777) == kPrivateDirMode) return true;
  return ::chmod(native.constData(), kPrivateDirMode) == 0;
}

bool isPlainName(const QString& name) {
  return !name.isEmpty() && name != QStringLiteral(".") && name != QStringLiteral("..") &&
         !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

}  // namespace

std::optional<QString> GroupContainer::path(const QString& groupId) {
  QString folder = qEnvironmentVariable("KIVO_GROUP_CONTAINER");
  if (folder.isEmpty()) {
    // The group id becomes a path component, so it must be a single plain name.
    if (!isPlainName(groupId)) {
      qWarning() << "GroupContainer: invalid group id" << groupId;
      return std::nullopt;
    }
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty()) return std::nullopt;
    folder = base + QStringLiteral("/kivo/group-containers/") + groupId;
  }
  if (!QDir::isAbsolutePath(folder)) folder = QDir::current().absoluteFilePath(folder);
  if (!makeDirectories(folder) || !tightenDirectory(folder)) {
    qWarning() << "GroupContainer: cannot create" << folder;
    return std::nullopt;
  }
  const QString canonical = QFileInfo(folder).canonicalFilePath();
  if (canonical.isEmpty()) return std::nullopt;
  return canonical;
}

bool GroupContainer::isSafeSubpath(const QString& candidate, const QString& root) {
  if (candidate.isEmpty() || !QDir::isAbsolutePath(candidate)) return false;
  // Cleaning resolves ".." by text, while the system resolves it after following links; a
  // candidate that needs it is therefore refused rather than cleaned.
  const QStringList parts = candidate.split(QLatin1Char('/'));
  if (parts.contains(QStringLiteral("..")) || parts.contains(QStringLiteral("."))) return false;
  const QString clean = QDir::cleanPath(candidate);
  const QFileInfo info(clean);
  if (info.isSymLink()) return false;
  const QString canonical = info.canonicalFilePath();
  if (canonical.isEmpty() || canonical != clean) return false;
  const QString rootCanonical = QFileInfo(root).canonicalFilePath();
  if (rootCanonical.isEmpty()) return false;
  if (canonical == rootCanonical) return true;
  const QString prefix =
      rootCanonical.endsWith(QLatin1Char('/')) ? rootCanonical : rootCanonical + QLatin1Char('/');
  return canonical.startsWith(prefix);
}

bool GroupContainer::makePrivateDirectory(const QString& path) {
  return makeDirectories(path) && tightenDirectory(QDir::cleanPath(path));
}

}  // namespace kivo
