// The preferences store: strict typed reads, the JSON file (types, order of writes, modes,
// damage) and the in-memory fake used by the library's tests.

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <functional>
#include <limits>
#include <variant>

#include "engine/errors.h"
#include "engine/plugins/preferences_store.h"
#include "tests/support/in_memory_preferences.h"

namespace kivo {
namespace {

// What became of a task that nobody awaits in a coroutine.
template <typename T>
struct Outcome {
  bool done = false;
  std::optional<T> value;
  std::exception_ptr error;
};

template <typename T>
QCoro::Task<void> record(QCoro::Task<T> task, std::shared_ptr<Outcome<T>> outcome,
                         std::function<void()> onDone) {
  try {
    outcome->value = co_await task;
  } catch (...) {
    outcome->error = std::current_exception();
  }
  outcome->done = true;
  if (onDone) onDone();
}

template <typename T>
std::shared_ptr<Outcome<T>> observe(QCoro::Task<T> task, std::function<void()> onDone = {}) {
  auto outcome = std::make_shared<Outcome<T>>();
  record(std::move(task), outcome, std::move(onDone));
  return outcome;
}

int modeOf(const QString& path) {
  struct stat info {};
  if (::stat(QFile::encodeName(path).constData(), &info) != 0) return -1;
  return int(info.st_mode & 0777);
}

void writeRaw(const QString& path, const QByteArray& contents) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(contents);
}

QByteArray readRaw(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Counts the files put in place under `name` in `folder` (created, or renamed over the old
// one): one per file write.
class FileReplacements {
 public:
  FileReplacements(const QString& folder, QString name)
      : name_(std::move(name)), fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0)
      inotify_add_watch(fd_, QFile::encodeName(folder).constData(), IN_CREATE | IN_MOVED_TO);
  }
  ~FileReplacements() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileReplacements(const FileReplacements&) = delete;
  FileReplacements& operator=(const FileReplacements&) = delete;

  // Replacements since the last call.
  int take() {
    int count = 0;
    alignas(inotify_event) char buffer[16 * 1024];
    for (ssize_t length; (length = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && QString::fromLocal8Bit(event->name) == name_) ++count;
        at += ssize_t(sizeof(inotify_event) + event->len);
      }
    }
    return count;
  }

 private:
  QString name_;
  int fd_;
};

// ------------------------------------------------------------------------------------------
// Typed reads.

using Value = std::variant<bool, qint64, double, QString, QStringList>;
enum Kind { kBool, kInt, kDouble, kString, kList };

QCoro::Task<bool> write(PreferencesStore& store, const QString& key, const Value& value) {
  switch (Kind(value.index())) {
    case kBool:
      return store.setBool(key, std::get<bool>(value));
    case kInt:
      return store.setInt(key, std::get<qint64>(value));
    case kDouble:
      return store.setDouble(key, std::get<double>(value));
    case kString:
      return store.setString(key, std::get<QString>(value));
    case kList:
      return store.setStringList(key, std::get<QStringList>(value));
  }
  throw std::logic_error("unreachable");
}

// Reads `key` as `kind`; the value, or std::monostate when the read threw a type error.
std::variant<std::monostate, Value> read(const PreferencesStore& store, const QString& key,
                                         Kind kind) {
  try {
    switch (kind) {
      case kBool:
        return Value(store.getBool(key).value());
      case kInt:
        return Value(store.getInt(key).value());
      case kDouble:
        return Value(store.getDouble(key).value());
      case kString:
        return Value(store.getString(key).value());
      case kList:
        return Value(store.getStringList(key).value());
    }
  } catch (const PreferencesTypeError&) {
    return std::monostate();
  }
  throw std::logic_error("unreachable");
}

struct TypedCase {
  const char* key;
  Value value;
};

const std::vector<TypedCase>& typedCases() {
  static const std::vector<TypedCase> cases = {
      {"bool_false", false},
      {"bool_true", true},
      {"int_two", qint64(2)},
      {"int_negative", qint64(-7)},
      // Beyond a double's exact range: must not travel through a double.
      {"int_large", qint64(9007199254740993LL)},
      {"double_two", 2.0},
      {"double_fraction", 0.1},
      {"double_zero", 0.0},
      {"string_number", QStringLiteral("2")},
      {"string_empty", QString()},
      {"string_unicode", QStringLiteral("Привет, \"мир\" ✓\n")},
      {"list_empty", QStringList()},
      {"list_items", QStringList{QStringLiteral("a"), QString(), QStringLiteral("ю\"\\")}},
  };
  return cases;
}

// Each value reads back as its own type only; every other typed read throws.
void expectStrictTypes(const PreferencesStore& store) {
  for (const auto& [key, value] : typedCases()) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(store.containsKey(QString::fromLatin1(key)));
    for (Kind kind : {kBool, kInt, kDouble, kString, kList}) {
      SCOPED_TRACE(int(kind));
      const auto got = read(store, QString::fromLatin1(key), kind);
      if (kind == Kind(value.index())) {
        ASSERT_TRUE(std::holds_alternative<Value>(got));
        EXPECT_EQ(std::get<Value>(got), value);
      } else {
        EXPECT_TRUE(std::holds_alternative<std::monostate>(got));
      }
    }
  }
}

class FilePreferencesTest : public ::testing::Test {
 protected:
  QString path() const {
    return dir_.filePath(QStringLiteral("data/kivo/shared_preferences.json"));
  }
  std::unique_ptr<FilePreferencesStore> open() {
    return std::make_unique<FilePreferencesStore>(path(), scheduler_);
  }
  // Lets every issued write reach the disk and its task resume.
  void settle(FilePreferencesStore& store) {
    store.waitForPendingWrites();
    scheduler_.runUntilIdle();
  }

  QTemporaryDir dir_;
  ManualScheduler scheduler_;
};

TEST_F(FilePreferencesTest, ValuesKeepTheirTypesInTheCacheAndAcrossReopening) {
  auto store = open();
  std::vector<std::shared_ptr<Outcome<bool>>> outcomes;
  for (const auto& [key, value] : typedCases()) {
    outcomes.push_back(observe(write(*store, QString::fromLatin1(key), value)));
  }
  expectStrictTypes(*store);  // the cache answers at once
  settle(*store);
  for (const auto& outcome : outcomes) {
    ASSERT_TRUE(outcome->done);
    EXPECT_FALSE(outcome->error);
    EXPECT_EQ(outcome->value, true);
  }

  auto reopened = open();
  expectStrictTypes(*reopened);
  QStringList keys;
  for (const auto& typed : typedCases()) keys.append(QString::fromLatin1(typed.key));
  EXPECT_EQ(reopened->getKeys(), keys);
}

// The file keeps the layout files written earlier have: the JSON library's dump with an indent
// of 2, byte for byte, whatever the texts hold.
TEST(PreferencesCacheTest, TheFileTextIsTheJsonLibrarysIndentedDump) {
  const QString controls = [] {
    QString text;
    for (char16_t c = 0; c < 0x20; ++c) text.append(QChar(c));
    return text + QChar(0x7f);
  }();
  const std::vector<TypedCase> extra = {
      {"quotes \"and\" \\slashes\\", QStringLiteral("{\"a\": \"b\\\"c\"}")},
      {"controls", controls},
      {"emoji", QStringLiteral("🇳🇱 Амстердам ✓")},
      {"lone_surrogate", QStringLiteral("a") + QChar(0xD800) + QStringLiteral("b")},
      {"double_large", 1e300},
      {"double_negative_zero", -0.0},
      {"int_min", std::numeric_limits<qint64>::min()},
      {"list_controls", QStringList{controls, QStringLiteral("\"")}},
  };
  PreferencesCache cache;
  nlohmann::ordered_json expected = nlohmann::ordered_json::object();
  EXPECT_EQ(cache.toJson(), expected.dump(2));
  for (const auto& cases : {typedCases(), extra}) {
    for (const auto& [key, value] : cases) {
      const QString name = QString::fromUtf8(key);
      auto& member = expected[name.toStdString()];
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, QString>) {
              cache.setString(name, v);
              member = v.toStdString();
            } else if constexpr (std::is_same_v<T, QStringList>) {
              cache.setStringList(name, v);
              member = nlohmann::ordered_json::array();
              for (const QString& item : v) member.push_back(item.toStdString());
            } else if constexpr (std::is_same_v<T, qint64>) {
              cache.setInt(name, v);
              member = std::int64_t(v);
            } else if constexpr (std::is_same_v<T, bool>) {
              cache.setBool(name, v);
              member = v;
            } else {
              cache.setDouble(name, v);
              member = v;
            }
          },
          value);
    }
  }
  EXPECT_EQ(cache.toJson(), expected.dump(2));
  const auto reread = PreferencesCache::fromJson(QByteArray::fromStdString(cache.toJson()));
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(reread->toJson(), cache.toJson());
}

// Texts read from the file are held in UTF-8 (up to a size), texts written in the session as
// given: either way each reads back as written, before and after the file is read again, and a
// write of the same text is known to change nothing (no file written), whatever it holds.
TEST(PreferencesCacheTest, TextsReadBackAsWrittenAndKnowTheirOwnValue) {
  const std::vector<QString> texts = {
      QString(),
      QStringLiteral("plain"),
      QStringLiteral("🇳🇱 Амстердам ✓"),
      QStringLiteral("{\"a\": \"b\\\"c\"}\n\t") + QChar(0x01) + QChar(0x7f),
      QString(200000, QLatin1Char('x')) + QStringLiteral("é"),
      QString(2 * 1024 * 1024, QLatin1Char('y')) + QStringLiteral("é"),
  };
  for (const QString& text : texts) {
    SCOPED_TRACE(text.left(40).toStdString());
    PreferencesCache written;
    written.setString(QStringLiteral("text"), text);
    const auto reread = PreferencesCache::fromJson(QByteArray::fromStdString(written.toJson()));
    ASSERT_TRUE(reread.has_value());
    EXPECT_EQ(reread->toJson(), written.toJson());
    for (const PreferencesCache& cache : {written, *reread}) {
      EXPECT_EQ(cache.getString(QStringLiteral("text")), text);
      EXPECT_TRUE(cache.holds(QStringLiteral("text"), PreferenceValue(text)));
      EXPECT_FALSE(
          cache.holds(QStringLiteral("text"), PreferenceValue(text + QStringLiteral("!"))));
      EXPECT_FALSE(cache.holds(QStringLiteral("text"), PreferenceValue(QStringList{text})));
      EXPECT_THROW((void)cache.getStringList(QStringLiteral("text")), PreferencesTypeError);
    }
  }
}

TEST_F(FilePreferencesTest, AbsentKeysReadAsNothingForEveryType) {
  auto store = open();
  const QString key = QStringLiteral("missing");
  EXPECT_FALSE(store->containsKey(key));
  EXPECT_EQ(store->getBool(key), std::nullopt);
  EXPECT_EQ(store->getInt(key), std::nullopt);
  EXPECT_EQ(store->getDouble(key), std::nullopt);
  EXPECT_EQ(store->getString(key), std::nullopt);
  EXPECT_EQ(store->getStringList(key), std::nullopt);
  EXPECT_TRUE(store->getKeys().isEmpty());
}

TEST_F(FilePreferencesTest, TypeErrorIsAProgramErrorThatDoesNotQuoteTheKey) {
  InMemoryPreferences prefs;
  const QString key = QStringLiteral("cached_sub_config_c2VjcmV0LXRva2Vu");
  prefs.seed(key, true);
  try {
    (void)prefs.getInt(key);
    FAIL() << "reading a bool as an int must throw";
  } catch (const PreferencesTypeError& error) {
    EXPECT_EQ(error.key(), key);
    EXPECT_FALSE(QString::fromUtf8(error.what()).contains(key));
    EXPECT_EQ(errorTypeName(std::current_exception()), QStringLiteral("Error"));
  }
}

TEST_F(FilePreferencesTest, WritesLandInCallOrderAndTheLastOneWinsOnDisk) {
  auto store = open();
  std::vector<int> completions;
  std::vector<std::shared_ptr<Outcome<bool>>> outcomes;
  constexpr int kWrites = 60;
  for (int i = 0; i < kWrites; ++i) {
    auto done = [&completions, i] { completions.push_back(i); };
    switch (i % 3) {
      case 0:
        outcomes.push_back(observe(store->setInt(QStringLiteral("counter"), i), done));
        break;
      case 1:
        outcomes.push_back(
            observe(store->setString(QStringLiteral("last"), QString::number(i)), done));
        break;
      case 2:
        outcomes.push_back(observe(store->remove(QStringLiteral("gone")), done));
        break;
    }
    if (i == kWrites - 10)
      outcomes.push_back(observe(store->setBool(QStringLiteral("gone"), true)));
  }
  store->waitForPendingWrites();
  // Everything is on disk, but the tasks resume only on the loop.
  for (const auto& outcome : outcomes) EXPECT_FALSE(outcome->done);
  scheduler_.runUntilIdle();

  ASSERT_EQ(int(completions.size()), kWrites);
  for (int i = 0; i < kWrites; ++i) EXPECT_EQ(completions[size_t(i)], i);
  auto reopened = open();
  EXPECT_EQ(reopened->getInt(QStringLiteral("counter")), 57);
  EXPECT_EQ(reopened->getString(QStringLiteral("last")), QStringLiteral("58"));
  EXPECT_FALSE(reopened->containsKey(QStringLiteral("gone")));
}

// The writes of one turn are handed to the writer together at its end: each read sees the last
// write at once, nothing answers before the file holding it is written, every write answers in
// call order, and the file holds the last value of each key. A failed file write fails every
// write it held.
TEST_F(FilePreferencesTest, WritesOfOneTurnLandTogetherAndTheLastOneWins) {
  ASSERT_TRUE(QDir().mkpath(QFileInfo(path()).absolutePath()));
  FileReplacements files(QFileInfo(path()).absolutePath(), QFileInfo(path()).fileName());
  auto store = open();
  const QString document = QStringLiteral("{\"servers\": \"%1\"}").arg(QString(4096, u'ж'));
  std::vector<int> order;
  std::vector<std::shared_ptr<Outcome<bool>>> outcomes;
  const auto onDisk = [this, &order](int step, std::function<void(PreferencesStore&)> check) {
    return [this, &order, step, check = std::move(check)] {
      order.push_back(step);
      if (check) check(*open());  // what the file holds when the write answers
    };
  };
  outcomes.push_back(observe(store->setString(QStringLiteral("doc"), QStringLiteral("old")),
                             onDisk(1, [&document](PreferencesStore& file) {
                               // The whole turn landed as one file.
                               EXPECT_EQ(file.getString(QStringLiteral("doc")), document);
                               EXPECT_EQ(file.getInt(QStringLiteral("saved_at")), 8);
                             })));
  EXPECT_EQ(store->getString(QStringLiteral("doc")), QStringLiteral("old"));
  outcomes.push_back(observe(store->setInt(QStringLiteral("saved_at"), 7), onDisk(2, {})));
  outcomes.push_back(observe(store->setString(QStringLiteral("doc"), document),
                             onDisk(3, [&document](PreferencesStore& file) {
                               EXPECT_EQ(file.getString(QStringLiteral("doc")), document);
                             })));
  EXPECT_EQ(store->getString(QStringLiteral("doc")), document);
  outcomes.push_back(observe(store->remove(QStringLiteral("saved_at")), onDisk(4, {})));
  EXPECT_FALSE(store->containsKey(QStringLiteral("saved_at")));
  outcomes.push_back(observe(store->setInt(QStringLiteral("saved_at"), 8), onDisk(5, {})));

  scheduler_.runUntilIdle();  // the end of the turn hands the writes over
  for (const auto& outcome : outcomes) EXPECT_FALSE(outcome->done) << "not before the file";
  settle(*store);
  EXPECT_EQ(files.take(), 1) << "one file for the turn";
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
  for (const auto& outcome : outcomes) EXPECT_EQ(outcome->value, true);
  auto reopened = open();
  EXPECT_EQ(reopened->getKeys(), (QStringList{QStringLiteral("doc"), QStringLiteral("saved_at")}));
  EXPECT_EQ(reopened->getString(QStringLiteral("doc")), document);
  EXPECT_EQ(reopened->getInt(QStringLiteral("saved_at")), 8);

  // Writes of later turns, while earlier ones are still on their way, land in call order too.
  std::vector<std::shared_ptr<Outcome<bool>>> later;
  for (int turn = 0; turn < 5; ++turn) {
    later.push_back(observe(store->setInt(QStringLiteral("saved_at"), 100 + turn),
                            onDisk(10 + turn, [turn](PreferencesStore& file) {
                              EXPECT_GE(file.getInt(QStringLiteral("saved_at")), 100 + turn);
                            })));
    scheduler_.runUntilIdle();
  }
  settle(*store);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5, 10, 11, 12, 13, 14}));
  EXPECT_EQ(open()->getInt(QStringLiteral("saved_at")), 104);

  // A turn whose file cannot be written fails each of its writes; the cache keeps the values.
  ASSERT_TRUE(QDir(dir_.filePath(QStringLiteral("data"))).removeRecursively());
  writeRaw(dir_.filePath(QStringLiteral("data")), "not a folder");
  auto failedDocument = observe(store->setString(QStringLiteral("doc"), QStringLiteral("new")));
  auto failedTime = observe(store->setInt(QStringLiteral("saved_at"), 9));
  settle(*store);
  for (const auto& failed : {failedDocument, failedTime}) {
    ASSERT_TRUE(failed->done);
    EXPECT_TRUE(failed->error);
  }
  EXPECT_EQ(store->getString(QStringLiteral("doc")), QStringLiteral("new"));
}

// A write that would leave the file as it is (a connect storing the catalog, the settings or the
// selection it stored last time) writes nothing and answers at once; one that differs only in
// type, or comes while an earlier write is still on its way or after one failed, is written.
TEST_F(FilePreferencesTest, AWriteThatChangesNothingWritesNoFile) {
  auto store = open();
  const QString file = path();
  const auto inode = [&file] {
    struct stat st {};
    return ::stat(QFile::encodeName(file).constData(), &st) == 0 ? st.st_ino : ino_t(0);
  };
  observe(store->setInt(QStringLiteral("count"), 2));
  observe(store->setStringList(QStringLiteral("list"), {QStringLiteral("a")}));
  settle(*store);
  const ino_t landed = inode();
  ASSERT_NE(landed, ino_t(0));

  const std::vector<std::shared_ptr<Outcome<bool>>> unchanged{
      observe(store->setInt(QStringLiteral("count"), 2)),
      observe(store->setStringList(QStringLiteral("list"), {QStringLiteral("a")})),
      observe(store->remove(QStringLiteral("absent"))),
  };
  for (const auto& outcome : unchanged) {
    EXPECT_TRUE(outcome->done) << "answered at once";
    EXPECT_EQ(outcome->value, true);
  }
  store->waitForPendingWrites();
  EXPECT_EQ(inode(), landed);

  // 2.0 is not 2: written, and read back as a double.
  auto retyped = observe(store->setDouble(QStringLiteral("count"), 2.0));
  EXPECT_FALSE(retyped->done);
  settle(*store);
  EXPECT_NE(inode(), landed);
  EXPECT_EQ(open()->getDouble(QStringLiteral("count")), 2.0);

  // Behind a write still on its way, the same value waits for it, in call order.
  std::vector<int> order;
  observe(store->setString(QStringLiteral("name"), QStringLiteral("x")),
          [&] { order.push_back(1); });
  auto again = observe(store->setString(QStringLiteral("name"), QStringLiteral("x")),
                       [&] { order.push_back(2); });
  EXPECT_FALSE(again->done);
  settle(*store);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));

  // Once that write is handed over, the same value waits for it instead of writing a file of its
  // own: the file it lands holds the value, and it answers after it, in call order.
  FileReplacements files(QFileInfo(file).absolutePath(), QFileInfo(file).fileName());
  order.clear();
  auto document = observe(store->setString(QStringLiteral("doc"), QStringLiteral("text")),
                          [&] { order.push_back(1); });
  store->waitForPendingWrites();  // on disk; its answer still waits for the loop
  EXPECT_EQ(files.take(), 1);
  auto sameDocument = observe(store->setString(QStringLiteral("doc"), QStringLiteral("text")),
                              [&] { order.push_back(2); });
  auto sameList = observe(store->setStringList(QStringLiteral("list"), {QStringLiteral("a")}),
                          [&] { order.push_back(3); });
  auto absent = observe(store->remove(QStringLiteral("absent")), [&] { order.push_back(4); });
  EXPECT_FALSE(sameDocument->done || sameList->done || absent->done);
  settle(*store);
  EXPECT_EQ(files.take(), 0) << "no file of their own";
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
  for (const auto& outcome : {document, sameDocument, sameList, absent}) {
    EXPECT_EQ(outcome->value, true);
  }
  EXPECT_EQ(open()->getString(QStringLiteral("doc")), QStringLiteral("text"));
}

TEST_F(FilePreferencesTest, AfterAFailedWriteTheSameValueIsWrittenAgain) {
  // The folder cannot be created: a plain file stands where it should be.
  writeRaw(dir_.filePath(QStringLiteral("data")), "not a folder");
  auto store = open();
  auto failed = observe(store->setBool(QStringLiteral("manual_stop"), true));
  settle(*store);
  ASSERT_TRUE(failed->error);
  auto retried = observe(store->setBool(QStringLiteral("manual_stop"), true));
  settle(*store);
  EXPECT_TRUE(retried->error) << "tried again, not taken as stored";

  ASSERT_TRUE(QFile::remove(dir_.filePath(QStringLiteral("data"))));
  auto stored = observe(store->setBool(QStringLiteral("manual_stop"), true));
  settle(*store);
  EXPECT_EQ(stored->value, true);
  EXPECT_EQ(open()->getBool(QStringLiteral("manual_stop")), true);
}

TEST_F(FilePreferencesTest, ClearEmptiesTheCacheAndTheFile) {
  auto store = open();
  observe(store->setBool(QStringLiteral("a"), true));
  auto cleared = observe(store->clear());
  EXPECT_TRUE(store->getKeys().isEmpty());
  settle(*store);
  EXPECT_EQ(cleared->value, true);
  EXPECT_TRUE(open()->getKeys().isEmpty());
}

TEST_F(FilePreferencesTest, FileIsOwnerOnlyInAnOwnerOnlyFolder) {
  auto store = open();
  observe(store->setString(QStringLiteral("user_name"), QStringLiteral("alice")));
  settle(*store);
  EXPECT_EQ(modeOf(path()), 0600);
  EXPECT_EQ(modeOf(QFileInfo(path()).absolutePath()), 0700);

  // A file left readable by others is narrowed by the next write.
  ASSERT_TRUE(QFile::setPermissions(path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                QFileDevice::ReadGroup | QFileDevice::ReadOther));
  observe(store->setString(QStringLiteral("user_name"), QStringLiteral("bob")));
  settle(*store);
  EXPECT_EQ(modeOf(path()), 0600);
}

TEST_F(FilePreferencesTest, DamagedFileLoadsEmptyAndIsReplacedOnTheNextWrite) {
  const QList<QByteArray> damaged = {"{\"kill_switch\": tru", "", "[true]", "\"text\"",
                                     QByteArray("\x00\xff", 2)};
  for (const QByteArray& contents : damaged) {
    SCOPED_TRACE(contents.toStdString());
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path()).absolutePath()));
    writeRaw(path(), contents);
    auto store = open();
    EXPECT_TRUE(store->getKeys().isEmpty());
    auto written = observe(store->setBool(QStringLiteral("kill_switch"), false));
    settle(*store);
    EXPECT_EQ(written->value, true);
    auto reopened = open();
    EXPECT_EQ(reopened->getKeys(), QStringList{QStringLiteral("kill_switch")});
    EXPECT_EQ(reopened->getBool(QStringLiteral("kill_switch")), false);
  }
}

TEST_F(FilePreferencesTest, MembersOfForeignTypesAreSkippedOnLoad) {
  ASSERT_TRUE(QDir().mkpath(QFileInfo(path()).absolutePath()));
  writeRaw(path(),
           R"({"null": null, "object": {"a": 1}, "mixed": ["a", 1], "huge": 18446744073709551615,
                      "keep": 5, "list": ["x"]})");
  auto store = open();
  EXPECT_EQ(store->getKeys(), (QStringList{QStringLiteral("keep"), QStringLiteral("list")}));
  EXPECT_EQ(store->getInt(QStringLiteral("keep")), 5);
}

TEST_F(FilePreferencesTest, FailedPersistThrowsAndKeepsTheNewValueInTheCache) {
  // The folder cannot be created: a plain file stands where it should be.
  writeRaw(dir_.filePath(QStringLiteral("data")), "not a folder");
  auto store = open();
  auto written = observe(store->setString(QStringLiteral("selected_server"), QStringLiteral("de")));
  settle(*store);
  ASSERT_TRUE(written->done);
  ASSERT_TRUE(written->error);
  try {
    std::rethrow_exception(written->error);
  } catch (const Exception& error) {
    EXPECT_TRUE(error.text().startsWith(QStringLiteral("Exception: Could not save preferences")))
        << error.what();
  }
  EXPECT_EQ(store->getString(QStringLiteral("selected_server")), QStringLiteral("de"));
}

TEST_F(FilePreferencesTest, WriteOutlivesTheStoreThatIssuedIt) {
  auto store = open();
  auto written = observe(store->setInt(QStringLiteral("gated"), 42));
  store.reset();  // waits for the file; the task still resumes on the loop
  EXPECT_FALSE(written->done);
  scheduler_.runUntilIdle();
  EXPECT_EQ(written->value, true);
  EXPECT_EQ(open()->getInt(QStringLiteral("gated")), 42);
  EXPECT_TRUE(readRaw(path()).contains("\"gated\""));
}

TEST(FilePreferencesRealLoopTest, WriteResumesOnTheMainThread) {
  QTemporaryDir dir;
  FilePreferencesStore store(dir.filePath(QStringLiteral("prefs.json")));
  QEventLoop loop;
  QThread* resumedOn = nullptr;
  auto written = observe(store.setDouble(QStringLiteral("ratio"), 0.5), [&] {
    resumedOn = QThread::currentThread();
    loop.quit();
  });
  Timer limit = Scheduler::main().after(10'000, [&loop] { loop.quit(); });
  if (!written->done) loop.exec();
  ASSERT_TRUE(written->done);
  EXPECT_EQ(written->value, true);
  EXPECT_EQ(resumedOn, QCoreApplication::instance()->thread());
}

// ------------------------------------------------------------------------------------------
// The in-memory fake.

TEST(InMemoryPreferencesTest, InjectedFailuresThrowButTheCacheTakesTheValue) {
  InMemoryPreferences prefs;
  prefs.failNextWrites(2, QStringLiteral("disk full"));

  auto first = observe(prefs.setBool(QStringLiteral("kill_switch"), true));
  auto second = observe(prefs.setStringList(QStringLiteral("bypass_domains"), {"a.ru"}));
  auto third = observe(prefs.setInt(QStringLiteral("gated"), 7));
  for (const auto& failed : {first, second}) {
    ASSERT_TRUE(failed->done);  // the fake answers at once
    ASSERT_TRUE(failed->error);
    EXPECT_EQ(errorText(failed->error), QStringLiteral("Exception: disk full"));
  }
  EXPECT_EQ(third->value, true);
  EXPECT_EQ(prefs.getBool(QStringLiteral("kill_switch")), true);
  EXPECT_EQ(prefs.getStringList(QStringLiteral("bypass_domains")), QStringList{"a.ru"});

  prefs.setFailAllWrites(true);
  auto removed = observe(prefs.remove(QStringLiteral("gated")));
  auto cleared = observe(prefs.clear());
  EXPECT_TRUE(removed->error);
  EXPECT_TRUE(cleared->error);
  EXPECT_TRUE(prefs.getKeys().isEmpty());
  prefs.setFailAllWrites(false);
  EXPECT_EQ(observe(prefs.setString(QStringLiteral("k"), QStringLiteral("v")))->value, true);

  EXPECT_EQ(prefs.writes(), (QStringList{"kill_switch", "bypass_domains", "gated", "gated", "k"}));
  EXPECT_EQ(prefs.clearCount(), 1);
}

TEST(InMemoryPreferencesTest, SeededValuesFollowTheStoreTypesAndAreNotWrites) {
  InMemoryPreferences prefs;
  for (const auto& [key, value] : typedCases()) {
    std::visit([&, key = key](
                   const auto& v) { prefs.seed(QString::fromLatin1(key), QVariant::fromValue(v)); },
               value);
  }
  prefs.seed(QStringLiteral("plain_int"), QVariant(3));
  expectStrictTypes(prefs);
  EXPECT_EQ(prefs.getInt(QStringLiteral("plain_int")), 3);
  EXPECT_THROW((void)prefs.getDouble(QStringLiteral("plain_int")), PreferencesTypeError);
  EXPECT_TRUE(prefs.writes().isEmpty());
  EXPECT_THROW(prefs.seed(QStringLiteral("x"), QVariant::fromValue(QVariantMap())),
               std::invalid_argument);
}

}  // namespace
}  // namespace kivo
