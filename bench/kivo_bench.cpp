// The performance bench: measures what the user feels (screen updates, the cost of a connect
// beyond the network, the UI thread's pauses) on documents generated here, and prints each figure
// as `figure: <name> <value> <unit>` followed by a table. Every figure is the median of repeated
// runs, shown with its spread; every ratio compares two things measured side by side in this run.
// Nothing here is a test: no figure is checked against a goal.

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/screens/home_screen.h"
#include "app/screens/locations_screen.h"
#include "app/services/deployment.h"
#include "app/services/http/http_client.h"
#include "app/services/telemetry/telemetry_file_worker.h"
#include "app/services/telemetry/telemetry_service.h"
#include "app/state/catalog/server_catalog.h"
#include "app/widgets/theme.h"
#include "bench/bench_process.h"
#include "engine/channels/standard_codec.h"
#include "engine/plugins/preferences_store.h"
#include "tests/app/vpn_state_fixture.h"
#include "tests/support/test_panel.h"

namespace kivo {
namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// ---- statistics and output ----

struct Spread {
  double median = 0;
  double low = 0;
  double high = 0;
};

Spread spreadOf(std::vector<double> samples) {
  Spread s;
  if (samples.empty()) return s;
  std::sort(samples.begin(), samples.end());
  const std::size_t n = samples.size();
  s.median = n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
  s.low = samples.front();
  s.high = samples.back();
  return s;
}

struct Row {
  std::string name;
  Spread value;
  std::string unit;
  std::string note;
};

std::vector<Row> rows;

void figure(const std::string& name, const Spread& value, const std::string& unit,
            const std::string& note = {}) {
  std::printf("figure: %s %.3f %s\n", name.c_str(), value.median, unit.c_str());
  std::fflush(stdout);
  rows.push_back({name, value, unit, note});
}

void printTable(int runs) {
  std::printf("\n%-30s %12s %-6s %24s  %s\n", "figure", "median", "unit", "spread (min - max)",
              "what");
  std::printf("%s\n", std::string(114, '-').c_str());
  for (const Row& row : rows) {
    char spread[64];
    std::snprintf(spread, sizeof spread, "%.3f - %.3f", row.value.low, row.value.high);
    std::printf("%-30s %12.3f %-6s %24s  %s\n", row.name.c_str(), row.value.median,
                row.unit.c_str(), spread, row.note.c_str());
  }
  std::printf("\nMedians over %d runs each (fewer where noted).\n", runs);
}

using bench::drainEvents;
using bench::residentKiB;

// ---- generated documents ----

QString serverId(int i) { return QStringLiteral("srv-%1").arg(i, 4, 10, QLatin1Char('0')); }

std::vector<Server> generatedServers(int count) {
  std::vector<Server> servers;
  for (int i = 0; i < count; ++i) {
    Server s;
    s.id = serverId(i);
    s.name = QStringLiteral("City %1").arg(i);
    s.flag = QStringLiteral("🇳🇱");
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
    if (xhttp) server["xhttp_outbound_tag"] = "xhttp-" + serverId(i).toStdString() + "-out";
    list.push_back(server);
  }
  return list;
}

// A sing-box subscription of `count` servers behind a selector and an automatic group.
Json directDocument(int count) {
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

// An xray subscription (second schema) of `count` servers.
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

// ---- the model on its scripted host ----

// The real connection model with the tests' stand-ins (scripted host, in-memory preferences,
// subscriptions served from memory) and the telemetry journal on its own thread as in the
// program, whose completions come back through the Qt loop to the model's virtual clock.
class Harness : public VpnStateTest {
 public:
  void TestBody() override {}

  // With `preferencesFile`, the model and the journal share one store that reads that file, as in
  // the program (the account, the method and the catalog come from it); without, the account is
  // seeded in memory.
  void start(const Json& direct, const Json& xhttp, const QString& method,
             const std::vector<Server>& catalog, bool init = true,
             const QString& preferencesFile = {}) {
    SetUp();
    if (!preferencesFile.isEmpty()) {
      modelPreferences = std::make_shared<FilePreferencesStore>(preferencesFile, scheduler);
    }
    TelemetryService::Dependencies deps;
    deps.scheduler = &scheduler;
    deps.openPreferences = [this]() -> std::shared_ptr<PreferencesStore> {
      return modelPreferences ? modelPreferences : telemetryPrefs;
    };
    deps.packageInfo = []() -> QCoro::Task<PackageInfo> {
      PackageInfo info;
      info.version = QStringLiteral("1.0.0");
      info.buildNumber = QStringLiteral("1");
      co_return info;
    };
    deps.applicationSupportDirectory = [this] { return temp.path() + QStringLiteral("/support"); };
    deps.temporaryDirectory = [this] { return temp.path() + QStringLiteral("/tmp"); };
    deps.uploadExecutor = [](HttpRequest) -> QCoro::Task<HttpResponse> {
      throw SocketException(QStringLiteral("no network in the bench"));
      co_return HttpResponse();
    };
    deps.gzipWorker = [](QByteArray body) -> QCoro::Task<QByteArray> { co_return body; };
    // The journal's thread as in the program: records handed over without a round trip, synced
    // to disk when the thread is idle. Work the model awaits is counted on its way out and back,
    // so virtual time stands still while the thread has it.
    deps.fileThread = worker;
    deps.fileWorker = [this](std::function<void()> work) { return onFileThread(std::move(work)); };
    TelemetryService::resetForTesting(std::move(deps));

    subscriptions->documents[kSubscriptionUrl] = direct;
    subscriptions->documents[kXhttpUrl] = xhttp;
    activate();
    if (preferencesFile.isEmpty()) {
      prefs->seed(QStringLiteral("bypass_method"), method);
      if (!catalog.empty()) {
        prefs->seed(catalog::_serverCatalogKey(kSubscriptionUrl),
                    catalog::_encodeServerCatalogPayload(catalog, QStringLiteral("select")));
        prefs->seed(catalog::kSelectedServerKey, catalog.front().id);
      }
    }
    if (init) drive(model().init());
    backend->clearCalls();
  }

  // The preferences file of an activated account (the keys activate() seeds) on `method` with
  // `catalog` stored, as the program finds it at start.
  static void writePreferencesFile(const QString& path, const QString& method,
                                   const std::vector<Server>& catalog) {
    PreferencesCache cache;
    cache.setString(QStringLiteral("subscription_url"), kSubscriptionUrl);
    cache.setBool(QStringLiteral("start_on_startup"), false);
    cache.setBool(QStringLiteral("kill_switch"), true);
    cache.setString(QStringLiteral("bypass_method"), method);
    cache.setString(catalog::_serverCatalogKey(kSubscriptionUrl),
                    catalog::_encodeServerCatalogPayload(catalog, QStringLiteral("select")));
    cache.setString(catalog::kSelectedServerKey, catalog.front().id);
    QFile file(path);
    const std::string text = cache.toJson();
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(text.data(), qint64(text.size())) != qint64(text.size())) {
      std::fprintf(stderr, "bench: cannot write %s\n", qPrintable(path));
      std::abort();
    }
  }

  void stop() {
    driveUntil([this] { return _fileWorkOut == 0; });
    worker->waitUntilIdle();
    TearDown();
    worker->finish();
    _alive.reset();
  }

  // Runs the model's clock and the Qt loop until `done`. Virtual time moves (straight to the next
  // timer) only when nothing is left to run now and no journal work is out on its thread.
  void driveUntil(const std::function<bool()>& done) {
    for (int spins = 0; !done() && spins < 1'000'000; ++spins) {
      scheduler.runUntilIdle();
      QCoreApplication::processEvents();
      if (done() || scheduler.hasPostedWork()) continue;
      if (_fileWorkOut > 0) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
        continue;
      }
      if (const std::optional<qint64> delay = scheduler.nextTimerDelay()) {
        scheduler.advance(std::max<qint64>(*delay, 0));
      }
    }
  }

  void drive(QCoro::Task<void> task) {
    bool finished = false;
    auto wrapper = [](QCoro::Task<void> inner, bool& flag) -> QCoro::Task<void> {
      try {
        co_await inner;
      } catch (...) {
      }
      flag = true;
    };
    QCoro::Task<void> running = wrapper(std::move(task), finished);
    driveUntil([&] { return finished; });
  }

  // The time from connect() to the host receiving "startVPN", taken when the call arrives; and,
  // in `untilIdle`, the time until the loop first had nothing left to run after it (what the
  // model did next on the same turns: the answer, the status, the first steps of the proof).
  double connectOnce(double* untilIdle = nullptr) {
    const int before = backend->callCount(QStringLiteral("startVPN"));
    std::optional<Clock::time_point> received;
    backend->onCall = [&received](const FakeVpnBackend::Call& call) {
      if (call.method == QLatin1String("startVPN") && !received) received = Clock::now();
    };
    const auto start = Clock::now();
    bool finished = false;
    auto wrapper = [](QCoro::Task<void> inner, bool& flag) -> QCoro::Task<void> {
      try {
        co_await inner;
      } catch (...) {
      }
      flag = true;
    };
    QCoro::Task<void> running = wrapper(model().connect(), finished);
    driveUntil([&] { return backend->callCount(QStringLiteral("startVPN")) > before || finished; });
    if (untilIdle) *untilIdle = msSince(start);
    backend->onCall = nullptr;
    const double ms =
        std::chrono::duration<double, std::milli>(received.value_or(Clock::now()) - start).count();
    driveUntil([&] { return finished; });
    drive(model().disconnect());
    scheduler.runUntilIdle();
    return ms;
  }

  using VpnStateTest::model;
  using VpnStateTest::scheduler;
  int fileHandOvers = 0;  // journal work handed to the thread so far
  std::shared_ptr<TelemetryFileWorker> worker = std::make_shared<TelemetryFileWorker>();

 private:
  int _fileWorkOut = 0;  // journal work handed to the thread and not yet back
  std::shared_ptr<int> _alive = std::make_shared<int>(0);
  QCoro::Task<void> onFileThread(std::function<void()> work) {
    Completer<void> done(scheduler);
    ++_fileWorkOut;
    ++fileHandOvers;
    worker->post(
        [this, alive = std::weak_ptr<int>(_alive), work = std::move(work), done]() mutable {
          std::exception_ptr error;
          try {
            work();
          } catch (...) {
            error = std::current_exception();
          }
          QMetaObject::invokeMethod(
              qApp,
              [this, alive, done, error]() mutable {
                // Work that comes back after the harness went has nobody left to tell.
                if (alive.expired()) return;
                --_fileWorkOut;
                if (error) {
                  done.completeError(error);
                } else {
                  done.complete();
                }
              },
              Qt::QueuedConnection);
        });
    co_await done.future();
  }
};

// ---- figures ----

void benchCodec(int runs) {
  // About 1 MB of what the channels carry: configuration and log texts (mostly ASCII, some
  // Cyrillic), byte buffers, number lists, and many small values and records.
  QVariantMap map;
  QString config;
  while (config.size() < 16000) config += QStringLiteral("{\"tag\":\"srv-0001\",\"port\":443},");
  const QString russian = QStringLiteral("Сервер недоступен, повтор через 5 с. ").repeated(150);
  for (int i = 0; i < 36; ++i) map.insert(QStringLiteral("config-%1").arg(i), config);
  for (int i = 0; i < 12; ++i) map.insert(QStringLiteral("log-%1").arg(i), russian);
  for (int i = 0; i < 8; ++i) {
    map.insert(QStringLiteral("bytes-%1").arg(i), QByteArray(16000, char('a' + i)));
    QList<double> samples(1000);
    for (int j = 0; j < 1000; ++j) samples[j] = j * 0.25;
    map.insert(QStringLiteral("samples-%1").arg(i), QVariant::fromValue(samples));
  }
  for (int i = 0; i < 3000; ++i) {
    const QString key = QStringLiteral("key-%1").arg(i);
    switch (i % 6) {
      case 0:
        map.insert(key, i);
        break;
      case 1:
        map.insert(key, i * 1.5);
        break;
      case 2:
        map.insert(key, QStringLiteral("server srv-%1 answered").arg(i));
        break;
      case 3:
        map.insert(key, QVariantList{i, QStringLiteral("a"), true, QVariant()});
        break;
      case 4:
        map.insert(key, QVariantMap{{QStringLiteral("id"), i},
                                    {QStringLiteral("name"), QStringLiteral("Город %1").arg(i)},
                                    {QStringLiteral("ok"), false}});
        break;
      default:
        map.insert(key, qint64(i) << 40);
        break;
    }
  }
  const QByteArray sample = StandardMessageCodec::encode(map);
  const double megabytes = sample.size() / 1e6;
  std::vector<double> rates, encodes, decodes;
  std::vector<double> copies;
  QByteArray copy(sample.size(), '\0');
  for (int r = 0; r < runs; ++r) {
    const auto start = Clock::now();
    const QByteArray bytes = StandardMessageCodec::encode(map);
    const double encodeMs = msSince(start);
    const auto decodeStart = Clock::now();
    const QVariant back = StandardMessageCodec::decode(bytes);
    const double decodeMs = msSince(decodeStart);
    const double ms = msSince(start);
    encodes.push_back(megabytes / (encodeMs / 1000.0));
    decodes.push_back(megabytes / (decodeMs / 1000.0));
    if (back.toMap().size() != map.size()) std::abort();
    rates.push_back(megabytes / (ms / 1000.0));
    const auto copyStart = Clock::now();
    std::memcpy(copy.data(), sample.constData(), sample.size());
    copies.push_back(megabytes / (msSince(copyStart) / 1000.0));
  }
  figure("codec_mb_per_s", spreadOf(rates), "MB/s",
         "encode + decode of a " + std::to_string(sample.size() / 1024) + " KiB map");
  rows.push_back({"  encode", spreadOf(encodes), "MB/s", ""});
  rows.push_back({"  decode", spreadOf(decodes), "MB/s", ""});
  rows.push_back({"  memcpy of the bytes", spreadOf(copies), "MB/s", "for scale"});
}

void benchScreens(int runs, int servers) {
  Harness harness;
  harness.start(directDocument(servers), xhttpDocument(servers), QStringLiteral("direct"),
                generatedServers(servers));
  VpnState& model = harness.model();
  int round = 0;
  // Every server gets a new latency, as after a round of measurements.
  auto newLatencies = [&] {
    ++round;
    for (int i = 0; i < servers; ++i) model.latencies[serverId(i)] = 40 + (i * 7 + round) % 400;
  };
  auto measure = [&](QWidget* screen, std::vector<double>& samples, bool change) {
    screen->resize(440, 760);
    screen->show();
    drainEvents();
    for (int r = 0; r < runs; ++r) {
      if (change) newLatencies();
      const auto start = Clock::now();
      model.notifyListeners();
      drainEvents();
      samples.push_back(msSince(start));
    }
  };
  {
    std::vector<double> changed, same;
    auto* screen = new LocationsScreen(model, harness.scheduler);
    measure(screen, changed, true);
    measure(screen, same, false);
    delete screen;
    drainEvents();
    figure("locations_update_ms", spreadOf(changed), "ms",
           std::to_string(servers) + " servers, every latency new");
    rows.push_back(
        {"  nothing shown changed", spreadOf(same), "ms", "a traffic-only notification"});
  }
  {
    std::vector<double> changed;
    auto* screen = new HomeScreen(model, harness.scheduler);
    measure(screen, changed, true);
    delete screen;
    drainEvents();
    figure("home_update_ms", spreadOf(changed), "ms", std::to_string(servers) + " servers");
  }
  harness.stop();
}

void benchConnect(int runs, int servers) {
  const Json direct = directDocument(servers);
  const Json xhttp = xhttpDocument(servers);
  std::vector<double> worst, ratios, floors;
  std::vector<double> perMethod[2], idleMethod[2];
  const QString methods[2] = {QStringLiteral("direct"), QStringLiteral("xhttp")};
  Harness harnesses[2];
  for (int m = 0; m < 2; ++m) harnesses[m].start(direct, xhttp, methods[m], {});
  for (int m = 0; m < 2; ++m) harnesses[m].connectOnce();  // warm-up: caches, first records
  const int handOversBefore = harnesses[0].fileHandOvers;
  for (int r = 0; r < runs; ++r) {
    double runWorst = 0;
    double runFloor = 0;
    for (int m = 0; m < 2; ++m) {
      double untilIdle = 0;
      const double ms = harnesses[m].connectOnce(&untilIdle);
      perMethod[m].push_back(ms);
      idleMethod[m].push_back(untilIdle);
      runWorst = std::max(runWorst, ms);
      // The floor, measured beside it: the method's document parsed and dumped once.
      const std::string text = (m == 0 ? direct : xhttp).dump();
      const auto start = Clock::now();
      const Json parsed = Json::parse(text);
      const std::string again = parsed.dump();
      const double floor = msSince(start);
      if (again.size() != text.size()) std::abort();
      if (ms >= runWorst) runFloor = floor;
    }
    worst.push_back(runWorst);
    floors.push_back(runFloor);
    ratios.push_back(runWorst / runFloor);
  }
  const double handOvers = double(harnesses[0].fileHandOvers - handOversBefore) / runs;
  for (Harness& harness : harnesses) harness.stop();
  figure("connect_overhead_ms", spreadOf(worst), "ms",
         "connect() to \"startVPN\", worse of direct and xhttp, " + std::to_string(servers) +
             " servers");
  rows.push_back({"  direct", spreadOf(perMethod[0]), "ms", ""});
  rows.push_back({"  xhttp", spreadOf(perMethod[1]), "ms", ""});
  rows.push_back({"  direct, loop idle", spreadOf(idleMethod[0]), "ms",
                  "until the loop first waits after \"startVPN\""});
  rows.push_back({"  xhttp, loop idle", spreadOf(idleMethod[1]), "ms", ""});
  rows.push_back({"  floor", spreadOf(floors), "ms", "parse + dump of that document once"});
  rows.push_back({"  journal hand-overs", Spread{handOvers, handOvers, handOvers}, "each",
                  "per direct connect and disconnect, each awaited by the model"});
  figure("connect_overhead_ratio", spreadOf(ratios), "x", "connect overhead / floor, same run");
}

// The longest pause of the UI thread while `task` runs: a zero-interval timer fires whenever the
// loop is free, so the largest gap between its firings is the longest busy stretch.
template <typename Start>
double longestPause(Start start) {
  QTimer heartbeat;
  heartbeat.setInterval(0);
  auto last = Clock::now();
  double longest = 0;
  QObject::connect(&heartbeat, &QTimer::timeout, [&] {
    longest = std::max(longest, msSince(last));
    last = Clock::now();
  });
  heartbeat.start();
  last = Clock::now();
  start();
  longest = std::max(longest, msSince(last));
  return longest;
}

void benchRequest(int runs) {
  TestPanel panel(TestPanel::Certificate::Panel, Scheduler::main());
  TestPanel::Answer answer;
  answer.body = "ok";
  panel.route("GET", "/ping", answer);
  HttpClient client(Scheduler::main());
  auto request = [&] {
    HttpRequest r;
    r.url = QUrl(QStringLiteral("https://panel.test:%1/ping").arg(panel.port()));
    r.dialAddress = QStringLiteral("127.0.0.1");
    r.extraCaPem = TestPanel::testCaPem();
    return r;
  };
  auto once = [&] {
    bool ok = false;
    auto run = [&]() -> QCoro::Task<void> {
      try {
        const HttpResponse response = co_await client.send(request());
        ok = response.statusCode == 200;
      } catch (...) {
      }
    };
    QCoro::waitFor(run());
    if (!ok) std::fprintf(stderr, "bench: the local HTTPS request failed\n");
  };
  // The process's first request also has the system's roots read (on a worker) before it starts.
  const double first = longestPause(once);
  std::vector<double> pauses;
  for (int r = 0; r < runs; ++r) pauses.push_back(longestPause(once));
  figure("ui_block_request_ms", spreadOf(pauses), "ms",
         "longest UI-thread pause inside one HTTPS request (local TLS panel)");
  rows.push_back({"  first request", Spread{first, first, first}, "ms",
                  "the process's first, which has the trust store read (once)"});
}

void benchRecords(int bursts) {
  QTemporaryDir temp;
  auto prefs = std::make_shared<InMemoryPreferences>();
  auto worker = std::make_shared<TelemetryFileWorker>();
  TelemetryService::Dependencies deps;
  deps.openPreferences = [prefs]() -> std::shared_ptr<PreferencesStore> { return prefs; };
  deps.packageInfo = []() -> QCoro::Task<PackageInfo> {
    PackageInfo info;
    info.version = QStringLiteral("1.0.0");
    info.buildNumber = QStringLiteral("1");
    co_return info;
  };
  deps.applicationSupportDirectory = [&temp] { return temp.path() + QStringLiteral("/support"); };
  deps.temporaryDirectory = [&temp] { return temp.path() + QStringLiteral("/tmp"); };
  deps.uploadExecutor = [](HttpRequest) -> QCoro::Task<HttpResponse> {
    throw SocketException(QStringLiteral("no network in the bench"));
    co_return HttpResponse();
  };
  deps.gzipWorker = [](QByteArray body) -> QCoro::Task<QByteArray> { co_return body; };
  deps.fileThread = worker;
  TelemetryService::resetForTesting(std::move(deps));
  TelemetryService& telemetry = TelemetryService::instance();
  QCoro::waitFor(telemetry.init());

  std::vector<double> means, worsts;
  for (int b = 0; b < bursts; ++b) {
    std::vector<QCoro::Task<void>> pending;
    pending.reserve(1000);
    double total = 0, worst = 0;
    for (int i = 0; i < 1000; ++i) {
      const auto start = Clock::now();
      pending.push_back(
          telemetry.logEvent(QStringLiteral("bench_record"), Json{{"index", i}, {"burst", b}}));
      const double us = msSince(start) * 1000;
      total += us;
      worst = std::max(worst, us);
    }
    for (QCoro::Task<void>& task : pending) QCoro::waitFor(task);
    means.push_back(total / 1000);
    worsts.push_back(worst);
  }
  worker->finish();
  TelemetryService::resetForTesting({});
  figure("ui_block_record_us", spreadOf(means), "us", "mean per record, bursts of 1,000");
  figure("ui_block_record_worst_us", spreadOf(worsts), "us", "worst record of a burst");
}

// ---- start-up and idle memory, in child processes ----

// The requests an activated account's start-up sends once its window shows (its synced settings
// and the second subscription document, side by side), over TLS to the local panel at the pinned
// address. They trust what this build's requests trust: the system's roots plus the deployment's
// extra CA when it ships one (`extraCaPem`). Without it, the local panel's certificate (from the
// tests' CA) is refused, which is the whole TLS exchange up to the check and everything it loads.
// Answers "answered" or "refused" for each, in order.
QStringList sendStartupRequests(quint16 port, const QByteArray& extraCaPem) {
  HttpClient client(Scheduler::main());
  auto send = [&](const char* path) -> QCoro::Task<QString> {
    HttpRequest request;
    request.url =
        QUrl(QStringLiteral("https://panel.test:%1%2").arg(port).arg(QLatin1String(path)));
    request.dialAddress = QStringLiteral("127.0.0.1");
    request.extraCaPem = extraCaPem;
    request.maxBodyBytes = 16 * 1024 * 1024;
    try {
      const HttpResponse response = co_await client.send(request);
      co_return response.statusCode == 200 ? QStringLiteral("answered")
                                           : QStringLiteral("status %1").arg(response.statusCode);
    } catch (const CertificateException&) {
      co_return QStringLiteral("refused");
    } catch (const std::exception& failure) {
      co_return QString::fromUtf8(failure.what());
    }
  };
  auto both = [&]() -> QCoro::Task<QStringList> {
    QCoro::Task<QString> settings = send("/api/settings/TOKEN123456");
    QCoro::Task<QString> document = send("/subs/v2/TOKEN123456/config.json");
    QStringList outcomes;
    outcomes << co_await settings;
    outcomes << co_await document;
    co_return outcomes;
  };
  return QCoro::waitFor(both());
}

// A child process: shows either an empty Qt Widgets window or the application's root window on
// its model (stand-ins for the host and the network), says "shown" once it is on screen, idles
// for a while and says its resident memory. Kinds "app-requests" and "app-requests-ca" also send
// the start-up's HTTPS requests to the parent's panel at `port` once the window shows, as an
// activated account's start-up does in the program (the stand-ins make none): the first with
// this build's trust, the second with the tests' CA as an extra CA (the explicit list of roots a
// deployment with its own CA has).
int runChild(const QString& kind, const QString& preferencesFile, quint16 port) {
  std::unique_ptr<Harness> harness;
  std::unique_ptr<QWidget> window;
  if (kind.startsWith(QLatin1String("app"))) {
    harness = std::make_unique<Harness>();
    // The account and its stored catalog of 500 servers come from the preferences file; no
    // subscription is fetched before the window shows.
    harness->start(Json::object(), Json::object(), QStringLiteral("direct"), {}, /*init=*/false,
                   preferencesFile);
    // The root window starts the model's init itself, as in the program.
    KivoVpnApp::Options options;
    options.scheduler = &harness->scheduler;
    options.followApplicationState = false;
    window = std::make_unique<KivoVpnApp>(
        std::shared_ptr<VpnState>(&harness->model(), [](VpnState*) {}), std::move(options));
  } else {
    window = std::make_unique<QWidget>();
  }
  window->resize(440, 760);
  window->show();
  drainEvents();
  std::printf("shown\n");
  std::fflush(stdout);
  if (kind.endsWith(QLatin1String("-start"))) {
    window.reset();
    if (harness) harness->stop();
    return 0;
  }
  if (kind.startsWith(QLatin1String("app-requests"))) {
    const QByteArray extraCaPem =
        kind.endsWith(QLatin1String("-ca")) ? TestPanel::testCaPem() : loadDeploymentCaPem();
    const QStringList outcomes = sendStartupRequests(port, extraCaPem);
    std::printf("requests %s\n", qPrintable(outcomes.join(QLatin1Char(','))));
    std::fflush(stdout);
  }
  const auto start = Clock::now();
  while (msSince(start) < 1500) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    if (harness) harness->scheduler.runUntilIdle();
  }
  std::printf("rss %ld\n", residentKiB());
  std::fflush(stdout);
  window.reset();
  if (harness) harness->stop();
  return 0;
}

struct ChildResult {
  double shownMs = 0;
  double rssKiB = 0;
  QByteArray requests;  // what became of the start-up's requests, for the kinds that send them
};

// Runs a child to its end while this process's loop keeps turning (the panel the child's
// requests go to lives here).
ChildResult spawnChild(const QString& kind, const QString& preferencesFile, quint16 port = 0) {
  QProcess child;
  child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  ChildResult result;
  QByteArray out;
  QEventLoop loop;
  QTimer limit;
  limit.setSingleShot(true);
  QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
  QObject::connect(&child, &QProcess::finished, &loop, &QEventLoop::quit);
  QObject::connect(&child, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
  const auto start = Clock::now();
  QObject::connect(&child, &QProcess::readyReadStandardOutput, [&] {
    out += child.readAllStandardOutput();
    if (result.shownMs == 0 && out.contains("shown\n")) result.shownMs = msSince(start);
  });
  if (kind.startsWith(QLatin1String("window"))) {
    child.start(QCoreApplication::applicationDirPath() + QStringLiteral("/kivo_bench_window"),
                kind.endsWith(QLatin1String("-start")) ? QStringList{QStringLiteral("--start")}
                                                       : QStringList{});
  } else {
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--child"), kind, preferencesFile, QString::number(port)});
  }
  limit.start(60000);
  loop.exec();
  if (child.state() != QProcess::NotRunning) {
    child.kill();
    child.waitForFinished(5000);
  }
  out += child.readAllStandardOutput();
  for (const QByteArray& line : out.split('\n')) {
    if (line.startsWith("rss ")) result.rssKiB = line.mid(4).trimmed().toDouble();
    if (line.startsWith("requests ")) result.requests = line.mid(9).trimmed();
  }
  return result;
}

void benchStartup(int runs, int startRuns) {
  QTemporaryDir folder;
  const QString preferencesFile = folder.filePath(QStringLiteral("shared_preferences.json"));
  // Written afresh for each child: the model's start-up writes to it.
  auto freshPreferences = [&] {
    Harness::writePreferencesFile(preferencesFile, QStringLiteral("direct"), generatedServers(500));
  };

  // Start-up: a process start is a few tens of milliseconds and its noise is of the same order,
  // so this takes many short pairs (each child exits once its window shows), alternating which
  // goes first so that a drift of the machine weighs on both sides alike.
  std::vector<double> startRatios, appStart, emptyStart, windowStart;
  for (int r = 0; r < startRuns; ++r) {
    freshPreferences();
    ChildResult app, empty;
    if (r % 2 == 0) {
      app = spawnChild(QStringLiteral("app-start"), preferencesFile);
      empty = spawnChild(QStringLiteral("empty-start"), preferencesFile);
    } else {
      empty = spawnChild(QStringLiteral("empty-start"), preferencesFile);
      app = spawnChild(QStringLiteral("app-start"), preferencesFile);
    }
    const ChildResult window = spawnChild(QStringLiteral("window-start"), preferencesFile);
    if (window.shownMs > 0) windowStart.push_back(window.shownMs);
    if (empty.shownMs <= 0 || app.shownMs <= 0) continue;
    emptyStart.push_back(empty.shownMs);
    appStart.push_back(app.shownMs);
    startRatios.push_back(app.shownMs / empty.shownMs);
  }
  figure("startup_ratio", spreadOf(startRatios), "x",
         "start to first shown window, app / empty Qt Widgets window, " +
             std::to_string(startRatios.size()) + " pairs");
  rows.push_back({"  app", spreadOf(appStart), "ms", "root window on its model, 500 servers"});
  rows.push_back({"  empty window", spreadOf(emptyStart), "ms", "in the bench's process image"});
  rows.push_back({"  window alone", spreadOf(windowStart), "ms",
                  "the same window in a program linked to Qt Widgets alone (reference)"});

  // Idle memory, after 1.5 s idle. The application's figure is its idle state once the first
  // window shows, on stand-ins for the network. An activated account also sends two HTTPS
  // requests within about a second of start; what they add (mostly the TLS library's code) is
  // its own figure beside it.
  TestPanel panel(TestPanel::Certificate::Panel, Scheduler::main());
  panel.route("GET", "/api/settings/TOKEN123456",
              {200,
               {{"Content-Type", "application/json"}},
               R"({"ai_bypass":true,"bypass_domains":[],"updated_at":"2026-01-01T00:00:00Z"})"});
  panel.route("GET", "/subs/v2/TOKEN123456/config.json",
              {200,
               {{"Content-Type", "application/json"}},
               QByteArray::fromStdString(xhttpDocument(500).dump())});
  std::vector<double> rssRatios, requestRatios, appRss, emptyRss, requestRss, extraCaRss, windowRss;
  QByteArray requestOutcome, extraCaOutcome;
  for (int r = 0; r < runs; ++r) {
    freshPreferences();
    const ChildResult empty = spawnChild(QStringLiteral("empty"), preferencesFile);
    const ChildResult app = spawnChild(QStringLiteral("app"), preferencesFile);
    freshPreferences();
    const ChildResult request =
        spawnChild(QStringLiteral("app-requests"), preferencesFile, panel.port());
    freshPreferences();
    const ChildResult extraCa =
        spawnChild(QStringLiteral("app-requests-ca"), preferencesFile, panel.port());
    requestOutcome = request.requests;
    extraCaOutcome = extraCa.requests;
    if (extraCa.rssKiB > 0) extraCaRss.push_back(extraCa.rssKiB / 1024);
    const ChildResult window = spawnChild(QStringLiteral("window"), preferencesFile);
    if (window.rssKiB > 0) windowRss.push_back(window.rssKiB / 1024);
    if (empty.rssKiB <= 0 || app.rssKiB <= 0 || request.rssKiB <= 0) continue;
    emptyRss.push_back(empty.rssKiB / 1024);
    appRss.push_back(app.rssKiB / 1024);
    requestRss.push_back(request.rssKiB / 1024);
    rssRatios.push_back(app.rssKiB / empty.rssKiB);
    requestRatios.push_back(request.rssKiB / empty.rssKiB);
  }
  figure("idle_rss_ratio", spreadOf(rssRatios), "x",
         "resident memory, idle app once its window shows / empty window");
  rows.push_back({"  app", spreadOf(appRss), "MiB", "500 servers, stand-ins for the network"});
  rows.push_back({"  empty window", spreadOf(emptyRss), "MiB",
                  "in the bench's process image: the application's libraries are loaded, unused"});
  rows.push_back({"  window alone", spreadOf(windowRss), "MiB",
                  "the same window in a program linked to Qt Widgets alone (reference)"});
  figure("idle_rss_after_requests_ratio", spreadOf(requestRatios), "x",
         "the same after an activated account's two start-up HTTPS requests / empty window");
  rows.push_back({"  app after its requests", spreadOf(requestRss), "MiB",
                  "with this build's trust: " + requestOutcome.toStdString()});
  rows.push_back({"  requests with an extra CA", spreadOf(extraCaRss), "MiB",
                  "the system's roots read as a list, as a deployment with its own CA has them: " +
                      extraCaOutcome.toStdString()});
}

}  // namespace
}  // namespace kivo

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("TZ", "UTC");
  QApplication app(argc, argv);
  if (argc == 5 && std::strcmp(argv[1], "--child") == 0) {
    // The empty window keeps Qt's own look; the application's window has its theme.
    if (std::strncmp(argv[2], "app", 3) == 0) kivo::Theme::apply(app);
    return kivo::runChild(QString::fromLatin1(argv[2]), QString::fromLocal8Bit(argv[3]),
                          quint16(std::atoi(argv[4])));
  }
  kivo::Theme::apply(app);
  int runs = 15;
  std::string only;  // one group: codec, screens, connect, request, records, startup
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(3, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
  }
  auto wanted = [&](const char* group) { return only.empty() || only == group; };
  constexpr int kServers = 500;
  if (wanted("codec")) kivo::benchCodec(runs);
  if (wanted("screens")) kivo::benchScreens(runs, kServers);
  if (wanted("connect")) kivo::benchConnect(runs, kServers);
  if (wanted("request")) kivo::benchRequest(runs);
  if (wanted("records")) kivo::benchRecords(std::max(3, runs / 3));
  if (wanted("startup")) kivo::benchStartup(std::max(3, runs / 2), std::max(31, 2 * runs));
  kivo::printTable(runs);
  return 0;
}
