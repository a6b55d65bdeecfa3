// The parsing helper for outside JSON: the nesting limit, and every failure of the JSON library
// ending in a short FormatException that quotes nothing of the document.

#include "engine/json/json_parse.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/errors.h"

namespace kivo {
namespace {

using Json = nlohmann::ordered_json;

// Wraps inner in depth pairs of brackets. nested(2) is [[1]], so its depth is depth, or one more
// when inner opens its own bracket.
std::string nested(int depth, const std::string& inner = "1") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// The object form of nested. nestedObjects(2) is {"k":{"k":null}}.
std::string nestedObjects(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "{\"k\":";
  text += "null";
  text += std::string(depth, '}');
  return text;
}

// Parsing into ordered_json keeps "b" before "a" and keeps 2.0 a floating number, so the dump
// equals the input without spaces.
TEST(JsonParse, ReadsOrdinaryDocumentsAndKeepsKeyOrderAndNumberKinds) {
  const Json value = parseJson(std::string_view(R"({"b": 2.0, "a": [1, "x", {"c": null}]})"));
  EXPECT_EQ(value.dump(), R"({"b":2.0,"a":[1,"x",{"c":null}]})");
  EXPECT_EQ(parseJson(QByteArray("  \"text\" ")), Json("text"));
}

TEST(JsonParse, NestingUpToTheLimitPassesAndOneLevelMoreFails) {
  // Exactly kJsonMaxDepth levels pass for both arrays and objects. One more fails, and
  // nested(100000) must fail with the same short message rather than any other failure.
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
    // tryParseJson refuses the same texts without throwing.
    EXPECT_FALSE(tryParseJson(text));
  }
}

TEST(JsonParse, BracketsInsideStringsDoNotCount) {
  const std::string deepText =
      "\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"";
  // deepText is one string whose escaped quote does not end it, so none of its 2000 brackets
  // count.
  EXPECT_EQ(jsonNestingDepth(deepText), 0);
  EXPECT_NO_THROW(parseJson(R"({"a": ")" + std::string(500, '[') + R"("})"));
  // The "]]]]" inside the string closes nothing. Depth reaches 2 at the object, falls back to 1,
  // then reaches 3 in [[]].
  EXPECT_EQ(jsonNestingDepth(R"([{"a": "]]]]"}, [[]]])"), 3);
  // An escaped backslash ends no string early and closes none late.
  EXPECT_EQ(jsonNestingDepth(R"(["a\\", ["\\\"[[["]])"), 2);
  // An unclosed text still reports the deepest level it reached.
  EXPECT_EQ(jsonNestingDepth(R"([["\\"]], [)"), 2);
  EXPECT_EQ(jsonNestingDepth("[\"[[\\"), 1);  // ends inside an escape
}

// name becomes the test's suffix, and expected is the message after the "FormatException: "
// prefix.
struct HostileCase {
  const char* name;
  std::string text;
  const char* expected;
};

class JsonParseHostile : public ::testing::TestWithParam<HostileCase> {};

// Any other exception escaping parseJson also fails the case. The message must not contain the
// word secret placed in most payloads.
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

// The byte offsets are the ones the library reports, for example 1 for the empty text.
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

// jsonLibraryFailure turns a library exception from a typed read into a short fixed text that
// quotes neither key nor value. Reading a string as a list gives the type text, and at() on an
// absent key gives the range text.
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

// The one-pass check answers what the nesting count and the JSON library's accept answer
// together, on the edges of the grammar and on damaged copies of a real-looking document.
bool libraryAccepts(std::string_view text) {
  // The depth check runs first, so a text that is too deep never reaches accept.
  return jsonNestingDepth(text) <= kJsonMaxDepth && nlohmann::json::accept(text);
}

// Each case sits on one rule of the grammar. They cover commas, literals, escapes and surrogate
// pairs, number forms and ranges, a byte-order mark, control and NUL bytes, valid and invalid
// UTF-8, and depth 128 against 129.
TEST(JsonText, AgreesWithTheLibraryOnTheEdgesOfTheGrammar) {
  const std::vector<std::string> cases = {
      "",
      " ",
      "{}",
      "[]",
      " {} ",
      "{}x",
      "{} {}",
      "{,}",
      "[,]",
      "[1,]",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{\"a\":}",
      "{1:2}",
      "{\"a\":1 \"b\":2}",
      "[1 2]",
      "[",
      "]",
      "{",
      "}",
      "true",
      "tru",
      "truex",
      "false",
      "null",
      "nul",
      "NULL",
      "\"\"",
      "\"abc",
      "\"a\x01\"",
      "\"a\x7f\"",
      "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"",
      "\"\\x\"",
      "\"\\u00e9\"",
      "\"\\u00G9\"",
      "\"\\u12\"",
      "\"\\ud83d\\ude00\"",
      "\"\\ud83d\"",
      "\"\\ud83dx\"",
      "\"\\ud83d\\u0041\"",
      "\"\\ude00\"",
      "\"\\uDBFF\\uDFFF\"",
      "0",
      "-0",
      "01",
      "-01",
      "1.",
      "1.5",
      ".5",
      "-",
      "1e",
      "1e+",
      "1e5",
      "1E-5",
      "1e400",
      "-1e400",
      "1e-400",
      "123456789012345678",
      "1234567890123456789",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775808",
      "-9223372036854775809",
      std::string(400, '9'),
      "1.0e308",
      "\xef\xbb\xbf{}",
      "\xef\xbb{}",
      "\xef{}",
      "{}\xef\xbb\xbf",
      "\t\r\n{}\n",
      "\x0b{}",
      std::string("{\"a\":\0}", 7),
      std::string("\"a\0\"", 4),
      "\"\xc3\xa9\"",
      "\"\xc3\"",
      "\"\xc0\x80\"",
      "\"\xc1\xbf\"",
      "\"\xc2\x80\"",
      "\"\xe0\x9f\xbf\"",
      "\"\xe0\xa0\x80\"",
      "\"\xed\x9f\xbf\"",
      "\"\xed\xa0\x80\"",
      "\"\xee\x80\x80\"",
      "\"\xf0\x8f\xbf\xbf\"",
      "\"\xf0\x90\x80\x80\"",
      "\"\xf4\x8f\xbf\xbf\"",
      "\"\xf4\x90\x80\x80\"",
      "\"\xf5\x80\x80\x80\"",
      "\"\xff\"",
      "\"\x80\"",
      "\"\xe2\x82\"",
      "{\"\xc3\xa9\":[true,false,null,{},[]]}",
      nested(128),
      nested(129),
      nested(128, "[]"),
      nested(127, "{}"),
      nestedObjects(128),
      nestedObjects(129),
      nested(3, "1,"),
  };
  for (const std::string& text : cases) {
    // The trace prints the text escaped, since many cases hold control or invalid bytes.
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_EQ(isJsonText(text), libraryAccepts(text));
  }
}

// The library takes a NUL byte outside a string for the end of its input and accepts what came
// before; a configuration stored from such a text would be cut short, so the check refuses it.
TEST(JsonText, RefusesATextThatANulByteCutsShort) {
  // Each text is valid JSON up to its first NUL byte, so the NUL and what follows it alone must
  // make isJsonText refuse it.
  for (const std::string& text :
       {std::string("{}\0", 3), std::string("{\"a\":1}\0{\"b\"", 12), std::string("[1]\0\0", 5)}) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_FALSE(isJsonText(text));
  }
}

// A configuration of the shape the panels send, with escapes, UTF-8 and every kind of number.
const std::string kDocument =
    R"({"log":{"level":"warn"},"inbounds":[{"type":"tun","mtu":1400,"address":["172.19.0.1/30"]}],)"
    R"("outbounds":[{"type":"vless","tag":"nl-1","server":"198.51.100.7","server_port":443,)"
    R"("flow":"xtls-rprx-vision","tls":{"enabled":true,"server_name":"caf\u00e9.example",)"
    R"("reality":{"public_key":"k\"q\\z"}}},{"type":"selector","tag":"select","outbounds":["nl-1"]}],)"
    R"("route":{"rules":[{"ip_cidr":["10.0.0.0/8"],"outbound":"direct"}],"final":"select"},)"
    "\"note\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\",\"ratio\":-0.25e-3,\"big\":"
    "12345678901234567890}";

// Copies of kDocument with one to three bytes changed, inserted or removed, drawn from the bytes
// that matter to the grammar, to UTF-8 and to escapes.
std::vector<std::string> damagedDocuments(int count) {
  const std::string alphabet =
      std::string("{}[]:,\"\\/ubfnrt0123456789+-.eE \t\n\rxA\x01\x7f", 38) +
      "\x80\xbf\xc2\xdf\xe0\xed\xef\xf0\xf4\xf5\xff";
  // A fixed seed makes every run draw the same copies, so a failure repeats.
  std::mt19937 random(20261214);
  std::vector<std::string> texts;
  for (int round = 0; round < count; ++round) {
    std::string text = kDocument;
    // Each copy gets 1 to 3 edits.
    const int edits = 1 + int(random() % 3);
    for (int e = 0; e < edits; ++e) {
      // at may equal text.size(). An insert then appends, while a replace or erase at that
      // position changes nothing.
      const size_t at = random() % (text.size() + 1);
      const char byte = alphabet[random() % alphabet.size()];
      switch (random() % 3) {
        case 0:
          if (at < text.size()) text[at] = byte;
          break;
        case 1:
          text.insert(text.begin() + std::ptrdiff_t(at), byte);
          break;
        default:
          if (at < text.size()) text.erase(at, 1);
          break;
      }
    }
    texts.push_back(std::move(text));
  }
  return texts;
}

TEST(JsonText, AgreesWithTheLibraryOnDamagedDocuments) {
  // The undamaged document must pass both checks, or disagreements on its copies would mean
  // little.
  ASSERT_TRUE(isJsonText(kDocument));
  ASSERT_TRUE(libraryAccepts(kDocument));
  int accepted = 0;
  for (const std::string& text : damagedDocuments(20000)) {
    const bool expected = libraryAccepts(text);
    accepted += expected ? 1 : 0;
    // ASSERT_EQ stops at the first disagreement and prints that copy.
    ASSERT_EQ(isJsonText(text), expected) << testing::PrintToString(text);
  }
  // Both answers occur, so the comparison means something.
  EXPECT_GT(accepted, 100);
  EXPECT_LT(accepted, 19900);
}

// The document parseJson builds is the one the library's own parse builds, member for member and
// in the same order, and a text the library refuses fails with the same byte offset.
void expectSameAsTheLibrary(const std::string& text) {
  SCOPED_TRACE(testing::PrintToString(text));
  std::optional<Json> expected;
  QString expectedFailure;
  try {
    // The library's own parse gives either the expected document or the expected failure text. The
    // text is built with the name "x" that parseJson receives below.
    expected = Json::parse(text);
  } catch (const Json::parse_error& error) {
    // error.byte is the library's offset, which parseJson's message must repeat.
    expectedFailure =
        QStringLiteral("FormatException: x is not valid JSON (at byte %1)").arg(error.byte);
  } catch (const Json::out_of_range&) {
    expectedFailure = QStringLiteral("FormatException: x holds a number out of range");
  }
  try {
    const Json built = parseJson(text, QStringLiteral("x"));
    // ASSERT returns from this helper on failure, so a wrong acceptance never reaches the
    // dereference of the empty optional.
    ASSERT_TRUE(expected) << "accepted; the library refused with " << expectedFailure.toStdString();
    EXPECT_EQ(built, *expected);
    // Comparing dumps also compares the text form, so key order and number spelling must match
    // too.
    EXPECT_EQ(built.dump(), expected->dump());
  } catch (const FormatException& error) {
    ASSERT_FALSE(expected) << "refused with " << error.text().toStdString();
    EXPECT_EQ(error.text(), expectedFailure);
  }
}

TEST(JsonParse, BuildsWhatTheLibraryBuilds) {
  // The cases mix accepted texts, repeated keys and refused texts, so both built documents and
  // failure offsets are compared.
  const std::vector<std::string> cases = {
      kDocument,
      "null",
      " true ",
      "-0",
      "18446744073709551615",
      "-9223372036854775808",
      "18446744073709551616",
      "1e400",
      "0.1",
      R"("\ud83d\ude00\n")",
      "{}",
      "[]",
      "[[],{},[{}],{\"a\":[]}]",
      // A repeated key keeps its first place and takes the last value, also inside arrays.
      R"({"a":1,"b":2,"a":{"x":[3]},"c":null,"b":[4]})",
      R"([{"k":1,"k":2},{"k":[{"k":3,"k":4}]}])",
      R"({"":0,"":1})",
      "{\"a\":1,}",
      "[1,2",
      "{\"a\" 1}",
      "[1] [2]",
      "",
  };
  for (const std::string& text : cases) expectSameAsTheLibrary(text);
  // The 3000 damaged copies add texts that the library accepts and texts that it refuses.
  for (const std::string& text : damagedDocuments(3000)) expectSameAsTheLibrary(text);
}

}  // namespace
}  // namespace kivo
