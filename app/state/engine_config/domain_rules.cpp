/*
 * Domain helpers built on a few fixed lists. `_normalizeDomainSuffix` reduces user input to a bare
 * domain, and the bypass helpers compare entries only after that normalisation. The strip helpers
 * remove tunnel-only names from sing-box rules with a given key and value, dropping a rule when
 * its destinations are all gone. `_stripVpnRoutedDirectDomains` drives `_removeVpnRoutedDomains`,
 * `_hasDomainMatcher` and `hasAnyMatcher` in that order for each rule.
 */
#include "app/state/engine_config/domain_rules.h"

#include <algorithm>

#include "app/state/engine_config/json_access.h"

namespace kivo::engine_config {

// The shared readers of json_access.h.
using namespace detail;

namespace {

constexpr std::array<const char*, 3> kMatcherKeys = {"domain", "domain_suffix", "domain_keyword"};
// A whole domain may be at most 253 characters and each label at most 63.
constexpr std::size_t kMaxDomainLength = 253;
constexpr std::size_t kMaxLabelLength = 63;

// Only lower-case letters count, so callers lower-case before validating.
bool isLabelChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// ^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$
bool isValidLabel(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabelLength) return false;
  if (!isLabelChar(label.front()) || !isLabelChar(label.back())) return false;
  return std::all_of(label.begin(), label.end(), [](char c) { return isLabelChar(c) || c == '-'; });
}

bool isValidDomain(std::string_view domain) {
  // A trailing dot would leave an empty last label, so it is rejected up front.
  if (domain.empty() || domain.size() > kMaxDomainLength || domain.back() == '.') return false;
  int labels = 0;
  std::size_t start = 0;
  while (true) {
    const auto dot = domain.find('.', start);
    // When no dot remains, `substr` with npos takes the rest; ".." gives an empty label, which
    // fails.
    if (!isValidLabel(domain.substr(start, dot == std::string_view::npos ? dot : dot - start))) {
      return false;
    }
    ++labels;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // A single label such as "localhost" is not a domain here.
  return labels >= 2;
}

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

std::optional<std::string> _normalizeDomainSuffix(std::string_view raw) {
  std::string text = detail::lowerAscii(detail::trimmed(raw));
  if (const auto separator = text.find("://"); separator != std::string::npos) {
    const auto uri = detail::parseUri(text);
    // When the URI does not parse or has no host, everything after "://" is kept and then cut
    // below.
    text = uri && !uri->host.empty() ? uri->host : text.substr(separator + 3);
  }
  // Each cut truncates at the first occurrence, dropping path, query, fragment and port in turn.
  for (const char cut : {'/', '?', '#', ':'}) {
    if (const auto at = text.find(cut); at != std::string::npos) text.resize(at);
  }
  std::string_view domain = text;
  while (domain.starts_with('.')) domain.remove_prefix(1);
  if (domain.starts_with("www.")) domain.remove_prefix(4);
  if (!isValidDomain(domain)) return std::nullopt;
  return std::string(domain);
}

std::vector<std::string> _effectiveAiBypassDomains(const std::vector<std::string>& bypassDomains) {
  std::vector<std::string> result;
  // Linear duplicate check that keeps the first occurrence and the insertion order.
  const auto add = [&result](std::string domain) {
    if (std::find(result.begin(), result.end(), domain) == result.end()) {
      result.push_back(std::move(domain));
    }
  };
  for (const auto& entry : bypassDomains) {
    if (auto domain = _normalizeDomainSuffix(entry)) add(std::move(*domain));
  }
  // Presets come after the user's domains and are skipped when the user already listed them.
  for (const auto preset : kBuiltInBypassDomains) add(std::string(preset));
  return result;
}

bool isManagedBypassDomain(std::string_view raw,
                           const std::vector<std::string>& remoteAiBypassDomains) {
  const auto domain = _normalizeDomainSuffix(raw);
  if (!domain) return false;
  return contains(kBuiltInBypassDomains, *domain) ||
         std::find(remoteAiBypassDomains.begin(), remoteAiBypassDomains.end(), *domain) !=
             remoteAiBypassDomains.end();
}

bool _isAiBypassRule(const Json& rule, const char* key, std::string_view value,
                     const std::vector<std::string>& remoteAiBypassDomains) {
  if (!detail::hasText(rule, key, value)) return false;
  const Json* suffixes = field(rule, "domain_suffix");
  // A "domain_suffix" written as one text is not recognised; only a non-empty list is.
  if (suffixes == nullptr || !suffixes->is_array() || suffixes->empty()) return false;
  return std::any_of(suffixes->begin(), suffixes->end(), [&](const Json& entry) {
    return isManagedBypassDomain(detail::displayText(entry), remoteAiBypassDomains);
  });
}

bool isLocalOnlyName(std::string_view raw) {
  // Local zones and the reverse zones of 10/8, 127/8, 169.254/16, 192.168/16, fc00::/7,
  // fe80::/10 and ::1; 172.16/12 is matched by its second octet below.
  static constexpr std::array<std::string_view, 15> kLocalZones = {
      "local",
      "lan",
      "home.arpa",
      "localhost",
      "10.in-addr.arpa",
      "127.in-addr.arpa",
      "254.169.in-addr.arpa",
      "168.192.in-addr.arpa",
      "c.f.ip6.arpa",
      "d.f.ip6.arpa",
      "8.e.f.ip6.arpa",
      "9.e.f.ip6.arpa",
      "a.e.f.ip6.arpa",
      "b.e.f.ip6.arpa",
      "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.ip6.arpa"};
  const std::string text = detail::lowerAscii(detail::trimmed(raw));
  std::string_view name = text;
  while (name.starts_with('.')) name.remove_prefix(1);
  if (name.empty()) return false;
  // An exact zone or a name ending in "." plus the zone: "a.local" matches, "mylocal" does not.
  const auto under = [name](std::string_view zone) {
    return name == zone || (name.size() > zone.size() && name.ends_with(zone) &&
                            name[name.size() - zone.size() - 1] == '.');
  };
  if (std::any_of(kLocalZones.begin(), kLocalZones.end(), under)) return true;
  // 172.16/12 covers second octets 16 to 31, so "1.20.172.in-addr.arpa" is local.
  for (int octet = 16; octet <= 31; ++octet) {
    if (under(std::to_string(octet) + ".172.in-addr.arpa")) return true;
  }
  return false;
}

bool _hasDomainMatcher(const Json& rule) {
  return std::any_of(kMatcherKeys.begin(), kMatcherKeys.end(), [&rule](const char* key) {
    const Json* matcher = field(rule, key);
    if (matcher == nullptr) return false;
    // An empty text or list is no matcher; other JSON types are ignored.
    if (matcher->is_string()) return !matcher->get_ref<const std::string&>().empty();
    return matcher->is_array() && !matcher->empty();
  });
}

bool _isDomainRoutedViaVpn(std::string_view entry) {
  const std::string text = detail::lowerAscii(detail::trimmed(entry));
  std::string_view name = text;
  if (name.starts_with("domain:") || name.starts_with("full:") || name.starts_with("regexp:")) {
    // Only one prefix is removed, so "full:t.me" matches but "full:domain:t.me" does not.
    name.remove_prefix(name.find(':') + 1);
  }
  while (name.starts_with('.')) name.remove_prefix(1);
  // Keywords are compared as whole names, so "telegram" matches while "telegram.example" does not.
  return contains(kTunnelOnlyDomains, name) || contains(kTunnelOnlyKeywords, name);
}

int _removeVpnRoutedDomains(Json& rule) {
  int removed = 0;
  for (const char* key : kMatcherKeys) {
    Json* matcher = field(rule, key);
    // sing-box also takes a matcher written as one text.
    if (matcher != nullptr && matcher->is_string() &&
        _isDomainRoutedViaVpn(matcher->get_ref<const std::string&>())) {
      // A text matcher is removed whole and counts as one entry; a text that is not a tunnel-only
      // name falls through and is then skipped as a non-list.
      rule.erase(key);
      ++removed;
      continue;
    }
    if (matcher == nullptr || !matcher->is_array()) continue;
    removed += detail::removeWhere(detail::asList(*matcher), [](const Json& entry) {
      return entry.is_string() && _isDomainRoutedViaVpn(entry.get_ref<const std::string&>());
    });
    // A list emptied by the removal is erased, so the key is absent instead of present and empty.
    if (matcher->empty()) rule.erase(key);
  }
  return removed;
}

bool hasAnyMatcher(const Json& rule, const std::vector<std::string>& keys) {
  return std::any_of(keys.begin(), keys.end(), [&rule](const std::string& key) {
    const Json* matcher = field(rule, key.c_str());
    if (matcher == nullptr) return false;
    if (matcher->is_array()) return !matcher->empty();
    if (matcher->is_string()) return !matcher->get_ref<const std::string&>().empty();
    // A boolean matcher counts only when true, such as "ip_is_private": true.
    return matcher->is_boolean() && matcher->get<bool>();
  });
}

int _stripVpnRoutedDirectDomains(Json& rules,
                                 const std::vector<std::string>& otherDestinationMatchers,
                                 const char* key, std::string_view value) {
  int removed = 0;
  Json::array_t kept;
  for (auto& rule : detail::asList(rules)) {
    // An inverted rule sends everything but its names: taking a name out would widen it.
    const Json* invert = field(rule, "invert");
    // Only a JSON true counts as inverted; any other value leaves the rule open to stripping.
    const bool inverted = invert != nullptr && *invert == true;
    if (!inverted && detail::hasText(rule, key, value) && _hasDomainMatcher(rule)) {
      removed += _removeVpnRoutedDomains(rule);
      // Example with key "outbound" and value "direct":
      // {"outbound":"direct","domain_suffix":["t.me"],"network":"tcp"} loses "t.me", has no
      // matcher left, and is dropped; removed becomes 1.
      if (!_hasDomainMatcher(rule) && !hasAnyMatcher(rule, otherDestinationMatchers)) continue;
    }
    kept.push_back(std::move(rule));
  }
  // Rules are rebuilt in their original order; rules that do not match are moved through
  // unchanged.
  detail::asList(rules) = std::move(kept);
  return removed;
}

}  // namespace kivo::engine_config
