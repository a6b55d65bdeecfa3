// The host's one-pass check that a configuration is JSON, against the JSON library's own answer
// with the nesting limit: the two must agree on every text, or the host would store a
// configuration the providers cannot read, or refuse one they can. The program's own document
// builder must likewise build what the library's parse builds, or refuse what it refuses, and its
// writer write what the library's dump writes.
#include <nlohmann/json.hpp>
#include <optional>

#include "engine/json/json_parse.h"
#include "engine/json/json_write.h"
#include "fuzz/fuzz_support.h"

using namespace kivo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::viewOf(data, size);
  // The library takes a NUL byte outside a string for the end of the input and accepts what came
  // before it; the host's check refuses such a text, which would be stored cut short.
  const bool library = jsonNestingDepth(text) <= kJsonMaxDepth &&
                       nlohmann::json::accept(text.begin(), text.end()) &&
                       text.find('\0') == std::string_view::npos;
  KIVO_FUZZ_CHECK(isJsonText(text) == library);
  if (jsonNestingDepth(text) <= kJsonMaxDepth) {
    std::optional<nlohmann::ordered_json> expected;
    try {
      expected = nlohmann::ordered_json::parse(text.begin(), text.end());
    } catch (const nlohmann::ordered_json::exception&) {
    }
    const std::optional<nlohmann::ordered_json> built = tryParseJson(text);
    KIVO_FUZZ_CHECK(built.has_value() == expected.has_value());
    KIVO_FUZZ_CHECK(!built || *built == *expected);
    if (built) KIVO_FUZZ_CHECK(dumpJson(*built) == built->dump());
  }
  return 0;
}
