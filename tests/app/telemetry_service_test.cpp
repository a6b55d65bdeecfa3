// TelemetryService on virtual time: initialisation and its fallbacks, recording, sessions and the
// serial chain of journal work.

#include "app/services/telemetry/telemetry_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <mutex>

#include "app/services/telemetry/telemetry_record.h"
#include "engine/channels/binary_messenger.h"
#include "engine/channels/method_channel.h"
#include "engine/errors.h"
#include "engine/plugins/plugin_registry.h"
#include "tests/support/held_writes_preferences.h"
#include "tests/support/in_memory_preferences.h"
#include "tests/support/task_test_utils.h"

namespace kivo {
namespace {

using Json = nlohmann::ordered_json;

// Stands for a host that answers at once with the given directory.
QCoro::Task<QString> answerPath(QString path) { co_return path; }

// The co_return makes this function a coroutine, so the throw happens inside the task's body. It
// stands for a host that has no handler for the directory method.
QCoro::Task<QString> hostWithoutMethod() {
  throw MissingPluginException(
      QStringLiteral("No implementation found for method getTelemetryDirectory"));
  co_return QString();
}

// Stands for a host whose directory call fails with a platform error.
QCoro::Task<QString> hostFailing() {
  throw PlatformException(QStringLiteral("error"), QStringLiteral("boom"));
  co_return QString();
}

// Turns a Completer's shared future into a plain task, so a fake built on it stays unfinished
// until the test completes the Completer.
template <typename T>
QCoro::Task<T> waitFor(SharedTask<T> future) {
  co_return co_await future;
}

// A failing package lookup. The cases below expect the text "Exception: no bundle" and the release
// "dev+0".
QCoro::Task<PackageInfo> packageInfoFailing() {
  throw Exception(QStringLiteral("no bundle"));
  co_return PackageInfo{};
}

// Stands for a slow disk: each piece of file work runs 10 ms after it was handed over.
QCoro::Task<void> slowDisk(ManualScheduler& scheduler, std::function<void()> work) {
  // The sleep runs on the manual scheduler, so the work runs only after virtual time moves on by
  // 10 ms.
  co_await sleep(scheduler, 10);
  work();
}

// Throws without ever running the handed-over work, so that piece of file work is lost.
QCoro::Task<void> failingDisk() {
  throw OSError(QStringLiteral("disk gone"));
  co_return;
}

// The version and build number together give the release "1.4.2+311" that the records are expected
// to carry.
PackageInfo testPackageInfo() {
  PackageInfo info;
  info.appName = QStringLiteral("Kivo B2B");
  info.packageName = QStringLiteral("is.kivonet.vpn");
  info.version = QStringLiteral("1.4.2");
  info.buildNumber = QStringLiteral("311");
  return info;
}

QCoro::Task<PackageInfo> answerPackageInfo() { co_return testPackageInfo(); }

// Returns the permission bits of the path, or -1 if stat fails. The tests use it to check 0700
// folders and a 0600 journal file.
int modeOf(const QString& path) {
  struct stat info {};
  if (::stat(QFile::encodeName(path).constData(), &info) != 0) return -1;
  return static_cast<int>(info.st_mode & 07777);
}

// Reads newline-delimited JSON. The final newline leaves an empty piece, which is skipped, and a
// file that cannot be opened gives an empty list.
std::vector<Json> readRecords(const QString& path) {
  std::vector<Json> records;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return records;
  for (const QByteArray& line : file.readAll().split('\n')) {
    if (!line.isEmpty()) records.push_back(Json::parse(line.toStdString()));
  }
  return records;
}

std::vector<std::string> eventsOf(const std::vector<Json>& records) {
  std::vector<std::string> events;
  // Assumes each record has a string "event".
  for (const Json& record : records) events.push_back(record["event"].get<std::string>());
  return events;
}

// The fixture rebuilds the service singleton from fakes it owns. Most dependency lambdas read the
// fixture's members when they are called, so a test changes a member and then calls reset().
class TelemetryServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp.isValid());
    // A lambda rather than a fixed value, so the host's answer can be swapped per case and is
    // recomputed on each call.
    hostSource = [this] { return answerPath(hostDir()); };
    packageInfo = answerPackageInfo;
    reset();
  }

  // Empty dependencies replace the singleton, so a timer or file worker from one test does not
  // live on into the next.
  void TearDown() override { TelemetryService::resetForTesting({}); }

  // A fresh service made from the fixture's current fakes.
  void reset() {
    TelemetryService::Dependencies deps;
    deps.scheduler = &scheduler;
    // A set failure wins, then a substitute store, then the fixture's store. That store may be
    // null, which stands for no store at all.
    deps.openPreferences = [this]() -> std::shared_ptr<PreferencesStore> {
      if (preferencesFailure) throw Exception(*preferencesFailure);
      if (otherPreferences) return otherPreferences;
      return preferences;
    };
    deps.packageInfo = [this] { return packageInfo(); };
    // Counted, so tests can check that the host is asked for the directory only once.
    deps.hostDirectory = [this] {
      ++hostCalls;
      return hostSource();
    };
    deps.applicationSupportDirectory = [this] { return supportRoot; };
    deps.temporaryDirectory = [this] { return tempRoot; };
    // Deterministic: each call returns the next multiple of the constant, and randomCalls tells
    // how many 32-bit values the service drew.
    deps.random = [this] { return 0x9E3779B9u * ++randomCalls; };
    // These two are copied at this point, unlike the other dependencies, so changing fileWorker or
    // fileThread has an effect only after reset().
    deps.fileWorker = fileWorker;
    deps.fileThread = fileThread;
    TelemetryService::resetForTesting(std::move(deps));
  }

  void useSlowDisk() {
    // Every piece of file work from now on waits 10 ms of virtual time.
    fileWorker = [this](std::function<void()> work) {
      return slowDisk(scheduler, std::move(work));
    };
    reset();
  }

  TelemetryService& service() { return TelemetryService::instance(); }

  // runTask drives the manual scheduler until init completes.
  void init(TelemetrySessionContext context = {}) { runTask(scheduler, service().init(context)); }

  QString hostDir() const { return temp.path() + QStringLiteral("/group/telemetry"); }
  QString supportDir() const { return supportRoot + QStringLiteral("/kivovpn-telemetry"); }
  QString tempDir() const { return tempRoot + QStringLiteral("/kivovpn-telemetry"); }

  std::vector<Json> currentRecords() { return readRecords(service().currentFile()); }

  // Every record of the journal: sealed files oldest first, then the current file; one list per
  // file.
  std::vector<std::vector<Json>> journalFiles() {
    std::vector<std::vector<Json>> files;
    // Sorting by name gives time order, because sealed names begin with the millisecond time and
    // have a fixed width.
    QStringList names = QDir(service().pendingDir()).entryList(QDir::Files, QDir::Name);
    for (const QString& name : names) {
      files.push_back(readRecords(service().pendingDir() + QLatin1Char('/') + name));
    }
    files.push_back(currentRecords());
    return files;
  }

  ManualScheduler scheduler;
  QTemporaryDir temp;
  // Both roots sit under the temporary directory, so they vanish with it. This only works because
  // temp is declared before these members and is therefore constructed first.
  QString supportRoot = temp.path() + QStringLiteral("/support");
  QString tempRoot = temp.path() + QStringLiteral("/tmp");
  std::shared_ptr<InMemoryPreferences> preferences = std::make_shared<InMemoryPreferences>();
  // When set, the store the service opens in place of `preferences`.
  std::shared_ptr<PreferencesStore> otherPreferences;
  // When set, opening the store throws an Exception carrying this text.
  std::optional<QString> preferencesFailure;
  std::function<QCoro::Task<PackageInfo>()> packageInfo;
  std::function<QCoro::Task<QString>()> hostSource;
  std::function<QCoro::Task<void>(std::function<void()>)> fileWorker;
  // When set, journal work runs on this real thread instead of through fileWorker.
  std::shared_ptr<TelemetryFileWorker> fileThread;
  int hostCalls = 0;
  quint32 randomCalls = 0;
};

TEST_F(TelemetryServiceTest, InitStoresIdentifiersAndWritesTheInitializedRecord) {
  // The subscription URL given here never appears in the initialized record that is checked below.
  init({.method = QStringLiteral("xhttp"),
        .networkType = QStringLiteral("wifi"),
        .selectedServer = QStringLiteral("de-1"),
        .subscriptionUrl = QStringLiteral("https://panel.test/subs/tok/config.json"),
        .userId = QStringLiteral("alice")});

  ASSERT_TRUE(service().isInitialized());
  EXPECT_EQ(service().rootDir(), hostDir());
  // The folders must be private to the user (0700) and the journal file 0600.
  EXPECT_EQ(modeOf(hostDir()), 0700);
  EXPECT_EQ(modeOf(hostDir() + QStringLiteral("/pending")), 0700);
  EXPECT_EQ(modeOf(service().currentFile()), 0600);

  const QString installationId =
      *preferences->getString(QStringLiteral("telemetry_installation_id"));
  const QString deviceId = *preferences->getString(QStringLiteral("telemetry_device_id"));
  const QRegularExpression hex16(QStringLiteral("^[0-9a-f]{16}$"));
  EXPECT_TRUE(hex16.match(installationId).hasMatch()) << installationId.toStdString();
  EXPECT_TRUE(hex16.match(deviceId).hasMatch());
  // The two identifiers come from separate random draws and must differ.
  EXPECT_NE(installationId, deviceId);

  const auto records = currentRecords();
  ASSERT_EQ(records.size(), 1u);
  // The time is the scheduler's starting clock. The session is null before startSession, and
  // "fields" repeats the chosen root, the release and the environment.
  const Json expected = {
      {"ts", "2026-01-01T00:00:00.000Z"},
      {"platform", "macos"},
      {"runtime", "flutter"},
      {"environment", "test"},
      {"release", "1.4.2+311"},
      {"installation_id", installationId.toStdString()},
      {"device_id", deviceId.toStdString()},
      {"user_id", "alice"},
      {"session_id", nullptr},
      {"scenario_id", nullptr},
      {"selected_server", "de-1"},
      {"method", "xhttp"},
      {"network_type", "wifi"},
      {"level", "info"},
      {"event", "telemetry_initialized"},
      {"fields",
       {{"root_dir", hostDir().toStdString()}, {"release", "1.4.2+311"}, {"environment", "test"}}},
  };
  // Comparing the dumps checks the key order as well as the values.
  EXPECT_EQ(records.front().dump(), expected.dump());

  // The next start reuses what was stored.
  reset();
  // The second start reads the stored identifiers, and the store's write log still holds just the
  // two first writes.
  init();
  EXPECT_EQ(service().context().installationId, installationId);
  EXPECT_EQ(service().context().deviceId, deviceId);
  EXPECT_EQ(preferences->writes(), (QStringList{QStringLiteral("telemetry_installation_id"),
                                                QStringLiteral("telemetry_device_id")}));
}

// The first screen waits for telemetry's start, so that start does not wait for the new
// identifiers to reach the disk: they are in use at once, and land (or fail, said in the log)
// after it.
TEST_F(TelemetryServiceTest, InitDoesNotWaitForTheIdentifiersToReachTheDisk) {
  // Runs once with the held writes landing and once with them failing with "disk full".
  for (const std::optional<QString>& failure :
       {std::optional<QString>(), std::optional<QString>(QStringLiteral("disk full"))}) {
    SCOPED_TRACE(failure.value_or(QStringLiteral("landed")).toStdString());
    // This store holds writes until land() is called, while getString already returns the written
    // value.
    auto store = std::make_shared<HeldWritesPreferences>(scheduler);
    otherPreferences = store;
    reset();
    // Collects errors from tasks that nobody awaited; it must stay empty even when the writes
    // fail.
    ScopedUnhandledTaskErrors unhandled;

    init();

    ASSERT_TRUE(service().isInitialized());
    // init has finished while both identifier writes are still held.
    EXPECT_EQ(store->pending(), 2u);
    const std::optional<QString> installationId =
        store->getString(QStringLiteral("telemetry_installation_id"));
    ASSERT_TRUE(installationId.has_value());
    EXPECT_EQ(service().context().installationId, *installationId);
    EXPECT_EQ(service().context().deviceId,
              store->getString(QStringLiteral("telemetry_device_id")));
    EXPECT_EQ(currentRecords().back().value("event", ""), "telemetry_initialized");

    // An empty optional lets the writes succeed, and a text makes them fail with it. Either way
    // the identifiers in use stay the same.
    store->land(failure);
    scheduler.runUntilIdle();
    EXPECT_EQ(service().context().installationId, *installationId);
    EXPECT_TRUE(unhandled.texts.isEmpty()) << unhandled.texts.join(u'\n').toStdString();
  }
}

TEST_F(TelemetryServiceTest, EngineDependenciesUseThePluginsAndTheHost) {
  // The real plugin registry over a messenger stands in for the engine, with the preferences and
  // package-info plugins registered on it.
  BinaryMessenger messenger(scheduler);
  PluginRegistry registry(messenger, scheduler);
  registry.registrarFor(QString::fromLatin1(PreferencesPlugin::kKey))
      .setPlugin(std::make_shared<PreferencesPlugin>(preferences));
  registry.registrarFor(QString::fromLatin1(PackageInfoPlugin::kKey))
      .setPlugin(std::make_shared<PackageInfoPlugin>(testPackageInfo()));
  // The host side of the method channel runs on the messenger's peer end. It answers only the
  // directory request and reports every other method as not implemented.
  MethodChannel host(messenger.peer(), QStringLiteral("com.moxlab.flutter_singbox/methods"));
  host.setMethodCallHandler([this](const MethodCall& call, MethodResult result) {
    if (call.method == QLatin1String("getTelemetryDirectory")) {
      result.success(hostDir());
    } else {
      result.notImplemented();
    }
  });
  // Only the two local folders are overridden, so they land in the test's temporary directory.
  TelemetryService::Dependencies deps = TelemetryService::engineDependencies(registry);
  deps.applicationSupportDirectory = [this] { return supportRoot; };
  deps.temporaryDirectory = [this] { return tempRoot; };
  TelemetryService::resetForTesting(std::move(deps));

  init();

  EXPECT_EQ(service().rootDir(), hostDir());
  EXPECT_EQ(service().context().release, QStringLiteral("1.4.2+311"));
  // When every dependency answers, no fallback is recorded.
  EXPECT_EQ(service().initFallbacks(), Json::object());
  EXPECT_TRUE(preferences->containsKey(QStringLiteral("telemetry_installation_id")));
}

TEST_F(TelemetryServiceTest, InitFallbacksAreReportedInTheInitializedRecord) {
  // These Completers are not completed until the cases are over, so they stand for reads that
  // never answer.
  Completer<PackageInfo> neverPackage(scheduler);
  Completer<QString> neverHost(scheduler);
  struct Case {
    const char* name;
    std::function<void()> arrange;
    Json fallbacks;
    QString release;
    QString rootDir;
    bool idsStored;
  };
  // Without a usable store the identifiers exist only in memory. A package failure or a 2 s
  // timeout gives release "dev+0", and a silent host sends the journal to the temporary folder
  // even though application support is available.
  const Case cases[] = {
      {"no store", [this] { preferences = nullptr; }, Json{{"prefs_unavailable", true}},
       "1.4.2+311", hostDir(), false},
      {"store fails", [this] { preferencesFailure = QStringLiteral("locked"); },
       Json{{"prefs_error", "Exception: locked"}, {"prefs_unavailable", true}}, "1.4.2+311",
       hostDir(), false},
      {"package info fails", [this] { packageInfo = packageInfoFailing; },
       Json{{"package_info_fallback", "Exception: no bundle"}}, "dev+0", hostDir(), true},
      {"package info never answers",
       [&, this] { packageInfo = [&] { return waitFor(neverPackage.future()); }; },
       Json{{"package_info_fallback", "TimeoutException after 0:00:02.000000: package info"}},
       "dev+0", hostDir(), true},
      {"host never answers",
       [&, this] { hostSource = [&] { return waitFor(neverHost.future()); }; },
       Json{{"dir_resolver_timeout", true}}, "1.4.2+311", tempDir(), true},
  };
  // Each case starts from fresh fakes and an emptied temporary directory.
  for (const Case& scenario : cases) {
    SCOPED_TRACE(scenario.name);
    preferences = std::make_shared<InMemoryPreferences>();
    preferencesFailure.reset();
    packageInfo = answerPackageInfo;
    hostSource = [this] { return answerPath(hostDir()); };
    ASSERT_TRUE(QDir(temp.path()).removeRecursively());
    ASSERT_TRUE(QDir().mkpath(temp.path()));
    scenario.arrange();
    reset();

    init();

    EXPECT_EQ(service().initFallbacks(), scenario.fallbacks);
    EXPECT_EQ(service().context().release, scenario.release);
    EXPECT_EQ(service().rootDir(), scenario.rootDir);
    // An installation identifier exists in every case, stored or not.
    EXPECT_TRUE(service().context().installationId.has_value());
    EXPECT_EQ(preferences && preferences->containsKey(QStringLiteral("telemetry_installation_id")),
              scenario.idsStored);
    const auto records = currentRecords();
    ASSERT_EQ(records.size(), 1u);
    // Any fallback turns the initialized record into a warning and copies the fallbacks under
    // "init_fallbacks".
    EXPECT_EQ(records[0]["level"], "warning");
    EXPECT_EQ(records[0]["fields"]["init_fallbacks"], scenario.fallbacks);
  }
  // The reads that never answered do at last, after their limits: nothing is waiting for them.
  neverPackage.complete(PackageInfo{});
  neverHost.complete(QString());
  scheduler.runUntilIdle();
}

TEST_F(TelemetryServiceTest, DirectoryResolutionFallsThroughToLocalFolders) {
  struct Case {
    const char* name;
    std::function<QCoro::Task<QString>()> host;
    bool hasSupport;
    QString expected;
  };
  // An empty answer, a failing call and a missing method all fall back to application support, and
  // without that folder the temporary folder is used.
  const Case cases[] = {
      {"host answers nothing", [] { return answerPath(QString()); }, true, supportDir()},
      {"host call fails", hostFailing, true, supportDir()},
      {"host lacks the method", hostWithoutMethod, true, supportDir()},
      {"no application support", hostWithoutMethod, false, tempDir()},
  };
  for (const Case& scenario : cases) {
    SCOPED_TRACE(scenario.name);
    hostSource = scenario.host;
    // An empty support root stands for a platform without an application support folder.
    supportRoot = scenario.hasSupport ? temp.path() + QStringLiteral("/support") : QString();
    hostCalls = 0;
    reset();

    init();
    // Starting and ending a session must not ask the host again, so hostCalls stays at 1.
    runTask(scheduler, service().startSession());
    runTask(scheduler, service().endSession(QStringLiteral("failed"), QString()));

    EXPECT_EQ(service().rootDir(), scenario.expected);
    // These fall-throughs are ordinary outcomes and are not reported as fallbacks.
    EXPECT_EQ(service().initFallbacks(), Json::object());
    EXPECT_EQ(hostCalls, 1);
  }
}

TEST_F(TelemetryServiceTest, WithoutAnyUsableDirectoryTheServiceRunsWithTheJournalOff) {
  // Nothing can be created below a regular file, whoever runs the test.
  const QString blocker = temp.path() + QStringLiteral("/blocker");
  QFile file(blocker);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  hostSource = [blocker] { return answerPath(blocker + QStringLiteral("/telemetry")); };
  supportRoot = blocker + QStringLiteral("/support");
  tempRoot = blocker + QStringLiteral("/tmp");
  reset();

  init();

  EXPECT_TRUE(service().isInitialized());
  EXPECT_FALSE(service().isJournalEnabled());
  const Json& fallbacks = service().initFallbacks();
  ASSERT_TRUE(fallbacks.contains("dir_unusable"));
  // One entry for each folder tried, host first and temporary last, each in the form "path:
  // reason".
  ASSERT_EQ(fallbacks["dir_unusable"].size(), 3u);
  EXPECT_EQ(
      QString::fromStdString(fallbacks["dir_unusable"][0]).section(QStringLiteral(": "), 0, 0),
      blocker + QStringLiteral("/telemetry"));
  EXPECT_EQ(
      QString::fromStdString(fallbacks["dir_unusable"][2]).section(QStringLiteral(": "), 0, 0),
      blocker + QStringLiteral("/tmp/kivovpn-telemetry"));
  // With no folder left, the journal is switched off and this is recorded as a fallback of its
  // own.
  EXPECT_EQ(fallbacks["journal_disabled"], true);

  // Recording and sessions go on; nothing is written.
  runTask(scheduler, service().logEvent(QStringLiteral("connect_requested")));
  const QString session = runTask(scheduler, service().startSession());
  EXPECT_FALSE(session.isEmpty());
  runTask(scheduler, service().endSession(QStringLiteral("failed"), QStringLiteral("timeout")));
  // With the journal off, sealing gives an empty result.
  EXPECT_TRUE(runTask(scheduler, service().sealJournal()).isEmpty());
}

// Only the host folder is blocked here; the support root is the fixture's default.
TEST_F(TelemetryServiceTest, AnUnusableHostDirectoryFallsBackToApplicationSupport) {
  const QString blocker = temp.path() + QStringLiteral("/blocker");
  QFile file(blocker);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  hostSource = [blocker] { return answerPath(blocker + QStringLiteral("/telemetry")); };
  reset();

  init();

  EXPECT_EQ(service().rootDir(), supportDir());
  const auto records = currentRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "warning");
  // A single unusable folder is reported, and the journal stays on.
  EXPECT_EQ(records[0]["fields"]["init_fallbacks"]["dir_unusable"].size(), 1u);
  EXPECT_FALSE(records[0]["fields"]["init_fallbacks"].contains("journal_disabled"));
}

TEST_F(TelemetryServiceTest, ConcurrentInitCallsShareOneInitialisation) {
  Completer<PackageInfo> package(scheduler);
  // Package info is held, so neither init can finish until the test completes it.
  packageInfo = [&] { return waitFor(package.future()); };
  reset();

  auto first = observeTask(service().init({.method = QString(),
                                           .networkType = QString(),
                                           .selectedServer = QStringLiteral("de-1"),
                                           .subscriptionUrl = QString(),
                                           .userId = QString()}));
  auto second = observeTask(service().init({.method = QStringLiteral("xhttp"),
                                            .networkType = QString(),
                                            .selectedServer = QString(),
                                            .subscriptionUrl = QString(),
                                            .userId = QString()}));
  // A record made before init has finished waits for it.
  auto early = observeTask(
      service().logEvent(QStringLiteral("app_lifecycle_changed"), {}, QStringLiteral("debug")));
  // While package info is held, neither init call finishes, and the early record waits as well.
  scheduler.runUntilIdle();
  EXPECT_FALSE(first.isDone());
  EXPECT_FALSE(second.isDone());
  EXPECT_FALSE(early.isDone());

  package.complete(testPackageInfo());
  // Both calls finish on the same shared initialisation.
  driveUntilDone(scheduler, first);
  driveUntilDone(scheduler, second);
  driveUntilDone(scheduler, early);

  EXPECT_EQ(preferences->writes(), (QStringList{QStringLiteral("telemetry_installation_id"),
                                                QStringLiteral("telemetry_device_id")}));
  // Each identifier takes two 32-bit draws, so four draws means the identifiers were made exactly
  // once.
  EXPECT_EQ(randomCalls, 4u);  // two identifiers of 8 bytes each, nothing more
  // Both calls' contexts apply: the first call's server stays and the second call's method is
  // added, because empty strings do not overwrite a value.
  EXPECT_EQ(service().context().selectedServer, QStringLiteral("de-1"));
  EXPECT_EQ(service().context().method, QStringLiteral("xhttp"));
  const auto records = currentRecords();
  EXPECT_EQ(eventsOf(records),
            (std::vector<std::string>{"telemetry_initialized", "app_lifecycle_changed"}));
  // The early record is built only after init, so it carries the release and the merged context.
  EXPECT_EQ(records[1]["release"], "1.4.2+311");
  EXPECT_EQ(records[1]["method"], "xhttp");
}

TEST_F(TelemetryServiceTest, ContextUpdatesAndTheScenarioLabel) {
  // A label stored before start is read into the context by init.
  preferences->seed(QStringLiteral("telemetry_scenario_id"), QStringLiteral("lab-7"));
  init({.method = QStringLiteral("direct"),
        .networkType = QString(),
        .selectedServer = QString(),
        .subscriptionUrl = QString(),
        .userId = QString()});
  EXPECT_EQ(service().context().scenarioId, QStringLiteral("lab-7"));

  TelemetryContextUpdate update;
  update.method = QString();  // empty leaves the value
  update.networkType = QStringLiteral("ethernet");
  update.scenarioId = QStringLiteral("lab-8");
  runTask(scheduler, service().updateContext(update));
  EXPECT_EQ(service().context().method, QStringLiteral("direct"));
  EXPECT_EQ(service().context().networkType, QStringLiteral("ethernet"));
  // The new label is also written to the store.
  EXPECT_EQ(preferences->getString(QStringLiteral("telemetry_scenario_id")),
            QStringLiteral("lab-8"));

  // A storage failure does not stop the label from applying.
  preferences->failNextWrites(1);
  update.scenarioId = QStringLiteral("lab-9");
  runTask(scheduler, service().updateContext(update));
  EXPECT_EQ(service().context().scenarioId, QStringLiteral("lab-9"));

  // An empty scenario clears both the context value and the stored key, unlike method, where an
  // empty string leaves the value.
  update.scenarioId = QString();
  runTask(scheduler, service().updateContext(update));
  EXPECT_FALSE(service().context().scenarioId.has_value());
  EXPECT_FALSE(preferences->containsKey(QStringLiteral("telemetry_scenario_id")));

  // init again only applies its context and leaves the scenario alone.
  preferences->seed(QStringLiteral("telemetry_scenario_id"), QStringLiteral("lab-10"));
  // A second init applies its context but does not reread the stored label, so the seeded "lab-10"
  // is ignored.
  init({.method = QString(),
        .networkType = QString(),
        .selectedServer = QStringLiteral("nl-2"),
        .subscriptionUrl = QString(),
        .userId = QString()});
  EXPECT_EQ(service().context().selectedServer, QStringLiteral("nl-2"));
  EXPECT_FALSE(service().context().scenarioId.has_value());
}

TEST_F(TelemetryServiceTest, RecordersBuildTheirRecords) {
  init();
  // 1234 ms of virtual time pass, so the exception record's time ends in ".234Z".
  scheduler.advance(1234);
  runTask(scheduler,
          service().captureException(std::make_exception_ptr(SocketException(
                                         QStringLiteral("GET /subs/tok/config.json failed"))),
                                     QStringLiteral("panel_connection_failed"),
                                     Json{{"error_type", "stale"}, {"phase", "fetch_config"}}));
  runTask(scheduler, service().captureException(std::make_exception_ptr(std::runtime_error("x")),
                                                QStringLiteral("connect_exception"), {},
                                                QStringLiteral("own message")));
  runTask(scheduler,
          service().captureMessage(QStringLiteral("gave up after 5"), Json{{"attempts", 5}}));
  runTask(scheduler, service().recordComponentLog(QStringLiteral("vpn_state"),
                                                  QStringLiteral("[VpnState] token=abc")));
  runTask(scheduler, service().logEvent(QStringLiteral("setting_changed"), Json::object(),
                                        QStringLiteral("info"), QString(), Json::object()));

  const auto records = currentRecords();
  ASSERT_EQ(records.size(), 6u);
  const Json& exception = records[1];
  EXPECT_EQ(exception["ts"], "2026-01-01T00:00:01.234Z");
  EXPECT_EQ(exception["level"], "error");
  EXPECT_EQ(exception["event"], "panel_connection_failed");
  // The message is the exception's type and text, with the path token redacted.
  EXPECT_EQ(exception["message"], "SocketException: GET /subs/<redacted>/config.json failed");
  EXPECT_EQ(exception["fields"].dump(),
            R"({"phase":"fetch_config","error_type":"SocketException"})");

  // An explicit message replaces the exception's text, and a std::runtime_error is reported as
  // type "Error".
  EXPECT_EQ(records[2]["message"], "own message");
  EXPECT_EQ(records[2]["fields"]["error_type"], "Error");

  // captureMessage records under a fixed event name at error level.
  EXPECT_EQ(records[3]["event"], "connection_auto_reconnect_exhausted");
  EXPECT_EQ(records[3]["level"], "error");
  EXPECT_EQ(records[3]["message"], "gave up after 5");
  EXPECT_EQ(records[3]["fields"]["attempts"], 5);

  // A component log is a debug "component_log" record whose message is redacted and whose fields
  // name the component.
  EXPECT_EQ(records[4]["event"], "component_log");
  EXPECT_EQ(records[4]["level"], "debug");
  EXPECT_EQ(records[4]["message"], "[VpnState] token=<redacted>");
  EXPECT_EQ(records[4]["fields"], Json({{"component", "vpn_state"}}));

  // An empty message and empty field and metric objects are all omitted.
  EXPECT_FALSE(records[5].contains("message"));
  EXPECT_FALSE(records[5].contains("fields"));
  EXPECT_FALSE(records[5].contains("metrics"));
}

TEST_F(TelemetryServiceTest, NativeLogEntriesAreRedactedThroughout) {
  init();
  struct Case {
    QVariantMap entry;
    const char* level;
    const char* runtime;
    const char* message;
    Json fields;
  };
  // The fields are the whole entry with its keys sorted, including copies of "level" and
  // "message". "WARN" maps to "warning", "fatal" to "error", "log" stands in when there is no
  // "message", and the entry's "runtime" overrides "native".
  const Case cases[] = {
      {{{QStringLiteral("level"), QStringLiteral("WARN")},
        {QStringLiteral("message"),
         QStringLiteral("fetch https://panel.test/subs/tok123/config.json password=hunter2")},
        {QStringLiteral("subscription_url"), QStringLiteral("https://panel.test/subs/tok123")},
        {QStringLiteral("code"), 7}},
       "warning",
       "native",
       "fetch https://panel.test/subs/<redacted>/config.json password=<redacted>",
       Json{{"code", 7},
            {"level", "WARN"},
            {"message", "fetch https://panel.test/subs/<redacted>/config.json password=<redacted>"},
            {"subscription_url", "redacted"}}},
      {{{QStringLiteral("level"), QStringLiteral("fatal")},
        {QStringLiteral("log"), QStringLiteral("secret: s3")},
        {QStringLiteral("runtime"), QStringLiteral("extension")}},
       "error",
       "extension",
       "secret: <redacted>",
       Json{{"level", "fatal"}, {"log", "secret: <redacted>"}, {"runtime", "extension"}}},
      // Without a message the entry's own text is used, after key redaction.
      {{{QStringLiteral("private_key"), QStringLiteral("k3y")}, {QStringLiteral("tag"), 1}},
       "info",
       "native",
       R"({"private_key":"redacted","tag":1})",
       Json{{"private_key", "redacted"}, {"tag", 1}}},
  };
  for (const Case& scenario : cases) {
    runTask(scheduler, service().recordNativeLog(scenario.entry));
  }

  const auto records = currentRecords();
  // The initialized record followed by one record per entry.
  ASSERT_EQ(records.size(), 4u);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const Json& record = records[i + 1];
    EXPECT_EQ(record["event"], "native_log");
    EXPECT_EQ(record["level"], cases[i].level);
    EXPECT_EQ(record["runtime"], cases[i].runtime);
    EXPECT_EQ(record["message"], cases[i].message);
    EXPECT_EQ(record["fields"], cases[i].fields);
  }
  // Reads the raw bytes, so no secret may survive anywhere in the line, not just in the fields
  // checked above.
  QFile journal(service().currentFile());
  ASSERT_TRUE(journal.open(QIODevice::ReadOnly));
  const QByteArray text = journal.readAll();
  EXPECT_FALSE(text.contains("tok123"));
  EXPECT_FALSE(text.contains("hunter2"));
  EXPECT_FALSE(text.contains("k3y"));
}

TEST_F(TelemetryServiceTest, EachSessionsRecordsEndUpInAFileOfTheirOwn) {
  init();
  // Without a session endSession records nothing and seals nothing.
  runTask(scheduler, service().endSession(QStringLiteral("failed"), QStringLiteral("timeout")));
  EXPECT_EQ(currentRecords().size(), 1u);
  EXPECT_TRUE(QDir(service().pendingDir()).isEmpty());

  runTask(scheduler, service().logEvent(QStringLiteral("app_lifecycle_changed")));
  scheduler.advance(5);
  const QString first = runTask(scheduler, service().startSession());
  // The identifier is the start time in milliseconds (the constant plus 5), a dash and six hex
  // digits.
  EXPECT_TRUE(
      QRegularExpression(QStringLiteral("^1767225600005-[0-9a-f]{6}$")).match(first).hasMatch())
      << first.toStdString();
  runTask(scheduler, service().logEvent(QStringLiteral("connect_requested")));
  scheduler.advance(1);  // sealed files are named by their time
  runTask(scheduler, service().endSession(QStringLiteral("failed"), QStringLiteral("timeout"),
                                          Json{{"elapsed_ms", 3000}}));
  EXPECT_FALSE(service().context().sessionId.has_value());

  scheduler.advance(5);
  const QString second = runTask(scheduler, service().startSession());
  ASSERT_NE(first, second);
  scheduler.advance(1);
  runTask(scheduler, service().endSession(QStringLiteral("disconnected"), QString()));
  runTask(scheduler, service().logEvent(QStringLiteral("app_lifecycle_changed")));

  const auto files = journalFiles();
  // The pre-session file, one sealed file per session, and the current file holding what came
  // after the second session.
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(eventsOf(files[0]),
            (std::vector<std::string>{"telemetry_initialized", "app_lifecycle_changed"}));
  EXPECT_EQ(eventsOf(files[1]),
            (std::vector<std::string>{"session_started", "connect_requested", "session_finished"}));
  EXPECT_EQ(eventsOf(files[2]), (std::vector<std::string>{"session_started", "session_finished"}));
  EXPECT_EQ(eventsOf(files[3]), (std::vector<std::string>{"app_lifecycle_changed"}));
  for (const Json& record : files[1]) EXPECT_EQ(record["session_id"], first.toStdString());
  for (const Json& record : files[2]) EXPECT_EQ(record["session_id"], second.toStdString());
  EXPECT_TRUE(files[3][0]["session_id"].is_null());

  // A session start records its reason, here "connect".
  EXPECT_EQ(files[1][0]["fields"], Json({{"session_reason", "connect"}}));
  const Json& finished = files[1][2];
  // A "failed" outcome makes the finish record a warning; "reason" follows "outcome" and is left
  // out when it is empty.
  EXPECT_EQ(finished["level"], "warning");
  EXPECT_EQ(finished["fields"].dump(), R"({"outcome":"failed","reason":"timeout"})");
  EXPECT_EQ(finished["metrics"], Json({{"elapsed_ms", 3000}}));
  EXPECT_EQ(files[2][1]["fields"].dump(), R"({"outcome":"disconnected"})");
}

TEST_F(TelemetryServiceTest, ASessionStartedWhileTheLastOneIsSealedKeepsItsIdentifier) {
  // Every write now waits 10 ms, so the seal from endSession is still pending when the next
  // session starts.
  useSlowDisk();
  init();
  const QString first = runTask(scheduler, service().startSession());

  auto ending =
      observeTask(service().endSession(QStringLiteral("canceled"), QStringLiteral("user")));
  scheduler.advance(1);  // "session_finished" is still being written
  // This start overlaps the seal that endSession is still doing.
  auto starting = observeTask(service().startSession());
  driveUntilDone(scheduler, ending);
  driveUntilDone(scheduler, starting);

  const QString second = starting.value();
  EXPECT_EQ(service().context().sessionId, second);
  runTask(scheduler, service().logEvent(QStringLiteral("connect_requested")));

  const auto files = journalFiles();
  // The first session's records keep its identifier in their own file, and the new session, with
  // its later record, is in the current file.
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(eventsOf(files[1]), (std::vector<std::string>{"session_started", "session_finished"}));
  for (const Json& record : files[1]) EXPECT_EQ(record["session_id"], first.toStdString());
  EXPECT_EQ(eventsOf(files[2]), (std::vector<std::string>{"session_started", "connect_requested"}));
  for (const Json& record : files[2]) EXPECT_EQ(record["session_id"], second.toStdString());
}

TEST_F(TelemetryServiceTest, AFailedAppendDoesNotHoldUpLaterOnes) {
  // A real write failure: the journal's name is taken by a folder.
  init();
  const QString current = service().currentFile();
  ASSERT_TRUE(QFile::remove(current));
  // Appending fails because a folder now has the journal's path.
  ASSERT_TRUE(QDir().mkdir(current));
  auto lost = observeTask(service().logEvent(QStringLiteral("lost")));
  scheduler.runUntilIdle();
  ASSERT_TRUE(lost.isDone());
  // The failed write is not reported to the caller.
  EXPECT_FALSE(lost.hasError());
  ASSERT_TRUE(QDir().rmdir(current));
  runTask(scheduler, service().logEvent(QStringLiteral("kept")));
  // The file was removed, so the new journal holds only the record made after the folder went
  // away.
  EXPECT_EQ(eventsOf(currentRecords()), (std::vector<std::string>{"kept"}));

  // Queued work behind a failing one still runs, in call order.
  bool failNext = false;
  fileWorker = [&](std::function<void()> work) -> QCoro::Task<void> {
    // Only the first piece of work after failNext is set throws; later pieces go to the slow disk.
    if (std::exchange(failNext, false)) return failingDisk();
    return slowDisk(scheduler, std::move(work));
  };
  // Removing the host folder lets the fresh service start a new journal.
  ASSERT_TRUE(QDir(hostDir()).removeRecursively());
  reset();
  init();
  failNext = true;
  auto a = observeTask(service().logEvent(QStringLiteral("a")));
  auto b = observeTask(service().logEvent(QStringLiteral("b")));
  auto c = observeTask(service().logEvent(QStringLiteral("c")));
  // Driving until "c" finishes shows that the queue goes on past the lost "a".
  driveUntilDone(scheduler, c);
  EXPECT_TRUE(a.isDone() && !a.hasError());
  EXPECT_TRUE(b.isDone() && !b.hasError());
  EXPECT_EQ(eventsOf(currentRecords()),
            (std::vector<std::string>{"telemetry_initialized", "b", "c"}));
}

TEST_F(TelemetryServiceTest, UploadSwitchAndMaintenanceTimer) {
  init();
  // Upload is off after init until it is switched on.
  EXPECT_FALSE(service().isUploadEnabled());
  service().enableUpload();
  EXPECT_TRUE(service().isUploadEnabled());

  // Without a subscription URL the periodic pass does nothing: nothing is sealed or lost.
  const auto before = currentRecords();
  scheduler.advance(TelemetryService::kMaintenanceIntervalMs * 2);
  EXPECT_EQ(currentRecords(), before);
  EXPECT_TRUE(QDir(service().pendingDir()).isEmpty());
  // The maintenance timer stays scheduled after firing, so it repeats.
  EXPECT_EQ(scheduler.pendingTimers(), 1);

  // A replaced service stops its timer.
  reset();
  EXPECT_EQ(scheduler.pendingTimers(), 0);
}

TEST_F(TelemetryServiceTest, JournalThreadKeepsOrderAndContentThroughABurstAndACleanExit) {
  fileThread = std::make_shared<TelemetryFileWorker>();
  reset();
  init();
  // Waiting here puts the initialized record on disk before the burst starts.
  fileThread->waitUntilIdle();

  // A burst handed over without any turn of the loop in between, a seal in the middle of it, and
  // then the clean exit: everything handed over must be on disk, in order, in the right file.
  constexpr int kBurst = 400;
  std::vector<TaskObserver<void>> writes;
  for (int i = 0; i < kBurst; ++i) {
    // The seal comes after record 199, so records 0 to 199 belong in the sealed file and 200 to
    // 399 in the current one.
    if (i == kBurst / 2) {
      auto sealed = observeTask(service().sealJournal());
      (void)sealed;
    }
    Json fields = Json::object();
    fields["n"] = i;
    writes.push_back(
        observeTask(service().logEvent(QStringLiteral("burst"), fields, QStringLiteral("info"),
                                       QStringLiteral("record %1").arg(i))));
  }
  // finish() is expected to write everything handed over before the thread stops.
  fileThread->finish();

  const std::vector<std::vector<Json>> files = journalFiles();
  ASSERT_EQ(files.size(), 2u);
  std::vector<int> order;
  for (std::size_t file = 0; file < files.size(); ++file) {
    for (const Json& record : files[file]) {
      if (record["event"] != "burst") continue;
      const int n = record["fields"]["n"].get<int>();
      EXPECT_EQ(record["message"], "record " + std::to_string(n));
      // The sealed file comes first in journalFiles, so it must hold exactly the first half.
      EXPECT_EQ(file == 0, n < kBurst / 2) << n;
      order.push_back(n);
    }
  }
  ASSERT_EQ(order.size(), std::size_t(kBurst));
  for (int i = 0; i < kBurst; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(files[0].front()["event"], "telemetry_initialized");

  // The callers hear of their records on the loop, each without an error.
  scheduler.runUntilIdle();
  for (const auto& write : writes) EXPECT_TRUE(write.isDone() && !write.hasError());

  // A record made after the exit is still written, at once.
  runTask(scheduler, service().logEvent(QStringLiteral("late")));
  EXPECT_EQ(eventsOf(currentRecords()).back(), "late");
}

TEST_F(TelemetryServiceTest, ARecordWrittenLaterKeepsTheContextAndTimeOfItsMoment) {
  fileThread = std::make_shared<TelemetryFileWorker>();
  reset();
  init();
  TelemetryContextUpdate toA;
  toA.selectedServer = QStringLiteral("srv-a");
  runTask(scheduler, service().updateContext(toA));
  fileThread->waitUntilIdle();

  // The thread is held up while the record is made, and the context and the clock change before
  // it is written: the line still says what held when it was made.
  std::mutex gate;
  // Locking the gate here blocks the posted job on the thread until unlock, so the records made
  // meanwhile queue up behind it.
  std::unique_lock held(gate);
  fileThread->post([&gate] { std::lock_guard passing(gate); });
  const qint64 madeAt = scheduler.now();
  // The call ends at once even though its line has not been written yet.
  const auto made = observeTask(service().logEvent(QStringLiteral("made")));
  EXPECT_TRUE(made.isDone() && !made.hasError());
  TelemetryContextUpdate toB;
  toB.selectedServer = QStringLiteral("srv-b");
  runTask(scheduler, service().updateContext(toB));
  // The server and the clock both change before "made" is written.
  scheduler.advance(90'000);
  const auto later = observeTask(service().logEvent(QStringLiteral("later")));
  held.unlock();
  fileThread->finish();

  const std::vector<Json> records = currentRecords();
  ASSERT_EQ(eventsOf(records),
            (std::vector<std::string>{"telemetry_initialized", "made", "later"}));
  EXPECT_EQ(records[1]["selected_server"], "srv-a");
  // The time stamp is the clock at the moment of logEvent, converted to microseconds.
  EXPECT_EQ(records[1]["ts"], formatTelemetryTimestamp(madeAt * 1000).toStdString());
  EXPECT_EQ(records[2]["selected_server"], "srv-b");
  EXPECT_EQ(records[2]["ts"], formatTelemetryTimestamp((madeAt + 90'000) * 1000).toStdString());
}

TEST_F(TelemetryServiceTest, RecordsOnTheJournalThreadDoNotWaitForTheDisk) {
  fileThread = std::make_shared<TelemetryFileWorker>();
  reset();
  init();
  fileThread->waitUntilIdle();

  // The thread is held up (a slow disk): records still end at once, without a turn of the loop,
  // and are written later in the order they were made. A session start waits for its seal, so
  // the records before it stay in the earlier file.
  std::mutex gate;
  std::unique_lock held(gate);
  fileThread->post([&gate] { std::lock_guard passing(gate); });
  const auto first = observeTask(service().logEvent(QStringLiteral("first")));
  const auto second = observeTask(service().logEvent(QStringLiteral("second")));
  EXPECT_TRUE(first.isDone() && !first.hasError());
  EXPECT_TRUE(second.isDone() && !second.hasError());
  // Both calls are done, yet nothing new has reached the file.
  EXPECT_EQ(eventsOf(currentRecords()), std::vector<std::string>{"telemetry_initialized"});

  auto session = observeTask(service().startSession());
  // The session start waits for its seal, which is queued behind the blocked job.
  EXPECT_FALSE(session.isDone());
  held.unlock();
  fileThread->waitUntilIdle();
  scheduler.runUntilIdle();
  ASSERT_TRUE(session.isDone() && !session.hasError());
  const auto third = observeTask(service().logEvent(QStringLiteral("third")));
  // With the thread running again, a new record ends at once.
  EXPECT_TRUE(third.isDone());
  fileThread->finish();

  const std::vector<std::vector<Json>> files = journalFiles();
  // The records made before the session start stay in the sealed file, and the session's records
  // go to the current one.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(eventsOf(files[0]),
            (std::vector<std::string>{"telemetry_initialized", "first", "second"}));
  EXPECT_EQ(eventsOf(files[1]), (std::vector<std::string>{"session_started", "third"}));
}

}  // namespace
}  // namespace kivo
