// The bench's statistics, output and generated documents.

#include "bench/bench_common.h"

#include <time.h>

#include <algorithm>
#include <cstdio>

namespace kivo::bench {

// Steady-clock time since start, as fractional milliseconds.
double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

namespace {
// A function-local static is built on first use, so setTurnObserver and turnObserver share one
// observer whatever the order of static initialisation. It stays an empty std::function until one
// is set.
TurnObserver& observerSlot() {
  static TurnObserver observer;
  return observer;
}
}  // namespace

// Passing an empty function clears the observer.
void setTurnObserver(TurnObserver observer) { observerSlot() = std::move(observer); }
const TurnObserver& turnObserver() { return observerSlot(); }

// Counts only the calling thread's processor time. Seconds and nanoseconds are combined: 2 s and
// 500000 ns give 2000.5 ms.
double threadCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// ---- statistics and output ----

Spread spreadOf(std::vector<double> samples) {
  Spread s;
  // An empty sample list gives all zeros.
  if (samples.empty()) return s;
  // The vector is taken by value, so the sort leaves the caller's samples untouched.
  std::sort(samples.begin(), samples.end());
  const std::size_t n = samples.size();
  // An odd count takes the middle sample; an even count averages the two middle ones, so {1, 2, 4,
  // 9} gives (2 + 4) / 2 = 3.
  s.median = n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
  s.low = samples.front();
  s.high = samples.back();
  return s;
}

// One line of the final table.
struct Row {
  std::string name;
  Spread value;
  std::string unit;
  std::string note;
};

namespace {
// Rows are kept in call order, and printTable prints them in that order.
std::vector<Row> rows;
}  // namespace

void figure(const std::string& name, const Spread& value, const std::string& unit,
            const std::string& what) {
  // Only the median is printed here. The flush makes each figure line visible at once to a reader
  // of piped stdout.
  std::printf("figure: %s %.3f %s\n", name.c_str(), value.median, unit.c_str());
  std::fflush(stdout);
  rows.push_back({name, value, unit, what});
}

void part(const std::string& name, const Spread& value, const std::string& unit,
          const std::string& what) {
  // The two-space indent sets a part under the figure before it in the table. No figure line is
  // printed for a part.
  rows.push_back({"  " + name, value, unit, what});
}

void printTable() {
  std::printf("\n%-30s %12s %-6s %24s  %s\n", "figure", "median", "unit", "spread (min - max)",
              "what it runs");
  std::printf("%s\n", std::string(120, '-').c_str());
  for (const Row& row : rows) {
    char spread[64];
    // Formats the lowest and highest sample; snprintf truncates rather than overrun the 64-byte
    // buffer.
    std::snprintf(spread, sizeof spread, "%.3f - %.3f", row.value.low, row.value.high);
    std::printf("%-30s %12.3f %-6s %24s  %s\n", row.name.c_str(), row.value.median,
                row.unit.c_str(), spread, row.note.c_str());
  }
}

// ---- generated documents ----

QString serverId(int i) { return QStringLiteral("srv-%1").arg(i, 4, 10, QLatin1Char('0')); }

std::vector<Server> generatedServers(int count) {
  std::vector<Server> servers;
  for (int i = 0; i < count; ++i) {
    Server s;
    // Ids are zero-padded to four digits (7 gives srv-0007), matching availableServers and the
    // outbound tags for the same index.
    s.id = serverId(i);
    s.name = QStringLiteral("City %1").arg(i);
    s.flag = QStringLiteral("🇳🇱");
    // Countries cycle through 40 names, so i = 41 gets "Country 1".
    s.country = QStringLiteral("Country %1").arg(i % 40);
    servers.push_back(s);
  }
  return servers;
}

Json availableServers(int count, bool xhttp) {
  Json list = Json::array();
  for (int i = 0; i < count; ++i) {
    Json server = {{"id", serverId(i).toStdString()},
                   {"name", "City " + std::to_string(i)},
                   {"flag", "🇳🇱"},
                   {"country", "Country " + std::to_string(i % 40)}};
    // Built the same way as xhttpDocument's outbound tags, so server 0 points at
    // "xhttp-srv-0000-out".
    if (xhttp) server["xhttp_outbound_tag"] = "xhttp-" + serverId(i).toStdString() + "-out";
    list.push_back(server);
  }
  return list;
}

Json directDocument(int count) {
  // The selector lists "auto" first and then every server tag; the urltest group gets the server
  // tags only.
  Json members = Json::array({"auto"});
  Json autoMembers = Json::array();
  Json outbounds = Json::array();
  for (int i = 0; i < count; ++i) {
    const std::string tag = serverId(i).toStdString();
    members.push_back(tag);
    autoMembers.push_back(tag);
  }
  outbounds.push_back(
      {{"type", "selector"}, {"tag", "select"}, {"outbounds", members}, {"default", "auto"}});
  outbounds.push_back({{"type", "urltest"}, {"tag", "auto"}, {"outbounds", autoMembers}});
  for (int i = 0; i < count; ++i) {
    // The third octet is 113 + i / 250 and the fourth is i % 250 + 1, so i = 260 gives
    // 203.0.114.11. The uuid ends in 100000000000 + i, a 12-digit number.
    outbounds.push_back(
        {{"type", "vless"},
         {"tag", serverId(i).toStdString()},
         {"server", "203.0." + std::to_string(113 + i / 250) + "." + std::to_string(i % 250 + 1)},
         {"server_port", 443},
         {"uuid", "00000000-0000-4000-8000-" + std::to_string(100000000000 + i)},
         {"flow", "xtls-rprx-vision"},
         {"tls",
          {{"enabled", true},
           {"server_name", "www.example.com"},
           {"reality", {{"enabled", true}, {"public_key", "pk-" + std::to_string(i)}}}}}});
  }
  // These three tags are the ones named by the route rules and the direct DNS detour.
  outbounds.push_back({{"type", "direct"}, {"tag", "direct"}});
  outbounds.push_back({{"type", "block"}, {"tag", "block"}});
  outbounds.push_back({{"type", "dns"}, {"tag", "dns-out"}});
  return Json{
      {"log", {{"level", "info"}}},
      {"dns",
       {{"servers", Json::array({{{"tag", "proxy-dns"},
                                  {"type", "https"},
                                  {"server", "dns.google"},
                                  {"detour", "select"}},
                                 {{"tag", "direct-dns"},
                                  {"type", "udp"},
                                  {"server", "77.88.8.8"},
                                  {"detour", "direct"}}})},
        {"final", "proxy-dns"}}},
      {"inbounds",
       Json::array(
           {{{"type", "tun"}, {"tag", "tun-in"}, {"address", Json::array({"172.19.0.1/30"})}}})},
      {"outbounds", outbounds},
      {"route",
       {{"rules", Json::array({{{"protocol", "dns"}, {"outbound", "dns-out"}},
                               {{"ip_is_private", true}, {"outbound", "direct"}}})},
        {"final", "select"},
        {"auto_detect_interface", true}}},
      {"available_methods", Json::array({"direct"})},
      {"available_servers", availableServers(count, false)},
      {"_kivo_settings", {{"ai_bypass", true}, {"settings_updated_at", "2026-01-01T00:00:00Z"}}}};
}

Json xhttpDocument(int count) {
  Json outbounds = Json::array();
  for (int i = 0; i < count; ++i) {
    outbounds.push_back(
        {{"tag", "xhttp-" + serverId(i).toStdString() + "-out"},
         {"protocol", "vless"},
         {"settings",
          {{"vnext", Json::array({{{"address", "203.0.113." + std::to_string(i % 250 + 1)},
                                   {"port", 443},
                                   {"users", Json::array({{{"id", "u-" + std::to_string(i)},
                                                           {"encryption", "none"}}})}}})}}},
         {"streamSettings",
          {{"network", "xhttp"},
           {"security", "reality"},
           {"xhttpSettings", {{"path", "/p" + std::to_string(i)}}}}}});
  }
  outbounds.push_back({{"tag", "direct"}, {"protocol", "freedom"}});
  outbounds.push_back({{"tag", "block"}, {"protocol", "blackhole"}});
  outbounds.push_back({{"tag", "dns-out"}, {"protocol", "dns"}});
  // The last routing rule sends the remaining tcp and udp traffic to the first server's outbound.
  // That outbound exists only when count is at least 1.
  return Json{
      {"schema_version", 2},
      {"available_methods", Json::array({"direct", "xhttp"})},
      {"available_servers", availableServers(count, true)},
      {"engines",
       {{"xray",
         {{"log", {{"loglevel", "warning"}}},
          {"dns", {{"servers", Json::array({"https://dns.google/dns-query", "localhost"})}}},
          {"outbounds", outbounds},
          {"routing",
           {{"domainStrategy", "IPIfNonMatch"},
            {"rules",
             Json::array(
                 {{{"type", "field"}, {"port", 53}, {"outboundTag", "dns-out"}},
                  {{"type", "field"}, {"ip", Json::array({"geoip:ru"})}, {"outboundTag", "direct"}},
                  {{"type", "field"},
                   {"network", "tcp,udp"},
                   {"outboundTag", "xhttp-srv-0000-out"}}})}}}}}}}};
}

// The per-server size comes from 100 servers. With a base of 50,000 bytes and a target of
// 5,000,000, the estimate is 10,000 servers, and each step removes 1% (100 at that size),
// regenerating and dumping the document to check it. An estimate of 100 or fewer is returned
// unchecked.
int serversForDocumentBytes(qint64 bytes) {
  // The document grows by a near-constant amount per server: estimate from a small one, then
  // step down until it fits.
  const qint64 base = qint64(directDocument(100).dump().size());
  int count = int(double(bytes) / (double(base) / 100.0));
  while (count > 100 && qint64(directDocument(count).dump().size()) > bytes) count -= count / 100;
  return count;
}

}  // namespace kivo::bench
