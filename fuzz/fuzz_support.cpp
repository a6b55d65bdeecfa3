#include "fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>

namespace kivo::fuzz {

void fail(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: fuzz property broken: %s\n", file, line, what);
  std::fflush(stderr);
  std::abort();
}

namespace {

struct TooDeep {};

}  // namespace

std::optional<Json> parseOutsideJson(std::string_view text) {
  // Documents from outside are read with a nesting limit; deeper ones are refused whole.
  const Json::parser_callback_t limit = [](int depth, Json::parse_event_t, Json&) {
    if (depth > kMaxOutsideJsonDepth) throw TooDeep();
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), limit);
  } catch (const Json::exception&) {
    return std::nullopt;
  } catch (const TooDeep&) {
    return std::nullopt;
  }
}

std::pair<std::string_view, std::string_view> splitAtNul(std::string_view input) {
  const size_t nul = input.find('\0');
  if (nul == std::string_view::npos) return {std::string_view(), input};
  return {input.substr(0, nul), input.substr(nul + 1)};
}

Switches::Switches(std::string_view& input) {
  if (input.empty()) return;
  bits = uint8_t(input.front());
  input.remove_prefix(1);
}

}  // namespace kivo::fuzz
