// The parsing helper for outside JSON: the nesting limit, and every failure of the JSON library
// ending in a short FormatException that quotes nothing of the document.

#include "engine/json/json_parse.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/errors.h"

namespace kivo {
namespace {

using Json = nlohmann::ordered_json;

std::string nested(int depth, const std::string& inner = "1") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

std::string nestedObjects(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "{\"k\":";
  text += "null";
  text += std::string(depth, '}');
  return text;
}

TEST(JsonParse, ReadsOrdinaryDocumentsAndKeepsKeyOrderAndNumberKinds) {
  const Json value = parseJson(std::string_view(R"({"b": 2.0, "a": [1, "x", {"c": null}]})"));
  EXPECT_EQ(value.dump(), R"({"b":2.0,"a":[1,"x",{"c":null}]})");
  EXPECT_EQ(parseJson(QByteArray("  \"text\" ")), Json("text"));
}

TEST(JsonParse, NestingUpToTheLimitPassesAndOneLevelMoreFails) {
  EXPECT_NO_THROW(parseJson(nested(kJsonMaxDepth)));
  EXPECT_NO_THROW(parseJson(nestedObjects(kJsonMaxDepth)));
  for (const std::string& text :
       {nested(kJsonMaxDepth + 1), nestedObjects(kJsonMaxDepth + 1), nested(100000)}) {
    try {
      parseJson(text, QStringLiteral("Settings answer"));
      ADD_FAILURE() << "accepted a document " << text.size() << " bytes long";
    } catch (const FormatException& error) {
      EXPECT_EQ(error.text(),
                QStringLiteral("FormatException: Settings answer nests deeper than 128 levels"));
    }
    EXPECT_FALSE(tryParseJson(text));
  }
}

TEST(JsonParse, BracketsInsideStringsDoNotCount) {
  const std::string deepText =
      "\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"";
  EXPECT_EQ(jsonNestingDepth(deepText), 0);
  EXPECT_NO_THROW(parseJson(R"({"a": ")" + std::string(500, '[') + R"("})"));
  EXPECT_EQ(jsonNestingDepth(R"([{"a": "]]]]"}, [[]]])"), 3);
  // An escaped backslash ends no string early and closes none late.
  EXPECT_EQ(jsonNestingDepth(R"(["a\\", ["\\\"[[["]])"), 2);
  EXPECT_EQ(jsonNestingDepth(R"([["\\"]], [)"), 2);
  EXPECT_EQ(jsonNestingDepth("[\"[[\\"), 1);  // ends inside an escape
}

struct HostileCase {
  const char* name;
  std::string text;
  const char* expected;
};

class JsonParseHostile : public ::testing::TestWithParam<HostileCase> {};

TEST_P(JsonParseHostile, EndsInAShortFormatExceptionWithoutThePayload) {
  const HostileCase& c = GetParam();
  try {
    parseJson(c.text, QStringLiteral("Panel answer"));
    ADD_FAILURE() << "accepted";
  } catch (const FormatException& error) {
    EXPECT_EQ(error.text(), QStringLiteral("FormatException: ") + QString::fromUtf8(c.expected));
    EXPECT_FALSE(error.text().contains(QLatin1String("secret")));
  } catch (const std::exception& error) {
    ADD_FAILURE() << "escaped as " << error.what();
  }
  EXPECT_FALSE(tryParseJson(c.text));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonParseHostile,
    ::testing::Values(HostileCase{"NumberBeyondDouble", R"({"secret": 1e999})",
                                  "Panel answer holds a number out of range"},
                      HostileCase{"NegativeNumberBeyondDouble", "[-1e999]",
                                  "Panel answer holds a number out of range"},
                      HostileCase{"CutHalfWay", R"({"token": "secret", "list": [1, 2)",
                                  "Panel answer is not valid JSON (at byte 34)"},
                      HostileCase{"Empty", "", "Panel answer is not valid JSON (at byte 1)"},
                      HostileCase{"TrailingGarbage", R"({"a": 1} secret)",
                                  "Panel answer is not valid JSON (at byte 10)"},
                      HostileCase{"BrokenUtf8", "[\"secret\xff\"]",
                                  "Panel answer is not valid JSON (at byte 9)"},
                      HostileCase{"NulInside", std::string("[\"secret\0\"]", 11),
                                  "Panel answer is not valid JSON (at byte 9)"}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

TEST(JsonParse, LibraryFailuresOfTypedReadsHaveAShortText) {
  const Json value = parseJson(std::string_view(R"({"rules": "proxy-dns"})"));
  try {
    for (const auto& rule : value.at("rules").get<std::vector<Json>>()) (void)rule;
    ADD_FAILURE() << "read text as a list";
  } catch (const Json::exception& error) {
    EXPECT_EQ(jsonLibraryFailure(error), QStringLiteral("a value has the wrong type"));
  }
  try {
    (void)value.at("missing");
    ADD_FAILURE() << "read a missing key";
  } catch (const Json::exception& error) {
    EXPECT_EQ(jsonLibraryFailure(error), QStringLiteral("a value is missing or out of range"));
  }
}

}  // namespace
}  // namespace kivo
