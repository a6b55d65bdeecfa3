// The channel codecs: any bytes either decode or fail with FormatException, never read past the
// buffer, and a decoded value re-encodes to bytes that decode and re-encode to the same bytes.
// The first input byte picks the reader: a value, a method call or a reply envelope.
#include <QVariant>

#include "engine/channels/standard_codec.h"
#include "engine/errors.h"
#include "fuzz/fuzz_support.h"

using namespace kivo;

namespace {

void checkValue(const QByteArray& bytes) {
  QVariant value;
  try {
    value = StandardMessageCodec::decode(bytes);
  } catch (const FormatException&) {
    return;
  }
  const QByteArray encoded = StandardMessageCodec::encode(value);
  const QByteArray again = StandardMessageCodec::encode(StandardMessageCodec::decode(encoded));
  KIVO_FUZZ_CHECK(again == encoded);
}

void checkMethodCall(const QByteArray& bytes) {
  MethodCall call;
  try {
    call = StandardMethodCodec::decodeMethodCall(bytes);
  } catch (const FormatException&) {
    return;
  }
  const QByteArray encoded = StandardMethodCodec::encodeMethodCall(call);
  const MethodCall again = StandardMethodCodec::decodeMethodCall(encoded);
  KIVO_FUZZ_CHECK(again.method == call.method);
  KIVO_FUZZ_CHECK(StandardMethodCodec::encodeMethodCall(again) == encoded);
}

void checkEnvelope(const QByteArray& bytes) {
  QByteArray encoded;
  try {
    encoded =
        StandardMethodCodec::encodeSuccessEnvelope(StandardMethodCodec::decodeEnvelope(bytes));
  } catch (const PlatformException& error) {
    encoded =
        StandardMethodCodec::encodeErrorEnvelope(error.code(), error.message(), error.details());
  } catch (const FormatException&) {
    return;
  }
  QByteArray again;
  try {
    again =
        StandardMethodCodec::encodeSuccessEnvelope(StandardMethodCodec::decodeEnvelope(encoded));
  } catch (const PlatformException& error) {
    again =
        StandardMethodCodec::encodeErrorEnvelope(error.code(), error.message(), error.details());
  }
  KIVO_FUZZ_CHECK(again == encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const QByteArray bytes = fuzz::bytesOf(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      checkValue(bytes);
      break;
    case 1:
      checkMethodCall(bytes);
      break;
    default:
      checkEnvelope(bytes);
      break;
  }
  return 0;
}
