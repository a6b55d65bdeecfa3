// Every store the app and the host read at start, against every kind of damage to its file: the
// start never stalls, what is wrong is said (the preferences' health for the screens, the log for
// the host's stores), nothing readable is lost, nothing is written over a file that could not be
// read, and a damaged file is kept aside before anything replaces it.
//
// Each case starts its store in a child process, as a user of its own (nobody) when the tests run
// as root, since root ignores file modes: the parent lays the damage out, waits a bounded time for
// the child's start-up and judges what the child saw and what is on disk afterwards.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>

#include "engine/async/scheduler.h"
#include "engine/files/checked_file.h"
#include "engine/plugins/preferences_store.h"
#include "host/login_item_manager.h"
#include "platform/defaults/group_container.h"
#include "platform/defaults/private_file.h"
#include "platform/defaults/user_defaults.h"
#include "platform/netext/vpn_system.h"

namespace kivo {
namespace {

using Json = nlohmann::ordered_json;

constexpr uid_t kOtherUser = 65534;  // nobody
constexpr gid_t kOtherGroup = 65534;
// Far more than any start-up takes; a store that blocks (a pipe opened for reading) never ends.
constexpr int kStartLimitMs = 15'000;

enum class Damage {
  truncated,
  randomBytes,
  empty,
  tooLarge,
  link,
  pipe,
  folder,
  unreadable,
  unwritable,
};

// What a store must do about it.
enum class Outcome {
  keptAside,    // moved aside as <name>.damaged-<time>, then the store starts empty and writes
  notReplaced,  // cannot be read: said, left as it is, nothing written over it
  readOnly,     // read (nothing lost), but cannot be written: said, left as it is
  replaced,     // not recognisable as the store's own but harmless: replaced on the next write
};

struct DamageRow {
  const char* name;
  Damage damage;
  Outcome outcome;
};

const DamageRow kDamages[] = {
    {"Truncated", Damage::truncated, Outcome::keptAside},
    {"RandomBytes", Damage::randomBytes, Outcome::keptAside},
    {"Empty", Damage::empty, Outcome::keptAside},
    {"TooLarge", Damage::tooLarge, Outcome::keptAside},
    {"LinkToDevZero", Damage::link, Outcome::keptAside},
    {"Pipe", Damage::pipe, Outcome::keptAside},
    {"Folder", Damage::folder, Outcome::notReplaced},
    {"Unreadable", Damage::unreadable, Outcome::notReplaced},
    {"Unwritable", Damage::unwritable, Outcome::readOnly},
};

// What the child saw while its store started and took one write.
struct Seen {
  bool keptValue = false;  // the value the good file held was read
  bool wrote = false;      // the write after start reached the file
  QString said;            // the store's health, or the log lines of the start and the write
};

// Collects every line logged while it lives (the child's start-up).
class LogLines {
 public:
  LogLines() { previous_ = qInstallMessageHandler(&LogLines::handle); }
  ~LogLines() { qInstallMessageHandler(previous_); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;
  static QString all() {
    std::lock_guard lock(mutex());
    return lines().join(QLatin1Char('\n'));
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
  static void handle(QtMsgType, const QMessageLogContext&, const QString& message) {
    std::lock_guard lock(mutex());
    lines().append(message);
  }
  QtMessageHandler previous_ = nullptr;
};

// One store as start-up uses it.
struct StoreUnderTest {
  const char* name;
  QString relativeFile;  // under the case folder
  qint64 cap;
  bool contentDamageReplaced = false;  // a damaged text is only "not ours" (the autostart entry)
  std::function<QByteArray(const QString& caseDir)> goodFile;  // holds the value kept
  std::function<Seen(const QString& caseDir)> start;           // runs in the child
};

QByteArray readAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeAll(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

QCoro::Task<void> recordWrite(QCoro::Task<bool> write, bool* wrote) {
  try {
    *wrote = co_await write;
  } catch (...) {
    *wrote = false;
  }
}

// A VPN profile store on `folder`, as the host's start makes it.
struct Profiles {
  ManualScheduler scheduler;
  TunnelProviderRegistry registry;

  std::optional<PlatformError> save(const QString& folder, const QString& description) {
    VpnSystem system(scheduler, registry, folder);
    auto manager = system.createManager();
    manager->setLocalizedDescription(description);
    TunnelProviderProtocol protocol;
    protocol.providerBundleIdentifier = QStringLiteral("is.kivonet.vpn.VPNExtension");
    manager->setProtocolConfiguration(protocol);
    std::optional<PlatformError> error = PlatformError{};
    manager->save([&](std::optional<PlatformError> e) { error = std::move(e); });
    scheduler.runUntilIdle();
    return error;
  }
  QStringList load(const QString& folder) {
    VpnSystem system(scheduler, registry, folder);
    QStringList descriptions;
    system.loadAll([&](auto managers, std::optional<PlatformError>) {
      for (const auto& manager : managers) {
        descriptions << manager->configuration().localizedDescription;
      }
    });
    scheduler.runUntilIdle();
    return descriptions;
  }
};

const QString kProgram = QStringLiteral("/opt/kivo/Kivo_B2B");

// The defaults stores keep "other" = "kept"; a write adds "added".
Seen startDefaults(const std::shared_ptr<UserDefaults>& defaults) {
  Seen seen;
  if (!defaults) {
    seen.said = LogLines::all();
    return seen;
  }
  seen.keptValue = defaults->string(QStringLiteral("other")) == QStringLiteral("kept");
  defaults->set(QStringLiteral("added"), QStringLiteral("yes"));
  defaults->flush();
  const CheckedFile::Contents file =
      CheckedFile::read(defaults->filePath(), PrivateFile::kDefaultMaxBytes);
  seen.wrote = file.status == CheckedFile::Status::Read && file.bytes.contains("\"added\"");
  seen.said = LogLines::all();
  return seen;
}

std::vector<StoreUnderTest> stores() {
  const QByteArray defaultsFile = R"({"other": "kept", "flag": true})";
  return {
      {"Preferences", QStringLiteral("data/kivo/shared_preferences.json"),
       FilePreferencesStore::kMaxFileBytes, false,
       [](const QString&) {
         return QByteArray(R"({"other": "kept", "kill_switch": true, "user_name": "ann"})");
       },
       [](const QString& caseDir) {
         Seen seen;
         ManualScheduler scheduler;
         FilePreferencesStore store(caseDir + QStringLiteral("/data/kivo/shared_preferences.json"),
                                    scheduler);
         try {
           seen.keptValue = store.getString(QStringLiteral("other")) == QStringLiteral("kept") &&
                            store.getString(QStringLiteral("user_name")) == QStringLiteral("ann");
         } catch (...) {
         }
         QCoro::Task<void> writing = recordWrite(
             store.setString(QStringLiteral("added"), QStringLiteral("yes")), &seen.wrote);
         store.waitForPendingWrites();
         scheduler.runUntilIdle();
         const StoreHealth health = store.health();
         seen.said = QStringLiteral("problem=%1 where=%2 kept=%3 reason=%4")
                         .arg(int(health.problem))
                         .arg(health.where, health.keptAt, health.reason);
         if (health.problem == StoreHealth::Problem::none) seen.said.clear();
         return seen;
       }},
      {"SharedDefaults",
       QStringLiteral("group/Library/Preferences/") + kAppGroupId + QStringLiteral(".json"),
       PrivateFile::kDefaultMaxBytes, false,
       [defaultsFile](const QString&) { return defaultsFile; },
       [](const QString& caseDir) {
         qputenv("KIVO_GROUP_CONTAINER", QFile::encodeName(caseDir + QStringLiteral("/group")));
         LogLines log;
         return startDefaults(UserDefaults::suite());
       }},
      {"StandardDefaults", QStringLiteral("config/kivo/is.kivonet.vpn.json"),
       PrivateFile::kDefaultMaxBytes, false,
       [defaultsFile](const QString&) { return defaultsFile; },
       [](const QString& caseDir) {
         // The process-wide instance is made once per process and may be another test's: the
         // host's start makes the same store on its own path.
         LogLines log;
         return startDefaults(std::make_shared<UserDefaults>(
             caseDir + QStringLiteral("/config/kivo/is.kivonet.vpn.json")));
       }},
      {"HostProfiles", QStringLiteral("system/vpn_preferences.json"), PrivateFile::kDefaultMaxBytes,
       false,
       [](const QString& caseDir) {
         Profiles source;
         const QString folder = caseDir + QStringLiteral("/source-system");
         EXPECT_FALSE(source.save(folder, QStringLiteral("kept")));
         const QByteArray bytes = readAll(folder + QStringLiteral("/vpn_preferences.json"));
         QDir(folder).removeRecursively();
         return bytes;
       },
       [](const QString& caseDir) {
         LogLines log;
         Seen seen;
         Profiles profiles;
         const QString folder = caseDir + QStringLiteral("/system");
         seen.keptValue = profiles.load(folder) == QStringList{QStringLiteral("kept")};
         const std::optional<PlatformError> error = profiles.save(folder, QStringLiteral("added"));
         seen.wrote = !error && profiles.load(folder).contains(QStringLiteral("added"));
         seen.said = LogLines::all();
         if (error) seen.said += QLatin1Char('\n') + error->description;
         return seen;
       }},
      {"AutostartEntry", QStringLiteral("autostart/is.kivonet.vpn.desktop"),
       AutostartEntry::kMaxEntryBytes, true,
       [](const QString&) { return AutostartEntry::desktopEntry(kProgram); },
       [](const QString& caseDir) {
         LogLines log;
         Seen seen;
         ManualScheduler scheduler;
         AutostartEntry entry(caseDir + QStringLiteral("/autostart"), kProgram, scheduler);
         seen.keptValue = entry.status() == LoginItemStatus::Enabled;
         // Registering again writes the entry whatever was there.
         const std::optional<PlatformError> error = entry.registerItem();
         seen.wrote = !error && entry.status() == LoginItemStatus::Enabled;
         seen.said = LogLines::all();
         if (error) seen.said += QLatin1Char('\n') + error->description;
         return seen;
       }},
  };
}

// What stands at a path, for telling whether it was left as it was.
struct Standing {
  bool exists = false;
  mode_t type = 0;
  mode_t mode = 0;
  uid_t owner = 0;
  qint64 size = 0;
  QByteArray bytes;  // a regular file's first bytes
  bool operator==(const Standing&) const = default;
};

Standing standingAt(const QString& path) {
  Standing standing;
  struct stat st {};
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return standing;
  standing.exists = true;
  standing.type = st.st_mode & S_IFMT;
  standing.mode = st.st_mode & 07777;
  standing.owner = st.st_uid;
  standing.size = st.st_size;
  if (S_ISREG(st.st_mode)) {
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) standing.bytes = file.read(4096);
  }
  return standing;
}

QStringList damagedCopies(const QString& path) {
  const QFileInfo info(path);
  return QDir(info.absolutePath())
      .entryList({info.fileName() + CheckedFile::damagedSuffix() + QLatin1Char('*')},
                 QDir::Files | QDir::System | QDir::Hidden, QDir::Name);
}

void chownTree(const QString& path, uid_t uid, gid_t gid) {
  ::lchown(QFile::encodeName(path).constData(), uid, gid);
  QDir dir(path);
  if (!QFileInfo(path).isDir() || QFileInfo(path).isSymLink()) return;
  for (const QFileInfo& entry :
       dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
    chownTree(entry.filePath(), uid, gid);
  }
}

class StoredFilesTest : public ::testing::TestWithParam<std::tuple<int, int>> {
 protected:
  static bool asRoot() { return ::geteuid() == 0; }

  // Runs `start` in a child (as nobody when root) and hands back what it saw; none when it did not
  // end within the limit (it is killed then).
  static std::optional<Seen> startInChild(const std::function<Seen()>& start) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(pipeFds[0]);
      if (asRoot()) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherGroup) != 0 ||
            ::setuid(kOtherUser) != 0) {
          ::_exit(3);
        }
      }
      const Seen seen = start();
      const std::string text = Json{{"keptValue", seen.keptValue},
                                    {"wrote", seen.wrote},
                                    {"said", seen.said.toStdString()}}
                                   .dump();
      const char* at = text.data();
      size_t left = text.size();
      while (left > 0) {
        const ssize_t put = ::write(pipeFds[1], at, left);
        if (put <= 0) break;
        at += put;
        left -= size_t(put);
      }
      ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string text;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartLimitMs);
    bool ended = false;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) break;
      pollfd fd{pipeFds[0], POLLIN, 0};
      if (::poll(&fd, 1, int(left)) <= 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(pipeFds[0], buffer, sizeof buffer);
      if (got <= 0) {
        ended = true;
        break;
      }
      text.append(buffer, size_t(got));
    }
    ::close(pipeFds[0]);
    if (!ended) ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    const Json json = Json::parse(text, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    Seen seen;
    seen.keptValue = json.value("keptValue", false);
    seen.wrote = json.value("wrote", false);
    seen.said = QString::fromStdString(json.value("said", std::string()));
    return seen;
  }

  // Puts `damage` in place of `path`, whose good contents are `good`.
  static void lay(Damage damage, const QString& path, const QByteArray& good, qint64 cap) {
    const QByteArray name = QFile::encodeName(path);
    switch (damage) {
      case Damage::truncated:
        ASSERT_TRUE(writeAll(path, good.left(good.size() / 2)));
        break;
      case Damage::randomBytes: {
        std::mt19937 random(44);
        QByteArray bytes(512, '\0');
        for (char& byte : bytes) byte = char(random() & 0xff);
        ASSERT_TRUE(writeAll(path, bytes));
        break;
      }
      case Damage::empty:
        ASSERT_TRUE(writeAll(path, QByteArray()));
        break;
      case Damage::tooLarge: {
        // A valid start, then far more than the store ever writes (sparse: nothing to write).
        ASSERT_TRUE(writeAll(path, good));
        ASSERT_EQ(::truncate(name.constData(), cap + 1024 * 1024), 0);
        break;
      }
      case Damage::link:
        ASSERT_EQ(::symlink("/dev/zero", name.constData()), 0);
        break;
      case Damage::pipe:
        ASSERT_EQ(::mkfifo(name.constData(), 0600), 0);
        break;
      case Damage::folder:
        ASSERT_TRUE(QDir().mkpath(path + QStringLiteral("/inner")));
        break;
      case Damage::unreadable:
      case Damage::unwritable:
        ASSERT_TRUE(writeAll(path, good));
        break;
    }
  }
};

TEST_P(StoredFilesTest, StartIsBoundedSaysWhatIsWrongAndKeepsWhatItCan) {
  const DamageRow& row = kDamages[std::get<0>(GetParam())];
  const StoreUnderTest store = stores()[size_t(std::get<1>(GetParam()))];
  const bool byMode = row.damage == Damage::unreadable || row.damage == Damage::unwritable;
  if (byMode && !asRoot()) {
    GTEST_SKIP() << "file modes bind only another user than the owner: needs root to start the "
                    "store as nobody";
  }
  Outcome outcome = row.outcome;
  if (store.contentDamageReplaced &&
      (row.damage == Damage::truncated || row.damage == Damage::randomBytes ||
       row.damage == Damage::empty)) {
    outcome = Outcome::replaced;
  }

  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString caseDir = dir.path();
  const QString file = caseDir + QLatin1Char('/') + store.relativeFile;
  const QString folder = QFileInfo(file).absolutePath();
  const QByteArray good = store.goodFile(caseDir);
  ASSERT_FALSE(good.isEmpty());
  ASSERT_TRUE(QDir().mkpath(folder));
  lay(row.damage, file, good, store.cap);
  if (HasFatalFailure()) return;

  if (asRoot()) {
    // The child's own folders, as a user's are; the mode cases are another owner's leftovers
    // (a run with sudo): unreadable is root's private file, unwritable root's file and folder.
    ASSERT_EQ(::chmod(QFile::encodeName(caseDir).constData(), 0755), 0);
    chownTree(caseDir, kOtherUser, kOtherGroup);
    if (row.damage == Damage::unreadable) {
      ASSERT_EQ(::chown(QFile::encodeName(file).constData(), 0, 0), 0);
      ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0600), 0);
    } else if (row.damage == Damage::unwritable) {
      ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), 0, 0), 0);
      ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0755), 0);
      ASSERT_EQ(::chown(QFile::encodeName(file).constData(), 0, 0), 0);
      ASSERT_EQ(::chmod(QFile::encodeName(file).constData(), 0644), 0);
    }
  }
  const Standing before = standingAt(file);

  const std::optional<Seen> seen = startInChild([&] { return store.start(caseDir); });
  ASSERT_TRUE(seen.has_value()) << "the store's start did not end within " << kStartLimitMs
                                << " ms (or the child failed)";
  const QStringList copies = damagedCopies(file);
  const std::string said = seen->said.toStdString();
  switch (outcome) {
    case Outcome::keptAside: {
      ASSERT_EQ(copies.size(), 1) << said;
      const Standing kept = standingAt(folder + QLatin1Char('/') + copies.front());
      Standing expected = before;
      expected.owner = kept.owner;  // the move keeps everything else
      EXPECT_EQ(kept, expected) << "the damaged copy is not what was there";
      EXPECT_TRUE(seen->said.contains(copies.front())) << "not said where it is kept: " << said;
      EXPECT_FALSE(seen->keptValue);
      EXPECT_TRUE(seen->wrote) << said;
      EXPECT_TRUE(QFileInfo(file).isFile() && !QFileInfo(file).isSymLink());
      break;
    }
    case Outcome::replaced:
      EXPECT_TRUE(copies.isEmpty());
      EXPECT_FALSE(seen->keptValue);
      EXPECT_TRUE(seen->wrote) << said;
      break;
    case Outcome::notReplaced:
    case Outcome::readOnly:
      EXPECT_TRUE(copies.isEmpty());
      EXPECT_EQ(standingAt(file), before) << "written over what could not be read or written";
      EXPECT_FALSE(seen->wrote);
      EXPECT_EQ(seen->keptValue, outcome == Outcome::readOnly) << said;
      EXPECT_TRUE(seen->said.contains(folder)) << "not said where: " << said;
      break;
  }
}

std::string caseName(const ::testing::TestParamInfo<std::tuple<int, int>>& info) {
  return std::string(kDamages[std::get<0>(info.param)].name) + "_" +
         stores()[size_t(std::get<1>(info.param))].name;
}

INSTANTIATE_TEST_SUITE_P(Table, StoredFilesTest,
                         ::testing::Combine(::testing::Range(0, int(std::size(kDamages))),
                                            ::testing::Range(0, 5)),
                         caseName);

}  // namespace
}  // namespace kivo
