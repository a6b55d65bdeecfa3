#pragma once
// The one check of a UTF-8 sequence that the JSON reader's grammar check and the JSON writer share.

#include <cstddef>

namespace kivo {

// The length of the UTF-8 sequence that starts at `at` (a byte of 0x80 or above), or 0 when it is
// not one: an overlong form, a surrogate, a code point past U+10FFFF, or a sequence cut short.
// These are the rules of the JSON library, which refuses every other sequence.
inline std::size_t utf8SequenceLength(const unsigned char* at, const unsigned char* end) {
  const unsigned char lead = *at;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  std::size_t length = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead == 0xE0) {
    length = 3;
    low = 0xA0;
  } else if (lead == 0xED) {
    length = 3;
    high = 0x9F;
  } else if (lead >= 0xE1 && lead <= 0xEF) {
    length = 3;
  } else if (lead == 0xF0) {
    length = 4;
    low = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    length = 4;
  } else if (lead == 0xF4) {
    length = 4;
    high = 0x8F;
  } else {
    return 0;
  }
  // Only the first continuation byte has a narrower range.
  if (std::size_t(end - at) < length || at[1] < low || at[1] > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (at[i] < 0x80 || at[i] > 0xBF) return 0;
  }
  return length;
}

}  // namespace kivo
