// The xray build's handling of the document's own rules, inbounds and outbounds: catch-alls in
// every form give way to the selected server, local-network rules survive the Russian bypass
// switch, the app's direct rules name a freedom outbound that exists, nothing listens but the
// tunnel's entry, and the built configuration names no tag that finds nothing.

#include <gtest/gtest.h>

#include <string>

#include "app/state/engine_config/domain_rules.h"
#include "app/state/engine_config/xray_checks.h"
#include "app/state/engine_config/xray_config.h"
#include "app/state/engine_config/xray_routing.h"
#include "engine/errors.h"
#include "tests/support/failure_text.h"
#include "tests/support/xray_rule_eval.h"

namespace kivo::engine_config {
namespace {

// Tag of the server selected in every build of this file; documentWithXray lists an outbound with
// this tag first, and the expected rule lists end in a rule that sends "tcp,udp" to it.
constexpr const char* kSelected = "xhttp-nl-amsterdam-out";

using test::failureText;

// A second-version document whose xray part is `xray` merged over outbounds of every kind.
Json documentWithXray(const char* xrayMergePatch) {
  // Base document with one outbound of each kind the tests rely on: the selected vless outbound, a
  // second vless "proxy", a freedom "direct" and a blackhole "block". Rules and balancers can name
  // any of them without tripping the check for missing tags.
  Json document = Json::parse(R"({
    "available_methods": ["xhttp"],
    "available_servers": [{"id": "nl-amsterdam"}],
    "engines": {"xray": {"outbounds": [
      {"tag": "xhttp-nl-amsterdam-out", "protocol": "vless"},
      {"tag": "proxy", "protocol": "vless"},
      {"tag": "direct", "protocol": "freedom"},
      {"tag": "block", "protocol": "blackhole"}]}}
  })");
  // JSON merge patch: objects merge key by key, while arrays and scalars replace the whole value.
  // A patch that carries "outbounds" replaces all four base outbounds, and a null value deletes
  // its key.
  document["engines"]["xray"].merge_patch(Json::parse(xrayMergePatch));
  return document;
}

// Every other RoutingInputs field keeps its default, so these tests vary only the two switches.
RoutingInputs settings(bool ruBypass, bool aiBypass) {
  RoutingInputs inputs;
  inputs.ruBypass = ruBypass;
  inputs.aiBypass = aiBypass;
  return inputs;
}

// By default the Russian bypass is on and the AI bypass is off. Tests that depend on a switch pass
// settings explicitly.
XrayBuildResult build(const Json& document, const RoutingInputs& inputs = settings(true, false)) {
  return _buildXhttpRuntimeConfig(document, kSelected, inputs);
}

// Matches a whole log line exactly, so any change to the wording of a build message fails the
// assertions that use it.
bool hasLine(const XrayBuildResult& built, const std::string& line) {
  return std::find(built.logLines.begin(), built.logLines.end(), line) != built.logLines.end();
}

// Each catch-all is built on its own and must vanish, leaving only the rule the build appends for
// the selected server.
TEST(EngineConfigXrayRules, EveryRuleThatTakesAllTrafficOfANetworkGivesWayToTheSelectedServer) {
  const char* catchAlls[] = {
      R"({"type": "field", "balancerTag": "all", "network": "tcp,udp"})",
      R"({"type": "field", "balancerTag": "all", "network": "tcp", "outboundTag": ""})",
      R"({"type": "field", "network": "tcp", "outboundTag": "proxy"})",
      R"({"type": "field", "network": "udp", "outboundTag": "direct"})",
      R"({"type": "field", "network": ["tcp", "udp"], "outboundTag": "block"})",
      R"({"type": "field", "outboundTag": "direct"})",
      // Matchers that match every connection, in the forms published templates use.
      R"({"type": "field", "ip": ["0.0.0.0/0", "::/0"], "outboundTag": "direct"})",
      R"({"type": "field", "ip": ["::/0", "0.0.0.0/0"], "outboundTag": "direct"})",
      R"({"type": "field", "ip": ["0.0.0.0/1", "::/1", "128.0.0.0/1", "8000::/1"],
          "outboundTag": "direct"})",
      R"({"type": "field", "ip": ["0.0.0.0/0"], "network": "tcp,udp", "outboundTag": "direct"})",
      R"({"type": "field", "port": "0-65535", "outboundTag": "direct"})",
      R"({"type": "field", "port": "1-65535", "network": "tcp,udp", "outboundTag": "direct"})",
      R"({"type": "field", "port": "1-1024, 1025-65535", "outboundTag": "direct"})",
      R"({"type": "field", "network": "tcp,udp", "outboundTag": "direct"})",
      R"({"type": "field", "network": ["udp", "tcp"], "outboundTag": "direct"})",
      R"({"type": "field", "source": ["0.0.0.0/0"], "sourcePort": "1-65535", "outboundTag": "direct"})",
      // A matcher given an empty list adds no condition in xray.
      R"({"type": "field", "ip": [], "domain": [], "network": "tcp", "outboundTag": "direct"})",
  };
  // The rule list is rebuilt each pass so that exactly one catch-all is present. That is why the
  // log must report "1 removed".
  for (const char* rule : catchAlls) {
    // The balancer "all" exists so that balancerTag rules name a real target; otherwise the build
    // would refuse them as an unknown balancerTag (see
    // TheBuiltConfigurationNamesNoTagThatFindsNothing).
    Json xray =
        Json::parse(R"({"routing": {"balancers": [{"tag": "all", "selector": ["proxy"]}]}})");
    xray["routing"]["rules"] = Json::array({Json::parse(rule)});
    const XrayBuildResult built = build(documentWithXray(xray.dump().c_str()));
    // The whole rule list must equal just the appended rule: the catch-all is gone and nothing
    // else is added with the default switches.
    EXPECT_EQ(built.config["routing"]["rules"], Json::parse(R"([
      {"type": "field", "outboundTag": "xhttp-nl-amsterdam-out", "network": "tcp,udp"}])"))
        << rule;
    EXPECT_TRUE(hasLine(built,
                        "xhttp subscription catch-all rules: 1 removed, remaining traffic "
                        "goes to xhttp-nl-amsterdam-out"))
        << rule;
  }
  // A rule that reads the source, the user, attributes or any matcher this build does not know
  // only takes some traffic (as far as the build can tell): it stays.
  for (
      const char* rule :
      {R"({"type": "field", "source": ["10.0.0.5"], "outboundTag": "proxy"})",
       R"({"type": "field", "user": ["a@b"], "outboundTag": "proxy"})",
       R"({"type": "field", "attrs": {":method": "GET"}, "outboundTag": "proxy"})",
       R"({"type": "field", "port": "443", "network": "udp", "outboundTag": "proxy"})",
       R"({"type": "field", "sourcePort": "5000-6000", "outboundTag": "proxy"})",
       R"({"type": "field", "localPort": "10808", "outboundTag": "proxy"})",
       R"({"type": "field", "localIP": ["127.0.0.1"], "outboundTag": "proxy"})",
       R"({"type": "field", "inboundTag": ["tun-in"], "outboundTag": "proxy"})",
       R"({"type": "field", "protocol": ["bittorrent"], "outboundTag": "proxy"})",
       R"({"type": "field", "process": ["firefox"], "outboundTag": "proxy"})",
       R"({"type": "field", "vlessRoute": "1-100", "outboundTag": "proxy"})",
       R"({"type": "field", "ip": ["0.0.0.0/1", "8000::/1"], "outboundTag": "proxy"})",
       R"({"type": "field", "ip": ["0.0.0.0/0", "::/0"], "port": "443", "outboundTag": "proxy"})",
       R"({"type": "field", "port": "1-65534", "outboundTag": "proxy"})",
       R"({"type": "field", "port": "1-65535", "domain": ["geosite:x"], "outboundTag": "proxy"})"}) {
    // No balancer is needed here because none of these rules names one. Each must come back
    // unchanged as the first rule.
    Json xray = Json::object();
    xray["routing"]["rules"] = Json::array({Json::parse(rule)});
    EXPECT_EQ(build(documentWithXray(xray.dump().c_str())).config["routing"]["rules"][0],
              Json::parse(rule));
  }
}

// With the switch off, rules to the local network survive, fully or in their local part. With it
// on, every rule stays and a guard for the tunnel-only names is added.
TEST(EngineConfigXrayRules, LocalNetworkRulesStayWhateverTheRussianBypassSays) {
  const Json document = documentWithXray(R"({"routing": {"rules": [
    {"type": "field", "ip": ["geoip:private"], "outboundTag": "direct"},
    {"type": "field", "ip": ["192.168.1.0/24", "10.0.0.0/8", "fe80::/10", "::1", "fc00::/7"],
     "outboundTag": "direct"},
    {"type": "field", "ip": ["127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12"], "port": "80",
     "outboundTag": "direct"},
    {"type": "field", "ip": ["geoip:private", "geoip:ru"], "outboundTag": "direct"},
    {"type": "field", "ip": ["172.32.0.0/16"], "outboundTag": "direct"},
    {"type": "field", "ip": ["10.0.0.0/8"], "domain": ["domain:lan.example"], "outboundTag": "direct"}
  ]}})");
  // Copy of the rules as written, so that kept rules can be compared for exact equality.
  const Json source = document["engines"]["xray"]["routing"]["rules"];
  const Json off = build(document, settings(false, false)).config["routing"]["rules"];
  // The three local-network rules, the local part of the mixed one and the final rule: local
  // ranges never hold a public name's addresses, so no guard for the tunnel-only names goes
  // ahead of them.
  ASSERT_EQ(off.size(), 5u) << off.dump();
  EXPECT_EQ(off[0], source[0]);
  EXPECT_EQ(off[1], source[1]);
  EXPECT_EQ(off[2], source[2]);
  // The mixed rule loses "geoip:ru" and keeps only "geoip:private", with its outboundTag
  // unchanged.
  EXPECT_EQ(off[3],
            Json::parse(R"({"type": "field", "ip": ["geoip:private"], "outboundTag": "direct"})"));
  const Json on = build(document, settings(true, false)).config["routing"]["rules"];
  // The count is 6 source rules + 1 guard + 1 final rule = 8.
  EXPECT_EQ(on.size(), 8u) << on.dump();  // every rule, the guard and the final rule
}

TEST(EngineConfigXrayRules,
     ARuleMixingLocalAndRussianDestinationsKeepsItsLocalPartWithTheBypassOff) {
  // Each case gives a rule and what remains of it once the Russian bypass is off.
  const struct {
    const char* rule;
    // With null, no rule to "direct" may remain at all.
    const char* withBypassOff;  // null: the rule goes
  } cases[] = {
      {R"({"type": "field", "ip": ["geoip:ru", "geoip:private"], "outboundTag": "direct"})",
       R"({"type": "field", "ip": ["geoip:private"], "outboundTag": "direct"})"},
      {R"({"type": "field", "ip": ["5.0.0.0/8", "192.168.0.0/16", "geoip:ru", "fe80::/10"],
           "port": "1-1024", "outboundTag": "direct"})",
       R"({"type": "field", "ip": ["192.168.0.0/16", "fe80::/10"], "port": "1-1024",
           "outboundTag": "direct"})"},
      {R"({"type": "field", "domain": ["geosite:category-ru", "domain:lan", "full:printer.local",
                                       "domain:yandex.ru", "geosite:private"], "outboundTag": "direct"})",
       R"({"type": "field", "domain": ["domain:lan", "full:printer.local", "geosite:private"],
           "outboundTag": "direct"})"},
      // xray ANDs a rule's matchers: a matcher left without entries would match everything.
      {R"({"type": "field", "ip": ["geoip:ru"], "domain": ["domain:lan"], "outboundTag": "direct"})",
       nullptr},
      {R"({"type": "field", "domain": ["keyword:lan", "lan", "regexp:\\.lan$", "geosite:category-ru"],
           "outboundTag": "direct"})",
       nullptr},
      {R"({"type": "field", "ip": ["geoip:private"], "protocol": ["bittorrent"], "domain": ["domain:ru"],
           "outboundTag": "direct"})",
       nullptr},
  };
  // Each case is built twice, once per switch position, over the same document.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    Json xray = Json::object();
    xray["routing"]["rules"] = Json::array({Json::parse(c.rule)});
    const Json document = documentWithXray(xray.dump().c_str());
    const Json on = build(document, settings(true, false)).config;
    // With the switch on, the rule appears unchanged somewhere in the list, not necessarily first,
    // because a guard may come ahead of it.
    EXPECT_NE(std::find(on["routing"]["rules"].begin(), on["routing"]["rules"].end(),
                        Json::parse(c.rule)),
              on["routing"]["rules"].end());
    const Json off = build(document, settings(false, false)).config;
    const Json& rules = off["routing"]["rules"];
    // Finds the first rule sending to "direct". The base document's only other rules are those the
    // build appends, so this finds the case's rule or what remains of it.
    const auto direct = std::find_if(rules.begin(), rules.end(), [](const Json& rule) {
      return rule.value("outboundTag", "") == "direct";
    });
    // The last three cases drop the whole rule. Removing the Russian entries would leave a matcher
    // with no entries, which adds no condition and so widens the rule; plain, keyword and regexp
    // entries are not kept as local either.
    if (c.withBypassOff == nullptr) {
      EXPECT_EQ(direct, rules.end()) << rules.dump();
    } else {
      ASSERT_NE(direct, rules.end()) << rules.dump();
      EXPECT_EQ(*direct, Json::parse(c.withBypassOff));
    }
    // Whatever was removed, the built configuration must break none of the promises the support
    // helper checks for the selected tag.
    EXPECT_EQ(test::xrayPromiseViolations(off, kSelected), std::vector<std::string>{});
  }
  // The printer on the local network stays reachable with the Russian bypass off.
  Json xray = Json::object();
  // Rebuilds the first case alone, whose reduced form keeps "geoip:private".
  xray["routing"]["rules"] = Json::array({Json::parse(cases[0].rule)});
  const Json off = build(documentWithXray(xray.dump().c_str()), settings(false, false)).config;
  test::XrayConnection printer;
  printer.ip = "192.168.1.10";
  printer.port = 631;
  EXPECT_EQ(test::XrayRuleEvaluator(off).route(printer).definite, "direct");
}

TEST(EngineConfigXrayRules, TheBypassRuleNamesTheDocumentsOwnFreedomOutbound) {
  struct Case {
    const char* outbounds;
    const char* expectedTag;
    bool added;
  };
  // Each case replaces all outbounds; expectedTag is the freedom tag the bypass rule must name,
  // and added says whether the build had to append one.
  const Case cases[] = {
      {R"([{"tag": "xhttp-nl-amsterdam-out", "protocol": "vless"},
           {"tag": "fragment-out", "protocol": "freedom",
            "settings": {"fragment": {"packets": "tlshello", "length": "100-200"}}}])",
       "fragment-out", false},
      // A redirecting or chained freedom outbound does not send traffic straight out.
      {R"([{"tag": "xhttp-nl-amsterdam-out", "protocol": "vless"},
           {"tag": "to-local", "protocol": "freedom", "settings": {"redirect": "127.0.0.1:5353"}},
           {"tag": "out", "protocol": "freedom"}])",
       "out", false},
      {R"([{"tag": "xhttp-nl-amsterdam-out", "protocol": "vless"},
           {"tag": "block", "protocol": "blackhole"}])",
       "direct", true},
      {R"([{"tag": "xhttp-nl-amsterdam-out", "protocol": "vless"},
           {"tag": "direct", "protocol": "blackhole"}])",
       "direct-2", true},
  };
  for (const Case& c : cases) {
    Json document = documentWithXray("{}");
    document["engines"]["xray"]["outbounds"] = Json::parse(c.outbounds);
    // Both switches are on so that the AI bypass rules exist to be inspected.
    const XrayBuildResult built = build(document, settings(true, true));
    const Json& rules = built.config["routing"]["rules"];
    const auto bypass = std::find_if(rules.begin(), rules.end(), [](const Json& rule) {
      // The bypass rule is identified by its first domain entry, which this test fixes for the AI
      // bypass rule.
      return rule.contains("domain") && rule["domain"][0] == "domain:chatgpt.com";
    });
    ASSERT_NE(bypass, rules.end()) << rules.dump();
    EXPECT_EQ((*bypass)["outboundTag"], c.expectedTag) << c.outbounds;
    const Json& outbounds = built.config["outbounds"];
    // The outbound count grows by one only when the build appended a freedom outbound; existing
    // outbounds are never removed here.
    EXPECT_EQ(outbounds.size(), Json::parse(c.outbounds).size() + (c.added ? 1 : 0));
    if (c.added) {
      // The appended outbound goes last and carries only a tag and the freedom protocol, with no
      // settings.
      EXPECT_EQ(outbounds.back(), Json({{"tag", c.expectedTag}, {"protocol", "freedom"}}));
      EXPECT_TRUE(hasLine(built, std::string("xhttp freedom outbound \"") + c.expectedTag +
                                     "\" added for the bypass rules"));
    }
  }
}

TEST(EngineConfigXrayRules, ListeningInboundsGoWithTheRulesThatNameThem) {
  // Every inbound that listens on a port is dropped, including the untagged "mixed" one, which has
  // no listen address, and "dns-in" on 127.0.0.1. Only "tun-in" stays.
  const Json document = documentWithXray(R"({
    "inbounds": [
      {"tag": "socks-in", "protocol": "socks", "listen": "0.0.0.0", "port": 10808},
      {"tag": "http-in", "protocol": "http", "listen": "0.0.0.0", "port": 10809},
      {"protocol": "mixed", "port": 2080},
      {"tag": "dns-in", "protocol": "dokodemo-door", "listen": "127.0.0.1", "port": 53},
      {"tag": "tun-in", "protocol": "tun"}],
    "routing": {"rules": [
      {"type": "field", "inboundTag": ["socks-in", "http-in"], "outboundTag": "proxy"},
      {"type": "field", "inboundTag": ["dns-in"], "port": 53, "outboundTag": "block"},
      {"type": "field", "inboundTag": ["socks-in", "tun-in"], "domain": ["geosite:google"],
       "outboundTag": "proxy"},
      {"type": "field", "inboundTag": "http-in", "domain": ["geosite:apple"], "outboundTag": "proxy"},
      {"type": "field", "inboundTag": ["dns-module"], "outboundTag": "proxy"}]}})");
  const XrayBuildResult built = build(document);
  EXPECT_EQ(built.config["inbounds"], Json::parse(R"([{"tag": "tun-in", "protocol": "tun"}])"));
  // Rules whose inboundTag names only dropped inbounds go. The socks/tun rule keeps just
  // ["tun-in"], and "dns-module" names no inbound in the document yet stays.
  EXPECT_EQ(built.config["routing"]["rules"], Json::parse(R"([
    {"type": "field", "inboundTag": ["tun-in"], "domain": ["geosite:google"], "outboundTag": "proxy"},
    {"type": "field", "inboundTag": ["dns-module"], "outboundTag": "proxy"},
    {"type": "field", "outboundTag": "xhttp-nl-amsterdam-out", "network": "tcp,udp"}])"));
  // The count is 3: the socks/http rule, the dns-in rule and the http-in rule written with a plain
  // string. The untagged inbound appears as "(untagged mixed)".
  EXPECT_TRUE(hasLine(built,
                      "xhttp listening inbounds dropped: socks-in, http-in, (untagged mixed), "
                      "dns-in (rules naming them: 3 removed)"));
}

// Each case breaks the build on its own with a tag or selector that finds nothing. failureText
// yields "(no failure)" when the build does not throw.
TEST(EngineConfigXrayRules, TheBuiltConfigurationNamesNoTagThatFindsNothing) {
  struct Case {
    const char* xray;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"routing": {"rules": [{"type": "field", "domain": ["geosite:x"], "outboundTag": "gone"}]}})",
       "Exception: Invalid patched config: routing rule outboundTag \"gone\" not found"},
      {R"({"routing": {"rules": [{"type": "field", "domain": ["geosite:x"], "balancerTag": "eu"}]}})",
       "Exception: Invalid patched config: routing rule balancerTag \"eu\" not found"},
      {R"({"routing": {"balancers": [{"tag": "eu", "selector": ["eu-", "de-"]}]}})",
       "Exception: Invalid patched config: balancer \"eu\" selector matches no outbound"},
      {R"({"routing": {"balancers": [{"tag": "eu", "selector": ["xhttp-"], "fallbackTag": "eu-1"}]}})",
       "Exception: Invalid patched config: balancer \"eu\" fallbackTag \"eu-1\" not found"},
      {R"({"observatory": {"subjectSelector": ["eu-"]}})",
       "Exception: Invalid patched config: observatory subjectSelector matches no outbound"},
      {R"({"burstObservatory": {"subjectSelector": ["eu-"]}})",
       "Exception: Invalid patched config: burstObservatory subjectSelector matches no outbound"},
      // Handlers the runtime makes itself, and selectors that pick something, pass.
      {R"({"api": {"tag": "api"}, "reverse": {"bridges": [{"tag": "bridge"}]},
           "observatory": {"subjectSelector": ["xhttp-", "eu-"]},
           "routing": {"balancers": [{"tag": "all", "selector": ["xhttp-"], "fallbackTag": "proxy"}],
                       "rules": [{"type": "field", "domain": ["geosite:x"], "outboundTag": "api"},
                                 {"type": "field", "domain": ["geosite:y"], "outboundTag": "bridge"},
                                 {"type": "field", "domain": ["geosite:z"], "balancerTag": "all"}]}})",
       "(no failure)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failureText([&] { build(documentWithXray(c.xray)); }), c.expected) << c.xray;
  }
}

// The selected outbound must carry a string protocol that is not freedom; the refusal names what
// was found.
TEST(EngineConfigXrayRules, ASelectedOutboundThatIsNoProxyIsRefused) {
  // The catalog offers no server for these outbounds either; an outbound without a protocol
  // (a mangled key, say) carries nothing through the tunnel.
  const struct {
    const char* outbound;
    const char* refusal;
  } cases[] = {
      {R"({"tag": "gb-out", "protocol": "freedom"})", "(protocol freedom)"},
      {R"({"tag": "gb-out", "protocogl": "vless"})", "(no protocol)"},
      {R"({"tag": "gb-out", "protocol": ["vless"]})", "(protocol [\"vless\"])"},
  };
  // The server list is replaced so that "gb-out" is the catalog's outbound for the only server,
  // and the build gets default inputs.
  for (const auto& c : cases) {
    Json document = documentWithXray("{}");
    document["engines"]["xray"]["outbounds"].push_back(Json::parse(c.outbound));
    document["available_servers"] =
        Json::parse(R"([{"id": "gb-london", "xhttp_outbound_tag": "gb-out"}])");
    EXPECT_EQ(failureText([&] { _buildXhttpRuntimeConfig(document, "gb-out", {}); }),
              std::string("Exception: Invalid XHTTP config: selected outbound \"gb-out\" is not a "
                          "proxy ") +
                  c.refusal)
        << c.outbound;
  }
}

TEST(EngineConfigXrayRules, ResolversLoseTheTunnelOnlyNamesAndAResolverInTheTunnelGoesFirst) {
  // The localhost resolver has no domains; the other two mix tunnel-only names with names they
  // keep.
  const Json document = documentWithXray(R"({"dns": {"servers": [
    "localhost",
    {"address": "77.88.8.8", "domains": ["domain:t.me", "keyword:telegram", "full:Telegram.org"]},
    {"address": "8.8.8.8", "domains": ["geosite:category-ru", ".telesco.pe"]}]}})");
  const XrayBuildResult built = build(document);
  EXPECT_EQ(built.config["dns"]["servers"], Json::parse(R"([
    {"address": "https://1.1.1.1/dns-query",
     "domains": ["domain:telegram.org", "domain:t.me", "domain:telegram.me", "domain:telegra.ph",
                 "domain:telesco.pe", "keyword:telegram", "keyword:tdesktop"],
     "skipFallback": true, "queryStrategy": "UseIPv4"},
    "localhost",
    {"address": "8.8.8.8", "domains": ["geosite:category-ru"]}])"));
  EXPECT_TRUE(hasLine(built, "xhttp resolver domains routed via VPN: 4 removed"));
  EXPECT_TRUE(hasLine(built,
                      "xhttp tunnel-only names resolved via VPN ahead of the "
                      "subscription's resolvers"));
}

TEST(EngineConfigXrayRules, NoResolverOutsideTheTunnelTakesATunnelOnlyLookupWhenTheFirstFails) {
  // xray sends a lookup to every resolver whose names cover it and then, unless told otherwise,
  // to every resolver that does not skip the fallback, until one answers.
  const char* kVpnResolver = R"({"address": "https://1.1.1.1/dns-query",
     "domains": ["domain:telegram.org", "domain:t.me", "domain:telegram.me", "domain:telegra.ph",
                 "domain:telesco.pe", "keyword:telegram", "keyword:tdesktop"],
     "skipFallback": true, "queryStrategy": "UseIPv4"})";
  // Each case gives a dns section and, for the build with the Russian bypass on, the exact dns
  // section expected.
  const struct {
    const char* name;
    const char* dns;
    std::string built;  // the built "dns" section
  } cases[] = {
      {"the system resolver behind a resolver in the tunnel",
       R"({"servers": ["https://1.1.1.1/dns-query", "localhost"]})",
       std::string(R"({"servers": [)") + kVpnResolver +
           R"(, "https://1.1.1.1/dns-query", "localhost"], "disableFallbackIfMatch": true})"},
      {"names that may cover the messenger on the system resolver",
       R"({"servers": ["1.1.1.1", {"address": "localhost", "domains": ["keyword:gram",
           "domain:org", "full:web.telegram.org", "geosite:telegram", "regexp:^t\\.", "gram",
           "domain:yandex.ru", "full:telegram-cdn.example", "domain:lan"]}]})",
       std::string(R"({"servers": [)") + kVpnResolver +
           R"(, "1.1.1.1", {"address": "localhost", "domains": ["domain:yandex.ru", "domain:lan"]}],
           "disableFallbackIfMatch": true})"},
      {"a resolver outside the tunnel that skips the fallback",
       R"({"servers": ["1.1.1.1", {"address": "77.88.8.8", "domains": ["domain:ru"],
                                    "skipFallback": true}]})",
       std::string(R"({"servers": [)") + kVpnResolver +
           R"(, "1.1.1.1", {"address": "77.88.8.8", "domains": ["domain:ru"],
                            "skipFallback": true}]})"},
      {"a document that turned the fallback off itself",
       R"({"servers": ["1.1.1.1", "localhost"], "disableFallback": true})",
       std::string(R"({"servers": [)") + kVpnResolver +
           R"(, "1.1.1.1", "localhost"], "disableFallback": true})"},
      {"every resolver skips the fallback: the first answers the names no resolver claims",
       R"({"servers": [{"address": "77.88.8.8", "skipFallback": true}]})",
       std::string(R"({"servers": [)") + kVpnResolver +
           R"(, {"address": "77.88.8.8", "skipFallback": true}]})"},
      {"only resolvers in the tunnel", R"({"servers": ["1.1.1.1", "8.8.8.8"]})",
       R"({"servers": ["1.1.1.1", "8.8.8.8"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json document = documentWithXray("{}");
    document["engines"]["xray"]["dns"] = Json::parse(c.dns);
    document["engines"]["xray"]["routing"] = Json::parse(
        R"({"rules": [{"type": "field", "ip": ["77.88.8.8"], "outboundTag": "direct"}]})");
    // Only the build with the switch on is compared with the expected section; the build with it
    // off must still break no promise.
    for (const bool ruBypass : {true, false}) {
      const XrayBuildResult built = build(document, settings(ruBypass, false));
      if (ruBypass) {
        EXPECT_EQ(built.config["dns"], Json::parse(c.built));
      }
      EXPECT_EQ(test::xrayPromiseViolations(built.config, kSelected), std::vector<std::string>{});
    }
  }
}

// The resolver object of `config` whose "address" is `address`, or null.
Json resolverAt(const Json& config, const std::string& address) {
  // Only object entries carry an address key, so plain string resolvers such as "localhost" are
  // skipped; the first match wins.
  for (const Json& server : config["dns"]["servers"]) {
    if (server.is_object() && server.value("address", "") == address) return server;
  }
  // Returns JSON null, so comparing with nullptr checks that no such resolver remains.
  return nullptr;
}

TEST(EngineConfigXrayRules,
     RussianBypassOffLeavesResolversOutsideTheTunnelOnlyLocalAndBypassNames) {
  const Json document = documentWithXray(R"({
    "outbounds": [{"tag": "xhttp-nl-amsterdam-out", "protocol": "vless"},
                  {"tag": "direct", "protocol": "freedom"}, {"tag": "bypass", "protocol": "freedom"}],
    "dns": {"servers": [
      "1.1.1.1",
      {"address": "localhost", "domains": ["geosite:category-ru", "domain:yandex.ru", "domain:lan",
        "full:printer.local", "geosite:private", "domain:10.in-addr.arpa",
        "domain:20.172.in-addr.arpa", "lan", "keyword:local"]},
      {"address": "77.88.8.8", "domains": ["domain:ru"]},
      {"address": "8.8.8.8", "domains": ["domain:vk.com"]},
      {"address": "tcp+local://9.9.9.9:53", "domains": ["domain:mail.ru"]}]},
    "routing": {"rules": [
      {"type": "field", "ip": ["77.88.8.8"], "outboundTag": "direct"},
      {"type": "field", "ip": ["8.8.8.8"], "outboundTag": "bypass"}]}})");

  // With both switches off, resolvers outside the tunnel keep only local names; a resolver left
  // with none is removed.
  const XrayBuildResult off = build(document, settings(false, false));
  // Localhost loses "geosite:category-ru", "domain:yandex.ru", plain "lan" and "keyword:local",
  // keeping 5 of 9 names.
  EXPECT_EQ(resolverAt(off.config, "localhost")["domains"], Json::parse(R"([
    "domain:lan", "full:printer.local", "geosite:private", "domain:10.in-addr.arpa",
    "domain:20.172.in-addr.arpa"])"));
  // Its direct route went with the Russian bypass: this resolver is now reached through the tunnel.
  EXPECT_EQ(resolverAt(off.config, "77.88.8.8")["domains"], Json::parse(R"(["domain:ru"])"));
  EXPECT_EQ(resolverAt(off.config, "8.8.8.8"), nullptr);
  EXPECT_EQ(resolverAt(off.config, "tcp+local://9.9.9.9:53"), nullptr);
  EXPECT_TRUE(hasLine(off, "xhttp ruBypass=false — resolver domains outside the tunnel: 6 removed"))
      << Json(off.logLines).dump();

  // The Extended Bypass names keep resolving where the document resolves them.
  const XrayBuildResult offWithBypass = build(document, settings(false, true));
  Json presets = Json::array();
  for (const auto domain : kBuiltInBypassDomains)
    presets.push_back("domain:" + std::string(domain));
  EXPECT_EQ(resolverAt(offWithBypass.config, "8.8.8.8")["domains"], presets);

  const XrayBuildResult on = build(document, settings(true, false));
  // Localhost drops "geosite:category-ru", plain "lan" and "keyword:local" but keeps
  // "domain:yandex.ru" and the local names.
  EXPECT_EQ(resolverAt(on.config, "8.8.8.8")["domains"], Json::parse(R"(["domain:vk.com"])"));
  // With the switch on a resolver outside the tunnel keeps its names, except those that may
  // claim a tunnel-only name: a named list (other than the local names), a plain or keyword
  // entry (each matches names under the tunnel-only domains too).
  EXPECT_EQ(resolverAt(on.config, "localhost")["domains"], Json::parse(R"([
    "domain:yandex.ru", "domain:lan", "full:printer.local", "geosite:private",
    "domain:10.in-addr.arpa", "domain:20.172.in-addr.arpa"])"));
}

}  // namespace
}  // namespace kivo::engine_config
