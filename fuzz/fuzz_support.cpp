/*
 * Helpers the fuzz targets share: a failure report that aborts so the input is kept, JSON read
 * through the application's parser, a split at the first NUL, and one leading byte used as
 * switches.
 */
#include "fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>

#include "engine/json/json_parse.h"

namespace kivo::fuzz {

void fail(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: fuzz property broken: %s\n", file, line, what);
  std::fflush(stderr);
  std::abort();
}

std::optional<Json> parseOutsideJson(std::string_view text) { return tryParseJson(text); }

std::pair<std::string_view, std::string_view> splitAtNul(std::string_view input) {
  const size_t nul = input.find('\0');
  // For "k\0doc" the parts are "k" and "doc"; for "doc" they are "" and "doc".
  if (nul == std::string_view::npos) return {std::string_view(), input};
  return {input.substr(0, nul), input.substr(nul + 1)};
}

Switches::Switches(std::string_view& input) {
  // An empty input leaves every switch off and consumes nothing.
  if (input.empty()) return;
  bits = uint8_t(input.front());
  input.remove_prefix(1);
}

}  // namespace kivo::fuzz
