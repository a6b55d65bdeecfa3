// The journal files: rolling at 2 MiB, sealing, the cap on sealed files, private permissions.

#include "app/services/telemetry/telemetry_journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

namespace kivo {
namespace {

// The permission bits of `path`, as chmod takes them.
int modeOf(const QString& path) {
  // Zero-initialised so nothing stale is read. A failed stat gives -1, which matches no mode, so a
  // missing path fails the mode checks. Masking with 07777 drops the file-type bits.
  struct stat info {};
  if (::stat(QFile::encodeName(path).constData(), &info) != 0) return -1;
  return static_cast<int>(info.st_mode & 07777);
}

class TelemetryJournalTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(temp.isValid()); }

  // The hooks make the journal deterministic. now returns the nowMs field, which tests advance by
  // hand. random returns 1, 2, 3… counting its calls. overflowLine records each (files, bytes)
  // pair and returns the line the journal writes for it.
  TelemetryJournal prepare() {
    TelemetryJournal::Hooks hooks{
        .now = [this] { return nowMs; },
        .random = [this] { return ++randomCalls; },
        .overflowLine =
            [this](qint64 files, qint64 bytes) {
              overflows.emplace_back(files, bytes);
              return QByteArray("{\"event\":\"telemetry_queue_overflow\",\"files\":") +
                     QByteArray::number(files) + ",\"bytes\":" + QByteArray::number(bytes) + "}\n";
            },
    };
    return TelemetryJournal::prepare(root(), hooks);
  }

  // Two folder levels below the temporary directory don't exist yet, so prepare must create
  // intermediate folders.
  QString root() const { return temp.path() + QStringLiteral("/a/b/telemetry"); }

  // A fatal assertion inside this helper only returns from the helper; the calling test keeps
  // running.
  static void writeFile(const QString& path, const QByteArray& content) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(content), content.size());
  }
  // A file that cannot be opened reads as empty.
  static QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }

  QTemporaryDir temp;
  // The value the now hook returns; sealed file names are built from it.
  qint64 nowMs = 1767225600000;
  quint32 randomCalls = 0;
  std::vector<std::pair<qint64, qint64>> overflows;
};

TEST_F(TelemetryJournalTest, PrepareMakesPrivateFoldersAndFile) {
  // An existing folder with open permissions is tightened too.
  ASSERT_TRUE(QDir().mkpath(root()));
  // Opening the folder up to 0755 beforehand shows that prepare tightens an existing folder to
  // 0700, not just newly made ones.
  ASSERT_EQ(::chmod(QFile::encodeName(root()).constData(), 0755), 0);
  TelemetryJournal journal = prepare();

  EXPECT_EQ(journal.currentFile(), root() + QStringLiteral("/current.ndjson"));
  EXPECT_EQ(journal.pendingDir(), root() + QStringLiteral("/pending"));
  EXPECT_EQ(modeOf(journal.rootDir()), 0700);
  EXPECT_EQ(modeOf(journal.pendingDir()), 0700);
  EXPECT_EQ(modeOf(journal.currentFile()), 0600);
  EXPECT_EQ(QFileInfo(journal.currentFile()).size(), 0);

  journal.append("{\"a\":1}\n");
  // rotate returns the pending listing after sealing. Afterwards both the sealed file and the
  // recreated current file must be 0600.
  ASSERT_EQ(journal.rotate().size(), 1);
  const QString sealed = journal.pendingFiles().front();
  EXPECT_EQ(modeOf(sealed), 0600);
  EXPECT_EQ(modeOf(journal.currentFile()), 0600);

  // A folder deleted behind the journal's back comes back private at the next append.
  ASSERT_TRUE(QDir(root()).removeRecursively());
  // append rebuilds the folders and the current file with private modes before writing.
  journal.append("{\"b\":2}\n");
  EXPECT_EQ(modeOf(journal.rootDir()), 0700);
  EXPECT_EQ(modeOf(journal.currentFile()), 0600);
  EXPECT_EQ(readFile(journal.currentFile()), QByteArray("{\"b\":2}\n"));
}

TEST_F(TelemetryJournalTest, PrepareFailsBelowARegularFile) {
  // A regular file at "a" blocks creating a/b/telemetry, so prepare throws.
  writeFile(temp.path() + QStringLiteral("/a"), "not a folder");
  EXPECT_THROW(prepare(), std::exception);
}

struct RollCase {
  qint64 currentSize;
  QString line;  // without its line feed
  bool seals;
};

TEST_F(TelemetryJournalTest, RollsWhenSizePlusLineCharactersExceedTwoMebibytes) {
  // The file is sealed when the current size plus the line's characters, line feed included,
  // exceeds 2,097,152. 2,096,952 + 200 lands exactly on the limit and stays. 2,096,953 + 200 is
  // one over and seals. The é case counts 101 characters, giving exactly the limit, and stays,
  // although its 201 bytes would have pushed it over.
  const RollCase cases[] = {
      // 2,097,000 bytes and a 200-character line: sealed first, the line starts a new file.
      {2'097'000, QString(199, QLatin1Char('x')), true},
      // Exactly at the limit is still fine.
      {2'096'952, QString(199, QLatin1Char('x')), false},
      {2'096'953, QString(199, QLatin1Char('x')), true},
      // The line counts in characters, not bytes: 101 characters take 201 bytes here.
      {2'097'051, QString(100, QChar(0x00E9)), false},
  };
  for (const RollCase& roll : cases) {
    SCOPED_TRACE(roll.currentSize);
    ASSERT_TRUE(QDir(root()).removeRecursively());
    TelemetryJournal journal = prepare();
    // Content is written behind the journal's back, so append must take the size from the file on
    // disk.
    writeFile(journal.currentFile(), QByteArray(roll.currentSize, 'a'));
    const QByteArray line = roll.line.toUtf8() + '\n';

    journal.append(line);

    const QStringList sealed = journal.pendingFiles();
    if (roll.seals) {
      ASSERT_EQ(sealed.size(), 1);
      // The sealed file holds only the earlier content; the new line starts the fresh current
      // file.
      EXPECT_EQ(QFileInfo(sealed.front()).size(), roll.currentSize);
      EXPECT_EQ(readFile(journal.currentFile()), line);
    } else {
      EXPECT_TRUE(sealed.isEmpty());
      EXPECT_EQ(QFileInfo(journal.currentFile()).size(), roll.currentSize + line.size());
    }
  }
}

TEST_F(TelemetryJournalTest, RotateSealsOnlyAJournalWithContent) {
  TelemetryJournal journal = prepare();
  // Nothing to seal means the random hook is never called.
  EXPECT_TRUE(journal.rotate().isEmpty());
  EXPECT_EQ(randomCalls, 0u);

  journal.append("{}\n");
  nowMs += 5;
  const QStringList sealed = journal.rotate();
  ASSERT_EQ(sealed.size(), 1);
  // The name is events-, the now value advanced by 5, and the first random value 1 padded to eight
  // digits.
  EXPECT_EQ(QFileInfo(sealed.front()).fileName(),
            QStringLiteral("events-1767225600005-00000001.ndjson"));
  EXPECT_EQ(readFile(sealed.front()), QByteArray("{}\n"));
  EXPECT_EQ(QFileInfo(journal.currentFile()).size(), 0);
}

// Only regular .ndjson files are listed, sorted by name rather than by write order. The text file,
// the folder named .ndjson and the link are all left out.
TEST_F(TelemetryJournalTest, PendingListingIsSortedAndIgnoresOtherEntries) {
  TelemetryJournal journal = prepare();
  writeFile(journal.pendingDir() + QStringLiteral("/events-2-00000000.ndjson"), "{}\n");
  writeFile(journal.pendingDir() + QStringLiteral("/events-1-00000000.ndjson"), "{}\n");
  writeFile(journal.pendingDir() + QStringLiteral("/notes.txt"), "x");
  ASSERT_TRUE(QDir().mkdir(journal.pendingDir() + QStringLiteral("/folder.ndjson")));
  ASSERT_TRUE(QFile::link(journal.pendingDir() + QStringLiteral("/events-1-00000000.ndjson"),
                          journal.pendingDir() + QStringLiteral("/events-3-link.ndjson")));

  EXPECT_EQ(journal.pendingFiles(),
            (QStringList{journal.pendingDir() + QStringLiteral("/events-1-00000000.ndjson"),
                         journal.pendingDir() + QStringLiteral("/events-2-00000000.ndjson")}));
}

TEST_F(TelemetryJournalTest, MoreThan512SealedFilesDropTheOldestWithAnOverflowRecord) {
  struct Case {
    int existing;
    bool currentHasContent;
  };
  // 513 already sealed; or 512 sealed plus the journal being sealed now.
  for (const Case& scenario : {Case{513, false}, Case{512, true}}) {
    SCOPED_TRACE(scenario.existing);
    ASSERT_TRUE(QDir(root()).removeRecursively());
    overflows.clear();
    TelemetryJournal journal = prepare();
    for (int i = 0; i < scenario.existing; ++i) {
      // Older files are larger, so the dropped size tells which ones went.
      writeFile(journal.pendingDir() + QStringLiteral("/events-%1-00000000.ndjson").arg(1000 + i),
                QByteArray(i == 0 ? 10 : 3, 'x'));
    }
    if (scenario.currentHasContent) journal.append("{\"now\":1}\n");

    const QStringList remaining = journal.rotate();

    ASSERT_EQ(remaining.size(), 512);
    EXPECT_EQ(journal.pendingFiles(), remaining);
    EXPECT_EQ(QFileInfo(remaining.front()).fileName(),
              QStringLiteral("events-1001-00000000.ndjson"));
    EXPECT_FALSE(
        QFileInfo::exists(journal.pendingDir() + QStringLiteral("/events-1000-00000000.ndjson")));
    ASSERT_EQ(overflows.size(), 1u);
    // One file of 10 bytes was dropped. Since only events-1000 is 10 bytes, the byte count
    // confirms which file went.
    EXPECT_EQ(overflows.front(), std::make_pair(qint64{1}, qint64{10}));
    // The overflow record is appended to the fresh current file, to be sealed at a later rotation.
    EXPECT_EQ(readFile(journal.currentFile()),
              QByteArray("{\"event\":\"telemetry_queue_overflow\",\"files\":1,\"bytes\":10}\n"));
  }
}

TEST_F(TelemetryJournalTest, AFailedSealLeavesTheCurrentFileForTheNextRotation) {
  TelemetryJournal journal = prepare();
  journal.append("{\"kept\":true}\n");
  // The pending folder cannot be made while a regular file has its name.
  ASSERT_TRUE(QDir(journal.pendingDir()).removeRecursively());
  // With a regular file in the pending folder's place, sealing fails; rotate returns empty and the
  // current content stays put.
  writeFile(journal.pendingDir(), "in the way");

  EXPECT_TRUE(journal.rotate().isEmpty());
  EXPECT_EQ(readFile(journal.currentFile()), QByteArray("{\"kept\":true}\n"));

  ASSERT_TRUE(QFile::remove(journal.pendingDir()));
  // Once the obstacle is gone, the next rotation seals the kept content.
  const QStringList sealed = journal.rotate();
  ASSERT_EQ(sealed.size(), 1);
  EXPECT_EQ(readFile(sealed.front()), QByteArray("{\"kept\":true}\n"));
}

TEST_F(TelemetryJournalTest, AppendFailsWhenTheCurrentFileCannotBeWritten) {
  TelemetryJournal journal = prepare();
  ASSERT_TRUE(QFile::remove(journal.currentFile()));
  // A folder where the current file should be makes append throw instead of losing the line
  // silently.
  ASSERT_TRUE(QDir().mkdir(journal.currentFile()));
  EXPECT_THROW(journal.append("{}\n"), std::exception);
}

}  // namespace
}  // namespace kivo
