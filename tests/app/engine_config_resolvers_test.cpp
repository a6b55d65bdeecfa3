// The canonical resolvers, the tag readers and the checker of a patched sing-box configuration.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "app/state/engine_config/config_checks.h"
#include "app/state/engine_config/engine_resolvers.h"
#include "engine/errors.h"

namespace kivo::engine_config {
namespace {

std::string failureText(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return errorText(error).toStdString();
  }
  return "(no failure)";
}

TEST(EngineConfigResolvers, ProxyAndDirectResolverTable) {
  const std::vector<std::string> concrete = {"select", "auto", "nl-amsterdam"};
  struct Case {
    const char* name;
    const char* servers;
    std::optional<std::string> selector;
    const char* expected;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"a DoH proxy resolver riding direct becomes UDP through the selector",
       R"([{"tag": "proxy-dns", "type": "https", "server": "dns.example", "detour": "direct"}])",
       "select",
       R"([{"tag": "proxy-dns", "type": "udp", "server": "1.1.1.1", "detour": "select"}])",
       {"proxy-dns detour direct replaced by select: non-bypass DNS rides the VPN only",
        "proxy-dns upgraded from https://dns.example to udp://1.1.1.1"}},
      {"a canonical proxy resolver keeps a detour naming a proxy and loses the legacy keys only",
       R"([{"tag": "proxy-dns", "strategy": "ipv4_only", "type": "udp", "server": "1.1.1.1",
            "address_resolver": "local", "detour": "nl-amsterdam"}])",
       "select",
       R"([{"tag": "proxy-dns", "type": "udp", "server": "1.1.1.1", "detour": "nl-amsterdam"}])",
       {}},
      {"a canonical proxy resolver without detour is sent through the selector",
       R"([{"tag": "proxy-dns", "type": "udp", "server": "1.1.1.1"}])",
       "select",
       R"([{"tag": "proxy-dns", "type": "udp", "server": "1.1.1.1", "detour": "select"}])",
       {"proxy-dns detour (none) replaced by select: non-bypass DNS rides the VPN only"}},
      {"a port, TLS or path makes the proxy resolver non-canonical",
       R"([{"tag": "proxy-dns", "type": "udp", "server": "1.1.1.1", "server_port": 5353,
            "detour": "auto"}])",
       "select",
       R"([{"tag": "proxy-dns", "type": "udp", "server": "1.1.1.1", "detour": "auto"}])",
       {"proxy-dns upgraded from udp://1.1.1.1 to udp://1.1.1.1"}},
      {"without a selector the proxy resolver keeps any detour, even direct",
       R"([{"tag": "proxy-dns", "type": "udp", "server": "1.1.1.1", "detour": "direct"},
           {"tag": "direct-dns", "address": "tls://8.8.8.8"}])",
       std::nullopt,
       R"([{"tag": "proxy-dns", "type": "udp", "server": "1.1.1.1", "detour": "direct"},
           {"tag": "direct-dns", "type": "udp", "server": "77.88.8.8", "detour": "direct"}])",
       {"direct-dns upgraded from tls://8.8.8.8 to udp://77.88.8.8"}},
      {"a non-canonical direct resolver keeps its own detour",
       R"([{"tag": "direct-dns", "type": "tcp", "server": "77.88.8.8", "detour": "nl-amsterdam"},
           "not-an-object", {"tag": "other", "type": "https"}])",
       "select",
       R"([{"tag": "direct-dns", "type": "udp", "server": "77.88.8.8", "detour": "nl-amsterdam"},
           "not-an-object", {"tag": "other", "type": "https"}])",
       {"direct-dns upgraded from tcp://77.88.8.8 to udp://77.88.8.8"}},
      {"a canonical direct resolver loses the legacy keys",
       R"([{"tag": "direct-dns", "address_strategy": "x", "type": "udp", "server": "77.88.8.8",
            "detour": "direct"}])",
       "select",
       R"([{"tag": "direct-dns", "type": "udp", "server": "77.88.8.8", "detour": "direct"}])",
       {}},
      {"an unnamed server is described as unknown",
       R"([{"tag": "direct-dns"}])",
       "select",
       R"([{"tag": "direct-dns", "type": "udp", "server": "77.88.8.8", "detour": "direct"}])",
       {"direct-dns upgraded from unknown to udp://77.88.8.8"}},
  };
  for (const auto& c : cases) {
    const Json servers = Json::parse(c.servers);
    const auto result = _normalizeProxyDnsServers(servers, c.selector, concrete);
    EXPECT_EQ(result.servers.dump(), Json::parse(c.expected).dump()) << c.name;
    EXPECT_EQ(result.logLines, c.log) << c.name;
    EXPECT_EQ(servers, Json::parse(c.servers)) << c.name;
  }
}

TEST(EngineConfigResolvers, ResolveSelectorTagTable) {
  struct Case {
    const char* document;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {R"({"route": {"final": "b"}, "outbounds": [{"type": "selector", "tag": "a"},
           {"type": "selector", "tag": "select"}, {"type": "selector", "tag": "b"}]})",
       "b"},
      {R"({"route": {"final": "direct"}, "outbounds": [{"type": "selector", "tag": "a"},
           {"type": "selector", "tag": "select"}, {"type": "direct", "tag": "direct"}]})",
       "select"},
      {R"({"outbounds": [{"type": "urltest", "tag": "select"}, {"type": "selector", "tag": ""},
           {"type": "selector", "tag": "a"}]})",
       "a"},
      {R"({"outbounds": [{"type": "urltest", "tag": "auto"}]})", std::nullopt},
  };
  for (const auto& c : cases) {
    const Json document = Json::parse(c.document);
    EXPECT_EQ(_resolveSelectorTag(document, document["outbounds"]), c.expected) << c.document;
  }
  EXPECT_EQ(
      _dnsServerTags(Json::parse(R"([{"tag": "a"}, {"tag": ""}, {"tag": 3}, "b", {"tag": "c"}])")),
      (std::vector<std::string>{"a", "c"}));
}

// A patched configuration that passes; each case breaks one reference with a merge patch.
Json validDocument() {
  return Json::parse(R"({
    "outbounds": [
      {"type": "selector", "tag": "select", "outbounds": ["auto", "nl-amsterdam"]},
      {"type": "urltest", "tag": "auto", "outbounds": ["nl-amsterdam"]},
      {"type": "vless", "tag": "nl-amsterdam"},
      {"type": "direct", "tag": "direct"}
    ],
    "route": {"rules": [{"action": "hijack-dns"}, {"ip_cidr": ["10.0.0.0/8"], "outbound": "direct"}],
              "final": "select"},
    "dns": {"servers": [{"tag": "proxy-dns"}, {"tag": "direct-dns"}],
            "rules": [{"domain_suffix": ["example.org"], "server": "direct-dns"}],
            "final": "proxy-dns"}
  })");
}

TEST(EngineConfigChecks, EachValidationMessage) {
  struct Case {
    const char* mergePatch;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"outbounds": null})", "Exception: Invalid patched config: missing outbounds"},
      {R"({"outbounds": []})", "Exception: Invalid patched config: missing outbounds"},
      {R"({"route": {"final": "dns-out"}})",
       "Exception: Invalid patched config: route.final \"dns-out\" not found"},
      {R"({"route": {"rules": [{"port": 53, "outbound": "dns-out"}]}})",
       "Exception: Invalid patched config: route rule outbound \"dns-out\" not found"},
      {R"({"outbounds": [{"type": "urltest", "tag": "auto", "outbounds": ["nl-amsterdam", "gone"]},
                         {"type": "vless", "tag": "nl-amsterdam"}, {"type": "direct", "tag": "direct"},
                         {"type": "selector", "tag": "select", "outbounds": ["auto"]}]})",
       "Exception: Invalid patched config: auto references unknown outbound \"gone\""},
      {R"({"dns": null})", "Exception: Invalid patched config: missing dns"},
      {R"({"dns": {"final": "block-dns"}})",
       "Exception: Invalid patched config: dns.final \"block-dns\" not found"},
      {R"({"dns": {"rules": [{"rule_set": "geosite-ads", "server": "block-dns"}]}})",
       "Exception: Invalid patched config: dns rule references unknown server \"block-dns\""},
      {"{}", "(no failure)"},
      {R"({"route": null, "dns": {"rules": null, "final": ""}})", "(no failure)"},
  };
  for (const auto& c : cases) {
    Json document = validDocument();
    document.merge_patch(Json::parse(c.mergePatch));
    EXPECT_EQ(failureText([&] { _validatePatchedConfig(document, "select"); }), c.expected)
        << c.mergePatch;
  }
}

TEST(EngineConfigChecks, LogLinesCountWhatWasChecked) {
  const auto result = _validatePatchedConfig(validDocument(), "select");
  EXPECT_EQ(result.logLines,
            (std::vector<std::string>{"validating config — outbounds=4 routes=2 dnsServers=2",
                                      "config valid ✓"}));
}

TEST(EngineConfigChecks, SelectorTagIsResolvedOnlyWhenItNamesNoOutbound) {
  struct Case {
    const char* mergePatch;
    const char* current;
    const char* expected;
  };
  const Case cases[] = {
      {"{}", "select", "select"},
      {"{}", "nl-amsterdam", "nl-amsterdam"},  // names an outbound: kept
      {"{}", "gone", "select"},
      {R"({"outbounds": [{"type": "selector", "tag": "a", "outbounds": ["x"]},
                         {"type": "selector", "tag": "proxy", "outbounds": ["x"]},
                         {"type": "vless", "tag": "x"}],
           "route": {"final": "proxy", "rules": []}})",
       "gone", "proxy"},
      {R"({"outbounds": [{"type": "vless", "tag": "x"}], "route": {"final": "x", "rules": []}})",
       "gone", "gone"},
  };
  for (const auto& c : cases) {
    Json document = validDocument();
    document.merge_patch(Json::parse(c.mergePatch));
    EXPECT_EQ(_validatePatchedConfig(document, c.current).selectorTag, c.expected)
        << c.mergePatch << " with " << c.current;
  }
}

}  // namespace
}  // namespace kivo::engine_config
