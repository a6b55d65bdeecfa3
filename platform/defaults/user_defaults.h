#pragma once
// A user-defaults store: typed values (Boolean, text, integer, double) in a JSON file that other
// instances and processes may share. Every instance on one file in the process shares one set of
// values, so a change is seen by all of them at once; the file itself is written by the store's
// own serial writer, off the caller's thread, with changes made meanwhile coalesced into one write
// and a change to the value already held skipped. Reads see the latest file: a write by another
// process is noticed on the next read and merged under the changes not yet written.

#include <QString>
#include <QStringList>
#include <QVariant>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/defaults/group_container.h"

namespace kivo {

class UserDefaults {
 public:
  // The host's own standard defaults: <GenericConfigLocation>/kivo/is.kivonet.vpn.json
  // (KIVO_STANDARD_DEFAULTS, when set, is the file path). Process-wide shared instance; the path is
  // resolved on first use.
  static std::shared_ptr<UserDefaults> standard();
  // The shared suite of an app group: <container>/Library/Preferences/<groupId>.json; one shared
  // instance per file in the process; null when the container is unavailable.
  static std::shared_ptr<UserDefaults> suite(const QString& groupId = kAppGroupId);

  explicit UserDefaults(QString filePath);  // tests may make private ones
  ~UserDefaults();  // the file holds every change made through this instance
  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;

  const QString& filePath() const { return filePath_; }

  // bool, QString, qint64 or double; an invalid QVariant when absent (or of another JSON kind).
  QVariant object(const QString& key) const;
  bool contains(const QString& key) const;
  // Only a text value.
  std::optional<QString> string(const QString& key) const;
  // The platform's Boolean read: a Boolean as is; text "true"/"yes"/"1" in any case is true, other
  // text false; a non-zero number is true; absent or anything else false.
  bool boolean(const QString& key) const;
  // An integer or a double.
  std::optional<double> number(const QString& key) const;
  // bool, QString, any integer type, double (or float); an invalid QVariant removes the key; other
  // types are ignored with a warning.
  void set(const QString& key, const QVariant& value);
  void remove(const QString& key);
  // Atomic read-and-remove: of two concurrent takers (any instance, any process) only one gets it.
  QVariant take(const QString& key);
  QStringList keys() const;

  // Blocks until every change made before the call is in the file (tests, benches, shutdown).
  void flush() const;
  // How many times the file has been written by this process, through any instance on it.
  quint64 writeCount() const;

  // Identity of the file on disk, so that a write by anyone else is noticed on the next read.
  struct FileStamp {
    bool exists = false;
    quint64 device = 0;
    quint64 inode = 0;
    qint64 size = 0;
    qint64 mtimeNs = 0;
    qint64 ctimeNs = 0;
    bool operator==(const FileStamp&) const = default;
  };

 private:
  using Json = nlohmann::ordered_json;
  class Store;
  static std::shared_ptr<Store> storeFor(const QString& path);

  // Applies one change (a value, or none to remove the key) unless the key holds it already;
  // `text` is a text value as given, read back without converting it again.
  void change(const QString& key, std::optional<Json> value,
              std::optional<QString> text = std::nullopt);

  const QString filePath_;
  const std::shared_ptr<Store> store_;
};

}  // namespace kivo
