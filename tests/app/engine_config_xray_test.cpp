// The xray runtime configuration of the "xhttp" method.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include "app/state/engine_config/domain_rules.h"
#include "app/state/engine_config/xray_config.h"
#include "app/state/engine_config/xray_routing.h"
#include "engine/errors.h"

namespace kivo::engine_config {
namespace {

// Reads a JSON file from the engine_config fixture folder under the support directory set at build
// time.
Json fixture(const std::string& name) {
  std::ifstream in(std::string(KIVO_TEST_SUPPORT_DIR) + "/fixtures/engine_config/" + name);
  return Json::parse(in);
}

// Catches only std::exception and returns its errorText, which begins with the type name, for
// example "Exception: ...". When the action throws nothing it returns "(no failure)", so EXPECT_EQ
// reports a readable mismatch instead of the test aborting.
std::string failureText(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return errorText(error).toStdString();
  }
  return "(no failure)";
}

// Starts from default-constructed inputs and lets the lambda change only the fields a test cares
// about. The tests treat the defaults as bypass-on: they switch aiBypass or ruBypass off
// explicitly when they need it off.
RoutingInputs routing(std::function<void(RoutingInputs&)> change) {
  RoutingInputs inputs;
  change(inputs);
  return inputs;
}

// A second-version document whose xray part is `xray` (merged over a minimal one).
Json documentWithXray(const char* xrayMergePatch) {
  // The one server, nl-amsterdam, has no explicit tag, so its tag takes the xhttp-<id>-out form,
  // xhttp-nl-amsterdam-out. That tag is the first outbound, so validation passes. The other
  // outbounds give the proxy, direct, block and dns-out tags that test rules refer to.
  Json document = Json::parse(R"({
    "available_methods": ["xhttp"],
    "available_servers": [{"id": "nl-amsterdam"}],
    "engines": {"xray": {"outbounds": [
      {"tag": "xhttp-nl-amsterdam-out", "protocol": "vless"}, {"tag": "proxy", "protocol": "vless"},
      {"tag": "direct", "protocol": "freedom"}, {"tag": "block", "protocol": "blackhole"},
      {"tag": "dns-out", "protocol": "dns"}]}}
  })");
  // A merge patch merges objects key by key but replaces arrays whole, so a patch that carries
  // routing.rules supplies the complete rule list, and the outbounds stay as written above.
  document["engines"]["xray"].merge_patch(Json::parse(xrayMergePatch));
  return document;
}

// The built configuration without the rule that puts the tunnel-only names ahead of the
// document's rules (built whenever one of those rules could send them elsewhere), so that rule
// positions read as the document wrote them.
Json build(const Json& document, const RoutingInputs& inputs = {}) {
  // Always selects the base document's single outbound tag.
  Json config = _buildXhttpRuntimeConfig(document, "xhttp-nl-amsterdam-out", inputs).config;
  Json& rules = config["routing"]["rules"];
  // Checks only the first position. A rule without a domain key yields null here, so it never
  // matches and stays.
  if (!rules.empty() && rules[0].value("domain", Json()) == xrayTunnelOnlyDomainEntries()) {
    rules.erase(0);
  }
  return config;
}

// Gives the domain list a rebuilt bypass rule is expected to hold: each built-in bypass domain
// with the "domain:" prefix, in the built-in list's order.
Json presetEntries() {
  Json entries = Json::array();
  for (const auto domain : kBuiltInBypassDomains)
    entries.push_back("domain:" + std::string(domain));
  return entries;
}

TEST(EngineConfigXray, MinimalDocumentWithDefaultSettingsMatchesGoldenAndStaysUnchanged) {
  const Json document = fixture("xhttp_minimal.json");
  // Keeps a copy so the final check can show the build leaves its input untouched.
  const Json before = document;
  const std::string tag = _xhttpOutboundTag(document, "nl-amsterdam");
  EXPECT_EQ(tag, "xhttp-nl-out");
  const auto result = _buildXhttpRuntimeConfig(document, tag, RoutingInputs{});
  // Comparing the two-space dumps prints a readable text diff when the built configuration drifts
  // from the golden file.
  EXPECT_EQ(result.config.dump(2), fixture("xhttp_minimal.golden.json").dump(2));
  // The build reports one line per rewrite, in order: the catch-all swap, the bypass rule, the
  // resolver fallback change, and the two tunnel-only entries placed first.
  EXPECT_EQ(result.logLines,
            (std::vector<std::string>{
                "xhttp subscription catch-all rules: 1 removed, remaining traffic goes to "
                "xhttp-nl-out",
                "xhttp direct bypass domains routed via VPN: 1 removed",
                "xhttp resolver fallback off for claimed names: tunnel-only lookups end at the "
                "VPN resolver",
                "xhttp tunnel-only names resolved via VPN ahead of the subscription's resolvers",
                "xhttp tunnel-only names routed via VPN ahead of the subscription's rules"}));
  EXPECT_EQ(document, before);
}

TEST(EngineConfigXray, DocumentErrorsAndTheirTexts) {
  // Each row gives a document, the tag passed as the selected one, and the full error text
  // expected, including the type prefix.
  struct Case {
    const char* document;
    const char* selectedTag;
    const char* expected;
  };
  // A non-array available_methods fails like one that lacks xhttp. An engines.xray that is not an
  // object fails like a missing one. A missing outbounds key fails like an empty list.
  const Case cases[] = {
      {R"({"available_methods": ["direct"], "engines": {"xray": {"outbounds": [{"tag": "x"}]}}})",
       "x", "Exception: Invalid XHTTP config: available_methods must include xhttp"},
      {R"({"available_methods": "xhttp", "engines": {"xray": {"outbounds": [{"tag": "x"}]}}})", "x",
       "Exception: Invalid XHTTP config: available_methods must include xhttp"},
      {R"({"available_methods": ["xhttp"]})", "x",
       "Exception: Invalid XHTTP config: missing engines.xray"},
      {R"({"available_methods": ["xhttp"], "engines": {"xray": []}})", "x",
       "Exception: Invalid XHTTP config: missing engines.xray"},
      {R"({"available_methods": ["xhttp"], "engines": {"xray": {"outbounds": []}}})", "x",
       "Exception: Invalid XHTTP config: engines.xray.outbounds is empty"},
      {R"({"available_methods": ["xhttp"], "engines": {"xray": {}}})", "x",
       "Exception: Invalid XHTTP config: engines.xray.outbounds is empty"},
      // Two advertised tags missing: sorted and joined by ", "; the present ones by ",".
      {R"({"available_methods": ["xhttp"],
           "available_servers": [{"id": "us-1"}, {"id": "de-1", "xhttp_outbound_tag": "   "},
                                 {"id": "nl-1", "xhttp_outbound_tag": "nl-out"}, {"id": " "}, 7],
           "engines": {"xray": {"outbounds": [{"tag": "nl-out"}, {"tag": "direct"}, {"tag": "block"}]}}})",
       "nl-out",
       "Exception: Invalid XHTTP config: missing outbounds xhttp-de-1-out, xhttp-us-1-out "
       "(available=block,direct,nl-out)"},
      {R"({"available_methods": ["xhttp"], "engines": {"xray": {"outbounds": [{"tag": "direct"}]}}})",
       "xhttp-gone-out",
       "Exception: Invalid XHTTP config: missing outbounds xhttp-gone-out (available=direct)"},
  };
  // Worked example for the server-list row: us-1 has no tag and de-1 has a blank one, so both fall
  // back to xhttp-us-1-out and xhttp-de-1-out. nl-1 keeps nl-out, which exists. The blank id " "
  // and the bare 7 add nothing. The missing tags come out sorted, de before us. The outbounds come
  // out sorted as block,direct,nl-out. The last row shows the selected tag is checked even when no
  // server advertises it.
  for (const auto& c : cases) {
    const Json document = Json::parse(c.document);
    // The build's result is discarded; only the thrown text is compared. The document is streamed
    // so a failing row can be identified.
    EXPECT_EQ(failureText([&] { _buildXhttpRuntimeConfig(document, c.selectedTag, {}); }),
              c.expected)
        << c.document;
  }
}

TEST(EngineConfigXray, ServerIdsAreTrimmedEverywhere) {
  const Json document = Json::parse(R"({
    "available_methods": ["xhttp"],
    "available_servers": [{"id": " de-1 "}, {"id": "nl-1", "xhttp_outbound_tag": " nl-out "}],
    "engines": {"xray": {"outbounds": [{"tag": "xhttp-de-1-out", "protocol": "vless"},
                                        {"tag": "nl-out", "protocol": "vless"}]}}
  })");
  // The padded id " de-1 " trims to de-1 and gives the derived tag. The padded explicit tag "
  // nl-out " trims to nl-out.
  EXPECT_EQ(_xhttpAdvertisedOutboundTags(document),
            (std::set<std::string>{"xhttp-de-1-out", "nl-out"}));
  EXPECT_EQ(_xhttpOutboundTag(document, " de-1 "), "xhttp-de-1-out");
  EXPECT_EQ(_xhttpOutboundTag(document, "de-1"), "xhttp-de-1-out");
  // The selection " nl-1" trims to match server nl-1, so that server's explicit tag wins over the
  // derived form.
  EXPECT_EQ(_xhttpOutboundTag(document, " nl-1"), "nl-out");
  // An unknown server still gets the derived tag here. Only the build rejects a tag without an
  // outbound.
  EXPECT_EQ(_xhttpOutboundTag(document, " fr-1 "), "xhttp-fr-1-out");
  // An available_servers that is an object, not an array, counts as no servers, and the derived
  // form is used.
  EXPECT_EQ(_xhttpOutboundTag(Json::parse(R"({"available_servers": {}})"), "fr-1"),
            "xhttp-fr-1-out");
  // The tag of a selection written with spaces is one the validation accepts.
  EXPECT_NO_THROW(_buildXhttpRuntimeConfig(document, _xhttpOutboundTag(document, " de-1 "), {}));
}

TEST(EngineConfigXray, SubscriptionCatchAllIsReplacedButAPortRuleStays) {
  // The first rule, carrying only network "tcp,udp", counts as the subscription's catch-all and is
  // dropped. The port rule survives because it narrows the match. The string entry is not a rule
  // object and is dropped too. The new catch-all is appended last and points at the selected tag.
  // With aiBypass off, no bypass rule is inserted.
  const Json config = build(documentWithXray(R"({"routing": {"rules": [
    {"type": "field", "network": "tcp,udp", "outboundTag": "proxy"},
    {"type": "field", "network": "tcp,udp", "port": "443", "outboundTag": "proxy"},
    "not-a-rule"
  ]}})"),
                            routing([](auto& in) { in.aiBypass = false; }));
  EXPECT_EQ(config["routing"]["rules"], Json::parse(R"([
    {"type": "field", "network": "tcp,udp", "port": "443", "outboundTag": "proxy"},
    {"type": "field", "outboundTag": "xhttp-nl-amsterdam-out", "network": "tcp,udp"}
  ])"));
}

TEST(EngineConfigXray, BypassRuleFollowsTheLeadingDnsAndBlockRules) {
  struct Case {
    const char* rules;
    int expectedIndex;
  };
  // The bypass rule goes after the run of leading rules aimed at dns-out or block. In the first
  // row, two such rules lead, so it lands at index 2. In the second row, a direct rule comes
  // first, so it lands at index 0 even though a dns rule follows. With no rules, it is also at
  // index 0.
  const Case cases[] = {
      {R"([{"type": "field", "port": 53, "outboundTag": "dns-out"},
           {"type": "field", "domain": ["geosite:ads"], "outboundTag": "block"},
           {"type": "field", "ip": ["10.0.0.0/8"], "outboundTag": "direct"}])",
       2},
      {R"([{"type": "field", "ip": ["10.0.0.0/8"], "outboundTag": "direct"},
           {"type": "field", "port": 53, "outboundTag": "dns-out"}])",
       0},
      {"[]", 0},
  };
  for (const auto& c : cases) {
    // Built as an object and dumped, so the patch replaces routing.rules with the row's list.
    Json xray = Json::object();
    xray["routing"]["rules"] = Json::parse(c.rules);
    const Json rules = build(documentWithXray(xray.dump().c_str()))["routing"]["rules"];
    EXPECT_EQ(rules[c.expectedIndex]["domain"], presetEntries()) << c.rules;
    EXPECT_EQ(rules[c.expectedIndex]["outboundTag"], "direct") << c.rules;
  }
}

TEST(EngineConfigXray, ExtendedBypassTakesItsDomainsOutOfBlockRulesOnlyWhenOn) {
  const Json document = documentWithXray(R"({"routing": {"rules": [
    {"type": "field", "domain": ["geosite:ads", "domain:openai.com", "domain:corp.example"],
     "outboundTag": "block"},
    {"type": "field", "domain": ["domain:chatgpt.com"], "outboundTag": "direct"}
  ]}})");
  // Only the user domain is set, so the AI bypass stays at its default, on.
  const RoutingInputs withUserDomain =
      routing([](auto& in) { in.bypassDomains = {"corp.example"}; });
  const Json on = build(document, withUserDomain)["routing"]["rules"];
  // With the bypass on, openai.com and the user's corp.example leave the block rule and only
  // geosite:ads stays. The three rules are the trimmed block rule, the rebuilt bypass rule and the
  // catch-all.
  EXPECT_EQ(on[0]["domain"], Json::parse(R"(["geosite:ads"])"));
  EXPECT_EQ(on.size(), 3u);  // the old bypass rule is replaced, not kept alongside

  // With the AI bypass off, the block rule keeps every domain, including the user's.
  const Json off =
      build(document, routing([](auto& in) { in.aiBypass = false; }))["routing"]["rules"];
  EXPECT_EQ(off[0]["domain"],
            Json::parse(R"(["geosite:ads", "domain:openai.com", "domain:corp.example"])"));
  EXPECT_EQ(off.size(), 2u);  // block rule and catch-all: the old bypass rule is gone
}

TEST(EngineConfigXray, RussianBypassOffDropsDirectRulesButNotTheBypassRule) {
  const Json document = documentWithXray(R"({"routing": {"rules": [
    {"type": "field", "ip": ["geoip:ru"], "outboundTag": "direct"},
    {"type": "field", "domain": ["domain:yandex.ru"], "outboundTag": "direct"},
    {"type": "field", "domain": ["domain:corp.example"], "outboundTag": "direct"},
    {"type": "field", "network": "udp", "port": "443", "outboundTag": "direct"}
  ]}})");
  // corp.example is named as a remote bypass domain, so the document's direct rule for it counts
  // as the organisation's bypass rule.
  const RoutingInputs inputs = routing([](auto& in) {
    in.ruBypass = false;
    in.remoteAiBypassDomains = {"corp.example"};
  });
  const Json rules = build(document, inputs)["routing"]["rules"];
  // With the Russian bypass off, the geoip:ru and yandex.ru direct rules go. The corp.example rule
  // is rebuilt with only the preset entries. The udp 443 direct rule is kept, and the catch-all
  // comes last.
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0]["domain"], presetEntries());
  EXPECT_EQ(rules[1], Json::parse(R"({"type": "field", "network": "udp", "port": "443",
                                      "outboundTag": "direct"})"));

  // With the Russian bypass on, only the organisation's bypass rule is rebuilt.
  const Json kept = build(document, routing([](auto& in) {
                            in.remoteAiBypassDomains = {"corp.example"};
                          }))["routing"]["rules"];
  // Worked count: the four document rules, minus the rebuilt corp.example rule, plus the new
  // bypass rule and the catch-all, give 5.
  EXPECT_EQ(kept.size(), 5u);
}

TEST(EngineConfigXray, DnsHardeningTable) {
  struct Case {
    const char* servers;
    const char* expected;
  };
  const Case cases[] = {
      {R"(["https://dns.google/dns-query", "localhost"])",
       R"(["https://1.1.1.1/dns-query", "localhost"])"},
      {R"(["https+local://dns.example/q"])", R"(["https://1.1.1.1/dns-query"])"},
      {R"(["localhost", "fakedns"])",
       R"(["localhost", "fakedns", {"address": "https://1.1.1.1/dns-query", "queryStrategy": "UseIPv4"}])"},
      {R"(["8.8.8.8"])", R"(["8.8.8.8"])"},
      {R"(["tcp://9.9.9.9:53"])", R"(["tcp://9.9.9.9:53"])"},
      {R"(["2001:4860:4860::8888"])", R"(["2001:4860:4860::8888"])"},
      {R"(["https://[2606:4700::1111]/dns-query"])", R"(["https://[2606:4700::1111]/dns-query"])"},
      {R"(["quic+local://dns.example"])",
       R"(["quic+local://dns.example", {"address": "https://1.1.1.1/dns-query", "queryStrategy": "UseIPv4"}])"},
      {R"([{"address": "https://dns.example/dns-query", "port": 443}])",
       R"([{"address": "https://1.1.1.1/dns-query", "port": 443, "queryStrategy": "UseIPv4"}])"},
      {R"([{"address": "77.88.8.1", "domains": ["domain:yandex.ru"]}, {"address": "77.88.8.8"}])",
       R"([{"address": "77.88.8.1", "domains": ["domain:yandex.ru"], "skipFallback": true},
           {"address": "77.88.8.8"}])"},
      {R"([{"address": "udp://77.88.8.8:53", "domains": []}])",
       R"([{"address": "udp://77.88.8.8:53", "domains": [], "skipFallback": true}])"},
      {R"([{"address": "dns.local"}, 5])",
       R"([{"address": "dns.local"}, 5, {"address": "https://1.1.1.1/dns-query", "queryStrategy": "UseIPv4"}])"},
  };
  for (const auto& c : cases) {
    Json xray = Json::object();
    xray["dns"]["servers"] = Json::parse(c.servers);
    _hardenXrayDnsForTunRuntime(xray);
    // Comparing dumps makes the order of the entries count, so appended fallbacks must come last.
    EXPECT_EQ(xray["dns"]["servers"].dump(), Json::parse(c.expected).dump()) << c.servers;
  }
  // A dns object without a servers key is left exactly as it was, with no fallback added.
  Json noServers = Json::parse(R"({"dns": {"hosts": {}}})");
  _hardenXrayDnsForTunRuntime(noServers);
  EXPECT_EQ(noServers, Json::parse(R"({"dns": {"hosts": {}}})"));
}

TEST(EngineConfigXray, IpLiteralAndHostnameDohTable) {
  for (const char* text : {"1.1.1.1", "999.1.1.1", "::1", "fe80::1%en0"}) {
    EXPECT_TRUE(_isIpLiteralHost(text)) << text;
  }
  // Too few or too many groups, a four-digit group, a letter in a group, and the empty string all
  // fail.
  for (const char* text : {"", "1.1.1", "1.1.1.1.1", "1111.1.1.1", "a.1.1.1", "dns.google"}) {
    EXPECT_FALSE(_isIpLiteralHost(text)) << text;
  }
  for (const char* text :
       {"https://dns.google/dns-query", "HTTPS://Dns.Google", "https+local://x.y"}) {
    EXPECT_TRUE(_isHostnameDoHServer(text)) << text;
  }
  for (const char* text :
       {"https://1.1.1.1/dns-query", "tls://dns.google", "dns.google", "https:///x"}) {
    EXPECT_FALSE(_isHostnameDoHServer(text)) << text;
  }
}

}  // namespace
}  // namespace kivo::engine_config
