// The host's own flag writes: a flag the library already stored in its text form, reading as the
// value the host wants, is left as it is instead of the whole settings file being rewritten.

#include "platform/defaults/user_defaults.h"
#include "tests/host/tunnels_fixture.h"

namespace kivo::testing {
namespace {

class SharedWritesTest : public TunnelsFixture {};

TEST_F(SharedWritesTest, AStartLeavesFlagsThatAlreadyReadAsItsValues) {
  registerManager();
  // As the library's settings mirror stores them before a connect.
  shared->set(QStringLiteral("manual_stop"), QStringLiteral("false"));
  shared->set(QStringLiteral("kill_switch"), QStringLiteral("false"));
  ASSERT_EQ(startAndWait()->value, true);
  EXPECT_EQ(shared->string(QStringLiteral("manual_stop")), QStringLiteral("false"));
  EXPECT_EQ(shared->string(QStringLiteral("kill_switch")), QStringLiteral("false"));
  ASSERT_EQ(stopAndWait()->value, true);

  // A flag that reads otherwise is written, as a Boolean.
  shared->set(QStringLiteral("manual_stop"), QStringLiteral("true"));
  ASSERT_EQ(startAndWait()->value, true);
  EXPECT_EQ(shared->object(QStringLiteral("manual_stop")).typeId(), QMetaType::Bool);
  EXPECT_FALSE(shared->boolean(QStringLiteral("manual_stop")));
}

}  // namespace
}  // namespace kivo::testing
