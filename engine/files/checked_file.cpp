#include "engine/files/checked_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>
#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kivo {
namespace {

QString systemError(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

QByteArray encoded(const QString& path) { return QFile::encodeName(path); }

bool exists(const QString& path) {
  struct stat st {};
  return ::lstat(encoded(path).constData(), &st) == 0;
}

}  // namespace

CheckedFile::Contents CheckedFile::read(const QString& path, qint64 maxBytes) {
  Contents contents;
  int fd;
  do {
    // O_NONBLOCK: a pipe in the file's place would otherwise block the open until a writer
    // comes. O_NOFOLLOW: a link in its place is refused, not followed (to /dev/zero, say).
    fd = ::open(encoded(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int error = errno;
    // ENOTDIR: something else stands in place of a folder on the way, so there is no file; a
    // write then fails and says so.
    if (error == ENOENT || error == ENOTDIR) return contents;
    if (error == ELOOP) {
      contents.status = Status::Refused;
      contents.error = QStringLiteral("a link stands in place of the file");
    } else if (error == EISDIR) {
      contents.status = Status::Folder;
      contents.error = QStringLiteral("a folder stands in place of the file");
    } else if (error == EACCES || error == EPERM) {
      contents.status = Status::Failed;
      contents.error = QStringLiteral("it is not readable by this user");
    } else {
      contents.status = Status::Failed;
      contents.error = systemError(error);
    }
    return contents;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    contents.status = Status::Failed;
    contents.error = systemError(error);
    return contents;
  }
  if (S_ISDIR(info.st_mode)) {
    ::close(fd);
    contents.status = Status::Folder;
    contents.error = QStringLiteral("a folder stands in place of the file");
    return contents;
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    contents.status = Status::Refused;
    contents.error = QStringLiteral("a pipe or a device stands in place of the file");
    return contents;
  }
  contents.info = info;
  if (qint64(info.st_size) > maxBytes) {
    ::close(fd);
    contents.status = Status::TooLarge;
    contents.error = QStringLiteral("it is larger (%1 bytes) than this store ever writes (%2)")
                         .arg(qint64(info.st_size))
                         .arg(maxBytes);
    return contents;
  }
  QByteArray bytes;
  bytes.reserve(qsizetype(info.st_size));
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      // A file that grows while it is read is cut off at the cap: memory stays bounded.
      if (bytes.size() + qint64(got) > maxBytes) {
        ::close(fd);
        contents.status = Status::TooLarge;
        contents.error =
            QStringLiteral("it is larger than this store ever writes (%1 bytes)").arg(maxBytes);
        return contents;
      }
      bytes.append(buffer, qsizetype(got));
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      const int error = errno;
      ::close(fd);
      contents.status = Status::Failed;
      contents.error = systemError(error);
      contents.info = {};
      return contents;
    }
  }
  ::close(fd);
  contents.status = Status::Read;
  contents.bytes = std::move(bytes);
  return contents;
}

QString CheckedFile::replace(const QString& path, QByteArrayView bytes) {
  // Created exclusively (an existing name, a link included, is never opened) and owner-only;
  // removed again by its destructor unless it took the file's place.
  QTemporaryFile file(path + QStringLiteral(".XXXXXX"));
  if (!file.open()) return file.errorString();
  // Exactly owner-only, whatever the umask left, before anything is written.
  if (::fchmod(file.handle(), 0600) != 0) return systemError(errno);
  if (file.write(bytes.data(), bytes.size()) != bytes.size() || !file.flush()) {
    return file.errorString();
  }
  if (::fsync(file.handle()) != 0) return systemError(errno);
  if (::rename(encoded(file.fileName()).constData(), encoded(path).constData()) != 0) {
    return systemError(errno);
  }
  file.setAutoRemove(false);
  return {};
}

QString CheckedFile::writeRefusal(const QString& path, QString* where) {
  if (where) *where = path;
  struct stat st {};
  if (::lstat(encoded(path).constData(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return QStringLiteral("a folder stands in place of the file");
    // A link or a pipe is replaced by the rename, never written through; only a regular file
    // that this user may not write is left alone.
    if (S_ISREG(st.st_mode) && ::faccessat(AT_FDCWD, encoded(path).constData(), W_OK,
                                           AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) {
      return QStringLiteral("it is not writable by this user");
    }
  }
  // The nearest folder that exists is the one the write creates the rest in, or writes in.
  QString folder = QFileInfo(path).absolutePath();
  while (!exists(folder)) {
    const QString parent = QFileInfo(folder).absolutePath();
    if (parent == folder) break;
    folder = parent;
  }
  // Something else in a folder's place fails the write itself, which reports it.
  struct stat folderInfo {};
  if (::stat(encoded(folder).constData(), &folderInfo) != 0 || !S_ISDIR(folderInfo.st_mode)) {
    return {};
  }
  if (::faccessat(AT_FDCWD, encoded(folder).constData(), W_OK | X_OK, AT_EACCESS) != 0) {
    if (where) *where = folder;
    return QStringLiteral("its folder %1 is not writable by this user").arg(folder);
  }
  return {};
}

QString CheckedFile::keepAside(const QString& path, qint64 nowMs, int keep, QString* error) {
  const QString stamp = QDateTime::fromMSecsSinceEpoch(nowMs, Qt::UTC)
                            .toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
  const QString base = path + damagedSuffix() + stamp;
  QString target = base;
  for (int n = 2; exists(target); ++n) target = base + QLatin1Char('-') + QString::number(n);
  if (::rename(encoded(path).constData(), encoded(target).constData()) != 0) {
    if (error) *error = systemError(errno);
    return {};
  }
  // Only the latest few are kept: a file damaged at every start must not fill the disk. The
  // names sort by time (the counter only follows its own stamp).
  const QFileInfo info(path);
  QDir folder(info.absolutePath());
  // Links and pipes moved aside are copies too (System lists them).
  QStringList copies = folder.entryList({info.fileName() + damagedSuffix() + QLatin1Char('*')},
                                        QDir::Files | QDir::System | QDir::Hidden, QDir::Name);
  std::sort(copies.begin(), copies.end());
  for (qsizetype i = 0; i + keep < copies.size(); ++i) {
    ::unlink(encoded(folder.filePath(copies[i])).constData());
  }
  return target;
}

}  // namespace kivo
