/*
 * Exercises the host's VPN manager against real files: the fixture registers it over a private
 * group container and a separate engine temporary folder, and the tests call its methods through
 * `result`, then check file contents, permission bits, shared-settings keys and native log lines.
 * Every piece of file work the manager hands out passes through the fixture's runFileWork hook.
 * That hook runs the work inline, queues it in heldFileWork for the test to run later, or runs it
 * under a lowered file-size limit to act like a full disk. The native log is written from its own
 * serial queue, so tests flush it, or settle all writers, before reading the log or removing the
 * folder it lives in.
 */
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/fs.h>
#endif

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <csignal>
#include <functional>
#include <future>
#include <map>
#include <optional>

#include "host/vpn_manager.h"
#include "platform/dispatch/serial_queue.h"
#include "tests/host/host_fixture.h"
#include "tests/host/tunnels_fixture.h"

namespace kivo::testing {
namespace {

// Shared-settings keys that clearing runtime state is expected to remove. The tests set each one
// and then check that none is left; selected_server is kept off this list and must survive.
const QStringList kRuntimeKeys = {"singbox_config",
                                  "singbox_last_error",
                                  "xray_config",
                                  "xray_last_error",
                                  "xray_selected_outbound_tag",
                                  "xray_server_id",
                                  "resolved_mode",
                                  "vk_turn_link",
                                  "vk_turn_exit_addr",
                                  "vk_turn_wg_server_pubkey",
                                  "vk_turn_wg_client_privkey",
                                  "vk_turn_wg_client_ip",
                                  "vk_turn_username",
                                  "vk_turn_credential",
                                  "vk_turn_url"};

// The plug-in object over a private group container and a private engine temporary folder. File
// work runs inline, or is held back until the test runs it.
class StorageTest : public HostFixture {
 protected:
  // The container path is made canonical so that paths built by `at` are already in canonical
  // form. The working-directory cases rely on this when they expect such paths to be accepted. The
  // engine temporary folder sits under dir, outside the container.
  void SetUp() override {
    HostFixture::SetUp();
    ASSERT_TRUE(QDir().mkpath(dir.filePath("group")));
    container = QFileInfo(dir.filePath("group")).canonicalFilePath();
    temporary = dir.filePath("tmp/kivovpn-xray/xray");
    ASSERT_TRUE(QDir().mkpath(temporary));
  }

  // With realContainer false, the group-container lookup returns nothing, which is how tests reach
  // the manager's no-container behaviour. The path-monitor factory hands back an empty pointer.
  VPNManagerDependencies storageDeps(bool realContainer) {
    VPNManagerDependencies deps;
    deps.scheduler = &scheduler;
    deps.sharedDefaults = shared;
    deps.statusBar = statusBar.get();
    deps.makePathMonitor = [] { return std::unique_ptr<PathMonitor>(); };
    deps.groupContainer = [this, realContainer]() -> std::optional<QString> {
      if (!realContainer) return std::nullopt;
      return container;
    };
    deps.engineTemporaryDirectory = temporary;
    deps.vpnSystem = &vpnSystem;
    // Holding is checked before the size limit. Held work therefore runs later at normal limits,
    // whatever fileSizeLimit was when it was queued.
    deps.runFileWork = [this](std::function<void()> work) {
      if (holdFileWork) {
        heldFileWork.push_back(std::move(work));
      } else if (fileSizeLimit) {
        diskFullDuring(*fileSizeLimit, work);
      } else {
        work();
      }
    };
    return deps;
  }

  // Keeps the registered object in `manager`. nativeLog and diskFullDuring dereference it without
  // a check, so they need this call first.
  VPNManager& registerStorageManager(bool realContainer = true) {
    manager = VPNManager::registerWith(registry.registrarFor(QStringLiteral("VPNManager")),
                                       storageDeps(realContainer));
    return *manager;
  }

  // Joins by hand on the canonical container, so a relative part holding '.' or '..' stays as
  // written; the non-canonical working-directory cases depend on that.
  QString at(const QString& relative) const { return container + '/' + relative; }

  // Parent folders are made first and any existing content is truncated. A failed ASSERT here only
  // returns from this helper, so the calling test goes on.
  static void write(const QString& file, const QByteArray& bytes) {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(file).path()));
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << file.toStdString();
    f.write(bytes);
  }
  // A missing or unreadable file reads as empty bytes, so this alone cannot tell a missing file
  // from an empty one.
  static QByteArray read(const QString& file) {
    QFile f(file);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  // Keeps only the permission bits, including setuid, setgid and sticky, or gives 0 when stat
  // fails. stat follows links, so a link reports its target's mode.
  static mode_t mode(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }
  // The default working directory's native log, once everything queued is written.
  QByteArray nativeLog() {
    // Flushing first makes every line logged before this call visible; without it the read could
    // miss lines still queued.
    manager->nativeLogQueue().flush();
    return read(at("sing-box/native_app_log.txt"));
  }

  // Everything that writes files for this host has written what it was given: the native log's
  // queue and the settings stores' writers.
  void settleFileWriters() {
    // The manager may not be registered yet when this runs, hence the guard; shared and standard
    // are the fixture's two settings stores.
    if (manager) manager->nativeLogQueue().flush();
    shared->flush();
    standard->flush();
  }

  // Runs `work` as on a disk that is full past `bytes` (a write beyond it fails with EFBIG in
  // place of ENOSPC). The size limit belongs to the whole process, so it is lowered only while
  // nothing else of this host can write: the writers have settled, the native log's queue is
  // parked until the limit is back, and the work runs on this thread.
  void diskFullDuring(rlim_t bytes, const std::function<void()>& work) {
    // Settling first keeps earlier queued writes from running under the lowered limit and failing
    // for reasons unrelated to the work.
    settleFileWriters();
    std::promise<void> release;
    std::promise<void> parked;
    // Parks the log queue with a blocking task: it signals `parked`, then waits on the shared
    // future until `release` is set. While the limit is low, no log line can reach the disk.
    // `parked` is captured by reference, which holds because this function waits for it before
    // going on.
    manager->nativeLogQueue().async([released = release.get_future().share(), &parked] {
      parked.set_value();
      released.wait();
    });
    // Until the task is running, the queue could still be writing, so the limit must not be
    // lowered yet.
    parked.get_future().wait();
    struct rlimit before {};
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    struct rlimit limit = before;
    limit.rlim_cur = bytes;
    // Without ignoring SIGXFSZ, the first write past the limit would end the whole test process.
    // With it ignored, that write fails with EFBIG, which the code under test sees.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    ::sigaction(SIGXFSZ, &ignore, &previous);
    // Only the soft limit is lowered and the hard limit stays, so raising it back afterwards is
    // allowed.
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    work();
    // The limit is restored before the old SIGXFSZ handling comes back, so no write can hit the
    // low limit under that handling.
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
    ::sigaction(SIGXFSZ, &previous, nullptr);
    // Releasing the parked task and then flushing lets any lines queued during the work be written
    // at normal limits before this returns.
    release.set_value();
    manager->nativeLogQueue().flush();
  }

  QString container;
  QString temporary;
  std::optional<rlim_t> fileSizeLimit;  // set: file work runs as on a full disk
  // While true, runFileWork only queues work; the test then runs heldFileWork entries itself, in
  // whatever order it chooses.
  bool holdFileWork = false;
  std::vector<std::function<void()>> heldFileWork;
};

TEST_F(StorageTest, SaveConfigWritesAnOwnerOnlyFileAndTheSharedKey) {
  registerStorageManager();
  // An old world-readable file in a world-writable folder: the save must replace the text and
  // narrow the file to 0600 and the folder to 0700.
  write(at("sing-box/config.json"), "old");
  ::chmod(QFile::encodeName(at("sing-box/config.json")).constData(), 0644);
  ::chmod(QFile::encodeName(at("sing-box")).constData(), 0777);

  const QString config = R"({"outbounds":[{"uuid":"secret"}]})";
  EXPECT_EQ(result("saveConfig", QVariantMap{{"config", config}}), true);
  EXPECT_EQ(read(at("sing-box/config.json")), config.toUtf8());
  EXPECT_EQ(mode(at("sing-box/config.json")), 0600u);
  EXPECT_EQ(mode(at("sing-box")), 0700u);
  EXPECT_EQ(shared->string("singbox_config"), config);
  EXPECT_EQ(result("getConfig"), config);

  // A number in place of text, and a call with no arguments, are both refused. The file written
  // just before keeps its text.
  EXPECT_EQ(result("saveConfig", QVariantMap{{"config", 1}}), false);
  EXPECT_EQ(result("saveConfig"), false);
  EXPECT_EQ(read(at("sing-box/config.json")), config.toUtf8());
}

// A reconnect hands over the configuration it handed over last time: the file already holds it,
// so it is left as it is rather than written and synced again. Only a private file of ours that
// holds exactly that text counts; anything else is replaced as before.
TEST_F(StorageTest, SaveConfigLeavesAFileThatHoldsTheSameConfigurationAsItIs) {
  registerStorageManager();
  const QString config = R"({"outbounds":[{"uuid":"secret"}]})";
  const QString file = at("sing-box/config.json");
  // A replaced file gets a new inode, so an unchanged inode shows the file was left in place.
  // lstat reports a link's own inode rather than its target's.
  const auto inode = [&file] {
    struct stat st {};
    return ::lstat(QFile::encodeName(file).constData(), &st) == 0 ? st.st_ino : ino_t(0);
  };
  ASSERT_EQ(result("saveConfig", QVariantMap{{"config", config}}), true);
  const ino_t written = inode();
  EXPECT_EQ(result("saveConfig", QVariantMap{{"config", config}}), true);
  EXPECT_EQ(inode(), written) << "the same text is not written again";
  EXPECT_EQ(shared->string("singbox_config"), config);

  // Each case leaves the same text reachable, but not as a private plain file, so each must be
  // replaced. The cases are a wrong mode, different bytes of equal length ("secret" and "public"
  // are both six letters, so size alone cannot tell them apart), and a link to a file that holds
  // the text.
  const struct {
    const char* name;
    std::function<void()> arrange;
  } replaced[] = {
      {"readable by others", [&] { ::chmod(QFile::encodeName(file).constData(), 0644); }},
      {"another text of the same length",
       [&] { write(file, QString(config).replace("secret", "public").toUtf8()); }},
      {"a link to a file with that text",
       [&] {
         const QString elsewhere = at("elsewhere.json");
         write(elsewhere, config.toUtf8());
         ::chmod(QFile::encodeName(elsewhere).constData(), 0600);
         QFile::remove(file);
         ASSERT_TRUE(QFile::link(elsewhere, file));
       }},
  };
  // The cases run in turn on the same path. Each replacement leaves a private plain file, which
  // the next case's arrange step then alters.
  for (const auto& c : replaced) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const ino_t before = inode();
    EXPECT_EQ(result("saveConfig", QVariantMap{{"config", config}}), true);
    EXPECT_NE(inode(), before);
    EXPECT_FALSE(QFileInfo(file).isSymLink());
    EXPECT_EQ(read(file), config.toUtf8());
    EXPECT_EQ(mode(file), 0600u);
  }
}

TEST_F(StorageTest, SaveConfigRefusesTextThatIsNotAJsonObjectOrTooLarge) {
  registerStorageManager();
  const QString kept = R"({"kept":true})";
  ASSERT_EQ(result("saveConfig", QVariantMap{{"config", kept}}), true);

  // Eight bytes before the padding plus two after it: 8 + 16777216 + 2 = 16777226, the size the
  // refusal line reports.
  const QString tooLarge = "{\"pad\":\"" + QString(16 * 1024 * 1024, 'x') + "\"}";
  // Well-formed JSON with 200 levels of nested arrays; it is refused with the same line as text
  // that does not parse at all.
  const QString deep = QString(200, '[') + QString(200, ']');
  const struct {
    QString config;
    const char* line;
  } refused[] = {
      {"not json", "the configuration is not a JSON object"},
      {"", "the configuration is not a JSON object"},
      {"[1, 2]", "the configuration is not a JSON object"},
      {"\"text\"", "the configuration is not a JSON object"},
      {R"({"a": 1)", "the configuration is not a JSON object"},
      {R"({"a": 1} trailing)", "the configuration is not a JSON object"},
      {"{\"a\": " + deep + "}", "the configuration is not a JSON object"},
      {tooLarge, "the configuration is too large (16777226 bytes)"},
  };
  // Each refusal must leave the file and the key holding `kept`, and must log its reason.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.config.left(40).toStdString());
    EXPECT_EQ(result("saveConfig", QVariantMap{{"config", c.config}}), false);
    EXPECT_EQ(read(at("sing-box/config.json")), kept.toUtf8());
    EXPECT_EQ(shared->string("singbox_config"), kept);
    EXPECT_TRUE(nativeLog().contains(QByteArray("[VPNManager] Failed to save config: ") + c.line));
  }
  // A configuration from the largest subscription document the app accepts is stored.
  const QString large = " {\"pad\":\"" + QString(9 * 1024 * 1024, 'y') + "\"}\n";
  EXPECT_EQ(result("saveConfig", QVariantMap{{"config", large}}), true);
  EXPECT_EQ(shared->string("singbox_config"), large);
}

TEST_F(StorageTest, SetSharedDefaultRefusesOverlongKeysAndValues) {
  registerStorageManager();
  // `huge` is 8 Mi characters; `limit` is 65 536 characters, the largest value that passes, with
  // one more refused.
  const QString huge(8 * 1024 * 1024, 'v');
  const QString limit(64 * 1024, 'v');
  const struct {
    QString key;
    QString value;
    bool stored;
    const char* line;
  } cases[] = {
      {QString(8 * 1024 * 1024, 'k'), "x", false, "the key is too long (8388608 characters)"},
      {QString(257, 'k'), "x", false, "the key is too long (257 characters)"},
      {QString(256, 'k'), "x", true, nullptr},
      {"selected_server", huge, false, "the value of selected_server is too large"},
      {"selected_server", limit + "v", false, "the value of selected_server is too large"},
      {"selected_server", limit, true, nullptr},
      {"user_name", QString(33'000, QChar(0x0416)), false, "the value of user_name is too large"},
      // The xray engine's configuration is as large as the subscription it comes from.
      {"xray_config", "{\"pad\":\"" + huge + "\"}", true, nullptr},
  };
  // Keys of 256 characters pass and 257 fail. A refusal leaves nothing stored under the key.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key.left(40).toStdString());
    EXPECT_EQ(result("setSharedDefault", QVariantMap{{"key", c.key}, {"value", c.value}}),
              c.stored);
    EXPECT_EQ(shared->contains(c.key), c.stored);
    if (c.line) {
      EXPECT_TRUE(nativeLog().contains(
          QByteArray("[VPNManager] Failed to store a shared setting: ") + c.line));
    }
  }
  // A run of v's in the log would mean some refused value had been written there.
  EXPECT_FALSE(nativeLog().contains("vvvv"));
}

TEST_F(StorageTest, AnExceptionInFileWorkIsAnsweredAsAnError) {
  registerStorageManager();
  std::vector<std::optional<QByteArray>> replies;
  const auto record = [&replies](const std::optional<QByteArray>& reply) {
    replies.push_back(reply);
  };
  // Goes straight to the file-work answer path through the test peer. One work function throws a
  // standard exception and the other throws an int, so both kinds of failure are answered.
  VPNManagerTestPeer::answerFromFileWork(*manager, MethodResult(record), []() -> QVariant {
    throw std::runtime_error("disk on fire");
  });
  VPNManagerTestPeer::answerFromFileWork(*manager, MethodResult(record),
                                         []() -> QVariant { throw 42; });
  // The answers come only once the scheduler runs, so the records are checked after it goes idle.
  scheduler.runUntilIdle();

  ASSERT_EQ(replies.size(), 2u);
  const auto expectError = [](const std::optional<QByteArray>& reply, const QString& message) {
    ASSERT_TRUE(reply);
    try {
      StandardMethodCodec::decodeEnvelope(*reply);
      ADD_FAILURE() << "answered as a success";
    } catch (const PlatformException& e) {
      EXPECT_EQ(e.code(), "FILE_ERROR");
      EXPECT_EQ(e.message(), "The host could not complete the file operation: " + message);
    }
  };
  expectError(replies[0], "disk on fire");
  // A thrown int carries no message, so the generic text stands in its place. Only the first
  // failure's line is checked in the log.
  expectError(replies[1], "unknown error");
  EXPECT_TRUE(nativeLog().contains("[VPNManager] File work failed: disk on fire"));
  // The worker carries on.
  EXPECT_EQ(result("getConfig"), "{}");
}

TEST_F(StorageTest, GetConfigFallsBackToTheSharedKeyThenAnEmptyObject) {
  registerStorageManager();
  shared->set("singbox_config", "from shared");
  // An empty file, and one whose bytes are not valid UTF-8, both count as no stored configuration,
  // so the shared key answers. With the key removed, the answer is an empty object.
  write(at("sing-box/config.json"), "");
  EXPECT_EQ(result("getConfig"), "from shared");
  write(at("sing-box/config.json"), "\xff\xfe not text");
  EXPECT_EQ(result("getConfig"), "from shared");
  shared->remove("singbox_config");
  EXPECT_EQ(result("getConfig"), "{}");
}

// A store write that fails part of the way: the call answers false, and the configuration file
// and its key still say the same thing (the last configuration stored, or nothing after a clear
// whose file could not be removed).
TEST_F(StorageTest, AStoreWriteThatFailsMidwayAnswersFalseAndKeepsFileAndKeyAgreeing) {
  registerStorageManager();
  const QString stored = R"({"stored":1})";
  // About 200 000 bytes, well past the 64 KiB limit the loop sets for this case only, so writing
  // the new file fails partway.
  const QString big = "{\"pad\":\"" + QString(200'000, 'x') + "\"}";
  // A non-empty folder takes the file's name, so neither renaming onto it nor removing it as a
  // file can succeed.
  const auto folderInPlace = [this](const char* name) {
    QFile::remove(at(name));
    ASSERT_TRUE(QDir().mkpath(at(name) + "/inner"));
  };

  const struct {
    const char* name;
    std::function<void()> fault;
    QString method;
    QVariant arguments;
    std::optional<QString> file;  // what the configuration file holds after the call
    const char* line;
  } cases[] = {
      {"the disk fills up while the new file is written", [] {}, "saveConfig",
       QVariantMap{{"config", big}}, stored, "[VPNManager] Failed to save config: "},
      {"a folder in the file's place: the rename fails",
       [&] { folderInPlace("sing-box/config.json"); }, "saveConfig",
       QVariantMap{{"config", R"({"new":2})"}}, std::nullopt,
       "[VPNManager] Failed to save config: "},
      {"a file in the folder's place",
       [&] {
         ASSERT_TRUE(QDir(at("sing-box")).removeRecursively());
         write(at("sing-box"), "not a folder");
       },
       // The host log has nowhere to go either: the folder is its working directory.
       "saveConfig", QVariantMap{{"config", R"({"new":3})"}}, std::nullopt, nullptr},
      {"a clear whose configuration cannot be removed",
       [&] { folderInPlace("sing-box/config.json"); }, "clearRuntimeState", QVariant(),
       std::nullopt, "[VPNManager] Failed to clear runtime state: cannot remove "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The native log lives in the folder this removes, and its queue would make it again.
    settleFileWriters();
    // Each case starts from a fresh folder holding only `stored`, so one case's fault cannot carry
    // into the next.
    QDir(at("sing-box")).removeRecursively();
    QFile::remove(at("sing-box"));
    ASSERT_EQ(result("saveConfig", QVariantMap{{"config", stored}}), true);
    // Settled again so the lines logged by that save reach the disk before the fault rearranges
    // the folder.
    settleFileWriters();
    c.fault();
    // runFileWork reads fileSizeLimit when the call's work is handed over, so the limit covers
    // only this call's work; it is reset straight after.
    if (c.arguments.toMap().value("config") == big) fileSizeLimit = 64 * 1024;
    const QVariant answer = result(c.method, c.arguments);
    fileSizeLimit.reset();

    EXPECT_EQ(answer, false);
    const QString file = at("sing-box/config.json");
    const std::optional<QString> onDisk =
        QFileInfo(file).isFile() ? std::optional(QString::fromUtf8(read(file))) : std::nullopt;
    EXPECT_EQ(onDisk, c.file);
    if (c.method == "saveConfig") {
      // The key keeps the last configuration stored; what reads it (the provider's profile and
      // "getConfig") sees the same text as the file, where the file is still there.
      EXPECT_EQ(shared->string("singbox_config"), stored);
    } else {
      EXPECT_EQ(shared->string("singbox_config"), c.file);
    }
    // In the clear case the file's place holds a folder and the key has been cleared, so getConfig
    // falls through to "{}". In the save cases without a file, it answers with the key's `stored`.
    EXPECT_EQ(result("getConfig"),
              c.file.value_or(shared->string("singbox_config").value_or("{}")));
    if (c.line) {
      EXPECT_TRUE(nativeLog().contains(c.line));
    }
    // Nothing half-written is left beside the file.
    if (QFileInfo(at("sing-box")).isDir()) {
      // Hidden entries are included so a dot-named leftover would be caught too. The check is
      // skipped when a plain file has taken the folder's name.
      EXPECT_EQ(QDir(at("sing-box")).entryList({"config.json.*"}, QDir::Files | QDir::Hidden),
                QStringList());
    }
  }
}

// A configuration file that stays in place (made immutable, where the system allows it): the
// clear answers false and its key keeps saying what the file holds.
TEST_F(StorageTest, AClearWhoseConfigurationFileStaysKeepsItsKey) {
#ifdef __linux__
  registerStorageManager();
  const QString stored = R"({"stored":1})";
  ASSERT_EQ(result("saveConfig", QVariantMap{{"config", stored}}), true);
  shared->set("xray_config", "x");
  // The descriptor is opened only to read and set the file's flags.
  const int fd = ::open(QFile::encodeName(at("sing-box/config.json")).constData(), O_RDONLY);
  ASSERT_GE(fd, 0);
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    ::close(fd);
    GTEST_SKIP() << "this file system keeps no file flags";
  }
  int immutable = flags | FS_IMMUTABLE_FL;
  // Setting the immutable flag normally needs elevated privilege. Where it is refused, the test is
  // skipped rather than failed.
  if (::ioctl(fd, FS_IOC_SETFLAGS, &immutable) != 0) {
    ::close(fd);
    GTEST_SKIP() << "a file cannot be made immutable here";
  }
  // The old flags are put back right after the call and before any check, so the file can be
  // removed again when the fixture cleans up.
  const QVariant answer = result("clearRuntimeState");
  ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  ::close(fd);

  EXPECT_EQ(answer, false);
  EXPECT_EQ(read(at("sing-box/config.json")), stored.toUtf8());
  EXPECT_EQ(shared->string("singbox_config"), stored);
  EXPECT_EQ(result("getConfig"), stored);
  // Other runtime keys are still cleared, even though the configuration file stays and its key is
  // kept.
  EXPECT_FALSE(shared->contains("xray_config"));
  EXPECT_TRUE(nativeLog().contains("[VPNManager] Failed to clear runtime state: cannot remove "));
#else
  GTEST_SKIP() << "file flags are read the Linux way";
#endif
}

TEST_F(StorageTest, WithoutARealContainer) {
  registerStorageManager(/*realContainer=*/false);
  for (const QString& key : kRuntimeKeys) shared->set(key, "value of " + key);
  shared->set("selected_server", "de-1");

  // With no container there is nowhere to write the file, so the save is refused and the key keeps
  // its earlier value.
  EXPECT_EQ(result("saveConfig", QVariantMap{{"config", "new"}}), false);
  EXPECT_EQ(shared->string("singbox_config"), "value of singbox_config");
  EXPECT_EQ(result("getConfig"), "value of singbox_config");
  EXPECT_EQ(result("getTelemetryDirectory"), "");

  // The clear answers false, yet it still removes every runtime key. The unlisted selected_server
  // survives, and no sing-box folder is made in the container path.
  EXPECT_EQ(result("clearRuntimeState"), false);
  for (const QString& key : kRuntimeKeys) EXPECT_FALSE(shared->contains(key)) << key.toStdString();
  EXPECT_EQ(shared->string("selected_server"), "de-1");
  EXPECT_EQ(result("getConfig"), "{}");
  EXPECT_FALSE(QFileInfo::exists(at("sing-box")));
}

TEST_F(StorageTest, ClearRuntimeStateRemovesPayloadsAndKeepsLogs) {
  registerStorageManager();
  const QString work = at("provider");
  ASSERT_TRUE(QDir().mkpath(work));
  shared->set("ne_working_directory", work);
  for (const QString& key : kRuntimeKeys) shared->set(key, "x");
  shared->set("selected_server", "de-1");

  // Payloads in three places are expected to go: the container's engine folders, the provider
  // working directory named by ne_working_directory, and the engine temporary folder.
  const QStringList removed = {at("sing-box/config.json"),
                               at("sing-box/last_error.txt"),
                               at("sing-box/cache.db"),
                               at("sing-box/cache-extension.db"),
                               at("xray/config.json"),
                               at("xray/runtime-config.json"),
                               at("xray/last_error.txt"),
                               at("xray/debug_log.txt"),
                               work + "/config.json",
                               work + "/last_error.txt",
                               work + "/cache.db",
                               work + "/cache-extension.db",
                               temporary + "/config.json",
                               temporary + "/runtime-config.json",
                               temporary + "/last_error.txt",
                               temporary + "/debug_log.txt"};
  // Rotated logs, the working directory's own debug and native logs, and telemetry must stay. In
  // the xray folders, debug_log.txt goes while debug_log.1.txt stays.
  const QStringList kept = {at("xray/debug_log.1.txt"), work + "/debug_log.txt",
                            work + "/native_app_log.txt", at("telemetry/current.ndjson"),
                            temporary + "/debug_log.1.txt"};
  for (const QString& file : removed + kept) write(file, "data");

  EXPECT_EQ(result("clearRuntimeState"), true);
  for (const QString& file : removed) EXPECT_FALSE(QFileInfo::exists(file)) << file.toStdString();
  for (const QString& file : kept) EXPECT_TRUE(QFileInfo::exists(file)) << file.toStdString();
  for (const QString& key : kRuntimeKeys) EXPECT_FALSE(shared->contains(key)) << key.toStdString();
  EXPECT_EQ(shared->string("selected_server"), "de-1");
}

TEST_F(StorageTest, LastErrorSourcesInOrderSharedOnesTakenOnce) {
  registerStorageManager();
  const QString work = at("provider");
  ASSERT_TRUE(QDir().mkpath(work));
  shared->set("ne_working_directory", work);
  shared->set("xray_last_error", "xray shared");
  shared->set("singbox_last_error", "singbox shared");
  const QStringList files = {at("xray/last_error.txt"), at("sing-box/last_error.txt"),
                             work + "/last_error.txt", temporary + "/last_error.txt"};
  // Each file holds its own folder path and a newline, so an answer shows which source it came
  // from.
  for (const QString& file : files) write(file, QFileInfo(file).path().toUtf8() + "\n");

  // The shared keys answer first, xray before sing-box. Each is removed once read, so it answers
  // only once.
  EXPECT_EQ(result("getLastError"), "xray shared");
  EXPECT_FALSE(shared->contains("xray_last_error"));
  EXPECT_EQ(result("getLastError"), "singbox shared");
  EXPECT_FALSE(shared->contains("singbox_last_error"));
  // Files are read as stored (not trimmed) and left in place.
  for (const QString& file : files) {
    EXPECT_EQ(result("getLastError"), QFileInfo(file).path() + "\n");
    EXPECT_EQ(result("getLastError"), QFileInfo(file).path() + "\n");
    QFile::remove(file);
  }
  EXPECT_EQ(result("getLastError"), "");
  manager->nativeLogQueue().flush();
  // Reading a shared error is logged to the working directory's native log, here the provider
  // folder.
  EXPECT_TRUE(read(work + "/native_app_log.txt").contains("[ERR] last error: xray shared"));
}

TEST_F(StorageTest, TemporaryFolderBehindALinkIsNeitherReadNorCleared) {
  registerStorageManager();
  const QString victim = dir.filePath("victim");
  write(victim + "/config.json", "keep");
  write(victim + "/last_error.txt", "planted");
  ASSERT_TRUE(QDir(temporary).removeRecursively());
  // The temporary folder is swapped for a link to an outside folder. Reads and clearing must leave
  // that folder's files alone.
  ASSERT_TRUE(QFile::link(victim, temporary));

  EXPECT_EQ(result("getLastError"), "");
  EXPECT_EQ(result("clearRuntimeState"), true);
  EXPECT_EQ(read(victim + "/config.json"), "keep");
  EXPECT_EQ(read(victim + "/last_error.txt"), "planted");
}

TEST_F(StorageTest, LinksInPlaceOfGroupFilesAreNotFollowed) {
  registerStorageManager();
  const QString victim = dir.filePath("victim");
  write(victim + "/secret.txt", "secret");
  write(victim + "/keep.json", "keep");
  ASSERT_TRUE(QDir().mkpath(at("sing-box")));
  // Links take the place of group files and point outside the container.
  ASSERT_TRUE(QFile::link(victim + "/secret.txt", at("sing-box/last_error.txt")));
  ASSERT_TRUE(QFile::link(victim + "/keep.json", at("sing-box/config.json")));

  // Read as no last error and no stored configuration, not as the link's target.
  EXPECT_EQ(result("getLastError"), "");
  shared->set("singbox_config", "from shared");
  EXPECT_EQ(result("getConfig"), "from shared");

  // Saving replaces the link with a private file of its own and leaves the target alone.
  const QString config = R"({"outbounds":[]})";
  EXPECT_EQ(result("saveConfig", QVariantMap{{"config", config}}), true);
  EXPECT_EQ(read(victim + "/keep.json"), "keep");
  EXPECT_FALSE(QFileInfo(at("sing-box/config.json")).isSymLink());
  EXPECT_EQ(read(at("sing-box/config.json")), config.toUtf8());
  EXPECT_EQ(mode(at("sing-box/config.json")), 0600u);
  // No temporary file is left beside it.
  EXPECT_EQ(QDir(at("sing-box")).entryList({"config.json*"}, QDir::AllEntries | QDir::Hidden),
            QStringList{"config.json"});
}

TEST_F(StorageTest, WorkingDirectoryFromSharedSettingsOnlyWhenSafe) {
  registerStorageManager();
  const QString provider = at("provider");
  const QString outside = dir.filePath("outside");
  ASSERT_TRUE(QDir().mkpath(provider));
  ASSERT_TRUE(QDir().mkpath(outside + "/sub"));
  // A folder named like a provider sandbox container inside the group. It exists and is canonical,
  // yet it is listed below as refused.
  ASSERT_TRUE(QDir().mkpath(at("box.VPNExtension/Data")));
  ASSERT_TRUE(QFile::link(provider, at("link")));
  ASSERT_TRUE(QFile::link(outside, at("via")));
  write(at("plain-file"), "not a folder");

  struct Case {
    QString value;
    bool used;
  };
  const Case cases[] = {
      {provider, true},
      {"", false},
      {"provider", false},                   // relative
      {provider + "/../provider", false},    // not canonical
      {container + "/./provider", false},    // not canonical
      {outside, false},                      // outside the container
      {"/etc", false},                       // outside the container
      {at("link"), false},                   // a symbolic link
      {at("via/sub"), false},                // leaves the container through a link
      {at("missing"), false},                // no such folder
      {at("plain-file"), false},             // a file, not a folder
      {at("box.VPNExtension/Data"), false},  // the providers' sandbox container
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.toStdString());
    shared->set("ne_working_directory", c.value);
    EXPECT_EQ(manager->getValidExtensionPath(), c.used ? std::optional(c.value) : std::nullopt);
    // A refused value falls back to the container's sing-box folder, which is made by that use;
    // its mode is checked after the loop.
    EXPECT_EQ(manager->workingDirectory(), c.used ? c.value : at("sing-box"));
  }
  EXPECT_EQ(mode(at("sing-box")), 0700u);
}

TEST_F(StorageTest, FoldersAreCheckedAgainOnceTheyChange) {
  registerStorageManager();
  const QString provider = at("provider");
  const QString outside = dir.filePath("outside");
  ASSERT_TRUE(QDir().mkpath(provider));
  ASSERT_TRUE(QDir().mkpath(outside));
  shared->set("ne_working_directory", provider);
  EXPECT_EQ(manager->workingDirectory(), provider);
  // A second call gives the same answer. The swap below shows that the answer is checked again
  // once the folder changes.
  EXPECT_EQ(manager->workingDirectory(), provider);

  // A link put where the checked folder was is refused, as on the first check.
  ASSERT_TRUE(QDir(provider).removeRecursively());
  ASSERT_TRUE(QFile::link(outside, provider));
  EXPECT_EQ(manager->workingDirectory(), at("sing-box"));
  // With the link refused, this line must land in the default folder and nothing must be written
  // through the link.
  manager->log("after the swap");
  EXPECT_TRUE(nativeLog().contains("] after the swap\n"));
  EXPECT_FALSE(QFileInfo::exists(outside + "/native_app_log.txt"));

  // A real folder again is used again.
  ASSERT_TRUE(QFile::remove(provider));
  ASSERT_TRUE(QDir().mkpath(provider));
  EXPECT_EQ(manager->workingDirectory(), provider);

  // The default folder, removed, is made again on its next use.
  shared->remove("ne_working_directory");
  // Without the key the default folder answers; after it is removed, the next call makes it again
  // with mode 0700.
  EXPECT_EQ(manager->workingDirectory(), at("sing-box"));
  ASSERT_TRUE(QDir(at("sing-box")).removeRecursively());
  EXPECT_EQ(manager->workingDirectory(), at("sing-box"));
  EXPECT_TRUE(QFileInfo(at("sing-box")).isDir());
  EXPECT_EQ(mode(at("sing-box")), 0700u);
}

TEST_F(StorageTest, RoutinePollsWriteNoLogLine) {
  registerStorageManager();
  for (int i = 0; i < 3; ++i) {
    // Repeated status polls: neither method name may appear in the log, while getConfig's call is
    // logged.
    result("getProtectionState");
    result("getVPNStatus");
  }
  result("getConfig");
  const QByteArray log = nativeLog();
  EXPECT_FALSE(log.contains("getProtectionState")) << log.constData();
  EXPECT_FALSE(log.contains("getVPNStatus")) << log.constData();
  EXPECT_TRUE(log.contains("[VPNManager] Method call: getConfig"));
}

TEST_F(StorageTest, HostLogLinesGoToTheNativeLogInCallOrder) {
  registerStorageManager();
  // A stored path that the working-directory rule ignores: lines go to the default folder.
  const QString ignored = at("ext.VPNExtension/Data");
  ASSERT_TRUE(QDir().mkpath(ignored));
  shared->set("ne_working_directory", ignored);

  manager->log("first");
  // 61.5 s on the scheduler clock shows as one minute and one second later; the timestamp keeps
  // whole seconds only.
  scheduler.advance(61'500);
  manager->log("second");
  const QByteArray log = nativeLog();
  const auto first = log.indexOf("[2026-01-01T00:00:00Z] first\n");
  const auto second = log.indexOf("[2026-01-01T00:01:01Z] second\n");
  EXPECT_GE(first, 0);
  EXPECT_GT(second, first);
  EXPECT_FALSE(QFileInfo::exists(ignored + "/native_app_log.txt"));
}

TEST_F(StorageTest, DebugLogShowsTheStoredValuesAndStaysOutOfTheLog) {
  registerStorageManager();
  const QString ignored = at("ext.VPNExtension/Data");
  shared->set("ne_working_directory", ignored);
  shared->set("ne_recent_events", "recent events");
  write(at("xray/runtime-config.json"), R"({"uuid":"SECRET-UUID"})");
  manager->log("hello");
  manager->nativeLogQueue().flush();  // the line is on disk before the bundle reads it

  const QString bundle = result("getDebugLog").toString();
  // The full bundle includes the runtime configuration with its secret. The tail and the native
  // log must not contain it.
  EXPECT_TRUE(bundle.contains("=== xray_runtime_config ===\n{\"uuid\":\"SECRET-UUID\"}"));
  EXPECT_TRUE(bundle.contains("=== native_app_log ===\n"));
  EXPECT_TRUE(bundle.contains("=== extension_recent_events ===\nrecent events\n\n"));
  // The bundle ends with the stored working directory, even though that folder is ignored for
  // logging.
  EXPECT_TRUE(bundle.endsWith("=== extension_working_directory ===\n" + ignored));
  EXPECT_FALSE(result("getDebugLogTail").toString().contains("SECRET-UUID"));

  const QByteArray log = nativeLog();
  EXPECT_TRUE(log.contains("] hello\n"));
  EXPECT_FALSE(log.contains("SECRET-UUID"));
}

TEST_F(StorageTest, DebugLogLimitPerFile) {
  registerStorageManager();
  QByteArray content;
  // Numbers separated by spaces, to at least 300 000 bytes. Every tail is different, so endsWith
  // proves a section is the file's last bytes.
  for (int i = 0; content.size() < 300'000; ++i) content += QByteArray::number(i) + ' ';
  write(at("sing-box/debug_log.txt"), content);

  struct Case {
    const char* method;
    QVariant arguments;
    qsizetype expected;
  };
  // Full bundle sections hold up to 262 144 bytes, and tails default to 65 536. maxBytes is
  // clamped to the range 4 096 to 262 144, including a value past 32 bits. A string or a
  // floating-point maxBytes falls back to the default.
  const Case cases[] = {
      {"getDebugLog", {}, 262'144},
      {"getDebugLogTail", {}, 65'536},
      {"getDebugLogTail", QVariantMap{{"maxBytes", 100}}, 4'096},
      {"getDebugLogTail", QVariantMap{{"maxBytes", 4'097}}, 4'097},
      {"getDebugLogTail", QVariantMap{{"maxBytes", 1'000'000}}, 262'144},
      {"getDebugLogTail", QVariantMap{{"maxBytes", qint64(10'000'000'000)}}, 262'144},
      {"getDebugLogTail", QVariantMap{{"maxBytes", "8192"}}, 65'536},
      {"getDebugLogTail", QVariantMap{{"maxBytes", 8192.0}}, 65'536},
  };
  const QString header = "=== packet_tunnel_debug_log ===\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " +
                 c.arguments.toMap().value("maxBytes").toString().toStdString());
    const QString bundle = result(c.method, c.arguments).toString();
    ASSERT_TRUE(bundle.startsWith(header));
    // A section runs from its header to the next section's header. The content is ASCII, so its
    // character count equals its byte count.
    const QString section = bundle.mid(header.size()).section("\n\n=== ", 0, 0);
    EXPECT_EQ(section.size(), c.expected);
    EXPECT_TRUE(content.endsWith(section.toUtf8()));
  }
}

// Calls that come while a bundle is being built share it: two thousand at once build one bundle
// (each was once built in full and held until its answer), a call of another form or limit builds
// its own, and a call after the build has ended builds afresh from the files as they are then.
TEST_F(StorageTest, ConcurrentDebugLogCallsShareOneBuild) {
  registerStorageManager();
  write(at("sing-box/debug_log.txt"), "first\n");
  holdFileWork = true;
  int answered = 0;
  std::optional<QVariant> first;
  bool allSame = true;
  const auto call = [&](const char* method, const QVariant& arguments = {}) {
    manager->handle(MethodCall{method, arguments},
                    MethodResult([&](const std::optional<QByteArray>& reply) {
                      ASSERT_TRUE(reply);
                      const QVariant value = StandardMethodCodec::decodeEnvelope(*reply);
                      if (!first) first = value;
                      allSame = allSame && value == *first;
                      ++answered;
                    }));
  };
  // With work held, the first call starts a build and the other 1 999 join it, so only one piece
  // of work is queued.
  for (int i = 0; i < 2000; ++i) call("getDebugLog");
  EXPECT_EQ(heldFileWork.size(), 1u) << "each call built a bundle of its own";
  call("getDebugLogTail", QVariantMap{{"maxBytes", 8192}});
  EXPECT_EQ(heldFileWork.size(), 2u) << "another limit shares nothing";

  holdFileWork = false;
  // Holding is switched off first, so work queued from here on runs inline.
  heldFileWork.front()();  // the full bundle's build ends; the tail's is still held
  // Answers go out through the scheduler, so all 2 000 arrive only once it runs.
  scheduler.runUntilIdle();
  EXPECT_EQ(answered, 2000);
  EXPECT_TRUE(allSame);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->toString().contains("first"));

  // A call after the build has ended reads the files again.
  write(at("sing-box/debug_log.txt"), "second\n");
  first.reset();
  // The earlier build has ended, so this call builds again inline and sees the rewritten file.
  call("getDebugLog");
  scheduler.runUntilIdle();
  EXPECT_EQ(answered, 2001);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->toString().contains("second"));

  // The held tail build is run last; its single answer brings the count to 2 002.
  heldFileWork.back()();
  scheduler.runUntilIdle();
  EXPECT_EQ(answered, 2002);
}

TEST_F(StorageTest, FileMethodsAnswerOnTheMainLoopEvenAfterTheObjectIsGone) {
  holdFileWork = true;
  // Built directly rather than registered, so the fixture's `manager` stays unset.
  auto owned = std::make_unique<VPNManager>(storageDeps(true));
  shared->set("xray_last_error", "kept");
  shared->set("singbox_config", "cfg");

  std::map<QString, std::optional<QByteArray>> replies;
  for (const char* method : {"getLastError", "clearRuntimeState", "getConfig"}) {
    owned->handle(MethodCall{method, {}},
                  MethodResult([&replies, method](const std::optional<QByteArray>& reply) {
                    replies[method] = reply;
                  }));
  }
  // The object is destroyed while all three pieces of file work are still held; running them
  // afterwards must still produce answers.
  owned.reset();
  for (auto& work : heldFileWork) work();
  EXPECT_TRUE(replies.empty());  // answers wait for the main loop
  scheduler.runUntilIdle();

  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(StandardMethodCodec::decodeEnvelope(*replies["getLastError"]), "");
  // With the object gone, getLastError answers empty and the clear answers false, leaving
  // xray_last_error in place. getConfig still answers from the shared key.
  EXPECT_EQ(StandardMethodCodec::decodeEnvelope(*replies["clearRuntimeState"]), false);
  EXPECT_EQ(StandardMethodCodec::decodeEnvelope(*replies["getConfig"]), "cfg");
  EXPECT_EQ(shared->string("xray_last_error"), "kept");
}

}  // namespace
}  // namespace kivo::testing
