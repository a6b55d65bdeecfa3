// Start at login: the XDG autostart entry (its exact content, mode, quoting and status), the
// manager's rules for errors the system reports, and "setStartOnStartup"/"getStartOnStartup".

#include <sys/stat.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSemaphore>
#include <QStandardPaths>

#include "host/login_item_manager.h"
#include "tests/host/host_fixture.h"

namespace kivo::testing {
namespace {

// A file that cannot be opened, a missing one included, reads as an empty array instead of failing
// the test, so a removed entry simply compares unequal to expected content.
QByteArray read(const QString& file) {
  QFile f(file);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The parent folders are made first; QIODevice::WriteOnly truncates, so each call leaves only
// these bytes. A failed ASSERT here returns from this helper only, and the calling test keeps
// running.
void write(const QString& file, const QByteArray& bytes) {
  ASSERT_TRUE(QDir().mkpath(QFileInfo(file).path()));
  QFile f(file);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

// Keeps the permission, setuid, setgid and sticky bits: a regular file reported as 0100644 gives
// 0644. A failed stat gives 0, which no expected mode matches.
mode_t mode(const QString& file) {
  struct stat st {};
  if (::stat(QFile::encodeName(file).constData(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(AutostartEntryTest, ExecQuotesTheProgramPath) {
  struct Case {
    QString path;
    QString exec;
  };
  // Every result is wrapped in double quotes. A percent sign is doubled ("100%" becomes "100%%").
  // A real newline or tab becomes the two characters \n or \t. Shell characters such as ; | & and
  // the single quote stay as they are.
  const Case cases[] = {
      {"/opt/kivo/Kivo_B2B", R"("/opt/kivo/Kivo_B2B")"},
      {"/home/a b/Kivo B2B", R"("/home/a b/Kivo B2B")"},
      // Inside the quotes `"`, `` ` ``, `$` and `\` take a backslash; the string escapes then
      // double every backslash, so a literal one takes four.
      {R"(/x/"q"/`c`/$HOME/back\slash)", R"("/x/\\"q\\"/\\`c\\`/\\$HOME/back\\\\slash")"},
      {"/x/100%/%f", R"("/x/100%%/%%f")"},
      {"/x/new\nline\ttab", R"("/x/new\nline\ttab")"},
      {"/x/'single';|&<>~*?#()", R"x("/x/'single';|&<>~*?#()")x"},
  };
  // The path is streamed with each failure so the failing row can be told apart.
  for (const Case& c : cases) {
    EXPECT_EQ(AutostartEntry::execArgument(c.path), c.exec) << c.path.toStdString();
  }
}

// Each test gets its own temporary folder; SetUp does not create the autostart folder, and write()
// makes it on demand.
class AutostartFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir.isValid()); }
  QString folder() const { return dir.filePath(QStringLiteral("config/autostart")); }
  QString file() const { return folder() + QStringLiteral("/is.kivonet.vpn.desktop"); }

  QTemporaryDir dir;
};

TEST_F(AutostartFileTest, StatusIsEnabledOnlyForAnEntryThatStartsThisProgram) {
  // The folder does not exist yet, so this first status is read with no file at all.
  AutostartEntry entry(folder(), QStringLiteral("/opt/kivo/Kivo_B2B"));
  EXPECT_EQ(entry.status(), LoginItemStatus::NotRegistered);

  struct Case {
    const char* content;
    LoginItemStatus status;
  };
  // Enabled needs the [Desktop Entry] group and an Exec equal to the quoted path of this program,
  // with spaces around = allowed. An unquoted Exec with an argument does not match.
  const Case cases[] = {
      {"[Desktop Entry]\nType=Application\nExec=\"/opt/kivo/Kivo_B2B\"\n",
       LoginItemStatus::Enabled},
      {"[Desktop Entry]\nExec = \"/opt/kivo/Kivo_B2B\"\n", LoginItemStatus::Enabled},
      // Another copy of the program.
      {"[Desktop Entry]\nExec=\"/old/place/Kivo_B2B\"\n", LoginItemStatus::NotFound},
      {"[Desktop Entry]\nExec=/opt/kivo/Kivo_B2B --flag\n", LoginItemStatus::NotFound},
      // The right line in another group does not count.
      {"[Desktop Action x]\nExec=\"/opt/kivo/Kivo_B2B\"\n", LoginItemStatus::NotFound},
      // The desktop's own way of switching an entry off.
      {"[Desktop Entry]\nExec=\"/opt/kivo/Kivo_B2B\"\nHidden=true\n",
       LoginItemStatus::NotRegistered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    // The same entry object is asked again after each rewrite, so the status is read from disk on
    // every call.
    write(file(), c.content);
    EXPECT_EQ(entry.status(), c.status);
  }

  // Enabling rewrites an entry for another copy; disabling removes it.
  LoginItemManager manager(std::make_unique<AutostartEntry>(folder(), "/opt/kivo/Kivo_B2B"));
  write(file(), "[Desktop Entry]\nExec=\"/old/place/Kivo_B2B\"\n");
  EXPECT_FALSE(manager.isEnabled());
  // setEnabled returns an optional error, so EXPECT_FALSE means success. The entry for another
  // copy counts as NotFound, so enabling writes over it.
  EXPECT_FALSE(manager.setEnabled(true));
  EXPECT_EQ(entry.status(), LoginItemStatus::Enabled);
  write(file(), "[Desktop Entry]\nExec=\"/old/place/Kivo_B2B\"\n");
  // Disabling removes the file even though it names another program's path.
  EXPECT_FALSE(manager.setEnabled(false));
  EXPECT_FALSE(QFile::exists(file()));
}

TEST_F(AutostartFileTest, AProgramPathTheFormatCannotCarryIsRefused) {
  // A relative path and a path containing '=' are both refused before anything is written.
  for (const QString& path : {QStringLiteral("relative/Kivo_B2B"), QStringLiteral("/a=b/Kivo")}) {
    AutostartEntry entry(folder(), path);
    const auto error = entry.registerItem();
    ASSERT_TRUE(error) << path.toStdString();
    EXPECT_EQ(error->domain, AutostartEntry::kErrorDomain);
    EXPECT_FALSE(QFile::exists(file()));
  }
}

// A login-item service whose answers the test sets.
class FakeLoginItems final : public LoginItemService {
 public:
  // current changes only through the test or a call. Both calls count themselves, set current to
  // afterCall whether or not they fail, and return callError, so any failure can be paired with
  // any resulting status.
  LoginItemStatus status() const override { return current; }
  std::optional<PlatformError> registerItem() override {
    ++registers;
    current = afterCall;
    return callError;
  }
  std::optional<PlatformError> unregisterItem() override {
    ++unregisters;
    current = afterCall;
    return callError;
  }

  LoginItemStatus current = LoginItemStatus::NotRegistered;
  LoginItemStatus afterCall = LoginItemStatus::NotRegistered;
  std::optional<PlatformError> callError;
  int registers = 0;
  int unregisters = 0;
};

TEST(LoginItemManagerTest, ReportedErrorsCountOnlyWhenTheStatusIsNotWhatWasAsked) {
  using S = LoginItemStatus;
  const PlatformError failure{"SMAppServiceErrorDomain", 1, "Operation not permitted"};
  struct Case {
    const char* name;
    bool enable;
    S before;
    S after;
    bool callFails;
    int registers;
    int unregisters;
    bool error;
  };
  // Enabling registers unless the status is already Enabled; RequiresApproval still registers.
  // Disabling unregisters unless it is already NotRegistered. A failed call is passed on only when
  // the status afterwards is not what was asked. For example, "error and still there" goes from
  // Enabled, the unregister fails, the status stays Enabled, and the error comes back.
  const Case cases[] = {
      {"already enabled", true, S::Enabled, S::Enabled, false, 0, 0, false},
      {"registers", true, S::NotRegistered, S::Enabled, false, 1, 0, false},
      {"awaiting approval registers", true, S::RequiresApproval, S::RequiresApproval, false, 1, 0,
       false},
      {"error but needs approval", true, S::NotRegistered, S::RequiresApproval, true, 1, 0, false},
      {"error but enabled", true, S::NotFound, S::Enabled, true, 1, 0, false},
      {"error and not registered", true, S::NotRegistered, S::NotRegistered, true, 1, 0, true},
      {"already off", false, S::NotRegistered, S::NotRegistered, false, 0, 0, false},
      {"unregisters", false, S::Enabled, S::NotRegistered, false, 0, 1, false},
      {"error but gone", false, S::RequiresApproval, S::NotRegistered, true, 0, 1, false},
      {"error and still there", false, S::Enabled, S::Enabled, true, 0, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto service = std::make_unique<FakeLoginItems>();
    // The reference is taken before ownership moves into the manager, so the counters can be read
    // after the call; it stays valid while this iteration's manager lives.
    FakeLoginItems& fake = *service;
    fake.current = c.before;
    fake.afterCall = c.after;
    if (c.callFails) fake.callError = failure;
    LoginItemManager manager(std::move(service));

    const auto error = manager.setEnabled(c.enable);
    EXPECT_EQ(fake.registers, c.registers);
    EXPECT_EQ(fake.unregisters, c.unregisters);
    ASSERT_EQ(error.has_value(), c.error);
    if (error) {
      // The manager hands back the service's own error, description included.
      EXPECT_EQ(error->description, failure.description);
    }
  }

  auto service = std::make_unique<FakeLoginItems>();
  FakeLoginItems& fake = *service;
  LoginItemManager manager(std::move(service));
  // Enabled and RequiresApproval count as on, NotRegistered and NotFound as off. The status is
  // asked anew on each isEnabled call.
  for (const auto& [status, enabled] :
       {std::pair{S::NotRegistered, false}, std::pair{S::Enabled, true},
        std::pair{S::RequiresApproval, true}, std::pair{S::NotFound, false}}) {
    fake.current = status;
    EXPECT_EQ(manager.isEnabled(), enabled);
  }
}

// The channel methods over the process's own login item, in the test's private HOME.
class StartOnStartupTest : public HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    folder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
             QStringLiteral("/autostart");
    // Stops before any write when the config location is not under the home path.
    ASSERT_TRUE(folder.startsWith(QDir::homePath())) << "not the test's private HOME";
    file = folder + QStringLiteral("/is.kivonet.vpn.desktop");
  }
  void TearDown() override {
    // A file at the folder's path is removed first; removeRecursively then clears the usual
    // folder.
    QFile::remove(folder);  // a file in the folder's place, when a test put one there
    QDir(folder).removeRecursively();
    HostFixture::TearDown();
  }

  QByteArray hostLog() {
    // The log queue is flushed first so lines queued by a failing call are on disk before the
    // read.
    manager->nativeLogQueue().flush();
    return read(manager->workingDirectory() + QStringLiteral("/native_app_log.txt"));
  }

  QString folder;
  QString file;
};

TEST_F(StartOnStartupTest, RoundTripWritesAndRemovesTheAutostartEntry) {
  registerManager();
  EXPECT_EQ(result("getStartOnStartup"), false);

  EXPECT_EQ(result("setStartOnStartup", QVariantMap{{"enabled", true}}), true);
  const QByteArray expected =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Kivo B2B\n"
      "Exec=\"" +
      QCoreApplication::applicationFilePath().toUtf8() +
      "\"\n"
      "Terminal=false\n";
  EXPECT_EQ(read(file), expected);
  // A new entry is written with mode 0644.
  EXPECT_EQ(mode(file), 0644u);
  EXPECT_EQ(result("getStartOnStartup"), true);

  // Enabled already: answered true, the entry is left as it is.
  ASSERT_TRUE(QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
  // The mode was narrowed to 0600 just before; that it stays 0600 shows an already enabled entry
  // is not rewritten.
  EXPECT_EQ(result("setStartOnStartup", QVariantMap{{"enabled", true}}), true);
  EXPECT_EQ(mode(file), 0600u);

  EXPECT_EQ(result("setStartOnStartup", QVariantMap{{"enabled", false}}), true);
  EXPECT_FALSE(QFile::exists(file));
  EXPECT_EQ(result("getStartOnStartup"), false);
  // Disabling when nothing is registered still answers true.
  EXPECT_EQ(result("setStartOnStartup", QVariantMap{{"enabled", false}}), true);
}

// The entry is written (and synced) on the host's file worker, never on the main loop: while the
// worker is held the call stays unanswered and nothing is on disk, and a read asked for after it
// waits for it and answers what it left.
TEST_F(StartOnStartupTest, TheEntryIsWrittenOnTheFileWorker) {
  registerManager();
  QSemaphore gate;
  struct Release {
    QSemaphore& gate;
    ~Release() { gate.release(); }  // a failed check below still lets the worker go
  } release{gate};
  // Blocks the file worker on the semaphore until the test releases it.
  manager->fileWorkQueue().async([&gate] { gate.acquire(); });

  // The calls are made directly, not through call(), which flushes the file worker while it is
  // still held.
  MethodChannel channel(messenger.peer(), VPNManager::kMethodChannel);
  auto set = observeTask(channel.invokeMethod("setStartOnStartup", QVariantMap{{"enabled", true}}));
  auto get = observeTask(channel.invokeMethod("getStartOnStartup"));
  // Only the main loop runs here, and the held worker keeps both answers back.
  scheduler.runUntilIdle();
  EXPECT_FALSE(set.isDone());
  EXPECT_FALSE(get.isDone());
  EXPECT_FALSE(QFile::exists(file));

  gate.release();
  // settle flushes the worker and then the main loop. The read was queued behind the write, so it
  // answers true.
  settle();
  ASSERT_TRUE(set.isDone());
  ASSERT_TRUE(get.isDone());
  EXPECT_EQ(set.value(), true);
  EXPECT_EQ(get.value(), true);
  EXPECT_TRUE(QFile::exists(file));
}

TEST_F(StartOnStartupTest, EnabledMustBeABoolean) {
  registerManager();
  // None of these is a map with a boolean "enabled"; an integer 1 is not taken as true.
  for (const QVariant& arguments :
       {QVariant(), QVariant(QVariantMap{}), QVariant(QVariantMap{{"enabled", "yes"}}),
        QVariant(QVariantMap{{"enabled", 1}})}) {
    EXPECT_EQ(failure("setStartOnStartup", arguments),
              std::make_pair(QStringLiteral("INVALID_ARGS"), QStringLiteral("Missing enabled")));
  }
  // A refused call writes no entry.
  EXPECT_FALSE(QFile::exists(file));
}

TEST_F(StartOnStartupTest, AFailureIsAnsweredAndLogged) {
  registerManager();
  // A file where the folder should be: the entry cannot be written, even by root.
  write(folder, "not a folder");

  const auto [code, message] = failure("setStartOnStartup", QVariantMap{{"enabled", true}});
  // The code is LOGIN_ITEM_ERROR and the message names the folder that could not be made.
  EXPECT_EQ(code, "LOGIN_ITEM_ERROR");
  EXPECT_EQ(message, "Could not create the folder " + folder);
  EXPECT_TRUE(hostLog().contains(
      ("[LoginItem] setEnabled(true) failed: Could not create the folder " + folder).toUtf8()));
  // After the failure the status still reads off.
  EXPECT_EQ(result("getStartOnStartup"), false);
}

}  // namespace
}  // namespace kivo::testing
