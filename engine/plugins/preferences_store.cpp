#include "engine/plugins/preferences_store.h"

#include <QAnyStringView>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUtf8StringView>
#include <coroutine>
#include <limits>

#include "engine/errors.h"
#include "engine/json/json_parse.h"
#include "engine/plugins/plugin_registry.h"
#include "engine/text.h"

namespace kivo {

using Json = nlohmann::ordered_json;

namespace {

QString typeNameOf(const Json& value) {
  if (value.is_boolean()) return QStringLiteral("bool");
  if (value.is_number_integer()) return QStringLiteral("int");
  if (value.is_number_float()) return QStringLiteral("double");
  if (value.is_string()) return QStringLiteral("string");
  return QStringLiteral("string list");
}

bool isStringList(const Json& value) {
  if (!value.is_array()) return false;
  for (const auto& item : value) {
    if (!item.is_string()) return false;
  }
  return true;
}

}  // namespace

PreferencesTypeError::PreferencesTypeError(const QString& key, const QString& storedType,
                                           const QString& requestedType)
    : std::logic_error(utf8(
          QStringLiteral("Preference value has type %1, not %2").arg(storedType, requestedType))),
      key_(key) {}

// ---------------------------------------------------------------------------------------------

const Json* PreferencesCache::find(const QString& key) const {
  auto it = values_.find(utf8(key));
  return it == values_.end() ? nullptr : &*it;
}

std::optional<bool> PreferencesCache::getBool(const QString& key) const {
  const Json* value = find(key);
  if (!value) return std::nullopt;
  if (!value->is_boolean()) throw PreferencesTypeError(key, typeNameOf(*value), "bool");
  return value->get<bool>();
}

std::optional<qint64> PreferencesCache::getInt(const QString& key) const {
  const Json* value = find(key);
  if (!value) return std::nullopt;
  if (!value->is_number_integer()) throw PreferencesTypeError(key, typeNameOf(*value), "int");
  return value->get<qint64>();
}

std::optional<double> PreferencesCache::getDouble(const QString& key) const {
  const Json* value = find(key);
  if (!value) return std::nullopt;
  if (!value->is_number_float()) throw PreferencesTypeError(key, typeNameOf(*value), "double");
  return value->get<double>();
}

std::optional<QString> PreferencesCache::getString(const QString& key) const {
  const Json* value = find(key);
  if (!value) return std::nullopt;
  if (!value->is_string()) throw PreferencesTypeError(key, typeNameOf(*value), "string");
  return fromUtf8(value->get_ref<const std::string&>());
}

std::optional<QStringList> PreferencesCache::getStringList(const QString& key) const {
  const Json* value = find(key);
  if (!value) return std::nullopt;
  if (!value->is_array()) throw PreferencesTypeError(key, typeNameOf(*value), "string list");
  QStringList list;
  list.reserve(qsizetype(value->size()));
  for (const auto& item : *value) list.append(fromUtf8(item.get_ref<const std::string&>()));
  return list;
}

bool PreferencesCache::contains(const QString& key) const { return find(key) != nullptr; }

bool PreferencesCache::holds(const QString& key, const Json& value) const {
  const Json* stored = find(key);
  return stored && stored->type() == value.type() && *stored == value;
}

bool PreferencesCache::holdsText(const QString& key, const QString& value) const {
  const Json* stored = find(key);
  if (!stored || !stored->is_string()) return false;
  const std::string& text = stored->get_ref<const std::string&>();
  return QAnyStringView(value) ==
         QAnyStringView(QUtf8StringView(text.data(), qsizetype(text.size())));
}

QStringList PreferencesCache::keys() const {
  QStringList keys;
  keys.reserve(qsizetype(values_.size()));
  for (const auto& [key, value] : values_.items()) keys.append(fromUtf8(key));
  return keys;
}

void PreferencesCache::setBool(const QString& key, bool value) { values_[utf8(key)] = value; }

void PreferencesCache::setInt(const QString& key, qint64 value) {
  values_[utf8(key)] = std::int64_t(value);
}

void PreferencesCache::setDouble(const QString& key, double value) { values_[utf8(key)] = value; }

void PreferencesCache::setString(const QString& key, const QString& value) {
  values_[utf8(key)] = utf8(value);
}

void PreferencesCache::setStringList(const QString& key, const QStringList& value) {
  Json list = Json::array();
  for (const QString& item : value) list.push_back(utf8(item));
  values_[utf8(key)] = std::move(list);
}

void PreferencesCache::remove(const QString& key) { values_.erase(utf8(key)); }

void PreferencesCache::clear() { values_ = Json::object(); }

std::string PreferencesCache::toJson() const { return values_.dump(2); }

std::optional<PreferencesCache> PreferencesCache::fromJson(const QByteArray& text) {
  std::optional<Json> parsed = tryParseJson(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Json& document = *parsed;
  PreferencesCache cache;
  for (auto& [key, value] : document.items()) {
    if (value.is_number_unsigned()) {
      // The parser reads every non-negative integer as unsigned; keep those that fit an int.
      if (value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<qint64>::max())) continue;
      cache.values_[key] = value.get<std::int64_t>();
    } else if (value.is_boolean() || value.is_number() || value.is_string() ||
               isStringList(value)) {
      cache.values_[key] = std::move(value);
    }
  }
  return cache;
}

// ---------------------------------------------------------------------------------------------

namespace {

// The outcome of one file write, handed from the writer thread to the loop that awaits it. Only
// the loop's thread touches it: the writer posts the completion instead of setting it.
struct WriteCompletion {
  bool done = false;
  QString error;  // empty on success
  std::coroutine_handle<> waiter;
};

class WriteCompletionAwaiter {
 public:
  explicit WriteCompletionAwaiter(std::shared_ptr<WriteCompletion> completion)
      : completion_(std::move(completion)) {}
  bool await_ready() const noexcept { return completion_->done; }
  void await_suspend(std::coroutine_handle<> handle) { completion_->waiter = handle; }
  QString await_resume() const { return completion_->error; }

 private:
  std::shared_ptr<WriteCompletion> completion_;
};

constexpr QFileDevice::Permissions kFileMode = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
constexpr QFileDevice::Permissions kFolderMode =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;

// Writes `contents` to `path` through a temporary file that replaces it, so a crash leaves either
// the old or the new file. Returns an error text, empty on success.
QString writeFile(const QString& path, const QByteArray& contents) {
  const QString folder = QFileInfo(path).absolutePath();
  if (!QFileInfo(folder).isDir()) {
    QDir().mkpath(QFileInfo(folder).absolutePath());
    QDir().mkdir(folder, kFolderMode);
    if (!QFileInfo(folder).isDir()) return QStringLiteral("cannot create the folder");
  }
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return file.errorString();
  if (!file.setPermissions(kFileMode)) {
    file.cancelWriting();
    return file.errorString();
  }
  if (file.write(contents) != contents.size()) {
    const QString error = file.errorString();
    file.cancelWriting();
    return error;
  }
  if (!file.commit()) return file.errorString();
  return {};
}

}  // namespace

FilePreferencesStore::FilePreferencesStore(QString filePath, Scheduler& scheduler)
    : path_(std::move(filePath)), scheduler_(scheduler), writer_(std::make_unique<QThreadPool>()) {
  writer_->setMaxThreadCount(1);
  QFile file(path_);
  if (!file.exists()) return;
  if (!file.open(QIODevice::ReadOnly)) {
    qWarning("Preferences file cannot be read (%s); starting empty",
             qUtf8Printable(file.errorString()));
    return;
  }
  if (auto loaded = PreferencesCache::fromJson(file.readAll())) {
    cache_ = std::move(*loaded);
  } else {
    qWarning("Preferences file is damaged; starting empty, it is replaced on the next write");
  }
}

FilePreferencesStore::~FilePreferencesStore() { waitForPendingWrites(); }

QString FilePreferencesStore::defaultPath() {
  QString base = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  if (base.isEmpty()) base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  return base + QStringLiteral("/kivo/shared_preferences.json");
}

void FilePreferencesStore::waitForPendingWrites() { writer_->waitForDone(); }

namespace {

QCoro::Task<bool> alreadyStored() { co_return true; }

}  // namespace

bool FilePreferencesStore::fileIsCurrent() const {
  return writes_->inFlight == 0 && !writes_->lastFailed;
}

QCoro::Task<bool> FilePreferencesStore::setBool(const QString& key, bool value) {
  if (fileIsCurrent() && cache_.holds(key, value)) return alreadyStored();
  cache_.setBool(key, value);
  return persist();
}

QCoro::Task<bool> FilePreferencesStore::setInt(const QString& key, qint64 value) {
  if (fileIsCurrent() && cache_.holds(key, std::int64_t(value))) return alreadyStored();
  cache_.setInt(key, value);
  return persist();
}

QCoro::Task<bool> FilePreferencesStore::setDouble(const QString& key, double value) {
  if (fileIsCurrent() && cache_.holds(key, value)) return alreadyStored();
  cache_.setDouble(key, value);
  return persist();
}

QCoro::Task<bool> FilePreferencesStore::setString(const QString& key, const QString& value) {
  if (fileIsCurrent() && cache_.holdsText(key, value)) return alreadyStored();
  cache_.setString(key, value);
  return persist();
}

QCoro::Task<bool> FilePreferencesStore::setStringList(const QString& key,
                                                      const QStringList& value) {
  if (fileIsCurrent()) {
    Json list = Json::array();
    for (const QString& item : value) list.push_back(utf8(item));
    if (cache_.holds(key, list)) return alreadyStored();
  }
  cache_.setStringList(key, value);
  return persist();
}

QCoro::Task<bool> FilePreferencesStore::remove(const QString& key) {
  if (fileIsCurrent() && !cache_.contains(key)) return alreadyStored();
  cache_.remove(key);
  return persist();
}

QCoro::Task<bool> FilePreferencesStore::clear() {
  if (fileIsCurrent() && cache_.keys().isEmpty()) return alreadyStored();
  cache_.clear();
  return persist();
}

QCoro::Task<bool> FilePreferencesStore::persist() {
  // Every write stores the whole map as it is now; since writes run in call order, the file ends
  // up with the state after the last one. The map is copied here and written out as JSON on the
  // writer's thread: with a stored subscription document in it, the text is megabytes.
  auto completion = std::make_shared<WriteCompletion>();
  ++writes_->inFlight;
  writer_->start(
      [path = path_, snapshot = cache_, completion, scheduler = &scheduler_, writes = writes_] {
        QString error = writeFile(path, QByteArray::fromStdString(snapshot.toJson()));
        scheduler->post([completion, writes, error = std::move(error)]() mutable {
          --writes->inFlight;
          writes->lastFailed = !error.isEmpty();
          completion->done = true;
          completion->error = std::move(error);
          if (auto waiter = std::exchange(completion->waiter, {})) waiter.resume();
        });
      });
  // Nothing of `this` is used after the suspension: the store may be gone by then.
  const QString error = co_await WriteCompletionAwaiter(std::move(completion));
  if (!error.isEmpty()) throw Exception(QStringLiteral("Could not save preferences: ") + error);
  co_return true;
}

// ---------------------------------------------------------------------------------------------

void PreferencesPlugin::registerWith(PluginRegistrar& registrar) {
  registrar.setPlugin(std::make_shared<PreferencesPlugin>(std::make_shared<FilePreferencesStore>(
      FilePreferencesStore::defaultPath(), registrar.scheduler())));
}

}  // namespace kivo
