#include "platform/defaults/group_container.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QtDebug>
#include <cerrno>

namespace kivo {
namespace {

constexpr mode_t kPrivateDirMode = 0700;

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

int openFolderAt(int parent, const char* name, bool followLink) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW);
  int fd;
  do {
    fd = ::openat(parent, name, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// mkdir -p that walks the path one folder at a time through descriptors, so what is checked is
// what is used. Every folder it creates is 0700 from the start (never briefly wider). The folder
// asked for, and every folder created on the way, must be a real folder: a symbolic link there is
// refused, so nothing is created, written or chmodded through a link someone put in its place.
// Folders above the first one created are the user's own layout (a home behind a link is common)
// and are followed as the system does.
bool makeDirectories(const QString& path, GroupContainer::ExistingFolder existing) {
  const QString clean = QDir::cleanPath(path);
  if (!QDir::isAbsolutePath(clean)) return false;
  const QStringList parts = clean.split(QLatin1Char('/'), Qt::SkipEmptyParts);
  if (parts.isEmpty()) return false;
  Fd current(openFolderAt(AT_FDCWD, "/", true));
  if (current.get() < 0) return false;
  bool createdAny = false;
  bool createdLast = false;
  for (qsizetype i = 0; i < parts.size(); ++i) {
    const QByteArray name = QFile::encodeName(parts[i]);
    const bool last = i == parts.size() - 1;
    bool created = false;
    int next = openFolderAt(current.get(), name.constData(), !last && !createdAny);
    if (next < 0 && errno == ENOENT) {
      if (::mkdirat(current.get(), name.constData(), kPrivateDirMode) == 0) {
        created = true;
      } else if (errno != EEXIST) {
        return false;
      }
      // Whoever made it, the folder now there must be a real one.
      next = openFolderAt(current.get(), name.constData(), false);
    }
    if (next < 0) {
      struct stat st {};
      if (::fstatat(current.get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        qWarning() << "GroupContainer: refusing a link in place of a folder" << clean;
      }
      return false;
    }
    current.reset(next);
    // The umask can only have narrowed the mode; set it exactly, once, when the folder is new.
    if (created && ::fchmod(current.get(), kPrivateDirMode) != 0) return false;
    createdAny = createdAny || created;
    createdLast = created;
  }
  if (existing == GroupContainer::ExistingFolder::Tighten && !createdLast) {
    struct stat st {};
    if (::fstat(current.get(), &st) != 0) return false;
    if ((st.st_mode & 07777) != kPrivateDirMode && ::fchmod(current.get(), kPrivateDirMode) != 0) {
      return false;
    }
  }
  return true;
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
  // The container is this app's own folder: private even when an earlier run left it looser.
  if (!makeDirectories(folder, ExistingFolder::Tighten)) {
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

bool GroupContainer::isRealDirectory(const QString& path) {
  struct stat st {};
  return !path.isEmpty() && ::lstat(QFile::encodeName(path).constData(), &st) == 0 &&
         S_ISDIR(st.st_mode);
}

bool GroupContainer::makePrivateDirectory(const QString& path, ExistingFolder existing) {
  return makeDirectories(path, existing);
}

}  // namespace kivo
