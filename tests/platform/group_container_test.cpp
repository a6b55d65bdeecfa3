/*
 * Tests how GroupContainer finds, creates and tightens its private group folder, and tests its
 * three path checks, all inside a fresh temporary folder. The fixture points KIVO_GROUP_CONTAINER
 * at paths built by tmp() and puts the variable back after each test. makePrivateDirectory is
 * checked for the modes it leaves and for links it must refuse. isRealDirectory and isSafeSubpath
 * are driven by tables that pair each path with the expected answer. modeOf reads permission bits
 * directly with stat, so the checks do not depend on GroupContainer's own code.
 */
#include "platform/defaults/group_container.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

namespace kivo {
namespace {

// Returns only the permission bits, masked with 07777 so the file type bits drop out. A directory
// made private reads as 0700. Returns -1 when stat fails, which no expected mode can match.
int modeOf(const QString& path) {
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// Points KIVO_GROUP_CONTAINER elsewhere for one test and puts it back afterwards.
class GroupContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    // The base is canonical so that tmp() paths contain no link in their prefix. isSafeSubpath
    // refuses paths that pass through a link (see the alias case), so a linked prefix would change
    // what the checks see.
    base_ = QFileInfo(dir_.path()).canonicalFilePath();
    saved_ = qgetenv("KIVO_GROUP_CONTAINER");
  }
  void TearDown() override { qputenv("KIVO_GROUP_CONTAINER", saved_); }
  QString tmp(const QString& name) const { return base_ + QLatin1Char('/') + name; }
  QTemporaryDir dir_;
  QString base_;
  QByteArray saved_;
};

TEST_F(GroupContainerTest, CreatesThePrivateContainerAndTightensALooseOne) {
  // The two missing levels above the group folder must be created by path() itself.
  qputenv("KIVO_GROUP_CONTAINER", tmp(QStringLiteral("a/b/group")).toUtf8());
  EXPECT_EQ(GroupContainer::path(), tmp(QStringLiteral("a/b/group")));
  EXPECT_EQ(modeOf(tmp(QStringLiteral("a/b/group"))), 0700);
  // Parents that path() creates get the same 0700 mode as the container.
  EXPECT_EQ(modeOf(tmp(QStringLiteral("a"))), 0700);

  ASSERT_TRUE(QDir().mkpath(tmp(QStringLiteral("loose"))));
  ASSERT_EQ(::chmod(QFile::encodeName(tmp(QStringLiteral("loose"))).constData(), 0755), 0);
  // The folder already exists with mode 0755, and path() is expected to narrow it to 0700 rather
  // than refuse it.
  qputenv("KIVO_GROUP_CONTAINER", tmp(QStringLiteral("loose")).toUtf8());
  EXPECT_EQ(GroupContainer::path(), tmp(QStringLiteral("loose")));
  EXPECT_EQ(modeOf(tmp(QStringLiteral("loose"))), 0700);

  QFile file(tmp(QStringLiteral("plain-file")));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  // A regular file in the container's place makes path() return no path instead of a folder.
  qputenv("KIVO_GROUP_CONTAINER", tmp(QStringLiteral("plain-file")).toUtf8());
  EXPECT_EQ(GroupContainer::path(), std::nullopt);
}

TEST_F(GroupContainerTest, DefaultsUnderTheDataLocation) {
  // With the variable unset, path() falls back to a folder under the user's data location.
  qunsetenv("KIVO_GROUP_CONTAINER");
  const auto path = GroupContainer::path();
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->endsWith(QStringLiteral("/kivo/group-containers/J8W3KD2T5N.is.kivonet.vpn")));
  EXPECT_EQ(modeOf(*path), 0700);
  // The optional argument names the container. A name that climbs out with "..", or an empty name,
  // gets no path.
  EXPECT_EQ(GroupContainer::path(QStringLiteral("../escape")), std::nullopt);
  EXPECT_EQ(GroupContainer::path(QStringLiteral("")), std::nullopt);
}

TEST_F(GroupContainerTest, MakePrivateDirectoryCreatesPrivateFoldersAndKeepsFoundOnes) {
  using Existing = GroupContainer::ExistingFolder;
  // Creates all three missing levels in one call.
  EXPECT_TRUE(GroupContainer::makePrivateDirectory(tmp(QStringLiteral("x/y/z"))));
  for (const char* created : {"x", "x/y", "x/y/z"}) {
    EXPECT_EQ(modeOf(tmp(QLatin1String(created))), 0700) << created;
  }
  // Found looser: kept unless the caller owns the folder and asks for it to be narrowed.
  ASSERT_EQ(::chmod(QFile::encodeName(tmp(QStringLiteral("x/y/z"))).constData(), 0755), 0);
  // The default ExistingFolder mode succeeds on the found folder but leaves its 0755 mode alone.
  EXPECT_TRUE(GroupContainer::makePrivateDirectory(tmp(QStringLiteral("x/y/z"))));
  EXPECT_EQ(modeOf(tmp(QStringLiteral("x/y/z"))), 0755);
  EXPECT_TRUE(
      GroupContainer::makePrivateDirectory(tmp(QStringLiteral("x/y/z")), Existing::Tighten));
  EXPECT_EQ(modeOf(tmp(QStringLiteral("x/y/z"))), 0700);
  // Only the folder asked for is narrowed, never the ones above it.
  ASSERT_EQ(::chmod(QFile::encodeName(tmp(QStringLiteral("x"))).constData(), 0755), 0);
  // Tighten applies to x/y only. Its parent x keeps the 0755 set just above.
  EXPECT_TRUE(GroupContainer::makePrivateDirectory(tmp(QStringLiteral("x/y")), Existing::Tighten));
  EXPECT_EQ(modeOf(tmp(QStringLiteral("x"))), 0755);
  // Only absolute paths are accepted.
  EXPECT_FALSE(GroupContainer::makePrivateDirectory(QStringLiteral("relative/dir")));
}

TEST_F(GroupContainerTest, MakePrivateDirectoryRefusesALinkInTheFoldersPlace) {
  using Existing = GroupContainer::ExistingFolder;
  const QString victim = tmp(QStringLiteral("victim"));
  ASSERT_TRUE(QDir().mkpath(victim));
  ASSERT_EQ(::chmod(QFile::encodeName(victim).constData(), 0755), 0);
  ASSERT_TRUE(QFile::link(victim, tmp(QStringLiteral("link"))));
  ASSERT_TRUE(QFile::link(tmp(QStringLiteral("nowhere")), tmp(QStringLiteral("dangling"))));
  QFile plain(tmp(QStringLiteral("plain")));
  ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
  plain.close();

  // A static is used because the handler must be a lambda that captures nothing, so that it
  // converts to the QtMessageHandler function pointer. It is cleared first so that an earlier run
  // leaves no text behind.
  static QStringList warnings;
  warnings.clear();
  const QtMessageHandler previous = qInstallMessageHandler(
      [](QtMsgType, const QMessageLogContext&, const QString& text) { warnings << text; });
  const struct {
    const char* path;
    Existing existing;
  } refused[] = {
      {"link", Existing::KeepMode},        {"link", Existing::Tighten},
      {"dangling", Existing::KeepMode},    {"plain", Existing::KeepMode},
      {"plain/below", Existing::KeepMode},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.path);
    EXPECT_FALSE(GroupContainer::makePrivateDirectory(tmp(QLatin1String(c.path)), c.existing));
  }
  // Puts back the earlier handler before any EXPECT can fail, so later tests log normally.
  qInstallMessageHandler(previous);
  EXPECT_EQ(modeOf(victim), 0755);  // the target was never chmodded
  // The dangling link is refused without its missing target being created through it.
  EXPECT_FALSE(QFileInfo::exists(tmp(QStringLiteral("nowhere"))));
  // Three of the five cases are links (link twice and dangling), and each logs one "refusing a
  // link" warning. The two plain-file cases fail without that text.
  EXPECT_EQ(warnings.filter(QStringLiteral("refusing a link")).size(), 3)
      << warnings.join('\n').toStdString();

  // Above the folders it creates, a link is the user's own layout and is followed.
  EXPECT_TRUE(GroupContainer::makePrivateDirectory(tmp(QStringLiteral("link/new"))));
  // The new folder lands inside the link's target and gets 0700, while the target itself keeps
  // 0755.
  EXPECT_EQ(modeOf(victim + QStringLiteral("/new")), 0700);
}

TEST_F(GroupContainerTest, RealDirectoryTable) {
  ASSERT_TRUE(QDir().mkpath(tmp(QStringLiteral("folder"))));
  ASSERT_TRUE(QFile::link(tmp(QStringLiteral("folder")), tmp(QStringLiteral("link"))));
  QFile plain(tmp(QStringLiteral("plain")));
  ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
  EXPECT_TRUE(GroupContainer::isRealDirectory(tmp(QStringLiteral("folder"))));
  // A link to a real folder does not count; the path itself must be a directory.
  EXPECT_FALSE(GroupContainer::isRealDirectory(tmp(QStringLiteral("link"))));
  EXPECT_FALSE(GroupContainer::isRealDirectory(tmp(QStringLiteral("plain"))));
  EXPECT_FALSE(GroupContainer::isRealDirectory(tmp(QStringLiteral("missing"))));
  // An empty path is refused.
  EXPECT_FALSE(GroupContainer::isRealDirectory(QString()));
}

TEST_F(GroupContainerTest, SafeSubpathTable) {
  const QString root = tmp(QStringLiteral("group"));
  const QString outside = tmp(QStringLiteral("outside"));
  ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/sub")));
  ASSERT_TRUE(QDir().mkpath(outside));
  // A sibling whose name only begins with the root's name, so a plain text prefix test would
  // wrongly accept it.
  ASSERT_TRUE(QDir().mkpath(tmp(QStringLiteral("group-evil"))));
  ASSERT_TRUE(QFile::link(outside, root + QStringLiteral("/escape")));
  ASSERT_TRUE(QFile::link(root + QStringLiteral("/sub"), root + QStringLiteral("/inner-link")));
  ASSERT_TRUE(QFile::link(root, tmp(QStringLiteral("alias"))));

  const struct {
    QString candidate;
    bool safe;
  } cases[] = {
      {root, true},
      {root + QStringLiteral("/sub"), true},
      {QStringLiteral("sub"), false},  // relative
      {QStringLiteral(""), false},
      {root + QStringLiteral("/../outside"), false},  // climbs out
      {root + QStringLiteral("/sub/../sub"), false},  // ".." even when it stays inside
      {root + QStringLiteral("/./sub"), false},
      {root + QStringLiteral("/escape"), false},  // link pointing out
      {root + QStringLiteral("/escape/"), false},
      {root + QStringLiteral("/inner-link"), false},  // link, even pointing inside
      {tmp(QStringLiteral("alias/sub")), false},      // through a link to the container
      {outside, false},
      {tmp(QStringLiteral("group-evil")), false},  // shares the text prefix only
      {root + QStringLiteral("/missing"), false},  // does not exist
      {QStringLiteral("/"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.candidate.toStdString());
    EXPECT_EQ(GroupContainer::isSafeSubpath(c.candidate, root), c.safe);
  }
  // A root given through a link still contains its real sub-folders.
  EXPECT_TRUE(GroupContainer::isSafeSubpath(root + QStringLiteral("/sub"), tmp("alias")));
  // A root that does not exist contains nothing, not even itself.
  EXPECT_FALSE(GroupContainer::isSafeSubpath(root, tmp(QStringLiteral("no-such-root"))));
}

}  // namespace
}  // namespace kivo
