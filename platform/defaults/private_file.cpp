#include "platform/defaults/private_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <QFile>
#include <QTemporaryFile>
#include <QtDebug>
#include <cerrno>
#include <cstring>

namespace kivo {
namespace {

constexpr mode_t kPrivateFileMode = 0600;

QString systemError(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

}  // namespace

PrivateFile::Contents PrivateFile::read(const QString& path) {
  Contents contents;
  int fd;
  do {
    // O_NONBLOCK: a pipe in the file's place would otherwise block the open until a writer comes.
    fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT) return contents;
    if (error == ELOOP) {
      qWarning() << "PrivateFile: refusing a link in place of the file" << path;
      contents.status = Status::Refused;
    } else {
      qWarning() << "PrivateFile: cannot read" << path << systemError(error);
      contents.status = Status::Failed;
    }
    return contents;
  }
  if (::fstat(fd, &contents.info) != 0 || !S_ISREG(contents.info.st_mode)) {
    ::close(fd);
    qWarning() << "PrivateFile: refusing what is not a plain file" << path;
    contents.status = Status::Refused;
    contents.info = {};
    return contents;
  }
  QByteArray bytes;
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      bytes.append(buffer, static_cast<qsizetype>(got));
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      const int error = errno;
      ::close(fd);
      qWarning() << "PrivateFile: cannot read" << path << systemError(error);
      contents.status = Status::Failed;
      contents.info = {};
      return contents;
    }
  }
  ::close(fd);
  contents.status = Status::Read;
  contents.bytes = std::move(bytes);
  return contents;
}

QString PrivateFile::replace(const QString& path, const QByteArray& bytes) {
  // Created exclusively (an existing name, a link included, is never opened) and owner-only;
  // removed again by its destructor unless it took the file's place.
  QTemporaryFile file(path + QStringLiteral(".XXXXXX"));
  if (!file.open()) return file.errorString();
  // Exactly owner-only, whatever the umask left, before anything is written.
  if (::fchmod(file.handle(), kPrivateFileMode) != 0) return systemError(errno);
  if (file.write(bytes) != bytes.size() || !file.flush()) return file.errorString();
  if (::fsync(file.handle()) != 0) return systemError(errno);
  if (::rename(QFile::encodeName(file.fileName()).constData(),
               QFile::encodeName(path).constData()) != 0) {
    return systemError(errno);
  }
  file.setAutoRemove(false);
  return {};
}

bool PrivateFile::holds(const QString& path, const QByteArray& bytes) {
  struct stat st {};
  // A size that differs settles it without reading the file.
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size != bytes.size()) {
    return false;
  }
  const Contents contents = read(path);
  return contents.status == Status::Read && contents.info.st_uid == ::geteuid() &&
         (contents.info.st_mode & 07777) == kPrivateFileMode && contents.bytes == bytes;
}

}  // namespace kivo
