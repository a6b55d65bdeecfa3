// The production source of the telemetry directory: the host's "getTelemetryDirectory" call.

#include <gtest/gtest.h>

#include "app/services/telemetry/telemetry_service.h"
#include "engine/channels/binary_messenger.h"
#include "engine/channels/method_channel.h"
#include "engine/errors.h"
#include "tests/support/task_test_utils.h"

namespace kivo {
namespace {

class TelemetryHostDirectoryTest : public ::testing::Test {
 protected:
  // Installs a host that answers the call with `answer`; an invalid QVariant answers
  // not-implemented.
  void hostAnswers(const QVariant& answer) {
    host.setMethodCallHandler([this, answer](const MethodCall& call, MethodResult result) {
      calls << call.method;
      if (answer.isValid()) {
        result.success(answer);
      } else {
        result.notImplemented();
      }
    });
  }

  TaskObserver<QString> ask() {
    auto observer = observeTask(hostTelemetryDirectorySource(messenger)());
    scheduler.runUntilIdle();
    return observer;
  }

  ManualScheduler scheduler;
  BinaryMessenger messenger{scheduler};
  // The host's end of the connection.
  MethodChannel host{messenger.peer(), QStringLiteral("com.moxlab.flutter_singbox/methods")};
  QStringList calls;
};

TEST_F(TelemetryHostDirectoryTest, AnswersTheHostsPathOrNothing) {
  hostAnswers(QStringLiteral("/group/telemetry"));
  EXPECT_EQ(ask().value(), QStringLiteral("/group/telemetry"));
  EXPECT_EQ(calls, QStringList{QStringLiteral("getTelemetryDirectory")});

  hostAnswers(42);  // anything but a text is no directory
  EXPECT_EQ(ask().value(), QString());
}

TEST_F(TelemetryHostDirectoryTest, AMissingMethodIsReportedAsSuch) {
  hostAnswers(QVariant());
  auto notImplemented = ask();
  ASSERT_TRUE(notImplemented.hasError());
  EXPECT_THROW(notImplemented.value(), MissingPluginException);

  host.setMethodCallHandler({});
  auto noHandler = ask();
  EXPECT_THROW(noHandler.value(), MissingPluginException);
}

}  // namespace
}  // namespace kivo
