#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "engine/async/scheduler.h"
#include "host/native_log.h"
#include "platform/dispatch/serial_queue.h"

namespace kivo::testing {
namespace {

class NativeLogTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir.isValid()); }

  QString path(const QString& name) const { return dir.filePath(name); }

  static QByteArray read(const QString& file) {
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  static void write(const QString& file, const QByteArray& bytes) {
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_EQ(f.write(bytes), bytes.size());
  }
  static mode_t mode(const QString& file) {
    struct stat st {};
    if (::stat(QFile::encodeName(file).constData(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  QTemporaryDir dir;
};

TEST_F(NativeLogTest, LineFormatIsUtcToTheSecond) {
  EXPECT_EQ(NativeLog::formatLine(ManualScheduler::kDefaultNow + 61'999, QStringLiteral("héllo")),
            QByteArray("[2026-01-01T00:01:01Z] h\xc3\xa9llo\n"));
}

TEST_F(NativeLogTest, RotatesOnTheLineAfterTheFileReachesTheLimit) {
  const QByteArray line = "[2026-01-01T00:00:00Z] next\n";
  struct Case {
    qint64 size;
    bool rotated;
  };
  for (const Case& c :
       {Case{NativeLog::kRotationBytes - 1, false}, Case{NativeLog::kRotationBytes, true}}) {
    SCOPED_TRACE(c.size);
    const QByteArray old(c.size, 'a');
    write(path("native_app_log.txt"), old);
    write(path("native_app_log.1.txt"), "older rotation");

    NativeLog::writeLine(dir.path(), line);

    if (c.rotated) {
      EXPECT_EQ(read(path("native_app_log.txt")), line);
      EXPECT_TRUE(read(path("native_app_log.1.txt")) == old);  // the one earlier rotation is gone
    } else {
      EXPECT_TRUE(read(path("native_app_log.txt")) == old + line);
      EXPECT_EQ(read(path("native_app_log.1.txt")), "older rotation");
    }
  }
}

TEST_F(NativeLogTest, FailedRotationLosesNothing) {
  const QByteArray old(NativeLog::kRotationBytes, 'a');
  write(path("native_app_log.txt"), old);
  // A non-empty folder under the previous name makes the move fail.
  ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("native_app_log.1.txt/keep")));

  NativeLog::writeLine(dir.path(), "line\n");

  EXPECT_TRUE(read(path("native_app_log.txt")) == old + "line\n");
}

TEST_F(NativeLogTest, AFolderItCreatesIsPrivateAndAFolderFoundKeepsItsMode) {
  const QString fresh = path("a/b");
  NativeLog::writeLine(fresh, "one\n");
  EXPECT_EQ(read(fresh + "/native_app_log.txt"), "one\n");
  EXPECT_EQ(mode(path("a")), 0700u);
  EXPECT_EQ(mode(fresh), 0700u);
  // Made private once, when created: a later change of mode is not undone line by line.
  ASSERT_EQ(::chmod(QFile::encodeName(fresh).constData(), 0750), 0);
  NativeLog::writeLine(fresh, "two\n");
  EXPECT_EQ(read(fresh + "/native_app_log.txt"), "one\ntwo\n");
  EXPECT_EQ(mode(fresh), 0750u);

  // A folder the log did not create (the providers' working directory) keeps its mode.
  const QString theirs = path("theirs");
  ASSERT_TRUE(QDir().mkpath(theirs));
  ASSERT_EQ(::chmod(QFile::encodeName(theirs).constData(), 0755), 0);
  NativeLog::writeLine(theirs, "three\n");
  EXPECT_EQ(read(theirs + "/native_app_log.txt"), "three\n");
  EXPECT_EQ(mode(theirs), 0755u);
  EXPECT_EQ(mode(theirs + "/native_app_log.txt"), 0600u);
}

TEST_F(NativeLogTest, LinksAreNotFollowed) {
  const QString victim = path("victim");
  ASSERT_TRUE(QDir().mkpath(victim));
  ASSERT_EQ(::chmod(QFile::encodeName(victim).constData(), 0755), 0);
  write(victim + "/target.txt", "keep");

  // A link in place of the folder: nothing is written into (or chmodded in) its target.
  ASSERT_TRUE(QFile::link(victim, path("folder-link")));
  NativeLog::writeLine(path("folder-link"), "line\n");
  EXPECT_FALSE(QFileInfo::exists(victim + "/native_app_log.txt"));
  EXPECT_EQ(mode(victim), 0755u);

  // A link in place of the log file: its target is left as it was.
  const QString folder = path("log");
  ASSERT_TRUE(QDir().mkpath(folder));
  ASSERT_TRUE(QFile::link(victim + "/target.txt", folder + "/native_app_log.txt"));
  NativeLog::writeLine(folder, "line\n");
  EXPECT_EQ(read(victim + "/target.txt"), "keep");
  // Nor is anything but a plain file written: a pipe would block the writer.
  ASSERT_TRUE(QFile::remove(folder + "/native_app_log.txt"));
  ASSERT_EQ(::mkfifo(QFile::encodeName(folder + "/native_app_log.txt").constData(), 0600), 0);
  NativeLog::writeLine(folder, "line\n");
  EXPECT_EQ(QFileInfo(folder + "/native_app_log.txt").size(), 0);
}

TEST_F(NativeLogTest, QueuedLinesKeepTheirOrder) {
  NativeLog log;
  QByteArray expected;
  for (int i = 0; i < 200; ++i) {
    const QByteArray line = QByteArray::number(i) + '\n';
    log.append(dir.path(), line);
    expected += line;
  }
  log.queue().flush();
  EXPECT_EQ(read(path("native_app_log.txt")), expected);
}

}  // namespace
}  // namespace kivo::testing
