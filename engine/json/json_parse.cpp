#include "engine/json/json_parse.h"

#include <array>

#include "engine/errors.h"

namespace kivo {

namespace {

using Json = nlohmann::ordered_json;

std::optional<QString> failureOf(std::string_view text, const QString& what, int maxDepth,
                                 Json* out) {
  if (jsonNestingDepth(text, maxDepth) > maxDepth) {
    return what + QStringLiteral(" nests deeper than %1 levels").arg(maxDepth);
  }
  try {
    *out = Json::parse(text.begin(), text.end());
    return std::nullopt;
  } catch (const Json::parse_error& error) {
    return what + QStringLiteral(" is not valid JSON (at byte %1)").arg(error.byte);
  } catch (const Json::out_of_range&) {
    return what + QStringLiteral(" holds a number out of range");
  } catch (const Json::exception&) {
    return what + QStringLiteral(" cannot be read as JSON");
  }
}

std::string_view viewOf(const QByteArray& bytes) {
  return std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

}  // namespace

namespace {

// What the depth count looks at in a byte: outside strings the quote and the four brackets,
// inside strings the quote and the backslash. Every other byte is stepped over in a tight loop,
// which is most of a document.
enum : unsigned char { kPlain = 0, kQuote, kOpen, kClose, kBackslash };

constexpr std::array<unsigned char, 256> byteClasses(bool inString) {
  std::array<unsigned char, 256> classes{};
  classes[static_cast<unsigned char>('"')] = kQuote;
  if (inString) {
    classes[static_cast<unsigned char>('\\')] = kBackslash;
  } else {
    classes[static_cast<unsigned char>('[')] = kOpen;
    classes[static_cast<unsigned char>('{')] = kOpen;
    classes[static_cast<unsigned char>(']')] = kClose;
    classes[static_cast<unsigned char>('}')] = kClose;
  }
  return classes;
}

constexpr std::array<unsigned char, 256> kOutside = byteClasses(false);
constexpr std::array<unsigned char, 256> kInside = byteClasses(true);

}  // namespace

int jsonNestingDepth(std::string_view text, int limit) {
  int depth = 0;
  int deepest = 0;
  const auto* at = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = at + text.size();
  while (at < end) {
    while (at < end && kOutside[*at] == kPlain) ++at;
    if (at == end) break;
    switch (kOutside[*at++]) {
      case kOpen:
        if (++depth > deepest) {
          deepest = depth;
          if (deepest > limit) return deepest;
        }
        break;
      case kClose:
        if (depth > 0) --depth;
        break;
      default: {  // a string: to its closing quote, an escaped byte never closing it
        for (;;) {
          while (at < end && kInside[*at] == kPlain) ++at;
          if (at == end) break;
          if (kInside[*at] == kQuote) {
            ++at;
            break;
          }
          at += end - at >= 2 ? 2 : 1;
        }
        break;
      }
    }
  }
  return deepest;
}

Json parseJson(std::string_view text, const QString& what, int maxDepth) {
  Json value;
  if (std::optional<QString> failure = failureOf(text, what, maxDepth, &value)) {
    throw FormatException(*failure);
  }
  return value;
}

Json parseJson(const QByteArray& bytes, const QString& what, int maxDepth) {
  return parseJson(viewOf(bytes), what, maxDepth);
}

std::optional<Json> tryParseJson(std::string_view text, int maxDepth) {
  Json value;
  if (failureOf(text, QString(), maxDepth, &value)) return std::nullopt;
  return value;
}

std::optional<Json> tryParseJson(const QByteArray& bytes, int maxDepth) {
  return tryParseJson(viewOf(bytes), maxDepth);
}

QString jsonLibraryFailure(const Json::exception& error) {
  if (dynamic_cast<const Json::type_error*>(&error))
    return QStringLiteral("a value has the wrong type");
  if (dynamic_cast<const Json::out_of_range*>(&error))
    return QStringLiteral("a value is missing or out of range");
  if (dynamic_cast<const Json::parse_error*>(&error))
    return QStringLiteral("a value is not valid JSON");
  return QStringLiteral("a value cannot be read");
}

}  // namespace kivo
