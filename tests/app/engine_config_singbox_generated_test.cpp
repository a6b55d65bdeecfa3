// Generated document shapes for the "direct" connect: the realistic shapes of the routing table
// with rules of every form sing-box accepts inserted at random places (one text or a list,
// inverted, logical and/or, rule sets, regular expressions, actions, outbounds of every kind),
// judged by the same routing promises. Fixed seeds run every time; one fresh seed per run is
// printed and can be replayed with KIVO_ROUTING_SEED=<seed>.

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "tests/support/singbox_connect_path.h"

namespace kivo::testing {
namespace {

using engine_config::RoutingInputs;

// Every generated document starts from this one. Its outbounds put a selector and urltest groups
// next to two direct outbounds under different tags and a block outbound, and "mixed-group" joins
// a proxy node with the direct "bypass". Its DNS servers mix the typed format with the legacy
// "address" format. Both rule lists start empty and are filled at random.
const char* kBase = R"({
  "inbounds": [{"type": "tun", "tag": "tun-in"}],
  "outbounds": [
    {"type": "selector", "tag": "proxy", "outbounds": ["auto", "direct", "node-a", "node-b"]},
    {"type": "urltest", "tag": "auto", "outbounds": ["node-a", "node-b"]},
    {"type": "vless", "tag": "node-a", "server": "203.0.113.1", "server_port": 443},
    {"type": "shadowsocks", "tag": "node-b", "server": "203.0.113.2", "server_port": 8388},
    {"type": "direct", "tag": "direct"},
    {"type": "direct", "tag": "bypass"},
    {"type": "block", "tag": "block"},
    {"type": "urltest", "tag": "mixed-group", "outbounds": ["node-a", "bypass"]}
  ],
  "route": {"rules": [], "final": "proxy"},
  "dns": {
    "servers": [
      {"tag": "local", "type": "local"},
      {"tag": "legacy-local", "address": "local"},
      {"tag": "ru", "type": "udp", "server": "77.88.8.8", "detour": "bypass"},
      {"tag": "doh", "type": "https", "server": "dns.google", "detour": "proxy"},
      {"tag": "blocked", "address": "rcode://refused"},
      {"tag": "fake", "type": "fakeip"},
      {"tag": "grp", "type": "tls", "server": "8.8.8.8", "detour": "mixed-group"}
    ],
    "rules": [],
    "final": "doh"
  }
})";

// document() and inputs() draw from the same engine, so a seed fixes the whole sequence only as
// long as runSeed keeps calling them in the same order, one document and then its switches.
class Generator {
 public:
  // mt19937_64 yields the same stream for a seed everywhere. uniform_int_distribution's algorithm
  // is left to the standard library, so a seed replays the same documents only with the same
  // library.
  explicit Generator(std::uint64_t seed) : random_(seed) {}

  Json document() {
    Json doc = Json::parse(kBase);
    // The sniff rule goes in first, but the inserts below may still place rules before it. This
    // exercises both orders of the patch's own rules around it.
    if (chance(3)) doc["route"]["rules"].push_back(Json::parse(R"({"action": "sniff"})"));
    // upTo(5) gives 0 to 5 route rules. routeRule reads the document's outbound tags as they stand
    // now, so any rule can target any outbound, including block and the groups.
    for (int i = upTo(5); i > 0; --i) insertAnywhere(doc["route"]["rules"], routeRule(doc, 0));
    for (int i = upTo(4); i > 0; --i) insertAnywhere(doc["dns"]["rules"], dnsRule(0));
    if (chance(4)) doc["route"]["final"] = pick<std::string>({"bypass", "direct", "auto", "proxy"});
    if (chance(4)) doc["dns"]["final"] = pick<std::string>({"local", "ru", "doh", "fake", "grp"});
    // This runs after the possible reassignment above, so one document in five has no DNS final at
    // all, whatever was picked.
    if (chance(5)) doc["dns"].erase("final");
    // The inbound and both rules naming it are added together, so the forwarder never appears
    // without the rules that refer to it.
    if (chance(4)) {
      // A local DNS forwarder and the rules naming it.
      doc["inbounds"].push_back(Json::parse(
          R"({"type": "direct", "tag": "dns-in", "listen": "127.0.0.1", "listen_port": 5353})"));
      insertAnywhere(doc["route"]["rules"],
                     Json::parse(R"({"inbound": ["dns-in"], "outbound": "direct"})"));
      insertAnywhere(doc["dns"]["rules"],
                     Json::parse(R"({"inbound": "dns-in", "server": "local"})"));
    }
    // Index 0 is the "proxy" selector of kBase, so the default is always one of its members.
    if (chance(4)) doc["outbounds"][0]["default"] = pick<std::string>({"direct", "auto", "node-b"});
    return doc;
  }

  RoutingInputs inputs() {
    RoutingInputs in;
    in.ruBypass = chance(2);
    in.aiBypass = chance(2);
    in.adBlock = chance(2);
    if (chance(4)) in.bypassDomains = {"web.telegram.org", "corp.example"};
    // "nl-amsterdam" names no outbound in kBase, and "direct" and "auto" are not proxies, so most
    // draws need the selector fallback.
    in.selectedServerId = pick<std::string>({"nl-amsterdam", "node-b", "direct", "auto"});
    return in;
  }

 private:
  // The draw is uniform over 1..oneIn inclusive, so chance(4) is true for one value in four.
  bool chance(int oneIn) { return std::uniform_int_distribution<int>(1, oneIn)(random_) == 1; }
  // Both bounds are inclusive: upTo(n) has n+1 outcomes, for example 0 to 5 for upTo(5).
  int upTo(int n) { return std::uniform_int_distribution<int>(0, n)(random_); }
  template <typename T>
  T pick(std::vector<T> choices) {
    // The index is uniform over 0..size-1. For three choices upTo(2) yields 0, 1 or 2.
    return choices[std::size_t(upTo(int(choices.size()) - 1))];
  }

  void insertAnywhere(Json& list, Json rule) {
    // The position runs from 0 to size inclusive, so the rule may also be appended. A list of two
    // gives positions 0, 1 or 2.
    const auto at = std::ptrdiff_t(upTo(int(list.size())));
    list.insert(list.begin() + at, std::move(rule));
  }

  Json matcherValue(const std::vector<std::string>& pool) {
    // Half the time the value is a single string. Otherwise it is a list of one or two entries,
    // which may repeat.
    if (chance(2)) return pick(pool);
    Json list = Json::array();
    for (int i = upTo(2) + 1; i > 0; --i) list.push_back(pick(pool));
    return list;
  }

  // Conditions only: the target is added by the caller.
  Json condition(int depth) {
    // Only depths 0 and 1 may nest, so logical rules go at most two levels deep. Each one gets
    // exactly two sub-conditions.
    if (depth < 2 && chance(4)) {
      Json logical = Json::object();
      logical["type"] = "logical";
      logical["mode"] = pick<std::string>({"and", "or"});
      logical["rules"] = Json::array({condition(depth + 1), condition(depth + 1)});
      if (chance(4)) logical["invert"] = true;
      return logical;
    }
    Json rule = Json::object();
    const std::vector<std::string> names = {
        "telegram.org", "t.me",        "org",      "me",        "telegram", "gram",
        "example.com",  ".telegra.ph", "tdesktop", "yandex.ru", "pe"};
    // One or two matchers per rule. Drawing the same key twice overwrites it, so a rule may end
    // with a single key.
    for (int i = upTo(1) + 1; i > 0; --i) {
      // upTo(8) has nine outcomes; 8 falls to the default branch and gives ip_is_private.
      switch (upTo(8)) {
        case 0:
          rule["domain"] = matcherValue(names);
          break;
        case 1:
          rule["domain_suffix"] = matcherValue(names);
          break;
        case 2:
          rule["domain_keyword"] = matcherValue(names);
          break;
        case 3:
          rule["domain_regex"] = matcherValue({"^.*$", ".*telegram.*"});
          break;
        case 4:
          rule["rule_set"] = matcherValue({"geosite-ru", "geosite-telegram"});
          break;
        case 5:
          rule["ip_cidr"] = matcherValue({"10.0.0.0/8", "91.108.4.0/22"});
          break;
        case 6:
          rule["port"] = pick<int>({443, 8443});
          break;
        case 7:
          rule["network"] = matcherValue({"tcp", "udp"});
          break;
        default:
          rule["ip_is_private"] = true;
          break;
      }
    }
    if (chance(5)) rule["invert"] = true;
    return rule;
  }

  Json routeRule(const Json& doc, int depth) {
    Json rule = condition(depth);
    // The values 0 to 9 map as follows: 0 is reject, 1 is route-options with no target, 2 is the
    // explicit "route" action with an outbound, and 3 to 9 (seven in ten) give the plain form with
    // only an outbound.
    const int action = upTo(9);
    if (action == 0) {
      rule["action"] = "reject";
    } else if (action == 1) {
      rule["action"] = "route-options";
    } else {
      if (action == 2) rule["action"] = "route";
      std::vector<std::string> tags;
      for (const Json& outbound : doc["outbounds"]) tags.push_back(outbound["tag"]);
      rule["outbound"] = pick(tags);
    }
    return rule;
  }

  Json dnsRule(int depth) {
    Json rule = condition(depth);
    // One rule in eight drops its condition for the "outbound": "any" form. About seven in
    // sixty-four get the local-names suffix rule instead.
    if (chance(8)) {
      rule = Json::object({{"outbound", "any"}});
    } else if (chance(8)) {
      rule = Json::object({{"domain_suffix", Json::array({".local", "lan"})}});
    }
    // One in ten rules rejects. The others name any server, including the legacy-format ones and
    // the refusing resolver.
    if (chance(10)) {
      rule["action"] = "reject";
    } else {
      rule["server"] =
          pick<std::string>({"local", "legacy-local", "ru", "doh", "blocked", "fake", "grp"});
    }
    return rule;
  }

  std::mt19937_64 random_;
};

// Refused documents are skipped but still counted in the loop. ASSERT_EQ stops this seed at its
// first violating document, whose dump and switches are printed with the seed to replay. After the
// loop, more than half of the documents must have been accepted.
void runSeed(std::uint64_t seed, int documents) {
  Generator generate(seed);
  int accepted = 0;
  for (int i = 0; i < documents; ++i) {
    const Json document = generate.document();
    const RoutingInputs in = generate.inputs();
    const SingboxConnect connect = connectThroughSingbox(document, in);
    if (connect.refusal) continue;
    ++accepted;
    const auto violations = singboxRoutingViolations(document, connect);
    ASSERT_EQ(violations, std::vector<std::string>{})
        << "seed " << seed << ", document #" << i << " (replay with KIVO_ROUTING_SEED=" << seed
        << "):\n"
        << document.dump(1) << "\nswitches ru=" << in.ruBypass << " ai=" << in.aiBypass
        << " ads=" << in.adBlock << " selected=" << in.selectedServerId;
  }
  // The generator writes documents the subscription check accepts.
  EXPECT_GT(accepted, documents / 2) << "seed " << seed;
}

TEST(SingboxRoutingGenerated, FixedSeeds) {
  // These seeds run on every run, 200 documents each.
  for (const std::uint64_t seed : {1u, 2u, 3u, 26u, 33u}) runSeed(seed, 200);
}

TEST(SingboxRoutingGenerated, FreshSeed) {
  // random_device yields an unsigned int, so fresh seeds stay within 32 bits. strtoull returns 0
  // for text that does not start with digits.
  std::uint64_t seed = std::random_device{}();
  if (const char* replay = std::getenv("KIVO_ROUTING_SEED"))
    seed = std::strtoull(replay, nullptr, 10);
  // The seed is both printed and recorded as a test property, so it appears in the console and in
  // the XML report alike.
  std::cout << "KIVO_ROUTING_SEED=" << seed << std::endl;
  RecordProperty("KIVO_ROUTING_SEED", std::to_string(seed));
  runSeed(seed, 200);
}

}  // namespace
}  // namespace kivo::testing
