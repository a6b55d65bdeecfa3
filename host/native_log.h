#pragma once
// The host's own log file, native_app_log.txt in the working directory: lines are appended in call
// order by one serial writer, and the file is rotated at 8,000,000 bytes keeping one previous file.

#include <QByteArray>
#include <QString>
#include <memory>

namespace kivo {

class SerialQueue;

class NativeLog {
 public:
  static constexpr qint64 kRotationBytes = 8'000'000;
  static inline const QString kFileName = QStringLiteral("native_app_log.txt");
  static inline const QString kPreviousFileName = QStringLiteral("native_app_log.1.txt");

  NativeLog();   // its writer is the serial queue "is.kivonet.vpn.native-log"
  ~NativeLog();  // writes what is queued first
  NativeLog(const NativeLog&) = delete;
  NativeLog& operator=(const NativeLog&) = delete;

  // "[" + the UTC time to the second with "Z" + "] " + message + "\n", as UTF-8.
  static QByteArray formatLine(qint64 nowMs, const QString& message);

  // Queues `line` for `directory`/native_app_log.txt; never waits for the file.
  void append(const QString& directory, QByteArray line) const;

  // The writer's step, run on the queue: creates the folder (0700) when missing and appends the
  // line; a folder that exists keeps its mode. A link in place of the folder or of the file is not
  // followed and the line is dropped. A file of kRotationBytes or more is rotated first, and the
  // line starts the new file; a line is never written over existing content, so a failed rotation
  // only delays it.
  static void writeLine(const QString& directory, const QByteArray& line);

  // Moves the log at `logPath` to its previous file (the name with its extension replaced by
  // "1.txt"), replacing any earlier previous file. False when the move failed.
  static bool rotate(const QString& logPath);

  // Tests: the writer's queue, to flush.
  SerialQueue& queue() const { return *queue_; }

 private:
  std::unique_ptr<SerialQueue> queue_;
};

}  // namespace kivo
