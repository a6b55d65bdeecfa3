/*
 * Encodes QVariant values into a tagged, little-endian byte format and decodes them back, with
 * method calls and reply envelopes layered on top. Writing recurses through write, which emits one
 * type byte per value; writeSize gives lengths in one, three or five bytes, and writeAlignment
 * pads numeric runs to their element size, counted from the start of the buffer. Reading goes
 * through a Reader that holds a reference to a position and checks every length against the bytes
 * left before it moves. Both directions count container depth against
 * StandardMessageCodec::kMaxDepth, and the whole-buffer entry points reject trailing bytes.
 */
#include "engine/channels/standard_codec.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QStringDecoder>
#include <QStringList>
#include <QSysInfo>
#include <QtEndian>
#include <cstring>
#include <limits>
#include <map>
#include <type_traits>

#include "engine/errors.h"

namespace kivo {

namespace {

// The type byte that precedes every value on the wire; read() refuses any byte it does not handle.
enum Type : quint8 {
  kNull = 0,
  kTrue = 1,
  kFalse = 2,
  kInt32 = 3,
  kInt64 = 4,
  kFloat64 = 6,
  kString = 7,
  kUint8List = 8,
  kInt32List = 9,
  kInt64List = 10,
  kFloat64List = 11,
  kList = 12,
  kMap = 13,
  kFloat32List = 14,
};

// ---- writing ----

template <typename T>
void writeFixed(QByteArray& buffer, T value) {
  // Floating values are copied bit for bit into an unsigned integer of the same width and
  // byte-swapped as that integer, so the IEEE bytes go out low byte first on any machine.
  static_assert(std::is_arithmetic_v<T>);
  char bytes[sizeof(T)];
  if constexpr (std::is_floating_point_v<T>) {
    using Bits = std::conditional_t<sizeof(T) == 8, quint64, quint32>;
    Bits bits;
    std::memcpy(&bits, &value, sizeof bits);
    qToLittleEndian(bits, bytes);
  } else {
    qToLittleEndian(value, bytes);
  }
  buffer.append(bytes, sizeof bytes);
}

// Pads with zero bytes until the buffer size is a multiple of alignment: at size 13 with alignment
// 8, mod is 5 and three zeros are appended. Because the count starts at the buffer's first byte,
// an envelope's leading kind byte shifts the padding, and Reader::align measures from the same
// start.
void writeAlignment(QByteArray& buffer, int alignment) {
  const qsizetype mod = buffer.size() % alignment;
  if (mod != 0) buffer.append(alignment - mod, '\0');
}

void writeSize(QByteArray& buffer, qsizetype size) {
  // Lengths below 254 take one byte; a 254 byte announces a 16-bit length and a 255 byte a 32-bit
  // one, so 300 is written as 254 then 0x2C 0x01. A length past 32 bits has no form and throws.
  if (size < 254) {
    buffer.append(static_cast<char>(size));
  } else if (size <= 0xffff) {
    buffer.append(static_cast<char>(254));
    writeFixed(buffer, static_cast<quint16>(size));
  } else if (size <= qsizetype(0xffffffff)) {
    buffer.append(static_cast<char>(255));
    writeFixed(buffer, static_cast<quint32>(size));
  } else {
    throw ArgumentError(QStringLiteral("value too large for a channel message"));
  }
}

void writeType(QByteArray& buffer, Type type) { buffer.append(static_cast<char>(type)); }

void writeInteger(QByteArray& buffer, qint64 value) {
  // Picks the narrowest tag without alignment: 5 goes out as kInt32 in four bytes, 3000000000
  // exceeds qint32 and goes as kInt64 in eight, so a LongLong of 5 decodes as an int.
  if (value >= std::numeric_limits<qint32>::min() && value <= std::numeric_limits<qint32>::max()) {
    writeType(buffer, kInt32);
    writeFixed(buffer, static_cast<qint32>(value));
  } else {
    writeType(buffer, kInt64);
    writeFixed(buffer, value);
  }
}

void writeText(QByteArray& buffer, const QString& text) {
  writeType(buffer, kString);
  // Most texts (keys above all) are ASCII: their UTF-8 form is their characters, written
  // straight into the buffer without an intermediate copy.
  const qsizetype length = text.size();
  // QString stores UTF-16, read here as char16_t code units.
  const char16_t* chars = reinterpret_cast<const char16_t*>(text.utf16());
  char16_t bits = 0;  // every character or-ed together: simple loops the compiler vectorises
  for (qsizetype i = 0; i < length; ++i) bits |= chars[i];
  // An or of all units below 0x80 means every unit is ASCII, so the UTF-8 length equals the unit
  // count and each unit narrows to one byte; an empty text also takes this path, with size 0.
  if (bits < 0x80) {
    writeSize(buffer, length);
    const qsizetype at = buffer.size();
    buffer.resize(at + length);
    char* out = buffer.data() + at;
    for (qsizetype i = 0; i < length; ++i) out[i] = static_cast<char>(chars[i]);
    return;
  }
  // Otherwise the size prefix must be the UTF-8 byte count, not the unit count, so the text is
  // converted first: one non-ASCII character such as é is one unit but two bytes.
  const QByteArray utf8 = text.toUtf8();
  writeSize(buffer, utf8.size());
  buffer.append(utf8);
}

template <typename T>
void writeTypedList(QByteArray& buffer, Type type, const QList<T>& items) {
  // The count is in items, not bytes, and padding follows the count so the first item starts at a
  // multiple of its size; readTypedList reads the count and then aligns in the same order.
  writeType(buffer, type);
  writeSize(buffer, items.size());
  writeAlignment(buffer, sizeof(T));
  if constexpr (QSysInfo::ByteOrder == QSysInfo::LittleEndian) {
    // The wire order is the machine's: the items go over as they lie in memory.
    buffer.append(reinterpret_cast<const char*>(items.constData()), items.size() * sizeof(T));
  } else {
    // On a big-endian machine each item is swapped to little-endian through writeFixed.
    for (const T& item : items) writeFixed(buffer, item);
  }
}

void write(QByteArray& buffer, const QVariant& value, int depth);

template <typename Map>
void writeMap(QByteArray& buffer, const Map& map, int depth) {
  // Serves both QVariantMap and QVariantHash; every key is written as text, which read() demands
  // of map keys. A QVariantMap yields keys in sorted order and a hash in its own order, and read()
  // accepts either.
  writeType(buffer, kMap);
  writeSize(buffer, map.size());
  for (auto it = map.cbegin(); it != map.cend(); ++it) {
    writeText(buffer, it.key());
    write(buffer, it.value(), depth + 1);
  }
}

// Called only before a list or map, so depth counts containers: the outermost one is at depth 0
// and one at depth kMaxDepth is refused, the same bound read() applies to what it decodes.
void checkDepth(int depth) {
  // Whatever is sent must be readable by the other side, which refuses deeper values.
  if (depth >= StandardMessageCodec::kMaxDepth) {
    throw ArgumentError(QStringLiteral("value nested too deeply for a channel message"));
  }
}

void write(QByteArray& buffer, const QVariant& value, int depth) {
  // An invalid QVariant is sent as null and decodes back as an invalid QVariant.
  if (!value.isValid()) {
    writeType(buffer, kNull);
    return;
  }
  const QMetaType type = value.metaType();
  switch (type.id()) {
    case QMetaType::Nullptr:
      writeType(buffer, kNull);
      return;
    case QMetaType::Bool:
      writeType(buffer, value.toBool() ? kTrue : kFalse);
      return;
    // Every signed type and the unsigned types narrower than 64 bits fit in qint64, so toLongLong
    // needs no range check.
    case QMetaType::Int:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::LongLong:
      writeInteger(buffer, value.toLongLong());
      return;
    case QMetaType::ULong:
    // Unsigned values above qint64's maximum have no wire form and are refused rather than wrapped
    // to a negative number.
    case QMetaType::ULongLong: {
      const qulonglong unsignedValue = value.toULongLong();
      if (unsignedValue > qulonglong(std::numeric_limits<qint64>::max())) {
        throw ArgumentError(QStringLiteral("integer too large for a channel message: ") +
                            QString::number(unsignedValue));
      }
      writeInteger(buffer, static_cast<qint64>(unsignedValue));
      return;
    }
    // A float is widened to double, since only a double scalar tag exists, so a float arrives as a
    // double; the eight bytes are aligned after the type byte.
    case QMetaType::Double:
    case QMetaType::Float:
      writeType(buffer, kFloat64);
      writeAlignment(buffer, 8);
      writeFixed(buffer, value.toDouble());
      return;
    case QMetaType::QString:
      writeText(buffer, value.toString());
      return;
    // Byte arrays need no alignment: the bytes follow their length directly.
    case QMetaType::QByteArray: {
      const QByteArray bytes = value.toByteArray();
      writeType(buffer, kUint8List);
      writeSize(buffer, bytes.size());
      buffer.append(bytes);
      return;
    }
    case QMetaType::QVariantList:
    // A QStringList goes out as a list of texts and therefore arrives as a QVariantList.
    case QMetaType::QStringList: {
      checkDepth(depth);
      const QVariantList items = value.toList();
      writeType(buffer, kList);
      writeSize(buffer, items.size());
      for (const QVariant& item : items) write(buffer, item, depth + 1);
      return;
    }
    case QMetaType::QVariantMap:
      checkDepth(depth);
      writeMap(buffer, value.toMap(), depth);
      return;
    case QMetaType::QVariantHash:
      checkDepth(depth);
      writeMap(buffer, value.toHash(), depth);
      return;
    default:
      break;
  }
  // Typed numeric lists have no fixed metatype id in the switch, so they are matched by their
  // registered metatype afterwards; any other type, custom ones included, throws with its metatype
  // name.
  if (type == QMetaType::fromType<QList<qint32>>()) {
    writeTypedList(buffer, kInt32List, value.value<QList<qint32>>());
  } else if (type == QMetaType::fromType<QList<qint64>>()) {
    writeTypedList(buffer, kInt64List, value.value<QList<qint64>>());
  } else if (type == QMetaType::fromType<QList<double>>()) {
    writeTypedList(buffer, kFloat64List, value.value<QList<double>>());
  } else if (type == QMetaType::fromType<QList<float>>()) {
    writeTypedList(buffer, kFloat32List, value.value<QList<float>>());
  } else {
    throw ArgumentError(QStringLiteral("unsupported value type for a channel message: ") +
                        QString::fromLatin1(type.name() ? type.name() : "unknown"));
  }
}

// ---- reading ----

[[noreturn]] void corrupted(const QString& why) {
  // Every decoding failure becomes a FormatException with this prefix.
  throw FormatException(QStringLiteral("Message corrupted: ") + why);
}

// Every read checks the remaining length first, so no input can make it read past the buffer or
// allocate more than the buffer could hold.
class Reader {
 public:
  // The Reader moves the referenced position directly. A start outside the buffer is refused at
  // once; a start equal to the size is allowed and fails at the first read.
  Reader(const QByteArray& buffer, qsizetype& position) : buffer_(buffer), position_(position) {
    if (position_ < 0 || position_ > buffer_.size()) corrupted(QStringLiteral("bad position"));
  }

  qint64 remaining() const { return buffer_.size() - position_; }

  // Compares count with the bytes left instead of adding it to the position, so a large claimed
  // count cannot overflow the comparison.
  void need(qint64 count) const {
    if (count > remaining()) corrupted(QStringLiteral("truncated at offset %1").arg(position_));
  }

  quint8 byte() {
    need(1);
    return static_cast<quint8>(buffer_.at(position_++));
  }

  template <typename T>
  T fixed() {
    // Checks and advances before decoding; floating values come back as unsigned bits copied into
    // the float type, the mirror of writeFixed.
    need(sizeof(T));
    const char* data = buffer_.constData() + position_;
    position_ += sizeof(T);
    if constexpr (std::is_floating_point_v<T>) {
      using Bits = std::conditional_t<sizeof(T) == 8, quint64, quint32>;
      const Bits bits = qFromLittleEndian<Bits>(data);
      T value;
      std::memcpy(&value, &bits, sizeof value);
      return value;
    } else {
      return qFromLittleEndian<T>(data);
    }
  }

  // Skips the padding writeAlignment wrote. The position is an index into the whole buffer, so a
  // value read from offset 1 of an envelope aligns exactly as the writer did.
  void align(int alignment) {
    const qsizetype mod = position_ % alignment;
    if (mod == 0) return;
    need(alignment - mod);
    position_ += alignment - mod;
  }

  // Mirrors writeSize, so the result lies between 0 and 4294967295 and is never negative.
  qint64 size() {
    const quint8 first = byte();
    if (first < 254) return first;
    if (first == 254) return fixed<quint16>();
    return fixed<quint32>();
  }

  QByteArray bytes(qint64 count) {
    need(count);
    // Copies out of the buffer, so the result outlives it.
    QByteArray out = buffer_.mid(position_, count);
    position_ += count;
    return out;
  }

  // The next `count` bytes in place, without a copy.
  QByteArrayView view(qint64 count) {
    need(count);
    // The view points into buffer_ and stays valid only while that QByteArray is alive and
    // unchanged.
    QByteArrayView out(buffer_.constData() + position_, count);
    position_ += count;
    return out;
  }

  qsizetype position() const { return position_; }

 private:
  const QByteArray& buffer_;
  qsizetype& position_;
};

template <typename T>
QList<T> readTypedList(Reader& reader) {
  const qint64 count = reader.size();
  reader.align(sizeof(T));
  // The whole run is checked before anything is allocated, so a claimed count larger than the
  // bytes left throws instead of allocating; even the largest count times eight fits in qint64.
  reader.need(count * qint64(sizeof(T)));
  if constexpr (QSysInfo::ByteOrder == QSysInfo::LittleEndian) {
    // The wire order is the machine's: one copy of the whole run.
    QList<T> items(count);
    const QByteArrayView raw = reader.view(count * qint64(sizeof(T)));
    // An empty list has no storage to copy into (memcpy is not defined for a null pointer).
    if (count > 0) std::memcpy(items.data(), raw.data(), raw.size());
    return items;
  } else {
    QList<T> items;
    items.reserve(count);
    // Each item is swapped by fixed(), which checks bounds again item by item.
    for (qint64 i = 0; i < count; ++i) items.append(reader.fixed<T>());
    return items;
  }
}

QString readUtf8(Reader& reader) {
  // The size is a byte count, matching what writeText wrote.
  const QByteArrayView utf8 = reader.view(reader.size());
  // ASCII (most keys and values) is its own UTF-8: converted straight from the buffer.
  unsigned char bits = 0;  // every byte or-ed together: a loop the compiler vectorises
  for (const char c : utf8) bits |= static_cast<unsigned char>(c);
  // fromLatin1 is exact here because every byte is below 0x80.
  if (bits < 0x80) return QString::fromLatin1(utf8);
  // Keep a leading byte-order mark as a character: the text must arrive exactly as sent.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
  QString text = decoder.decode(utf8);
  // Invalid sequences throw instead of arriving with replacement characters.
  if (decoder.hasError()) corrupted(QStringLiteral("text is not valid UTF-8"));
  return text;
}

QVariant read(Reader& reader, int depth) {
  // start keeps the offset of the tag byte for the unknown-type error.
  const qsizetype start = reader.position();
  const quint8 type = reader.byte();
  switch (type) {
    case kNull:
      return QVariant();
    case kTrue:
      return QVariant(true);
    case kFalse:
      return QVariant(false);
    // The received type depends on the tag, not on what was sent: kInt32 always yields an int and
    // kInt64 a qlonglong.
    case kInt32:
      return QVariant(static_cast<int>(reader.fixed<qint32>()));
    case kInt64:
      return QVariant(static_cast<qlonglong>(reader.fixed<qint64>()));
    case kFloat64:
      reader.align(8);
      return QVariant(reader.fixed<double>());
    case kString:
      return QVariant(readUtf8(reader));
    case kUint8List:
      return QVariant(reader.bytes(reader.size()));
    case kInt32List:
      return QVariant::fromValue(readTypedList<qint32>(reader));
    case kInt64List:
      return QVariant::fromValue(readTypedList<qint64>(reader));
    case kFloat64List:
      return QVariant::fromValue(readTypedList<double>(reader));
    case kFloat32List:
      return QVariant::fromValue(readTypedList<float>(reader));
    case kList: {
      // Mirrors checkDepth on the writing side, refusing input deeper than any writer here would
      // produce, before recursing.
      if (depth >= StandardMessageCodec::kMaxDepth) corrupted(QStringLiteral("nested too deeply"));
      const qint64 count = reader.size();
      reader.need(count);  // every item takes at least its type byte
      QVariantList items;
      // reserve is bounded by the need check above: count cannot exceed the bytes left.
      items.reserve(count);
      for (qint64 i = 0; i < count; ++i) items.append(read(reader, depth + 1));
      return items;
    }
    case kMap: {
      if (depth >= StandardMessageCodec::kMaxDepth) corrupted(QStringLiteral("nested too deeply"));
      const qint64 count = reader.size();
      reader.need(count * 2);  // a key and a value, each at least one byte
      // Built as one tree and handed to the map whole. Keys usually arrive in order (maps are
      // written sorted), so the end is the right hint; a repeated key keeps its last value.
      std::map<QString, QVariant> entries;
      for (qint64 i = 0; i < count; ++i) {
        const qsizetype keyAt = reader.position();
        // Every channel of this system uses text keys; anything else is not a message we sent.
        if (reader.byte() != kString) {
          corrupted(QStringLiteral("map key at offset %1 is not text").arg(keyAt));
        }
        QString key = readUtf8(reader);
        QVariant value = read(reader, depth + 1);
        entries.insert_or_assign(entries.end(), std::move(key), std::move(value));
      }
      return QVariantMap(std::move(entries));
    }
    default:
      // Any other tag ends decoding, with the tag value and the offset of its byte in the error.
      corrupted(QStringLiteral("unknown type %1 at offset %2").arg(type).arg(start));
  }
}

// The whole-buffer decoders demand that the last value end exactly at the end: three extra bytes
// give "3 trailing bytes".
void expectEnd(const QByteArray& bytes, qsizetype position) {
  if (position != bytes.size()) {
    corrupted(QStringLiteral("%1 trailing bytes").arg(bytes.size() - position));
  }
}

}  // namespace

QByteArray StandardMessageCodec::encode(const QVariant& value) {
  QByteArray buffer;
  writeValue(buffer, value);
  return buffer;
}

QVariant StandardMessageCodec::decode(const QByteArray& bytes) {
  qsizetype position = 0;
  // readValue moves position past one value, and expectEnd then rejects anything after it.
  QVariant value = readValue(bytes, position);
  expectEnd(bytes, position);
  return value;
}

void StandardMessageCodec::writeValue(QByteArray& buffer, const QVariant& value) {
  write(buffer, value, 0);
}

QVariant StandardMessageCodec::readValue(const QByteArray& buffer, qsizetype& position) {
  // The Reader advances a local cursor, so a value that throws halfway leaves the caller's
  // position untouched.
  qsizetype cursor = position;
  Reader reader(buffer, cursor);
  QVariant value = read(reader, 0);
  position = cursor;  // only a complete value moves the caller's position
  return value;
}

QByteArray StandardMethodCodec::encodeMethodCall(const MethodCall& call) {
  // Two values back to back, with no separator: the name as text, then the arguments, where an
  // invalid QVariant goes as null.
  QByteArray buffer;
  StandardMessageCodec::writeValue(buffer, call.method);
  StandardMessageCodec::writeValue(buffer, call.arguments);
  return buffer;
}

MethodCall StandardMethodCodec::decodeMethodCall(const QByteArray& bytes) {
  qsizetype position = 0;
  const QVariant method = StandardMessageCodec::readValue(bytes, position);
  // The name must be text; the arguments may be of any type, but nothing may follow them.
  if (method.typeId() != QMetaType::QString) {
    throw FormatException(QStringLiteral("Invalid method call: the method name is not text"));
  }
  MethodCall call{method.toString(), StandardMessageCodec::readValue(bytes, position)};
  expectEnd(bytes, position);
  return call;
}

QByteArray StandardMethodCodec::encodeSuccessEnvelope(const QVariant& result) {
  // A leading 0 marks success; the result follows directly, and its alignment counts that byte.
  QByteArray buffer(1, '\0');
  StandardMessageCodec::writeValue(buffer, result);
  return buffer;
}

QByteArray StandardMethodCodec::encodeErrorEnvelope(const QString& code, const QString& message,
                                                    const QVariant& details) {
  // A leading 1 marks an error, followed by code, message and details, each as a full value.
  QByteArray buffer(1, '\1');
  StandardMessageCodec::writeValue(buffer, code);
  StandardMessageCodec::writeValue(buffer, message.isNull() ? QVariant() : QVariant(message));
  StandardMessageCodec::writeValue(buffer, details);
  return buffer;
}

QVariant StandardMethodCodec::decodeEnvelope(const QByteArray& bytes) {
  if (bytes.isEmpty()) throw FormatException(QStringLiteral("Expected envelope, got nothing"));
  // Values start after the kind byte.
  qsizetype position = 1;
  const char kind = bytes.at(0);
  if (kind == 0) {
    QVariant result = StandardMessageCodec::readValue(bytes, position);
    expectEnd(bytes, position);
    return result;
  }
  // Other kinds are refused, with the byte shown unsigned, so 0xFF reads as 255.
  if (kind != 1) {
    throw FormatException(QStringLiteral("Invalid envelope: kind %1").arg(int(quint8(kind))));
  }
  const QVariant code = StandardMessageCodec::readValue(bytes, position);
  const QVariant message = StandardMessageCodec::readValue(bytes, position);
  const QVariant details = StandardMessageCodec::readValue(bytes, position);
  expectEnd(bytes, position);
  // The code must be text and the message null or text; details are kept as decoded, of any type.
  const bool messageOk = !message.isValid() || message.typeId() == QMetaType::QString;
  if (code.typeId() != QMetaType::QString || !messageOk) {
    throw FormatException(QStringLiteral("Invalid envelope: malformed error"));
  }
  // An error envelope never returns a value: it always throws, a null message arriving as a null
  // QString that PlatformException prints as null.
  throw PlatformException(code.toString(), message.isValid() ? message.toString() : QString(),
                          details);
}

}  // namespace kivo
