#pragma once
// A user-defaults store: typed values (Boolean, text, integer, double) in a JSON file that other
// instances and processes may share. Reads see the latest file; every change is written at once.

#include <QString>
#include <QStringList>
#include <QVariant>
#include <memory>
#include <mutex>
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

  // Both require mutex_.
  void refreshLocked() const;
  // Re-reads the file under the cross-instance lock, applies `change` to the values and writes
  // them back. `change` returns false when it changed nothing, so nothing is written.
  template <typename Change>
  void modify(Change&& change);
  bool writeLocked();

  const QString filePath_;
  mutable std::mutex mutex_;
  mutable Json values_ = Json::object();
  mutable FileStamp stamp_;
  mutable bool loaded_ = false;
};

}  // namespace kivo
