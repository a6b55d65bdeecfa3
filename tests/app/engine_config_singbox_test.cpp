// The sing-box patch of the "direct" method, driven by small documents and their expected output.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/state/engine_config/config_checks.h"
#include "app/state/engine_config/domain_rules.h"
#include "app/state/engine_config/singbox_config.h"
#include "engine/errors.h"

namespace kivo::engine_config {
namespace {

// The path is built from KIVO_TEST_SUPPORT_DIR, so the tests depend on the build defining that
// directory.
Json fixture(const std::string& name) {
  std::ifstream in(std::string(KIVO_TEST_SUPPORT_DIR) + "/fixtures/engine_config/" + name);
  return Json::parse(in);
}

// Returns "(no failure)" when the action does not throw, so a case that should fail shows a
// readable mismatch instead of passing silently. Only std::exception and its subclasses are
// caught; anything else propagates out of the test.
std::string failureText(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    // errorText supplies the "Exception: " prefix the expected texts below carry.
    return errorText(error).toStdString();
  }
  return "(no failure)";
}

// Small enough to read at a glance; each case changes it with a JSON merge patch.
Json baseDocument() {
  // There is one tun inbound, a "select" selector over two vless nodes and "auto", a "direct"
  // outbound and the single resolver "proxy-dns". There is no route.final and no "direct-dns"
  // server, which several tests add or rely on being absent.
  return Json::parse(R"({
    "inbounds": [{"type": "tun", "tag": "tun-in"}],
    "outbounds": [
      {"type": "selector", "tag": "select", "outbounds": ["auto", "nl-amsterdam", "de-frankfurt"]},
      {"type": "vless", "tag": "nl-amsterdam"},
      {"type": "vless", "tag": "de-frankfurt"},
      {"type": "direct", "tag": "direct"}
    ],
    "route": {"rules": []},
    "dns": {"servers": [{"tag": "proxy-dns", "type": "udp", "server": "1.1.1.1"}], "rules": []}
  })");
}

// Under a JSON merge patch, objects merge key by key, arrays replace the whole array, and null
// deletes the key. So {"inbounds": null} removes the inbounds, and {"outbounds": [...]} replaces
// the entire outbound list.
Json patched(const char* mergePatch) {
  Json document = baseDocument();
  document.merge_patch(Json::parse(mergePatch));
  return document;
}

// Starts from a default-constructed RoutingInputs, so each case changes only the switches its
// lambda sets.
RoutingInputs routing(std::function<void(RoutingInputs&)> change) {
  RoutingInputs inputs;
  change(inputs);
  return inputs;
}

// The document's own route rules: those after the rules the patch puts first (the hijack, the
// rule for the tunnel-only names, the bypass rule and the reject rule, which comes last of them).
Json subscriptionRules(const Json& config) {
  const auto& rules = config["route"]["rules"];
  // The reject rule is the last of the rules the patch puts first, so everything after the first
  // rule the predicate accepts belongs to the document.
  const auto reject = std::find_if(rules.begin(), rules.end(), _isLocalDnsTlsRejectRule);
  return Json(Json::array_t(reject + 1, rules.end()));
}

// The first rule of `rules` whose `key` is `value`.
const Json& ruleWith(const Json& rules, const char* key, const char* value) {
  for (const Json& rule : rules) {
    if (rule.value(key, "") == value) return rule;
  }
  // A shared empty object stands in for "no such rule", so callers that index into it read missing
  // fields instead of getting a null reference.
  static const Json none = Json::object();
  return none;
}

// The patch adds its members after the document's own, which keep their order and values; a
// document handed over as a named value is left as it was.
TEST(EngineConfigSingbox, KeepsTheDocumentsMembersInOrderAndLeavesTheCallersCopy) {
  // The unknown member mixes an integer, a float and a string. The exact dump below then shows
  // that 2.0 keeps its float form.
  Json document = patched(R"({"custom": {"kept": [1, 2.0, "three"]}})");
  const Json before = document;
  // The document is passed as a named value. The next check proves the patch worked on its own
  // copy.
  const SingboxPatchResult result = _applySettings(document, RoutingInputs{});
  EXPECT_EQ(document, before);
  std::vector<std::string> keys;
  for (const auto& [key, value] : result.config.items()) keys.push_back(key);
  // This order holds only because the Json type keeps members in insertion order. The document's
  // five come first, then "log" and "experimental", which the patch adds.
  EXPECT_EQ(keys, (std::vector<std::string>{"inbounds", "outbounds", "route", "dns", "custom",
                                            "log", "experimental"}));
  EXPECT_EQ(result.config["custom"].dump(), R"({"kept":[1,2.0,"three"]})");
  // For this document the patch neither adds nor drops an outbound.
  EXPECT_EQ(result.config["outbounds"].size(), before["outbounds"].size());
}

TEST(EngineConfigSingbox, MinimalDocumentWithDefaultSettingsMatchesGolden) {
  const Json source = fixture("direct_minimal.json");
  const Json before = source;
  const auto result = _applySettings(source, RoutingInputs{});
  // The indented dumps are compared as text, so a mismatch prints a readable diff against the
  // golden file.
  EXPECT_EQ(result.config.dump(2), fixture("direct_minimal.golden.json").dump(2));
  EXPECT_EQ(source, before);
  EXPECT_EQ(result.selectorTag, "select");
  // With default inputs the selection is "nl-amsterdam". fallbackServerId being empty shows it was
  // kept, not replaced.
  EXPECT_EQ(result.selectedServerId, "nl-amsterdam");
  EXPECT_FALSE(result.fallbackServerId.has_value());
  // The lines must match exactly and in this order, so adding, rewording or reordering a patch
  // step changes this list.
  EXPECT_EQ(result.logLines, (std::vector<std::string>{
                                 "applying settings — logLevel=warn",
                                 "inbound[tun]: killSwitch=false stack=gvisor mtu=1400",
                                 "vless[nl-amsterdam] flow set to xtls-rprx-vision",
                                 "direct[direct] domain_strategy set to prefer_ipv4",
                                 "ruBypass=true — route rules: 0 removed",
                                 "adBlock=true — route rules: 0 removed",
                                 "proxy-dns upgraded from https://dns.google to udp://1.1.1.1",
                                 "tunnel-only names routed through select",
                                 "tunnel-only names resolved by proxy-dns",
                             }));
  // The patched document passes the checker as it is.
  EXPECT_NO_THROW(_validatePatchedConfig(result.config, result.selectorTag));
}

TEST(EngineConfigSingbox, PatchingTwiceEqualsPatchingOnce) {
  // Each entry is patched twice below, covering the default switches, all switches off, logging
  // and kill switch, messy bypass lists, a selection that no longer exists and a selector tag that
  // no longer exists.
  const RoutingInputs settings[] = {
      RoutingInputs{},
      routing([](auto& in) { in.ruBypass = in.aiBypass = in.adBlock = false; }),
      routing([](auto& in) { in.debugLogging = in.killSwitch = true; }),
      routing([](auto& in) {
        // The list holds a URL with a path and capitals, a tunnel-only name and text that is no
        // domain, so the result depends on normalisation being stable.
        in.bypassDomains = {"https://Corp.Example/x", "telegram.org", "bad entry"};
        in.remoteAiBypassDomains = {"corp.example"};
      }),
      routing([](auto& in) {
        in.ruBypass = false;
        in.bypassDomains = {"t.me", "intranet.example"};
      }),
      routing([](auto& in) { in.selectedServerId = "us-gone"; }),
      routing([](auto& in) { in.selectorTag = "nothing"; }),
  };
  // Without "route" and "dns.rules" the first pass must create both lists. The second pass must
  // then find them exactly as it left them.
  Json bare = fixture("direct_minimal.json");
  bare.erase("route");
  bare["dns"].erase("rules");
  for (const Json& source : {fixture("direct_minimal.json"), bare}) {
    const char* name = source.contains("route") ? "fixture" : "fixture without route and dns rules";
    for (std::size_t i = 0; i < std::size(settings); ++i) {
      const auto once = _applySettings(source, settings[i]);
      // The first result is fed back with the same inputs. For "us-gone" both passes must settle
      // on the same fallback, since the input still names the missing server.
      const auto twice = _applySettings(once.config, settings[i]);
      EXPECT_EQ(twice.config.dump(2), once.config.dump(2)) << name << ", settings #" << i;
      EXPECT_EQ(twice.selectedServerId, once.selectedServerId) << name << ", settings #" << i;
      // Every first result must also pass the checker of patched configurations.
      EXPECT_NO_THROW(_validatePatchedConfig(once.config, once.selectorTag))
          << name << ", settings #" << i;
    }
  }
}

// Each merge patch breaks one requirement. The patch must throw with exactly this text and leave
// the caller's document untouched even when it fails.
TEST(EngineConfigSingbox, SubscriptionErrorsAndTheirTexts) {
  struct Case {
    const char* mergePatch;
    RoutingInputs inputs;
    const char* expected;
  };
  // In the socks and http case both inbounds are unsupported, but only "socks", the first of them,
  // is named. A server without a tag or with an empty tag does not count, and with ad blocking off
  // the rcode resolver is removed, so no server is left. A selector whose only member is "auto"
  // has no concrete member.
  const Case cases[] = {
      {R"({"inbounds": null})", {}, "Exception: Invalid subscription config: missing inbounds"},
      {R"({"inbounds": []})", {}, "Exception: Invalid subscription config: missing inbounds"},
      {R"({"inbounds": [{"type": "tun"}, {"type": "socks"}, {"type": "http"}]})",
       {},
       "Exception: Invalid subscription config: unsupported local proxy inbound \"socks\""},
      {R"({"inbounds": [{"type": "mixed", "listen_port": 2080}]})",
       {},
       "Exception: Invalid subscription config: unsupported local proxy inbound \"mixed\""},
      {R"({"outbounds": []})", {}, "Exception: Invalid subscription config: missing outbounds"},
      {R"({"dns": null})", {}, "Exception: Invalid subscription config: missing dns"},
      {R"({"dns": {"servers": [{"type": "udp", "server": "9.9.9.9"}, {"tag": ""}]}})",
       {},
       "Exception: Invalid subscription config: no DNS servers available"},
      {R"({"dns": {"servers": [{"tag": "block-dns", "address": "rcode://success"}]}})",
       routing([](auto& in) { in.adBlock = false; }),
       "Exception: Invalid subscription config: no DNS servers available"},
      {R"({"outbounds": [{"type": "selector", "tag": "proxy", "outbounds": ["auto"]}]})",
       {},
       "Exception: Invalid subscription config: selector proxy has no concrete outbounds"},
  };
  for (const auto& c : cases) {
    const Json document = patched(c.mergePatch);
    const Json before = document;
    EXPECT_EQ(failureText([&] { _applySettings(document, c.inputs); }), c.expected) << c.mergePatch;
    EXPECT_EQ(document, before) << c.mergePatch;
  }
}

TEST(EngineConfigSingbox, ContainerOfTheWrongTypeIsATypeError) {
  for (const char* mergePatch : {R"({"inbounds": {"type": "tun"}})", R"({"route": {"rules": {}}})",
                                 R"({"dns": {"servers": "1.1.1.1"}})", R"({"dns": "1.1.1.1"})"}) {
    // A container of the wrong JSON type surfaces as the Json library's type_error, not as a
    // subscription error text.
    EXPECT_THROW(_applySettings(patched(mergePatch), {}), Json::type_error) << mergePatch;
  }
}

TEST(EngineConfigSingbox, TunInboundAndRealityFlowTable) {
  struct Case {
    const char* mergePatch;
    const char* path;  // JSON pointer into the result
    const char* expected;
  };
  // In order: an IPv6 address is appended only when the address list has no IPv6 entry, and a
  // string address stays as written. The tun fields (stack, mtu, strict_route) are overwritten,
  // and the sniff and auto_route settings are added.
  const Case cases[] = {
      {R"({"inbounds": [{"type": "tun", "address": ["172.19.0.1/30"]}]})", "/inbounds/0/address",
       R"(["172.19.0.1/30", "fd00::1/64"])"},
      {R"({"inbounds": [{"type": "tun", "address": ["172.19.0.1/30", "fdfe::1/126"]}]})",
       "/inbounds/0/address", R"(["172.19.0.1/30", "fdfe::1/126"])"},
      {R"({"inbounds": [{"type": "tun", "address": "172.19.0.1/30"}]})", "/inbounds/0/address",
       R"("172.19.0.1/30")"},
      {R"({"inbounds": [{"type": "tun", "stack": "system", "mtu": 9000, "strict_route": true}]})",
       "/inbounds/0",
       R"({"type": "tun", "stack": "gvisor", "mtu": 1400, "strict_route": false, "sniff": true,
           "sniff_override_destination": true, "auto_route": true})"},
      // Vision only for Reality over the raw transport, and never against an explicit empty flow.
      {R"({"outbounds": [{"type": "vless", "tag": "a", "tls": {"reality": {"enabled": true}}}]})",
       "/outbounds/0/flow", R"("xtls-rprx-vision")"},
      {R"({"outbounds": [{"type": "vless", "tag": "a", "flow": "",
                          "tls": {"reality": {"enabled": true}}}]})",
       "/outbounds/0/flow", R"("")"},
      {R"({"outbounds": [{"type": "vless", "tag": "a", "transport": {"type": "grpc"},
                          "tls": {"reality": {"enabled": true}}}]})",
       "/outbounds/0", R"({"type": "vless", "tag": "a", "transport": {"type": "grpc"},
                           "tls": {"reality": {"enabled": true}}})"},
      {R"({"outbounds": [{"type": "vless", "tag": "a", "transport": {"type": "raw"}, "flow": "x",
                          "tls": {"reality": {"enabled": true}}}]})",
       "/outbounds/0/flow", R"("xtls-rprx-vision")"},
      {R"({"outbounds": [{"type": "vless", "tag": "a", "tls": {"reality": {"enabled": false}}}]})",
       "/outbounds/0", R"({"type": "vless", "tag": "a", "tls": {"reality": {"enabled": false}}})"},
  };
  for (const auto& c : cases) {
    // Every case runs with default inputs.
    const auto result = _applySettings(patched(c.mergePatch), {});
    EXPECT_EQ(result.config.at(Json::json_pointer(c.path)), Json::parse(c.expected))
        << c.mergePatch;
  }
}

TEST(EngineConfigSingbox, RussianBypassOffRemovesRussianRulesButNotBypassRules) {
  const Json document = patched(R"({
    "route": {
      "rules": [
        {"rule_set": ["geoip-ru", "geosite-ads"], "outbound": "direct"},
        {"rule_set": "geosite-category-ru", "outbound": "direct"},
        {"domain_keyword": ["yandex"], "outbound": "direct"},
        {"ip_cidr": ["10.0.0.0/8"], "outbound": "direct"},
        {"domain_suffix": ["ru"], "outbound": "select"}
      ],
      "rule_set": [
        {"tag": "geoip-ru", "type": "local"},
        {"tag": "geosite-category-ru", "type": "local"},
        {"tag": "geosite-ads", "type": "local"}
      ]
    },
    "dns": {
      "servers": [{"tag": "proxy-dns", "type": "udp", "server": "1.1.1.1"},
                  {"tag": "direct-dns", "type": "udp", "server": "77.88.8.8", "detour": "direct"}],
      "rules": [
        {"domain_suffix": ["openai.com"], "server": "direct-dns"},
        {"rule_set": "geosite-category-ru", "server": "direct-dns"},
        {"domain_suffix": ["yandex.ru"], "server": "direct-dns"},
        {"domain_suffix": ["example.org"], "server": "proxy-dns"}
      ]
    }
  })");
  const auto result = _applySettings(document, routing([](auto& in) { in.ruBypass = false; }));
  const auto& rules = result.config["route"]["rules"];
  // Four rules come from the patch (the hijack, the tunnel-only rule, the bypass rule and the
  // reject rule) and two from the document. The rules using geoip-ru, geosite-category-ru or the
  // "yandex" keyword are removed whole, even the one that also named geosite-ads.
  ASSERT_EQ(rules.size(), 6u);
  // The hijack, the rule for the tunnel-only names, then the bypass rule, put back in its place.
  EXPECT_TRUE(_isAiBypassRule(rules[2], "outbound", "direct", {}));
  // The ip_cidr rule and the ".ru" rule to "select" stay: the first names no Russian matcher, and
  // the second does not go to "direct".
  EXPECT_EQ(subscriptionRules(result.config), Json::parse(R"([
    {"ip_cidr": ["10.0.0.0/8"], "outbound": "direct"},
    {"domain_suffix": ["ru"], "outbound": "select"}
  ])"));
  // Only the Russian rule sets leave rule_set. geosite-ads stays although the only rule naming it
  // is gone.
  EXPECT_EQ(result.config["route"]["rule_set"],
            Json::parse(R"([{"tag": "geosite-ads", "type": "local"}])"));
  const auto& dnsRules = result.config["dns"]["rules"];
  // Of the document's DNS rules only the one to "proxy-dns" survives. The patch's tunnel-only rule
  // and the AI bypass rule come before it.
  ASSERT_EQ(dnsRules.size(), 3u);
  EXPECT_EQ(dnsRules[0]["server"], "proxy-dns");  // the tunnel-only names
  EXPECT_TRUE(_isAiBypassRule(dnsRules[1], "server", "direct-dns", {}));
  EXPECT_EQ(dnsRules[2],
            Json::parse(R"({"domain_suffix": ["example.org"], "server": "proxy-dns"})"));
}

TEST(EngineConfigSingbox, RussianBypassOffKeepsTheLocalPartOfARuleThatMixesItWithRussianOnes) {
  const struct {
    const char* rule;
    const char* withBypassOff;  // null: the rule goes
  } routeCases[] = {
      {R"({"rule_set": ["geoip-ru"], "ip_is_private": true, "outbound": "direct"})",
       R"({"ip_is_private": true, "outbound": "direct"})"},
      {R"({"rule_set": "geoip-ru", "ip_cidr": ["5.0.0.0/8", "192.168.0.0/16", "fc00::/7"],
           "port": [80, 631], "outbound": "direct"})",
       R"({"ip_cidr": ["192.168.0.0/16", "fc00::/7"], "port": [80, 631], "outbound": "direct"})"},
      {R"({"domain_suffix": ["ru", "local", ".home.arpa"], "domain_keyword": ["yandex"],
           "outbound": "direct"})",
       R"({"domain_suffix": ["local", ".home.arpa"], "outbound": "direct"})"},
      // Another rule set may hold anything; so may a keyword or an expression.
      {R"({"rule_set": ["geoip-ru", "geoip-lan"], "ip_is_private": true, "outbound": "direct"})",
       nullptr},
      {R"({"domain_keyword": ["lan"], "domain_regex": ["\\.local$"], "outbound": "direct"})",
       nullptr},
      {R"({"rule_set": "geoip-ru", "ip_is_private": true, "invert": true, "outbound": "direct"})",
       nullptr},
  };
  for (const auto& c : routeCases) {
    SCOPED_TRACE(c.rule);
    Json patch = Json::object();
    patch["route"]["rules"] = Json::array({Json::parse(c.rule)});
    // The patch is built as an object and dumped so the one rule replaces the document's whole
    // rule list.
    const Json document = patched(patch.dump().c_str());
    // First, with the Russian bypass on, the rule must come through verbatim as the document's
    // first rule. The AI bypass is off here so its rule does not shift the positions.
    EXPECT_EQ(subscriptionRules(
                  _applySettings(document, routing([](auto& in) { in.aiBypass = false; })).config)
                  .front(),
              Json::parse(c.rule));
    const Json off = subscriptionRules(
        _applySettings(document, routing([](auto& in) { in.ruBypass = in.aiBypass = false; }))
            .config);
    // Null means nothing local could be kept safely, so the whole rule goes. This covers an
    // unknown rule set beside geoip-ru, keyword or expression matchers, and an inverted rule.
    if (c.withBypassOff == nullptr) {
      EXPECT_EQ(off, Json::array());
    } else {
      EXPECT_EQ(off, Json::array({Json::parse(c.withBypassOff)}));
    }
  }
  // The same for the rules that send names to the direct resolver.
  const Json document = patched(R"({"dns": {
    "servers": [{"tag": "proxy-dns", "type": "udp", "server": "1.1.1.1"},
                {"tag": "direct-dns", "type": "udp", "server": "192.168.1.1", "detour": "direct"}],
    "rules": [{"domain_suffix": ["yandex.ru", "lan", "printer.local"], "domain_keyword": ["vk"],
               "server": "direct-dns"},
              {"domain_suffix": ["ru"], "domain": ["router.lan"], "server": "direct-dns"},
              {"rule_set": "geosite-category-ru", "domain_suffix": ["lan"], "server": "direct-dns"}]}})");
  const Json dnsRules =
      _applySettings(document, routing([](auto& in) { in.ruBypass = in.aiBypass = false; }))
          .config["dns"]["rules"];
  // The first DNS rule is the patch's tunnel-only rule and is skipped. The third case shows a
  // rule-set rule keeps its "lan" suffix once the rule set is taken out.
  EXPECT_EQ(Json(Json::array_t(dnsRules.begin() + 1, dnsRules.end())), Json::parse(R"([
    {"domain_suffix": ["lan", "printer.local"], "server": "direct-dns"},
    {"domain": ["router.lan"], "server": "direct-dns"},
    {"domain_suffix": ["lan"], "server": "direct-dns"}])"))
      << dnsRules.dump();
}

TEST(EngineConfigSingbox, AdBlockingOffRemovesAdRulesAndTheBlockingResolver) {
  const Json document = patched(R"({
    "route": {"rules": [{"rule_set": ["geosite-ads"], "outbound": "block"}],
              "rule_set": [{"tag": "geosite-ads", "type": "local"}]},
    "dns": {"servers": [{"tag": "proxy-dns", "type": "udp", "server": "1.1.1.1"},
                        {"tag": "block-dns", "address": "rcode://success"}],
            "rules": [{"rule_set": "geosite-ads", "server": "block-dns"}]}
  })");
  // With all three switches off, the ad rule, the whole rule_set member, the blocking resolver and
  // its DNS rule all disappear.
  const auto off = _applySettings(
      document, routing([](auto& in) { in.adBlock = in.aiBypass = in.ruBypass = false; }));
  EXPECT_EQ(subscriptionRules(off.config), Json::array());
  EXPECT_FALSE(off.config["route"].contains("rule_set"));
  EXPECT_EQ(off.config["dns"]["servers"].size(), 1u);
  EXPECT_EQ(off.config["dns"]["rules"], Json::array());

  // With ad blocking on, the same document keeps the resolver at index 1 and the ad rule set.
  const auto on = _applySettings(document, routing([](auto& in) { in.aiBypass = false; }));
  EXPECT_EQ(on.config["dns"]["servers"][1]["tag"], "block-dns");
  EXPECT_EQ(on.config["route"]["rule_set"][0]["tag"], "geosite-ads");
}

TEST(EngineConfigSingbox, TunnelOnlyDomainLeavesDirectRulesButIpRangesStay) {
  const Json document = patched(R"({
    "route": {"rules": [
      {"domain_suffix": ["telegram.org"], "outbound": "direct"},
      {"domain_suffix": ["telegram.org"], "ip_cidr": ["91.108.4.0/22"], "outbound": "direct"}
    ]},
    "dns": {"rules": [{"domain_suffix": ["t.me"], "server": "direct-dns"}]}
  })");
  // The first rule matches only telegram.org and goes whole. The second loses its domain matcher
  // but keeps its address range.
  const auto result = _applySettings(document, routing([](auto& in) { in.aiBypass = false; }));
  // The geoip-ru rule after it is added by the Russian bypass, which stays on by default.
  EXPECT_EQ(subscriptionRules(result.config),
            Json::parse(R"([{"ip_cidr": ["91.108.4.0/22"], "outbound": "direct"},
                            {"rule_set": "geoip-ru", "outbound": "direct"}])"));
  // The t.me rule goes although the document has no "direct-dns" server, because it sends a
  // tunnel-only name around the tunnel.
  EXPECT_EQ(result.config["dns"]["rules"], Json::array());
  const auto& log = result.logLines;
  // The counts are per section: two route rules matched, one DNS rule.
  EXPECT_NE(
      std::find(log.begin(), log.end(), "route direct bypass domains routed via VPN: 2 removed"),
      log.end());
  EXPECT_NE(
      std::find(log.begin(), log.end(), "direct-dns bypass domains routed via VPN: 1 removed"),
      log.end());
}

TEST(EngineConfigSingbox, ExtendedBypassRuleCarriesUserDomainsFirst) {
  const Json document = patched(R"({"dns": {"servers": [
    {"tag": "proxy-dns", "type": "udp", "server": "1.1.1.1"},
    {"tag": "direct-dns", "type": "udp", "server": "77.88.8.8", "detour": "direct"}]}})");
  // These become "intranet.example": the URL is reduced to its lower-cased host, the invalid entry
  // is dropped, and the tunnel-only telegram.org is removed.
  const auto result = _applySettings(
      document, routing([](auto& in) {
        in.bypassDomains = {"HTTPS://Intranet.Example/Login", "not a domain", "telegram.org"};
      }));
  const Json& bypass = ruleWith(result.config["route"]["rules"], "outbound", "direct");
  // The tunnel-only name the user typed is taken out again: it must ride the tunnel.
  std::vector<std::string> expected = {"intranet.example"};
  expected.insert(expected.end(), kBuiltInBypassDomains.begin(), kBuiltInBypassDomains.end());
  // The route and DNS bypass rules carry the same list, with the user's names before the built-in
  // ones.
  EXPECT_EQ(bypass["domain_suffix"], Json(expected));
  EXPECT_EQ(ruleWith(result.config["dns"]["rules"], "server", "direct-dns")["domain_suffix"],
            Json(expected));
}

// The bypass rules send names around the tunnel through the "direct" outbound and the
// "direct-dns" resolver. A document without them gets no such rule (a rule naming a missing tag
// would make the checker refuse the whole configuration); the patch says what it left out.
TEST(EngineConfigSingbox, BypassRulesOnlyWhereTheirTargetsExist) {
  struct Case {
    const char* name;
    bool directOutbound;
    bool directDns;
    std::vector<std::string> skipped;  // log lines
  };
  const std::string noDirect = "no \"direct\" outbound";
  const Case cases[] = {
      {"both", true, true, {}},
      {"no direct-dns resolver",
       true,
       false,
       {"Extended Bypass DNS rule skipped: no \"direct-dns\" server"}},
      {"no direct outbound",
       false,
       true,
       {"Russian bypass skipped: " + noDirect, "Extended Bypass route rule skipped: " + noDirect}},
      {"neither",
       false,
       false,
       {"Russian bypass skipped: " + noDirect, "Extended Bypass route rule skipped: " + noDirect,
        "Extended Bypass DNS rule skipped: no \"direct-dns\" server"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json document = baseDocument();
    // "auto" is taken out of the selector. No outbound is tagged "auto" in the base document, and
    // each case must pass the checker below.
    document["outbounds"][0]["outbounds"] = Json::parse(R"(["nl-amsterdam", "de-frankfurt"])");
    // Index 3 of the base outbounds is the "direct" outbound.
    if (!c.directOutbound) document["outbounds"].erase(3);
    if (c.directDns) {
      document["dns"]["servers"].push_back(
          Json::parse(R"({"tag": "direct-dns", "type": "udp", "server": "77.88.8.8",
                          "detour": "direct"})"));
    }
    const auto result = _applySettings(document, RoutingInputs{});
    const Json& rules = result.config["route"]["rules"];
    const auto namesDirect = [](const Json& rule) {
      return rule.value("outbound", "") == "direct";
    };
    const auto geoip = [](const Json& rule) { return rule.value("rule_set", "") == "geoip-ru"; };
    // Any rule to "direct", the added geoip-ru rule and the route's rule_set member exist exactly
    // when the direct outbound does. The base document has no rule_set of its own.
    EXPECT_EQ(std::any_of(rules.begin(), rules.end(), namesDirect), c.directOutbound);
    EXPECT_EQ(std::any_of(rules.begin(), rules.end(), geoip), c.directOutbound);
    EXPECT_EQ(result.config["route"].contains("rule_set"), c.directOutbound);
    const Json& dnsRules = result.config["dns"]["rules"];
    EXPECT_EQ(
        std::any_of(dnsRules.begin(), dnsRules.end(),
                    [](const Json& rule) { return rule.value("server", "") == "direct-dns"; }),
        c.directDns);
    std::vector<std::string> skipped;
    for (const std::string& line : result.logLines) {
      if (line.find("skipped") != std::string::npos) skipped.push_back(line);
    }
    // The skip lines must match exactly and in order. A missing direct outbound is reported once
    // for the Russian bypass and once for the Extended Bypass route rule.
    EXPECT_EQ(skipped, c.skipped);
    EXPECT_NO_THROW(_validatePatchedConfig(result.config, result.selectorTag));
    // Still the same document when patched again.
    EXPECT_EQ(_applySettings(result.config, RoutingInputs{}).config, result.config);
  }
}

TEST(EngineConfigSingbox, SelectorDefaultAndFallbackTable) {
  struct Case {
    const char* members;  // null: the document has no selector
    const char* selected;
    const char* expectedDefault;  // null: no "default" key
    std::optional<std::string> fallback;
  };
  // A fallback is set only when the selected id is not a concrete member. The fallback need not be
  // the first member: the second row expects "nl-amsterdam" though "de-frankfurt" is listed first.
  // A numeric member is passed over.
  const Case cases[] = {
      {R"(["auto", "nl-amsterdam", "de-frankfurt"])", "de-frankfurt", "de-frankfurt", std::nullopt},
      {R"(["auto", "de-frankfurt", "nl-amsterdam"])", "us-gone", "nl-amsterdam", "nl-amsterdam"},
      {R"(["auto", 5, "de-frankfurt", "jp-tokyo"])", "us-gone", "de-frankfurt", "de-frankfurt"},
      // Retired servers are never a fallback, even when listed first.
      {R"(["auto", "de-frankfurt-grpc", "relay-1", "jp-tokyo"])", "us-gone", "jp-tokyo",
       "jp-tokyo"},
      {nullptr, "us-gone", nullptr, std::nullopt},
      // Ids compare trimmed; "default" keeps the member as the document writes it.
      {R"(["auto", " de-frankfurt "])", "de-frankfurt", " de-frankfurt ", std::nullopt},
      {R"(["auto", " nl-amsterdam ", "de-frankfurt"])", "us-gone", " nl-amsterdam ",
       "nl-amsterdam"},
      // Only a proxy is a server: a "direct" member is neither kept nor a fallback.
      {R"(["direct", "auto", "de-frankfurt"])", "direct", "de-frankfurt", "de-frankfurt"},
  };
  for (const auto& c : cases) {
    Json document = baseDocument();
    if (c.members == nullptr) {
      // Without the selector there is no "default" to write and no fallback, so the selection
      // stays "us-gone".
      document["outbounds"].erase(0);
    } else {
      document["outbounds"][0]["outbounds"] = Json::parse(c.members);
      // Keep every member resolvable, as the subscription check requires.
      for (const char* tag : {"jp-tokyo", " de-frankfurt ", " nl-amsterdam "}) {
        // These outbounds are appended whatever the members are, so some cases carry outbounds the
        // selector never names.
        document["outbounds"].push_back(Json::object({{"type", "vless"}, {"tag", tag}}));
      }
    }
    const auto result =
        _applySettings(document, routing([&](auto& in) { in.selectedServerId = c.selected; }));
    const Json& selector = result.config["outbounds"][0];
    if (c.expectedDefault == nullptr) {
      EXPECT_FALSE(selector.contains("default"));
    } else {
      EXPECT_EQ(selector["default"], c.expectedDefault);
    }
    EXPECT_EQ(result.fallbackServerId, c.fallback);
    // The reported selection is the fallback when there is one, and otherwise the requested id
    // unchanged.
    EXPECT_EQ(result.selectedServerId, c.fallback.value_or(c.selected));
  }
  EXPECT_EQ(selectorFallbackNotice("Amsterdam"),
            "Selected server no longer available, using Amsterdam");
}

TEST(EngineConfigSingbox, SelectorWithOnlyRetiredMembersFails) {
  const Json document = patched(R"({"outbounds": [{"type": "selector", "tag": "select",
                                 "outbounds": ["auto", "de-frankfurt-grpc", "relay-2"]}]})");
  // The retired members do not count as concrete even when named by the selector.
  EXPECT_EQ(failureText([&] { _applySettings(document, {}); }),
            "Exception: Invalid subscription config: selector select has no concrete outbounds");
}

TEST(EngineConfigSingbox, SelectorTagFollowsTheActiveSelector) {
  const Json document = patched(R"({"outbounds": [
    {"type": "selector", "tag": "first", "outbounds": ["nl-amsterdam"]},
    {"type": "selector", "tag": "proxy", "outbounds": ["nl-amsterdam", "de-frankfurt"]},
    {"type": "vless", "tag": "nl-amsterdam"}, {"type": "vless", "tag": "de-frankfurt"}
  ]})");
  // A requested tag is used when a selector carries it. An unknown tag falls back to the first
  // selector in the document, "first".
  EXPECT_EQ(
      _applySettings(document, routing([](auto& in) { in.selectorTag = "proxy"; })).selectorTag,
      "proxy");
  EXPECT_EQ(
      _applySettings(document, routing([](auto& in) { in.selectorTag = "gone"; })).selectorTag,
      "first");
}

TEST(EngineConfigSingbox, RulesNamingRemovedOutboundsOrServersAreDropped) {
  // The engine's "dns" outbound and, with ad blocking off, the blocking resolver are removed by
  // the patch; rules that still named them used to make the checker refuse the configuration.
  const Json document = patched(R"({
    "outbounds": [
      {"type": "selector", "tag": "select", "outbounds": ["nl-amsterdam"]},
      {"type": "vless", "tag": "nl-amsterdam"},
      {"type": "direct", "tag": "direct"},
      {"type": "dns", "tag": "dns-out"}
    ],
    "route": {"rules": [
      {"network": "udp", "port": 53, "outbound": "dns-out"},
      {"ip_cidr": ["10.0.0.0/8"], "outbound": "direct"}
    ]},
    "dns": {
      "servers": [{"tag": "proxy-dns", "type": "udp", "server": "1.1.1.1"},
                  {"tag": "block-dns", "address": "rcode://success"}],
      "rules": [{"domain_suffix": ["ads.example"], "server": "block-dns"},
                {"domain_suffix": ["example.org"], "server": "proxy-dns"}]
    }
  })");
  const auto result = _applySettings(
      document, routing([](auto& in) { in.adBlock = in.aiBypass = in.ruBypass = false; }));
  // The DNS-port rule to "dns-out" goes with the outbound it named, and the rule for ads.example
  // goes with "block-dns".
  EXPECT_EQ(subscriptionRules(result.config),
            Json::parse(R"([{"ip_cidr": ["10.0.0.0/8"], "outbound": "direct"}])"));
  EXPECT_EQ(result.config["dns"]["rules"],
            Json::parse(R"([{"domain_suffix": ["example.org"], "server": "proxy-dns"}])"));
  const auto& log = result.logLines;
  // Each section's removal is logged with its own count, here one route rule and one DNS rule.
  EXPECT_NE(std::find(log.begin(), log.end(), "route rules naming removed outbounds: 1 removed"),
            log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "dns rules naming removed servers: 1 removed"),
            log.end());
  EXPECT_NO_THROW(_validatePatchedConfig(result.config, result.selectorTag));

  // With ad blocking on the resolver stays, and so does its rule.
  const auto on = _applySettings(document, routing([](auto& in) { in.aiBypass = false; }));
  // With ad blocking on, "block-dns" survives, so its rule stays first in the DNS rules.
  EXPECT_EQ(on.config["dns"]["rules"][0]["server"], "block-dns");
}

TEST(EngineConfigSingbox, GroupMembersNamingRemovedOutboundsAreDropped) {
  // A group that lists the engine's "dns" outbound would name a tag the patch removed.
  const Json document = patched(R"({"outbounds": [
    {"type": "selector", "tag": "select", "outbounds": ["auto", "nl-amsterdam", "dns-out"]},
    {"type": "urltest", "tag": "auto", "outbounds": ["nl-amsterdam", "dns-out", "de-frankfurt"]},
    {"type": "vless", "tag": "nl-amsterdam"},
    {"type": "vless", "tag": "de-frankfurt"},
    {"type": "direct", "tag": "direct"},
    {"type": "dns", "tag": "dns-out"}
  ]})");
  const auto result = _applySettings(document, {});
  const Json& outbounds = result.config["outbounds"];
  // "dns-out" is taken out of both the selector and the urltest group while the other members keep
  // their order, which gives two removals in the logged count.
  EXPECT_EQ(outbounds[0]["outbounds"], Json::parse(R"(["auto", "nl-amsterdam"])"));
  EXPECT_EQ(outbounds[1]["outbounds"], Json::parse(R"(["nl-amsterdam", "de-frankfurt"])"));
  const auto& log = result.logLines;
  EXPECT_NE(std::find(log.begin(), log.end(), "group members naming removed outbounds: 2 removed"),
            log.end());
  EXPECT_NO_THROW(_validatePatchedConfig(result.config, result.selectorTag));
}

}  // namespace
}  // namespace kivo::engine_config
