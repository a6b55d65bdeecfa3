#include "engine/json/json_parse.h"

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

int jsonNestingDepth(std::string_view text, int limit) {
  int depth = 0;
  int deepest = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          if (deepest > limit) return deepest;
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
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
