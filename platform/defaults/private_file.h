#pragma once
// Files in the app's storage folders, which other processes of the group may write to as well:
// read and replaced without ever following a symbolic link that stands in a file's place.

#include <sys/stat.h>

#include <QByteArray>
#include <QString>

namespace kivo {

class PrivateFile {
 public:
  enum class Status {
    Read,      // a plain file, read whole
    Missing,   // nothing has the name
    Refused,   // a symbolic link (even a dangling one), a folder, a pipe or a device has the name
    TooLarge,  // a plain file beyond the caller's cap: not one this program wrote
    Failed,    // there but unreadable
  };
  struct Contents {
    Status status = Status::Missing;
    QByteArray bytes;     // empty unless Read
    struct stat info {};  // of the file read, when Read
    QString error;        // why, in plain words, unless Read or Missing
  };
  // The cap of the host's stores: the largest is the group's shared settings, which hold an engine
  // configuration of up to 16 MiB (in JSON, with its escapes, up to twice that) beside short
  // values. A file far beyond it is damaged, not parsed.
  static constexpr qint64 kDefaultMaxBytes = 64 * 1024 * 1024;

  // Reads `path` through the checked reader: without following a link in its place, without
  // waiting on a pipe and never beyond `maxBytes`. Everything but Read and Missing is logged (with
  // the path), so a planted link shows in the log.
  static Contents read(const QString& path, qint64 maxBytes = kDefaultMaxBytes);

  // Replaces `path` with `bytes` in one step: a new owner-only (0600) file beside it, written and
  // synced to disk, is renamed over the name. The rename replaces whatever has the name, a link
  // included, and never writes through it (QSaveFile would write to the link's target); readers
  // see the old file or the new one, never a part. Nothing is left behind on failure. Returns an
  // error text, empty on success.
  static QString replace(const QString& path, const QByteArray& bytes);

  // True when `path` is already a plain owner-only (0600) file of this user holding exactly
  // `bytes`, so that replacing it would change nothing. Never follows a link in its place.
  static bool holds(const QString& path, const QByteArray& bytes);
};

}  // namespace kivo
