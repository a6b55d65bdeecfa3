#pragma once
// Shared pieces of the fuzz targets. Each target defines LLVMFuzzerTestOneInput; the same object
// is linked into a libFuzzer binary (KIVO_FUZZ) and into a regression runner that replays the
// committed corpus as an ordinary test.
//
// Expected failures are the library's own error types (kivo::Error and its kinds): a target
// catches exactly those. Anything else that escapes (a JSON library exception, a standard
// library exception) is a finding and ends the run, as does a failed KIVO_FUZZ_CHECK.

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace kivo::fuzz {

using Json = nlohmann::ordered_json;

// Reports the broken property with the input's size and aborts (libFuzzer then saves the input).
[[noreturn]] void fail(const char* file, int line, const char* what);

#define KIVO_FUZZ_CHECK(condition)                                        \
  do {                                                                    \
    if (!(condition)) ::kivo::fuzz::fail(__FILE__, __LINE__, #condition); \
  } while (false)

inline QByteArray bytesOf(const uint8_t* data, size_t size) {
  return QByteArray(reinterpret_cast<const char*>(data), qsizetype(size));
}

inline std::string_view viewOf(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// Outside JSON as a target's reader receives it: through the application's one parsing helper
// (nesting limit, numbers in range); none where that helper refuses the text.
std::optional<Json> parseOutsideJson(std::string_view text);

// Splits the input at the first NUL byte: the part before (for example a text option or a key)
// and the part after (the document). Without a NUL the whole input is the second part.
std::pair<std::string_view, std::string_view> splitAtNul(std::string_view input);

// One byte of the input as a set of switches; the bytes are consumed from the front.
struct Switches {
  explicit Switches(std::string_view& input);
  bool bit(int index) const { return (bits >> index) & 1; }
  uint8_t bits = 0;
};

}  // namespace kivo::fuzz
