#pragma once
// The journal files of one telemetry directory: "current.ndjson", the journal being appended to,
// and the folder "pending" of sealed journals. Plain synchronous file work; the service runs every
// call on its one file worker so that appends and rotations never interleave. Appends reach the
// operating system at once but are synced to disk in batches (sync()); a file sealed with appends
// not yet synced is synced by the next sync(), so sealing never waits for the disk. The files hold
// identifiers, so folders are 0700 and files 0600.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>

namespace kivo {

class TelemetryJournal {
 public:
  // The current file is sealed before a line would take it beyond this size.
  static constexpr qint64 kRollBytes = 2'097'152;
  // Sealed files kept at most; older ones are deleted.
  static constexpr int kMaxPendingFiles = 512;
  static inline const QString kCurrentFileName = QStringLiteral("current.ndjson");
  static inline const QString kPendingFolderName = QStringLiteral("pending");

  struct Hooks {
    // Wall-clock milliseconds for the names of sealed files.
    std::function<qint64()> now;
    // A random number for the names of sealed files.
    std::function<quint32()> random;
    // The overflow record's journal line, written after old sealed files were deleted.
    std::function<QByteArray(qint64 droppedFiles, qint64 droppedBytes)> overflowLine;
  };

  // Creates `rootDir` (with parents) and its pending folder, both 0700, and the current file,
  // 0600, when missing; an existing current file is made 0600 too. Throws OSError when any of it
  // fails, so the caller can try another directory.
  static TelemetryJournal prepare(const QString& rootDir, Hooks hooks);

  const QString& rootDir() const { return _rootDir; }
  const QString& pendingDir() const { return _pendingDir; }
  const QString& currentFile() const { return _currentFile; }

  // Appends one line (UTF-8, ending in a line feed), handing it to the operating system without
  // waiting for the disk; seals the current file first when its size in bytes plus the line's
  // length in characters exceeds kRollBytes. Throws OSError when the line could not be written.
  void append(const QByteArray& line);
  // Flushes what was appended since the last sync to disk, in the current file and in files
  // sealed since. Never throws: a sync that fails is tried again with the next batch.
  void sync();

  // Seals the current file into the pending folder when it holds anything and starts an empty
  // one, then keeps at most kMaxPendingFiles sealed files: older ones are deleted and an overflow
  // line saying how many (and how many bytes) starts the current file. Answers the sealed files,
  // oldest first; nothing when sealing failed (the current file then stays and is tried again
  // at the next rotation).
  QStringList rotate();

  // The sealed journals: regular files ending in ".ndjson", sorted by path (oldest first).
  QStringList pendingFiles() const;

 private:
  TelemetryJournal(const QString& rootDir, Hooks hooks);

  // Re-creates the folder and an empty current file when either has gone.
  void ensureCurrentFile() const;
  qint64 currentSizeForRotation() const;

  QString _rootDir;
  QString _pendingDir;
  QString _currentFile;
  Hooks _hooks;
  bool _unsynced = false;
  // Sealed files holding appends not yet synced to disk.
  QStringList _unsyncedSealed;
};

}  // namespace kivo
