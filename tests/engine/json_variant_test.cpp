// JSON values as channel values: the structure is kept, and each integer policy gives the
// integer types the channel codec then writes as int32 or int64.

#include "engine/json/json_variant.h"

#include <gtest/gtest.h>

namespace kivo {
namespace {

using Json = nlohmann::ordered_json;

// The object comes back as a map and its array as a list, with each element keeping its JSON kind;
// a JSON null becomes an invalid QVariant rather than an empty string.
TEST(JsonVariant, KeepsTheStructureAndTheKindOfEveryValue) {
  const Json json = Json::parse(R"({"b": true, "a": [1.5, "x", null, {"c": false}]})");
  const QVariantMap map = jsonToVariant(json, JsonIntegers::narrowest).toMap();
  EXPECT_EQ(map.value(QStringLiteral("b")).typeId(), QMetaType::Bool);
  const QVariantList list = map.value(QStringLiteral("a")).toList();
  ASSERT_EQ(list.size(), 4);
  EXPECT_EQ(list[0].typeId(), QMetaType::Double);
  EXPECT_EQ(list[1], QVariant(QStringLiteral("x")));
  EXPECT_FALSE(list[2].isValid());
  EXPECT_EQ(list[3].toMap().value(QStringLiteral("c")), QVariant(false));
}

TEST(JsonVariant, IntegersTakeTheTypeThePolicyNames) {
  struct Case {
    const char* text;
    JsonIntegers integers;
    QMetaType::Type type;
  };
  // Under narrowest, 2147483648 is one past the int32 maximum, so it becomes LongLong;
  // 18446744073709551615 is past the qint64 maximum, so both policies give ULongLong. Under wide,
  // even 7 is LongLong.
  const Case cases[] = {
      {"7", JsonIntegers::narrowest, QMetaType::Int},
      {"-7", JsonIntegers::narrowest, QMetaType::Int},
      {"2147483648", JsonIntegers::narrowest, QMetaType::LongLong},
      {"-2147483649", JsonIntegers::narrowest, QMetaType::LongLong},
      {"18446744073709551615", JsonIntegers::narrowest, QMetaType::ULongLong},
      {"7", JsonIntegers::wide, QMetaType::LongLong},
      {"-7", JsonIntegers::wide, QMetaType::LongLong},
      {"9223372036854775807", JsonIntegers::wide, QMetaType::LongLong},
      {"18446744073709551615", JsonIntegers::wide, QMetaType::ULongLong},
  };
  for (const Case& c : cases) {
    const QVariant value = jsonToVariant(Json::parse(c.text), c.integers);
    EXPECT_EQ(value.typeId(), c.type) << c.text;
    // Comparing the text checks the value as well as its type, so a number that lost digits, such
    // as the unsigned maximum passed through a double, would fail here.
    EXPECT_EQ(value.toString(), QString::fromLatin1(c.text)) << c.text;
  }
}

}  // namespace
}  // namespace kivo
