// The stores that keep settings and profiles in files (the standard and shared user defaults, the
// VPN preferences) with a symbolic link planted where their file should be: the link's target is
// neither read nor written, the link is kept aside and logged, and what is stored still persists.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <functional>
#include <mutex>

#include "engine/async/scheduler.h"
#include "engine/files/checked_file.h"
#include "platform/defaults/private_file.h"
#include "platform/defaults/user_defaults.h"
#include "platform/netext/vpn_system.h"

namespace kivo {
namespace {

// What the next launch finds, printable.
std::string shown(const std::optional<QString>& value) {
  return value ? value->toStdString() : std::string("<nothing>");
}

QByteArray readAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeAll(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

int modeOf(const QString& path) {
  struct stat st {};
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// Collects the warnings logged while it lives.
class LoggedWarnings {
 public:
  LoggedWarnings() {
    std::lock_guard lock(mutex());
    lines().clear();
    previous_ = qInstallMessageHandler(&LoggedWarnings::handle);
  }
  ~LoggedWarnings() { qInstallMessageHandler(previous_); }
  LoggedWarnings(const LoggedWarnings&) = delete;
  LoggedWarnings& operator=(const LoggedWarnings&) = delete;

  bool anyMentions(const QString& text) const {
    std::lock_guard lock(mutex());
    for (const QString& line : lines()) {
      if (line.contains(text)) return true;
    }
    return false;
  }

 private:
  static std::mutex& mutex() {
    static std::mutex instance;
    return instance;
  }
  static QStringList& lines() {
    static QStringList instance;
    return instance;
  }
  static void handle(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type != QtWarningMsg) return;
    std::lock_guard lock(mutex());
    lines().append(message);
  }

  QtMessageHandler previous_ = nullptr;
};

// One store that writes a file: where the file is, what a valid file holding a value looks like,
// how the value is stored, and how the next launch reads it back (none when nothing is stored).
struct Store {
  std::function<QString()> file;
  std::function<QByteArray(const QString& value)> fileHolding;
  std::function<void(const QString& value)> store;
  std::function<std::optional<QString>()> readAtStart;
};

QByteArray defaultsHolding(const QString& value) {
  return QStringLiteral(R"({"value": "%1"})").arg(value).toUtf8();
}

std::optional<QString> defaultsValue(const QString& file) {
  return UserDefaults(file).string(QStringLiteral("value"));  // a fresh instance: the next launch
}

// The VPN preferences on a folder of their own; every system made on it stands for one launch.
struct Preferences {
  ManualScheduler scheduler;
  TunnelProviderRegistry registry;
  QString folder;

  QString file() const { return folder + QStringLiteral("/vpn_preferences.json"); }

  // A valid preferences file holding one profile, as this store itself writes it.
  QByteArray holding(const QString& description) {
    Preferences source;
    source.folder = folder + QStringLiteral("-source");
    source.store(description);
    return readAll(source.file());
  }

  void store(const QString& description) {
    VpnSystem system(scheduler, registry, folder);
    auto manager = system.createManager();
    manager->setLocalizedDescription(description);
    TunnelProviderProtocol protocol;
    protocol.providerBundleIdentifier = QStringLiteral("is.kivonet.vpn.VPNExtension");
    manager->setProtocolConfiguration(protocol);
    std::optional<PlatformError> error;
    bool answered = false;
    manager->save([&](std::optional<PlatformError> e) {
      answered = true;
      error = std::move(e);
    });
    scheduler.runUntilIdle();
    EXPECT_TRUE(answered);
    EXPECT_FALSE(error) << (error ? error->description.toStdString() : std::string());
  }

  std::optional<QString> readAtStart() {
    VpnSystem system(scheduler, registry, folder);
    std::optional<QString> description;
    system.loadAll([&](auto managers, std::optional<PlatformError>) {
      if (!managers.isEmpty()) description = managers.front()->configuration().localizedDescription;
    });
    scheduler.runUntilIdle();
    return description;
  }
};

class StorageLinksTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    preferences.folder = dir.path() + QStringLiteral("/system");
  }
  void TearDown() override {
    // The standard and shared files belong to the whole test process: leave none behind.
    QFile::remove(UserDefaults::standard()->filePath());
    if (const auto suite = UserDefaults::suite()) QFile::remove(suite->filePath());
  }

  Store store(const QString& name) {
    if (name == QStringLiteral("StandardDefaults")) {
      return {[] { return UserDefaults::standard()->filePath(); }, defaultsHolding,
              [](const QString& value) {
                UserDefaults::standard()->set(QStringLiteral("value"), value);
                UserDefaults::standard()->flush();  // the store writes on its own worker
              },
              [] { return defaultsValue(UserDefaults::standard()->filePath()); }};
    }
    if (name == QStringLiteral("SharedDefaults")) {
      return {[] { return UserDefaults::suite()->filePath(); }, defaultsHolding,
              [](const QString& value) {
                UserDefaults::suite()->set(QStringLiteral("value"), value);
                UserDefaults::suite()->flush();
              },
              [] { return defaultsValue(UserDefaults::suite()->filePath()); }};
    }
    return {[this] { return preferences.file(); },
            [this](const QString& value) { return preferences.holding(value); },
            [this](const QString& value) { preferences.store(value); },
            [this] { return preferences.readAtStart(); }};
  }

  QTemporaryDir dir;
  Preferences preferences;
};

TEST_P(StorageLinksTest, LinkInPlaceOfTheFileIsNeitherReadNorWrittenAndTheValuePersists) {
  const Store under = store(QString::fromLatin1(GetParam()));
  const QString file = under.file();
  ASSERT_TRUE(QDir().mkpath(QFileInfo(file).path()));
  QFile::remove(file);

  // The link's target is a valid file of this store, so reading through the link would show.
  const QString target = dir.path() + QStringLiteral("/elsewhere.json");
  const QByteArray planted = under.fileHolding(QStringLiteral("planted"));
  ASSERT_FALSE(planted.isEmpty());
  ASSERT_TRUE(writeAll(target, planted));
  ASSERT_TRUE(QFile::link(target, file));

  {
    const LoggedWarnings warnings;
    EXPECT_EQ(shown(under.readAtStart()), "<nothing>") << "read through the link";
    EXPECT_TRUE(warnings.anyMentions(file)) << "the refused link is not logged";
  }

  under.store(QStringLiteral("stored"));
  EXPECT_EQ(readAll(target), planted) << "written through the link";
  const QFileInfo info(file);
  EXPECT_FALSE(info.isSymLink());
  EXPECT_TRUE(info.isFile());
  EXPECT_EQ(modeOf(file), 0600);
  // The link was kept aside as a damaged copy (still a link to the same target), and no
  // temporary file is left beside it.
  const QString kept = info.fileName() + CheckedFile::damagedSuffix();
  QStringList others = QDir(info.path())
                           .entryList({info.fileName() + QLatin1Char('*')},
                                      QDir::AllEntries | QDir::Hidden | QDir::System);
  const QStringList copies = others.filter(kept);
  ASSERT_EQ(copies.size(), 1) << "the link was not kept aside";
  EXPECT_EQ(QFileInfo(info.path() + QLatin1Char('/') + copies[0]).symLinkTarget(), target);
  others.removeAll(copies[0]);
  EXPECT_EQ(others, QStringList{info.fileName()});
  EXPECT_EQ(shown(under.readAtStart()), "stored");
}

INSTANTIATE_TEST_SUITE_P(Writers, StorageLinksTest,
                         ::testing::Values("StandardDefaults", "SharedDefaults", "VpnPreferences"),
                         [](const auto& info) { return std::string(info.param); });

// The helper itself, on what can stand in a file's place.
class PrivateFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir.isValid()); }
  QString at(const QString& name) const { return dir.path() + QLatin1Char('/') + name; }
  QTemporaryDir dir;
};

TEST_F(PrivateFileTest, OnlyAPlainFileIsRead) {
  ASSERT_TRUE(writeAll(at("plain"), "text"));
  ASSERT_TRUE(QFile::link(at("plain"), at("link")));
  ASSERT_TRUE(QFile::link(at("missing"), at("dangling")));
  ASSERT_TRUE(QDir().mkpath(at("folder")));
  // Opening a pipe for reading would wait for a writer; it must be refused at once instead.
  ASSERT_EQ(::mkfifo(QFile::encodeName(at("pipe")).constData(), 0600), 0);

  const struct {
    const char* name;
    PrivateFile::Status status;
  } cases[] = {
      {"plain", PrivateFile::Status::Read},     {"missing", PrivateFile::Status::Missing},
      {"link", PrivateFile::Status::Refused},   {"dangling", PrivateFile::Status::Refused},
      {"folder", PrivateFile::Status::Refused}, {"pipe", PrivateFile::Status::Refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PrivateFile::Contents contents = PrivateFile::read(at(QLatin1String(c.name)));
    EXPECT_EQ(contents.status, c.status);
    EXPECT_EQ(contents.bytes, c.status == PrivateFile::Status::Read ? "text" : QByteArray());
  }
}

TEST_F(PrivateFileTest, ReplacingKeepsTheOldFileWhenTheNewOneCannotTakeItsPlace) {
  // A folder in the file's place cannot be renamed over: the write fails, leaves the folder and
  // no temporary file behind.
  ASSERT_TRUE(QDir().mkpath(at("taken/inner")));
  EXPECT_FALSE(PrivateFile::replace(at("taken"), "new").isEmpty());
  EXPECT_TRUE(QFileInfo(at("taken/inner")).isDir());
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList{"taken"});

  // A file in a folder that does not exist is not written anywhere else.
  EXPECT_FALSE(PrivateFile::replace(at("absent/file"), "new").isEmpty());
  EXPECT_FALSE(QFileInfo::exists(at("absent")));
}

}  // namespace
}  // namespace kivo
