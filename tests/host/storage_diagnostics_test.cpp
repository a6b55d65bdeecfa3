/*
 * Tests for buildDiagnosticsBundle, which joins log files and extension details into one text of
 * "=== name ===" sections separated by blank lines. Each bundle is built from files in three
 * temporary folders (working, xray and engine temporary) and is compared whole, so section order,
 * byte limits and which files are skipped are all checked. Read failures go to a logging callback
 * that the fixture collects in `logged`. The last test checks debugLogTailBytes, which clamps the
 * requested tail size.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include "host/diagnostics_bundle.h"

namespace kivo::testing {
namespace {

class DiagnosticsBundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    inputs.workingDirectory = folder("work");
    inputs.xrayDirectory = folder("xray");
    inputs.engineTemporaryDirectory = folder("tmp/kivovpn-xray/xray");
  }

  // Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions that
  // return void.
  QString folder(const QString& name) {
    const QString path = dir.filePath(name);
    EXPECT_TRUE(QDir().mkpath(path));
    return path;
  }
  static void write(const QString& file, const QByteArray& bytes) {
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << file.toStdString();
    f.write(bytes);
  }
  // Routes every line the bundle logs into `logged`, so tests can count reported failures.
  QString build(DiagnosticsForm form = DiagnosticsForm::Full, qint64 limit = kDebugLogBytes) {
    return buildDiagnosticsBundle(inputs, form, limit,
                                  [this](const QString& line) { logged << line; });
  }

  QTemporaryDir dir;
  DiagnosticsInputs inputs;
  QStringList logged;
};

TEST_F(DiagnosticsBundleTest, SectionsInOrderWithTheEndOfEachFile) {
  const QString w = inputs.workingDirectory;
  const QString x = inputs.xrayDirectory;
  const QString t = inputs.engineTemporaryDirectory;
  write(t + "/debug_log.txt", "t-log");
  write(x + "/runtime-config.json", "{\"id\":\"uuid\"}");
  write(x + "/debug_log.txt", "x-log");
  write(w + "/native_app_log.1.txt", "old native");
  write(w + "/native_app_log.txt", "0123456789");
  write(w + "/debug_log.txt", "w-log");
  // The empty working-folder last_error.txt yields no last_error section, while the xray copy
  // still yields xray_last_error.
  write(w + "/last_error.txt", "");  // empty files give no section
  write(x + "/last_error.txt", "x-err\xff");
  inputs.recentEvents = "events";
  inputs.extensionWorkingDirectory = "/somewhere/.VPNExtension/Data";

  // With an 8-byte limit, each file keeps its last 8 bytes: "0123456789" becomes "23456789" and
  // {"id":"uuid"} becomes :"uuid"}. The invalid byte 0xFF decodes to U+FFFD. Sections appear in
  // this order: working, xray, engine temporary, then the inline inputs, with no trailing
  // separator.
  EXPECT_EQ(build(DiagnosticsForm::Full, 8),
            "=== packet_tunnel_debug_log ===\nw-log\n\n"
            "=== native_app_log ===\n23456789\n\n"
            "=== native_app_log_previous ===\nd native\n\n"
            "=== xray_debug_log ===\nx-log\n\n"
            "=== xray_runtime_config ===\n:\"uuid\"}\n\n"
            "=== xray_last_error ===\nx-err\uFFFD\n\n"
            "=== xray_debug_log ===\nt-log\n\n"
            "=== extension_recent_events ===\nevents\n\n"
            "=== extension_working_directory ===\n/somewhere/.VPNExtension/Data");

  // The Tail form with its default limit drops the runtime config and keeps small files whole.
  const QString tail = build(DiagnosticsForm::Tail);
  EXPECT_FALSE(tail.contains("xray_runtime_config"));
  EXPECT_TRUE(tail.contains("=== native_app_log ===\n0123456789\n\n"));
  EXPECT_TRUE(logged.isEmpty());
}

TEST_F(DiagnosticsBundleTest, NothingToShowIsEmpty) { EXPECT_EQ(build(), ""); }

TEST_F(DiagnosticsBundleTest, SameFolderTwiceShowsEachFileOnce) {
  const QString linked = dir.filePath("xray-link");
  // The first pass uses the working folder itself as the xray folder, and the second uses a link
  // to it. Both must give the working-folder section names only.
  ASSERT_TRUE(QFile::link(inputs.workingDirectory, linked));
  for (const QString& xray : {inputs.workingDirectory, linked}) {
    SCOPED_TRACE(xray.toStdString());
    inputs.xrayDirectory = xray;
    write(inputs.workingDirectory + "/debug_log.txt", "shared log");
    write(inputs.workingDirectory + "/last_error.txt", "shared error");
    EXPECT_EQ(build(),
              "=== packet_tunnel_debug_log ===\nshared log\n\n"
              "=== last_error ===\nshared error");
  }
}

TEST_F(DiagnosticsBundleTest, UnreadableFileIsReportedAndLeftOut) {
  // A folder in place of the file makes reading fail, so native_app_log is logged and left out
  // rather than aborting the bundle.
  ASSERT_TRUE(QDir().mkpath(inputs.workingDirectory + "/native_app_log.txt"));
  write(inputs.workingDirectory + "/last_error.txt", "boom");
  EXPECT_EQ(build(), "=== last_error ===\nboom");
  ASSERT_EQ(logged.size(), 1);
  EXPECT_TRUE(logged[0].startsWith("[DIAGNOSTICS] failed to read native_app_log: "))
      << logged[0].toStdString();
}

TEST_F(DiagnosticsBundleTest, TemporaryFolderShowsOnlyRealFilesOfTheUser) {
  // /tmp is shared: a link planted there must not pull another file into the bundle.
  const QString secret = dir.filePath("secret.txt");
  write(secret, "private");
  const QString t = inputs.engineTemporaryDirectory;
  // A linked debug_log.txt in the engine temporary folder is skipped, while the plain
  // last_error.txt beside it is kept.
  ASSERT_TRUE(QFile::link(secret, t + "/debug_log.txt"));
  write(t + "/last_error.txt", "engine error");
  EXPECT_EQ(build(), "=== xray_last_error ===\nengine error");

  // A linked folder is refused as a whole.
  const QString real = t;
  ASSERT_TRUE(QDir(real).removeRecursively());
  const QString elsewhere = folder("elsewhere");
  write(elsewhere + "/last_error.txt", "elsewhere");
  ASSERT_TRUE(QFile::link(elsewhere, real));
  EXPECT_EQ(build(), "");
  EXPECT_FALSE(trustedTemporaryFile(real, "last_error.txt"));
}

TEST(DiagnosticsLimitTest, TailLimitIsClamped) {
  struct Case {
    std::optional<qint64> maxBytes;
    qint64 expected;
  };
  // Without a value the limit is 65,536. Requests are clamped to between 4,096 and 262,144, so -5
  // and 100 both give 4,096.
  for (const Case& c : {Case{std::nullopt, 65'536}, Case{100, 4'096}, Case{-5, 4'096},
                        Case{4'097, 4'097}, Case{262'144, 262'144}, Case{1'000'000, 262'144}}) {
    EXPECT_EQ(debugLogTailBytes(c.maxBytes), c.expected) << c.maxBytes.value_or(-1);
  }
}

}  // namespace
}  // namespace kivo::testing
