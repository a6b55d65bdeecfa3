// Test entry: a private HOME and group container per process (tests run in parallel), UTC, an
// offscreen QApplication so widget tests need no display, and no socket beyond the loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QTemporaryDir>
#include <cstdlib>
#include <ctime>

#include "tests/support/loopback_only.h"

int main(int argc, char** argv) {
  kivo::keepTestsOnTheLoopback();
  qputenv("TZ", "UTC");
  tzset();
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");

  QTemporaryDir home;
  if (!home.isValid()) return 2;
  qputenv("HOME", home.path().toUtf8());
  qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/.config")).toUtf8());
  qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/.local/share")).toUtf8());
  qputenv("XDG_CACHE_HOME", (home.path() + QStringLiteral("/.cache")).toUtf8());
  qputenv("KIVO_GROUP_CONTAINER", (home.path() + QStringLiteral("/group")).toUtf8());
  qputenv("KIVO_SYSTEM_DIR", (home.path() + QStringLiteral("/system")).toUtf8());

  QApplication app(argc, argv);
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
