// Domain normalisation, the effective bypass list and the removal of tunnel-only names.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/state/engine_config/domain_rules.h"

namespace kivo::engine_config {
namespace {

std::string labels(int count, int size, char fill) {
  std::string text;
  for (int i = 0; i < count; ++i) text += (i ? "." : "") + std::string(size, fill);
  return text;
}

TEST(EngineConfigDomain, NormalizeDomainSuffixTable) {
  const std::string label63(63, 'a');
  const std::string domain253 = labels(3, 63, 'a') + "." + std::string(61, 'b');  // 253 characters
  const std::string domain254 = labels(3, 63, 'a') + "." + std::string(62, 'b');
  struct Case {
    std::string input;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"example.com", "example.com"},
      {"  Example.COM  ", "example.com"},
      {"https://Sub.Example.com/Path?q=1#frag", "sub.example.com"},
      {"http://user:secret@example.org:8080/x", "example.org"},
      {"HTTPS://www.Example.com", "example.com"},
      {"https:///only/a/path", std::nullopt},
      {"://example.net/x", "example.net"},
      {"example.com:443", "example.com"},
      {"example.com/path", "example.com"},
      {"example.com?x=1", "example.com"},
      {"example.com#top", "example.com"},
      {"...example.com", "example.com"},
      {".www.example.com", "example.com"},
      {"www.www.example.com", "www.example.com"},
      {"www.com", std::nullopt},  // one label left
      {"example.com.", std::nullopt},
      {"example..com", std::nullopt},
      {"localhost", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"exa mple.com", std::nullopt},
      {"-example.com", std::nullopt},
      {"example-.com", std::nullopt},
      {"ex-ample.com", "ex-ample.com"},
      {"xn--e1afmkfd.xn--p1ai", "xn--e1afmkfd.xn--p1ai"},
      {"пример.рф", std::nullopt},
      {"under_score.com", std::nullopt},
      {label63 + ".com", label63 + ".com"},
      {std::string(64, 'a') + ".com", std::nullopt},
      {domain253, domain253},
      {domain254, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_normalizeDomainSuffix(c.input), c.expected) << "input: \"" << c.input << "\"";
  }
}

TEST(EngineConfigDomain, EffectiveBypassListPutsUserDomainsFirstThenMissingPresets) {
  const std::vector<std::string> presets(kBuiltInBypassDomains.begin(),
                                         kBuiltInBypassDomains.end());
  EXPECT_EQ(_effectiveAiBypassDomains({}), presets);

  const auto effective =
      _effectiveAiBypassDomains({"https://Corp.Example.com/login", "bad entry.com",
                                 "corp.example.com", "openai.com", "www.intranet.example"});
  std::vector<std::string> expected = {"corp.example.com", "openai.com", "intranet.example"};
  for (const auto preset : kBuiltInBypassDomains) {
    if (preset != "openai.com") expected.emplace_back(preset);
  }
  EXPECT_EQ(effective, expected);
}

TEST(EngineConfigDomain, BypassRuleNeedsAPresetOrOrganisationDomain) {
  const std::vector<std::string> remote = {"corp.example"};
  struct Case {
    const char* rule;
    bool expected;
  };
  const Case cases[] = {
      {R"({"domain_suffix": ["user.example", "OpenAI.com"], "outbound": "direct"})", true},
      {R"({"domain_suffix": ["https://corp.example/x"], "outbound": "direct"})", true},
      {R"({"domain_suffix": ["user.example"], "outbound": "direct"})", false},
      {R"({"domain_suffix": ["openai.com"], "outbound": "select"})", false},
      {R"({"domain_suffix": [], "outbound": "direct"})", false},
      {R"({"domain_keyword": ["openai"], "outbound": "direct"})", false},
      {R"({"domain_suffix": "openai.com", "outbound": "direct"})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_isAiBypassRule(Json::parse(c.rule), "outbound", "direct", remote), c.expected)
        << c.rule;
  }
}

TEST(EngineConfigDomain, StripTunnelOnlyNamesFromDirectRules) {
  struct Case {
    const char* rules;
    const char* expected;
    int removed;
  };
  const Case cases[] = {
      // Nothing but tunnel-only names: the rule goes.
      {R"([{"domain_suffix": ["telegram.org"], "outbound": "direct"}])", "[]", 1},
      // Another matcher kind keeps the rule; only the emptied key goes.
      {R"([{"domain_suffix": ["telegram.org"], "ip_cidr": ["91.108.4.0/22"], "outbound": "direct"}])",
       R"([{"ip_cidr": ["91.108.4.0/22"], "outbound": "direct"}])", 1},
      {R"([{"domain_suffix": [".T.me", "example.org", 7], "domain_keyword": ["telegram", "tdesktop"],
           "outbound": "direct"}])",
       R"([{"domain_suffix": ["example.org", 7], "outbound": "direct"}])", 3},
      // Subdomains and rules to other outbounds are left alone.
      {R"([{"domain_suffix": ["web.telegram.org"], "outbound": "direct"},
           {"domain_suffix": ["telegram.org"], "outbound": "select"}])",
       R"([{"domain_suffix": ["web.telegram.org"], "outbound": "direct"},
           {"domain_suffix": ["telegram.org"], "outbound": "select"}])",
       0},
      // A network, port or protocol is no destination: the emptied rule goes as a whole.
      {R"([{"domain": ["telegra.ph"], "network": "tcp", "outbound": "direct"}])", "[]", 1},
      {R"([{"domain_keyword": ["telegram"], "port": 443, "protocol": "tls", "outbound": "direct"}])",
       "[]", 1},
      // A matcher written as one text is a matcher too.
      {R"([{"domain_suffix": "telegram.org", "outbound": "direct"},
           {"domain": "t.me", "ip_cidr": "91.108.4.0/22", "outbound": "direct"},
           {"domain_suffix": "example.org", "outbound": "direct"}])",
       R"([{"ip_cidr": "91.108.4.0/22", "outbound": "direct"},
           {"domain_suffix": "example.org", "outbound": "direct"}])",
       2},
      // An inverted rule matches everything but its names: it keeps them.
      {R"([{"domain_suffix": ["telegram.org", "example.com"], "invert": true,
            "outbound": "direct"}])",
       R"([{"domain_suffix": ["telegram.org", "example.com"], "invert": true,
            "outbound": "direct"}])",
       0},
  };
  for (const auto& c : cases) {
    Json rules = Json::parse(c.rules);
    EXPECT_EQ(
        _stripVpnRoutedDirectDomains(rules, kSingboxOtherDestinationMatchers, "outbound", "direct"),
        c.removed)
        << c.rules;
    EXPECT_EQ(rules, Json::parse(c.expected)) << c.rules;
  }
}

TEST(EngineConfigDomain, TunnelOnlyNamesMatchExactlyAfterPrefixes) {
  for (const char* entry : {"telegram.org", " Telegram.ORG ", "domain:t.me", "full:telesco.pe",
                            "regexp:tdesktop", "..telegram.me", "telegram"}) {
    EXPECT_TRUE(_isDomainRoutedViaVpn(entry)) << entry;
  }
  for (const char* entry :
       {"web.telegram.org", "telegram.org.evil", "geosite:telegram", "t.me/x"}) {
    EXPECT_FALSE(_isDomainRoutedViaVpn(entry)) << entry;
  }
}

TEST(EngineConfigDomain, LocalOnlyNamesAreLocalZonesAndPrivateReverseZones) {
  for (const char* name : {".local", "printer.local", "LAN", "nas.home.arpa", "localhost",
                           "1.0.0.10.in-addr.arpa", "20.172.in-addr.arpa", "31.172.in-addr.arpa",
                           "4.3.168.192.in-addr.arpa", "254.169.in-addr.arpa", "d.f.ip6.arpa",
                           "b.e.f.ip6.arpa"}) {
    EXPECT_TRUE(isLocalOnlyName(name)) << name;
  }
  for (const char* name : {"", "example.local.com", "planet", "15.172.in-addr.arpa",
                           "32.172.in-addr.arpa", "8.8.8.8.in-addr.arpa", "in-addr.arpa",
                           "yandex.ru"}) {
    EXPECT_FALSE(isLocalOnlyName(name)) << name;
  }
}

}  // namespace
}  // namespace kivo::engine_config
