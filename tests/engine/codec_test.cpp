/*
 * Checks the standard message and method codecs byte for byte and through round trips. Each value
 * is written as a type byte followed by its payload. Integers are little-endian. Sizes take one,
 * three or five bytes. Doubles and typed lists are padded to their element width, counted from the
 * start of the whole message. Decoding must give back each value with its type, which same()
 * checks because QVariant equality ignores type. Malformed, cut or trailing input must throw
 * FormatException. Encoding must refuse unsupported or too deep values with ArgumentError.
 */
#include <gtest/gtest.h>

#include <QList>
#include <QPoint>
#include <QStringList>
#include <limits>

#include "engine/channels/standard_codec.h"
#include "engine/errors.h"

namespace kivo {
namespace {

// Spaces are only for reading: QByteArray::fromHex skips them.
QByteArray hex(const char* text) { return QByteArray::fromHex(text); }

// Same type and same value, all the way down: QVariant's own == treats 1, 1LL and 1.0 as equal.
::testing::AssertionResult same(const QVariant& actual, const QVariant& expected) {
  // Types are compared first, so an int where a double was expected fails even when the numbers
  // are equal.
  if (actual.metaType() != expected.metaType()) {
    return ::testing::AssertionFailure()
           << "type " << (actual.metaType().name() ? actual.metaType().name() : "invalid")
           << " instead of "
           << (expected.metaType().name() ? expected.metaType().name() : "invalid");
  }
  // Lists recurse element by element, so a type mismatch deep inside is found and reported with
  // its index. Since the types already match, testing the expected type is enough.
  if (expected.typeId() == QMetaType::QVariantList) {
    const QVariantList a = actual.toList(), e = expected.toList();
    if (a.size() != e.size()) return ::testing::AssertionFailure() << "list size " << a.size();
    for (qsizetype i = 0; i < a.size(); ++i) {
      if (auto r = same(a[i], e[i]); !r) return r << " at [" << i << "]";
    }
    return ::testing::AssertionSuccess();
  }
  if (expected.typeId() == QMetaType::QVariantMap) {
    const QVariantMap a = actual.toMap(), e = expected.toMap();
    // QVariantMap keeps its keys sorted, so comparing key lists ignores the order in which keys
    // arrived.
    if (a.keys() != e.keys()) return ::testing::AssertionFailure() << "map keys differ";
    for (auto it = e.cbegin(); it != e.cend(); ++it) {
      if (auto r = same(a.value(it.key()), it.value()); !r) {
        return r << " at key " << it.key().toStdString();
      }
    }
    return ::testing::AssertionSuccess();
  }
  // Past this point the types are equal, so QVariant's == compares only values.
  if (actual != expected) return ::testing::AssertionFailure() << "values differ";
  return ::testing::AssertionSuccess();
}

// Wraps the value in depth lists, each holding the next. Depth 0 gives an invalid QVariant, and
// depth 2 gives [[null]].
QVariant nested(int depth) {
  QVariant value;
  for (int i = 0; i < depth; ++i) value = QVariantList{value};
  return value;
}

// These are the bytes nested(depth) encodes to: a list byte with count 1 for each level, closed by
// one null byte. For depth 2 this is 0c 01 0c 01 00.
QByteArray nestedBytes(int depth) { return QByteArray("\x0c\x01", 2).repeated(depth) + '\0'; }

// One expected encoding. name labels a failure, and bytes is hex that may hold spaces.
struct EncodingCase {
  const char* name;
  QVariant value;
  const char* bytes;
};

TEST(StandardMessageCodecTest, EncodesEachTypeToItsExactBytes) {
  // A double payload always starts at a multiple of 8 from the message start. A lone double has
  // its type byte at offset 0, so 7 zero bytes follow. In a list the double's type byte is at
  // offset 2, so its payload would start at 3 and takes 5 padding bytes. An int64 that fits in 32
  // bits is written as a 4-byte int, but 2^31 and uint max take the 8-byte form.
  const std::vector<EncodingCase> cases = {
      {"null", QVariant(), "00"},
      {"nullptr", QVariant::fromValue(nullptr), "00"},
      {"true", true, "01"},
      {"false", false, "02"},
      {"int zero", 0, "03 00000000"},
      {"int minus one", -1, "03 ffffffff"},
      {"short", QVariant::fromValue<short>(-2), "03 feffffff"},
      {"int64 holding int32 max", qint64(2147483647), "03 ffffff7f"},
      {"int64 at 2^31", qint64(2147483648LL), "04 00000080 00000000"},
      {"int64 at -2^31", qint64(-2147483648LL), "03 00000080"},
      {"int64 below -2^31", qint64(-2147483649LL), "04 ffffff7f ffffffff"},
      {"uint max", 4294967295u, "04 ffffffff 00000000"},
      {"small qulonglong", qulonglong(7), "03 07000000"},
      {"double padded after the type byte", 1.0, "06 00000000000000 000000000000f03f"},
      {"float widened to double", 1.5f, "06 00000000000000 000000000000f83f"},
      {"empty text", QString(""), "07 00"},
      {"text as UTF-8", QStringLiteral("h\u00e9llo"), "07 06 68c3a96c6c6f"},
      {"bytes", QByteArray("\x01\xff", 2), "08 02 01ff"},
      {"int32 list aligned to 4", QVariant::fromValue(QList<qint32>{1, -1}),
       "09 02 0000 01000000 ffffffff"},
      {"int64 list aligned to 8", QVariant::fromValue(QList<qint64>{-2}),
       "0a 01 000000000000 feffffffffffffff"},
      {"float64 list aligned to 8", QVariant::fromValue(QList<double>{0.5}),
       "0b 01 000000000000 000000000000e03f"},
      {"empty float64 list still padded", QVariant::fromValue(QList<double>{}),
       "0b 00 000000000000"},
      {"float32 list aligned to 4", QVariant::fromValue(QList<float>{1.0f, -2.0f}),
       "0e 02 0000 0000803f 000000c0"},
      {"double at offset 2 pads 5", QVariantList{2.5}, "0c 01 06 0000000000 0000000000000440"},
      {"double at offset 5 pads 2", QVariantList{QStringLiteral("a"), 2.5},
       "0c 02 07 01 61 06 0000 0000000000000440"},
      {"double at offset 7 needs no padding", QVariantList{1, 2.5},
       "0c 02 03 01000000 06 0000000000000440"},
      {"int32 list inside a list", QVariantList{true, QVariant::fromValue(QList<qint32>{7})},
       "0c 02 01 09 01 000000 07000000"},
      {"text list", QStringList{QStringLiteral("x")}, "0c 01 07 01 78"},
      {"nested map",
       QVariantMap{{"a", QVariantList{true, QVariant()}}, {"b", QVariantMap{{"c", 1}}}},
       "0d 02 07 01 61 0c 02 01 00 07 01 62 0d 01 07 01 63 03 01000000"},
      {"hash", QVariantHash{{"k", false}}, "0d 01 07 01 6b 02"},
  };
  // Comparing hex strings rather than raw bytes makes a failure print both encodings readably.
  for (const auto& c : cases) {
    EXPECT_EQ(StandardMessageCodec::encode(c.value).toHex(' '), hex(c.bytes).toHex(' ')) << c.name;
  }
}

// 253 is the largest size written in one byte. Sizes from 254 up to 65535 take an fe marker and
// two little-endian bytes. Larger sizes take ff and four bytes, so 65536 becomes ff 00000100.
TEST(StandardMessageCodecTest, SizesGrowFromOneToThreeToFiveBytes) {
  const std::vector<std::pair<int, const char*>> cases = {
      {253, "07 fd"}, {254, "07 fe fe00"}, {65535, "07 fe ffff"}, {65536, "07 ff 00000100"}};
  for (const auto& [size, header] : cases) {
    // ASCII text has one byte per character, so the total length is the header plus the size.
    const QString text(size, QLatin1Char('a'));
    const QByteArray bytes = StandardMessageCodec::encode(text);
    EXPECT_EQ(bytes.left(hex(header).size()).toHex(' '), hex(header).toHex(' ')) << size;
    EXPECT_EQ(bytes.size(), hex(header).size() + size) << size;
    EXPECT_TRUE(same(StandardMessageCodec::decode(bytes), text)) << size;
  }
}

// In the call, the name "go" and the map header fill offsets 0 to 8. The double's type byte
// therefore sits at 9, and its payload starts at 16 after 6 padding bytes.
TEST(StandardMethodCodecTest, CallsAndEnvelopesHaveTheirExactBytes) {
  // Alignment counts from the start of the whole message, not of the value.
  EXPECT_EQ(StandardMethodCodec::encodeMethodCall({"go", QVariantMap{{"x", 1.0}}}).toHex(' '),
            hex("07 02 676f 0d 01 07 01 78 06 000000000000 000000000000f03f").toHex(' '));
  // A success envelope is 00 followed by the value. The type byte lands at offset 1, so the
  // payload again needs 6 padding bytes to reach 8.
  EXPECT_EQ(StandardMethodCodec::encodeSuccessEnvelope(1.0).toHex(' '),
            hex("00 06 000000000000 000000000000f03f").toHex(' '));
  // An error envelope is 01, then the code as text, the message as text or null, then the details.
  // A null QString is written as the null value 00, not as empty text, and absent details are also
  // 00.
  EXPECT_EQ(StandardMethodCodec::encodeErrorEnvelope("E", QString()).toHex(' '),
            hex("01 07 01 45 00 00").toHex(' '));
  // Details may be any value; here they are the int 5.
  EXPECT_EQ(StandardMethodCodec::encodeErrorEnvelope("E", "m", 5).toHex(' '),
            hex("01 07 01 45 07 01 6d 03 05000000").toHex(' '));
}

TEST(StandardMessageCodecTest, RoundTripsKeepTypesApart) {
  struct Case {
    const char* name;
    QVariant sent;
    QVariant received;
  };
  const QString awkward = QString(QChar(0xFEFF)) + QStringLiteral("\u00e9 \U0001F600 \0 end");
  // received is what decode must return. Integers that fit 32 bits come back as int whatever their
  // sent type. float comes back as double, QStringList as QVariantList, QVariantHash as
  // QVariantMap and nullptr as an invalid QVariant. An integral double stays a double.
  const std::vector<Case> cases = {
      {"null", QVariant(), QVariant()},
      {"nullptr", QVariant::fromValue(nullptr), QVariant()},
      {"bool", true, true},
      {"int", 7, 7},
      {"small int64 arrives as int", qint64(-5), -5},
      {"large int64", qint64(1) << 40, qlonglong(1) << 40},
      {"int64 min", std::numeric_limits<qint64>::min(),
       qlonglong(std::numeric_limits<qint64>::min())},
      {"uint", 3u, 3},
      {"integral double stays double", 1.0, 1.0},
      {"float", 1.5f, 1.5},
      {"double max", std::numeric_limits<double>::max(), std::numeric_limits<double>::max()},
      {"text with BOM, emoji and NUL", awkward, awkward},
      {"empty text", QString(""), QString("")},
      {"bytes with zeros", QByteArray("\0a\0", 3), QByteArray("\0a\0", 3)},
      {"int32 list", QVariant::fromValue(QList<qint32>{INT32_MIN, 0, INT32_MAX}),
       QVariant::fromValue(QList<qint32>{INT32_MIN, 0, INT32_MAX})},
      {"int64 list", QVariant::fromValue(QList<qint64>{INT64_MIN, 1}),
       QVariant::fromValue(QList<qint64>{INT64_MIN, 1})},
      {"float64 list", QVariant::fromValue(QList<double>{-0.25, 1e300}),
       QVariant::fromValue(QList<double>{-0.25, 1e300})},
      {"float32 list", QVariant::fromValue(QList<float>{0.5f}),
       QVariant::fromValue(QList<float>{0.5f})},
      {"text list arrives as list", QStringList{"a", "b"}, QVariantList{"a", "b"}},
      {"hash arrives as map", QVariantHash{{"n", 1}}, QVariantMap{{"n", 1}}},
      {"empty list", QVariantList{}, QVariantList{}},
      {"empty map", QVariantMap{}, QVariantMap{}},
      {"mixed", QVariantMap{{"status", "Connected"}, {"code", 3}, {"rate", 2.0}, {"x", QVariant()}},
       QVariantMap{{"status", "Connected"}, {"code", 3}, {"rate", 2.0}, {"x", QVariant()}}},
      {"as deep as allowed", nested(StandardMessageCodec::kMaxDepth),
       nested(StandardMessageCodec::kMaxDepth)},
  };
  // Each value makes a full encode and decode trip, and same() checks types at every level.
  for (const auto& c : cases) {
    EXPECT_TRUE(
        same(StandardMessageCodec::decode(StandardMessageCodec::encode(c.sent)), c.received))
        << c.name;
  }
  // A method call keeps its name and its argument map through the call encoding.
  const MethodCall call = StandardMethodCodec::decodeMethodCall(
      StandardMethodCodec::encodeMethodCall({"startVPN", QVariantMap{{"killSwitch", true}}}));
  EXPECT_EQ(call.method, "startVPN");
  EXPECT_TRUE(same(call.arguments, QVariantMap{{"killSwitch", true}}));
  // Decoding a success envelope returns its value directly, with its element types kept.
  EXPECT_TRUE(same(StandardMethodCodec::decodeEnvelope(
                       StandardMethodCodec::encodeSuccessEnvelope(QVariantList{1, 2.0})),
                   QVariantList{1, 2.0}));
}

// decodeEnvelope throws PlatformException for an error envelope, carrying the code, message and
// details that were encoded.
TEST(StandardMethodCodecTest, ErrorEnvelopeBecomesPlatformException) {
  try {
    StandardMethodCodec::decodeEnvelope(StandardMethodCodec::encodeErrorEnvelope(
        "START_FAILED", "VPN start timed out.", QVariantMap{{"attempt", 2}}));
    FAIL() << "no exception";
  } catch (const PlatformException& e) {
    EXPECT_EQ(e.code(), "START_FAILED");
    EXPECT_EQ(e.message(), "VPN start timed out.");
    EXPECT_TRUE(same(e.details(), QVariantMap{{"attempt", 2}}));
  }
  // A null message stays null and absent details come back invalid, because both were written as
  // the null value.
  try {
    StandardMethodCodec::decodeEnvelope(StandardMethodCodec::encodeErrorEnvelope("E", QString()));
    FAIL() << "no exception";
  } catch (const PlatformException& e) {
    EXPECT_TRUE(e.message().isNull());
    EXPECT_FALSE(e.details().isValid());
  }
}

// Encoding throws ArgumentError for a type it has no byte for, even inside a map. It also throws
// for an unsigned value above the int64 range and for nesting one level past kMaxDepth.
TEST(StandardMessageCodecTest, UnsupportedValuesAreRefusedWhenEncoding) {
  const std::vector<std::pair<const char*, QVariant>> cases = {
      {"point", QPoint(1, 2)},
      {"point inside a map", QVariantMap{{"p", QPoint(1, 2)}}},
      {"unsigned beyond int64", std::numeric_limits<qulonglong>::max()},
      {"too deep", nested(StandardMessageCodec::kMaxDepth + 1)},
  };
  for (const auto& [name, value] : cases) {
    EXPECT_THROW(StandardMessageCodec::encode(value), ArgumentError) << name;
  }
}

TEST(StandardMessageCodecTest, MapsTakeKeysInAnyOrderAndTheLastOfARepeatedKey) {
  // Keys out of order, one repeated, one not ASCII: "b"=1, "a"=2, "é"=4, "b"=3.
  const QVariant decoded = StandardMessageCodec::decode(
      hex("0d 04 0701 62 03 01000000 0701 61 03 02000000 0702 c3a9 03 04000000 "
          "0701 62 03 03000000"));
  // The second "b" replaces the first, and the result is an ordinary sorted QVariantMap whatever
  // order the keys had on the wire.
  EXPECT_TRUE(same(decoded, QVariantMap{{"a", 2}, {"b", 3}, {QStringLiteral("\u00e9"), 4}}));
  // Texts on either side of the end of ASCII arrive as they were sent.
  const QString edge = QStringLiteral("\u007f\u0080 ~");
  // 0x7f stays one byte and 0x80 takes two, so four characters give the size byte 5.
  EXPECT_EQ(StandardMessageCodec::encode(edge), hex("07 05 7f c280 207e"));
  EXPECT_TRUE(same(StandardMessageCodec::decode(StandardMessageCodec::encode(edge)), edge));
}

TEST(StandardMessageCodecTest, MalformedInputThrowsFormatException) {
  // The huge cases declare sizes far beyond the bytes present and must be refused, not read past
  // the end. Map keys must be text, and decode must consume all of its input.
  const std::vector<std::pair<const char*, QByteArray>> cases = {
      {"empty", QByteArray()},
      {"unknown type 5", hex("05")},
      {"unknown type 15", hex("0f")},
      {"unknown type 255", hex("ff")},
      {"text size past the end", hex("07 05 6162")},
      {"huge text size", hex("07 ff ffffffff")},
      {"huge byte list", hex("08 ff ffffffff 00")},
      {"huge int32 list", hex("09 ff ffffff3f 00000000")},
      {"huge float64 list", hex("0b ff ffffffff 00 00000000000000")},
      {"huge list", hex("0c ff ffffffff 00")},
      {"huge map", hex("0d ff ffffffff 00 00")},
      {"uint16 size cut short", hex("07 fe 01")},
      {"float64 padding missing", hex("06 000000")},
      {"int key", hex("0d 01 03 01000000 00")},
      {"null key", hex("0d 01 00 00")},
      {"trailing byte", hex("00 00")},
      {"trailing after int", hex("03 01000000 ff")},
      {"invalid UTF-8", hex("07 01 ff")},
      {"key of invalid UTF-8", hex("0d 01 07 01 ff 00")},
      {"nested one level too deep", nestedBytes(StandardMessageCodec::kMaxDepth + 1)},
      {"nested far too deep", nestedBytes(100000)},
  };
  for (const auto& [name, bytes] : cases) {
    EXPECT_THROW(StandardMessageCodec::decode(bytes), FormatException) << name;
  }
  // Exactly kMaxDepth levels still decode, so the limit is inclusive on both encode and decode.
  EXPECT_NO_THROW(StandardMessageCodec::decode(nestedBytes(StandardMessageCodec::kMaxDepth)));

  // readValue takes the read position by reference, and a position past the end of the buffer
  // throws as well.
  qsizetype outside = 3;
  EXPECT_THROW(StandardMessageCodec::readValue(hex("00"), outside), FormatException);
}

// Every prefix of each encoding, from empty to one byte short, must throw, so no cut can pass as a
// shorter valid value. The value holds a 300-byte text with a three-byte size, an int64 beyond 32
// bits, doubles and typed lists. This puts cuts inside each kind of header and padding.
TEST(StandardMessageCodecTest, EveryCutOfAValidMessageIsRejected) {
  const QVariant value = QVariantMap{
      {"bytes", QByteArray("xyz")},
      {"floats", QVariant::fromValue(QList<float>{1.0f})},
      {"ints", QVariant::fromValue(QList<qint64>{1, 2})},
      {"list", QVariantList{1, qint64(1) << 33, 2.5, QString(300, QLatin1Char('t')), QVariant()}},
      {"nested", QVariantMap{{"ok", false}, {"doubles", QVariant::fromValue(QList<double>{3})}}},
  };
  const QByteArray message = StandardMessageCodec::encode(value);
  const QByteArray call = StandardMethodCodec::encodeMethodCall({"m", value});
  const QByteArray success = StandardMethodCodec::encodeSuccessEnvelope(value);
  const QByteArray error = StandardMethodCodec::encodeErrorEnvelope("E", "m", value);
  for (qsizetype cut = 0; cut < message.size(); ++cut) {
    EXPECT_THROW(StandardMessageCodec::decode(message.left(cut)), FormatException) << cut;
  }
  for (qsizetype cut = 0; cut < call.size(); ++cut) {
    EXPECT_THROW(StandardMethodCodec::decodeMethodCall(call.left(cut)), FormatException) << cut;
  }
  for (qsizetype cut = 0; cut < success.size(); ++cut) {
    EXPECT_THROW(StandardMethodCodec::decodeEnvelope(success.left(cut)), FormatException) << cut;
  }
  for (qsizetype cut = 0; cut < error.size(); ++cut) {
    EXPECT_THROW(StandardMethodCodec::decodeEnvelope(error.left(cut)), FormatException) << cut;
  }
  // The uncut message still decodes, so each throw above comes from the cut alone.
  EXPECT_TRUE(same(StandardMessageCodec::decode(message), value));
}

// A call must be a text name followed by exactly one arguments value and nothing after it.
TEST(StandardMethodCodecTest, MalformedCallsAndEnvelopesThrowFormatException) {
  const std::vector<std::pair<const char*, QByteArray>> calls = {
      {"method name not text", hex("03 01000000 00")},
      {"arguments missing", hex("07 01 61")},
      {"trailing byte", hex("07 01 61 00 00")},
  };
  for (const auto& [name, bytes] : calls) {
    EXPECT_THROW(StandardMethodCodec::decodeMethodCall(bytes), FormatException) << name;
  }
  // An envelope starts with 00 for success or 01 for error. Any other first byte, any missing part
  // and any extra byte are refused.
  const std::vector<std::pair<const char*, QByteArray>> envelopes = {
      {"nothing", QByteArray()},
      {"unknown kind", hex("02 00")},
      {"success without a value", hex("00")},
      {"success with trailing byte", hex("00 00 00")},
      {"error code not text", hex("01 03 01000000 00 00")},
      {"error message not text", hex("01 07 01 45 03 01000000 00")},
      {"error details missing", hex("01 07 01 45 00")},
      {"error with trailing byte", hex("01 07 01 45 00 00 00")},
  };
  for (const auto& [name, bytes] : envelopes) {
    EXPECT_THROW(StandardMethodCodec::decodeEnvelope(bytes), FormatException) << name;
  }
}

}  // namespace
}  // namespace kivo
