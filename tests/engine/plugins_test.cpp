// The platform plug-ins as the host registers them and the library finds them.

#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QObject>
#include <QRegularExpression>
#include <QUrl>

#include "engine/channels/binary_messenger.h"
#include "engine/plugins/generated_plugin_registrant.h"
#include "engine/plugins/package_info.h"
#include "engine/plugins/plugin_registry.h"
#include "engine/plugins/preferences_store.h"
#include "engine/plugins/url_opener.h"

namespace kivo {

// Stands in for the desktop's handler of a URL scheme, so no browser is started.
class UrlRecorder : public QObject {
  Q_OBJECT
 public:
  // Every URL the desktop handler receives, in arrival order; the last check compares it with the
  // two accepted cases.
  QList<QUrl> opened;
 public Q_SLOTS:
  // QDesktopServices calls this by the slot name "open", so it must stay a slot taking a const
  // QUrl reference.
  void open(const QUrl& url) { opened.append(url); }
};

namespace {

// Runs a task that finishes without suspending and gives its value.
template <typename T>
QCoro::Task<void> store(QCoro::Task<T> task, std::optional<T>* result) {
  *result = co_await task;
}

// Gives the value only when the task finished during this call: store runs up to its first
// suspension before returning, so a task that suspends leaves the optional empty.
template <typename T>
std::optional<T> immediate(QCoro::Task<T> task) {
  // Stays nullopt unless the co_await inside store completed before store returned.
  std::optional<T> result;
  store(std::move(task), &result);
  return result;
}

// The messenger and the registry both use the one ManualScheduler; members are built in
// declaration order, so each exists before the member that takes it by reference.
class PluginsTest : public ::testing::Test {
 protected:
  ManualScheduler scheduler_;
  BinaryMessenger messenger_{scheduler_};
  PluginRegistry registry_{messenger_, scheduler_};
};

TEST_F(PluginsTest, GeneratedRegistrationRegistersTheThreeInOrder) {
  RegisterGeneratedPlugins(registry_);
  EXPECT_EQ(registry_.registrationOrder(),
            (QStringList{"PackageInfoPlugin", "PreferencesPlugin", "UrlOpenerPlugin"}));
  EXPECT_TRUE(registry_.plugin<PackageInfoPlugin>(PackageInfoPlugin::kKey));
  EXPECT_TRUE(registry_.plugin<PreferencesPlugin>(PreferencesPlugin::kKey));
  EXPECT_TRUE(registry_.plugin<UrlOpenerPlugin>(UrlOpenerPlugin::kKey));
  // An unregistered key: hasPlugin is false and plugin<T> gives nullptr instead of failing.
  EXPECT_FALSE(registry_.hasPlugin(QStringLiteral("VPNManager")));
  EXPECT_EQ(registry_.plugin<UrlOpenerPlugin>(QStringLiteral("VPNManager")), nullptr);
}

TEST_F(PluginsTest, PackageInformationDescribesThisBuild) {
  // Registers this plug-in alone, through a registrar made for its own key.
  PackageInfoPlugin::registerWith(registry_.registrarFor(PackageInfoPlugin::kKey));
  const PackageInfo info = registry_.plugin<PackageInfoPlugin>(PackageInfoPlugin::kKey)->info();
  EXPECT_EQ(info.appName, QStringLiteral("Kivo B2B"));
  EXPECT_EQ(info.packageName, QStringLiteral("is.kivonet.vpn"));
  // anchoredPattern forces the whole string to match, so "1.4.2" passes but "1.4" or "1.4.2-beta"
  // fails.
  EXPECT_TRUE(QRegularExpression(QRegularExpression::anchoredPattern(R"(\d+\.\d+\.\d+)"))
                  .match(info.version)
                  .hasMatch())
      << info.version.toStdString();
  bool numeric = false;
  // toLongLong clears numeric on any non-digit text or on an empty string, so an empty build
  // number fails too.
  info.buildNumber.toLongLong(&numeric);
  EXPECT_TRUE(numeric) << info.buildNumber.toStdString();
  EXPECT_TRUE(info.installerStore.isEmpty());
}

TEST_F(PluginsTest, PreferencesPluginKeepsAFileStoreOnTheRegistrarsScheduler) {
  PreferencesPlugin::registerWith(registry_.registrarFor(PreferencesPlugin::kKey));
  // dynamic_cast gives nullptr for any other PreferencesStore type, and the ASSERT then stops the
  // test before the path checks.
  auto* store = dynamic_cast<FilePreferencesStore*>(
      &registry_.plugin<PreferencesPlugin>(PreferencesPlugin::kKey)->store());
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->filePath(), FilePreferencesStore::defaultPath());
  EXPECT_TRUE(store->filePath().endsWith(QStringLiteral("/kivo/shared_preferences.json")));
  // Under the test's private HOME, never the user's own data.
  EXPECT_TRUE(store->filePath().startsWith(qEnvironmentVariable("HOME") + QLatin1Char('/')));

  bool resumed = false;
  // A coroutine lambda called at once; the store and the flag it holds by reference live until the
  // test ends.
  [](PreferencesStore& prefs, bool& flag) -> QCoro::Task<void> {
    co_await prefs.setBool(QStringLiteral("connected_once"), true);
    flag = true;
  }(*store, resumed);
  // The file write finishes here, but the coroutine's resumption is posted to the scheduler, so
  // resumed is still false.
  store->waitForPendingWrites();
  EXPECT_FALSE(resumed);
  scheduler_.runUntilIdle();  // the write resumes through the registrar's scheduler
  EXPECT_TRUE(resumed);
}

TEST_F(PluginsTest, DesktopOpenerPassesOnlyAbsoluteValidUrls) {
  UrlOpenerPlugin::registerWith(registry_.registrarFor(UrlOpenerPlugin::kKey));
  UrlOpener& opener = registry_.plugin<UrlOpenerPlugin>(UrlOpenerPlugin::kKey)->opener();
  UrlRecorder recorder;
  // Sends https URLs to the recorder's open slot instead of the desktop until the handler is
  // unset.
  QDesktopServices::setUrlHandler(QStringLiteral("https"), &recorder, "open");

  struct Case {
    QUrl url;
    bool opened;
  };
  // Only the first two are absolute and valid. The empty URL, the one without a scheme and the
  // unclosed IPv6 host must be refused and never reach the handler.
  const Case cases[] = {
      {QUrl(QStringLiteral("https://kivonet.is/support")), true},
      {QUrl(QStringLiteral("https://kivonet.is/static/releases/Kivo.dmg")), true},
      {QUrl(), false},
      {QUrl(QStringLiteral("kivonet.is/support")), false},
      {QUrl(QStringLiteral("https://[::1")), false},
  };
  for (const Case& c : cases) {
    // Labels any failure with the URL being tried.
    SCOPED_TRACE(c.url.toString().toStdString());
    // immediate yields optional<bool>, so the check fails both on a wrong answer and when openUrl
    // suspended and gave nothing.
    EXPECT_EQ(immediate(opener.openUrl(c.url)), c.opened);
  }
  // Unset before the checks, so the https handler does not stay pointed at the recorder.
  QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
  EXPECT_EQ(recorder.opened, (QList<QUrl>{cases[0].url, cases[1].url}));
}

}  // namespace
}  // namespace kivo

#include "plugins_test.moc"
