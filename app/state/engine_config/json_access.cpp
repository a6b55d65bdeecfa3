/*
 * Splits an absolute URI into its lower-cased scheme and bare host, and supplies the ASCII
 * trimming and lower-casing the readers share.
 */
#include "app/state/engine_config/json_access.h"

namespace kivo::engine_config::detail {

namespace {
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool isSchemeChar(char c, bool first) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return letter;
  return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}
}  // namespace

std::optional<UriParts> parseUri(std::string_view text) {
  const auto colon = text.find(':');
  // A colon at index 0 means an empty scheme; "C:\path" still parses, with scheme "c".
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!isSchemeChar(text[i], i == 0)) return std::nullopt;
  }
  UriParts parts;
  parts.scheme = lowerAscii(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  // Without "//" there is no authority, so the host stays empty: "mailto:x@y" gives scheme
  // "mailto" only.
  if (!rest.starts_with("//")) return parts;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@' ends the user information: "u@x@host:80" yields "host".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    // "[::1]:53" yields "::1"; an unclosed bracket keeps everything after it.
    authority =
        close == std::string_view::npos ? authority.substr(1) : authority.substr(1, close - 1);
  } else {
    // "Example.com:443" yields "example.com" once lowered.
    authority = authority.substr(0, authority.find(':'));
  }
  parts.host = lowerAscii(authority);
  return parts;
}

std::string trimmed(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::string lowerAscii(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    // Only A–Z change; every other byte, non-ASCII included, is kept.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return result;
}

}  // namespace kivo::engine_config::detail
