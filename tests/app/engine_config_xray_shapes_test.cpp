// xray documents in the shapes panels really serve, through the path a connection takes
// (validation, catalog, build with its check), judged by where traffic and lookups end up: the
// tunnel-only names and their lookups stay in the tunnel, the user's server takes what no rule
// claims, every tag a rule, balancer or selector names exists, nothing listens but the tunnel's
// entry, and the local network stays reachable.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/services/subscription/subscription_validation.h"
#include "app/state/catalog/server_catalog.h"
#include "app/state/engine_config/xray_config.h"
#include "engine/errors.h"
#include "tests/support/xray_rule_eval.h"

namespace kivo::engine_config {
namespace {

using test::XrayConnection;
using test::XrayRuleEvaluator;

// A second-version document around `xray`, advertising `servers` (each {"id", "tag"}).
Json v2Document(const char* servers, const char* xray) {
  Json document = Json::parse(R"({"schema_version": 2, "available_methods": ["direct", "xhttp"]})");
  document["available_servers"] = Json::parse(servers);
  document["engines"]["xray"] = Json::parse(xray);
  return document;
}

// A vless xhttp outbound with `tag`, as panels write it.
std::string vless(const char* tag) {
  return std::string(R"({"tag": ")") + tag + R"(", "protocol": "vless",
    "settings": {"vnext": [{"address": "127.0.0.1", "port": 443,
                            "users": [{"id": "00000000-0000-0000-0000-000000000000",
                                       "encryption": "none"}]}]},
    "streamSettings": {"network": "xhttp", "security": "tls",
                       "xhttpSettings": {"path": "/x"}}})";
}

struct Shape {
  const char* name;
  Json document;
  // Whether the document routes the local network direct on its own.
  bool keepsLocalNetworkDirect;
};

std::vector<Shape> shapes() {
  std::vector<Shape> list;
  // A panel template: local proxies on every address, a stats API, the messenger sent out
  // through a freedom outbound under another tag, and the document's own catch-all.
  list.push_back({"PanelTemplateWithLocalProxies",
                  v2Document(R"([{"id": "nl-amsterdam", "name": "Amsterdam", "flag": "🇳🇱",
                                  "xhttp_outbound_tag": "proxy"}])",
                             (R"({
    "log": {"loglevel": "warning"},
    "api": {"tag": "api", "services": ["StatsService"]},
    "inbounds": [
      {"tag": "socks-in", "protocol": "socks", "listen": "0.0.0.0", "port": 10808,
       "settings": {"auth": "noauth", "udp": true}, "sniffing": {"enabled": true}},
      {"tag": "http-in", "protocol": "http", "listen": "0.0.0.0", "port": 10809},
      {"tag": "api", "protocol": "dokodemo-door", "listen": "127.0.0.1", "port": 10085,
       "settings": {"address": "127.0.0.1"}}
    ],
    "outbounds": [)" + vless("proxy") +
                              R"(,
      {"tag": "bypass", "protocol": "freedom", "settings": {"domainStrategy": "UseIPv4"}},
      {"tag": "block", "protocol": "blackhole"}
    ],
    "dns": {"servers": ["https://dns.google/dns-query",
                        {"address": "77.88.8.8", "domains": ["geosite:category-ru", "domain:t.me"]}]},
    "routing": {"domainStrategy": "IPIfNonMatch", "rules": [
      {"type": "field", "inboundTag": ["api"], "outboundTag": "api"},
      {"type": "field", "ip": ["geoip:private"], "outboundTag": "bypass"},
      {"type": "field", "domain": ["geosite:category-ads-all"], "outboundTag": "block"},
      {"type": "field", "domain": ["domain:telegram.org", "keyword:tdesktop", "geosite:category-ru"],
       "outboundTag": "bypass"},
      {"type": "field", "ip": ["geoip:ru"], "outboundTag": "bypass"},
      {"type": "field", "inboundTag": ["socks-in", "http-in"], "port": "0-65535",
       "outboundTag": "proxy"},
      {"type": "field", "network": "tcp,udp", "outboundTag": "proxy"}
    ]}})")
                                 .c_str()),
                  true});
  // Balancers with an observatory; the document's catch-alls go to its balancer in three forms;
  // the system resolver is listed first and a Russian resolver claims the messenger by keyword.
  list.push_back({"BalancerWithObservatory",
                  v2Document(R"([{"id": "nl-amsterdam", "name": "Amsterdam", "flag": "🇳🇱"},
                                 {"id": "de-frankfurt", "name": "Frankfurt", "flag": "🇩🇪"}])",
                             (R"({
    "outbounds": [)" + vless("xhttp-nl-amsterdam-out") +
                              "," + vless("xhttp-de-frankfurt-out") + R"(,
      {"tag": "direct", "protocol": "freedom"},
      {"tag": "block", "protocol": "blackhole"}
    ],
    "observatory": {"subjectSelector": ["xhttp-"], "probeURL": "https://127.0.0.1/generate_204"},
    "dns": {"servers": ["localhost", "fakedns",
                        {"address": "77.88.8.8", "domains": ["keyword:telegram", "domain:yandex.ru"]}]},
    "routing": {"domainStrategy": "IPOnDemand",
      "balancers": [{"tag": "all", "selector": ["xhttp-"], "strategy": {"type": "leastPing"}}],
      "rules": [
        {"type": "field", "ip": ["10.0.0.0/8", "192.168.0.0/16", "fe80::/10"], "outboundTag": "direct"},
        {"type": "field", "domain": ["regexp:.*\\.ru$", "telegram"], "outboundTag": "direct"},
        {"type": "field", "balancerTag": "all", "network": "tcp,udp"},
        {"type": "field", "balancerTag": "all", "network": "tcp", "outboundTag": ""},
        {"type": "field", "network": "tcp", "outboundTag": "xhttp-nl-amsterdam-out"}
      ]}})")
                                 .c_str()),
                  true});
  // Only a fragmenting freedom outbound sends traffic direct; a loopback DNS forwarder and a
  // resolver outside the routing claim the messenger's names; a rule by expression.
  list.push_back(
      {"FragmentFreedomAndLocalDnsForwarder",
       v2Document(R"([{"id": "us-newyork", "name": "New York", "flag": "🇺🇸"}])", (R"({
    "inbounds": [{"tag": "dns-in", "protocol": "dokodemo-door", "listen": "127.0.0.1", "port": 53,
                  "settings": {"address": "1.1.1.1", "port": 53, "network": "tcp,udp"}}],
    "outbounds": [)" + vless("xhttp-us-newyork-out") +
                                                                                  R"(,
      {"tag": "fragment-out", "protocol": "freedom",
       "settings": {"fragment": {"packets": "tlshello", "length": "100-200", "interval": "10-20"}}},
      {"tag": "dns-out", "protocol": "dns"},
      {"tag": "block", "protocol": "blackhole"}
    ],
    "dns": {"servers": [
      {"address": "https+local://dns.google/dns-query", "domains": ["domain:t.me", "full:telegram.org"]},
      {"address": "8.8.8.8", "domains": ["domain:telesco.pe"]},
      "1.1.1.1"]},
    "routing": {"rules": [
      {"type": "field", "inboundTag": ["dns-in"], "outboundTag": "dns-out"},
      {"type": "field", "port": 53, "outboundTag": "dns-out"},
      {"type": "field", "domain": ["regexp:^(.*\\.)?telegra\\.ph$", "domain:example.org"],
       "outboundTag": "fragment-out"},
      {"type": "field", "protocol": ["bittorrent"], "outboundTag": "fragment-out"},
      {"type": "field", "ip": ["8.8.8.8"], "outboundTag": "fragment-out"}
    ]}})")
                                                                                     .c_str()),
       false});
  // A fakedns document that routes the local network direct under "direct" and blocks QUIC.
  list.push_back(
      {"FakeDnsWithPrivateRanges",
       v2Document(R"([{"id": "il-telaviv", "name": "Israel", "flag": "🇮🇱"}])", (R"({
    "inbounds": [{"tag": "tun-in", "protocol": "tun", "settings": {"name": "xray0"}}],
    "outbounds": [)" + vless("xhttp-il-telaviv-out") +
                                                                                R"(,
      {"tag": "direct", "protocol": "freedom"}, {"tag": "block", "protocol": "blackhole"}],
    "fakedns": [{"ipPool": "198.18.0.0/15", "poolSize": 65535}],
    "dns": {"servers": ["fakedns", "1.1.1.1"]},
    "routing": {"domainStrategy": "AsIs", "rules": [
      {"type": "field", "ip": ["geoip:private"], "outboundTag": "direct"},
      {"type": "field", "network": "udp", "port": "443", "outboundTag": "block"},
      {"type": "field", "domain": ["geosite:private"], "outboundTag": "direct"},
      {"type": "field", "inboundTag": ["tun-in"], "domain": ["geosite:google"],
       "outboundTag": "xhttp-il-telaviv-out"}
    ]}})")
                                                                                   .c_str()),
       true});
  // A lookup goes on to further resolvers when one fails: a DoH resolver in the tunnel listed
  // first with the system resolver behind it, a Russian resolver claiming the messenger by a
  // named list, an expression and a keyword, and a resolver on a port the rules send direct.
  list.push_back(
      {"ResolversTriedWhenTheFirstFails",
       v2Document(R"([{"id": "fi-helsinki", "name": "Helsinki", "flag": "🇫🇮"}])", (R"({
    "outbounds": [)" + vless("xhttp-fi-helsinki-out") +
                                                                                   R"(,
      {"tag": "direct", "protocol": "freedom"}, {"tag": "block", "protocol": "blackhole"}],
    "dns": {"servers": [
      "https://dns.google/dns-query",
      "localhost",
      {"address": "77.88.8.8", "domains": ["geosite:telegram", "regexp:^t\\.", "keyword:gram",
                                           "domain:ru"], "skipFallback": true},
      {"address": "9.9.9.9", "port": 5353}]},
    "routing": {"rules": [
      {"type": "field", "ip": ["geoip:private"], "outboundTag": "direct"},
      {"type": "field", "port": "5353", "outboundTag": "direct"},
      {"type": "field", "ip": ["77.88.8.8"], "outboundTag": "direct"}
    ]}})")
                                                                                      .c_str()),
       true});
  // A gateway template that mixes the local network with Russian ranges in one rule and ends its
  // rules with a direct rule for every address.
  list.push_back(
      {"GatewayTemplateEndingInADirectRuleForEveryAddress",
       v2Document(R"([{"id": "se-stockholm", "name": "Stockholm", "flag": "🇸🇪"}])", (R"({
    "outbounds": [)" + vless("xhttp-se-stockholm-out") +
                                                                                     R"(,
      {"tag": "direct", "protocol": "freedom"}, {"tag": "block", "protocol": "blackhole"}],
    "dns": {"servers": ["8.8.8.8", {"address": "77.88.8.8",
                                    "domains": ["geosite:category-ru", "full:printer.local"]}]},
    "routing": {"domainStrategy": "IPIfNonMatch", "rules": [
      {"type": "field", "ip": ["geoip:ru", "geoip:private"], "outboundTag": "direct"},
      {"type": "field", "domain": ["geosite:category-ru", "domain:lan"], "outboundTag": "direct"},
      {"type": "field", "port": "1-65535", "network": "udp", "outboundTag": "block"},
      {"type": "field", "ip": ["0.0.0.0/0", "::/0"], "outboundTag": "direct"}
    ]}})")
                                                                                        .c_str()),
       true});
  // A resolver written as an address with trailing spaces: xray takes it for a name, not an
  // address the rules can route.
  list.push_back(
      {"ResolverAddressWithTrailingSpaces",
       v2Document(R"([{"id": "us-newyork", "name": "New York", "flag": "🇺🇸"}])", (R"({
    "outbounds": [)" + vless("xhttp-us-newyork-out") +
                                                                                  R"(,
      {"tag": "fragment-out", "protocol": "freedom"}],
    "dns": {"servers": [
      {"address": "https+local://dns.google/dns-query", "domains": ["domain:t.me"]},
      {"address": "8.8.8.8", "domains": ["domain:telesco.pe"]},
      "1.1.1.1  "]},
    "routing": {"rules": [
      {"type": "field", "ip": ["8.8.8.8"], "outboundTag": "fragment-out"}
    ]}})")
                                                                                     .c_str()),
       false});
  return list;
}

struct Switches {
  bool ruBypass;
  bool aiBypass;
  std::vector<std::string> bypassDomains;
};

std::vector<Switches> switchSettings() {
  return {{true, true, {}},
          {false, false, {}},
          {true, false, {}},
          {false, true, {"web.telegram.org", "telegram.org", "corp.example"}}};
}

TEST(EngineConfigXrayShapes, EveryShapeKeepsItsPromisesWithEverySwitchSetting) {
  for (const Shape& shape : shapes()) {
    SCOPED_TRACE(shape.name);
    ASSERT_NO_THROW(_validateConfig(shape.document));
    const catalog::ParsedServers parsed =
        catalog::_parseServersFromConfig(shape.document, QStringLiteral("select"));
    ASSERT_TRUE(parsed.servers.has_value() && !parsed.servers->empty());
    for (const Server& server : *parsed.servers) {
      const std::string selected = _xhttpOutboundTag(shape.document, server.id.toStdString());
      for (const Switches& switches : switchSettings()) {
        SCOPED_TRACE("server " + server.id.toStdString() + " ruBypass " +
                     std::to_string(switches.ruBypass) + " aiBypass " +
                     std::to_string(switches.aiBypass) + " user domains " +
                     std::to_string(switches.bypassDomains.size()));
        RoutingInputs inputs;
        inputs.ruBypass = switches.ruBypass;
        inputs.aiBypass = switches.aiBypass;
        inputs.bypassDomains = switches.bypassDomains;
        inputs.selectedServerId = server.id.toStdString();
        XrayBuildResult built;
        ASSERT_NO_THROW(built = _buildXhttpRuntimeConfig(shape.document, selected, inputs));
        const Json& config = built.config;
        EXPECT_EQ(test::xrayPromiseViolations(config, selected), std::vector<std::string>{});
        EXPECT_TRUE(XrayRuleEvaluator(config).isTunnelOutbound(selected));

        if (shape.keepsLocalNetworkDirect) {
          XrayConnection printer;
          printer.ip = "192.168.1.20";
          printer.port = 631;
          const XrayRuleEvaluator evaluator(config);
          const test::XrayRoute route = evaluator.route(printer);
          ASSERT_TRUE(route.definite.has_value());
          EXPECT_FALSE(evaluator.isTunnelOutbound(*route.definite)) << *route.definite;
          EXPECT_NE(*route.definite, "block");
        }
      }
    }
  }
}

TEST(EngineConfigXrayShapes, ADocumentThatCannotSendTheNamesOutsideIsBuiltAsBefore) {
  const Json document = v2Document(R"([{"id": "nl-amsterdam"}])",
                                   (R"({"outbounds": [)" + vless("xhttp-nl-amsterdam-out") + R"(,
      {"tag": "direct", "protocol": "freedom"}],
    "dns": {"servers": ["1.1.1.1"]},
    "routing": {"rules": [{"type": "field", "ip": ["geoip:private"], "outboundTag": "direct"}]}})")
                                       .c_str());
  RoutingInputs inputs;
  inputs.aiBypass = false;
  const XrayBuildResult built =
      _buildXhttpRuntimeConfig(document, "xhttp-nl-amsterdam-out", inputs);
  EXPECT_EQ(built.config["routing"]["rules"], Json::parse(R"([
    {"type": "field", "ip": ["geoip:private"], "outboundTag": "direct"},
    {"type": "field", "outboundTag": "xhttp-nl-amsterdam-out", "network": "tcp,udp"}])"));
  EXPECT_EQ(built.config["dns"], Json::parse(R"({"servers": ["1.1.1.1"]})"));
  EXPECT_TRUE(built.logLines.empty());
}

}  // namespace
}  // namespace kivo::engine_config
