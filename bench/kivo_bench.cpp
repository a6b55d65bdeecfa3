// The performance bench: measures what the user feels on the paths the program takes (a connect on
// the real channel, host and HTTPS fetch; the UI thread's longest turns, timed as the processor
// time of each event the loop handles; the locations and home screens, and a latency round from
// the host's event to the painted rows; the program's own start-up to its first and its settled
// frame, and idle memory, under Xvfb) on documents generated here,
// and prints each figure as `figure: <name> <value> <unit>` followed by a table that says what
// each runs. Every figure is the median of repeated runs, shown with its spread; every ratio
// compares two things measured side by side in this run. Nothing here is a test: no figure is
// checked against a goal.

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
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
#include "bench/bench_common.h"
#include "bench/bench_process.h"
#include "bench/real_path.h"
#include "engine/channels/standard_codec.h"
#include "engine/plugins/preferences_store.h"
#include "tests/app/model_peers.h"
#include "tests/app/vpn_state_fixture.h"

namespace kivo {
namespace {

using namespace bench;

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
  part("encode", spreadOf(encodes), "MB/s");
  part("decode", spreadOf(decodes), "MB/s");
  part("memcpy of the bytes", spreadOf(copies), "MB/s", "for scale");
}

// The locations screen on the scripted model at `servers` servers: opening it (made, shown and
// first painted) and a steady update (every latency new, as after a round of measurements, once
// the screen has taken its first update). Also the home screen's update at the same size. The
// round is written into the model's map before the clock starts, as the model's latency handler
// does before it notifies: an update figure is the screens' own work (their list model brought up
// to date and the repaint), and the write is reported on its own.
struct ScreenFigures {
  Spread open, firstUpdate, update, unchanged, home, write;
};

ScreenFigures measureScreens(int runs, int servers) {
  Harness harness;
  harness.start(directDocument(servers), xhttpDocument(servers), QStringLiteral("direct"),
                generatedServers(servers));
  VpnState& model = harness.model();
  int round = 0;
  // The round as the host sends it, made before the clock starts; the model takes it as its
  // latency handler does.
  auto newLatencies = [&] {
    ++round;
    QVariantMap event;
    for (int i = 0; i < servers; ++i) event.insert(serverId(i), 40 + (i * 7 + round) % 400);
    return event;
  };
  auto timed = [](const std::function<void()>& work) {
    const auto start = Clock::now();
    work();
    drainEvents();
    return msSince(start);
  };
  std::vector<double> writes;
  auto writeRound = [&] {
    const QVariantMap event = newLatencies();
    const auto start = Clock::now();
    TunnelStatusPeer::of(model).takeLatencies(event, {});
    writes.push_back(msSince(start));
  };
  ScreenFigures figures;
  std::vector<double> opens, firsts, updates, unchanged, home;
  const int opensWanted = std::max(3, runs / 3);
  for (int r = 0; r < opensWanted; ++r) {
    LocationsScreen* screen = nullptr;
    opens.push_back(timed([&] {
      screen = new LocationsScreen(model, harness.scheduler);
      screen->resize(440, 760);
      screen->show();
    }));
    writeRound();
    firsts.push_back(timed([&] { model.notifyListeners(); }));
    if (r == 0) {
      for (int u = 0; u < runs; ++u) {
        writeRound();
        updates.push_back(timed([&] { model.notifyListeners(); }));
      }
      for (int u = 0; u < runs; ++u) unchanged.push_back(timed([&] { model.notifyListeners(); }));
    }
    delete screen;
    drainEvents();
  }
  {
    auto* screen = new HomeScreen(model, harness.scheduler);
    screen->resize(440, 760);
    screen->show();
    drainEvents();
    for (int u = 0; u < runs; ++u) {
      writeRound();
      home.push_back(timed([&] { model.notifyListeners(); }));
    }
    delete screen;
    drainEvents();
  }
  harness.stop();
  figures.open = spreadOf(opens);
  figures.firstUpdate = spreadOf(firsts);
  figures.update = spreadOf(updates);
  figures.unchanged = spreadOf(unchanged);
  figures.home = spreadOf(home);
  figures.write = spreadOf(writes);
  return figures;
}

void benchScreens(int runs) {
  const std::string how =
      "LocationsScreen on the model (scripted host), 440x760 offscreen, notifyListeners to "
      "painted";
  std::map<int, ScreenFigures> at;
  for (int servers : {500, 2000, 5000}) {
    at[servers] = measureScreens(runs, servers);
    const std::string n = std::to_string(servers);
    figure("locations_update_ms_" + n, at[servers].update, "ms",
           how + ", every latency new (written before the clock starts), " + n + " servers");
    part("the model's write of a round", at[servers].write, "ms",
         "every latency taken into the model's store, as its handler does, outside the screens' "
         "figures");
    part("first update once open", at[servers].firstUpdate, "ms", n + " servers");
    part("nothing shown changed", at[servers].unchanged, "ms", "a traffic-only notification");
    figure("locations_open_ms_" + n, at[servers].open, "ms",
           "LocationsScreen made, shown and painted, " + n + " servers");
    figure("home_update_ms_" + n, at[servers].home, "ms", "HomeScreen, every latency new");
  }
  figure("locations_scaling", single(at[5000].update.median / at[500].update.median), "x",
         "locations_update_ms_5000 / locations_update_ms_500 (medians)");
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

}  // namespace
}  // namespace kivo

namespace kivo::bench {
namespace {

// Times every event the UI thread's loop hands out at its top level (a posted callback, a
// coroutine resumed, a timer, a socket's data, a paint), for the turn observer: what a user's
// input waits behind. Events sent from inside another are part of it.
class BenchApplication : public QApplication {
 public:
  using QApplication::QApplication;

  bool notify(QObject* receiver, QEvent* event) override {
    if (_depth > 0 || !turnObserver() || QThread::currentThread() != thread()) {
      return QApplication::notify(receiver, event);
    }
    const double cpu = threadCpuMs();
    const auto wall = Clock::now();
    ++_depth;
    struct Leave {
      int& depth;
      ~Leave() { --depth; }
    } leave{_depth};
    const bool handled = QApplication::notify(receiver, event);
    if (const TurnObserver& observer = turnObserver())
      observer({threadCpuMs() - cpu, msSince(wall)});
    return handled;
  }

 private:
  int _depth = 0;
};

}  // namespace
}  // namespace kivo::bench

int main(int argc, char** argv) {
  qputenv("TZ", "UTC");
  // The local panel, in a process of its own so that serving never runs on the measured loop.
  if (argc >= 2 && std::strcmp(argv[1], "--panel") == 0) return kivo::bench::runPanel(argc, argv);
  qputenv("QT_QPA_PLATFORM", "offscreen");
  kivo::bench::BenchApplication app(argc, argv);
  kivo::Theme::apply(app);
  int runs = 15;
  std::string only;  // one group: codec, screens, round, connect, idle, records, startup
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(3, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
  }
  auto wanted = [&](const char* group) { return only.empty() || only == group; };
  std::printf(
      "Medians over %d runs each unless a figure says otherwise; ratios compare two things "
      "measured side by side in this run.\n",
      runs);
  if (wanted("codec")) kivo::benchCodec(runs);
  if (wanted("screens")) kivo::benchScreens(runs);
  if (wanted("screens") || wanted("round")) kivo::bench::benchLatencyRound(runs);
  if (wanted("connect")) kivo::bench::benchRealPath(runs);
  if (wanted("idle")) kivo::bench::benchIdle();
  if (wanted("records")) kivo::benchRecords(std::max(3, runs / 3));
  if (wanted("startup")) kivo::bench::benchProgram(std::max(5, runs / 2));
  kivo::bench::printTable();
  return 0;
}
