// The program's binary (Kivo_B2B: its host, plug-ins, providers and single-instance check) and a
// minimal Qt Widgets program built apart (kivo_bench_window), each started under a virtual
// display (Xvfb) in a private home, each exec'd from a small launcher: the time from the start of
// the process to its first frame on the display and to its settled window (the last frame of
// start-up), and the resident memory once it is idle. Fresh: no account. Activated: the
// preferences of an account that has connected, with 500 stored servers (the catalog) and the
// stored copy of its subscription document, whose start-up requests (its settings and
// the second document) go to the bench's local panel by its loopback address, where the
// certificate check refuses them (the panel's certificate is for its test names); the TLS stack
// is loaded and used as in the program.

#include <signal.h>
#include <sys/types.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "app/services/subscription/subscription_cache.h"
#include "app/state/catalog/server_catalog.h"
#include "bench/bench_common.h"
#include "bench/real_path.h"
#include "engine/plugins/preferences_store.h"

namespace kivo::bench {
namespace {

// Resident memory by what it maps (a library, "[heap]", "[anon]" for nameless mappings), in KiB.
std::map<QString, long> residentKiBByMapping(qint64 pid) {
  std::map<QString, long> resident;
  QFile smaps(QStringLiteral("/proc/%1/smaps").arg(pid));
  if (!smaps.open(QIODevice::ReadOnly)) return resident;
  QString mapping;
  for (const QByteArray& line : smaps.readAll().split('\n')) {
    if (line.startsWith("Rss:")) {
      resident[mapping] += line.mid(4).trimmed().split(' ').value(0).toLong();
    } else if (const QByteArray first = line.left(line.indexOf(' '));
               first.contains('-') && !first.contains(':')) {
      // "start-end perms offset dev inode [path]": the path is the sixth field, when there is one.
      const QList<QByteArray> fields = line.simplified().split(' ');
      mapping =
          fields.size() > 5 ? QString::fromUtf8(fields.mid(5).join(' ')) : QStringLiteral("[anon]");
    }
  }
  return resident;
}

long residentKiBOf(qint64 pid) {
  QFile status(QStringLiteral("/proc/%1/status").arg(pid));
  if (!status.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
  }
  return 0;
}

// A virtual display of its own for the bench's programs.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    for (int number = 140; number < 200; ++number) {
      if (QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(number)) ||
          QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(number))) {
        continue;
      }
      _name = QStringLiteral(":%1").arg(number);
      _server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
      _server.setStandardOutputFile(QProcess::nullDevice());
      _server.start(QStringLiteral("Xvfb"), {_name, QStringLiteral("-screen"), QStringLiteral("0"),
                                             QStringLiteral("1280x1024x24"),
                                             QStringLiteral("-nolisten"), QStringLiteral("tcp")});
      QElapsedTimer clock;
      clock.start();
      while (!QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(number)) &&
             clock.elapsed() < 10000) {
        QThread::msleep(20);
      }
      if (QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(number))) return;
      _server.kill();
      _server.waitForFinished();
    }
    std::fprintf(stderr, "bench: no virtual display (is Xvfb installed?)\n");
    std::abort();
  }
  ~VirtualDisplay() {
    _server.terminate();
    if (!_server.waitForFinished(5000)) _server.kill();
    _server.waitForFinished(5000);
  }
  QString name() const { return _name; }

 private:
  QProcess _server;
  QString _name;
};

// Keeps a program's figure and its ratio to the reference's, when the program gave one.
void keepPair(double value, double reference, std::vector<double>& values,
              std::vector<double>& ratios) {
  if (value <= 0) return;
  values.push_back(value);
  ratios.push_back(value / reference);
}

// A start takes a few tens of milliseconds, and on a shared machine one run of either program
// can take several times that, so the ratio of two single runs swings widely. The figure is the
// ratio of the two medians over all interleaved runs; its spread is the lowest and highest of
// the same ratio within consecutive blocks of `block` runs.
Spread ratioOfMedians(const std::vector<double>& values, const std::vector<double>& references,
                      std::size_t block) {
  const std::size_t n = std::min(values.size(), references.size());
  if (n == 0) return {};
  const auto ratio = [&](std::size_t from, std::size_t to) {
    const Spread value = spreadOf({values.begin() + from, values.begin() + to});
    const Spread reference = spreadOf({references.begin() + from, references.begin() + to});
    return value.median / reference.median;
  };
  Spread result = single(ratio(0, n));
  for (std::size_t from = 0; from + block <= n; from += block) {
    const double part = ratio(from, from + block);
    result.low = std::min(result.low, part);
    result.high = std::max(result.high, part);
  }
  return result;
}

struct Launch {
  double frameMs = -1;                  // process start to the first frame
  double settledMs = -1;                // process start to the last frame before it went quiet
  int frames = 0;                       // window-sized frames until then
  double rssMiB = 0;                    // resident memory after the idle stretch
  std::map<QString, long> residentKiB;  // the same by mapping
};

// The frames noted so far: their times (CLOCK_MONOTONIC, ns), window-sized ones only.
std::vector<qint64> framesIn(const QString& path) {
  std::vector<qint64> frames;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return frames;
  for (const QByteArray& line : file.readAll().split('\n')) {
    const QList<QByteArray> fields = line.trimmed().split(' ');
    if (fields.size() >= 1 && !fields.front().isEmpty())
      frames.push_back(fields.front().toLongLong());
  }
  return frames;
}

std::optional<qint64> timeIn(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  const QByteArray text = file.readAll().trimmed();
  if (text.isEmpty()) return std::nullopt;
  return text.toLongLong();
}

// Copies the files of `from` into `to` (folders made as needed), leaving out the run's own
// sockets, lock and bench notes.
void copyTree(const QString& from, const QString& to) {
  QDirIterator files(from, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (files.hasNext()) {
    const QString source = files.next();
    const QString relative = QDir(from).relativeFilePath(source);
    if (relative.startsWith(QLatin1String("runtime/")) || relative == QLatin1String("frames") ||
        relative == QLatin1String("started")) {
      continue;
    }
    const QString target = to + QLatin1Char('/') + relative;
    QDir().mkpath(QFileInfo(target).path());
    QFile::remove(target);
    QFile::copy(source, target);
  }
}

// The window has settled when no frame has come for this long.
constexpr qint64 kQuietMs = 1000;

// Starts `program` through the launcher in a private home under `display`, waits for its first
// frame and then for its window to settle (no frame for kQuietMs), lets it idle for `idleMs` more
// and reads its resident memory; then ends it. `prepareHome` fills the home first; `inspectHome`
// looks at it once the program has ended.
Launch launch(const QString& program, const QString& display, qint64 idleMs,
              const std::function<void(const QString& home)>& prepareHome = {},
              const std::function<void(const QString& home)>& inspectHome = {}) {
  QTemporaryDir home;
  const QString root = home.path();
  for (const char* folder : {"/config", "/data", "/cache", "/runtime", "/system", "/group"}) {
    QDir().mkpath(root + QLatin1String(folder));
  }
  QFile::setPermissions(root + QStringLiteral("/runtime"),
                        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  if (prepareHome) prepareHome(root);
  const QString frameFile = root + QStringLiteral("/frames");
  const QString startFile = root + QStringLiteral("/started");
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("DISPLAY"), display);
  environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
  environment.insert(QStringLiteral("HOME"), root);
  environment.insert(QStringLiteral("XDG_CONFIG_HOME"), root + QStringLiteral("/config"));
  environment.insert(QStringLiteral("XDG_DATA_HOME"), root + QStringLiteral("/data"));
  environment.insert(QStringLiteral("XDG_CACHE_HOME"), root + QStringLiteral("/cache"));
  environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), root + QStringLiteral("/runtime"));
  environment.insert(QStringLiteral("KIVO_SYSTEM_DIR"), root + QStringLiteral("/system"));
  environment.insert(QStringLiteral("KIVO_GROUP_CONTAINER"), root + QStringLiteral("/group"));
  environment.insert(QStringLiteral("KIVO_STANDARD_DEFAULTS"),
                     root + QStringLiteral("/config/standard.json"));
  environment.insert(QStringLiteral("KIVO_BENCH_FRAME_FILE"), frameFile);
  environment.insert(
      QStringLiteral("LD_PRELOAD"),
      QCoreApplication::applicationDirPath() + QStringLiteral("/libkivo_bench_frame_probe.so"));
  environment.remove(QStringLiteral("QT_QPA_PLATFORM_PLUGIN_PATH"));
  QProcess process;
  process.setProcessEnvironment(environment);
  process.setStandardOutputFile(QProcess::nullDevice());
  process.setStandardErrorFile(QProcess::nullDevice());
  if (qEnvironmentVariableIsSet("KIVO_BENCH_START_LOGS")) {
    // Each start's log, with times, in the folder named (a look at what start-up does).
    static int started = 0;
    environment.insert(QStringLiteral("QT_MESSAGE_PATTERN"),
                       QStringLiteral("%{time process} %{message}"));
    process.setProcessEnvironment(environment);
    process.setStandardErrorFile(qEnvironmentVariable("KIVO_BENCH_START_LOGS") +
                                 QStringLiteral("/start-%1.log").arg(++started));
  }
  process.start(QCoreApplication::applicationDirPath() + QStringLiteral("/kivo_bench_launch"),
                {startFile, program});
  Launch result;
  if (!process.waitForStarted(10000)) return result;
  QElapsedTimer clock;
  clock.start();
  std::vector<qint64> frames;
  qint64 lastChange = 0;
  // Until the first frame, then until no new frame has come for kQuietMs.
  while (clock.elapsed() < 30000 && process.state() == QProcess::Running) {
    std::vector<qint64> now = framesIn(frameFile);
    if (now.size() != frames.size()) {
      frames = std::move(now);
      lastChange = clock.elapsed();
    }
    if (!frames.empty() && clock.elapsed() - lastChange >= kQuietMs) break;
    QThread::usleep(frames.empty() ? 500 : 5000);
  }
  const std::optional<qint64> startedNs = timeIn(startFile);
  if (startedNs && !frames.empty()) {
    result.frameMs = double(frames.front() - *startedNs) / 1e6;
    result.settledMs = double(frames.back() - *startedNs) / 1e6;
    result.frames = int(frames.size());
    // KIVO_BENCH_FRAMES=1: each start's frames, in ms from the exec.
    if (qEnvironmentVariableIsSet("KIVO_BENCH_FRAMES")) {
      std::fprintf(stderr, "%s (exec at %.6f s) frames:", qPrintable(QFileInfo(program).fileName()),
                   double(*startedNs) / 1e9);
      for (const qint64 frame : frames)
        std::fprintf(stderr, " %.1f", double(frame - *startedNs) / 1e6);
      std::fprintf(stderr, "\n");
    }
  }
  const qint64 idleUntil = clock.elapsed() + idleMs;
  while (clock.elapsed() < idleUntil && process.state() == QProcess::Running) {
    QThread::msleep(20);
  }
  if (idleMs > 0 && process.state() == QProcess::Running) {
    result.rssMiB = double(residentKiBOf(process.processId())) / 1024.0;
    result.residentKiB = residentKiBByMapping(process.processId());
  }
  process.terminate();
  if (!process.waitForFinished(5000)) {
    process.kill();
    process.waitForFinished(5000);
  }
  if (inspectHome) inspectHome(root);
  return result;
}

}  // namespace

void benchProgram(int runs) {
  VirtualDisplay display;
  const QString dir = QCoreApplication::applicationDirPath();
  const QString program = dir + QStringLiteral("/Kivo_B2B");
  const QString minimal = dir + QStringLiteral("/kivo_bench_window");

  // A home as the program leaves it after its first start (its preferences with the ids and
  // marks written then, the host's stores, the log folders), kept as the base of the activated
  // home; and where the program keeps its preferences in it.
  QTemporaryDir firstRun;
  QString relative = QStringLiteral("data/Kivo B2B/kivo/shared_preferences.json");
  launch(program, display.name(), 1500, {}, [&](const QString& home) {
    QDirIterator files(home, {QStringLiteral("shared_preferences.json")}, QDir::Files,
                       QDirIterator::Subdirectories);
    if (files.hasNext()) relative = QDir(home).relativeFilePath(files.next());
    copyTree(home, firstRun.path());
  });

  // The local panel of the activated account's start-up requests: the bench's own panel process.
  PanelProcess panel;
  const int port = panel.port();
  const auto activated = [&](const QString& home) {
    copyTree(firstRun.path(), home);
    const QString path = home + QLatin1Char('/') + relative;
    QFile stored(path);
    std::optional<PreferencesCache> read;
    if (stored.open(QIODevice::ReadOnly)) read = PreferencesCache::fromJson(stored.readAll());
    stored.close();
    PreferencesCache cache = read.value_or(PreferencesCache());
    const QString url =
        QStringLiteral("https://127.0.0.1:%1/subs/BENCH500TOKEN/config.json").arg(port);
    cache.setString(QStringLiteral("subscription_url"), url);
    cache.setBool(QStringLiteral("start_on_startup"), false);
    cache.setBool(QStringLiteral("kill_switch"), true);
    cache.setString(QStringLiteral("bypass_method"), QStringLiteral("direct"));
    const std::vector<Server> servers = generatedServers(500);
    cache.setString(catalog::_serverCatalogKey(url),
                    catalog::_encodeServerCatalogPayload(servers, QStringLiteral("select")));
    cache.setString(catalog::kSelectedServerKey, servers.front().id);
    // The copy of the last good document that every account that has connected keeps.
    cache.setString(_cacheKey(url), QString::fromStdString(directDocument(500).dump()));
    cache.setInt(_cacheMetaKey(url), 1767225600000);
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    const std::string text = cache.toJson();
    if (file.open(QIODevice::WriteOnly)) file.write(text.data(), qint64(text.size()));
  };

  // Start-up: a process start is a few tens of milliseconds and its noise is of the same order,
  // so this takes many short runs (each program ends once its window has settled), alternating
  // the order so that a drift of the machine weighs on all alike. A round counts only when all
  // three programs showed a frame, so the medians compare the same moments.
  std::vector<double> frameRatios, appFrames, activatedFrames, minimalFrames;
  std::vector<double> appSettled, activatedSettled, minimalSettled;
  std::vector<double> appFrameCounts, activatedFrameCounts, minimalFrameCounts;
  // KIVO_BENCH_START_ROUNDS sets the number of rounds (a quick look at the frames).
  const int startRuns = qEnvironmentVariableIsSet("KIVO_BENCH_START_ROUNDS")
                            ? qEnvironmentVariableIntValue("KIVO_BENCH_START_ROUNDS")
                            : std::max(45, 3 * runs);
  for (int r = 0; r < startRuns; ++r) {
    Launch app, reference, signedIn;
    if (r % 2 == 0) {
      app = launch(program, display.name(), 0);
      reference = launch(minimal, display.name(), 0);
      signedIn = launch(program, display.name(), 0, activated);
    } else {
      signedIn = launch(program, display.name(), 0, activated);
      reference = launch(minimal, display.name(), 0);
      app = launch(program, display.name(), 0);
    }
    if (reference.frameMs <= 0 || app.frameMs <= 0 || signedIn.frameMs <= 0) continue;
    minimalFrames.push_back(reference.frameMs);
    appFrames.push_back(app.frameMs);
    activatedFrames.push_back(signedIn.frameMs);
    frameRatios.push_back(app.frameMs / reference.frameMs);
    minimalSettled.push_back(reference.settledMs);
    appSettled.push_back(app.settledMs);
    activatedSettled.push_back(signedIn.settledMs);
    minimalFrameCounts.push_back(reference.frames);
    appFrameCounts.push_back(app.frames);
    activatedFrameCounts.push_back(signedIn.frames);
  }
  constexpr std::size_t kBlock = 9;
  // Idle memory: 3 s after the window settled, when the activated account's start-up requests
  // are done.
  std::vector<double> rssFresh, rssActivated, rssMinimal, ratioFresh, ratioActivated;
  // What the activated program holds beyond the fresh one, by mapping, summed over the runs.
  std::map<QString, double> heldByActivation;
  constexpr qint64 kIdleMs = 3000;
  for (int r = 0; r < runs; ++r) {
    const Launch app = launch(program, display.name(), kIdleMs);
    const Launch reference = launch(minimal, display.name(), kIdleMs);
    const Launch signedIn = launch(program, display.name(), kIdleMs, activated);
    if (reference.rssMiB <= 0) continue;
    if (app.rssMiB > 0 && signedIn.rssMiB > 0) {
      for (const auto& [mapping, kib] : signedIn.residentKiB) heldByActivation[mapping] += kib;
      for (const auto& [mapping, kib] : app.residentKiB) heldByActivation[mapping] -= kib;
    }
    rssMinimal.push_back(reference.rssMiB);
    keepPair(app.rssMiB, reference.rssMiB, rssFresh, ratioFresh);
    keepPair(signedIn.rssMiB, reference.rssMiB, rssActivated, ratioActivated);
  }

  const std::string startRounds = std::to_string(appSettled.size());
  figure("startup_settled_ratio_fresh", ratioOfMedians(appSettled, minimalSettled, kBlock), "x",
         "process start (exec from the bench's launcher) to the last frame before the window "
         "stayed unchanged for " +
             std::to_string(kQuietMs) +
             " ms, on Xvfb, Kivo_B2B (no account) / minimal Qt Widgets program: median / median "
             "over " +
             startRounds + " interleaved rounds; spread over blocks of " + std::to_string(kBlock));
  figure("startup_settled_ratio_activated",
         ratioOfMedians(activatedSettled, minimalSettled, kBlock), "x",
         "the same, activated: 500 stored servers (catalog) and the stored subscription copy");
  part("Kivo_B2B, no account", spreadOf(appSettled), "ms", "settled window");
  part("Kivo_B2B, activated", spreadOf(activatedSettled), "ms", "settled window");
  part("minimal Qt program", spreadOf(minimalSettled), "ms", "settled window");
  part("frames until settled, no account", spreadOf(appFrameCounts), "each",
       "window-sized images put");
  part("frames until settled, activated", spreadOf(activatedFrameCounts), "each", "");
  part("frames until settled, minimal", spreadOf(minimalFrameCounts), "each", "");
  figure("startup_frame_ratio", ratioOfMedians(appFrames, minimalFrames, kBlock), "x",
         "process start to first frame on Xvfb, Kivo_B2B (no account) / minimal Qt Widgets "
         "program: median / median over " +
             std::to_string(appFrames.size()) + " interleaved rounds; spread over blocks of " +
             std::to_string(kBlock));
  part("Kivo_B2B, no account", spreadOf(appFrames), "ms", "first window-sized image put");
  part("Kivo_B2B, activated", spreadOf(activatedFrames), "ms",
       "500 stored servers and the subscription copy");
  part("activated / minimal", ratioOfMedians(activatedFrames, minimalFrames, kBlock), "x",
       "median / median, as above");
  part("run by run", spreadOf(frameRatios), "x",
       "median of the ratios of single rounds, for comparison with earlier runs");
  part("minimal Qt program", spreadOf(minimalFrames), "ms", "kivo_bench_window, Qt Widgets only");
  figure(
      "idle_rss_ratio_fresh", spreadOf(ratioFresh), "x",
      "resident memory 3 s after the window settled, Kivo_B2B (no account) / minimal Qt program, " +
          std::to_string(ratioFresh.size()) + " runs");
  figure("idle_rss_ratio_activated", spreadOf(ratioActivated), "x",
         "the same, activated (500 servers and the subscription copy), after its start-up requests "
         "(refused at the "
         "certificate check by the local panel)");
  part("Kivo_B2B, no account", spreadOf(rssFresh), "MiB", "");
  part("Kivo_B2B, activated", spreadOf(rssActivated), "MiB", "");
  part("minimal Qt program", spreadOf(rssMinimal), "MiB", "");
  // The five mappings that grew most from the fresh to the activated program.
  std::vector<std::pair<double, QString>> grown;
  for (const auto& [mapping, kib] : heldByActivation) grown.emplace_back(kib, mapping);
  std::sort(grown.begin(), grown.end(), std::greater<>());
  const double rounds = double(std::max<std::size_t>(1, rssActivated.size()));
  for (std::size_t i = 0; i < std::min<std::size_t>(5, grown.size()); ++i) {
    part("  activated, " + QFileInfo(grown[i].second).fileName().toStdString(),
         single(grown[i].first / rounds / 1024.0), "MiB",
         "resident in that mapping (/proc/<pid>/smaps), mean over the runs");
  }
}

}  // namespace kivo::bench
