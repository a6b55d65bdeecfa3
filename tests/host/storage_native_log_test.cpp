#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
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

TEST_F(NativeLogTest, LogFolderIsPrivate) {
  const QString fresh = path("a/b");
  NativeLog::writeLine(fresh, "one\n");
  EXPECT_EQ(read(fresh + "/native_app_log.txt"), "one\n");
  EXPECT_EQ(mode(path("a")), 0700u);
  EXPECT_EQ(mode(fresh), 0700u);

  const QString loose = path("loose");
  ASSERT_TRUE(QDir().mkpath(loose));
  ASSERT_EQ(::chmod(QFile::encodeName(loose).constData(), 0777), 0);
  NativeLog::writeLine(loose, "two\n");
  EXPECT_EQ(mode(loose), 0700u);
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
