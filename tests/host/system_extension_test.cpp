// System-extension activation: the packaging check, the system's reports through the delegate on a
// scripted system, a request superseded while it waits, and "activateSystemExtension" over the
// process's own manager.

#include <QDir>

#include "host/system_extension_manager.h"
#include "tests/host/host_fixture.h"

namespace kivo::testing {
namespace {

// Each of the two identifiers names its own .systemextension folder through package(); the tests
// use them as two distinct providers.
const QString kLibbox = QStringLiteral("is.kivonet.vpn.VPNExtension");
const QString kXhttp = QStringLiteral("is.kivonet.vpn.XHTTPVPNExtension");
using Step = ScriptedSystemExtensions::Step;

// Filled by the completion callback. done stays false until the manager answers, so a test can
// tell "not yet answered" from a failure.
struct Outcome {
  bool done = false;
  bool ok = false;
  std::optional<QString> message;
};

class SystemExtensionTest : public ::testing::Test {
 protected:
  // Every package path and the manager's bundle root lie under this temporary folder, so nothing
  // works without it.
  void SetUp() override { ASSERT_TRUE(bundle.isValid()); }

  // Ships `identifier` as a system extension in the bundle.
  void package(const QString& identifier) {
    // Only the folder's existence is set up here; extensionPackage reports a provider as packaged
    // once this folder exists.
    ASSERT_TRUE(QDir().mkpath(bundle.filePath(QStringLiteral("Contents/Library/SystemExtensions/") +
                                              identifier + QStringLiteral(".systemextension"))));
  }

  // The callback holds its own share of the Outcome, so an answer that arrives after activate
  // returns, during runUntilIdle or report, still has somewhere to land.
  std::shared_ptr<Outcome> activate(const QString& identifier) {
    auto outcome = std::make_shared<Outcome>();
    manager.activateExtension(
        identifier,
        [outcome](bool ok, std::optional<QString> message) {
          // A second call would overwrite an earlier answer; the check makes a double completion
          // fail the test instead of going unseen.
          EXPECT_FALSE(outcome->done) << "completed twice";
          *outcome = {true, ok, std::move(message)};
        },
        [this](const QString& line) { log << line; });
    return outcome;
  }

  QTemporaryDir bundle;
  ManualScheduler scheduler;
  // Members are built in declaration order: scheduler before system, and bundle and system before
  // manager, which takes both.
  std::shared_ptr<ScriptedSystemExtensions> system =
      std::make_shared<ScriptedSystemExtensions>(scheduler);
  SystemExtensionManager manager{system, bundle.path()};
  QStringList log;
};

// With no package for the requested provider, the answer comes synchronously, before any scheduler
// run, and nothing is submitted to the system.
TEST_F(SystemExtensionTest, WithoutAPackageTheProviderIsReadyAtOnce) {
  // Another provider's package and names that would leave the folder change nothing.
  package(kXhttp);
  const auto outcome = activate(kLibbox);
  EXPECT_TRUE(outcome->done);
  EXPECT_TRUE(outcome->ok);
  EXPECT_FALSE(outcome->message);
  EXPECT_TRUE(system->submitted().empty());
  EXPECT_EQ(log, QStringList{"[SystemExtensionManager] No system extension bundle for "
                             "is.kivonet.vpn.VPNExtension; using app extension packaging"});
  // A name that climbs out of the extensions folder is refused even though it would reach a
  // packaged folder; the plain name finds it.
  EXPECT_FALSE(manager.extensionPackage(QStringLiteral("../SystemExtensions/") + kXhttp));
  EXPECT_TRUE(manager.extensionPackage(kXhttp));
}

TEST_F(SystemExtensionTest, ApprovalKeepsTheRequestOpenUntilItFinishes) {
  package(kLibbox);
  // The replace step offers build 41 (1.4) against 42 (1.5); the manager's answer is checked
  // below. needsApproval leaves the request open after the scheduler idles.
  system->script(kLibbox, {Step::replace({kLibbox, "41", "1.4"}, {kLibbox, "42", "1.5"}),
                           Step::needsApproval()});
  const auto outcome = activate(kLibbox);
  ASSERT_EQ(system->submitted().size(), 1u);
  EXPECT_EQ(system->submitted()[0].request.identifier, kLibbox);
  scheduler.runUntilIdle();
  EXPECT_FALSE(outcome->done);
  EXPECT_TRUE(manager.hasPendingActivation());
  EXPECT_EQ(system->replacementAnswers(), std::vector<SystemExtensionReplacementAction>{
                                              SystemExtensionReplacementAction::Replace});

  // The user approves; a result that asks for a restart is a success too.
  system->report(0, Step::finish(SystemExtensionResult::WillCompleteAfterReboot));
  EXPECT_TRUE(outcome->done);
  EXPECT_TRUE(outcome->ok);
  EXPECT_FALSE(outcome->message);
  EXPECT_FALSE(manager.hasPendingActivation());
  EXPECT_EQ(log, (QStringList{
                     "[SystemExtensionManager] Replacing existing extension 41 with 42",
                     "[SystemExtensionManager] User approval needed — check System Settings > "
                     "Login Items & Extensions",
                     "[SystemExtensionManager] Activation finished with result: 1",
                 }));

  // A late second report answers no one.
  system->report(0, Step::fail({SystemExtensions::kErrorDomain, 4, "late"}));
}

TEST_F(SystemExtensionTest, FailuresAndTheOnesThatCountAsSuccess) {
  package(kLibbox);
  struct Case {
    PlatformError error;
    bool ok;
    std::optional<QString> message;
  };
  const QString move = QStringLiteral("Please move Kivo B2B to /Applications and try again.");
  // The cases show the mapping: code 1 in the system-extension domain counts as already active,
  // and code 3 in any domain gets the move message. Any other failure hands back its own
  // description.
  const Case cases[] = {
      {{SystemExtensions::kErrorDomain, 1, "Unknown"}, true, std::nullopt},
      {{"NSCocoaErrorDomain", 1, "Other domain"}, false, "Other domain"},
      {{SystemExtensions::kErrorDomain, 3, "Unsupported location"}, false, move},
      {{"NSCocoaErrorDomain", 3, "Any domain"}, false, move},
      {{SystemExtensions::kErrorDomain, 8, "Request canceled"}, false, "Request canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.description.toStdString());
    log.clear();
    system->script(kLibbox, {Step::fail(c.error)});
    const auto outcome = activate(kLibbox);
    // A failure is not reported synchronously; it arrives only when the scheduler runs the
    // scripted step.
    EXPECT_FALSE(outcome->done);
    scheduler.runUntilIdle();
    ASSERT_TRUE(outcome->done);
    EXPECT_EQ(outcome->ok, c.ok);
    EXPECT_EQ(outcome->message, c.message);
    EXPECT_FALSE(manager.hasPendingActivation());
    ASSERT_FALSE(log.isEmpty());
    EXPECT_EQ(log[0], "[SystemExtensionManager] Activation failed: " +
                          QString::number(c.error.code) + " - " + c.error.description);
    EXPECT_EQ(log.contains("[SystemExtensionManager] Treating OSSystemExtensionErrorDomain=1 as "
                           "already active"),
              c.ok);
  }
}

TEST_F(SystemExtensionTest, ARequestSupersededWhileWaitingIsAnsweredThen) {
  package(kLibbox);
  package(kXhttp);
  const auto first = activate(kLibbox);
  const auto second = activate(kXhttp);
  // Starting the second request answers the first at once with the superseded message, without any
  // scheduler run.
  ASSERT_TRUE(first->done);
  EXPECT_FALSE(first->ok);
  EXPECT_EQ(first->message, "System extension activation was superseded by a newer request.");
  EXPECT_FALSE(second->done);

  // The first request's late outcome is not the second's.
  system->report(0, Step::finish());
  EXPECT_FALSE(second->done);
  system->report(1, Step::fail({"NSCocoaErrorDomain", 9, "Denied"}));
  ASSERT_TRUE(second->done);
  EXPECT_EQ(second->message, "Denied");
}

TEST_F(SystemExtensionTest, ThisPlatformsSystemFinishesAPackagedRequest) {
  // This uses this platform's system, not a script. A packaged request completes only once the
  // scheduler runs, and it completes as a success.
  auto local = std::make_shared<LocalSystemExtensions>(scheduler);
  SystemExtensionManager onThisPlatform(local, bundle.path());
  package(kLibbox);
  std::optional<bool> ok;
  onThisPlatform.activateExtension(kLibbox, [&ok](bool success, auto) { ok = success; });
  EXPECT_FALSE(ok);
  scheduler.runUntilIdle();
  EXPECT_EQ(ok, true);
}

// The plug-in object's default: the process's manager, whose lines reach the host log.
using ActivateChannelTest = HostFixture;

TEST_F(ActivateChannelTest, TheProcessManagerFindsNoPackageAndAnswersTrue) {
  registerManager();
  // With this setting, the request names the XHTTP provider, as the log line checked below shows.
  shared->set(QStringLiteral("bypass_method"), QStringLiteral("xhttp"));
  EXPECT_EQ(result("activateSystemExtension"), true);
  // Log lines are queued, so the file is read only after the queue is flushed.
  manager->nativeLogQueue().flush();
  QFile file(manager->workingDirectory() + QStringLiteral("/native_app_log.txt"));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_TRUE(file.readAll().contains(
      "[SystemExtensionManager] No system extension bundle for is.kivonet.vpn.XHTTPVPNExtension; "
      "using app extension packaging"));
}

}  // namespace
}  // namespace kivo::testing
