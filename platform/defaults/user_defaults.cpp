#include "platform/defaults/user_defaults.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QtDebug>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/async/scheduler.h"
#include "engine/files/checked_file.h"
#include "engine/json/json_parse.h"
#include "platform/defaults/private_file.h"
#include "platform/dispatch/serial_queue.h"

namespace kivo {
namespace {

using Json = nlohmann::ordered_json;

UserDefaults::FileStamp stampOf(const struct stat& st) {
  UserDefaults::FileStamp stamp;
  stamp.exists = true;
  stamp.device = static_cast<quint64>(st.st_dev);
  stamp.inode = static_cast<quint64>(st.st_ino);
  stamp.size = static_cast<qint64>(st.st_size);
  stamp.mtimeNs = static_cast<qint64>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  stamp.ctimeNs = static_cast<qint64>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  return stamp;
}

// The file is replaced by rename on every write, so its inode changes even when a write lands in
// the same clock tick with the same size. A link in the file's place is stamped as itself: it is
// never followed, only noticed when it changes.
UserDefaults::FileStamp stampOfPath(const QString& path) {
  struct stat st {};
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return {};
  return stampOf(st);
}

// Serialises the read-merge-write cycle between instances and processes that share the folder.
class FolderLock {
 public:
  explicit FolderLock(const QString& folder)
      : fd_(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0) {
      qWarning() << "UserDefaults: cannot lock" << folder;
      return;
    }
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_;
};

QVariant toVariant(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::string:
      return QString::fromStdString(value.get_ref<const std::string&>());
    case Json::value_t::number_integer:
      return QVariant::fromValue<qint64>(value.get<std::int64_t>());
    case Json::value_t::number_unsigned: {
      const auto number = value.get<std::uint64_t>();
      if (number > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max())) return {};
      return QVariant::fromValue<qint64>(static_cast<qint64>(number));
    }
    case Json::value_t::number_float:
      return value.get<double>();
    default:
      return {};  // null, arrays and objects written by someone else are not values we hand out
  }
}

std::optional<Json> toJson(const QVariant& value) {
  switch (value.typeId()) {
    case QMetaType::Bool:
      return Json(value.toBool());
    case QMetaType::QString:
      return Json(value.toString().toStdString());
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::LongLong:
      return Json(static_cast<std::int64_t>(value.toLongLong()));
    case QMetaType::ULong:
    case QMetaType::ULongLong: {
      const qulonglong number = value.toULongLong();
      if (number > static_cast<qulonglong>(std::numeric_limits<qint64>::max())) return std::nullopt;
      return Json(static_cast<std::int64_t>(number));
    }
    case QMetaType::Float:
    case QMetaType::Double: {
      const double number = value.toDouble();
      if (!std::isfinite(number)) return std::nullopt;  // JSON has no NaN or infinity
      return Json(number);
    }
    default:
      return std::nullopt;
  }
}

QString standardPath() {
  const QString overridden = qEnvironmentVariable("KIVO_STANDARD_DEFAULTS");
  if (!overridden.isEmpty()) return overridden;
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
         QStringLiteral("/kivo/is.kivonet.vpn.json");
}

}  // namespace

// The values of one file, shared by every instance on it in this process.
class UserDefaults::Store {
 public:
  explicit Store(QString path)
      : path_(std::move(path)), writer_(QStringLiteral("is.kivonet.vpn.defaults-writer")) {}
  ~Store() {
    // Whatever is still queued is written at once, without waiting for the changes to settle.
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    settled_.notify_all();
  }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Runs `read` on the values as they stand now (the file, and the changes not yet in it).
  template <typename Read>
  auto read(Read&& read) {
    std::lock_guard lock(mutex_);
    refreshLocked();
    return read(std::as_const(values_));
  }

  // `text`, when given, is the value as the caller's text: kept as the key's text form.
  void change(const std::string& key, std::optional<Json> value,
              std::optional<QString> text = std::nullopt) {
    bool queue = false;
    {
      std::lock_guard lock(mutex_);
      refreshLocked();
      const auto it = values_.find(key);
      if (value) {
        // A value of the same kind and content is there already: nothing to write.
        if (it != values_.end() && it->type() == value->type() && *it == *value) {
          if (text) texts_.insert_or_assign(key, std::move(*text));
          return;
        }
      } else if (it == values_.end()) {
        return;
      }
      recordLocked(key, std::move(value));
      if (text) texts_.insert_or_assign(key, std::move(*text));
      queue = !writeQueued_;
      writeQueued_ = true;
    }
    if (queue) writer_.async([this] { writePending(); });
  }

  // The text under `key`, converted once per value: the engine configuration is megabytes, and
  // the host reads it on its loop at every start.
  std::optional<QString> text(const std::string& key) {
    std::lock_guard lock(mutex_);
    refreshLocked();
    const auto it = values_.find(key);
    if (it == values_.end() || !it->is_string()) return std::nullopt;
    if (const auto known = texts_.find(key); known != texts_.end()) return known->second;
    QString converted = QString::fromStdString(it->get_ref<const std::string&>());
    texts_.insert_or_assign(key, converted);
    return converted;
  }

  QVariant take(const std::string& key) {
    FolderLock folderLock(folder());
    std::lock_guard lock(mutex_);
    refreshLocked();
    const auto it = values_.find(key);
    if (it == values_.end()) return {};
    QVariant taken = toVariant(*it);
    recordLocked(key, std::nullopt);
    // Written before the answer: another process taking the same value must find it gone.
    const Json snapshot = values_;
    writeLocked(snapshot, changes_);
    return taken;
  }

  void flush() {
    {
      std::lock_guard lock(mutex_);
      if (writeQueued_) writeNow_ = true;
    }
    settled_.notify_all();
    writer_.flush();
  }
  quint64 writeCount() const { return writes_.load(); }

 private:
  struct Change {
    quint64 serial;
    std::string key;
    std::optional<Json> value;  // none: removed
  };

  static void apply(Json& values, const Change& change) {
    if (change.value) {
      values[change.key] = *change.value;
    } else {
      values.erase(change.key);
    }
  }

  QString folder() const {
    const QString folder = QFileInfo(path_).absolutePath();
    if (!QFileInfo(folder).isDir() && !GroupContainer::makePrivateDirectory(folder)) {
      qWarning() << "UserDefaults: cannot create" << folder;
    }
    return folder;
  }

  // Requires mutex_.
  void recordLocked(const std::string& key, std::optional<Json> value) {
    // Only the latest change of a key is kept, so a file that cannot be written does not make the
    // list grow without end.
    std::erase_if(pending_, [&key](const Change& change) { return change.key == key; });
    pending_.push_back({++changes_, key, std::move(value)});
    apply(values_, pending_.back());
    texts_.erase(key);
  }

  // Requires mutex_. Re-reads the file when someone else has replaced it, keeping the changes not
  // yet written on top.
  void refreshLocked() {
    // While the writer replaces the file under the folder lock, a new file can only be its own.
    if (writing_) return;
    // Taken before the read, so a change that lands after it is seen on the next read.
    const FileStamp onDisk = stampOfPath(path_);
    if (loaded_ && onDisk == stamp_) return;
    loaded_ = true;
    values_ = Json::object();
    texts_.clear();
    stamp_ = onDisk;  // a file that cannot be read is logged once per version, not on every read

    // Only a plain file within the cap is parsed. One that cannot be read is left as it is and
    // nothing is written over it; a damaged one (not a JSON object, beyond the cap, or a link, a
    // pipe or a device in its place) is moved aside first, and the next write starts afresh.
    unreadable_.clear();
    const PrivateFile::Contents file = PrivateFile::read(path_);
    QString damage;
    switch (file.status) {
      case PrivateFile::Status::Read: {
        // Stamp the file actually read, so a replacement racing with this read is seen next time.
        stamp_ = stampOf(file.info);
        std::optional<Json> parsed = tryParseJson(file.bytes);
        if (parsed && parsed->is_object()) {
          values_ = std::move(*parsed);
        } else {
          damage = QStringLiteral("it is not a settings document");
        }
        break;
      }
      case PrivateFile::Status::Missing:
        break;
      case PrivateFile::Status::Refused:
        if (QFileInfo(path_).isDir()) {
          unreadable_ = file.error;
        } else {
          damage = file.error;
        }
        break;
      case PrivateFile::Status::TooLarge:
        damage = file.error;
        break;
      case PrivateFile::Status::Failed:
        unreadable_ = file.error;
        break;
    }
    if (!unreadable_.isEmpty()) {
      qWarning().noquote() << "UserDefaults:" << path_
                           << "cannot be read (" + unreadable_ +
                                  "); its values are not used and nothing is written over it";
    }
    if (!damage.isEmpty()) keepAsideLocked(damage);
    for (const Change& change : pending_) apply(values_, change);
  }

  // Requires mutex_. Moves the damaged file aside before anything replaces it.
  void keepAsideLocked(const QString& damage) {
    // The store has no scheduler of its own; the process's clock names the copy.
    QString error;
    const QString kept =
        CheckedFile::keepAside(path_, Scheduler::main().now(), kDamagedCopies, &error);
    if (kept.isEmpty()) {
      unreadable_ =
          QStringLiteral("it is damaged (%1) and cannot be moved aside: %2").arg(damage, error);
      qWarning().noquote() << "UserDefaults:" << path_ << unreadable_
                           << "- nothing is written over it";
      return;
    }
    qWarning().noquote() << "UserDefaults:" << path_ << "is damaged (" + damage + "); kept as"
                         << kept << "- starting empty";
    stamp_ = stampOfPath(path_);
  }

  // Requires mutex_ and the folder lock. Writes `values`, which hold every change up to `upTo`.
  bool writeLocked(const Json& values, quint64 upTo) {
    if (!unreadable_.isEmpty()) return written(unreadableRefusal(), upTo);
    const std::string text = values.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
    const QString error = PrivateFile::replace(path_, QByteArray::fromStdString(text));
    return written(error, upTo);
  }

  // Requires mutex_.
  bool written(const QString& error, quint64 upTo) {
    if (!error.isEmpty()) {
      qWarning() << "UserDefaults: cannot write" << path_ << error;
      return false;  // the changes stay pending for the next write
    }
    stamp_ = stampOfPath(path_);
    std::erase_if(pending_, [upTo](const Change& change) { return change.serial <= upTo; });
    ++writes_;
    return true;
  }

  // On the writer, before a write: a change seldom comes alone (a connect sets a few flags within a
  // few milliseconds, each one rewriting the whole file), so the write waits until no change has
  // come for a moment, and never much longer than that. A flush or the end of the store does not
  // wait.
  void waitUntilSettled() {
    constexpr auto kQuiet = std::chrono::milliseconds(20);
    constexpr int kMostRounds = 5;
    std::unique_lock lock(mutex_);
    for (int round = 0; round < kMostRounds && !writeNow_ && !closing_; ++round) {
      const quint64 seen = changes_;
      settled_.wait_for(lock, kQuiet, [this] { return writeNow_ || closing_; });
      if (changes_ == seen) break;
    }
    writeNow_ = false;
  }

  // On the writer: everything changed so far in one write. Changes made while it writes queue the
  // next one.
  void writePending() {
    waitUntilSettled();
    FolderLock folderLock(folder());
    Json snapshot;
    quint64 upTo = 0;
    {
      std::lock_guard lock(mutex_);
      writeQueued_ = false;
      if (pending_.empty()) return;
      refreshLocked();  // merged onto what is on disk now, not onto what was seen last
      snapshot = values_;
      upTo = changes_;
      if (!unreadable_.isEmpty()) {
        written(unreadableRefusal(), upTo);
        return;
      }
      writing_ = true;
    }
    // The text is made and the file synced without the values' lock, so readers are not held.
    const std::string text = snapshot.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
    const QString error = PrivateFile::replace(path_, QByteArray::fromStdString(text));
    std::lock_guard lock(mutex_);
    writing_ = false;
    written(error, upTo);
  }

  // Requires mutex_.
  QString unreadableRefusal() const {
    return QStringLiteral("the file in place cannot be read (%1) and is not replaced")
        .arg(unreadable_);
  }

  static constexpr int kDamagedCopies = 3;
  const QString path_;
  std::mutex mutex_;
  // Why the file in place cannot be read; empty when it can (or there is none).
  QString unreadable_;
  Json values_ = Json::object();
  // The text form of string values already converted or set as text, by key; dropped whenever
  // the key's value changes or the file is read again.
  std::map<std::string, QString> texts_;
  FileStamp stamp_;
  bool loaded_ = false;
  bool writing_ = false;
  bool writeQueued_ = false;
  bool writeNow_ = false;  // a flush waits for the queued write
  bool closing_ = false;
  std::condition_variable settled_;
  std::vector<Change> pending_;  // changes not yet in the file, in the order they were made
  quint64 changes_ = 0;          // serial number of the latest change
  std::atomic<quint64> writes_{0};
  SerialQueue writer_;  // last: destroyed first, after writing what is queued
};

// One store per file in the process; it lives while an instance uses it.
std::shared_ptr<UserDefaults::Store> UserDefaults::storeFor(const QString& path) {
  static std::mutex mutex;
  static std::map<QString, std::weak_ptr<UserDefaults::Store>> stores;
  std::lock_guard lock(mutex);
  std::erase_if(stores, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = stores[path];
  auto store = slot.lock();
  if (!store) {
    store = std::make_shared<UserDefaults::Store>(path);
    slot = store;
  }
  return store;
}

std::shared_ptr<UserDefaults> UserDefaults::standard() {
  static const std::shared_ptr<UserDefaults> instance =
      std::make_shared<UserDefaults>(standardPath());
  return instance;
}

std::shared_ptr<UserDefaults> UserDefaults::suite(const QString& groupId) {
  // The group id names a file, so it must be one plain name.
  if (groupId.isEmpty() || groupId.contains(QLatin1Char('/')) || groupId.contains(QChar(0))) {
    return nullptr;
  }
  const std::optional<QString> container = GroupContainer::path(groupId);
  if (!container) return nullptr;
  const QString folder = *container + QStringLiteral("/Library/Preferences");
  if (!GroupContainer::makePrivateDirectory(folder)) {
    qWarning() << "UserDefaults: cannot create" << folder;
    return nullptr;
  }
  const QString file = folder + QLatin1Char('/') + groupId + QStringLiteral(".json");

  // Keyed by file rather than by name, so that tests which move the container get a fresh suite.
  static std::mutex mutex;
  static std::map<QString, std::shared_ptr<UserDefaults>> suites;
  std::lock_guard lock(mutex);
  auto& slot = suites[file];
  if (!slot) slot = std::make_shared<UserDefaults>(file);
  return slot;
}

UserDefaults::UserDefaults(QString filePath)
    : filePath_(std::move(filePath)), store_(storeFor(filePath_)) {}

UserDefaults::~UserDefaults() { store_->flush(); }

void UserDefaults::flush() const { store_->flush(); }

quint64 UserDefaults::writeCount() const { return store_->writeCount(); }

void UserDefaults::change(const QString& key, std::optional<Json> value,
                          std::optional<QString> text) {
  store_->change(key.toStdString(), std::move(value), std::move(text));
}

QVariant UserDefaults::object(const QString& key) const {
  return store_->read([key = key.toStdString()](const Json& values) {
    const auto it = values.find(key);
    return it == values.end() ? QVariant() : toVariant(*it);
  });
}

bool UserDefaults::contains(const QString& key) const { return object(key).isValid(); }

std::optional<QString> UserDefaults::string(const QString& key) const {
  return store_->text(key.toStdString());
}

bool UserDefaults::boolean(const QString& key) const {
  const QVariant value = object(key);
  switch (value.typeId()) {
    case QMetaType::Bool:
      return value.toBool();
    case QMetaType::QString: {
      const QString text = value.toString();
      return text.compare(QStringLiteral("true"), Qt::CaseInsensitive) == 0 ||
             text.compare(QStringLiteral("yes"), Qt::CaseInsensitive) == 0 ||
             text == QStringLiteral("1");
    }
    case QMetaType::LongLong:
      return value.toLongLong() != 0;
    case QMetaType::Double:
      return value.toDouble() != 0.0;
    default:
      return false;
  }
}

std::optional<double> UserDefaults::number(const QString& key) const {
  const QVariant value = object(key);
  if (value.typeId() == QMetaType::LongLong || value.typeId() == QMetaType::Double) {
    return value.toDouble();
  }
  return std::nullopt;
}

void UserDefaults::set(const QString& key, const QVariant& value) {
  if (!value.isValid()) {
    remove(key);
    return;
  }
  std::optional<Json> json = toJson(value);
  if (!json) {
    qWarning() << "UserDefaults: ignoring value of unsupported type for" << key
               << value.metaType().name();
    return;
  }
  // A text reads back as itself when it is well-formed; one with a lone surrogate reads back as
  // its stored UTF-8 form does.
  std::optional<QString> text;
  if (value.typeId() == QMetaType::QString) {
    QString given = value.toString();
    if (QStringView(given).isValidUtf16()) text = std::move(given);
  }
  change(key, std::move(json), std::move(text));
}

void UserDefaults::remove(const QString& key) { change(key, std::nullopt); }

QVariant UserDefaults::take(const QString& key) { return store_->take(key.toStdString()); }

QStringList UserDefaults::keys() const {
  return store_->read([](const Json& values) {
    QStringList keys;
    for (const auto& [key, value] : values.items()) {
      if (toVariant(value).isValid()) keys << QString::fromStdString(key);
    }
    return keys;
  });
}

}  // namespace kivo
