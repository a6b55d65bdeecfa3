// The panel's settings stamps: a later organisation change must win over the last synchronised
// one whatever form the panel writes the time in.

#include <gtest/gtest.h>

#include "app/state/settings_sync.h"

namespace kivo {
namespace {

struct StampCase {
  const char* name;
  const char* candidate;
  const char* synced;
  bool newer;
};

TEST(SettingsStamp, DateTimesCompareAsInstantsAndOtherTextAsText) {
  const StampCase cases[] = {
      {"nothing synchronised yet", "2026-06-01T00:00:00Z", "", true},
      {"half a second later", "2026-06-01T00:00:00.500Z", "2026-06-01T00:00:00Z", true},
      {"half a second earlier", "2026-06-01T00:00:00Z", "2026-06-01T00:00:00.500Z", false},
      {"a microsecond later", "2026-06-01T00:00:00.000001Z", "2026-06-01T00:00:00Z", true},
      {"fractions of unequal length", "2026-06-01T00:00:00.5Z", "2026-06-01T00:00:00.499999Z",
       true},
      {"the same instant", "2026-06-01T00:00:00.000Z", "2026-06-01T00:00:00Z", false},
      {"the same instant at another offset", "2026-06-01T03:00:00+03:00", "2026-06-01T00:00:00Z",
       false},
      {"later in UTC though earlier on the clock", "2026-06-01T01:00:00-02:00",
       "2026-06-01T02:00:00Z", true},
      {"earlier in UTC though later on the clock", "2026-06-01T05:00:00+05:30",
       "2026-06-01T00:00:00Z", false},
      {"an offset without a colon", "2026-06-01T00:30:00+0000", "2026-06-01T00:00:00Z", true},
      {"a lower-case zone mark", "2026-06-01T00:00:01z", "2026-06-01T00:00:00Z", true},
      // Either side not a date-time with a zone: the text order, as before.
      {"no zone: text order", "2026-06-01T00:00:00.5", "2026-06-01T00:00:00Z", false},
      {"a number against a date: text order", "17", "2026-06-01T00:00:00Z", false},
      {"plain text later in text order", "b", "a", true},
      {"an impossible date: text order", "2026-02-30T00:00:00Z", "2026-02-28T00:00:00Z", true},
  };
  for (const StampCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isNewerSettingsStamp(QString::fromLatin1(c.candidate), QString::fromLatin1(c.synced)),
              c.newer);
  }
}

}  // namespace
}  // namespace kivo
