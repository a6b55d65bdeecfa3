// Both engine builders remove entries from the subscription's rules (the names that must ride the
// tunnel, the bypass domains). Removal may narrow a rule or drop it, never widen it: a rule whose
// only matcher goes must not survive with just its network, port, protocol or source keys.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/state/engine_config/domain_rules.h"
#include "app/state/engine_config/singbox_config.h"
#include "app/state/engine_config/xray_config.h"
#include "app/state/engine_config/xray_routing.h"

namespace kivo::engine_config {
namespace {

struct NarrowingCase {
  const char* name;
  const char* rule;
  const char* survivor;  // the rule as it must come out; nullptr: it must be gone
};

void PrintTo(const NarrowingCase& c, std::ostream* os) { *os << c.name; }

std::string caseName(const ::testing::TestParamInfo<NarrowingCase>& info) {
  return info.param.name;
}

Json survivors(const NarrowingCase& c) {
  return c.survivor == nullptr ? Json::array() : Json::array({Json::parse(c.survivor)});
}

// ---- sing-box --------------------------------------------------------------------------------

Json singboxDocument(const char* routeRules, const char* dnsRules) {
  Json document = Json::parse(R"({
    "inbounds": [{"type": "tun", "tag": "tun-in"}],
    "outbounds": [
      {"type": "selector", "tag": "select", "outbounds": ["nl-amsterdam"]},
      {"type": "vless", "tag": "nl-amsterdam"},
      {"type": "direct", "tag": "direct"}
    ],
    "dns": {"servers": [{"tag": "proxy-dns", "type": "udp", "server": "1.1.1.1"},
                        {"tag": "direct-dns", "type": "udp", "server": "77.88.8.8"}]}
  })");
  document["route"] = {{"rules", Json::parse(routeRules)}};
  document["dns"]["rules"] = Json::parse(dnsRules);
  return document;
}

RoutingInputs withoutExtendedBypass() {
  RoutingInputs inputs;
  inputs.aiBypass = false;
  return inputs;
}

// The route rules that came from the subscription: without the rules the patch puts in front
// (up to the reject rule, the last of them) and the Russian-address rule it appends.
Json subscriptionRouteRules(const Json& config) {
  Json rules = Json::array();
  const auto& all = config["route"]["rules"];
  const auto reject = std::find_if(all.begin(), all.end(), _isLocalDnsTlsRejectRule);
  for (auto it = reject + 1; it != all.end(); ++it) {
    if (it->value("rule_set", Json()) != "geoip-ru") rules.push_back(*it);
  }
  return rules;
}

// The DNS rules that came from the subscription: without the rule the patch puts first for the
// tunnel-only names.
Json subscriptionDnsRules(const Json& config) {
  Json rules = Json::array();
  const Json keywords(
      std::vector<std::string>(kTunnelOnlyKeywords.begin(), kTunnelOnlyKeywords.end()));
  for (const Json& rule : config["dns"]["rules"]) {
    if (rule.value("domain_keyword", Json()) != keywords) rules.push_back(rule);
  }
  return rules;
}

class SingboxRouteNarrowingTest : public ::testing::TestWithParam<NarrowingCase> {};

TEST_P(SingboxRouteNarrowingTest, AStrippedDirectRuleNarrowsOrGoes) {
  const NarrowingCase& c = GetParam();
  const std::string rules = std::string("[") + c.rule + "]";
  const auto result = _applySettings(singboxDocument(rules.c_str(), "[]"), withoutExtendedBypass());
  EXPECT_EQ(subscriptionRouteRules(result.config), survivors(c));
}

INSTANTIATE_TEST_SUITE_P(
    Rules, SingboxRouteNarrowingTest,
    ::testing::Values(
        NarrowingCase{
            "SuffixWithNetwork",
            R"({"domain_suffix": ["telegram.org"], "network": "tcp", "outbound": "direct"})",
            nullptr},
        NarrowingCase{"DomainWithPort",
                      R"({"domain": ["t.me"], "port": [443], "outbound": "direct"})", nullptr},
        NarrowingCase{"KeywordWithProtocol",
                      R"({"domain_keyword": ["telegram", "tdesktop"], "protocol": "tls",
                          "outbound": "direct"})",
                      nullptr},
        NarrowingCase{"SuffixWithSourceRange",
                      R"({"domain_suffix": ["telegra.ph"], "source_ip_cidr": ["172.19.0.0/30"],
                          "outbound": "direct"})",
                      nullptr},
        NarrowingCase{"SuffixWithPortRangeAndNetwork",
                      R"({"domain_suffix": ["telesco.pe"], "port_range": ["1000:2000"],
                          "network": ["tcp", "udp"], "outbound": "direct"})",
                      nullptr},
        NarrowingCase{"IpRangeStaysWithItsNetwork",
                      R"({"domain_suffix": ["telegram.org"], "ip_cidr": ["91.108.4.0/22"],
                          "network": "tcp", "outbound": "direct"})",
                      R"({"ip_cidr": ["91.108.4.0/22"], "network": "tcp", "outbound": "direct"})"},
        NarrowingCase{"RuleSetStays",
                      R"({"domain": ["telegram.me"], "rule_set": ["corp-ranges"], "port": 443,
                          "outbound": "direct"})",
                      R"({"rule_set": ["corp-ranges"], "port": 443, "outbound": "direct"})"},
        NarrowingCase{
            "OtherDomainsStay",
            R"({"domain_suffix": ["telegram.org", "example.org"], "network": "tcp",
                          "outbound": "direct"})",
            R"({"domain_suffix": ["example.org"], "network": "tcp", "outbound": "direct"})"},
        NarrowingCase{"EmptyIpListDoesNotCount",
                      R"({"domain_suffix": ["t.me"], "ip_cidr": [], "outbound": "direct"})",
                      nullptr}),
    caseName);

class SingboxDnsNarrowingTest : public ::testing::TestWithParam<NarrowingCase> {};

TEST_P(SingboxDnsNarrowingTest, AStrippedDirectResolverRuleNarrowsOrGoes) {
  const NarrowingCase& c = GetParam();
  const std::string rules = std::string("[") + c.rule + "]";
  const auto result = _applySettings(singboxDocument("[]", rules.c_str()), withoutExtendedBypass());
  EXPECT_EQ(subscriptionDnsRules(result.config), survivors(c));
}

INSTANTIATE_TEST_SUITE_P(
    Rules, SingboxDnsNarrowingTest,
    ::testing::Values(
        NarrowingCase{"SuffixWithQueryType",
                      R"({"domain_suffix": ["telegram.org"], "query_type": ["A", "AAAA"],
                          "server": "direct-dns"})",
                      nullptr},
        NarrowingCase{"DomainWithNetwork",
                      R"({"domain": ["t.me"], "network": "udp", "server": "direct-dns"})", nullptr},
        NarrowingCase{"RuleSetStays",
                      R"({"domain_suffix": ["t.me"], "rule_set": "corp-names",
                          "server": "direct-dns"})",
                      R"({"rule_set": "corp-names", "server": "direct-dns"})"}),
    caseName);

// ---- xray ------------------------------------------------------------------------------------

Json xrayDocument(const Json& xray) {
  Json document = Json::parse(R"({
    "available_methods": ["xhttp"],
    "available_servers": [{"id": "nl-amsterdam"}],
    "engines": {"xray": {"outbounds": [{"tag": "xhttp-nl-amsterdam-out", "protocol": "vless"},
                                       {"tag": "direct", "protocol": "freedom"},
                                       {"tag": "block", "protocol": "blackhole"}]}}
  })");
  document["engines"]["xray"].merge_patch(xray);
  return document;
}

Json buildXray(const Json& xray, const RoutingInputs& inputs) {
  return _buildXhttpRuntimeConfig(xrayDocument(xray), "xhttp-nl-amsterdam-out", inputs).config;
}

// The subscription's rules as built: without the tunnel's own catch-all at the end, nor the rule
// that puts the tunnel-only names ahead of them when one of them could send those elsewhere.
Json subscriptionXrayRules(const Json& config) {
  Json rules = config["routing"]["rules"];
  rules.erase(rules.size() - 1);
  if (!rules.empty() && rules[0].value("domain", Json()) == xrayTunnelOnlyDomainEntries()) {
    rules.erase(0);
  }
  return rules;
}

class XrayNarrowingTest : public ::testing::TestWithParam<NarrowingCase> {};

TEST_P(XrayNarrowingTest, AStrippedDirectRuleNarrowsOrGoes) {
  const NarrowingCase& c = GetParam();
  const Json xray = {{"routing", {{"rules", Json::array({Json::parse(c.rule)})}}}};
  const Json config = buildXray(xray, withoutExtendedBypass());
  EXPECT_EQ(subscriptionXrayRules(config), survivors(c));
  // The tunnel's catch-all stays the only rule without a destination.
  EXPECT_EQ(config["routing"]["rules"].back()["outboundTag"], "xhttp-nl-amsterdam-out");
}

INSTANTIATE_TEST_SUITE_P(
    Rules, XrayNarrowingTest,
    ::testing::Values(
        NarrowingCase{"DomainWithBothNetworks",
                      R"({"type": "field", "domain": ["domain:telegram.org"], "network": "tcp,udp",
                          "outboundTag": "direct"})",
                      nullptr},
        NarrowingCase{"FullNameWithPort",
                      R"({"type": "field", "domain": ["full:t.me"], "port": "443",
                          "outboundTag": "direct"})",
                      nullptr},
        NarrowingCase{"KeywordWithProtocol",
                      R"({"type": "field", "domain": ["telegram"], "protocol": ["tls"],
                          "outboundTag": "direct"})",
                      nullptr},
        // xray ANDs a rule's conditions: the address range alone would match far more.
        NarrowingCase{"DomainWithAnAddressRange",
                      R"({"type": "field", "domain": ["domain:telegra.ph"],
                          "ip": ["91.108.4.0/22"], "outboundTag": "direct"})",
                      nullptr},
        NarrowingCase{"OtherDomainsStay",
                      R"({"type": "field", "domain": ["domain:telegram.org", "domain:example.org"],
                          "network": "tcp", "outboundTag": "direct"})",
                      R"({"type": "field", "domain": ["domain:example.org"], "network": "tcp",
                          "outboundTag": "direct"})"}),
    caseName);

TEST(EngineConfigNarrowing, AnXrayBlockRuleEmptiedByTheBypassGoesAsAWhole) {
  const Json xray = Json::parse(R"({"routing": {"rules": [
    {"type": "field", "domain": ["domain:chatgpt.com"], "network": "tcp", "outboundTag": "block"},
    {"type": "field", "domain": ["domain:openai.com", "geosite:ads"], "outboundTag": "block"}
  ]}})");
  const Json on = subscriptionXrayRules(buildXray(xray, RoutingInputs{}));
  ASSERT_EQ(on.size(), 2u) << on.dump();
  EXPECT_EQ(on[0], Json::parse(R"({"type": "field", "domain": ["geosite:ads"],
                                   "outboundTag": "block"})"));
  EXPECT_EQ(on[1]["outboundTag"], "direct");  // the bypass rule, after the leading block rules
  // Without the bypass nothing is taken out of them.
  EXPECT_EQ(subscriptionXrayRules(buildXray(xray, withoutExtendedBypass())),
            xray["routing"]["rules"]);
}

TEST(EngineConfigNarrowing, AnXrayResolverEmptiedOfBypassNamesGoesUnlessTheBypassRefillsIt) {
  const Json xray = Json::parse(R"({"dns": {"servers": [
    "1.1.1.1",
    {"address": "8.8.8.8", "domains": ["domain:chatgpt.com", "domain:openai.com"]},
    {"address": "9.9.9.9", "domains": ["domain:openai.com", "domain:corp.example"]},
    {"address": "8.8.4.4", "domains": []}
  ]}})");
  const Json off = buildXray(xray, withoutExtendedBypass())["dns"]["servers"];
  EXPECT_EQ(off, Json::parse(R"([
    "1.1.1.1",
    {"address": "9.9.9.9", "domains": ["domain:corp.example"]},
    {"address": "8.8.4.4", "domains": []}
  ])"));

  const Json on = buildXray(xray, RoutingInputs{})["dns"]["servers"];
  ASSERT_EQ(on.size(), 4u) << on.dump();
  EXPECT_EQ(on[1]["address"], "8.8.8.8");
  EXPECT_EQ(on[1]["domains"][0], "domain:chatgpt.com");
}

}  // namespace
}  // namespace kivo::engine_config
