#include "engine/plugins/preferences_store.h"

#include <QAnyStringView>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUtf8StringView>
#include <algorithm>
#include <array>
#include <coroutine>
#include <cstring>
#include <limits>
#include <mutex>

#include "engine/errors.h"
#include "engine/files/checked_file.h"
#include "engine/json/json_parse.h"
#include "engine/json/json_write.h"
#include "engine/plugins/plugin_registry.h"
#include "engine/text.h"

namespace kivo {

using Json = nlohmann::ordered_json;

namespace {

// The held form lists the public alternatives first, in the same order, then the text read from
// the file in UTF-8.
QString typeNameOf(std::size_t index) {
  switch (index) {
    case 0:
      return QStringLiteral("bool");
    case 1:
      return QStringLiteral("int");
    case 2:
      return QStringLiteral("double");
    case 3:
    case 5:
      return QStringLiteral("string");
    default:
      return QStringLiteral("string list");
  }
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

const PreferencesCache::Stored* PreferencesCache::find(const QString& key) const {
  auto it = values_.constFind(key);
  return it == values_.cend() ? nullptr : &it->value;
}

void PreferencesCache::put(const QString& key, Value value) {
  std::visit([&](auto&& held) { putStored(key, std::move(held)); }, std::move(value));
}

void PreferencesCache::putStored(const QString& key, Stored value) {
  auto it = values_.find(key);
  if (it == values_.end()) {
    values_.insert(key, Entry{nextOrder_++, std::move(value)});
  } else {
    it->value = std::move(value);
  }
}

std::optional<bool> PreferencesCache::getBool(const QString& key) const {
  const Stored* value = find(key);
  if (!value) return std::nullopt;
  if (!std::holds_alternative<bool>(*value)) {
    throw PreferencesTypeError(key, typeNameOf(value->index()), "bool");
  }
  return std::get<bool>(*value);
}

std::optional<qint64> PreferencesCache::getInt(const QString& key) const {
  const Stored* value = find(key);
  if (!value) return std::nullopt;
  if (!std::holds_alternative<qint64>(*value)) {
    throw PreferencesTypeError(key, typeNameOf(value->index()), "int");
  }
  return std::get<qint64>(*value);
}

std::optional<double> PreferencesCache::getDouble(const QString& key) const {
  const Stored* value = find(key);
  if (!value) return std::nullopt;
  if (!std::holds_alternative<double>(*value)) {
    throw PreferencesTypeError(key, typeNameOf(value->index()), "double");
  }
  return std::get<double>(*value);
}

std::optional<QString> PreferencesCache::getString(const QString& key) const {
  const Stored* value = find(key);
  if (!value) return std::nullopt;
  if (const auto* text = std::get_if<QString>(value)) return *text;
  if (const auto* read = std::get_if<QByteArray>(value)) return QString::fromUtf8(*read);
  throw PreferencesTypeError(key, typeNameOf(value->index()), "string");
}

std::optional<QStringList> PreferencesCache::getStringList(const QString& key) const {
  const Stored* value = find(key);
  if (!value) return std::nullopt;
  if (!std::holds_alternative<QStringList>(*value)) {
    throw PreferencesTypeError(key, typeNameOf(value->index()), "string list");
  }
  return std::get<QStringList>(*value);
}

bool PreferencesCache::contains(const QString& key) const { return find(key) != nullptr; }

bool PreferencesCache::holds(const QString& key, const Value& value) const {
  const Stored* stored = find(key);
  if (!stored) return false;
  const auto* text = std::get_if<QString>(&value);
  if (const auto* read = std::get_if<QByteArray>(stored)) {
    // Compared as they are, without a copy of what may be a large document.
    return text && QAnyStringView::equal(QUtf8StringView(*read), *text);
  }
  if (stored->index() != value.index()) return false;
  return std::visit(
      [stored](const auto& wanted) {
        return std::get<std::decay_t<decltype(wanted)>>(*stored) == wanted;
      },
      value);
}

QStringList PreferencesCache::keys() const {
  std::vector<std::pair<quint64, QString>> ordered;
  ordered.reserve(size_t(values_.size()));
  for (auto it = values_.cbegin(); it != values_.cend(); ++it) {
    ordered.emplace_back(it->order, it.key());
  }
  std::sort(ordered.begin(), ordered.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  QStringList keys;
  keys.reserve(qsizetype(ordered.size()));
  for (auto& [order, key] : ordered) keys.append(std::move(key));
  return keys;
}

void PreferencesCache::setBool(const QString& key, bool value) { put(key, value); }

void PreferencesCache::setInt(const QString& key, qint64 value) { put(key, value); }

void PreferencesCache::setDouble(const QString& key, double value) { put(key, value); }

void PreferencesCache::setString(const QString& key, const QString& value) { put(key, value); }

void PreferencesCache::setStringList(const QString& key, const QStringList& value) {
  put(key, value);
}

void PreferencesCache::remove(const QString& key) { values_.remove(key); }

void PreferencesCache::clear() { values_.clear(); }

namespace {

// `text` in UTF-8 as a JSON string, the way the JSON library writes it (quotes, backslashes and
// control characters escaped, everything else as it is), straight from the UTF-16 text: a stored
// subscription document is megabytes of quotes inside one string, and a UTF-8 copy first and the
// library's byte-by-byte output after would handle every byte three times. The buffer is sized
// once for the most the text can take (no UTF-16 unit becomes more than three UTF-8 bytes) and cut
// to what was written; runs of characters beyond ASCII go through Qt's own UTF-8 encoder.
void appendJsonString(std::string& out, QStringView text) {
  const char16_t* const begin = text.utf16();
  const char16_t* const end = begin + text.size();
  size_t most = 2;
  for (const char16_t* at = begin; at < end; ++at) most += *at < 0x80 ? kJsonEscapedLength[*at] : 3;
  const size_t start = out.size();
  out.resize(start + most);
  char* cursor = out.data() + start;
  *cursor++ = '"';
  for (const char16_t* at = begin; at < end;) {
    const char16_t c = *at;
    if (c < 0x80) {
      cursor =
          kJsonEscapedLength[c] == 1 ? (*cursor = char(c), cursor + 1) : writeJsonEscape(cursor, c);
      ++at;
      continue;
    }
    const char16_t* const wide = at;
    while (at < end && *at >= 0x80) ++at;
    const QByteArray encoded = QStringView(wide, at).toUtf8();
    std::memcpy(cursor, encoded.constData(), size_t(encoded.size()));
    cursor += encoded.size();
  }
  *cursor++ = '"';
  out.resize(size_t(cursor - out.data()));
}

// `text`, already UTF-8, as a JSON string, the way the JSON library writes it: only quotes,
// backslashes and control characters change, every other byte is copied as it is.
void appendJsonString(std::string& out, QByteArrayView text) {
  const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = begin + text.size();
  size_t most = 2;
  for (const unsigned char* at = begin; at < end; ++at)
    most += *at < 0x80 ? kJsonEscapedLength[*at] : 1;
  const size_t start = out.size();
  out.resize(start + most);
  char* cursor = out.data() + start;
  *cursor++ = '"';
  for (const unsigned char* at = begin; at < end; ++at) {
    const unsigned char c = *at;
    if (c >= 0x80 || kJsonEscapedLength[c] == 1) {
      *cursor++ = char(c);
    } else {
      cursor = writeJsonEscape(cursor, char16_t(c));
    }
  }
  *cursor++ = '"';
  out.resize(size_t(cursor - out.data()));
}

}  // namespace

std::string PreferencesCache::toJson() const {
  std::vector<std::pair<quint64, QHash<QString, Entry>::const_iterator>> ordered;
  ordered.reserve(size_t(values_.size()));
  for (auto it = values_.cbegin(); it != values_.cend(); ++it) ordered.emplace_back(it->order, it);
  std::sort(ordered.begin(), ordered.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  if (ordered.empty()) return "{}";
  // The layout of the JSON library's dump with an indent of 2, which earlier files have.
  std::string out = "{\n";
  bool first = true;
  for (const auto& [order, it] : ordered) {
    if (!first) out += ",\n";
    first = false;
    out += "  ";
    appendJsonString(out, it.key());
    out += ": ";
    std::visit(
        [&out](const auto& value) {
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, QString> || std::is_same_v<T, QByteArray>) {
            appendJsonString(out, value);
          } else if constexpr (std::is_same_v<T, QStringList>) {
            if (value.isEmpty()) {
              out += "[]";
              return;
            }
            out += "[\n";
            for (qsizetype i = 0; i < value.size(); ++i) {
              if (i > 0) out += ",\n";
              out += "    ";
              appendJsonString(out, value[i]);
            }
            out += "\n  ]";
          } else if constexpr (std::is_same_v<T, qint64>) {
            out += Json(std::int64_t(value)).dump();
          } else {
            out += Json(value).dump();
          }
        },
        it->value);
  }
  out += "\n}";
  return out;
}

std::optional<PreferencesCache> PreferencesCache::fromJson(const QByteArray& text) {
  std::optional<Json> parsed = tryParseJson(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  PreferencesCache cache;
  for (const auto& [key, value] : parsed->items()) {
    const QString name = fromUtf8(key);
    if (value.is_number_unsigned()) {
      // The parser reads every non-negative integer as unsigned; keep those that fit an int.
      if (value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<qint64>::max())) continue;
      cache.put(name, qint64(value.get<std::int64_t>()));
    } else if (value.is_number_integer()) {
      cache.put(name, qint64(value.get<std::int64_t>()));
    } else if (value.is_number_float()) {
      cache.put(name, value.get<double>());
    } else if (value.is_boolean()) {
      cache.put(name, value.get<bool>());
    } else if (value.is_string()) {
      const std::string& text = value.get_ref<const std::string&>();
      if (text.size() <= kUtf8TextMaxBytes) {
        cache.putStored(name, QByteArray(text.data(), qsizetype(text.size())));
      } else {
        cache.putStored(name, fromUtf8(text));
      }
    } else if (isStringList(value)) {
      QStringList list;
      list.reserve(qsizetype(value.size()));
      for (const auto& item : value) list.append(fromUtf8(item.get_ref<const std::string&>()));
      cache.put(name, std::move(list));
    }
  }
  return cache;
}

// ---------------------------------------------------------------------------------------------

// The writes of one turn and the outcome of the file write that holds them. Only the loop's
// thread touches it: the writer posts the outcome instead of setting it.
struct FilePreferencesStore::Batch {
  bool done = false;
  QString error;  // empty on success
  std::vector<std::coroutine_handle<>> waiters;

  void finish(QString outcome) {
    done = true;
    error = std::move(outcome);
    // In call order; a resumed write may issue new ones, which join a later batch.
    for (std::coroutine_handle<> waiter : std::exchange(waiters, {})) waiter.resume();
  }
};

// What the loop hands to the writer thread: the latest contents and the batches they answer.
struct FilePreferencesStore::Writer {
  QString path;
  Scheduler* scheduler = nullptr;
  std::shared_ptr<WriteState> writes;
  std::shared_ptr<StoreHealth> health;  // touched on the loop's thread only

  std::mutex mutex;
  std::optional<PreferencesCache> pending;
  std::vector<std::shared_ptr<Batch>> batches;
  bool draining = false;  // a job is queued or running and will take `pending`
};

class FilePreferencesStore::BatchAwaiter {
 public:
  explicit BatchAwaiter(std::shared_ptr<Batch> batch) : batch_(std::move(batch)) {}
  bool await_ready() const noexcept { return batch_->done; }
  void await_suspend(std::coroutine_handle<> handle) { batch_->waiters.push_back(handle); }
  QString await_resume() const { return batch_->error; }

 private:
  std::shared_ptr<Batch> batch_;
};

namespace {

constexpr QFileDevice::Permissions kFolderMode =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;

// Writes `contents` to `path` through a temporary file that replaces it, so a crash leaves either
// the old or the new file. Returns an error text, empty on success.
QString writeFile(const QString& path, const std::string& contents) {
  const QString folder = QFileInfo(path).absolutePath();
  if (!QFileInfo(folder).isDir()) {
    QDir().mkpath(QFileInfo(folder).absolutePath());
    QDir().mkdir(folder, kFolderMode);
    if (!QFileInfo(folder).isDir()) return QStringLiteral("cannot create the folder");
  }
  // Never written through a link someone put in the file's place.
  return CheckedFile::replace(path, QByteArrayView(contents.data(), qsizetype(contents.size())));
}

QCoro::Task<bool> alreadyStored() { co_return true; }

}  // namespace

FilePreferencesStore::FilePreferencesStore(QString filePath, Scheduler& scheduler)
    : path_(std::move(filePath)),
      scheduler_(scheduler),
      writer_(std::make_shared<Writer>()),
      pool_(std::make_unique<QThreadPool>()) {
  pool_->setMaxThreadCount(1);
  writer_->path = path_;
  writer_->scheduler = &scheduler_;
  writer_->writes = writes_;
  writer_->health = health_;
  load();
}

void FilePreferencesStore::load() {
  health_->path = path_;
  health_->where = path_;
  const CheckedFile::Contents file = CheckedFile::read(path_, kMaxFileBytes);
  QString damage;
  switch (file.status) {
    case CheckedFile::Status::Missing:
      break;
    case CheckedFile::Status::Read:
      if (auto loaded = PreferencesCache::fromJson(file.bytes)) {
        cache_ = std::move(*loaded);
      } else {
        damage = file.bytes.isEmpty() ? QStringLiteral("it is empty")
                                      : QStringLiteral("it is not a settings document");
      }
      break;
    case CheckedFile::Status::Refused:
    case CheckedFile::Status::TooLarge:
      damage = file.error;
      break;
    case CheckedFile::Status::Folder:
    case CheckedFile::Status::Failed:
      // Not ours to replace: whatever is there stays, and this session's values stay in memory.
      health_->problem = file.status == CheckedFile::Status::Folder
                             ? StoreHealth::Problem::folder
                             : StoreHealth::Problem::unreadable;
      health_->reason = file.error;
      memoryOnly_ = true;
      qWarning("Preferences file %s cannot be read (%s); starting empty, nothing is saved",
               qUtf8Printable(path_), qUtf8Printable(file.error));
      return;
  }
  if (!damage.isEmpty()) {
    // Moved aside before anything replaces it, so whatever it still holds can be recovered.
    QString error;
    const QString kept = CheckedFile::keepAside(path_, scheduler_.now(), kDamagedCopies, &error);
    if (kept.isEmpty()) {
      health_->problem = StoreHealth::Problem::unwritable;
      health_->reason =
          QStringLiteral("it is damaged (%1) and cannot be moved aside: %2").arg(damage, error);
      health_->where = QFileInfo(path_).absolutePath();
      memoryOnly_ = true;
      qWarning("Preferences file %s %s; starting empty, nothing is saved", qUtf8Printable(path_),
               qUtf8Printable(health_->reason));
      return;
    }
    health_->problem = StoreHealth::Problem::damaged;
    health_->keptAt = kept;
    health_->reason = damage;
    qWarning("Preferences file %s is damaged (%s); kept as %s, starting empty",
             qUtf8Printable(path_), qUtf8Printable(damage), qUtf8Printable(kept));
  }
  const QString refusal = CheckedFile::writeRefusal(path_, &health_->where);
  if (!refusal.isEmpty()) {
    health_->problem = StoreHealth::Problem::unwritable;
    health_->reason = refusal;
    memoryOnly_ = true;
    qWarning("Preferences file %s cannot be written (%s); nothing is saved this session",
             qUtf8Printable(path_), qUtf8Printable(refusal));
  }
}

QCoro::Task<bool> FilePreferencesStore::keptInMemory() { co_return false; }

FilePreferencesStore::~FilePreferencesStore() { waitForPendingWrites(); }

QString FilePreferencesStore::defaultPath() {
  QString base = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  if (base.isEmpty()) base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  return base + QStringLiteral("/kivo/shared_preferences.json");
}

void FilePreferencesStore::waitForPendingWrites() {
  handOff();
  pool_->waitForDone();
}

bool FilePreferencesStore::fileIsCurrent() const {
  return writes_->pending.empty() && !writes_->lastFailed;
}

QCoro::Task<bool> FilePreferencesStore::setValue(const QString& key,
                                                 PreferencesCache::Value value) {
  if (memoryOnly_) {
    put(key, std::move(value));
    return keptInMemory();
  }
  if (cache_.holds(key, value)) return unchanged();
  put(key, std::move(value));
  return persist();
}

void FilePreferencesStore::put(const QString& key, PreferencesCache::Value value) {
  switch (value.index()) {
    case 0:
      cache_.setBool(key, std::get<bool>(value));
      break;
    case 1:
      cache_.setInt(key, std::get<qint64>(value));
      break;
    case 2:
      cache_.setDouble(key, std::get<double>(value));
      break;
    case 3:
      cache_.setString(key, std::get<QString>(value));
      break;
    default:
      cache_.setStringList(key, std::get<QStringList>(value));
      break;
  }
}

QCoro::Task<bool> FilePreferencesStore::setBool(const QString& key, bool value) {
  return setValue(key, value);
}

QCoro::Task<bool> FilePreferencesStore::setInt(const QString& key, qint64 value) {
  return setValue(key, value);
}

QCoro::Task<bool> FilePreferencesStore::setDouble(const QString& key, double value) {
  return setValue(key, value);
}

QCoro::Task<bool> FilePreferencesStore::setString(const QString& key, const QString& value) {
  return setValue(key, value);
}

QCoro::Task<bool> FilePreferencesStore::setStringList(const QString& key,
                                                      const QStringList& value) {
  return setValue(key, value);
}

QCoro::Task<bool> FilePreferencesStore::remove(const QString& key) {
  if (memoryOnly_) {
    cache_.remove(key);
    return keptInMemory();
  }
  if (!cache_.contains(key)) return unchanged();
  cache_.remove(key);
  return persist();
}

QCoro::Task<bool> FilePreferencesStore::clear() {
  if (memoryOnly_) {
    cache_.clear();
    return keptInMemory();
  }
  if (cache_.keys().isEmpty()) return unchanged();
  cache_.clear();
  return persist();
}

const std::shared_ptr<FilePreferencesStore::Batch>& FilePreferencesStore::openTurn() {
  // Every file write stores the whole map; the writes of this turn are handed over together at
  // its end, so storing a document and its timestamp one after the other costs one file.
  if (!turn_) {
    turn_ = std::make_shared<Batch>();
    writes_->pending.push_back(turn_);
    scheduler_.post([this, alive = std::weak_ptr<char>(alive_)] {
      if (alive.lock()) handOff();
    });
  }
  return turn_;
}

QCoro::Task<bool> FilePreferencesStore::persist() { return landingOf(openTurn()); }

QCoro::Task<bool> FilePreferencesStore::unchanged() {
  if (fileIsCurrent()) return alreadyStored();
  // Every file holds the whole map, so each batch on its way lands the value; waiting for the
  // latest keeps the call order of the answers without writing the same contents again.
  const auto& pending = writes_->pending;
  if (!pending.empty()) return landingOf(pending.back());
  // Nothing is on its way and the last write failed: the value goes out again with a file of its
  // own.
  return persist();
}

QCoro::Task<bool> FilePreferencesStore::landingOf(std::shared_ptr<Batch> batch) {
  // Nothing of the store is used here: it may be gone by the time the batch lands.
  const QString error = co_await BatchAwaiter(std::move(batch));
  if (!error.isEmpty()) throw Exception(QStringLiteral("Could not save preferences: ") + error);
  co_return true;
}

void FilePreferencesStore::handOff() {
  if (!turn_) return;
  bool start = false;
  {
    // The snapshot shares the cache's data: the next write on the loop copies the map's nodes
    // (not the texts), and the writer turns the snapshot into JSON on its own thread.
    std::lock_guard lock(writer_->mutex);
    writer_->pending = cache_;
    writer_->batches.push_back(std::exchange(turn_, nullptr));
    start = !std::exchange(writer_->draining, true);
  }
  if (start) pool_->start([writer = writer_] { drain(writer); });
}

void FilePreferencesStore::drain(const std::shared_ptr<Writer>& writer) {
  for (;;) {
    std::optional<PreferencesCache> snapshot;
    std::vector<std::shared_ptr<Batch>> batches;
    {
      std::lock_guard lock(writer->mutex);
      if (!writer->pending) {
        writer->draining = false;
        return;
      }
      snapshot = std::exchange(writer->pending, std::nullopt);
      batches = std::exchange(writer->batches, {});
    }
    QString error = writeFile(writer->path, snapshot->toJson());
    snapshot.reset();
    writer->scheduler->post([batches = std::move(batches), writes = writer->writes,
                             health = writer->health, error = std::move(error)]() mutable {
      // A file that cannot be written is told to the user, not only to the write's caller; it
      // goes again once a write lands.
      if (!error.isEmpty() && health->problem == StoreHealth::Problem::none) {
        health->problem = StoreHealth::Problem::unwritable;
        health->reason = error;
      } else if (error.isEmpty() && health->problem == StoreHealth::Problem::unwritable) {
        health->problem = StoreHealth::Problem::none;
        health->reason.clear();
      }
      for (const auto& batch : batches) {
        // Batches land in the order they were opened.
        writes->pending.pop_front();
        writes->lastFailed = !error.isEmpty();
        batch->finish(error);
      }
    });
  }
}

// ---------------------------------------------------------------------------------------------

void PreferencesPlugin::registerWith(PluginRegistrar& registrar) {
  registrar.setPlugin(std::make_shared<PreferencesPlugin>(std::make_shared<FilePreferencesStore>(
      FilePreferencesStore::defaultPath(), registrar.scheduler())));
}

}  // namespace kivo
