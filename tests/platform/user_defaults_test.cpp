/*
 * Tests for UserDefaults, a key-value store kept as a JSON file. They cover typed reads and
 * boolean coercion, kinds kept apart across reload, private file modes, several instances and
 * threads on one file, single-taker take(), corrupt files, and the shared instances. Each case
 * works on a fresh temporary folder. HeldFolderLock takes the folder's lock the way another
 * process would, which keeps this process's writes waiting. That lets the tests check what
 * instances read before a write lands, how waiting changes are combined, and how a file replaced
 * meanwhile is merged.
 */
#include "platform/defaults/user_defaults.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <atomic>
#include <latch>
#include <thread>
#include <vector>

namespace kivo {
namespace {

// Uses stat, which follows links, and returns -1 for a missing path, so a file that was never
// written fails the 0600 and 0700 checks instead of matching by chance.
int modeOf(const QString& path) {
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// An unreadable or missing file gives an empty array, so the contains() checks fail cleanly.
QByteArray readAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class UserDefaultsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
  // Neither folder exists at the start, so every test also relies on UserDefaults creating both
  // nested folders; FileIsPrivateAndItsFolderToo checks their modes.
  QString file() const { return dir_.path() + QStringLiteral("/prefs/nested/test.json"); }
  QTemporaryDir dir_;
};

// Texts count as true when they read true or yes in any case, or 1; numbers count as true when
// nonzero. So -1 and 0.5 are true, while "", "no" and 0.0 are false.
TEST_F(UserDefaultsTest, BooleanReadFollowsThePlatform) {
  UserDefaults defaults(file());
  const struct {
    QVariant value;
    bool expected;
  } cases[] = {
      {true, true},
      {false, false},
      {QStringLiteral("true"), true},
      {QStringLiteral("TRUE"), true},
      {QStringLiteral("yes"), true},
      {QStringLiteral("Yes"), true},
      {QStringLiteral("1"), true},
      {QStringLiteral("0"), false},
      {QStringLiteral("no"), false},
      {QStringLiteral(""), false},
      {0, false},
      {1, true},
      {2, true},
      {-1, true},
      {0.0, false},
      {0.5, true},
      {QVariant(), false},  // absent
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(QStringLiteral("%1 (%2)")
                     .arg(c.value.toString(), QString::fromLatin1(c.value.typeName()))
                     .toStdString());
    defaults.set(QStringLiteral("flag"), c.value);
    EXPECT_EQ(defaults.boolean(QStringLiteral("flag")), c.expected);
  }
  // The last case sets an invalid QVariant, which removes the key, so the loop leaves no "flag"
  // behind.
  EXPECT_FALSE(defaults.contains(QStringLiteral("flag")));
}

TEST_F(UserDefaultsTest, TypedReadsAndTypesKeptApartAcrossReload) {
  {
    UserDefaults writer(file());
    writer.set(QStringLiteral("int"), 2);
    writer.set(QStringLiteral("double"), 2.0);
    // 2^53 = 9007199254740992 must come back exact through toLongLong.
    writer.set(QStringLiteral("big"), QVariant::fromValue<qint64>(1LL << 53));
    // 4000000000 is above the qint32 maximum of 2147483647 and must read back unchanged, not
    // wrapped to a negative number.
    writer.set(QStringLiteral("unsigned"), QVariant::fromValue<quint32>(4000000000u));
    writer.set(QStringLiteral("text"), QStringLiteral("2"));
    writer.set(QStringLiteral("flag"), true);
    writer.set(QStringLiteral("bytes"), QByteArray("x"));  // unsupported: ignored
    writer.set(QStringLiteral("list"), QStringList{QStringLiteral("a")});
  }
  const QByteArray text = readAll(file());
  // The int is written without a decimal point and the double with ".0". On reload this keeps them
  // apart as LongLong and Double.
  EXPECT_TRUE(text.contains("\"int\": 2,")) << text.constData();
  EXPECT_TRUE(text.contains("\"double\": 2.0")) << text.constData();

  UserDefaults reader(file());
  // Keys keep the order they were set in; the unsupported QByteArray value never became a key.
  EXPECT_EQ(reader.keys(), (QStringList{"int", "double", "big", "unsigned", "text", "flag"}));
  EXPECT_EQ(reader.object(QStringLiteral("int")).typeId(), QMetaType::LongLong);
  EXPECT_EQ(reader.object(QStringLiteral("int")).toLongLong(), 2);
  EXPECT_EQ(reader.object(QStringLiteral("double")).typeId(), QMetaType::Double);
  EXPECT_EQ(reader.object(QStringLiteral("big")).toLongLong(), 1LL << 53);
  EXPECT_EQ(reader.object(QStringLiteral("unsigned")).toLongLong(), 4000000000LL);
  EXPECT_EQ(reader.object(QStringLiteral("flag")).typeId(), QMetaType::Bool);

  EXPECT_EQ(reader.string(QStringLiteral("text")), QStringLiteral("2"));
  // string() accepts only text, and number() accepts integers and doubles but not numeric text
  // such as "2".
  EXPECT_EQ(reader.string(QStringLiteral("int")), std::nullopt);
  EXPECT_EQ(reader.number(QStringLiteral("int")), 2.0);
  EXPECT_EQ(reader.number(QStringLiteral("double")), 2.0);
  EXPECT_EQ(reader.number(QStringLiteral("text")), std::nullopt);
  EXPECT_FALSE(reader.object(QStringLiteral("missing")).isValid());

  reader.set(QStringLiteral("int"), QVariant());  // an invalid value removes the key
  EXPECT_FALSE(reader.contains(QStringLiteral("int")));
}

TEST_F(UserDefaultsTest, FileIsPrivateAndItsFolderToo) {
  UserDefaults defaults(file());
  defaults.set(QStringLiteral("token"), QStringLiteral("secret"));
  defaults.flush();
  EXPECT_EQ(modeOf(file()), 0600);
  EXPECT_EQ(modeOf(QFileInfo(file()).absolutePath()), 0700);
  EXPECT_EQ(modeOf(dir_.path() + QStringLiteral("/prefs")), 0700);

  // A file left readable by others is private again after the next write.
  ASSERT_EQ(::chmod(QFile::encodeName(file()).constData(), 0644), 0);
  defaults.set(QStringLiteral("token"), QStringLiteral("other"));
  defaults.flush();
  EXPECT_EQ(modeOf(file()), 0600);
}

TEST_F(UserDefaultsTest, InstancesOnOneFileSeeEachOtherAndLoseNothing) {
  UserDefaults first(file());
  UserDefaults second(file());
  // This read happens before any write, so the checks below prove that a cached empty state does
  // not hide later writes from other instances.
  EXPECT_FALSE(second.contains(QStringLiteral("a")));  // caches the empty state

  first.set(QStringLiteral("a"), QStringLiteral("1"));
  EXPECT_EQ(second.string(QStringLiteral("a")), QStringLiteral("1"));
  // Same size, written within the same clock tick: still seen.
  first.set(QStringLiteral("a"), QStringLiteral("2"));
  // "1" and "2" have the same length, so noticing this change cannot rest on file size and
  // modification time alone.
  EXPECT_EQ(second.string(QStringLiteral("a")), QStringLiteral("2"));

  second.set(QStringLiteral("b"), 1);
  first.set(QStringLiteral("c"), 2);
  second.remove(QStringLiteral("a"));
  // Each instance wrote over the other's changes; a fresh reader and first both see b and c, so no
  // change was lost.
  EXPECT_EQ(UserDefaults(file()).keys(), (QStringList{"b", "c"}));
  EXPECT_EQ(first.keys(), (QStringList{"b", "c"}));
}

TEST_F(UserDefaultsTest, ConcurrentWritersOnSeparateInstancesLoseNothing) {
  constexpr int kThreads = 6;
  constexpr int kKeysEach = 20;
  std::vector<std::thread> threads;
  // The latch releases all threads together after each has built its own instance, so their writes
  // overlap. Six threads with twenty keys each must leave 120 keys.
  std::latch start(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      UserDefaults mine(file());
      start.arrive_and_wait();
      for (int k = 0; k < kKeysEach; ++k) mine.set(QStringLiteral("k%1_%2").arg(t).arg(k), k);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(UserDefaults(file()).keys().size(), kThreads * kKeysEach);
}

TEST_F(UserDefaultsTest, TakeHandsTheValueToExactlyOneTaker) {
  UserDefaults shared(file());
  for (int round = 0; round < 10; ++round) {
    shared.set(QStringLiteral("last_error"), QStringLiteral("failure %1").arg(round));
    constexpr int kThreads = 8;
    std::atomic<int> winners{0};
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Half share one instance, half use their own: both kinds of race are covered.
        std::unique_ptr<UserDefaults> own;
        // Odd t (1, 3, 5, 7) build their own instance; even t share one, so races within an
        // instance and across instances both occur.
        if (t % 2) own = std::make_unique<UserDefaults>(file());
        UserDefaults& defaults = own ? *own : shared;
        start.arrive_and_wait();
        const QVariant taken = defaults.take(QStringLiteral("last_error"));
        if (taken.isValid()) {
          EXPECT_EQ(taken.toString(), QStringLiteral("failure %1").arg(round));
          ++winners;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    // Exactly one of the eight threads may get a valid value each round; every other take() must
    // see the key already gone.
    EXPECT_EQ(winners.load(), 1) << "round " << round;
    EXPECT_FALSE(shared.contains(QStringLiteral("last_error")));
  }
}

TEST_F(UserDefaultsTest, CorruptFileReadsAsEmptyAndIsReplacedOnWrite) {
  // The three contents are truncated JSON, a top-level array and bytes that are not valid UTF-8;
  // each must read as empty and be replaced whole on the next write.
  for (const QByteArray& content :
       {QByteArray("{\"a\": tru"), QByteArray("[1, 2]"), QByteArray("\xff\xfe garbage")}) {
    SCOPED_TRACE(content.toStdString());
    ASSERT_TRUE(QDir().mkpath(QFileInfo(file()).absolutePath()));
    QFile raw(file());
    ASSERT_TRUE(raw.open(QIODevice::WriteOnly | QIODevice::Truncate));
    raw.write(content);
    raw.close();

    UserDefaults defaults(file());
    EXPECT_TRUE(defaults.keys().isEmpty());
    EXPECT_FALSE(defaults.boolean(QStringLiteral("a")));
    defaults.set(QStringLiteral("b"), true);
    EXPECT_EQ(UserDefaults(file()).keys(), QStringList{"b"});
  }
}

// Holds the lock that every writer of the folder takes, as another process writing would.
class HeldFolderLock {
 public:
  // Opens the folder itself and takes an exclusive flock on it. Closing the descriptor drops the
  // lock.
  explicit HeldFolderLock(const QString& folder)
      : fd_(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::flock(fd_, LOCK_EX), 0);
  }
  ~HeldFolderLock() { release(); }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    // Setting -1 stops the destructor from closing the descriptor a second time after an explicit
    // release().
    fd_ = -1;
  }

 private:
  int fd_;
};

TEST_F(UserDefaultsTest, ValuesAlreadyHeldAreNotWrittenAgain) {
  UserDefaults defaults(file());
  defaults.set(QStringLiteral("a"), QStringLiteral("1"));
  defaults.flush();
  const quint64 first = defaults.writeCount();
  EXPECT_GE(first, 1u);

  // Setting a value already held and removing a missing key must not count as a write.
  defaults.set(QStringLiteral("a"), QStringLiteral("1"));
  defaults.remove(QStringLiteral("missing"));
  defaults.flush();
  EXPECT_EQ(defaults.writeCount(), first);

  // The same text as another kind is a change.
  defaults.set(QStringLiteral("a"), 1);
  defaults.flush();
  EXPECT_EQ(defaults.writeCount(), first + 1);
  EXPECT_EQ(UserDefaults(file()).object(QStringLiteral("a")).typeId(), QMetaType::LongLong);
}

TEST_F(UserDefaultsTest, ChangesWhileTheWriterWaitsAreOneWriteAndReadAtOnce) {
  UserDefaults defaults(file());
  defaults.set(QStringLiteral("seed"), true);
  defaults.flush();
  const quint64 before = defaults.writeCount();

  HeldFolderLock other(QFileInfo(file()).absolutePath());
  // Twenty sets over keys k0 to k4 while the lock is held. The last write to k4 is i = 19, which
  // is the value the second instance must read.
  for (int i = 0; i < 20; ++i) defaults.set(QStringLiteral("k%1").arg(i % 5), i);
  defaults.remove(QStringLiteral("seed"));
  // Every instance in the process reads the changes before they reach the file.
  UserDefaults second(file());
  EXPECT_EQ(second.number(QStringLiteral("k4")), 19.0);
  EXPECT_FALSE(second.contains(QStringLiteral("seed")));
  // The file still holds the seed key, so the changes above are visible in-process before any
  // write reaches the file.
  EXPECT_TRUE(readAll(file()).contains("\"seed\""));

  other.release();
  defaults.flush();
  // All twenty-one waiting changes must land as exactly one write.
  EXPECT_EQ(defaults.writeCount(), before + 1);
  const QByteArray text = readAll(file());
  EXPECT_FALSE(text.contains("\"seed\""));
  EXPECT_TRUE(text.contains("\"k4\": 19")) << text.constData();
}

TEST_F(UserDefaultsTest, AFileWrittenElsewhereIsMergedUnderChangesNotYetWritten) {
  UserDefaults defaults(file());
  defaults.set(QStringLiteral("mine"), QStringLiteral("old"));
  defaults.set(QStringLiteral("theirs"), QStringLiteral("old"));
  defaults.flush();

  HeldFolderLock other(QFileInfo(file()).absolutePath());
  defaults.set(QStringLiteral("mine"), QStringLiteral("new"));
  // Another process replaces the file while it holds the lock.
  {
    QFile replacement(file() + QStringLiteral(".other"));
    ASSERT_TRUE(replacement.open(QIODevice::WriteOnly));
    replacement.write(R"({"mine": "theirs", "theirs": "new", "added": "yes"})");
  }
  // The rename replaces the file the way another writer would. Reads then give theirs from the new
  // file and mine from the change not yet written.
  ASSERT_EQ(::rename(QFile::encodeName(file() + QStringLiteral(".other")).constData(),
                     QFile::encodeName(file()).constData()),
            0);
  EXPECT_EQ(defaults.string(QStringLiteral("theirs")), QStringLiteral("new"));
  EXPECT_EQ(defaults.string(QStringLiteral("mine")), QStringLiteral("new"));

  other.release();
  defaults.flush();
  UserDefaults reader(file());
  // After the flush, the pending change "mine" wins over the other writer's value, while their
  // "theirs" and "added" are kept.
  EXPECT_EQ(reader.keys(), (QStringList{"mine", "theirs", "added"}));
  EXPECT_EQ(reader.string(QStringLiteral("mine")), QStringLiteral("new"));
  EXPECT_TRUE(readAll(file()).contains("\"added\": \"yes\""));
}

// A text set here reads back as the same text without being converted again (the host reads
// the megabytes of the engine configuration at every start); a new value or a file replaced by
// someone else is read anew, and a text with a lone surrogate reads back as its stored form.
TEST_F(UserDefaultsTest, TextsReadBackAsSetUntilTheValueChanges) {
  UserDefaults defaults(file());
  const QString config = QStringLiteral("{\"outbounds\": [\"%1\"]}").arg(QStringLiteral("сервер"));
  defaults.set(QStringLiteral("singbox_config"), config);
  ASSERT_EQ(defaults.string(QStringLiteral("singbox_config")), config);
  // isSharedWith confirms the returned text shares storage with the one passed to set(), so no
  // conversion happened.
  EXPECT_TRUE(defaults.string(QStringLiteral("singbox_config"))->isSharedWith(config));
  defaults.flush();
  EXPECT_EQ(UserDefaults(file()).string(QStringLiteral("singbox_config")), config);

  defaults.set(QStringLiteral("singbox_config"), 5);
  EXPECT_EQ(defaults.string(QStringLiteral("singbox_config")), std::nullopt);

  // 0xD800 is a lone high surrogate. The text read back differs from what was set, but matches
  // what a fresh instance reads from the file.
  const QString broken = QStringLiteral("a") + QChar(0xD800) + QStringLiteral("b");
  defaults.set(QStringLiteral("broken"), broken);
  const std::optional<QString> read = defaults.string(QStringLiteral("broken"));
  defaults.flush();
  EXPECT_EQ(read, UserDefaults(file()).string(QStringLiteral("broken")));
  EXPECT_NE(read, broken);
}

TEST_F(UserDefaultsTest, SharedInstances) {
  const auto standard = UserDefaults::standard();
  ASSERT_TRUE(standard);
  EXPECT_EQ(standard, UserDefaults::standard());
  EXPECT_TRUE(standard->filePath().endsWith(QStringLiteral("/kivo/is.kivonet.vpn.json")));

  const auto suite = UserDefaults::suite();
  ASSERT_TRUE(suite);
  EXPECT_EQ(suite, UserDefaults::suite());
  const QString container = *GroupContainer::path();
  EXPECT_EQ(suite->filePath(),
            container + QStringLiteral("/Library/Preferences/J8W3KD2T5N.is.kivonet.vpn.json"));
  EXPECT_EQ(modeOf(container + QStringLiteral("/Library/Preferences")), 0700);
  // A suite name containing ".." is refused with nullptr, so no suite file is placed outside the
  // preferences folder.
  EXPECT_EQ(UserDefaults::suite(QStringLiteral("../escape")), nullptr);
}

}  // namespace
}  // namespace kivo
