// The application started on a preferences file that cannot be used: it still reaches its screen
// and says, in the interface language, what is wrong and where. (Every store against every damage
// is the host tests' table; this is the same damage seen through the real screens.)

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "app/l10n/app_localizations.h"
#include "app/screens/store_notice.h"
#include "engine/files/checked_file.h"
#include "engine/plugins/preferences_store.h"
#include "tests/app/ui_fixture.h"

namespace kivo {
namespace {

// Each case pairs a way to damage the preferences file (`lay`) with the notice the screen must
// then show. `name` names the instantiated test and is what PrintTo prints.
struct SettingsDamage {
  const char* name;
  std::function<void(const QString& file)> lay;
  // Says the notice for `file` and the damaged copy, if any.
  std::function<QString(const AppLocalizations&, const QString& file, const QString& kept)> notice;
};
// Lets gtest print a failing parameter by its case name instead of dumping its bytes.
void PrintTo(const SettingsDamage& c, std::ostream* os) { *os << c.name; }

// An ASSERT here only returns from this helper. The test body checks HasFatalFailure after `lay`
// so that a failed write still stops the test.
void writeAll(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  ASSERT_EQ(file.write(bytes), bytes.size());
}

class StoredSettingsUiTest : public UiTest, public ::testing::WithParamInterface<SettingsDamage> {};

TEST_P(StoredSettingsUiTest, TheAppReachesItsScreenAndSaysWhatIsWrongAndWhere) {
  // The file sits in nested folders under the fixture's temporary directory. mkpath makes the
  // parent so each damage can lay its object at exactly this path.
  const QString file = temp.path() + QStringLiteral("/data/kivo/shared_preferences.json");
  ASSERT_TRUE(QDir().mkpath(QFileInfo(file).path()));
  GetParam().lay(file);
  // ASSERT and GTEST_SKIP inside a `lay` lambda only leave that lambda. This check carries a
  // failure, or the root skip of UnreadableByThisUser, up to the test so nothing runs on a
  // half-built file.
  if (HasFatalFailure() || IsSkipped()) return;
  // The store is built after the damage is laid, so its first read meets the damaged file. It is
  // handed to the model before startApp so the app uses it and no other.
  auto store = std::make_shared<FilePreferencesStore>(file, scheduler);
  modelPreferences = store;

  // The loop below is bounded: 200 steps of 50 ms virtual time, then the assertion reports
  // start-up as stuck rather than hanging.
  startApp();
  // Virtual time, with the store's writes landing between its steps.
  for (int step = 0; step < 200 && !model().initialized(); ++step) {
    scheduler.runUntilIdle();
    store->waitForPendingWrites();
    scheduler.advance(50);
  }
  ASSERT_TRUE(model().initialized()) << "start-up never reached the model's init";
  // Deferred widget deletions run first, so the lookups below see the screen as it now stands.
  flushDeletes();
  // Damage must not stop the app from reaching its first screen.
  EXPECT_EQ(app->route(), AppRoute::activation);

  // A kept copy is a sibling whose name starts with the file name plus CheckedFile's damaged
  // suffix. System and Hidden let special files such as a fifo, or hidden names, match too.
  const QFileInfo info(file);
  const QStringList copies =
      QDir(info.path())
          .entryList({info.fileName() + CheckedFile::damagedSuffix() + QLatin1Char('*')},
                     QDir::Files | QDir::System | QDir::Hidden);
  // This is empty when no copy exists; the folder and unreadable cases ignore it. With several
  // matches, the first in listing order is taken.
  const QString kept = copies.isEmpty() ? QString() : info.path() + QLatin1Char('/') + copies[0];
  auto* notice = find<QLabel>("store-notice");
  ASSERT_NE(notice, nullptr);
  EXPECT_TRUE(notice->isVisible());
  // Two languages are picked in turn, so the label must change with each pick rather than only
  // keep the text it started with.
  for (const QString& language : {QStringLiteral("ru"), QStringLiteral("en")}) {
    // In the language the user picks.
    QCoro::Task<void> picking = model().setLanguage(language);
    // setLanguage is a coroutine. Each round runs queued work and lets store writes land, for at
    // most 20 rounds, and without advancing time.
    for (int step = 0; step < 20 && !picking.isReady(); ++step) {
      scheduler.runUntilIdle();
      store->waitForPendingWrites();
    }
    EXPECT_EQ(notice->text(), GetParam().notice(appLocalizationsFor(language), file, kept));
    // This guards against both sides being empty, which would let the equality above pass without
    // saying anything.
    EXPECT_FALSE(notice->text().isEmpty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Damages, StoredSettingsUiTest,
    ::testing::Values(
        SettingsDamage{"FolderInPlace",
                       [](const QString& file) { ASSERT_TRUE(QDir().mkpath(file + "/inner")); },
                       [](const AppLocalizations& strings, const QString& file, const QString&) {
                         // A directory stands at the file's path, made non-empty by the inner
                         // folder. The notice names the file itself, since no copy is kept.
                         return strings.settingsFolderInPlace(file);
                       }},
        SettingsDamage{"Truncated",
                       [](const QString& file) { writeAll(file, R"({"user_name": "an)"); },
                       [](const AppLocalizations& strings, const QString&, const QString& kept) {
                         // The JSON is cut off mid-string. The notice names the damaged copy the
                         // store set aside.
                         return strings.settingsDamaged(kept);
                       }},
        SettingsDamage{"Pipe",
                       [](const QString& file) {
                         // A fifo with mode 0600 takes the file's place. It is expected to produce
                         // the same damaged notice as a truncated file.
                         ASSERT_EQ(::mkfifo(QFile::encodeName(file).constData(), 0600), 0);
                       },
                       [](const AppLocalizations& strings, const QString&, const QString& kept) {
                         return strings.settingsDamaged(kept);
                       }},
        SettingsDamage{"UnreadableByThisUser",
                       [](const QString& file) {
                         // Permission bits do not stop root, so under root the file would read
                         // fine and the case could not hold.
                         if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
                         writeAll(file, R"({"user_name": "ann"})");
                         // An empty permission set removes every permission bit from the file.
                         ASSERT_TRUE(QFile::setPermissions(file, {}));
                       },
                       [](const AppLocalizations& strings, const QString& file, const QString&) {
                         return strings.settingsUnreadable(file);
                       }}),
    [](const auto& info) { return std::string(info.param.name); });

// A default StoreHealth must give no text, so a healthy store leaves nothing for the notice to
// say.
TEST(StoreNoticeTextTest, SaysNothingWhenAllIsWell) {
  EXPECT_TRUE(storeNoticeText(appLocalizationsFor(QStringLiteral("en")), StoreHealth{}).isEmpty());
}

}  // namespace
}  // namespace kivo
