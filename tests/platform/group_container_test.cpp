#include "platform/defaults/group_container.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

namespace kivo {
namespace {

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
  qputenv("KIVO_GROUP_CONTAINER", tmp(QStringLiteral("a/b/group")).toUtf8());
  EXPECT_EQ(GroupContainer::path(), tmp(QStringLiteral("a/b/group")));
  EXPECT_EQ(modeOf(tmp(QStringLiteral("a/b/group"))), 0700);
  EXPECT_EQ(modeOf(tmp(QStringLiteral("a"))), 0700);

  ASSERT_TRUE(QDir().mkpath(tmp(QStringLiteral("loose"))));
  ASSERT_EQ(::chmod(QFile::encodeName(tmp(QStringLiteral("loose"))).constData(), 0755), 0);
  qputenv("KIVO_GROUP_CONTAINER", tmp(QStringLiteral("loose")).toUtf8());
  EXPECT_EQ(GroupContainer::path(), tmp(QStringLiteral("loose")));
  EXPECT_EQ(modeOf(tmp(QStringLiteral("loose"))), 0700);

  QFile file(tmp(QStringLiteral("plain-file")));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  qputenv("KIVO_GROUP_CONTAINER", tmp(QStringLiteral("plain-file")).toUtf8());
  EXPECT_EQ(GroupContainer::path(), std::nullopt);
}

TEST_F(GroupContainerTest, DefaultsUnderTheDataLocation) {
  qunsetenv("KIVO_GROUP_CONTAINER");
  const auto path = GroupContainer::path();
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->endsWith(QStringLiteral("/kivo/group-containers/J8W3KD2T5N.is.kivonet.vpn")));
  EXPECT_EQ(modeOf(*path), 0700);
  EXPECT_EQ(GroupContainer::path(QStringLiteral("../escape")), std::nullopt);
  EXPECT_EQ(GroupContainer::path(QStringLiteral("")), std::nullopt);
}

TEST_F(GroupContainerTest, MakePrivateDirectory) {
  EXPECT_TRUE(GroupContainer::makePrivateDirectory(tmp(QStringLiteral("x/y/z"))));
  EXPECT_EQ(modeOf(tmp(QStringLiteral("x"))), 0700);
  EXPECT_EQ(modeOf(tmp(QStringLiteral("x/y/z"))), 0700);
  ASSERT_EQ(::chmod(QFile::encodeName(tmp(QStringLiteral("x/y/z"))).constData(), 0755), 0);
  EXPECT_TRUE(GroupContainer::makePrivateDirectory(tmp(QStringLiteral("x/y/z"))));
  EXPECT_EQ(modeOf(tmp(QStringLiteral("x/y/z"))), 0700);
  EXPECT_FALSE(GroupContainer::makePrivateDirectory(QStringLiteral("relative/dir")));
}

TEST_F(GroupContainerTest, SafeSubpathTable) {
  const QString root = tmp(QStringLiteral("group"));
  const QString outside = tmp(QStringLiteral("outside"));
  ASSERT_TRUE(QDir().mkpath(root + QStringLiteral("/sub")));
  ASSERT_TRUE(QDir().mkpath(outside));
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
  EXPECT_FALSE(GroupContainer::isSafeSubpath(root, tmp(QStringLiteral("no-such-root"))));
}

}  // namespace
}  // namespace kivo
