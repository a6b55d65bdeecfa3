#include "host/native_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstdio>

#include "platform/defaults/group_container.h"
#include "platform/dispatch/serial_queue.h"

namespace kivo {
namespace {

// The log file itself, never what a link in its place points to; anything but a plain file (a
// link, a folder, a pipe that would block the writer) is refused.
int openForAppend(const QString& path) {
  int fd;
  do {
    fd = ::open(QFile::encodeName(path).constData(),
                O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void writeAll(int fd, const QByteArray& bytes) {
  const char* data = bytes.constData();
  qsizetype left = bytes.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, static_cast<size_t>(left));
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // a full disk or a lost folder: the line is dropped, as every log write error is
    }
    data += written;
    left -= written;
  }
}

}  // namespace

NativeLog::NativeLog()
    : queue_(std::make_unique<SerialQueue>(QStringLiteral("is.kivonet.vpn.native-log"))) {}

NativeLog::~NativeLog() = default;

QByteArray NativeLog::formatLine(qint64 nowMs, const QString& message) {
  // Qt::ISODate gives whole seconds: the date, "T", the time and "Z" for UTC.
  const QDateTime time = QDateTime::fromMSecsSinceEpoch(nowMs, Qt::UTC);
  return (QLatin1Char('[') + time.toString(Qt::ISODate) + QStringLiteral("] ") + message +
          QLatin1Char('\n'))
      .toUtf8();
}

void NativeLog::append(const QString& directory, QByteArray line) const {
  queue_->async([directory, line = std::move(line)] { writeLine(directory, line); });
}

void NativeLog::writeLine(const QString& directory, const QByteArray& line) {
  // Created once when missing (0700); a folder that is already there keeps its mode. A failure,
  // or a link in the folder's place, drops the line.
  if (!GroupContainer::makePrivateDirectory(directory)) return;
  const QString path = directory + QLatin1Char('/') + kFileName;
  int fd = openForAppend(path);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size >= kRotationBytes && rotate(path)) {
    // Only once the old content is safe under the previous name does the line start a new file;
    // when the move fails the line goes on the end of the old one.
    ::close(fd);
    fd = openForAppend(path);
    if (fd < 0) return;
  }
  writeAll(fd, line);
  ::close(fd);
}

bool NativeLog::rotate(const QString& logPath) {
  const QFileInfo info(logPath);
  const QString previous =
      info.path() + QLatin1Char('/') + info.completeBaseName() + QStringLiteral(".1.txt");
  // rename() replaces the earlier previous file in one step, so it is never lost without the
  // current file taking its place.
  return ::rename(QFile::encodeName(logPath).constData(),
                  QFile::encodeName(previous).constData()) == 0;
}

}  // namespace kivo
