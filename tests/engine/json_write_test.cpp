// The fast writer against the JSON library's own compact dump: the same bytes for every value,
// and the same refusal of a string that is not UTF-8.

#include "engine/json/json_write.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>

namespace kivo {
namespace {

using Json = nlohmann::ordered_json;

void expectSameAsTheLibrary(const Json& value) {
  std::string expected;
  bool refused = false;
  try {
    expected = value.dump();
  } catch (const Json::type_error&) {
    refused = true;
  }
  if (refused) {
    EXPECT_THROW(dumpJson(value), Json::type_error);
    return;
  }
  EXPECT_EQ(dumpJson(value), expected);
}

TEST(JsonWrite, WritesWhatTheLibraryWrites) {
  const Json cases[] = {
      Json(),
      Json(true),
      Json(false),
      Json(0),
      Json(-1),
      Json(std::numeric_limits<std::int64_t>::min()),
      Json(std::numeric_limits<std::uint64_t>::max()),
      Json(0.1),
      Json(-0.0),
      Json(1e300),
      Json(std::numeric_limits<double>::quiet_NaN()),
      Json(""),
      Json("plain text / with a slash"),
      Json(std::string("\"\\\b\f\n\r\t\x01\x1f\x7f \0", 13)),
      Json("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x87\xb3\xf0\x9f\x87\xb1"),
      // Not UTF-8: a cut sequence, an overlong form, a surrogate, past U+10FFFF, a lone tail.
      Json("ab\xc3"),
      Json("\xc0\xaf"),
      Json("\xed\xa0\x80"),
      Json("\xf4\x90\x80\x80"),
      Json("x\x80y"),
      Json::object(),
      Json::array(),
      Json::parse(R"({"b":[1,2.5,{"c\n":"d"}],"a":{},"":[[],null]})"),
      Json::binary({1, 2, 3}),
  };
  for (const Json& value : cases) {
    SCOPED_TRACE(testing::PrintToString(value.type_name()));
    expectSameAsTheLibrary(value);
  }
  // A key that is not UTF-8 is refused as a value would be.
  Json object = Json::object();
  object["ok"] = 1;
  object["\xff"] = 2;
  expectSameAsTheLibrary(object);
}

// Random documents of every kind of value, with strings drawn from bytes that need escaping,
// multi-byte characters and broken sequences.
Json randomValue(std::mt19937& random, int depth) {
  static const std::string pieces[] = {"a",        "\"",   "\\",       "\n",
                                       "\x01",     "\x7f", "\xc3\xa9", "\xf0\x9f\x98\x80",
                                       "\xe2\x82", "/",    " ",        "tag-1"};
  const auto text = [&] {
    std::string s;
    const int count = int(random() % 6);
    for (int i = 0; i < count; ++i) s += pieces[random() % std::size(pieces)];
    return s;
  };
  switch (depth > 3 ? random() % 5 : random() % 7) {
    case 0:
      return Json();
    case 1:
      return Json(random() % 2 == 0);
    case 2:
      return Json(std::int64_t(random()) - std::int64_t(random()) * 4096);
    case 3:
      return Json(double(random()) / 7.0);
    case 4:
      return Json(text());
    case 5: {
      Json object = Json::object();
      const int count = int(random() % 5);
      for (int i = 0; i < count; ++i) object[text()] = randomValue(random, depth + 1);
      return object;
    }
    default: {
      Json array = Json::array();
      const int count = int(random() % 5);
      for (int i = 0; i < count; ++i) array.push_back(randomValue(random, depth + 1));
      return array;
    }
  }
}

TEST(JsonWrite, WritesWhatTheLibraryWritesForRandomDocuments) {
  std::mt19937 random(20261214);
  int refused = 0;
  for (int round = 0; round < 3000; ++round) {
    const Json value = randomValue(random, 0);
    try {
      (void)value.dump();
    } catch (const Json::type_error&) {
      ++refused;
    }
    expectSameAsTheLibrary(value);
  }
  // Both outcomes occur, so the comparison means something.
  EXPECT_GT(refused, 100);
  EXPECT_LT(refused, 2900);
}

}  // namespace
}  // namespace kivo
