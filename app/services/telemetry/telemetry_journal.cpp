#include "app/services/telemetry/telemetry_journal.h"

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>

#include "app/services/telemetry/telemetry_record.h"
#include "engine/errors.h"

namespace kivo {

namespace {

constexpr QFileDevice::Permissions kPrivateFolder =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
constexpr QFileDevice::Permissions kPrivateFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// Creates `path` with its parents when missing. The folder itself is made private; `always`
// also tightens a folder that already existed.
void ensurePrivateFolder(const QString& path, bool always) {
  const bool existed = QFileInfo(path).isDir();
  if (!existed && !QDir().mkpath(path)) {
    throw OSError(QStringLiteral("Cannot create folder %1").arg(path));
  }
  if ((always || !existed) && !QFile::setPermissions(path, kPrivateFolder)) {
    throw OSError(QStringLiteral("Cannot make folder %1 private").arg(path));
  }
}

// Creates an empty private file when nothing is at `path`.
void ensurePrivateFile(const QString& path) {
  if (QFileInfo::exists(path)) return;
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, kPrivateFile)) {
    throw OSError(QStringLiteral("Cannot create %1: %2").arg(path, file.errorString()));
  }
}

// Hands the line to the operating system; the disk is reached at the next sync.
void appendLine(const QString& path, const QByteArray& line) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Append, kPrivateFile)) {
    throw OSError(QStringLiteral("Cannot open %1: %2").arg(path, file.errorString()));
  }
  if (file.write(line) != line.size() || !file.flush()) {
    throw OSError(QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()));
  }
}

// fsync applies to the file, not to the descriptor that wrote: a fresh one flushes every append.
bool syncFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return false;
  return ::fsync(file.handle()) == 0;
}

}  // namespace

TelemetryJournal::TelemetryJournal(const QString& rootDir, Hooks hooks)
    : _rootDir(QDir::cleanPath(rootDir)),
      _pendingDir(_rootDir + QLatin1Char('/') + kPendingFolderName),
      _currentFile(_rootDir + QLatin1Char('/') + kCurrentFileName),
      _hooks(std::move(hooks)) {}

TelemetryJournal TelemetryJournal::prepare(const QString& rootDir, Hooks hooks) {
  if (rootDir.isEmpty()) throw OSError(QStringLiteral("No telemetry directory"));
  TelemetryJournal journal(rootDir, std::move(hooks));
  ensurePrivateFolder(journal._rootDir, true);
  ensurePrivateFolder(journal._pendingDir, true);
  ensurePrivateFile(journal._currentFile);
  if (!QFileInfo(journal._currentFile).isFile() ||
      !QFile::setPermissions(journal._currentFile, kPrivateFile)) {
    throw OSError(QStringLiteral("Cannot use %1").arg(journal._currentFile));
  }
  return journal;
}

void TelemetryJournal::ensureCurrentFile() const {
  ensurePrivateFolder(_rootDir, false);
  ensurePrivateFile(_currentFile);
}

void TelemetryJournal::append(const QByteArray& line) {
  ensureCurrentFile();
  const qint64 lineLength = QString::fromUtf8(line).size();
  if (QFileInfo(_currentFile).size() + lineLength > kRollBytes) rotate();
  ensureCurrentFile();
  appendLine(_currentFile, line);
  _unsynced = true;
}

void TelemetryJournal::sync() {
  // A sealed file that has gone (uploaded and deleted) has nothing left to sync.
  _unsyncedSealed.removeIf(
      [](const QString& sealed) { return syncFile(sealed) || !QFileInfo::exists(sealed); });
  if (!_unsynced) return;
  if (syncFile(_currentFile)) _unsynced = false;
}

qint64 TelemetryJournal::currentSizeForRotation() const {
  // A second attempt re-creates what the first found missing; a file that still cannot be
  // reached counts as empty.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      ensureCurrentFile();
      return QFileInfo(_currentFile).size();
    } catch (const OSError&) {
    }
  }
  return 0;
}

QStringList TelemetryJournal::rotate() {
  if (currentSizeForRotation() > 0) {
    try {
      ensurePrivateFolder(_pendingDir, false);
      const QString sealed =
          _pendingDir + QLatin1Char('/') + pendingTelemetryFileName(_hooks.now(), _hooks.random());
      if (!QFile::rename(_currentFile, sealed)) {
        throw OSError(QStringLiteral("Cannot seal %1").arg(_currentFile));
      }
      // Its content is whole for any reader at once; reaching the disk is left to the next sync,
      // so that whoever waits for the seal does not wait for the disk.
      if (_unsynced) _unsyncedSealed.append(sealed);
      _unsynced = false;
      ensurePrivateFile(_currentFile);
    } catch (const OSError&) {
      try {
        ensureCurrentFile();
      } catch (const OSError&) {
      }
      return {};
    }
  }

  QStringList files = pendingFiles();
  if (files.size() <= kMaxPendingFiles) return files;

  const qsizetype excess = files.size() - kMaxPendingFiles;
  qint64 droppedFiles = 0;
  qint64 droppedBytes = 0;
  QStringList remaining;
  for (qsizetype i = 0; i < files.size(); ++i) {
    if (i < excess) {
      const qint64 size = QFileInfo(files[i]).size();
      if (QFile::remove(files[i])) {
        ++droppedFiles;
        droppedBytes += size;
        continue;
      }
    }
    remaining.append(files[i]);
  }
  if (droppedFiles > 0) {
    try {
      ensureCurrentFile();
      appendLine(_currentFile, _hooks.overflowLine(droppedFiles, droppedBytes));
      _unsynced = true;
    } catch (const std::exception&) {
      // The overflow record is best effort; the deletions stand.
    }
  }
  return remaining;
}

QStringList TelemetryJournal::pendingFiles() const {
  QStringList files;
  const QFileInfoList entries =
      QDir(_pendingDir).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoSymLinks, QDir::NoSort);
  for (const QFileInfo& entry : entries) {
    if (entry.isFile() && entry.fileName().endsWith(QLatin1String(".ndjson"))) {
      files.append(entry.absoluteFilePath());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace kivo
