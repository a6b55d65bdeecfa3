#pragma once
// The standard binary encoding of the message channels (values, method calls and reply envelopes).
// Both ends of every channel use it, so a value crosses as bytes and arrives as a fresh QVariant.

#include <QByteArray>
#include <QString>
#include <QVariant>

namespace kivo {

// Values: null, bool, int32/int64, double, text, byte/int32/int64/float64/float32 lists, lists
// and text-keyed maps. Decoding never reads past the buffer: malformed, truncated or trailing
// input throws FormatException; encoding a value of another type throws ArgumentError.
class StandardMessageCodec {
 public:
  // Lists and maps may nest this deep; deeper input is rejected rather than risking the stack.
  static constexpr int kMaxDepth = 512;

  static QByteArray encode(const QVariant& value);
  static QVariant decode(const QByteArray& bytes);
  // Appends one value; alignment padding is counted from the start of `buffer`.
  static void writeValue(QByteArray& buffer, const QVariant& value);
  // Reads one value at `position` and moves `position` past it.
  static QVariant readValue(const QByteArray& buffer, qsizetype& position);
};

struct MethodCall {
  QString method;
  QVariant arguments;
};

// Method calls (name, then arguments) and replies (0 then the result, or 1 then code, message
// and details).
class StandardMethodCodec {
 public:
  static QByteArray encodeMethodCall(const MethodCall& call);
  static MethodCall decodeMethodCall(const QByteArray& bytes);
  static QByteArray encodeSuccessEnvelope(const QVariant& result);
  // A null `message` is sent as null, an empty one as empty text.
  static QByteArray encodeErrorEnvelope(const QString& code, const QString& message,
                                        const QVariant& details = {});
  // The result of a success envelope; throws PlatformException for an error envelope and
  // FormatException for anything malformed.
  static QVariant decodeEnvelope(const QByteArray& bytes);
};

}  // namespace kivo
