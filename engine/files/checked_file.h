#pragma once
// The one way the application and the host read a stored file: only a regular file, never
// through a symbolic link in its place, never waiting on a pipe, and never more than the store's
// own size cap. A file that is none of those is not parsed; the caller decides whether it is
// damaged (kept aside, see keepAside) or only unreadable (left as it is and reported).

#include <sys/stat.h>

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace kivo {

class CheckedFile {
 public:
  enum class Status {
    Read,      // a regular file within the cap, read whole
    Missing,   // nothing has the name
    Refused,   // a symbolic link (even a dangling one), a pipe, a socket or a device has the name
    Folder,    // a folder has the name: it can be neither read nor replaced
    TooLarge,  // a regular file beyond the cap: not a file this program wrote
    Failed,    // there but unreadable (permissions, an input/output error)
  };
  struct Contents {
    Status status = Status::Missing;
    QByteArray bytes;     // empty unless Read
    struct stat info {};  // of the file opened, when Read or TooLarge
    QString error;        // why, in plain words, unless Read or Missing
  };

  // Reads `path` whole when it is a regular file of at most `maxBytes`. The size is checked
  // before anything is read and again while reading, so a file that grows meanwhile is cut off
  // at the cap and reported as TooLarge. Logs nothing: each store says what it does about it.
  static Contents read(const QString& path, qint64 maxBytes);

  // Replaces `path` with `bytes` in one step: a new owner-only (0600) file beside it, written and
  // synced to disk, is renamed over the name. The rename replaces whatever has the name, a link
  // included, and never writes through it; readers see the old file or the new one, never a part.
  // Nothing is left behind on failure. Returns an error text, empty on success.
  static QString replace(const QString& path, QByteArrayView bytes);

  // Whether this user may replace `path`: the folder it is in can be written and, when something
  // has the name already, so can that. Empty when it can; else the reason in plain words, and
  // `where` (when given) is set to what cannot be written: the file or its folder.
  static QString writeRefusal(const QString& path, QString* where = nullptr);

  // Moves whatever has the name `path` (a damaged file, a link, a pipe) aside to
  // `<path>.damaged-<UTC time>` (a counter is added when that name is taken), so nothing that
  // replaces it destroys it, and removes the oldest such copies beyond `keep`. `nowMs` is the
  // wall-clock time from the caller's scheduler. Answers the new path, or an empty text with
  // `error` set when nothing could be moved.
  static QString keepAside(const QString& path, qint64 nowMs, int keep, QString* error = nullptr);

  // The suffix keepAside adds, for finding the copies again.
  static QString damagedSuffix() { return QStringLiteral(".damaged-"); }
};

}  // namespace kivo
