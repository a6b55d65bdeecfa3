#pragma once
// Domain helpers shared by both engine configurations and by the routing settings: domain
// normalisation, the effective "Extended Bypass" list, recognition of bypass rules and removal of
// the names that must always ride the tunnel from rules that send traffic around it.

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::engine_config {

using Json = nlohmann::ordered_json;

// The "Extended Bypass" presets, in their fixed order: an AI assistant service, then a messenger
// and its content network.
inline constexpr std::array<std::string_view, 7> kBuiltInBypassDomains = {
    "chatgpt.com", "openai.com", "oaistatic.com", "oaiusercontent.com",
    "max.ru",      "oneme.ru",   "okcdn.ru"};

// A messenger that must always pass through the tunnel: its domains and its two domain keywords
// (the service's name and its desktop client's name).
inline constexpr std::array<std::string_view, 5> kTunnelOnlyDomains = {
    "telegram.org", "t.me", "telegram.me", "telegra.ph", "telesco.pe"};
inline constexpr std::array<std::string_view, 2> kTunnelOnlyKeywords = {"telegram", "tdesktop"};

// The bare, lower-case domain of a user entry (URL, "www." or leading dots allowed), or none when
// it is not a valid domain of at least two labels.
std::optional<std::string> _normalizeDomainSuffix(std::string_view raw);

// The user's domains (normalised, invalid ones dropped, first occurrence kept), then every
// preset not yet listed. Never empty.
std::vector<std::string> _effectiveAiBypassDomains(const std::vector<std::string>& bypassDomains);

// True when `raw` normalises to a preset or to one of the organisation's bypass domains; the
// user's own domains do not count, so a user's rule is never mistaken for ours.
bool isManagedBypassDomain(std::string_view raw,
                           const std::vector<std::string>& remoteAiBypassDomains);

// A sing-box rule with rule[key] == value whose non-empty "domain_suffix" holds a managed bypass
// domain.
bool _isAiBypassRule(const Json& rule, const char* key, std::string_view value,
                     const std::vector<std::string>& remoteAiBypassDomains);

// A name that only the local network can answer: ".local", ".lan", ".home.arpa", "localhost" and
// the reverse zones of the private and link-local ranges, or a name under one of them. Leading
// dots are ignored; case does not matter.
bool isLocalOnlyName(std::string_view name);

// Destination matchers of a sing-box rule besides the domain lists. The engine ORs them with the
// domain lists, so a rule that keeps one of them after its domain lists are emptied only narrows.
inline const std::vector<std::string> kSingboxOtherDestinationMatchers = {
    "domain_regex", "geosite", "geoip", "ip_cidr", "ip_is_private", "rule_set"};

// Removes the tunnel-only names from the domain matchers (a list, or one text) of every rule with
// rule[key] == value that is not inverted (taking a name out of an inverted rule would widen it).
// A rule left without a domain matcher is dropped unless it still holds one of
// `otherDestinationMatchers` (the matchers the engine ORs with the domain lists; none for xray,
// which ANDs every condition of a rule). What else it holds (a network, a port, a protocol, a
// source range) does not keep it: without its destinations such a rule would send far more
// traffic around the tunnel than it did. Returns the number of matcher entries removed. Works in
// place on the caller's working copy of `rules` (a list).
int _stripVpnRoutedDirectDomains(Json& rules,
                                 const std::vector<std::string>& otherDestinationMatchers,
                                 const char* key, std::string_view value);
// True when `rule` holds one of `keys` with a value that matches something: a non-empty list or
// text, or true.
bool hasAnyMatcher(const Json& rule, const std::vector<std::string>& keys);
// One of "domain", "domain_suffix", "domain_keyword" is a non-empty list or text.
bool _hasDomainMatcher(const Json& rule);
// Removes the tunnel-only entries from the matchers of `rule` (a key left empty, or one text that
// is such a name, is removed); returns how many entries went.
int _removeVpnRoutedDomains(Json& rule);
// True for exactly a tunnel-only name, also written as "domain:", "full:" or "regexp:" with
// leading dots; subdomains do not match.
bool _isDomainRoutedViaVpn(std::string_view entry);

}  // namespace kivo::engine_config
