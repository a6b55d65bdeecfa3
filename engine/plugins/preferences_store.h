#pragma once
// The application library's key-value preferences: typed values (bool, int, double, text, text
// list) read synchronously from a cache and written through awaitable, ordered writes.

#include <QCoro/QCoroTask>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <variant>

#include "engine/async/scheduler.h"

namespace kivo {

class PluginRegistrar;

// Reading a key as another type than the one stored. A program error, not a runtime failure, so
// it is not one of the library's own error types and telemetry reports it as "Error". The text
// names the two types only: keys can be derived from a subscription address.
class PreferencesTypeError : public std::logic_error {
 public:
  PreferencesTypeError(const QString& key, const QString& storedType, const QString& requestedType);
  const QString& key() const { return key_; }

 private:
  QString key_;
};

// What a store knows about its file, for the screens to tell the user. A store whose file could
// not be read or written at start keeps its values in memory only and writes nothing over the
// file; a damaged one was moved aside first and the store started empty.
struct StoreHealth {
  enum class Problem {
    none,
    unreadable,  // the file cannot be read: nothing is saved
    folder,      // a folder stands in the file's place: nothing is saved
    unwritable,  // the file or its folder cannot be written: nothing is saved
    damaged,     // the file was damaged: kept aside at `keptAt`, the store started empty
  };
  Problem problem = Problem::none;
  QString path;    // the store's file
  QString where;   // what cannot be read or written: the file, or the folder it is in
  QString keptAt;  // where the damaged copy is, when `damaged`
  QString reason;  // the cause in plain words, for the log
  // Whether writes still reach the disk.
  bool saving() const { return problem == Problem::none || problem == Problem::damaged; }
};

// A value as the preferences hold it.
using PreferenceValue = std::variant<bool, qint64, double, QString, QStringList>;

class PreferencesStore {
 public:
  virtual ~PreferencesStore() = default;

  // Synchronous reads from a cache loaded once. std::nullopt when absent; PreferencesTypeError when
  // the stored value has another type (an int is not a double and a double is not an int).
  virtual std::optional<bool> getBool(const QString& key) const = 0;
  virtual std::optional<qint64> getInt(const QString& key) const = 0;
  virtual std::optional<double> getDouble(const QString& key) const = 0;
  virtual std::optional<QString> getString(const QString& key) const = 0;
  virtual std::optional<QStringList> getStringList(const QString& key) const = 0;
  virtual bool containsKey(const QString& key) const = 0;
  virtual QStringList getKeys() const = 0;

  // What went wrong with the store's file, if anything. A store without a file has none.
  virtual StoreHealth health() const { return {}; }

  // Writes update the cache at once and are persisted in call order. The task answers true, or
  // throws when persisting failed; the cache keeps the new value either way. A store that keeps
  // its values in memory only (see health()) answers false and writes nothing.
  virtual QCoro::Task<bool> setBool(const QString& key, bool value) = 0;
  virtual QCoro::Task<bool> setInt(const QString& key, qint64 value) = 0;
  virtual QCoro::Task<bool> setDouble(const QString& key, double value) = 0;
  virtual QCoro::Task<bool> setString(const QString& key, const QString& value) = 0;
  virtual QCoro::Task<bool> setStringList(const QString& key, const QStringList& value) = 0;
  virtual QCoro::Task<bool> remove(const QString& key) = 0;
  virtual QCoro::Task<bool> clear() = 0;
};

// The typed map behind every PreferencesStore, with its JSON form. The JSON keeps integers and
// doubles apart (2 and 2.0), so a value reads back with the type it was written with. Values are
// held as Qt's implicitly shared types, so copying the map (a snapshot for the writer) is cheap
// however large the texts are. Texts read from the file stay in UTF-8 as read, up to
// kUtf8TextMaxBytes: the largest ones (a stored subscription document, a catalog) are JSON, nearly
// all ASCII, and would take twice the memory in UTF-16 for the whole session; a read converts
// them, in about a millisecond per megabyte, and they are read rarely. Larger texts, and texts
// written in this session, are held as given, so that neither a read nor a write of a document of
// megabytes holds up the caller's thread.
class PreferencesCache {
 public:
  using Value = PreferenceValue;

  std::optional<bool> getBool(const QString& key) const;
  std::optional<qint64> getInt(const QString& key) const;
  std::optional<double> getDouble(const QString& key) const;
  std::optional<QString> getString(const QString& key) const;
  std::optional<QStringList> getStringList(const QString& key) const;
  bool contains(const QString& key) const;
  QStringList keys() const;
  // True when `key` holds `value` already, of the same type (2 is not 2.0).
  bool holds(const QString& key, const Value& value) const;

  void setBool(const QString& key, bool value);
  void setInt(const QString& key, qint64 value);
  void setDouble(const QString& key, double value);
  void setString(const QString& key, const QString& value);
  void setStringList(const QString& key, const QStringList& value);
  void remove(const QString& key);
  void clear();

  // One JSON object, key -> value, in insertion order.
  std::string toJson() const;
  // Reads what toJson wrote. std::nullopt when the text is not a JSON object; members of a type
  // no setter writes (null, objects, lists with other items, integers beyond 64 bits) are skipped.
  static std::optional<PreferencesCache> fromJson(const QByteArray& text);

 private:
  static constexpr std::size_t kUtf8TextMaxBytes = 2 * 1024 * 1024;
  // A value as held: one of Value's alternatives, or a text read from the file, in UTF-8.
  using Stored = std::variant<bool, qint64, double, QString, QStringList, QByteArray>;
  struct Entry {
    quint64 order = 0;  // insertion order; a key written again keeps its place
    Stored value;
  };
  const Stored* find(const QString& key) const;
  void put(const QString& key, Value value);
  void putStored(const QString& key, Stored value);
  QHash<QString, Entry> values_;
  quint64 nextOrder_ = 0;
};

// Preferences kept in one JSON file, replaced atomically on every write, mode 0600 in a folder
// created 0700. The file is read once at construction, through the checked reader and within
// kMaxFileBytes. A file that is damaged (not a JSON object, beyond the cap, or a link, pipe or
// device in its place) is moved aside to `<name>.damaged-<UTC time>` (the last kDamagedCopies
// kept) and the store starts empty. A file that cannot be read (or a folder in its place), or that
// this user cannot write, is left as it is: the store keeps its values in memory only for the
// session and says so through health(). Neither ever stops the start.
//
// Writes update the cache at once. The writes issued in one turn of the scheduler's loop share
// one file write: at the end of the turn the cache is handed (shared, not copied) to the store's
// writer thread, which turns it into JSON and replaces the file; hand-offs that pile up while the
// writer is busy are written once, as the latest of them. Files are written in call order, so the
// last write is the one on disk. Each write's task resumes on the scheduler's loop once a file
// holding it has been written (or failed), in call order. A write that would change nothing (the
// key already holds the value) writes no file: once every earlier write has landed it answers true
// at once; while some are still on their way it answers with the latest of them, whose file holds
// the value as well.
class FilePreferencesStore final : public PreferencesStore {
 public:
  explicit FilePreferencesStore(QString filePath = defaultPath(),
                                Scheduler& scheduler = Scheduler::main());
  // Writes what is still waiting for the end of its turn and waits for the writes in flight, so
  // that nothing written is lost at exit.
  ~FilePreferencesStore() override;
  FilePreferencesStore(const FilePreferencesStore&) = delete;
  FilePreferencesStore& operator=(const FilePreferencesStore&) = delete;

  // The largest file read: the stored subscription document (up to 8 MiB, escaped inside a JSON
  // text), a catalog of thousands of servers and short values fit with a wide margin. A file far
  // beyond it is not one this store wrote.
  static constexpr qint64 kMaxFileBytes = 32 * 1024 * 1024;
  // How many damaged copies are kept beside the file.
  static constexpr int kDamagedCopies = 3;

  // <application data folder>/kivo/shared_preferences.json
  static QString defaultPath();
  const QString& filePath() const { return path_; }

  // Blocks until every write issued so far has reached the disk (or failed), including those
  // still waiting for the end of this turn. Their tasks still resume only through the scheduler.
  void waitForPendingWrites();

  std::optional<bool> getBool(const QString& key) const override { return cache_.getBool(key); }
  std::optional<qint64> getInt(const QString& key) const override { return cache_.getInt(key); }
  std::optional<double> getDouble(const QString& key) const override {
    return cache_.getDouble(key);
  }
  std::optional<QString> getString(const QString& key) const override {
    return cache_.getString(key);
  }
  std::optional<QStringList> getStringList(const QString& key) const override {
    return cache_.getStringList(key);
  }
  bool containsKey(const QString& key) const override { return cache_.contains(key); }
  QStringList getKeys() const override { return cache_.keys(); }
  StoreHealth health() const override { return health_ ? *health_ : StoreHealth{}; }

  QCoro::Task<bool> setBool(const QString& key, bool value) override;
  QCoro::Task<bool> setInt(const QString& key, qint64 value) override;
  QCoro::Task<bool> setDouble(const QString& key, double value) override;
  QCoro::Task<bool> setString(const QString& key, const QString& value) override;
  QCoro::Task<bool> setStringList(const QString& key, const QStringList& value) override;
  QCoro::Task<bool> remove(const QString& key) override;
  QCoro::Task<bool> clear() override;

 private:
  struct Batch;
  class BatchAwaiter;
  struct Writer;
  // The writer thread's work: writes the latest hand-off until none is left.
  static void drain(const std::shared_ptr<Writer>& writer);
  // Joins the writes of this turn; the task ends when a file holding them is on disk.
  QCoro::Task<bool> persist();
  // The batch of this turn's writes, opened (and its hand-off arranged) by the first of them.
  const std::shared_ptr<Batch>& openTurn();
  // For a write that leaves the map as it is: answers at once when the file holds it, else with
  // the latest batch on its way, whose file does and which no earlier write's answer follows.
  QCoro::Task<bool> unchanged();
  // Waits for `batch` to land; throws its failure.
  static QCoro::Task<bool> landingOf(std::shared_ptr<Batch> batch);
  // Gives the writer the cache as it is now, for the writes of this turn.
  void handOff();
  // True when the file holds the cache as it is: no write in flight and the last one landed.
  bool fileIsCurrent() const;
  QCoro::Task<bool> setValue(const QString& key, PreferencesCache::Value value);
  // Puts `value` in the cache.
  void put(const QString& key, PreferencesCache::Value value);
  // Reads the file at construction and decides what health_ says.
  void load();
  // The answer of a write while the file is neither read nor written.
  static QCoro::Task<bool> keptInMemory();

  // The batches on their way, oldest first, and whether the last one to land failed; shared with
  // the writer's answers, which may come after the store is gone. Batches land in this order.
  struct WriteState {
    std::deque<std::shared_ptr<Batch>> pending;
    bool lastFailed = false;
  };
  std::shared_ptr<WriteState> writes_ = std::make_shared<WriteState>();
  QString path_;
  Scheduler& scheduler_;
  PreferencesCache cache_;
  // Shared with the writer's answers: a write that fails later is reported here too.
  std::shared_ptr<StoreHealth> health_ = std::make_shared<StoreHealth>();
  // The file could not be read or written at start: nothing is written over it.
  bool memoryOnly_ = false;
  // The writes issued in this turn, not yet handed to the writer.
  std::shared_ptr<Batch> turn_;
  std::shared_ptr<Writer> writer_;
  // Lets the end-of-turn hand-off tell that the store is gone.
  std::shared_ptr<char> alive_ = std::make_shared<char>();
  // One thread, so files are written one after another.
  std::unique_ptr<QThreadPool> pool_;
};

// The preferences-store plug-in: the one store of the process, found under kKey.
class PreferencesPlugin {
 public:
  static constexpr const char* kKey = "PreferencesPlugin";
  // Registers a FilePreferencesStore at the default path, on the registrar's scheduler.
  static void registerWith(PluginRegistrar& registrar);

  explicit PreferencesPlugin(std::shared_ptr<PreferencesStore> store) : store_(std::move(store)) {}
  PreferencesStore& store() const { return *store_; }

 private:
  std::shared_ptr<PreferencesStore> store_;
};

}  // namespace kivo
