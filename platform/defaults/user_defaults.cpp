#include "platform/defaults/user_defaults.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QtDebug>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>

#include "engine/json/json_parse.h"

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
// the same clock tick with the same size.
UserDefaults::FileStamp stampOfPath(const QString& path) {
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) return {};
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

UserDefaults::UserDefaults(QString filePath) : filePath_(std::move(filePath)) {}

void UserDefaults::refreshLocked() const {
  if (loaded_ && stampOfPath(filePath_) == stamp_) return;
  loaded_ = true;
  values_ = Json::object();
  stamp_ = {};

  QFile file(filePath_);
  if (!file.open(QIODevice::ReadOnly)) {
    stamp_ = stampOfPath(filePath_);  // warn once per version of the file, not on every read
    if (stamp_.exists) qWarning() << "UserDefaults: cannot read" << filePath_ << file.errorString();
    return;
  }
  // Stamp the file we actually read, so a replacement racing with this read is picked up next time.
  struct stat st {};
  if (::fstat(file.handle(), &st) == 0) stamp_ = stampOf(st);
  const QByteArray bytes = file.readAll();
  std::optional<Json> parsed = tryParseJson(bytes);
  if (!parsed || !parsed->is_object()) {
    qWarning() << "UserDefaults: ignoring unreadable file" << filePath_;
    return;
  }
  values_ = std::move(*parsed);
}

bool UserDefaults::writeLocked() {
  QSaveFile file(filePath_);
  if (!file.open(QIODevice::WriteOnly)) {
    qWarning() << "UserDefaults: cannot write" << filePath_ << file.errorString();
    return false;
  }
  if (::fchmod(file.handle(), 0600) != 0) {
    qWarning() << "UserDefaults: cannot restrict" << filePath_;
    file.cancelWriting();
    return false;
  }
  const std::string text = values_.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
  file.write(text.data(), static_cast<qint64>(text.size()));
  if (!file.commit()) {
    qWarning() << "UserDefaults: cannot write" << filePath_ << file.errorString();
    return false;
  }
  stamp_ = stampOfPath(filePath_);
  return true;
}

template <typename Change>
void UserDefaults::modify(Change&& change) {
  std::lock_guard lock(mutex_);
  const QString folder = QFileInfo(filePath_).absolutePath();
  if (!QFileInfo(folder).isDir() && !GroupContainer::makePrivateDirectory(folder)) {
    qWarning() << "UserDefaults: cannot create" << folder;
  }
  FolderLock folderLock(folder);
  refreshLocked();  // merge onto what is on disk now, not onto what this instance saw last
  if (change(values_)) writeLocked();
}

QVariant UserDefaults::object(const QString& key) const {
  std::lock_guard lock(mutex_);
  refreshLocked();
  const auto it = values_.find(key.toStdString());
  return it == values_.end() ? QVariant() : toVariant(*it);
}

bool UserDefaults::contains(const QString& key) const { return object(key).isValid(); }

std::optional<QString> UserDefaults::string(const QString& key) const {
  const QVariant value = object(key);
  if (value.typeId() != QMetaType::QString) return std::nullopt;
  return value.toString();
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
  modify([&](Json& values) {
    values[key.toStdString()] = std::move(*json);
    return true;
  });
}

void UserDefaults::remove(const QString& key) {
  modify([&](Json& values) { return values.erase(key.toStdString()) > 0; });
}

QVariant UserDefaults::take(const QString& key) {
  QVariant taken;
  modify([&](Json& values) {
    const auto it = values.find(key.toStdString());
    if (it == values.end()) return false;
    taken = toVariant(*it);
    values.erase(it);
    return true;
  });
  return taken;
}

QStringList UserDefaults::keys() const {
  std::lock_guard lock(mutex_);
  refreshLocked();
  QStringList keys;
  for (const auto& [key, value] : values_.items()) {
    if (toVariant(value).isValid()) keys << QString::fromStdString(key);
  }
  return keys;
}

}  // namespace kivo
