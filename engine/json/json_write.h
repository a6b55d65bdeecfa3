#pragma once
// Writing JSON text fast, byte for byte as the JSON library's compact dump writes it: a
// configuration of thousands of servers is written out on every connect, and the library's
// writer handles each byte of every string on its own.

#include <array>
#include <nlohmann/json.hpp>
#include <string>

namespace kivo {

// The length of an ASCII character inside a JSON string: 1 as it is, 2 for a backslash pair
// (\" \\ \b \f \n \r \t), 6 for \u00XX.
inline constexpr std::array<unsigned char, 128> kJsonEscapedLength = [] {
  std::array<unsigned char, 128> lengths{};
  for (size_t c = 0; c < lengths.size(); ++c) {
    lengths[c] = c >= 0x20 ? (c == '"' || c == '\\' ? 2 : 1) : 6;
  }
  for (const char c : {'\b', '\f', '\n', '\r', '\t'}) lengths[size_t(c)] = 2;
  return lengths;
}();

// Writes the escape of an ASCII character whose kJsonEscapedLength is over 1 at `cursor` and
// answers the position after it.
char* writeJsonEscape(char* cursor, char16_t c);

// `value.dump()`: the same text, and the same type_error for a string that is not UTF-8.
std::string dumpJson(const nlohmann::ordered_json& value);

}  // namespace kivo
