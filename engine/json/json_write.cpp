/*
 * Writes an ordered JSON value as compact text through a recursive walk, meant to match the
 * library's compact dump byte for byte. Strings are scanned once: plain bytes are copied in runs,
 * and only quotes, backslashes and control characters are escaped. Integers go through
 * std::to_chars. Floats, binary values and the discarded marker are handed to the library's dump,
 * and so is any string that is not UTF-8, so the library raises its own type_error for it.
 */
#include "engine/json/json_write.h"

#include <charconv>
#include <cstring>

#include "engine/json/utf8_sequence.h"

namespace kivo {

namespace {

using Json = nlohmann::ordered_json;

void writeString(std::string& out, const std::string& text) {
  const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = begin + text.size();
  // Remembered so that a string found not to be UTF-8 can drop its opening quote and any escapes
  // already written before the library writes the whole string.
  const size_t start = out.size();
  out.push_back('"');
  const auto* run = begin;  // the start of the bytes not yet copied
  for (const auto* at = begin; at < end;) {
    if (*at < 0x80) {
      if (kJsonEscapedLength[*at] == 1) {
        ++at;
        continue;
      }
      // Flushes the run of plain bytes before the escape, so they are copied in one append.
      out.append(reinterpret_cast<const char*>(run), size_t(at - run));
      char escape[6];
      out.append(escape, size_t(writeJsonEscape(escape, *at) - escape));
      run = ++at;
      continue;
    }
    // For example, 0xC3 0xA9 gives 2 and both bytes stay in the current run, while a lone 0xC3 at
    // the end gives 0.
    const size_t length = utf8SequenceLength(at, end);
    if (length == 0) {
      // Not UTF-8: the library's own writer throws its error for it.
      out.resize(start);
      out.append(Json(text).dump());
      return;
    }
    at += length;
  }
  out.append(reinterpret_cast<const char*>(run), size_t(end - run));
  out.push_back('"');
}

template <typename Number>
void writeInteger(std::string& out, Number number) {
  // 24 bytes is enough for any 64-bit value: at most 20 digits, or 19 digits and a minus sign.
  char digits[24];
  const auto written = std::to_chars(digits, digits + sizeof digits, number);
  out.append(digits, size_t(written.ptr - digits));
}

void write(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        writeString(out, key);
        out.push_back(':');
        write(out, member);
      }
      out.push_back('}');
      return;
    }
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Json& item : value.get_ref<const Json::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        write(out, item);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::string:
      writeString(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::boolean:
      out.append(value.get<bool>() ? "true" : "false");
      return;
    case Json::value_t::number_integer:
      writeInteger(out, value.get<Json::number_integer_t>());
      return;
    case Json::value_t::number_unsigned:
      writeInteger(out, value.get<Json::number_unsigned_t>());
      return;
    case Json::value_t::null:
      out.append("null");
      return;
    default:
      // Floating-point numbers (the library's shortest round-trip form), binary values and the
      // discarded marker are rare in a configuration: the library writes them.
      out.append(value.dump());
      return;
  }
}

}  // namespace

char* writeJsonEscape(char* cursor, char16_t c) {
  *cursor++ = '\\';
  switch (c) {
    case '"':
    case '\\':
      *cursor++ = char(c);
      break;
    case '\b':
      *cursor++ = 'b';
      break;
    case '\f':
      *cursor++ = 'f';
      break;
    case '\n':
      *cursor++ = 'n';
      break;
    case '\r':
      *cursor++ = 'r';
      break;
    case '\t':
      *cursor++ = 't';
      break;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      *cursor++ = 'u';
      *cursor++ = '0';
      *cursor++ = '0';
      *cursor++ = kHex[c >> 4];
      *cursor++ = kHex[c & 0xf];
    }
  }
  return cursor;
}

std::string dumpJson(const Json& value) {
  std::string out;
  write(out, value);
  return out;
}

}  // namespace kivo
