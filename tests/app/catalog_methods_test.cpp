// Connection methods: the ones a subscription offers and the one the user chose.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "app/state/catalog/connection_methods.h"
#include "engine/errors.h"
#include "tests/support/in_memory_preferences.h"

namespace kivo::catalog {
namespace {

// Comma-joins a list so that whole lists compare as one string; an empty list gives "".
std::string joined(const QStringList& list) { return list.join(',').toStdString(); }

// Runs the action and returns errorText of any std::exception it throws, or "(no failure)" when
// nothing is thrown, so a missing failure shows up as a readable mismatch.
std::string failureText(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return errorText(error).toStdString();
  }
  return "(no failure)";
}

const char* kNoSupportedMethod =
    "Exception: Invalid subscription config: available_methods must include at least one "
    "supported method";

TEST(CatalogMethods, OfferedMethodsAreNormalisedIntoCanonicalOrder) {
  struct Case {
    const char* raw;
    const char* lenient;  // with the legacy default
    const char* strict;   // without it; nullptr: fails
  };
  // The offered methods are trimmed, lower-cased, stripped of unsupported names, duplicates and
  // non-text entries, and put in the order direct, xhttp whatever the input order. When nothing
  // supported is left, the default form gives "direct,xhttp", while the form called with false
  // throws.
  const Case cases[] = {
      {R"([" XHTTP", "direct", "vkturn"])", "direct,xhttp", "direct,xhttp"},
      {R"(["xhttp", "direct"])", "direct,xhttp", "direct,xhttp"},
      {R"(["xhttp", 1, null, "xhttp"])", "xhttp", "xhttp"},
      {R"(["Direct\n"])", "direct", "direct"},
      {R"(["vkturn", "dns_tunnel"])", "direct,xhttp", nullptr},
      {R"([])", "direct,xhttp", nullptr},
  };
  for (const Case& c : cases) {
    const Json raw = Json::parse(c.raw);
    // The default form is called with the raw list only.
    EXPECT_EQ(joined(_normalizeAvailableMethods(raw)), c.lenient) << c.raw;
    if (c.strict) {
      EXPECT_EQ(joined(_normalizeAvailableMethods(raw, false)), c.strict) << c.raw;
    } else {
      // In the form called with false, an empty or all-unsupported list is an error rather than
      // every method.
      EXPECT_EQ(failureText([&] { _normalizeAvailableMethods(raw, false); }), kNoSupportedMethod)
          << c.raw;
    }
  }
}

// A stored choice is not trimmed or lower-cased: only exactly "direct" or "xhttp" survives, so
// "XHTTP" and " xhttp" read as "direct".
TEST(CatalogMethods, AnyOtherChosenMethodReadsAsDirect) {
  const std::pair<const char*, const char*> cases[] = {
      {"direct", "direct"}, {"xhttp", "xhttp"}, {"XHTTP", "direct"}, {" xhttp", "direct"},
      {"vkturn", "direct"}, {"auto", "direct"}, {"", "direct"},
  };
  for (const auto& [stored, method] : cases) {
    EXPECT_EQ(_normalizeBypassMethod(stored).toStdString(), method) << stored;
  }
  // The chosen method is kept only if it is among the offered ones; "xhttp" with only "direct"
  // offered gives "direct".
  EXPECT_EQ(_bypassMethodFor("xhttp", {"direct"}).toStdString(), "direct");
  EXPECT_EQ(_bypassMethodFor("xhttp", allConnectionMethods()).toStdString(), "xhttp");
  EXPECT_EQ(_bypassMethodFor("dnstunnel", allConnectionMethods()).toStdString(), "direct");
}

TEST(CatalogMethods, SameMethodsComparesInOrder) {
  // The comparison is by position and length, so the same methods in another order, or one fewer,
  // count as different.
  EXPECT_TRUE(_sameMethods({"direct", "xhttp"}, {"direct", "xhttp"}));
  EXPECT_FALSE(_sameMethods({"xhttp", "direct"}, {"direct", "xhttp"}));
  EXPECT_FALSE(_sameMethods({"direct"}, {"direct", "xhttp"}));
}

TEST(CatalogMethods, StoredOfferedMethodsFallBackToEveryMethod) {
  InMemoryPreferences prefs;
  // With nothing stored, every method is offered.
  EXPECT_EQ(joined(_storedAvailableMethods(prefs)), "direct,xhttp");
  prefs.seed(kAvailableMethodsKey, QStringList{"xhttp"});
  EXPECT_EQ(joined(_storedAvailableMethods(prefs)), "xhttp");
  prefs.seed(kAvailableMethodsKey, QStringList{"vkturn"});
  // A stored list with no supported method also falls back to every method.
  EXPECT_EQ(joined(_storedAvailableMethods(prefs)), "direct,xhttp");
}

TEST(CatalogMethods, SubscriptionDecidesTheOfferedMethods) {
  struct Case {
    const char* document;
    const char* current;
    const char* chosen;
    bool applies;
    const char* methods;
    bool fallsBack;
    bool changed;
  };
  // A missing or null available_methods key gives no update at all. A bypass fallback appears when
  // the chosen method is not offered, and changed compares the new list with the current one.
  const Case cases[] = {
      {R"({})", "direct,xhttp", "xhttp", false, "", false, false},
      {R"({"available_methods": null})", "direct,xhttp", "xhttp", false, "", false, false},
      {R"({"available_methods": ["direct", "xhttp"]})", "direct,xhttp", "xhttp", true,
       "direct,xhttp", false, false},
      {R"({"available_methods": ["direct"]})", "direct,xhttp", "xhttp", true, "direct", true, true},
      {R"({"available_methods": ["direct"]})", "direct,xhttp", "direct", true, "direct", false,
       true},
      // "direct" is written again although it is not offered either; nothing to notify.
      {R"({"available_methods": ["xhttp"]})", "xhttp", "direct", true, "xhttp", true, false},
  };
  for (const Case& c : cases) {
    const auto update = _applyAvailableMethodsFromConfig(
        Json::parse(c.document), QString(c.current).split(','), QString(c.chosen));
    ASSERT_EQ(update.has_value(), c.applies) << c.document;
    if (!update) continue;
    EXPECT_EQ(joined(update->availableMethods), c.methods) << c.document;
    EXPECT_EQ(update->bypassMethodFallback.has_value(), c.fallsBack) << c.document;
    if (update->bypassMethodFallback) {
      // The fallback is always the direct method.
      EXPECT_EQ(*update->bypassMethodFallback, kDirectMethod);
    }
    EXPECT_EQ(update->changed, c.changed) << c.document;
  }
}

TEST(CatalogMethods, SubscriptionMethodFailures) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"available_methods": "direct"})",
       "Exception: Invalid subscription config: available_methods must be a list"},
      {R"({"available_methods": {"direct": true}})",
       "Exception: Invalid subscription config: available_methods must be a list"},
      {R"({"available_methods": ["vkturn"]})", kNoSupportedMethod},
      {R"({"available_methods": []})", kNoSupportedMethod},
  };
  for (const auto& testCase : cases) {
    const char* document = testCase.first;
    EXPECT_EQ(failureText([&] {
                _applyAvailableMethodsFromConfig(Json::parse(document), allConnectionMethods(),
                                                 "direct");
              }),
              testCase.second)
        << document;
  }
}

}  // namespace
}  // namespace kivo::catalog
