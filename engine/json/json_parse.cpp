#include "engine/json/json_parse.h"

#include <array>
#include <vector>

#include "engine/errors.h"
#include "engine/json/utf8_sequence.h"

namespace kivo {

namespace {

using Json = nlohmann::ordered_json;

// Builds the document from the library's parser events. The library's own builder grows each
// object and array one member at a time, reallocating and moving its members every time the
// storage doubles; a subscription document is thousands of small objects, so that is a good part
// of reading one. Here the members of every open object or array wait on one shared stack and go
// into storage of the right size when it closes. Same result: an object keeps a repeated key at
// its first place with its last value, and the parser's failures are thrown as they come.
class DocumentBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  Json take() { return std::move(root_); }

  bool null() { return value(Json()); }
  bool boolean(bool v) { return value(Json(v)); }
  bool number_integer(number_integer_t v) { return value(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return value(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return value(Json(v)); }
  bool string(string_t& v) { return value(Json(std::move(v))); }
  bool binary(binary_t& v) { return value(Json::binary(std::move(v))); }

  bool start_object(std::size_t) {
    frames_.push_back({values_.size(), keys_.size()});
    return true;
  }
  bool key(string_t& k) {
    keys_.push_back(std::move(k));
    return true;
  }
  bool end_object() {
    const Frame frame = frames_.back();
    frames_.pop_back();
    Json object(Json::value_t::object);
    auto& members = object.get_ref<Json::object_t&>();
    const std::size_t count = values_.size() - frame.values;
    members.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      auto placed =
          members.emplace(std::move(keys_[frame.keys + i]), std::move(values_[frame.values + i]));
      if (!placed.second) placed.first->second = std::move(values_[frame.values + i]);
    }
    values_.resize(frame.values);
    keys_.resize(frame.keys);
    return value(std::move(object));
  }
  bool start_array(std::size_t) {
    frames_.push_back({values_.size(), keys_.size()});
    return true;
  }
  bool end_array() {
    const Frame frame = frames_.back();
    frames_.pop_back();
    Json array(Json::value_t::array);
    auto& items = array.get_ref<Json::array_t&>();
    items.reserve(values_.size() - frame.values);
    for (std::size_t i = frame.values; i < values_.size(); ++i) {
      items.push_back(std::move(values_[i]));
    }
    values_.resize(frame.values);
    return value(std::move(array));
  }

  template <class Failure>
  bool parse_error(std::size_t, const std::string&, const Failure& failure) {
    throw failure;
  }

 private:
  // Where an open object's or array's members start on the two stacks.
  struct Frame {
    std::size_t values;
    std::size_t keys;
  };

  bool value(Json&& v) {
    if (frames_.empty()) {
      root_ = std::move(v);
    } else {
      values_.push_back(std::move(v));
    }
    return true;
  }

  Json root_;
  std::vector<Frame> frames_;
  std::vector<Json> values_;
  std::vector<std::string> keys_;
};

Json buildDocument(std::string_view text) {
  DocumentBuilder builder;
  Json::sax_parse(text.begin(), text.end(), &builder);
  return builder.take();
}

std::optional<QString> failureOf(std::string_view text, const QString& what, int maxDepth,
                                 Json* out) {
  if (jsonNestingDepth(text, maxDepth) > maxDepth) {
    return what + QStringLiteral(" nests deeper than %1 levels").arg(maxDepth);
  }
  try {
    *out = buildDocument(text);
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

namespace {

// The bytes a string holds without a closer look: printable ASCII other than the quote and the
// backslash. Control characters are refused, escapes and UTF-8 sequences are checked one by one.
constexpr std::array<bool, 256> plainStringBytes() {
  std::array<bool, 256> plain{};
  for (int byte = 0x20; byte < 0x80; ++byte) plain[byte] = true;
  plain[static_cast<unsigned char>('"')] = false;
  plain[static_cast<unsigned char>('\\')] = false;
  return plain;
}

constexpr std::array<bool, 256> kPlainStringByte = plainStringBytes();

bool isDigit(unsigned char byte) { return byte >= '0' && byte <= '9'; }

int hexValue(unsigned char byte) {
  if (byte >= '0' && byte <= '9') return byte - '0';
  if (byte >= 'a' && byte <= 'f') return byte - 'a' + 10;
  if (byte >= 'A' && byte <= 'F') return byte - 'A' + 10;
  return -1;
}

// A single pass over the text with the JSON library's rules: RFC 8259 grammar, UTF-8 as RFC 3629
// has it, escapes whose surrogates pair up, and no number the library would read as infinite.
class JsonTextCheck {
 public:
  JsonTextCheck(std::string_view text, int maxDepth)
      : at_(reinterpret_cast<const unsigned char*>(text.data())),
        end_(at_ + text.size()),
        maxDepth_(maxDepth) {}

  bool run() {
    // The library steps over a byte order mark, and only over a whole one.
    if (at_ < end_ && *at_ == 0xEF) {
      if (end_ - at_ < 3 || at_[1] != 0xBB || at_[2] != 0xBF) return false;
      at_ += 3;
    }
    std::vector<unsigned char> open;  // '{' or '[' of each container around the current value
    for (;;) {
      // A value is expected here.
      skipWhitespace();
      if (at_ == end_) return false;
      const unsigned char first = *at_;
      if (first == '{' || first == '[') {
        if (int(open.size()) >= maxDepth_) return false;
        ++at_;
        skipWhitespace();
        const unsigned char close = first == '{' ? '}' : ']';
        if (at_ < end_ && *at_ == close) {
          ++at_;
        } else {
          open.push_back(first);
          if (first == '{' && !key()) return false;
          continue;
        }
      } else if (!scalar()) {
        return false;
      }
      // After a value: more of its container, the container's end, or the end of the text.
      for (;;) {
        skipWhitespace();
        if (open.empty()) return at_ == end_;
        if (at_ == end_) return false;
        const unsigned char next = *at_++;
        if (next == ',') {
          if (open.back() == '{' && !key()) return false;
          break;
        }
        if (next != (open.back() == '{' ? '}' : ']')) return false;
        open.pop_back();
      }
    }
  }

 private:
  void skipWhitespace() {
    while (at_ < end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) ++at_;
  }

  // A member's name and its colon.
  bool key() {
    skipWhitespace();
    if (at_ == end_ || *at_ != '"' || !string()) return false;
    skipWhitespace();
    if (at_ == end_ || *at_ != ':') return false;
    ++at_;
    return true;
  }

  bool scalar() {
    switch (*at_) {
      case '"':
        return string();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  bool literal(std::string_view word) {
    if (size_t(end_ - at_) < word.size() ||
        std::string_view(reinterpret_cast<const char*>(at_), word.size()) != word) {
      return false;
    }
    at_ += word.size();
    return true;
  }

  bool number() {
    const unsigned char* const start = at_;
    bool integer = true;
    if (*at_ == '-') ++at_;
    if (at_ == end_ || !isDigit(*at_)) return false;
    if (*at_++ != '0') {
      while (at_ < end_ && isDigit(*at_)) ++at_;
    }
    if (at_ < end_ && *at_ == '.') {
      integer = false;
      ++at_;
      if (at_ == end_ || !isDigit(*at_)) return false;
      while (at_ < end_ && isDigit(*at_)) ++at_;
    }
    if (at_ < end_ && (*at_ == 'e' || *at_ == 'E')) {
      integer = false;
      ++at_;
      if (at_ < end_ && (*at_ == '+' || *at_ == '-')) ++at_;
      if (at_ == end_ || !isDigit(*at_)) return false;
      while (at_ < end_ && isDigit(*at_)) ++at_;
    }
    // Up to 18 characters an integer fits any integer type the library reads it into. Anything
    // else (a fraction, an exponent, a longer integer that may be read as a double) is rare in a
    // configuration and left to the library, which refuses one that overflows to infinity.
    if (integer && at_ - start <= 18) return true;
    return Json::accept(
        std::string_view(reinterpret_cast<const char*>(start), size_t(at_ - start)));
  }

  bool string() {
    ++at_;  // the opening quote
    for (;;) {
      while (at_ < end_ && kPlainStringByte[*at_]) ++at_;
      if (at_ == end_) return false;
      const unsigned char byte = *at_++;
      if (byte == '"') return true;
      if (byte == '\\') {
        if (!escape()) return false;
      } else if (byte < 0x80) {
        return false;  // a control character
      } else {
        const std::size_t length = utf8SequenceLength(at_ - 1, end_);
        if (length == 0) return false;
        at_ += length - 1;
      }
    }
  }

  // After the backslash.
  bool escape() {
    if (at_ == end_) return false;
    switch (*at_++) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        return true;
      case 'u': {
        const int unit = hex4();
        if (unit < 0) return false;
        if (unit >= 0xDC00 && unit <= 0xDFFF) return false;  // a low surrogate on its own
        if (unit < 0xD800 || unit > 0xDBFF) return true;
        // A high surrogate takes its low one straight after.
        if (end_ - at_ < 2 || at_[0] != '\\' || at_[1] != 'u') return false;
        at_ += 2;
        const int low = hex4();
        return low >= 0xDC00 && low <= 0xDFFF;
      }
      default:
        return false;
    }
  }

  int hex4() {
    if (end_ - at_ < 4) return -1;
    int unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hexValue(*at_++);
      if (digit < 0) return -1;
      unit = unit * 16 + digit;
    }
    return unit;
  }

  const unsigned char* at_;
  const unsigned char* const end_;
  const int maxDepth_;
};

}  // namespace

bool isJsonText(std::string_view text, int maxDepth) { return JsonTextCheck(text, maxDepth).run(); }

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
