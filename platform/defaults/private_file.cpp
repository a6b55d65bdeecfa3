/*
 * Adapts the checked reader and writer to this app's storage. read() maps each CheckedFile status
 * onto PrivateFile's own, folding Folder into Refused and logging every status but Read and
 * Missing; replace() passes straight through. holds() answers cheaply from lstat() first and reads
 * the file only when the size already matches.
 */
#include "platform/defaults/private_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <QFile>
#include <QtDebug>
#include <cerrno>
#include <cstring>

#include "engine/files/checked_file.h"

namespace kivo {
namespace {

constexpr mode_t kPrivateFileMode = 0600;

}  // namespace

PrivateFile::Contents PrivateFile::read(const QString& path, qint64 maxBytes) {
  CheckedFile::Contents file = CheckedFile::read(path, maxBytes);
  Contents contents;
  // Read and Missing return early, so their error stays empty; every other case falls through to
  // copy the reader's error.
  switch (file.status) {
    case CheckedFile::Status::Read:
      contents.status = Status::Read;
      contents.bytes = std::move(file.bytes);
      contents.info = file.info;
      return contents;
    case CheckedFile::Status::Missing:
      return contents;
    case CheckedFile::Status::Refused:
    case CheckedFile::Status::Folder:
      qWarning() << "PrivateFile: refusing" << path << "-" << file.error;
      contents.status = Status::Refused;
      break;
    case CheckedFile::Status::TooLarge:
      qWarning() << "PrivateFile: refusing" << path << "-" << file.error;
      contents.status = Status::TooLarge;
      break;
    case CheckedFile::Status::Failed:
      qWarning() << "PrivateFile: cannot read" << path << "-" << file.error;
      contents.status = Status::Failed;
      break;
  }
  contents.error = file.error;
  return contents;
}

QString PrivateFile::replace(const QString& path, const QByteArray& bytes) {
  return CheckedFile::replace(path, bytes);
}

bool PrivateFile::holds(const QString& path, const QByteArray& bytes) {
  struct stat st {};
  // A size that differs settles it without reading the file.
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size != bytes.size()) {
    return false;
  }
  // The file may change between lstat() and this read, so status, owner and the exact 0600 mode
  // are checked on the file actually read; a 0644 file with identical bytes still answers false.
  const Contents contents = read(path);
  return contents.status == Status::Read && contents.info.st_uid == ::geteuid() &&
         (contents.info.st_mode & 07777) == kPrivateFileMode && contents.bytes == bytes;
}

}  // namespace kivo
