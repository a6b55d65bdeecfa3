// The connection model on the program's own path: the real channel client (SingboxService), the
// codec, the host's plug-in object (VPNManager) with its file work on the thread pool as in the
// program, the network-extension stand-in and the provider stand-ins, a preferences file, the
// telemetry journal on its thread, and the real subscription service fetching over TLS from a
// local panel that runs in a process of its own. Everything runs on the real scheduler and the
// Qt loop of this process, as in the program.

#include "bench/real_path.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QListView>
#include <QProcess>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include "app/app.h"
#include "app/screens/locations_screen.h"
#include "app/services/singbox_service.h"
#include "app/services/subscription/subscription_cache.h"
#include "app/services/subscription/subscription_service.h"
#include "app/services/telemetry/telemetry_file_worker.h"
#include "app/services/telemetry/telemetry_service.h"
#include "app/state/subscription_url.h"
#include "app/state/vpn_state.h"
#include "app/widgets/navigator.h"
#include "bench/bench_common.h"
#include "bench/bench_process.h"
#include "engine/channels/event_channel.h"
#include "engine/plugins/preferences_store.h"
#include "host/event_stream_handler.h"
#include "tests/e2e/whole_host.h"
#include "tests/support/fake_egress_probe_transport.h"
#include "tests/support/task_test_utils.h"
#include "tests/support/test_panel.h"

namespace kivo::bench {
namespace {

// Under the 8 MiB answer limit of a subscription document, with room for the answer's framing.
constexpr qint64 kLargestDocumentBytes = 8'300'000;

QString tokenFor(int servers) { return QStringLiteral("BENCH%1TOKEN").arg(servers); }

// Turns the Qt loop until `done`; false when `limitMs` passed first.
bool runLoopUntil(const std::function<bool()>& done, int limitMs = 120000) {
  QElapsedTimer clock;
  clock.start();
  QEventLoop loop;
  QTimer check;
  QObject::connect(&check, &QTimer::timeout, &loop, [&] {
    if (done() || clock.elapsed() > limitMs) loop.quit();
  });
  check.start(2);
  if (!done()) loop.exec();
  return done();
}

void runLoopFor(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// The process's log while the bench runs: counted, and the host's receipt of "startVPN" noted
// (its own line on arrival of the call); nothing printed.
int loggedLines = 0;
std::optional<Clock::time_point> startReceived;

// With KIVO_BENCH_TIMELINE=<case> (500, 8mib, …), each measured connect of that case prints what
// happened when: the log lines and the loop's turns over 2 ms, in ms from connect().
struct TimelineEntry {
  Clock::time_point at;
  std::string what;
};
bool recordingTimeline = false;
std::vector<TimelineEntry> timeline;
void note(std::string what) {
  if (recordingTimeline) timeline.push_back({Clock::now(), std::move(what)});
}
void printTimeline(Clock::time_point start) {
  std::fprintf(stderr, "---- timeline of one connect (ms from connect())\n");
  for (const TimelineEntry& entry : timeline) {
    const double at = std::chrono::duration<double, std::milli>(entry.at - start).count();
    std::fprintf(stderr, "%9.2f  %s\n", at, entry.what.c_str());
  }
  timeline.clear();
}

void benchLog(QtMsgType, const QMessageLogContext&, const QString& message) {
  ++loggedLines;
  if (!startReceived && message.contains(QLatin1String("Method call: startVPN"))) {
    startReceived = Clock::now();
  }
  note(message.left(140).toStdString());
}

// The longest turns of the UI thread's loop while watched: each event the loop handles at its
// top level, in the thread's own processor time (what the handling needed: a loaded machine that
// takes the processor away from the thread does not lengthen it) and in wall time.
class LoopTurns {
 public:
  ~LoopTurns() { stop(); }
  void start() {
    _longest = {};
    _longestBeforeStart = 0;
    setTurnObserver([this](const Turn& turn) {
      if (turn.cpuMs > 2) {
        note("  [turn of " + std::to_string(turn.cpuMs).substr(0, 5) + " ms processor, " +
             std::to_string(turn.wallMs).substr(0, 5) + " ms wall ends]");
      }
      _longest.cpuMs = std::max(_longest.cpuMs, turn.cpuMs);
      _longest.wallMs = std::max(_longest.wallMs, turn.wallMs);
      if (!startReceived) _longestBeforeStart = std::max(_longestBeforeStart, turn.cpuMs);
    });
  }
  Turn stop() {
    setTurnObserver({});
    return _longest;
  }
  // The longest turn that ended before the host received "startVPN": the application's part.
  double longestBeforeStart() const { return _longestBeforeStart; }

 private:
  Turn _longest;
  double _longestBeforeStart = 0;
};

// Counts the writes that land on one file of a folder (written in place or renamed over it).
class FileWrites {
 public:
  FileWrites(const QString& folder, QString name) : _name(std::move(name)) {
    _fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (_fd >= 0)
      inotify_add_watch(_fd, QFile::encodeName(folder).constData(), IN_CLOSE_WRITE | IN_MOVED_TO);
  }
  ~FileWrites() {
    if (_fd >= 0) ::close(_fd);
  }
  FileWrites(const FileWrites&) = delete;
  FileWrites& operator=(const FileWrites&) = delete;

  // Writes since the last call.
  int take() {
    int count = 0;
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      const ssize_t length = ::read(_fd, buffer, sizeof buffer);
      if (length <= 0) break;
      for (ssize_t at = 0; at < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && QString::fromLocal8Bit(event->name) == _name) ++count;
        at += ssize_t(sizeof(inotify_event) + event->len);
      }
    }
    return count;
  }

 private:
  QString _name;
  int _fd = -1;
};

// One account on the real path, on `method` ("direct" or "xhttp"), subscribed to the panel's
// document of `servers` servers.
class RealSystem {
 public:
  // With `latencyEvents`, the host's latency events are the bench's to send: that handler takes
  // the host's end of the latency channel (the host's own sends none without a tunnel engine).
  RealSystem(quint16 port, int servers, const QString& method, bool withWindow = false,
             std::shared_ptr<EventStreamHandler> latencyEvents = nullptr) {
    root = _temp.path();
    subscriptionUrl = QStringLiteral("https://panel.test:%1/subs/%2/config.json")
                          .arg(port)
                          .arg(tokenFor(servers));
    {
      // The preferences file of an account that has run before.
      PreferencesCache cache;
      cache.setString(QStringLiteral("subscription_url"), subscriptionUrl);
      cache.setBool(QStringLiteral("start_on_startup"), false);
      cache.setString(QStringLiteral("bypass_method"), method);
      QFile file(root + QStringLiteral("/shared_preferences.json"));
      const std::string text = cache.toJson();
      if (!file.open(QIODevice::WriteOnly)) std::abort();
      file.write(text.data(), qint64(text.size()));
    }
    prefs = std::make_shared<FilePreferencesStore>(
        root + QStringLiteral("/shared_preferences.json"), _scheduler);

    TelemetryService::Dependencies telemetry;
    telemetry.scheduler = &_scheduler;
    telemetry.openPreferences = [prefs = prefs]() -> std::shared_ptr<PreferencesStore> {
      return prefs;
    };
    telemetry.packageInfo = []() -> QCoro::Task<PackageInfo> {
      PackageInfo info;
      info.version = QStringLiteral("1.0.0");
      info.buildNumber = QStringLiteral("1");
      co_return info;
    };
    telemetry.applicationSupportDirectory = [folder = root] {
      return folder + QStringLiteral("/support");
    };
    telemetry.temporaryDirectory = [folder = root] { return folder + QStringLiteral("/tmp"); };
    telemetry.uploadExecutor = [](HttpRequest) -> QCoro::Task<HttpResponse> {
      throw SocketException(QStringLiteral("no uploads from the bench"));
      co_return HttpResponse();
    };
    telemetry.fileThread = _journal;
    TelemetryService::resetForTesting(std::move(telemetry));

    host = std::make_unique<WholeHost>(_scheduler, root, _messenger, /*inlineFileWork=*/false);
    if (latencyEvents) {
      EventChannel(_messenger, SingboxService::kLatencyEventsChannel)
          .setStreamHandler(std::move(latencyEvents));
    }
    // As the program gives it: large arguments encoded on the thread pool.
    _client = std::make_shared<SingboxService>(_messenger.peer(), _scheduler,
                                               threadPoolWorker(_scheduler));

    SubscriptionService::Dependencies subscriptions;
    subscriptions.scheduler = &_scheduler;
    subscriptions.preferences = prefs;
    subscriptions.loadCaPem = [] { return TestPanel::testCaPem(); };
    subscriptions.pinnedAddresses =
        PinnedPanelAddresses{{QStringLiteral("panel.test"), QStringLiteral("127.0.0.1")}};
    // As the engine's dependencies have it.
    subscriptions.worker = threadPoolWorker(_scheduler);
    _subscriptions = std::make_shared<SubscriptionService>(std::move(subscriptions));

    VpnState::Dependencies deps;
    deps.backend = _client;
    deps.preferences = prefs;
    deps.scheduler = &_scheduler;
    deps.telemetry = &TelemetryService::instance();
    deps.subscriptionService = _subscriptions;
    // Probes of the tunnel's egress never leave the machine: they answer on the next turn.
    deps.probeTransport = std::make_shared<FakeEgressProbeTransport>(_scheduler);
    deps.random = [] { return 7u; };
    deps.worker = threadPoolWorker(_scheduler);
    model = std::make_shared<VpnState>(std::move(deps));

    if (withWindow) {
      // The root window starts the model's init itself, as in the program.
      KivoVpnApp::Options options;
      options.followApplicationState = false;
      window = std::make_unique<KivoVpnApp>(model, std::move(options));
      window->resize(440, 760);
      window->show();
      runLoopUntil([this] { return model->initialized(); });
    } else {
      run(model->init());
    }
  }

  ~RealSystem() {
    window.reset();
    model->dispose();
    runLoopFor(300);
    model.reset();
    _subscriptions.reset();
    _client.reset();
    runLoopFor(100);
    prefs->waitForPendingWrites();
    _journal->waitUntilIdle();
    TelemetryService::resetForTesting({});
    _journal->finish();
  }

  // Runs `task` on the loop to its end.
  void run(QCoro::Task<void> task) {
    TaskObserver<void> observer = observeTask(std::move(task));
    if (!runLoopUntil([&] { return observer.isDone(); })) {
      std::fprintf(stderr, "bench: a model operation did not end\n");
      std::abort();
    }
  }

  // Forgets the stored copies of both documents, so that the next connect fetches.
  void forgetStoredDocuments() {
    for (const QString& url : {subscriptionUrl, _xhttpSubscriptionUrl(subscriptionUrl)}) {
      run([](std::shared_ptr<PreferencesStore> store, QString key,
             QString meta) -> QCoro::Task<void> {
        co_await store->remove(key);
        co_await store->remove(meta);
      }(prefs, _cacheKey(url), _cacheMetaKey(url)));
    }
  }

  struct Cycle {
    double toHostMs = -1;                 // connect() until the host receives "startVPN"
    Turn longestTurn;                     // the loop's longest turn during the connect
    double longestTurnBeforeStartMs = 0;  // the same (processor time) until "startVPN"
    int sharedWrites = 0;  // writes of the shared-defaults file, connect and disconnect
  };

  // A connect that fetches its document, then a disconnect; the UI thread's turns are timed
  // during the connect.
  Cycle connectAndDisconnect() {
    forgetStoredDocuments();
    runLoopFor(50);
    Cycle cycle;
    FileWrites writes(root, QStringLiteral("shared.json"));
    writes.take();
    startReceived.reset();
    LoopTurns turns;
    turns.start();
    const auto start = Clock::now();
    recordingTimeline = traceThisCycle;
    run(model->connect());
    cycle.longestTurn = turns.stop();
    if (recordingTimeline) {
      recordingTimeline = false;
      printTimeline(start);
    }
    cycle.longestTurnBeforeStartMs = turns.longestBeforeStart();
    if (startReceived) {
      cycle.toHostMs = std::chrono::duration<double, std::milli>(*startReceived - start).count();
    }
    if (model->statusCode() != 2) {
      std::fprintf(stderr, "bench: the connect ended as \"%s\" (%s)\n", qPrintable(model->status()),
                   qPrintable(model->error().value_or(QString())));
    }
    run(model->disconnect());
    runLoopUntil([this] { return model->statusCode() == 0; }, 10000);
    runLoopFor(200);
    cycle.sharedWrites = writes.take();
    return cycle;
  }

 private:
  // Declared first so that they go last: the host and the client talk through the messenger.
  QTemporaryDir _temp;
  Scheduler& _scheduler = Scheduler::main();
  std::shared_ptr<TelemetryFileWorker> _journal = std::make_shared<TelemetryFileWorker>();
  BinaryMessenger _messenger{_scheduler};

 public:
  QString root;
  QString subscriptionUrl;
  std::shared_ptr<FilePreferencesStore> prefs;
  std::unique_ptr<WholeHost> host;
  std::shared_ptr<VpnState> model;
  std::unique_ptr<KivoVpnApp> window;
  bool traceThisCycle = false;

 private:
  std::shared_ptr<SingboxService> _client;
  std::shared_ptr<SubscriptionService> _subscriptions;
};

// The floor a connect is compared with: the document's text parsed and dumped once, as the
// library's plain document type (std::map objects) and, below, as an ordered document.
double parseDumpFloorMs(const std::string& text) {
  const auto start = Clock::now();
  const nlohmann::json parsed = nlohmann::json::parse(text);
  const std::string again = parsed.dump();
  const double ms = msSince(start);
  if (again.size() != text.size()) std::abort();
  return ms;
}

// The same as an ordered document (members kept in their order, as the program keeps them). The
// floor is the faster of the two, so that the ratio never flatters the connect.
double orderedParseDumpFloorMs(const std::string& text) {
  const auto start = Clock::now();
  const Json parsed = Json::parse(text);
  const std::string again = parsed.dump();
  const double ms = msSince(start);
  if (again.size() != text.size()) std::abort();
  return ms;
}

struct ConnectFigures {
  std::vector<double> toHost, ratio, orderedRatio, turns, turnsWall, turnsBeforeStart, floors,
      plainFloors, orderedFloors, writes;
};

ConnectFigures measureConnects(quint16 port, int servers, const QString& method, int runs,
                               const std::string& documentText, bool timeline) {
  ConnectFigures figures;
  RealSystem system(port, servers, method);
  system.connectAndDisconnect();  // warm-up: caches, the first records, the trust store
  system.traceThisCycle = timeline;
  for (int r = 0; r < runs; ++r) {
    const RealSystem::Cycle cycle = system.connectAndDisconnect();
    // Both forms, in turns first, so that neither always meets the heap the connect left.
    double plainFloor = 0, orderedFloor = 0;
    if (r % 2 == 0) {
      plainFloor = parseDumpFloorMs(documentText);
      orderedFloor = orderedParseDumpFloorMs(documentText);
    } else {
      orderedFloor = orderedParseDumpFloorMs(documentText);
      plainFloor = parseDumpFloorMs(documentText);
    }
    // The faster of the two is the floor: the strictest ratio.
    const double floor = std::min(plainFloor, orderedFloor);
    if (cycle.toHostMs < 0) continue;
    figures.toHost.push_back(cycle.toHostMs);
    figures.plainFloors.push_back(plainFloor);
    figures.floors.push_back(floor);
    figures.orderedFloors.push_back(orderedFloor);
    figures.ratio.push_back(cycle.toHostMs / floor);
    figures.orderedRatio.push_back(cycle.toHostMs / orderedFloor);
    figures.writes.push_back(cycle.sharedWrites);
    figures.turns.push_back(cycle.longestTurn.cpuMs);
    figures.turnsWall.push_back(cycle.longestTurn.wallMs);
    figures.turnsBeforeStart.push_back(cycle.longestTurnBeforeStartMs);
  }
  return figures;
}

// The times each thread of this process went to sleep of its own accord, by thread id with the
// thread's name. A thread that sleeps and is woken again counts once per wake-up; being put off
// the processor by other load (the involuntary switches) is not a wake-up and is left out, so a
// busy machine does not inflate the count.
struct ThreadSleeps {
  std::string name;
  long count = 0;
};

std::map<QString, ThreadSleeps> threadSleeps() {
  std::map<QString, ThreadSleeps> threads;
  const QDir tasks(QStringLiteral("/proc/self/task"));
  for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile status(tasks.filePath(task) + QStringLiteral("/status"));
    if (!status.open(QIODevice::ReadOnly)) continue;
    ThreadSleeps thread;
    for (const QByteArray& line : status.readAll().split('\n')) {
      if (line.startsWith("Name:")) thread.name = line.mid(5).trimmed().toStdString();
      if (line.startsWith("voluntary_ctxt_switches:")) {
        thread.count = line.mid(line.indexOf(':') + 1).trimmed().toLong();
      }
    }
    threads[task] = thread;
  }
  return threads;
}

// Counts the timer events of an idle stretch by what fired them (a QTimer's interval).
class TimerCensus : public QObject {
 public:
  TimerCensus() { QCoreApplication::instance()->installEventFilter(this); }
  ~TimerCensus() override { QCoreApplication::instance()->removeEventFilter(this); }
  std::map<std::string, int> counts;

 protected:
  bool eventFilter(QObject* receiver, QEvent* event) override {
    if (event->type() == QEvent::Timer) {
      const auto* timer = qobject_cast<QTimer*>(receiver);
      const std::string key = timer ? "QTimer every " + std::to_string(timer->interval()) + " ms"
                                    : std::string(receiver->metaObject()->className()) + " timer";
      ++counts[key];
    }
    return false;
  }
};

// The program's window on the real path, connected with the kill switch on, left alone.
void measureIdle(quint16 port) {
  RealSystem system(port, 500, QStringLiteral("direct"), /*withWindow=*/true);
  system.run(system.model->connect());
  // The connect's own follow-ups (the checks after a connect, their records and the stored
  // preferences) take a few seconds; the idle stretch starts after them.
  runLoopFor(10000);
  constexpr int kSeconds = 30;
  QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
  int awakenings = 0;
  const QMetaObject::Connection counting = QObject::connect(
      dispatcher, &QAbstractEventDispatcher::awake, [&awakenings] { ++awakenings; });
  loggedLines = 0;
  std::map<std::string, int> timers;
  const std::map<QString, ThreadSleeps> before = threadSleeps();
  {
    TimerCensus census;
    runLoopFor(kSeconds * 1000);
    timers = census.counts;
  }
  const std::map<QString, ThreadSleeps> after = threadSleeps();
  const int lines = loggedLines;
  QObject::disconnect(counting);
  // Per thread name: a thread started during the stretch counts from zero, one that ended
  // counts nothing (its wake-ups are lost with it, which only happens to idle pool threads).
  std::map<std::string, long> byName;
  long total = 0;
  for (const auto& [tid, thread] : after) {
    const auto earlier = before.find(tid);
    const long woke = thread.count - (earlier == before.end() ? 0 : earlier->second.count);
    byName[thread.name] += woke;
    total += woke;
  }
  // The program's own timers while connected with the kill switch on: the protection watch every
  // second, the tunnel health check and the host's wake check every 30 s, the journal's
  // maintenance every 5 minutes. Each wakes the main thread once.
  const double ownPerSecond = 1.0 + 1.0 / 30 + 1.0 / 30 + 1.0 / 300;
  const double perSecond = double(total) / kSeconds;
  figure("idle_wakeups_per_s", single(std::max(0.0, perSecond - ownPerSecond)), "1/s",
         "connected, kill switch on, window shown, 30 s alone after 10 s to settle: times a "
         "thread of this process (app and host on the stand-ins) slept and woke (voluntary "
         "context switches) per second, less the program's own timers (" +
             std::to_string(ownPerSecond).substr(0, 4) + "/s)");
  part("wake-ups, all threads", single(perSecond), "1/s", "voluntary context switches");
  for (const auto& [name, count] : byName) {
    if (count * 10 >= kSeconds) {
      part("  thread " + name, single(double(count) / kSeconds), "1/s", "voluntary switches");
    }
  }
  part("main loop passes", single(double(awakenings) / kSeconds), "1/s",
       "QAbstractEventDispatcher::awake (also once per pass that did not sleep)");
  part("log lines", single(double(lines) / kSeconds), "1/s", "qDebug and friends, both sides");
  for (const auto& [what, count] : timers) {
    if (count * 10 >= kSeconds) {
      part(what, single(double(count) / kSeconds), "1/s", "timer events");
    }
  }
  part("status", single(system.model->statusCode()), "code", "2 = connected");
}

// Notes when a widget has been painted.
class PaintWatch : public QObject {
 public:
  explicit PaintWatch(QWidget* widget) { widget->installEventFilter(this); }
  bool painted = false;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) painted = true;
    return false;
  }
};

struct RoundFigures {
  std::vector<double> wall, cpu;
};

// The full latency round at `servers` servers: connected on the real path in the program's
// window with the locations screen open over the home screen, the host sends a latency for every
// server (each new); the time until the screen's rows are painted, through the host's event
// handler, the event channel's encoding and decoding, the client's stream, the model's write and
// notification and the screen's update and paint, all on the loop as in the program.
RoundFigures measureRounds(quint16 port, int servers, int runs) {
  auto latencyEvents = std::make_shared<EventStreamHandler>(Scheduler::main());
  RealSystem system(port, servers, QStringLiteral("direct"), /*withWindow=*/true, latencyEvents);
  system.run(system.model->connect());
  runLoopFor(3000);  // the connect's own follow-ups
  if (int(system.model->selectableServersForCurrentMethod().size()) != servers) {
    std::fprintf(stderr, "bench: the catalog has %d servers, not %d\n",
                 int(system.model->selectableServersForCurrentMethod().size()), servers);
  }
  // Opened over the home screen in the program's window, as a user opens it: the home screen
  // below still hears every notification.
  auto* screen = new LocationsScreen(*system.model, Scheduler::main());
  system.window->findChild<Navigator*>()->push(screen);
  runLoopFor(500);
  auto* list = screen->findChild<QListView*>();
  PaintWatch watch(list->viewport());
  RoundFigures figures;
  for (int r = -1; r < runs; ++r) {  // the first round only warms up
    QVariantMap event;
    for (int i = 0; i < servers; ++i) event.insert(serverId(i), 40 + (i * 7 + r + 2) % 400);
    runLoopFor(20);
    watch.painted = false;
    const double cpu = threadCpuMs();
    const auto start = Clock::now();
    latencyEvents->send(event);
    while (!watch.painted) QCoreApplication::processEvents(QEventLoop::AllEvents);
    const double wall = msSince(start);
    const double cpuMs = threadCpuMs() - cpu;
    if (r < 0) continue;
    figures.wall.push_back(wall);
    figures.cpu.push_back(cpuMs);
  }
  if (system.model->latencies().size() != servers) {
    std::fprintf(stderr, "bench: the model holds %d latencies, not %d\n",
                 int(system.model->latencies().size()), servers);
  }
  system.run(system.model->disconnect());
  return figures;
}

}  // namespace

PanelProcess::PanelProcess() {
  _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  _process.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--panel")});
  QByteArray out;
  QElapsedTimer clock;
  clock.start();
  while (!out.contains('\n') && clock.elapsed() < 120000) {
    _process.waitForReadyRead(1000);
    out += _process.readAllStandardOutput();
  }
  if (out.startsWith("port ")) _port = quint16(out.mid(5).trimmed().toUInt());
  if (_port == 0) {
    std::fprintf(stderr, "bench: the local panel did not start\n");
    std::abort();
  }
}

PanelProcess::~PanelProcess() {
  _process.closeWriteChannel();
  if (!_process.waitForFinished(5000)) _process.kill();
  _process.waitForFinished(5000);
}

int runPanel(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  TestPanel panel(TestPanel::Certificate::Panel, Scheduler::main());
  const QList<QPair<QByteArray, QByteArray>> json = {{"Content-Type", "application/json"}};
  auto serve = [&](int servers, const Json& direct, const Json& xhttp) {
    const QByteArray token = tokenFor(servers).toUtf8();
    panel.route("GET", "/subs/" + token + "/config.json",
                {200, json, QByteArray::fromStdString(direct.dump())});
    panel.route("GET", "/subs/v2/" + token + "/config.json",
                {200, json, QByteArray::fromStdString(xhttp.dump())});
    panel.route("GET", "/api/settings/" + token,
                {200, json,
                 R"({"ai_bypass":true,"bypass_domains":[],"updated_at":"2026-01-01T00:00:00Z"})"});
    panel.route("POST", "/api/settings/" + token,
                {200, json, R"({"updated_at":"2026-01-01T00:00:01Z"})"});
  };
  for (int servers : {500, 2000, 5000}) {
    serve(servers, directDocument(servers), xhttpDocument(servers));
  }
  const int largest = serversForDocumentBytes(kLargestDocumentBytes);
  serve(largest, directDocument(largest), xhttpDocument(500));
  std::printf("port %d\n", int(panel.port()));
  std::fflush(stdout);
  // Ends when the bench closes its end of the pipe.
  QSocketNotifier input(0, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, &app, [&app] {
    char byte;
    if (::read(0, &byte, 1) <= 0) app.quit();
  });
  return app.exec();
}

void benchRealPath(int runs) {
  PanelProcess panel;
  const QtMessageHandler previous = qInstallMessageHandler(benchLog);
  const std::string how =
      "connect() on the real channel client, codec, host and provider stand-ins, document "
      "fetched over local HTTPS (panel in another process) and checked, until the host receives "
      "\"startVPN\"";
  const int largest = serversForDocumentBytes(kLargestDocumentBytes);
  struct Case {
    std::string name;
    int servers;
    QString method;
    int runs;
  };
  const std::vector<Case> cases = {
      {"500", 500, QStringLiteral("direct"), runs},
      {"500_xhttp", 500, QStringLiteral("xhttp"), runs},
      {"2000", 2000, QStringLiteral("direct"), std::max(3, runs / 2)},
      {"5000", 5000, QStringLiteral("direct"), std::max(3, runs / 3)},
      {"5000_xhttp", 5000, QStringLiteral("xhttp"), std::max(3, runs / 3)},
      {"8mib", largest, QStringLiteral("direct"), std::max(3, runs / 5)},
  };
  // KIVO_BENCH_CASES (names, comma-separated) runs only those cases.
  const QStringList chosen =
      qEnvironmentVariable("KIVO_BENCH_CASES").split(QLatin1Char(','), Qt::SkipEmptyParts);
  for (const Case& c : cases) {
    if (!chosen.isEmpty() && !chosen.contains(QString::fromStdString(c.name))) continue;
    const Json document =
        c.method == QLatin1String("xhttp") ? xhttpDocument(c.servers) : directDocument(c.servers);
    const std::string text = document.dump();
    const ConnectFigures f = measureConnects(
        panel.port(), c.servers, c.method, c.runs, text,
        qEnvironmentVariable("KIVO_BENCH_TIMELINE") == QString::fromStdString(c.name));
    const std::string size =
        std::to_string(c.servers) + " servers, " + std::to_string(text.size() / 1024) + " KiB, " +
        c.method.toStdString() + ", " + std::to_string(f.toHost.size()) + " runs";
    figure("connect_real_ms_" + c.name, spreadOf(f.toHost), "ms", how + "; " + size);
    part("floor", spreadOf(f.floors), "ms",
         "parse + dump of that document once: the faster of the two forms below, each run");
    part("  as the plain document type", spreadOf(f.plainFloors), "ms", "std::map objects");
    part("  as an ordered document", spreadOf(f.orderedFloors), "ms",
         "members in order, the program's own type");
    figure("connect_real_ratio_" + c.name, spreadOf(f.ratio), "x",
           "connect_real_ms / floor (the faster form), each run against its own floor");
    part("against the ordered floor", spreadOf(f.orderedRatio), "x",
         "as the bench reported it before: lenient wherever the ordered form is the slower");
    figure("ui_turn_connect_ms_" + c.name, spreadOf(f.turns), "ms",
           "longest event handled by the UI thread's loop from connect() to its end (egress "
           "proof included), in the thread's processor time");
    part("the same in wall time", spreadOf(f.turnsWall), "ms",
         "longer on a loaded machine, where other threads take the processor");
    part("until \"startVPN\"", spreadOf(f.turnsBeforeStart), "ms",
         "processor time, until the host receives \"startVPN\": fetch, checks, build, save");
    if (c.name == "500") {
      figure("shared_defaults_writes", spreadOf(f.writes), "each",
             "writes landing on the host's shared-defaults file per connect + disconnect "
             "(inotify)");
    }
  }
  qInstallMessageHandler(previous);
}

void benchLatencyRound(int runs) {
  PanelProcess panel;
  const QtMessageHandler previous = qInstallMessageHandler(benchLog);
  std::map<int, RoundFigures> at;
  for (int servers : {500, 5000}) {
    at[servers] = measureRounds(panel.port(), servers, runs);
    const std::string n = std::to_string(servers);
    figure("locations_round_ms_" + n, spreadOf(at[servers].wall), "ms",
           "a latency for each of " + n +
               " servers sent by the host's event handler to the rows painted on the open "
               "locations screen (channel, client stream, model, screen), connected on the real "
               "path, wall time, " +
               std::to_string(at[servers].wall.size()) + " rounds");
    part("UI thread's processor time", spreadOf(at[servers].cpu), "ms",
         "the same round, what the loop's thread spent on it");
  }
  qInstallMessageHandler(previous);
}

void benchIdle() {
  PanelProcess panel;
  const QtMessageHandler previous = qInstallMessageHandler(benchLog);
  measureIdle(panel.port());
  qInstallMessageHandler(previous);
}

}  // namespace kivo::bench
