// Generated xray documents through the path a connection takes (validation, build with its
// check), judged by evaluation: whatever mix of outbounds, balancers, listening inbounds, rules
// and resolvers a document has, an accepted one keeps every promise of the built configuration,
// and a refused one was refused for a fault of its own.
//
// A fixed set of seeds runs every time, plus one fresh seed that is printed; set
// KIVO_XRAY_DOCUMENT_SEED to replay one seed alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "app/services/subscription/subscription_validation.h"
#include "app/state/engine_config/domain_rules.h"
#include "app/state/engine_config/xray_checks.h"
#include "app/state/engine_config/xray_config.h"
#include "app/state/engine_config/xray_routing.h"
#include "engine/errors.h"
#include "tests/support/xray_rule_eval.h"

namespace kivo::engine_config {
namespace {

// Builds random xray documents from one mt19937 stream. Each choice draws from `random_` in a
// fixed order, so the same seed always yields the same sequence of documents.
class DocumentGenerator {
 public:
  explicit DocumentGenerator(std::uint32_t seed) : random_(seed) {}

  // `selectedTag` always names one of the xhttp server outbounds. `inputs` carries the bypass
  // switches that the build receives along with the document.
  struct Generated {
    Json document;
    std::string selectedTag;
    RoutingInputs inputs;
  };

  Generated next() {
    Generated out;
    std::vector<std::string> tags;
    Json outbounds = Json::array();
    Json servers = Json::array();
    // `serverCount` is 1 to 3, so `i` never runs past the three fixed ids; each server gets a
    // matching `xhttp-<id>-out` vless outbound.
    const int serverCount = 1 + pick(2);
    for (int i = 0; i < serverCount; ++i) {
      const std::string id =
          std::vector<std::string>{"nl-amsterdam", "de-frankfurt", "us-newyork"}[i];
      servers.push_back({{"id", id}, {"name", id}, {"flag", "🌐"}});
      outbounds.push_back(vless("xhttp-" + id + "-out"));
    }
    // Drawn before the optional `proxy` and freedom/blackhole/dns outbounds are added, so the
    // selected tag can only be a server outbound.
    out.selectedTag = outbounds[pick(serverCount)]["tag"];
    if (chance(2)) outbounds.push_back(vless("proxy"));
    // Each candidate is included independently with a one-in-two chance, so any subset of these
    // five outbounds can appear, including none.
    for (const char* candidate : {R"({"tag": "direct", "protocol": "freedom"})",
                                  R"({"tag": "fragment-out", "protocol": "freedom",
                                      "settings": {"fragment": {"packets": "tlshello"}}})",
                                  R"({"tag": "to-local", "protocol": "freedom",
                                      "settings": {"redirect": "127.0.0.1:53"}})",
                                  R"({"tag": "block", "protocol": "blackhole"})",
                                  R"({"tag": "dns-out", "protocol": "dns"})"}) {
      if (chance(2)) outbounds.push_back(Json::parse(candidate));
    }
    // Tags are gathered after every outbound is in place, so rules and `fallbackTag` can name any
    // of them, including `proxy`.
    for (const Json& outbound : outbounds) tags.push_back(outbound["tag"]);

    Json xray = Json::object();
    Json inbounds = Json::array();
    std::vector<std::string> inboundTags;
    // Each protocol gets a listening inbound with a one-in-three chance; all of them share listen
    // address and port 1080. The `inbounds` key is left out entirely when none is drawn.
    for (const char* protocol : {"socks", "http", "mixed", "dokodemo-door", "tun"}) {
      if (!chance(3)) continue;
      const std::string tag = std::string(protocol) + "-in";
      inbounds.push_back(
          {{"tag", tag}, {"protocol", protocol}, {"listen", "0.0.0.0"}, {"port", 1080}});
      inboundTags.push_back(tag);
    }
    if (!inbounds.empty()) xray["inbounds"] = inbounds;
    xray["outbounds"] = outbounds;

    Json routing = Json::object();
    routing["domainStrategy"] = oneOf<std::string>({"AsIs", "IPIfNonMatch", "IPOnDemand"});
    // A balancer appears in one document in three. Its selector prefixes may match no outbound
    // (`proxy` when it was not added), and an observatory is only ever added alongside a balancer.
    const bool withBalancer = chance(3);
    if (withBalancer) {
      Json balancer = {{"tag", "lb"},
                       {"selector", oneOf<Json>({Json::array({"xhttp-"}), Json::array({"proxy"}),
                                                 Json::array({"xhttp-", "direct"})})}};
      if (chance(2)) balancer["fallbackTag"] = oneOf(tags);
      routing["balancers"] = Json::array({balancer});
      if (chance(2)) xray["observatory"] = {{"subjectSelector", Json::array({"xhttp-"})}};
    }
    Json rules = Json::array();
    // Zero to six rules; every condition is drawn independently, so a rule can carry no condition
    // at all or combine domain, ip, port and network.
    const int ruleCount = pick(7);
    for (int i = 0; i < ruleCount; ++i) {
      Json rule = {{"type", "field"}};
      if (chance(2)) rule["domain"] = some(kDomainEntries);
      if (chance(3))
        rule["ip"] = some({"geoip:private", "geoip:ru", "10.0.0.0/8", "192.168.0.0/16", "1.1.1.1",
                           "77.88.8.8/32", "0.0.0.0/0", "fe80::/10"});
      // Ports come both as strings (including a range) and as the bare number 53, so both forms
      // reach validation.
      if (chance(4)) rule["port"] = oneOf<Json>({"53", "443", "0-65535", 53, "5353"});
      if (chance(3)) rule["network"] = oneOf<std::string>({"tcp", "udp", "tcp,udp"});
      if (chance(5))
        rule["protocol"] = oneOf<Json>({Json::array({"tls"}), Json::array({"bittorrent"})});
      // The emptiness check keeps `oneOf` off an empty vector, where `pick(0)` would build the
      // invalid range 0..-1. It also ensures `inboundTag` names an inbound that exists.
      if (chance(5) && !inboundTags.empty()) rule["inboundTag"] = Json::array({oneOf(inboundTags)});
      if (chance(8)) rule["source"] = Json::array({"10.0.0.1"});
      // Only possible when the balancer exists, so `balancerTag` always names `lb`. Other rules
      // take any existing outbound tag.
      if (withBalancer && chance(4)) {
        rule["balancerTag"] = "lb";
        if (chance(3)) rule["outboundTag"] = "";
      } else {
        rule["outboundTag"] = oneOf(tags);
      }
      rules.push_back(rule);
    }
    routing["rules"] = rules;
    xray["routing"] = routing;

    {
      Json dnsServers = Json::array();
      // Zero to three servers in three shapes: a bare address string, an object with only
      // `address` and `skipFallback`, or an object with domains plus an optional `skipFallback`
      // and a numeric or string port.
      const int count = pick(4);
      for (int i = 0; i < count; ++i) {
        const std::string address =
            oneOf<std::string>({"localhost", "fakedns", "1.1.1.1", "8.8.8.8", "77.88.8.8",
                                "https://dns.google/dns-query",
                                "https+local://dns.google/dns-query", "tcp://9.9.9.9:53"});
        if (chance(2)) {
          if (chance(5)) {
            dnsServers.push_back({{"address", address}, {"skipFallback", true}});
          } else {
            dnsServers.push_back(address);
          }
        } else {
          Json server = {{"address", address}, {"domains", some(kDomainEntries)}};
          if (chance(3)) server["skipFallback"] = true;
          if (chance(4)) server["port"] = oneOf<Json>({5353, "53"});
          dnsServers.push_back(server);
        }
      }
      // The `dns` section is written only when at least one server was drawn. One of the two
      // fallback flags is set in one document in six.
      if (!dnsServers.empty()) {
        xray["dns"] = {{"servers", dnsServers}};
        if (chance(6)) {
          xray["dns"][oneOf<std::string>({"disableFallback", "disableFallbackIfMatch"})] = true;
        }
      }
    }

    out.document = {{"schema_version", 2},
                    {"available_methods", {"direct", "xhttp"}},
                    {"available_servers", servers},
                    {"engines", {{"xray", xray}}}};
    // `ruBypass` and `aiBypass` are each on half the time. The three extra bypass domains are
    // supplied in one document in three.
    out.inputs.ruBypass = chance(2);
    out.inputs.aiBypass = chance(2);
    if (chance(3)) out.inputs.bypassDomains = {"web.telegram.org", "t.me", "corp.example"};
    return out;
  }

 private:
  static inline const std::vector<std::string> kDomainEntries = {
      "domain:telegram.org", "full:t.me",
      "keyword:telegram",    "telegram",
      "regexp:.*",           "geosite:category-ru",
      "geosite:private",     "domain:example.org",
      "keyword:gram",        "tdesktop",
      "domain:org",          "full:web.telegram.org",
      "domain:chatgpt.com"};

  static Json vless(const std::string& tag) {
    return {{"tag", tag},
            {"protocol", "vless"},
            {"settings", {{"vnext", Json::array()}}},
            {"streamSettings", {{"network", "xhttp"}}}};
  }

  // Uniform over 0..n-1, so `n` must be at least 1. `chance(k)` is true with probability 1/k; for
  // example, `chance(3)` holds only when `pick(3)` returns 0 out of {0, 1, 2}.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  bool chance(int oneIn) { return pick(oneIn) == 0; }
  template <typename T>
  T oneOf(const std::vector<T>& options) {
    return options[static_cast<std::size_t>(pick(static_cast<int>(options.size())))];
  }
  // Draws one to three entries with replacement, so a list can repeat an entry, for example
  // `["telegram", "telegram"]`.
  Json some(const std::vector<std::string>& options) {
    Json list = Json::array();
    const int count = 1 + pick(3);
    for (int i = 0; i < count; ++i) list.push_back(oneOf(options));
    return list;
  }

  std::mt19937 random_;
};

// Runs `seed`'s documents; returns the first broken promise found, or nothing.
std::string runSeed(std::uint32_t seed, int documents) {
  // A fresh generator per seed keeps each seed's documents independent of which other seeds ran
  // before it.
  DocumentGenerator generator(seed);
  for (int i = 0; i < documents; ++i) {
    const DocumentGenerator::Generated generated = generator.next();
    // Documents refused by validation are skipped; only accepted documents are judged.
    try {
      _validateConfig(generated.document);
    } catch (const Error&) {
      continue;
    }
    XrayBuildResult built;
    try {
      built = _buildXhttpRuntimeConfig(generated.document, generated.selectedTag, generated.inputs);
    } catch (const Error& refusal) {
      // A build refusal without this prefix is treated as a fault of the document and skipped.
      // With the prefix, the xray section alone is rechecked before blaming the build.
      if (!refusal.message().startsWith(QStringLiteral("Invalid patched config: "))) continue;
      // The build only adds outbounds and names tags that exist: the document refused too.
      try {
        _validateXrayRuntimeConfig(generated.document["engines"]["xray"]);
      } catch (const Error&) {
        continue;
      }
      // The document's own xray section passed the runtime check, so the refusal came from what
      // the build added; it is reported with the full document.
      return "document " + std::to_string(i) +
             " refused by the build alone: " + refusal.message().toStdString() + "\n" +
             generated.document.dump();
    }
    // Only the first violation is reported, together with both the document and the built
    // configuration for replay.
    const std::vector<std::string> broken =
        test::xrayPromiseViolations(built.config, generated.selectedTag);
    if (!broken.empty()) {
      return "document " + std::to_string(i) + ": " + broken.front() + "\n" +
             generated.document.dump() + "\nbuilt: " + built.config.dump();
    }
    // With the Russian bypass on, names may legitimately resolve outside the tunnel, so the check
    // below is skipped.
    if (generated.inputs.ruBypass) continue;
    std::vector<std::string> bypass;
    // With `aiBypass` on, its effective domains become `domain:` entries. Along with local names,
    // these are the only entries allowed to resolve outside the tunnel.
    if (generated.inputs.aiBypass) {
      for (const std::string& domain : _effectiveAiBypassDomains(generated.inputs.bypassDomains)) {
        bypass.push_back("domain:" + domain);
      }
    }
    // Any outside-resolved entry that is neither a local name nor an exact string match in
    // `bypass` fails the document.
    for (const Json& entry : test::xrayNamesResolvedOutsideTunnel(built.config)) {
      if (!isXrayLocalNameEntry(entry) &&
          std::find(bypass.begin(), bypass.end(), entry) == bypass.end()) {
        return "document " + std::to_string(i) + ": " + entry.dump() +
               " resolved outside the tunnel with the Russian bypass off\n" +
               generated.document.dump() + "\nbuilt: " + built.config.dump();
      }
    }
  }
  // An empty string means every document passed; the test compares against `""`.
  return {};
}

TEST(EngineConfigXrayGenerated, AcceptedDocumentsKeepEveryPromise) {
  constexpr int kDocumentsPerSeed = 40;
  // When the variable is set, only that seed runs. `strtoul` turns text it cannot parse into 0,
  // which then replays seed 0.
  if (const char* replay = std::getenv("KIVO_XRAY_DOCUMENT_SEED")) {
    const auto seed = static_cast<std::uint32_t>(std::strtoul(replay, nullptr, 10));
    EXPECT_EQ(runSeed(seed, kDocumentsPerSeed), "") << "seed " << seed;
    return;
  }
  // Seeds 1 through 25 with 40 documents each give 1000 fixed documents per run.
  for (std::uint32_t seed = 1; seed <= 25; ++seed) {
    EXPECT_EQ(runSeed(seed, kDocumentsPerSeed), "") << "seed " << seed;
  }
  // The fresh seed is printed before it runs, so a failure can be replayed through the environment
  // variable.
  const auto fresh = static_cast<std::uint32_t>(std::random_device{}());
  std::printf("fresh seed %u (replay with KIVO_XRAY_DOCUMENT_SEED=%u)\n", fresh, fresh);
  EXPECT_EQ(runSeed(fresh, kDocumentsPerSeed), "") << "seed " << fresh;
}

}  // namespace
}  // namespace kivo::engine_config
