// Document shapes that panels and subscription converters really send, through the "direct"
// connect path (check, catalog, patch, check of the patched configuration), each with the
// switches on and off. Outcomes are judged by first-match evaluation of the patched rules, not by
// their text.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "app/state/engine_config/config_checks.h"
#include "app/state/engine_config/singbox_config.h"
#include "tests/support/singbox_connect_path.h"
#include "tests/support/singbox_rule_eval.h"

namespace kivo::testing {
namespace {

using engine_config::RoutingInputs;

// A converter template: the main selector lists a urltest group and "direct" before the nodes,
// the route ends in that selector, tunnel-only names are sent direct by a one-text matcher, an
// inverted rule and an outbound of type direct under another tag; DNS ends in a DoH resolver
// through the proxy, with the system resolver listed first.
const char* kConverter = R"({
  "inbounds": [{"type": "tun", "tag": "tun-in", "address": ["172.19.0.1/30"]}],
  "outbounds": [
    {"type": "selector", "tag": "proxy", "outbounds": ["auto", "direct", "node-a", "node-b"],
     "default": "direct"},
    {"type": "urltest", "tag": "auto", "outbounds": ["node-a", "node-b"]},
    {"type": "vless", "tag": "node-a", "server": "203.0.113.1", "server_port": 443},
    {"type": "trojan", "tag": "node-b", "server": "203.0.113.2", "server_port": 443},
    {"type": "direct", "tag": "direct"},
    {"type": "direct", "tag": "bypass"},
    {"type": "block", "tag": "block"},
    {"type": "dns", "tag": "dns-out"}
  ],
  "route": {
    "rules": [
      {"action": "sniff"},
      {"protocol": "dns", "outbound": "dns-out"},
      {"domain_suffix": "telegram.org", "outbound": "direct"},
      {"domain_suffix": ["t.me", "example.com"], "invert": true, "outbound": "bypass"},
      {"type": "logical", "mode": "or", "rules": [{"domain_keyword": "tdesktop"}, {"port": 8443}],
       "outbound": "direct"},
      {"domain_regex": "^(.+\\.)?telesco\\.pe$", "outbound": "bypass"},
      {"rule_set": "geosite-ru", "outbound": "direct"},
      {"ip_is_private": true, "outbound": "direct"}
    ],
    "rule_set": [{"tag": "geosite-ru", "type": "remote", "format": "binary",
                  "url": "https://127.0.0.1/geosite-ru.srs"}],
    "final": "proxy"
  },
  "dns": {
    "servers": [
      {"tag": "dns-local", "type": "local"},
      {"tag": "dns-remote", "type": "https", "server": "dns.google", "detour": "proxy"}
    ],
    "rules": [
      {"domain_suffix": "telegram.me", "server": "dns-local"},
      {"rule_set": "geosite-ru", "server": "dns-local"},
      {"domain_suffix": [".local", "lan"], "server": "dns-local"}
    ],
    "final": "dns-remote"
  }
})";

// A sing-box 1.12 panel template in the legacy resolver format: resolvers named by address, a
// Russian resolver detoured through a direct outbound, a local DNS forwarder inbound and the rules
// naming it.
const char* kPanelLegacyDns = R"({
  "inbounds": [
    {"type": "tun", "tag": "tun-in"},
    {"type": "direct", "tag": "dns-in", "listen": "127.0.0.1", "listen_port": 5353}
  ],
  "outbounds": [
    {"type": "selector", "tag": "select", "outbounds": ["de-frankfurt", "nl-amsterdam"]},
    {"type": "vless", "tag": "de-frankfurt", "server": "203.0.113.3", "server_port": 443},
    {"type": "shadowsocks", "tag": "nl-amsterdam", "server": "203.0.113.4", "server_port": 8388},
    {"type": "direct", "tag": "direct-out"}
  ],
  "route": {
    "rules": [
      {"inbound": "dns-in", "action": "hijack-dns"},
      {"inbound": ["dns-in", "tun-in"], "domain_suffix": ["yandex.ru"], "outbound": "direct-out"}
    ],
    "final": "select"
  },
  "dns": {
    "servers": [
      {"tag": "ru-dns", "address": "77.88.8.8", "detour": "direct-out"},
      {"tag": "google", "address": "tls://8.8.8.8", "detour": "select"},
      {"tag": "system", "address": "local"}
    ],
    "rules": [
      {"outbound": "any", "server": "system"},
      {"inbound": "dns-in", "server": "system"},
      {"domain_suffix": ["yandex.ru", "gosuslugi.ru"], "server": "ru-dns"},
      {"domain_suffix": ["openai.com"], "server": "ru-dns"},
      {"domain_suffix": ["10.in-addr.arpa", "home.arpa"], "server": "system"}
    ],
    "final": "google"
  }
})";

// Only the system resolver: nothing in the document resolves through the tunnel.
const char* kSystemResolverOnly = R"({
  "inbounds": [{"type": "tun", "tag": "tun-in"}],
  "outbounds": [
    {"type": "selector", "tag": "select", "outbounds": ["direct", "us-newyork"]},
    {"type": "hysteria2", "tag": "us-newyork", "server": "203.0.113.5", "server_port": 443},
    {"type": "direct", "tag": "direct"}
  ],
  "route": {"rules": [], "final": "select"},
  "dns": {"servers": [{"tag": "sys", "type": "local"}], "final": "sys"}
})";

// The advertised list names a direct outbound and a group besides the servers.
const char* kAdvertisedNonProxies = R"({
  "inbounds": [{"type": "tun", "tag": "tun-in"}],
  "outbounds": [
    {"type": "selector", "tag": "select", "outbounds": ["direct", "auto", "gb-london"]},
    {"type": "urltest", "tag": "auto", "outbounds": ["gb-london"]},
    {"type": "vmess", "tag": "gb-london", "server": "203.0.113.6", "server_port": 443},
    {"type": "direct", "tag": "direct"}
  ],
  "route": {"final": "select"},
  "dns": {"servers": [{"tag": "proxy-dns", "type": "udp", "server": "1.1.1.1"}]},
  "available_servers": [
    {"id": "direct", "name": "Direct", "flag": "F"},
    {"id": "auto", "name": "Fastest", "flag": "F"},
    {"id": "gb-london", "name": "London", "flag": "F"}
  ]
})";

// The tidy document of the panel's own template ("proxy-dns", "direct-dns", "select").
Json tidyPanelDocument() {
  std::ifstream in(std::string(KIVO_TEST_SUPPORT_DIR) +
                   "/fixtures/engine_config/direct_minimal.json");
  return Json::parse(in);
}

struct Shape {
  const char* name;
  Json document;
};

std::vector<Shape> shapes() {
  return {
      {"converter", Json::parse(kConverter)},
      {"panel with legacy resolvers", Json::parse(kPanelLegacyDns)},
      {"system resolver only", Json::parse(kSystemResolverOnly)},
      {"advertised non-proxies", Json::parse(kAdvertisedNonProxies)},
      {"tidy panel document", tidyPanelDocument()},
  };
}

std::vector<RoutingInputs> switchSets() {
  std::vector<RoutingInputs> sets;
  for (int bits = 0; bits < 8; ++bits) {
    RoutingInputs in;
    in.ruBypass = bits & 1;
    in.aiBypass = bits & 2;
    in.adBlock = bits & 4;
    in.selectedServerId = "nl-amsterdam";
    sets.push_back(in);
  }
  RoutingInputs typed;
  typed.bypassDomains = {"web.telegram.org", "intranet.example"};
  sets.push_back(typed);
  return sets;
}

std::string describe(const RoutingInputs& in) {
  return std::string("ru=") + (in.ruBypass ? "on" : "off") + " ai=" + (in.aiBypass ? "on" : "off") +
         " ads=" + (in.adBlock ? "on" : "off") +
         (in.bypassDomains.empty() ? "" : " with bypass domains");
}

TEST(SingboxRouting, EveryShapeKeepsTheRoutingPromisesWithEverySwitch) {
  for (const Shape& shape : shapes()) {
    const Json& document = shape.document;
    for (const RoutingInputs& in : switchSets()) {
      const SingboxConnect connect = connectThroughSingbox(document, in);
      SCOPED_TRACE(std::string(shape.name) + ", " + describe(in));
      ASSERT_FALSE(connect.refusal) << *connect.refusal;
      EXPECT_EQ(singboxRoutingViolations(document, connect), std::vector<std::string>{});
      // The patch is stable: patching its own result changes nothing.
      const auto again = engine_config::_applySettings(connect.config, [&] {
        RoutingInputs same = in;
        same.selectedServerId = connect.selectedServerId;
        same.selectorTag = connect.selectorTag;
        return same;
      }());
      EXPECT_EQ(again.config.dump(1), connect.config.dump(1));
      for (const std::string& line : connect.log) {
        EXPECT_EQ(line.find(": -"), std::string::npos) << line;
      }
    }
  }
}

// The documents' own private-range rules keep the local network direct with every switch.
TEST(SingboxRouting, PrivateRangesStayDirect) {
  for (const Shape& shape : shapes()) {
    if (shape.document.dump().find("ip_is_private") == std::string::npos) continue;
    for (const RoutingInputs& in : switchSets()) {
      const SingboxConnect connect = connectThroughSingbox(shape.document, in);
      SCOPED_TRACE(std::string(shape.name) + ", " + describe(in));
      ASSERT_FALSE(connect.refusal) << *connect.refusal;
      for (const char* address : {"192.168.1.10", "10.1.2.3", "172.20.0.5"}) {
        const Outcomes outcomes = routeOutcomesForAddress(connect.config, address);
        EXPECT_TRUE(outcomes.outside && !outcomes.tunnel) << address;
      }
      // The converter's inverted rule sends every address without a name around the tunnel, as
      // the document says; the tidy document sends them through it.
      if (std::string(shape.name) == "tidy panel document") {
        EXPECT_TRUE(routeOutcomesForAddress(connect.config, "8.8.4.4").tunnel);
      }
    }
  }
}

std::vector<std::string> ids(const std::vector<Server>& servers) {
  std::vector<std::string> list;
  for (const Server& server : servers) list.push_back(server.id.toStdString());
  return list;
}

std::string selectorDefault(const Json& config, const std::string& tag) {
  for (const Json& outbound : config["outbounds"]) {
    if (outbound.value("tag", "") == tag) return outbound.value("default", "");
  }
  return "";
}

TEST(SingboxRouting, OnlyProxiesBecomeServersAndTheSelection) {
  struct Case {
    const char* document;
    std::vector<std::string> servers;
    const char* selected;
  };
  const Case cases[] = {
      {kConverter, {"node-a", "node-b"}, "node-a"},
      {kSystemResolverOnly, {"us-newyork"}, "us-newyork"},
      {kAdvertisedNonProxies, {"gb-london"}, "gb-london"},
  };
  for (const Case& c : cases) {
    const SingboxConnect connect = connectThroughSingbox(Json::parse(c.document), RoutingInputs{});
    ASSERT_FALSE(connect.refusal) << *connect.refusal;
    EXPECT_EQ(ids(connect.servers), c.servers);
    EXPECT_EQ(connect.selectedServerId, c.selected);
    EXPECT_EQ(selectorDefault(connect.config, connect.selectorTag), c.selected);
  }
}

// A selector whose only members are "direct" and a group has no server: the connect fails with
// the selector message instead of carrying everything outside the tunnel.
TEST(SingboxRouting, SelectorWithoutProxyMembersIsRefusedAndNothingIsStored) {
  Json document = Json::parse(kSystemResolverOnly);
  document["outbounds"][0]["outbounds"] = Json::array({"direct"});
  const std::vector<Server> before = {Server::fallback()};
  const SingboxConnect connect = connectThroughSingbox(document, RoutingInputs{}, before);
  ASSERT_TRUE(connect.refusal);
  EXPECT_EQ(*connect.refusal,
            "Invalid subscription config: selector select has no concrete "
            "outbounds");
  EXPECT_EQ(connect.servers, before);
  EXPECT_EQ(connect.selectedServerId, "nl-amsterdam");
}

// A document that the check of the patched configuration refuses leaves the catalog and the
// selection as they were.
TEST(SingboxRouting, RefusedPatchedConfigurationStoresNoCatalog) {
  Json document = Json::parse(kAdvertisedNonProxies);
  document["route"]["final"] = "dns-out";
  document["outbounds"].push_back(Json::parse(R"({"type": "dns", "tag": "dns-out"})"));
  const std::vector<Server> before = {Server::fallback()};
  RoutingInputs in;
  in.selectedServerId = "us-gone";
  const SingboxConnect connect = connectThroughSingbox(document, in, before);
  ASSERT_TRUE(connect.refusal);
  EXPECT_EQ(*connect.refusal, "Invalid patched config: route.final \"dns-out\" not found");
  EXPECT_EQ(connect.servers, before);
  EXPECT_EQ(connect.selectedServerId, "us-gone");
}

TEST(SingboxRouting, FinalResolverStaysInTheTunnel) {
  struct Case {
    const char* document;
    const char* final;
  };
  const Case cases[] = {
      {kConverter, "dns-remote"},         // the document's own, not the local resolver listed first
      {kPanelLegacyDns, "google"},        // likewise, in the legacy format
      {kSystemResolverOnly, "proxy-dns"}  // added, through the selector
  };
  for (const Case& c : cases) {
    const SingboxConnect connect = connectThroughSingbox(Json::parse(c.document), RoutingInputs{});
    ASSERT_FALSE(connect.refusal) << *connect.refusal;
    EXPECT_EQ(connect.config["dns"]["final"], c.final);
    EXPECT_EQ(dnsFinalWhere(connect.config), Where::Tunnel) << c.final;
  }
}

// With the Russian bypass off, Russian names are no longer resolved around the tunnel, whatever
// the resolvers are called; local names and bypassed names still are. With it on, nothing changes.
TEST(SingboxRouting, RussianBypassSwitchDecidesRussianLookupsWhateverTheTags) {
  const Json document = Json::parse(kPanelLegacyDns);
  RoutingInputs off;
  off.ruBypass = false;
  const SingboxConnect withoutBypass = connectThroughSingbox(document, off);
  ASSERT_FALSE(withoutBypass.refusal) << *withoutBypass.refusal;
  for (const char* name : {"yandex.ru", "www.gosuslugi.ru"}) {
    EXPECT_FALSE(dnsOutcomes(withoutBypass.config, name).leaves()) << name;
  }
  for (const char* name : {"1.2.10.in-addr.arpa", "nas.home.arpa", "chat.openai.com"}) {
    EXPECT_TRUE(dnsOutcomes(withoutBypass.config, name).leaves()) << name;
  }
  EXPECT_NE(std::find(withoutBypass.log.begin(), withoutBypass.log.end(),
                      "ruBypass=false — dns rules: 1 removed"),
            withoutBypass.log.end());

  const SingboxConnect withBypass = connectThroughSingbox(document, RoutingInputs{});
  ASSERT_FALSE(withBypass.refusal) << *withBypass.refusal;
  EXPECT_TRUE(dnsOutcomes(withBypass.config, "yandex.ru").leaves());
}

// The local DNS forwarder goes with the rules that name it; the tun inbound is the only entry.
TEST(SingboxRouting, ListeningInboundsAndTheirRulesAreDropped) {
  const SingboxConnect connect =
      connectThroughSingbox(Json::parse(kPanelLegacyDns), RoutingInputs{});
  ASSERT_FALSE(connect.refusal) << *connect.refusal;
  ASSERT_EQ(connect.config["inbounds"].size(), 1u);
  EXPECT_EQ(connect.config["inbounds"][0]["type"], "tun");
  for (const char* section : {"route", "dns"}) {
    for (const Json& rule : connect.config[section]["rules"]) {
      EXPECT_EQ(rule.dump().find("dns-in"), std::string::npos) << rule.dump();
    }
  }
  // The rule that also named the tunnel keeps the tunnel.
  EXPECT_TRUE(routeOutcomes(connect.config, "yandex.ru").leaves());
  EXPECT_NE(std::find(connect.log.begin(), connect.log.end(),
                      "inbounds dropped, the tunnel is the only entry: dns-in"),
            connect.log.end());
}

// The hijack relies on the sniffed protocol: it stands after the document's own sniff rule.
TEST(SingboxRouting, AppRulesComeAfterTheDocumentsSniffRule) {
  const SingboxConnect connect = connectThroughSingbox(Json::parse(kConverter), RoutingInputs{});
  ASSERT_FALSE(connect.refusal) << *connect.refusal;
  const Json& rules = connect.config["route"]["rules"];
  EXPECT_EQ(rules[0], Json::parse(R"({"action": "sniff"})"));
  EXPECT_EQ(rules[1]["action"], "hijack-dns");
}

// A document none of whose rules could send a name around the tunnel is patched as before: no
// rule is added for the tunnel-only names.
TEST(SingboxRouting, DocumentThatCannotLeakGetsNoTunnelOnlyRule) {
  Json document = Json::parse(kAdvertisedNonProxies);
  RoutingInputs off;
  off.ruBypass = off.aiBypass = off.adBlock = false;
  const SingboxConnect connect = connectThroughSingbox(document, off);
  ASSERT_FALSE(connect.refusal) << *connect.refusal;
  EXPECT_EQ(connect.config["route"]["rules"].size(), 2u);  // the hijack and the reject
  EXPECT_EQ(connect.config["dns"]["rules"], Json::array());
}

// Without a tagged proxy nothing can carry the tunnel-only names or the lookups through the
// tunnel: the document is refused.
TEST(SingboxRouting, DocumentWithoutATaggedProxyIsRefused) {
  Json document = Json::parse(kSystemResolverOnly);
  document["outbounds"] = Json::parse(R"([
    {"type": "hysteria2", "server": "203.0.113.5", "server_port": 443},
    {"type": "direct", "tag": "direct"}
  ])");
  document["route"]["final"] = "direct";
  const SingboxConnect connect = connectThroughSingbox(document, RoutingInputs{});
  ASSERT_TRUE(connect.refusal);
  EXPECT_EQ(*connect.refusal, "Invalid subscription config: no outbound reaches the tunnel");
}

}  // namespace
}  // namespace kivo::testing
