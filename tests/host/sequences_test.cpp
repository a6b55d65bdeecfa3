// Seeded random sequences against the whole host: the plug-in object on its real method channel,
// both engines' provider stand-ins with their guards, the network-extension stand-in with its
// faults, all on virtual time. After every quiet point the kill switch's promise must hold and
// every channel call must have been answered exactly once.
//
// Every run also draws a fresh seed and prints it; replay one with KIVO_SEQ_SEED=<n>. A longer
// run: KIVO_SEQ_SEEDS=<count> seeds per mode. A failing seed is shrunk to a short sequence, printed
// in the text form of the regression table below; add it there under a name, marked open until it
// is mended (an open case is skipped unless KIVO_SEQ_OPEN=1).

#include <gtest/gtest.h>

#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>
#include <QtGlobal>
#include <cstdio>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/async/scheduler.h"
#include "engine/async/tasks.h"
#include "engine/channels/binary_messenger.h"
#include "engine/channels/method_channel.h"
#include "engine/errors.h"
#include "engine/plugins/plugin_registry.h"
#include "host/status_bar_manager.h"
#include "host/vpn_manager.h"
#include "platform/defaults/user_defaults.h"
#include "platform/dispatch/serial_queue.h"
#include "platform/netext/vpn_system.h"
#include "platform/path_monitor/path_monitor.h"
#include "providers/provider_stand_ins.h"
#include "tests/host/protection_fixture.h"
#include "tests/support/drain.h"

#if defined(__SANITIZE_ADDRESS__)
#define KIVO_SEQ_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIVO_SEQ_SANITIZED 1
#endif
#endif

namespace kivo::testing {
namespace {

const QString kSingbox = QStringLiteral("is.kivonet.vpn.VPNExtension");
const QString kXhttp = QStringLiteral("is.kivonet.vpn.XHTTPVPNExtension");

// ---- Steps and their text form ---------------------------------------------------------------

// One step of a sequence, as text: "start:xhttp:ks", "disconnect", "never:singbox", "wait:1500".
//   start:<engine>[:ks]   "startVPN" (with the kill switch)     connect     the menu's Connect
//   stop                  "stopVPN"                              disconnect  the menu's Disconnect
//   ks:on | ks:off        "setKillSwitch"                        read        status and protection
//   fail:<engine>:refuse  the start request fails at once        fail:<engine>:provider  the
//                                                                provider fails its start
//   never:<engine>        starts never connect (the system gives up after 60 s)
//   stuck:<engine>        stops never finish                     drop:<engine>  drops once up
//   storefail:<op>:<n>[:current]  the next n loads, saves or reloads fail (only those of the
//                         current profile)
//   slow:<op>:<ms>        load, save or reload answer late
//   guard:pause | guard:disable | guard:die   the guard answers wrongly or the provider dies
//   net | netlost         the network changes, or is lost until the next change
//   sleep:<ms>            the machine sleeps (tunnels drop) and wakes
//   ondemandfails         tunnels that on-demand brings up fail
//   wait:<ms>             time passes                            settle  faults end, all quiet
//   storefailafter:<op>:<n>  after n more loads, saves or reloads succeed, every one fails
//   files                 the host's file worker finishes what it has been given so far
//   calmsettles           from here on a settle changes no network and lets 120 s pass
//   nogiveup              from here on the system never gives up a connect or a stop by itself
//   lazyfiles             from here on the file worker finishes only at a "files" step or a
//                         settle (otherwise before every step)
//   off                   the app's Off: "manual_stop" written through the shared settings, then
//                         "stopVPN", asked again once the app's kill-switch change has ended
//                         when the host refused it meanwhile
// Faults hold until the next settle.
using Step = QString;
using Sequence = QStringList;

bool isFault(const Step& step) {
  static const QStringList faults = {"fail",          "never",   "stuck",         "drop",
                                     "storefail",     "slow",    "guard",         "net",
                                     "ondemandfails", "netlost", "storefailafter"};
  return faults.contains(step.section(':', 0, 0));
}

QString engineOf(const Step& step) { return step.section(':', 1, 1); }
QString bundleOf(const QString& engine) { return engine == "xhttp" ? kXhttp : kSingbox; }

// A random sequence of `length` operations. `settleEach`: a settle after every operation (faults
// are kept for the operation after them); otherwise settles at random points, with short waits
// between the operations so that they overlap.
Sequence generate(quint64 seed, int length, bool settleEach) {
  std::mt19937_64 random(seed);
  const auto pick = [&random](int n) { return int(random() % quint64(n)); };
  const auto engine = [&pick] {
    return pick(2) ? QStringLiteral("xhttp") : QStringLiteral("singbox");
  };
  const auto op = [&](int kind) -> Step {
    static const char* const ops[] = {"load", "save", "reload"};
    switch (kind) {
      case 0:
      case 1:
      case 2:
        return "start:" + engine() + (pick(2) ? ":ks" : "");
      case 3:
        return "stop";
      case 4:
        return "disconnect";
      case 5:
        return "connect";
      case 6:
      case 7:
        return pick(3) ? "ks:on" : "ks:off";
      case 8:
        return "fail:" + engine() + (pick(2) ? ":refuse" : ":provider");
      case 9:
        return "never:" + engine();
      case 10:
        return "stuck:" + engine();
      case 11:
        return "drop:" + engine();
      case 12:
        return QStringLiteral("storefail:%1:%2").arg(ops[pick(3)]).arg(1 + pick(2)) +
               (pick(2) ? ":current" : "");
      case 13:
        return QStringLiteral("slow:%1:%2").arg(ops[pick(3)]).arg(500 * (1 + pick(8)));
      case 14: {
        static const char* const guards[] = {"guard:pause", "guard:disable", "guard:die"};
        return guards[pick(3)];
      }
      case 15:
        return pick(3) ? "net" : "netlost";
      case 16:
        return QStringLiteral("sleep:%1").arg(1'000 * (1 + pick(120)));
      case 17:
        return "ondemandfails";
      case 18:
        return "read";
      default:
        return QStringLiteral("wait:%1").arg(100 * (1 + pick(150)));
    }
  };
  // The app's Off comes from a stream of its own, so that the other steps of a seed stay as they
  // were before it existed.
  std::mt19937_64 offs(seed ^ 0x0ffULL);
  Sequence steps;
  for (int i = 0; i < length; ++i) {
    if (offs() % 20 == 0) {
      steps << "off";
      if (settleEach) steps << "settle";
    }
    const Step step = op(pick(20));
    steps << step;
    if (settleEach) {
      if (!isFault(step)) steps << "settle";
    } else {
      if (!step.startsWith("wait") && pick(2)) steps << QStringLiteral("wait:%1").arg(pick(3'000));
      if (pick(6) == 0) steps << "settle";
    }
  }
  return steps;
}

// ---- The host under test -----------------------------------------------------------------

// The host's file worker as a sequence drives it: work waits here until the sequence lets the
// worker run (on the main loop), so that a sequence replays the same way however fast a real
// disk would answer. Work it submits while it runs runs in the same turn, in call order.
class DrivenFileWork {
 public:
  void submit(std::function<void()> work) { queue_.push_back(std::move(work)); }
  bool idle() const { return queue_.empty(); }
  void runAll() {
    while (!held && !queue_.empty()) {
      std::function<void()> work = std::move(queue_.front());
      queue_.pop_front();
      work();
    }
  }
  bool held = false;  // a slow disk: nothing runs until it is let go

 private:
  std::deque<std::function<void()>> queue_;
};

// How one channel call ended.
struct Call {
  QString what;
  bool done = false;
  QVariant answer;  // none when the call failed
};

// Everything a sequence runs against, built afresh for every run.
class HostWorld {
 public:
  HostWorld() {
    shared = std::make_shared<UserDefaults>(dir.filePath("shared.json"));
    standard = std::make_shared<UserDefaults>(dir.filePath("standard.json"));
    statusBar = std::make_unique<StatusBarManager>(standard);
    const QString container = dir.filePath("group");
    QDir().mkpath(container);
    providers::ProviderEnvironment environment;
    environment.sharedDefaults = shared;
    environment.containerPath = container;
    environment.faults = guardFaults;
    providers::registerProviderStandIns(providerRegistry, environment);
    recordProviderConfigurations(environment);
    shared->set("singbox_config", R"({"outbounds":[{"type":"direct","tag":"direct"}]})");
    shared->set("xray_config", R"({"outbounds":[{"protocol":"vless","tag":"proxy"}]})");
    clearFaults();

    VPNManagerDependencies deps;
    deps.scheduler = &scheduler;
    deps.sharedDefaults = shared;
    deps.statusBar = statusBar.get();
    deps.osVersion = QStringLiteral("14.5");
    deps.vpnSystem = &vpnSystem;
    deps.makePathMonitor = [] { return std::unique_ptr<PathMonitor>(); };
    deps.runFileWork = [work = fileWork](std::function<void()> item) {
      work->submit(std::move(item));
    };
    useGroupFolders(deps);
    manager = VPNManager::registerWith(registry.registrarFor(QStringLiteral("VPNManager")), deps);
    scheduler.runUntilIdle();
  }

  ~HostWorld() {
    fileWork->held = false;
    fileWork->runAll();
    drainPendingWork(scheduler);
  }

  void apply(const Step& step) {
    if (applyStorage(step)) return;
    const QString kind = step.section(':', 0, 0);
    const QString arg = step.section(':', 1, 1);
    // These ask for the tunnel again: the user's off before them no longer stands.
    if (kind == "start" || kind == "connect" || step == "ks:on") offStands = false;
    if (kind == "start") {
      call("startVPN", QVariantMap{{"killSwitch", step.endsWith(":ks")}, {"mode", arg}});
    } else if (kind == "stop") {
      call("stopVPN", QVariantMap{{"forceStop", false}});
    } else if (kind == "connect") {
      setBypassMethod();
      statusBar->onConnect();
    } else if (kind == "disconnect") {
      statusBar->onDisconnect();
    } else if (kind == "ks") {
      killSwitchChanges.push_back(call("setKillSwitch", QVariantMap{{"enabled", arg == "on"}}));
    } else if (kind == "off") {
      appOff();
    } else if (kind == "read") {
      call("getVPNStatus");
      call("getProtectionState");
    } else if (kind == "wait") {
      scheduler.advance(arg.toLongLong());
    } else if (kind == "settle") {
      settle();
    } else if (kind == "files") {
      fileWork->runAll();
    } else if (kind == "calmsettles") {
      calmSettles = true;
    } else if (kind == "nogiveup") {
      systemGivesUp = false;
      clearFaults();
    } else if (kind == "lazyfiles") {
      lazyFiles = true;
    } else if (kind == "sleep") {
      vpnSystem.simulateSleep();
      scheduler.runUntilIdle();
      scheduler.jump(arg.toLongLong());
      vpnSystem.simulateWake();
    } else {
      applyFault(kind, step);
    }
    scheduler.runUntilIdle();
  }

  // Every fault ends, the network is back, and time runs on until everything is quiet. A calm
  // settle changes no network (a change brings tunnels back through their on-demand rules and
  // so hides a rule left on) and lets only 120 s pass; the file worker then finishes its work.
  void settle() {
    clearFaults();
    if (!calmSettles) vpnSystem.simulateNetworkChange();
    for (int i = 0; i < (calmSettles ? 120 : 240); ++i) scheduler.advance(1'000);
    finishFileWork();
    scheduler.runUntilIdle();
  }

  // What is wrong at a quiet point, or none.
  std::optional<QString> violation() {
    if (auto what = storageViolation()) return what;
    for (const Call& call : calls) {
      if (!call.done) return "a call was never answered: " + call.what;
    }
    const auto own = ownProfiles();
    QStringList seen;
    VPNManager::Profiles up;
    for (const auto& profile : own) {
      const VpnStatus status = profile->connection()->status();
      seen << QStringLiteral("%1 status %2 on-demand %3")
                  .arg(profile->tunnelProviderProtocol()->providerBundleIdentifier.section('.', -1))
                  .arg(int(status))
                  .arg(profile->isOnDemandEnabled() ? "on" : "off");
      if (status == VpnStatus::Connected || status == VpnStatus::Reasserting) up.append(profile);
    }
    const QString state = QStringLiteral(" [%1; requested %2 paused %3 manual_stop %4]")
                              .arg(seen.join(", "), flag("protection_requested"),
                                   flag("protection_paused"), flag("manual_stop"));

    if (offStands && !shared->boolean("manual_stop")) return "the user's off was lost" + state;
    if (shared->boolean("manual_stop")) {
      for (const auto& profile : own) {
        const VpnStatus status = profile->connection()->status();
        if (status == VpnStatus::Connecting || status == VpnStatus::Connected ||
            status == VpnStatus::Reasserting) {
          return "after a manual stop a tunnel is up or coming up" + state;
        }
        if (profile->isOnDemandEnabled()) return "after a manual stop on-demand is on" + state;
      }
      return std::nullopt;
    }
    if (!shared->boolean("protection_requested")) return std::nullopt;

    if (up.size() != 1)
      return QStringLiteral("%1 own tunnels are up, not one").arg(up.size()) + state;
    const auto holder = up.front();
    for (const auto& profile : own) {
      if (profile->profileIdentifier() != holder->profileIdentifier() &&
          profile->isOnDemandEnabled()) {
        return "another profile has on-demand on" + state;
      }
    }
    const auto& current = manager->currentProfile();
    if (!current || current->profileIdentifier() != holder->profileIdentifier()) {
      return "the host reports on another profile" + state;
    }
    const auto guard = guardState(holder);
    if (!guard) return "the guard of the tunnel up does not answer" + state;
    const bool held = shared->boolean("protection_paused");
    const QString reply = QString::fromStdString(guard->dump());
    if (held && guard->value("blocked", false) != true) {
      return "the tunnel counts as held but its guard forwards: " + reply + state;
    }
    if (!held && guard->value("enforced", false) != true) {
      return "the tunnel forwards but its guard does not enforce: " + reply + state;
    }
    if (!held && guard->value("paused", false) == true) {
      return "the guard holds the tunnel but the host does not count it held: " + reply + state;
    }
    return std::nullopt;
  }

  int secondAnswers = 0;
  const ManualScheduler& clock() const { return scheduler; }

  // ---- Storage calls: the configuration files and keys, and what the providers start from ----

  // A storage step ("save:<n>", "clear", "xray:<n>") is sent at once, behind any storage call
  // still on the host's file worker, so that consecutive ones go back to back. Before any other
  // step the file work sent so far finishes, so that a sequence replays the same way.
  bool applyStorage(const Step& step) {
    const QString kind = step.section(':', 0, 0);
    if (kind == "holdfiles") {
      holdFileWork(step.section(':', 1, 1).toLongLong());
      return true;
    }
    if (!isStorageStep(step)) {
      if (kind == "settle") {
        fileWork->held = false;
        heldFiles = Timer();
      }
      if (kind == "settle" || !lazyFiles) finishFileWork();
      if (kind == "start") {
        const QString engine = engineOf(step);
        lastStart = StartSent{calls.size(), {{engine, {expectedConfiguration(engine)}}}};
      } else if (kind == "ks" && !profileAsked) {
        // A kill-switch change keeps the configuration of a profile that is there; the first
        // one builds the profile from what the host holds now.
        lastStart = StartSent{calls.size(), {}};
        for (const QString& engine : {QStringLiteral("singbox"), QStringLiteral("xhttp")}) {
          lastStart->acceptable[engine] = {expectedConfiguration(engine)};
        }
      } else if (kind == "ks" || kind == "connect") {
        lastStart.reset();  // the menu's Connect builds a profile too, and answers the menu
      }
      profileAsked |= kind == "start" || kind == "ks" || kind == "connect";
      return false;
    }
    const int n = step.section(':', 1, 1).toInt();
    StorageCall sent{calls.size(), true};
    if (kind == "save") {
      const QString config = singboxConfiguration(n);
      storageCall("saveConfig", QVariantMap{{"config", config}});
      stored.singbox = config;
      stored.fileWritten = true;
    } else if (kind == "clear") {
      storageCall("clearRuntimeState");
      stored.singbox.reset();
      stored.xray.reset();
      stored.fileWritten = true;
      stored.xrayWritten = true;
    } else {
      const QString config = xrayConfiguration(n);
      storageCall("setSharedDefault", QVariantMap{{"key", "xray_config"}, {"value", config}});
      stored.xray = config;
      stored.xrayWritten = true;
    }
    storageCalls.push_back(sent);
    // A start still waiting for its answer may build from the configuration as it is now.
    if (lastStart && !calls[lastStart->call].done) {
      for (auto it = lastStart->acceptable.begin(); it != lastStart->acceptable.end(); ++it) {
        it.value().append(expectedConfiguration(it.key()));
      }
    }
    scheduler.runUntilIdle();
    return true;
  }

  // After a settle: every storage call answered as asked; the configuration file and the shared
  // key hold what the last call left (both absent after a clear); the xray key likewise; and a
  // tunnel brought up by a start that answered true runs the configuration the host held for its
  // engine when the start was sent (or while it waited).
  std::optional<QString> storageViolation() {
    finishFileWork();
    for (const StorageCall& sent : storageCalls) {
      const Call& call = calls[sent.call];
      if (!call.done) return "a storage call was never answered: " + call.what;
      if (call.answer != QVariant(sent.answer)) {
        return QStringLiteral("%1 answered %2").arg(call.what, call.answer.toString());
      }
    }
    const auto shownText = [](const std::optional<QString>& text) {
      return text ? QStringLiteral("\"%1\"").arg(text->left(80)) : QStringLiteral("none");
    };
    if (stored.fileWritten) {
      const std::optional<QString> file = configurationFile();
      const std::optional<QString> key = shared->string("singbox_config");
      if (file != key) {
        return QStringLiteral("the configuration file and singbox_config disagree: file %1, key %2")
            .arg(shownText(file), shownText(key));
      }
      if (key != stored.singbox) {
        return QStringLiteral("singbox_config is not the last call's: %1, the last call %2")
            .arg(shownText(key), shownText(stored.singbox));
      }
    }
    if (stored.xrayWritten && shared->string("xray_config") != stored.xray) {
      return QStringLiteral("xray_config is not the last call's: %1, the last call %2")
          .arg(shownText(shared->string("xray_config")), shownText(stored.xray));
    }
    if (lastStart && calls[lastStart->call].done && calls[lastStart->call].answer == true) {
      for (const auto& profile : ownProfiles()) {
        const VpnStatus status = profile->connection()->status();
        const QString bundle = profile->tunnelProviderProtocol()->providerBundleIdentifier;
        const QString engine = bundle == kXhttp ? "xhttp" : "singbox";
        if (!lastStart->acceptable.contains(engine) ||
            (status != VpnStatus::Connected && status != VpnStatus::Reasserting)) {
          continue;
        }
        const std::optional<QString> running = runningConfigurations->running.value(bundle);
        if (!lastStart->acceptable[engine].contains(running)) {
          return QStringLiteral("the %1 tunnel runs %2, not the configuration of its start (%3)")
              .arg(engine, shownText(running), shownText(lastStart->acceptable[engine].last()));
        }
      }
    }
    return std::nullopt;
  }

 private:
  using Answer = SharedTask<std::optional<QVariant>>;  // none when the call failed

  Answer call(const QString& method, const QVariant& arguments = {}) {
    calls.push_back({method + " " + arguments.toMap().keys().join(','), false, {}});
    const std::size_t index = calls.size() - 1;
    MethodChannel channel(messenger.peer(), VPNManager::kMethodChannel);
    Completer<std::optional<QVariant>> answered(scheduler);
    watch(channel.invokeMethod(method, arguments), &calls, index, answered);
    return answered.future();
  }

  static QCoro::Task<void> watch(QCoro::Task<QVariant> task, std::vector<Call>* calls,
                                 std::size_t index, Completer<std::optional<QVariant>> answered) {
    std::optional<QVariant> answer;
    try {
      answer = co_await task;
      (*calls)[index].answer = *answer;
    } catch (const PlatformException&) {
    } catch (const MissingPluginException&) {
    }
    (*calls)[index].done = true;
    answered.complete(answer);
  }

  static QCoro::Task<std::optional<QVariant>> awaited(Answer answer) { co_return co_await answer; }

  // The app's Off as the host sees it. The app writes "manual_stop" and waits for that write
  // before it asks the host to stop; it waits at most 12 s for the stop's answer. A stop that did
  // not succeed while the app's own kill-switch change runs (the host refuses stops meanwhile) is
  // asked again once the change has ended, waiting at most 30 s for that. Then the app reads the
  // protection state. A second Off while one runs only writes the flag and joins the first.
  void appOff() {
    offStands = true;
    const bool joined = offRunning;
    offRunning = true;
    Answer written =
        call("setSharedDefault", QVariantMap{{"key", "manual_stop"}, {"value", "true"}});
    // The write goes through the host's file worker like the storage calls, and is waited for
    // the same way, so that a sequence replays the same way.
    storageCalls.push_back({calls.size() - 1, true});
    if (!lazyFiles) finishFileWork();
    if (!joined) detach(runOff(std::move(written)));
  }

  QCoro::Task<void> runOff(Answer written) {
    co_await written;
    const bool stopped = co_await appStop();
    if (!stopped && killSwitchChanging()) {
      co_await killSwitchChangesEnded();
      co_await appStop();
    }
    offRunning = false;
    call("getProtectionState");
  }

  QCoro::Task<bool> appStop() {
    try {
      const std::optional<QVariant> answer = co_await withTimeout(
          scheduler, awaited(call("stopVPN")), 12'000, QStringLiteral("stopVPN timed out"));
      co_return answer && answer->typeId() == QMetaType::Bool && answer->toBool();
    } catch (const TimeoutException&) {
      co_return false;
    }
  }

  bool killSwitchChanging() const {
    for (const Answer& change : killSwitchChanges) {
      if (!change.isCompleted()) return true;
    }
    return false;
  }

  QCoro::Task<void> killSwitchChangesEnded() {
    const qint64 deadline = scheduler.elapsed() + 30'000;
    while (killSwitchChanging() && scheduler.elapsed() < deadline) {
      for (const Answer& change : killSwitchChanges) {
        if (change.isCompleted()) continue;
        try {
          co_await withTimeout(scheduler, awaited(change), deadline - scheduler.elapsed(),
                               QStringLiteral("kill-switch change still running"));
        } catch (const TimeoutException&) {
          co_return;
        }
        break;
      }
    }
  }

  void setBypassMethod() {
    // The menu's Connect takes the engine of the last method the app chose.
    if (!shared->contains("bypass_method")) shared->set("bypass_method", "direct");
  }

  void applyFault(const QString& kind, const Step& step) {
    const QString bundle = bundleOf(engineOf(step));
    TunnelScript script = baseScript();
    if (kind == "fail") {
      script.fault =
          step.endsWith(":refuse") ? TunnelFault::RefusesStart : TunnelFault::FailsToStart;
      vpnSystem.setScriptForBundle(bundle, script);
    } else if (kind == "never") {
      script.fault = TunnelFault::NeverConnects;
      vpnSystem.setScriptForBundle(bundle, script);
    } else if (kind == "stuck") {
      script.fault = TunnelFault::StuckDisconnecting;
      vpnSystem.setScriptForBundle(bundle, script);
    } else if (kind == "drop") {
      script.fault = TunnelFault::DropsAfterConnecting;
      vpnSystem.setScriptForBundle(bundle, script);
    } else if (kind == "storefailafter") {
      vpnSystem.setStoreFailure(
          storeOperation(step.section(':', 1, 1)),
          vpnError(VpnErrorCode::ConfigurationReadWriteFailed, QStringLiteral("Disk full.")),
          step.section(':', 2, 2).toInt());
    } else if (kind == "storefail") {
      const QString profile = step.endsWith(":current") && manager->currentProfile()
                                  ? manager->currentProfile()->profileIdentifier()
                                  : QString();
      vpnSystem.setStoreFailure(
          storeOperation(step.section(':', 1, 1)),
          vpnError(VpnErrorCode::ConfigurationReadWriteFailed, QStringLiteral("Disk full.")), 0,
          profile, step.section(':', 2, 2).toInt());
    } else if (kind == "slow") {
      vpnSystem.setStoreDelay(storeOperation(step.section(':', 1, 1)),
                              step.section(':', 2, 2).toLongLong());
    } else if (kind == "guard") {
      const QString what = step.section(':', 1, 1);
      guardFaults->pauseAnswersWithoutBypassBlocked |= what == "pause";
      guardFaults->disableAnswersWithoutEnabled |= what == "disable";
      guardFaults->diesDuringCommand |= what == "die";
    } else if (kind == "net" || kind == "netlost") {
      vpnSystem.simulateNetworkChange(kind == "net");
    } else if (kind == "ondemandfails") {
      vpnSystem.setOnDemandFails(true);
    } else {
      ADD_FAILURE() << "unknown step " << step.toStdString();
    }
  }

  static VpnSystem::StoreOperation storeOperation(const QString& name) {
    if (name == "load") return VpnSystem::StoreOperation::Load;
    if (name == "reload") return VpnSystem::StoreOperation::Reload;
    return VpnSystem::StoreOperation::Save;
  }

  TunnelScript baseScript() const {
    TunnelScript script;
    if (systemGivesUp) {
      script.timings.connectTimeoutMs = 60'000;
      script.timings.disconnectTimeoutMs = 60'000;
    }
    return script;
  }

  void clearFaults() {
    vpnSystem.setDefaultScript(baseScript());
    vpnSystem.setScriptForBundle(kSingbox, baseScript());
    vpnSystem.setScriptForBundle(kXhttp, baseScript());
    for (const auto operation :
         {VpnSystem::StoreOperation::Load, VpnSystem::StoreOperation::Save,
          VpnSystem::StoreOperation::Reload, VpnSystem::StoreOperation::Remove}) {
      vpnSystem.setStoreFailure(operation, std::nullopt);
      vpnSystem.setStoreDelay(operation, 0);
    }
    *guardFaults = {};
    vpnSystem.setOnDemandFails(false);
  }

  QString flag(const char* key) const {
    return shared->boolean(QLatin1String(key)) ? QStringLiteral("true") : QStringLiteral("false");
  }

  VPNManager::Profiles ownProfiles() {
    VPNManager::Profiles own;
    vpnSystem.loadAll([&own](VPNManager::Profiles profiles, std::optional<PlatformError>) {
      for (const auto& profile : profiles) {
        const auto* protocol = profile->tunnelProviderProtocol();
        if (protocol && (protocol->providerBundleIdentifier == kSingbox ||
                         protocol->providerBundleIdentifier == kXhttp)) {
          own.append(profile);
        }
      }
    });
    scheduler.runUntilIdle();
    return own;
  }

  std::optional<nlohmann::ordered_json> guardState(const VPNManager::Profile& profile) {
    return readGuardState(profile, scheduler);
  }

  // ---- Storage calls (private part) ----

  static bool isStorageStep(const Step& step) {
    static const QStringList kinds = {"save", "clear", "xray"};
    return kinds.contains(step.section(':', 0, 0));
  }

  static QString singboxConfiguration(int n) {
    return QStringLiteral(R"({"outbounds":[{"type":"direct","tag":"direct"}],"n":%1})").arg(n);
  }
  static QString xrayConfiguration(int n) {
    return QStringLiteral(R"({"outbounds":[{"protocol":"vless","tag":"proxy"}],"n":%1})").arg(n);
  }

  // What the host holds for an engine now, as the provider would receive it (none when empty).
  std::optional<QString> expectedConfiguration(const QString& engine) const {
    const bool xhttp = engine == "xhttp";
    const std::optional<QString> text =
        (xhttp ? stored.xrayWritten : stored.fileWritten)
            ? (xhttp ? stored.xray : stored.singbox)
            : shared->string(xhttp ? "xray_config" : "singbox_config");
    if (!text || text->trimmed().isEmpty() || text->trimmed() == "{}") return std::nullopt;
    return text;
  }

  std::optional<QString> configurationFile() const {
    QFile file(groupFolder() + "/sing-box/config.json");
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    return QString::fromUtf8(file.readAll());
  }

  void storageCall(const QString& method, const QVariant& arguments = {}) {
    calls.push_back({method, false, {}});
    MethodChannel channel(messenger.peer(), VPNManager::kMethodChannel);
    watch(channel.invokeMethod(method, arguments), &calls, calls.size() - 1,
          Completer<std::optional<QVariant>>(scheduler));
  }

  // The host's file worker: its work so far is done and answered (unless it is held).
  void finishFileWork() {
    if (fileWork->held) {
      scheduler.runUntilIdle();
      return;
    }
    for (int round = 0; round < 100; ++round) {
      fileWork->runAll();
      scheduler.runUntilIdle();
      bool answered = true;
      for (const StorageCall& sent : storageCalls) answered = answered && calls[sent.call].done;
      if (answered && fileWork->idle() && !scheduler.hasPostedWork()) return;
    }
  }

  // A slow disk: the host's file worker waits until `ms` of virtual time have passed (or the next
  // settle), then finishes what it has before the main loop goes on.
  void holdFileWork(qint64 ms) {
    if (fileWork->held) return;
    fileWork->held = true;
    heldFiles = scheduler.after(ms, [work = fileWork.get()] {
      work->held = false;
      work->runAll();
    });
  }

  QString groupFolder() const { return QFileInfo(dir.filePath("group")).canonicalFilePath(); }

  // The host's files go to the same group container as the providers', its engine folder to one
  // of this run.
  void useGroupFolders(VPNManagerDependencies& deps) {
    QDir().mkpath(dir.filePath("tmp"));
    deps.groupContainer = [container = groupFolder()]() -> std::optional<QString> {
      return container;
    };
    deps.engineTemporaryDirectory = dir.filePath("tmp");
  }

  // Every provider made runs as before; the engine configuration it was started with (or last
  // resumed with) is kept by bundle identifier.
  void recordProviderConfigurations(const providers::ProviderEnvironment& environment) {
    auto inner = std::make_shared<TunnelProviderRegistry>();
    providers::registerProviderStandIns(*inner, environment);
    for (const QString& bundle : {kSingbox, kXhttp}) {
      providerRegistry.registerFactory(bundle, [inner, bundle, record = runningConfigurations](
                                                   std::shared_ptr<TunnelProviderContext> context) {
        return std::make_unique<RecordingProvider>(inner->create(bundle, std::move(context)),
                                                   bundle, record);
      });
    }
  }

  // By bundle identifier: what the provider runs now.
  struct RunningConfigurations {
    QHash<QString, std::optional<QString>> running;
    void record(const QString& bundle, std::optional<QString> configuration) {
      running[bundle] = configuration;
    }
  };

  class RecordingProvider : public TunnelProvider {
   public:
    RecordingProvider(std::unique_ptr<TunnelProvider> provider, QString bundle,
                      std::shared_ptr<RunningConfigurations> record)
        : provider_(std::move(provider)), bundle_(std::move(bundle)), record_(std::move(record)) {}
    void startTunnel(const QVariantMap& options, const TunnelProviderProtocol& protocol,
                     StartCompletion completion) override {
      record_->record(bundle_, configurationOf(protocol.providerConfiguration.value("configJson")));
      provider_->startTunnel(options, protocol, std::move(completion));
    }
    void stopTunnel(TunnelStopReason reason, StopCompletion completion) override {
      provider_->stopTunnel(reason, std::move(completion));
    }
    void handleAppMessage(const QByteArray& message, MessageCompletion completion) override {
      const auto request = nlohmann::json::parse(message.toStdString(), nullptr, false);
      if (request.is_object() && request.value("protection_command", "") == "resume") {
        record_->record(
            bundle_,
            request.contains("configJson") && request["configJson"].is_string()
                ? configurationOf(QString::fromStdString(request["configJson"].get<std::string>()))
                : std::nullopt);
      }
      provider_->handleAppMessage(message, std::move(completion));
    }
    void recordFailure(const PlatformError& error) override { provider_->recordFailure(error); }

   private:
    static std::optional<QString> configurationOf(const QVariant& value) {
      if (value.typeId() != QMetaType::QString) return std::nullopt;
      const QString text = value.toString();
      if (text.trimmed().isEmpty() || text.trimmed() == "{}") return std::nullopt;
      return text;
    }
    std::unique_ptr<TunnelProvider> provider_;
    QString bundle_;
    std::shared_ptr<RunningConfigurations> record_;
  };

  // What the storage calls so far have left; a file or key is judged once a call has written it.
  struct Stored {
    std::optional<QString> singbox;
    std::optional<QString> xray;
    bool fileWritten = false;
    bool xrayWritten = false;
  };
  struct StorageCall {
    std::size_t call;  // its entry in `calls`
    bool answer;
  };
  // The last start sent (or the first kill-switch change), unless the menu's Connect or a later
  // kill-switch change came after it.
  struct StartSent {
    std::size_t call;
    // By engine: the configurations a tunnel it brought up may run.
    QHash<QString, QList<std::optional<QString>>> acceptable;
  };
  // The app's kill-switch changes sent so far, the app's Off: one runs, and the user's off stands
  // (no start, menu Connect or kill-switch enable was sent after it).
  std::vector<Answer> killSwitchChanges;
  bool offRunning = false;
  bool offStands = false;
  bool calmSettles = false;
  bool systemGivesUp = true;
  bool lazyFiles = false;

  Stored stored;
  std::vector<StorageCall> storageCalls;
  std::optional<StartSent> lastStart;
  bool profileAsked = false;  // a start or kill-switch change has been sent
  std::shared_ptr<RunningConfigurations> runningConfigurations =
      std::make_shared<RunningConfigurations>();

  // Declared in the order in which they must be built; the registry (which keeps the plug-in
  // object) goes first, the scheduler last.
  QTemporaryDir dir;
  ManualScheduler scheduler;
  TunnelProviderRegistry providerRegistry;
  VpnSystem vpnSystem{scheduler, providerRegistry, dir.filePath(QStringLiteral("system"))};
  std::shared_ptr<providers::ProviderFaults> guardFaults =
      std::make_shared<providers::ProviderFaults>();
  BinaryMessenger messenger{scheduler};
  PluginRegistry registry{messenger, scheduler};
  std::shared_ptr<UserDefaults> shared;
  std::shared_ptr<UserDefaults> standard;
  std::unique_ptr<StatusBarManager> statusBar;
  std::vector<Call> calls;
  // The host's file worker, driven by the sequence (it outlives the host).
  std::shared_ptr<DrivenFileWork> fileWork = std::make_shared<DrivenFileWork>();
  Timer heldFiles;
  VPNManager* manager = nullptr;
};

// ---- Running, judging and shrinking ------------------------------------------------------

// Counts channel calls answered twice and keeps the host's log quiet while sequences run.
class QuietLog {
 public:
  QuietLog() {
    count = 0;
    previous_ = qInstallMessageHandler(&QuietLog::capture);
  }
  ~QuietLog() {
    qInstallMessageHandler(previous_);
    clock = nullptr;
  }
  QuietLog(const QuietLog&) = delete;
  QuietLog& operator=(const QuietLog&) = delete;

  static inline int count = 0;
  // KIVO_SEQ_LOG: the host's log and the steps, with the virtual time since the run began.
  static bool show() {
    static const bool shown = qEnvironmentVariableIsSet("KIVO_SEQ_LOG");
    return shown;
  }
  static inline const ManualScheduler* clock = nullptr;
  static inline qint64 began = 0;
  static qint64 elapsed() { return clock ? clock->elapsed() - began : 0; }

 private:
  static void capture(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (message.contains(QLatin1String("ignored a second answer"))) ++count;
    if (show()) std::fprintf(stderr, "%8lld %s\n", elapsed(), qPrintable(message));
    if (type == QtFatalMsg) abort();
  }
  QtMessageHandler previous_ = nullptr;
};

struct Failure {
  int step = 0;  // the index of the settle (or the end) at which it was seen
  QString what;
};

// Runs the sequence (with a settle at its end) and judges every quiet point.
std::optional<Failure> run(const Sequence& steps) {
  QuietLog quiet;
  HostWorld world;
  QuietLog::clock = &world.clock();
  QuietLog::began = world.clock().elapsed();
  for (int i = 0; i <= steps.size(); ++i) {
    const bool end = i == steps.size();
    if (QuietLog::show()) {
      std::fprintf(stderr, "%8lld == %s\n", QuietLog::elapsed(),
                   qPrintable(end ? Step("settle") : steps[i]));
    }
    world.apply(end ? Step("settle") : steps[i]);
    if (!end && steps[i] != "settle") continue;
    if (QuietLog::count > 0) return Failure{i, "a channel call was answered twice"};
    if (auto what = world.violation()) return Failure{i, *what};
  }
  return std::nullopt;
}

// What kind of failure a message names (its text up to the first detail).
QString kindOf(const QString& what) { return what.section(QRegularExpression("[\\[:]"), 0, 0); }

// The shortest sequence found that still fails the same way: chunks of steps are removed while
// the failure stays.
Sequence shrink(Sequence steps, const QString& kind) {
  for (int chunk = qMax(1, int(steps.size()) / 2); chunk >= 1; chunk /= 2) {
    for (int start = 0; start + chunk <= steps.size();) {
      Sequence candidate = steps;
      candidate.remove(start, chunk);
      const auto failure = run(candidate);
      if (failure && kindOf(failure->what) == kind) {
        steps = candidate;
      } else {
        start += chunk;
      }
    }
  }
  // Trailing steps after the failing settle never matter.
  if (const auto failure = run(steps)) steps = steps.mid(0, failure->step + 1);
  return steps;
}

std::string describe(quint64 seed, bool settleEach, const Sequence& steps) {
  const auto failure = run(steps);
  if (!failure) return {};
  const Sequence shrunk = shrink(steps, kindOf(failure->what));
  const auto shrunkFailure = run(shrunk);
  return QStringLiteral(
             "seed %1 (%2 mode) fails: %3\n  replay: KIVO_SEQ_SEED=%1\n  shrunk to %4 steps: "
             "\"%5\"\n  which fails with: %6")
      .arg(seed)
      .arg(settleEach ? "settled" : "overlapping", failure->what)
      .arg(shrunk.size())
      .arg(shrunk.join(' '), shrunkFailure ? shrunkFailure->what : QStringLiteral("(passes)"))
      .toStdString();
}

// The fixed seeds of a CI run: about a minute in all under a Debug build on the CI machine (the
// overlapping mode settles more often and costs about twice as much a seed), fewer under the
// sanitizers. KIVO_SEQ_SEEDS asks for that many in each mode instead.
int seedsPerMode(bool settleEach) {
  bool ok = false;
  const int fromEnvironment = qEnvironmentVariableIntValue("KIVO_SEQ_SEEDS", &ok);
  if (ok && fromEnvironment > 0) return fromEnvironment;
#ifdef KIVO_SEQ_SANITIZED
  return settleEach ? 10 : 6;
#else
  return settleEach ? 40 : 25;
#endif
}

void runSeeds(bool settleEach, quint64 first, int count) {
  for (quint64 seed = first; seed < first + quint64(count); ++seed) {
    std::mt19937_64 lengths(seed ^ 0x5eedULL);
    const int length = 20 + int(lengths() % 41);
    const std::string failure = describe(seed, settleEach, generate(seed, length, settleEach));
    if (!failure.empty()) ADD_FAILURE() << failure;
  }
}

// The same sequences settled calmly (no network change, which would bring back a tunnel whose
// rule was left on) with a file worker that finishes only where the seed says: before or after
// the main loop's next steps, or at the settle. Some store failures begin after a few calls
// succeeded, so that they hit a sequence midway.
Sequence generateCalm(quint64 seed, int length, bool settleEach) {
  std::mt19937_64 random(seed ^ 0xca1dULL);
  const auto pick = [&random](int n) { return int(random() % quint64(n)); };
  Sequence steps = {QStringLiteral("calmsettles"), QStringLiteral("lazyfiles")};
  for (const Step& step : generate(seed, length, settleEach)) {
    if (step.startsWith("storefail:") && pick(2)) {
      steps << QStringLiteral("storefailafter:%1:%2").arg(step.section(':', 1, 1)).arg(pick(4));
    } else {
      steps << step;
    }
    if (pick(3) == 0) steps << QStringLiteral("files");
  }
  return steps;
}

// The first seed of a longer run: KIVO_SEQ_FIRST=<n> (each mode then starts there).
quint64 firstSeed(quint64 fixed) {
  bool ok = false;
  const quint64 given = qEnvironmentVariable("KIVO_SEQ_FIRST").toULongLong(&ok);
  return ok ? given : fixed;
}

void runCalmSeeds(bool settleEach, quint64 first, int count) {
  for (quint64 seed = first; seed < first + quint64(count); ++seed) {
    std::mt19937_64 lengths(seed ^ 0x5eedULL);
    const int length = 20 + int(lengths() % 41);
    const std::string failure = describe(seed, settleEach, generateCalm(seed, length, settleEach));
    if (!failure.empty()) ADD_FAILURE() << failure << "\n  (calm settles, lazy file worker)";
  }
}

TEST(HostSequences, CalmSettlesWithALazyFileWorker) {
  runCalmSeeds(/*settleEach=*/true, firstSeed(40'001), seedsPerMode(/*settleEach=*/true));
  runCalmSeeds(/*settleEach=*/false, firstSeed(50'001), seedsPerMode(/*settleEach=*/false));
}

TEST(HostSequences, SettledAfterEveryStep) {
  runSeeds(/*settleEach=*/true, firstSeed(1), seedsPerMode(/*settleEach=*/true));
}

TEST(HostSequences, OverlappingOperationsSettledAtRandomPoints) {
  runSeeds(/*settleEach=*/false, firstSeed(10'001), seedsPerMode(/*settleEach=*/false));
}

// A fresh seed every run, printed so that a failure can be replayed with KIVO_SEQ_SEED=<n>.
// KIVO_SEQ_STEPS="<steps>" runs that sequence, in the text form of the table below, instead.
TEST(HostSequences, OneFreshSeedInBothModes) {
  if (const QString given = qEnvironmentVariable("KIVO_SEQ_STEPS"); !given.isEmpty()) {
    const auto failure = run(given.split(' ', Qt::SkipEmptyParts));
    EXPECT_FALSE(failure) << "fails at step " << failure->step << ": "
                          << failure->what.toStdString();
    return;
  }
  bool ok = false;
  quint64 seed = qEnvironmentVariable("KIVO_SEQ_SEED").toULongLong(&ok);
  if (!ok) seed = QRandomGenerator::system()->bounded(1'000'000'000);
  std::printf("[ sequence ] KIVO_SEQ_SEED=%llu\n", static_cast<unsigned long long>(seed));
  std::fflush(stdout);
  runSeeds(/*settleEach=*/true, seed, 1);
  runSeeds(/*settleEach=*/false, seed, 1);
  runCalmSeeds(/*settleEach=*/true, seed, 1);
  runCalmSeeds(/*settleEach=*/false, seed, 1);
}

// ---- Regression cases: shrunk sequences of seeds that failed once ------------------------

struct RegressionCase {
  const char* name;
  const char* steps;
  bool open = false;  // still breaks the promise; runs only with KIVO_SEQ_OPEN=1
};

void PrintTo(const RegressionCase& c, std::ostream* os) { *os << c.name; }

class HostSequenceRegression : public ::testing::TestWithParam<RegressionCase> {};

TEST_P(HostSequenceRegression, Holds) {
  if (GetParam().open && !qEnvironmentVariableIsSet("KIVO_SEQ_OPEN")) {
    GTEST_SKIP() << "open case: run with KIVO_SEQ_OPEN=1";
  }
  const Sequence steps = QString::fromLatin1(GetParam().steps).split(' ', Qt::SkipEmptyParts);
  const auto failure = run(steps);
  EXPECT_FALSE(failure) << "fails at step " << failure->step << ": " << failure->what.toStdString();
}

const RegressionCase kRegressionCases[] = {
    // A start with the kill switch on the same engine's running, unprotected tunnel: the start
    // must apply the policy (it restarts the tunnel), not wait 45 s on a tunnel that never changes.
    {"KillSwitchStartOnTheSameUnprotectedTunnel", "start:singbox settle start:singbox:ks settle"},
    {"KillSwitchStartAfterTheKillSwitchWasSwitchedOff",
     "start:xhttp:ks settle ks:off start:xhttp:ks"},
    // The menu's Disconnect while a plain engine change under the kill switch comes up: every
    // tunnel of ours goes down and no on-demand rule stays on.
    {"MenuDisconnectRightAfterAPlainEngineChange",
     "start:singbox:ks settle start:xhttp disconnect settle"},
    // A stop right after an engine change holds the new engine, not the superseded one.
    {"StopRightAfterAnEngineChange", "start:singbox:ks settle start:xhttp:ks stop settle"},
    {"StopWhileAProtectedStartComesUp", "start:singbox:ks stop"},
    // The provider dies on the pause command: its tunnel comes back blocking.
    {"ProviderDiesOnTheStopsPause", "start:singbox:ks settle guard:die stop"},
    {"ProviderDiesOnTheHandOffsPause", "ks:on settle start:singbox guard:die start:xhttp"},
    {"PausedStateSaveFailsDuringTheHandOff",
     "start:singbox:ks settle storefail:save:1:current start:xhttp:ks settle"},
    // The pause failed and nothing blocking was saved: the tunnel comes back as it was, and the
    // shared settings say so.
    {"ProviderDiesOnTheHandOffsPauseAndTheBlockCannotBeSaved",
     "start:xhttp:ks settle storefail:save:1 guard:die connect"},
    {"ProviderDiesOnTheHandOffsPauseAndTwoSavesFail",
     "ks:on settle connect storefail:save:2:current guard:die start:xhttp:ks"},
    // A start that resumes a tunnel already forwarding and cannot save: it still forwards.
    {"ResumeOfAForwardingTunnelWhoseSaveFails",
     "ks:on settle connect storefail:save:1:current connect settle"},
    {"SameEngineProtectedStartWhoseSaveFails",
     "ks:on settle start:xhttp settle storefail:save:1 start:xhttp:ks"},
    // The menu's Disconnect whose profile load fails still stops the tunnel the host knows.
    {"MenuDisconnectWhoseLoadFails", "start:singbox:ks storefail:load:2 wait:1251 disconnect"},
    // The menu's Disconnect refused while a kill-switch change runs records no off.
    {"MenuDisconnectDuringAKillSwitchChange", "ks:on disconnect"},
    // Nothing of a kill switch whose first save failed reached the system: it is not in force.
    {"KillSwitchEnableWhosePolicySaveFails", "storefail:save:1 ks:on"},
    {"KillSwitchStartWhoseSaveFails", "storefail:save:1:current start:singbox:ks"},
    {"StartWhoseSaveFailsWhileOnDemandBringsTheHeldTunnelBack",
     "ks:on sleep:91000 storefail:save:1:current start:singbox:ks"},
    {"PlainStartAfterAManualStopWhoseSaveFails",
     "start:xhttp:ks disconnect settle storefail:save:1 start:xhttp"},
    // A manual stop whose on-demand switch-off fails twice still ends with the rule off.
    {"ManualStopWhileTwoSavesFail", "start:singbox:ks storefail:save:2 wait:1251 disconnect"},
    // A start queued behind a manual stop that never finishes: the off stands.
    {"QueuedStartBehindAStuckManualStop",
     "stuck:singbox ks:on wait:1952 disconnect start:xhttp:ks"},
    // A kill-switch profile whose tunnel never started must not come up beside the next engine.
    {"EngineChangeAfterAKillSwitchWhoseStartWasRefused", "fail:singbox:refuse ks:on start:xhttp"},
    // A refused start leaves the rule on: on-demand brings the tunnel up on the next network.
    {"RefusedProtectedStartComesBackOnDemand", "fail:xhttp:refuse start:xhttp:ks wait:832"},
    {"RefusedKillSwitchEnableComesBackOnDemand", "fail:singbox:refuse ks:on wait:1265 settle"},
    // A kill-switch enable whose restart cannot save the full-tunnel settings: the tunnel comes
    // back as it was and the kill switch is not claimed to be in force.
    {"KillSwitchEnableWhoseRestartCannotBeArmed",
     "start:xhttp settle ks:on storefail:save:2:current wait:2068 settle"},
    // A start whose reload fails after its save leaves no rule of its own behind, beside the
    // other engine that nothing holds.
    {"KillSwitchStartWhoseReloadFailsBesideTheOtherEngine",
     "start:xhttp settle storefail:reload:1 start:singbox:ks settle"},
    // A kill-switch enable whose restart fails half-way, then an engine change.
    {"EngineChangeAfterAKillSwitchEnableWhoseRestartFailedHalfWay",
     "start:xhttp settle ks:on storefail:save:2:current wait:2068 start:singbox"},
    // Slow saves racing two stops: after the manual stop no on-demand rule is on.
    {"SlowSavesRacingTwoStops",
     "ks:on never:singbox wait:1466 disconnect slow:save:1500 wait:84 start:xhttp stop wait:2026 "
     "disconnect"},
    // A slow hand-off save overtaken by sleep: the other profile keeps no on-demand rule.
    {"SlowHandOffSaveOvertakenBySleep",
     "start:singbox:ks wait:12300 slow:save:2500 start:xhttp:ks wait:778 wait:2473 sleep:120000"},
    // A kill-switch enable whose restart meets a stop that never finishes: once the tunnel is
    // finally down, it comes back with the kill switch's rule.
    {"KillSwitchEnableWhoseRestartStopIsStuck", "stuck:singbox connect settle ks:on"},
    {"KillSwitchEnableDuringAStartWhoseStopIsStuck", "stuck:singbox start:singbox wait:2819 ks:on"},
    // A kill-switch enable over a running tunnel whose policy cannot be read back: the kill switch
    // stays asked for, so the running guard enforces it.
    {"KillSwitchEnableWhoseReloadFails", "connect settle storefail:reload:1 ks:on"},
    {"KillSwitchEnableWhoseReloadFailsTwice", "start:xhttp settle storefail:reload:2 ks:on"},
    // A failed disable rolls back to the held state; a guard that does not confirm the hold still
    // forwards and is not counted held.
    {"FailedDisableWhoseRollbackPauseIsNotConfirmed",
     "start:xhttp:ks settle guard:disable guard:pause ks:off"},
    {"FailedDisableAfterAnEngineChangeWhosePauseIsNotConfirmed",
     "ks:on settle start:xhttp storefail:reload:2 wait:991 guard:pause ks:off"},
    // A failed disable after the user's off keeps the tunnel down.
    {"FailedDisableAfterAManualStop", "ks:on settle disconnect settle storefail:reload:1 ks:off"},
    {"FailedDisableAfterAManualStopWhoseSaveFails",
     "start:singbox:ks settle disconnect settle storefail:save:1 ks:off"},
    // A hold whose blocking settings could not be saved: the tunnel that comes back after sleep
    // is told to hold again.
    {"HoldWhoseSaveFailedComesBackAfterSleep",
     "start:xhttp:ks settle storefail:save:1 stop sleep:105000"},
    {"HoldAfterAKillSwitchEnableWhoseSavesFailComesBackAfterSleep",
     "start:xhttp settle ks:on settle storefail:save:2:current stop sleep:113000"},
    {"EngineChangeWhoseSavesFailThenSleep",
     "ks:on settle start:xhttp storefail:save:2:current wait:2068 start:singbox sleep:104000"},
    {"ProtectedEngineChangeWhoseSavesFailThenSleep",
     "start:xhttp:ks wait:1335 storefail:save:2:current start:singbox:ks sleep:13000"},
    // A hold that finds the tunnel up by the time its slow save lands tells its guard to block.
    {"HoldOfATunnelThatCameUpDuringASlowSave",
     "start:xhttp:ks guard:die slow:save:1500 stop settle"},
    // A start cancelled by a stop while its slow save runs leaves no rule on beside the held
    // engine.
    {"StartCancelledByAStopWhileItsSlowSaveRuns",
     "slow:save:2500 start:singbox:ks wait:10000 start:xhttp wait:2722 wait:1527 wait:833 stop"},
    // A kill-switch start of one engine refused beside the other engine running unprotected: the
    // other engine goes down, and the refused one comes up on demand.
    {"RefusedKillSwitchStartBesideAnUnprotectedEngine",
     "connect settle fail:xhttp:refuse start:xhttp:ks"},
    // The provider dies on the hand-off's pause while saves are slow: the held engine blocks.
    {"ProviderDiesOnTheHandOffWhileSavesAreSlow",
     "start:singbox:ks settle guard:die slow:save:1500 start:xhttp:ks"},
    // Starts after a manual stop whose tunnel is stuck going down.
    {"StuckStopThenTwoStartsOfOneEngine",
     "stuck:singbox ks:on wait:2909 disconnect start:singbox:ks start:singbox"},
    {"StuckStopThenEngineChangesAfterADisconnect",
     "stuck:xhttp start:xhttp:ks disconnect start:singbox start:xhttp"},
    // A kill-switch enable that finds the tunnel brought up on demand meanwhile, with the
    // settings saved before it: the tunnel must come up held, so its guard is told to hold.
    {"KillSwitchEnableOverATunnelThatCameUpOnDemand",
     "slow:save:3500 storefail:load:2:current slow:reload:2500 connect start:singbox:ks connect "
     "sleep:50000 ks:on"},
    // A queued start whose load fails leaves the off that stood before it was queued.
    {"QueuedMenuConnectAfterDisconnectWhoseLoadFails",
     "start:xhttp:ks disconnect connect storefail:load:2 wait:1186"},
    // An engine change under the kill switch whose reload fails keeps the saved rule, which
    // brings the new engine up protected (the old engine's rule is off by then).
    {"EngineChangeWhoseReloadFailsAfterSleep",
     "start:xhttp:ks storefail:reload:2 sleep:72000 start:singbox"},
    {"PlainStartAfterADisconnectWhoseReloadFails",
     "start:xhttp:ks storefail:reload:2:current disconnect start:xhttp wait:959"},
    {"RefusedKillSwitchStartThenEngineChangeWhoseReloadFails",
     "fail:xhttp:refuse start:xhttp:ks storefail:reload:2 start:singbox:ks"},
    {"EngineChangesWhoseReloadFailsBesideADroppingTunnel",
     "start:singbox drop:xhttp storefail:reload:2:current wait:1490 start:xhttp:ks wait:547 "
     "start:singbox"},
    // A start cancelled by the user's off while its slow save runs: the rule that save wrote
    // may bring the tunnel up at once; it goes off again and the tunnel goes down.
    {"ManualStopWhileAProtectedStartsSlowSaveRuns",
     "slow:save:3000 start:xhttp:ks disconnect wait:807 wait:2530"},
    // A stop that cancels a start queued behind the user's off leaves that off standing.
    {"StopCancelsAStartQueuedBehindAManualStop",
     "start:singbox:ks disconnect start:singbox:ks stop"},
    {"StopCancelsAMenuConnectQueuedBehindAManualStop", "ks:on wait:8200 disconnect connect stop"},
    {"StopCancelsAMenuConnectQueuedBehindAStuckManualStop",
     "stuck:xhttp start:singbox:ks wait:1290 start:xhttp disconnect connect stop"},
    // A manual stop that runs out of time while its rule switch-off is still being saved: the
    // rule brings the tunnel back on wake, and it goes down once the rule is off.
    {"ManualStopTimedOutAcrossSleepWhileItsSaveIsSlow",
     "start:singbox:ks wait:101 slow:save:3000 slow:load:4000 disconnect sleep:102000 settle"},
    // A resume in place whose slow save is overtaken by a status read (which reloads the profile)
    // still gives the provider the settings it saved.
    {"ResumeInPlaceWhoseSlowSaveIsOvertakenByAStatusRead",
     "ks:on slow:save:2500 wait:2796 connect read"},
    // A manual stop with a menu Connect queued behind it: the stop is still the user's off, not a
    // hold, although the queued start has cleared the shared flag.
    {"ManualStopWithAConnectQueuedBehindItWhileSavesFail",
     "ks:on wait:1664 slow:load:2000 disconnect wait:2572 storefail:reload:2:current disconnect "
     "connect wait:2055"},
    // A failed engine change whose restore cannot start the held engine, then a start of that
    // engine whose reload fails: its saved settings forward, so it is not counted held.
    {"StartWhoseReloadFailsAfterARestoreThatCouldNotStart",
     "start:singbox:ks fail:singbox:refuse fail:xhttp:provider wait:2155 start:xhttp:ks wait:2221 "
     "storefail:reload:1:current connect"},
    // A start cancelled by a stop while its slow save runs and a status read reloads its profile:
    // the rule it saved goes off all the same.
    {"CancelledStartWhoseProfileAStatusReadReloads",
     "start:xhttp:ks settle start:singbox:ks slow:save:4000 wait:113 disconnect sleep:14000 "
     "start:xhttp:ks read stop"},
    // A failed engine change whose clean-up save fails once: the new engine's rule still goes
    // off beside the restored one.
    {"FailedEngineChangeWhoseCleanUpSaveFailsOnce",
     "start:xhttp:ks wait:2230 connect storefail:save:1:current sleep:115000"},
    // A failed engine change whose restore meets a failing save while the held engine is down:
    // the restore tries the save again, or nothing would bring that engine back.
    {"FailedEngineChangeWhoseRestoreSaveFailsOnce",
     "ks:on never:xhttp wait:1158 start:xhttp:ks storefail:save:2 sleep:117000"},
    // A kill-switch enable whose restart meets a stuck stop and whose rule save fails once: the
    // save is tried again, so the tunnel comes back protected once it is down.
    {"KillSwitchEnableWhoseStuckRestartCannotSaveItsRuleAtOnce",
     "connect disconnect start:xhttp stuck:xhttp wait:2186 ks:on storefail:save:2:current "
     "sleep:71000"},
    // A kill-switch start of one engine whose tunnel is stuck going down, beside the other engine
    // running unprotected: once the start has run out of time, the other engine goes quiet.
    {"KillSwitchStartOfAStuckEngineBesideAnUnprotectedOne",
     "stuck:singbox connect wait:2307 start:xhttp wait:362 start:singbox:ks"},
    // A start queued behind the user's off whose reload fails: the rule its save wrote may have
    // brought the tunnel up already, and it goes down again with the rule.
    {"QueuedStartBehindAManualStopWhoseReloadFails",
     "ks:on wait:681 disconnect start:xhttp slow:save:3000 storefail:reload:1 wait:3400"},
    // Two starts queued behind a manual stop that never finishes: the off stands.
    {"TwoQueuedStartsBehindAStuckManualStop",
     "ks:on stuck:xhttp wait:1725 start:xhttp disconnect connect start:xhttp:ks"},
    // A start after the user's off whose preparation runs out of time before anything reached
    // the system: the off stands.
    {"StartAfterAManualStopWhosePreparationTimesOut",
     "ks:on settle disconnect settle slow:load:50000 start:singbox wait:50000"},
    // An engine change under the kill switch whose preparation runs out of time after the
    // hand-off switched the held engine's rule off: the held engine gets its rule back.
    {"EngineChangeWhosePreparationTimesOutAfterTheHandOff",
     "start:xhttp:ks slow:save:500 wait:811 start:singbox sleep:100000 ondemandfails wait:1585"},
    // An engine change to an engine that never connects, whose clean-up meets two failing
    // loads: the reconcile after the restore switches the failed engine's rule off beside the
    // restored one.
    {"FailedEngineChangeWhoseCleanUpLoadFailsTwice",
     "ks:on never:xhttp ondemandfails wait:614 start:xhttp:ks storefail:load:2 sleep:29000 "
     "wait:2208"},
    // A failed engine change whose restore pauses the held engine but cannot save the paused
    // state at once, then the provider dies: the save is tried again, so the rule that brings the
    // held engine back blocking is in force when it drops.
    {"FailedEngineChangeWhoseRestoreCannotSaveThePausedStateAtOnce",
     "ks:on settle storefail:reload:1 slow:reload:1000 start:xhttp storefail:save:1:current "
     "wait:1900 guard:die net wait:1415"},
    // A kill-switch start whose slow save the menu's Disconnect cancels, and the menu's Connect of
    // the other engine right after: the cancelled start's rule goes off once its save lands.
    {"MenuConnectOfTheOtherEngineWhileACancelledStartsSaveRuns",
     "slow:save:4000 start:xhttp:ks disconnect connect"},
    // A stop under a kill switch that a cancelled start asked for, while the other engine runs
    // without it: the stop switches that tunnel's guard on and holds it.
    {"StopOfAnUnprotectedTunnelBehindACancelledKillSwitchStart",
     "start:xhttp wait:1712 slow:reload:3000 start:singbox:ks stop"},
    // A stop of a tunnel that came up with its guard off while the kill switch is asked for:
    // the stop switches the guard on and holds the tunnel.
    {"StopOfATunnelThatCameUpWithItsGuardOff",
     "slow:reload:4000 ks:on wait:9400 start:singbox:ks ks:off wait:2997 wait:2553 connect stop"},
    // A kill-switch enable that cannot switch off the rule of the engine a failed start left
    // coming up on demand: the host stays on that engine's profile.
    {"KillSwitchEnableThatCannotSwitchOffTheOtherEnginesRule",
     "ks:off fail:xhttp:refuse start:xhttp:ks storefail:save:2:current ks:on"},
    // A stop while a protected start comes up, whose guard answers the pause without holding:
    // the blocking settings the stop saved go back to forwarding, so the tunnel does not come
    // back held after sleep while nothing counts it held.
    {"StopWhoseGuardDoesNotPauseTheTunnelComingUp",
     "start:singbox:ks guard:pause stop wait:1782 sleep:8000"},
    // Engine changes under the kill switch while the other engine's tunnel is still coming up
    // (it never connects) and the new engine's reload fails: the other engine's tunnel goes down
    // with its rule, so the new engine's rule can bring its tunnel up.
    {"EngineChangeBesideATunnelStillComingUpWhoseReloadFails",
     "ks:on never:singbox sleep:89000 storefail:reload:2 wait:1773 start:xhttp"},
    {"EngineChangeAfterAKillSwitchEnableOfATunnelThatNeverConnects",
     "start:xhttp never:xhttp wait:210 ks:on wait:1745 storefail:reload:1 sleep:47000 "
     "start:singbox"},
    {"EngineChangeAfterAStopWhoseReloadsFailAndWhoseProviderDies",
     "start:xhttp:ks stop storefail:reload:2 guard:die wait:1538 start:singbox wait:772"},
    {"EngineChangesBesideATunnelThatNeverConnectsWhileLoadsAndReloadsFail",
     "storefail:load:2:current storefail:reload:2 disconnect ks:on never:xhttp ks:on "
     "start:xhttp:ks slow:load:3500 start:singbox:ks wait:1953 fail:singbox:refuse wait:2677"},
    // An engine change under the kill switch while the other engine is down, whose slow reload
    // outlasts the start across sleep: the engine change had switched the other engine's rule
    // off, so the late start's rule stays and the host reports on its profile.
    {"EngineChangeBesideADownEngineWhoseSlowReloadOutlastsTheStart",
     "ks:on slow:load:1500 sleep:88000 start:xhttp slow:reload:4000 sleep:63000"},
    // A kill-switch disable that fails on a failing save, whose rollback meets the same failure:
    // the rollback tries its save again, so the blocking rule is back before the tunnel drops.
    {"FailedKillSwitchDisableOfAStuckTunnelWhoseRollbackSaveFailsOnce",
     "stuck:singbox ks:on wait:2954 ks:off storefail:save:2:current sleep:102000"},
    {"FailedKillSwitchDisableAfterTheProviderDiedWhoseRollbackSaveFailsOnce",
     "start:singbox:ks storefail:save:2:current guard:die slow:reload:3500 wait:1047 ks:off"},
    // A stop that cancels the first kill-switch start while its slow save runs finds no profile
    // to hold: once the save lands, its rule goes off, and the menu's Connect of the other engine
    // comes up alone.
    {"StopOfTheFirstKillSwitchStartWhileItsSlowSaveRuns",
     "slow:save:2000 start:xhttp:ks stop settle connect"},
    // An engine change under the kill switch across sleep, while on-demand brings the held engine
    // back: the change stops that tunnel, then runs out of time; the held engine is on its way
    // down with its rule off, so the late start's rule stays.
    {"EngineChangeAcrossSleepWhileTheHeldEngineComesBackOnDemand",
     "start:xhttp:ks settle slow:load:3000 slow:save:3500 start:singbox:ks sleep:64000"},
    // A kill-switch enable that restarts the running engine while a timed-out start of the other
    // engine still saves: the late rule does not take the host over from the restarting engine.
    {"KillSwitchEnableWhileATimedOutStartOfTheOtherEngineStillSaves",
     "start:singbox slow:reload:3000 slow:save:2000 wait:252 start:xhttp:ks sleep:101000 ks:on "
     "wait:6000"},
    // The first start under the kill switch, its stop and a second start while the first save is
    // slow: the engine keeps one profile, with one on-demand rule.
    {"SecondFirstStartWhileTheFirstSaveIsSlow",
     "slow:save:1500 start:xhttp:ks stop start:xhttp:ks"},
    // A start on the running protected tunnel whose slow save the menu's Disconnect overtakes:
    // the save lands after the stop switched the rule off, and the rule it wrote goes off again.
    {"MenuDisconnectWhileAStartOnTheProtectedTunnelSaves",
     "slow:load:1000 start:singbox:ks wait:1577 start:singbox slow:save:3000 wait:1079 "
     "disconnect"},
    // A kill-switch start on a running plain tunnel that a stop cancels while its save is slow:
    // the stop switched the tunnel off, nothing asks for the kill switch, and the rule the late
    // save wrote goes off, so it does not bring that engine back beside the next one.
    {"StopOfAKillSwitchStartOnAPlainTunnelWhoseSaveLandsLate",
     "connect slow:save:2500 wait:2781 start:singbox:ks stop wait:2946 start:xhttp:ks"},
    // The menu's Disconnect during an engine change whose hand-off is still saving the held
    // engine's blocking settings: that save lands after the stop switched the rule off, and the
    // rule it carried goes off again.
    {"MenuDisconnectWhileTheHandOffSavesTheHeldEngine",
     "start:singbox:ks wait:1241 slow:save:3000 slow:load:1000 start:xhttp wait:1087 disconnect"},
    // A kill-switch disable whose slow save fails across a sleep: the tunnel comes back on demand
    // with its forwarding settings while the rollback saves the blocking ones, and its guard is
    // told to hold, as the rollback now counts it held.
    {"FailedKillSwitchDisableAcrossSleepWhileTheTunnelComesBack",
     "start:singbox:ks slow:save:4000 storefail:save:1 wait:2479 ks:off sleep:29000"},
    {"FailedKillSwitchDisableOfTheOtherEngineAcrossSleep",
     "ks:on settle start:xhttp slow:save:4000 storefail:save:2:current wait:1188 ks:off "
     "sleep:21000"},
    // A failed engine change across sleep whose restore of the held engine is still saving when a
    // newer start of the other engine takes over: the rule that late save wrote goes off again.
    {"NewerStartWhileTheRestoreOfAFailedEngineChangeSaves",
     "ks:on never:xhttp wait:499 start:xhttp:ks slow:save:3000 sleep:78000 start:xhttp:ks"},
    // A start of one engine that a stop cancels while its save is slow, with a start of the other
    // engine queued behind the stop: the late save's rule goes off, as for a newer start of the
    // other engine that already runs.
    {"CancelledStartWhoseSaveLandsWhileAStartOfTheOtherEngineIsQueued",
     "start:xhttp:ks disconnect slow:save:1000 wait:68 start:singbox stop start:xhttp:ks "
     "fail:xhttp:provider wait:2998"},
    // An engine change under the kill switch while the held engine is down: the hand-off switches
    // that engine's rule off, then the new engine's profile cannot be saved. The held engine gets
    // its rule back, and the host reports on it.
    {"EngineChangeWhoseSaveFailsAfterTheHandOffSwitchedTheDownEnginesRuleOff",
     "start:xhttp:ks disconnect storefail:save:2:current connect wait:5000 sleep:96000 "
     "start:xhttp:ks"},
    {"PlainEngineChangeWhoseSaveFailsAfterATimedOutKillSwitchConnect",
     "start:xhttp storefail:save:2:current start:xhttp:ks wait:2385 connect sleep:81000 "
     "start:xhttp"},
    // The menu's Connect of the other engine beside a kill-switch tunnel that keeps failing on
    // demand, then a stop, all while saves are slow: the stop saves the held settings, and the
    // hand-off's given-up rule-back lands after them; it puts the rule back on the settings as
    // they are stored, not on the forwarding ones it read before.
    {"StopHoldsAnEngineWhoseRuleTheGivenUpHandOffPutsBack",
     "slow:save:3000 start:xhttp:ks drop:xhttp ondemandfails wait:2744 wait:998 connect "
     "wait:1153 stop wait:7300"},
    // A failed engine change to an engine whose tunnel then never connects, while the held
    // engine's stop is stuck: the clean-up switches the failed engine's rule off and stops its
    // tunnel still coming up, so the held engine's rule brings it back once it is down.
    {"FailedEngineChangeWhoseTunnelStillComesUpBesideAStuckHeldEngine",
     "stuck:singbox start:singbox:ks wait:380 fail:xhttp:provider start:xhttp:ks slow:save:3500 "
     "wait:2068 never:xhttp wait:654"},
    // A kill-switch enable that picks the stuck engine on its way down while the last start's
    // engine keeps coming up on demand: once that engine's rule is off, its tunnel goes down too.
    {"KillSwitchEnableBesideAnEngineThatKeepsComingUpOnDemand",
     "slow:save:1000 stuck:singbox start:singbox fail:xhttp:provider wait:2900 start:xhttp:ks "
     "wait:4500 ks:on"},
    // An engine change given up across sleep while it switches the held engine's rule off puts
    // the rule back; that save is slow, and a stop and a newer start of the other engine come
    // first: once it lands under the newer start, the rule goes off again.
    {"GivenUpHandOffsRuleBackLandingAfterANewerStartOfTheOtherEngine",
     "start:xhttp:ks slow:save:3500 wait:14000 start:singbox sleep:77000 wait:2845 stop wait:583 "
     "start:singbox:ks wait:537"},
    // The menu's Connect after the user's off, whose preparation runs out of time across a sleep
    // and whose save then fails: nothing of it reached the system, and the off stands again.
    {"ConnectAfterTheUsersOffWhoseLateSaveFails",
     "start:xhttp:ks disconnect storefail:save:2 slow:load:3000 slow:save:3500 wait:13000 connect "
     "sleep:102000 sleep:33000"},
    // The rule of the engine the kill switch counts on waits while another of our tunnels holds
    // the one place; once that tunnel is quiet, the system brings the rule's tunnel up.
    {"StopHoldsTheFirstEngineWhileACancelledConnectsLateRuleHoldsThePlace",
     "start:xhttp:ks disconnect slow:save:3500 connect wait:968 stop wait:2332 "
     "fail:xhttp:provider wait:2266"},
    {"RefusedEngineChangeWhoseRuleWaitsUntilTheOtherEngineIsQuiet",
     "slow:save:2000 start:xhttp:ks wait:936 drop:xhttp wait:2762 storefail:save:2 ks:on "
     "wait:928 wait:1867 fail:singbox:refuse start:singbox wait:2038 settle"},
    // A start that a stop cancels while its save is slow, the stop holding the other engine, and
    // a start of the same engine queued behind that stop: the late save's rule goes off (the
    // queued start saves its own when it runs), so it does not come up beside the held engine.
    {"CancelledStartWhoseSaveLandsWhileAStartOfTheSameEngineIsQueued",
     "start:singbox:ks slow:save:4000 disconnect wait:2299 start:xhttp:ks wait:1774 stop "
     "wait:1326 start:xhttp fail:singbox:refuse wait:2883"},
    // A stop under the kill switch whose tunnel drops and comes back on demand while the held
    // settings are still being saved: the tunnel back up runs the forwarding settings, and its
    // guard is told to hold again.
    {"StopOfATunnelThatDropsAndComesBackWhileItsHeldSettingsAreSaved",
     "start:singbox:ks slow:save:4000 slow:load:500 sleep:81000 drop:singbox stop wait:2303"},
    // The menu's Disconnect overtakes a kill-switch start on the held tunnel whose save is slow;
    // the late save's rule is switched off again, and that switch-off lands after a newer start
    // of the same engine saved its own rule: the newer start's settings are saved again.
    {"SwitchOffOfACancelledStartsRuleLandingAfterANewerStartOfTheSameEngine",
     "ks:on slow:save:3000 wait:975 start:singbox:ks wait:2176 disconnect wait:2250 "
     "start:singbox"},
    // The menu's Disconnect after an aborted start whose tunnel connects late: the clean-up's
    // slow save lands after the menu's Connect saved the rule again, and the Connect's tunnel
    // stays with its rule.
    {"AbortedStartsCleanUpLandingAfterTheMenusConnect",
     "connect disconnect wait:557 slow:save:3000 ks:on drop:singbox wait:9700 disconnect "
     "wait:281 connect"},
    // An engine change whose hand-off held the running engine, cancelled by a stop that cannot
    // load the profiles: the new engine's late save changes nothing, and the held engine stays
    // counted held.
    {"EngineChangeCancelledByAStopThatCannotLoadAfterTheHandOffHeldTheEngine",
     "start:singbox:ks settle slow:save:1000 start:xhttp wait:778 slow:save:2500 wait:717 "
     "storefail:load:1 wait:2446 stop"},
    // A kill-switch enable after the user's off whose saves fail: the off stands again, and the
    // failed enable does not save a rule that would bring the tunnel up behind it.
    {"KillSwitchEnableAfterTheUsersOffWhoseSavesFail",
     "start:xhttp:ks settle disconnect wait:751 slow:save:2500 ks:on read "
     "storefail:save:2:current sleep:72000"},
    // An engine change held behind a slow disk until a sleep gives up after its hand-off began
    // switching the held engine's rule off: the rule comes back, but the new engine's late rule
    // takes the host over while that save runs, and the held engine's rule goes off again.
    {"GivenUpEngineChangeWhoseLateRuleTakesOverWhileTheHeldEnginesRuleComesBack",
     "start:xhttp sleep:88000 slow:save:500 ks:on wait:1608 ondemandfails holdfiles:2000 save:18 "
     "start:singbox:ks sleep:93000 wait:1468"},
    // The same, then a kill-switch enable: the late rule that took the host over runs the
    // forwarding settings its start saved, so the host does not count its tunnel held.
    {"KillSwitchEnableAfterAGivenUpEngineChangesLateRuleTookOver",
     "start:xhttp sleep:88000 slow:save:500 ks:on wait:1608 ondemandfails holdfiles:2000 save:18 "
     "start:singbox:ks sleep:93000 wait:1468 ks:on"},
    // The menu's Disconnect while a start waits behind a stop: the queued start is cancelled and
    // the user's off stands, whatever stood before that start was queued.
    {"MenuDisconnectCancellingAStartQueuedBehindAStop",
     "start:singbox:ks wait:1173 storefail:save:1 slow:save:3000 start:xhttp stop "
     "start:singbox:ks disconnect sleep:48000 settle"},
    // The menu's Disconnect joins a stop that holds a tunnel which keeps failing on demand; the
    // stop runs out of time and switches the rule off for the user's off, trying the save again
    // when it fails.
    {"MenuDisconnectJoiningAStopThatRunsOutOfTimeWhileSavesFail",
     "start:singbox:ks sleep:55000 ks:off drop:singbox connect ondemandfails stop "
     "storefail:save:2:current wait:2829 wait:1008 disconnect wait:1087 wait:2948 wait:2995"},
    // A stop that holds the profile a cancelled kill-switch start saved, with the menu's Connect
    // of the other engine queued behind it: the start's late reload leaves the rule the stop
    // holds the tunnel with.
    {"StopHoldingACancelledStartsProfileWithAConnectOfTheOtherEngineQueued",
     "slow:reload:3500 start:xhttp:ks stop connect"},
    // A stop while the restore of a failed engine change still saves the restored engine's
    // blocking settings: the stop decides for the host's profile, and the restore gives way.
    {"StopDuringTheRestoreOfAFailedEngineChangeAcrossSleep",
     "start:singbox:ks wait:43 start:xhttp never:singbox wait:2645 start:singbox:ks wait:1625 "
     "slow:save:3000 wait:2734 sleep:41000 wait:306 stop"},
    // The menu's Connect on the running protected tunnel, cancelled by the menu's Disconnect, then
    // a kill-switch start of the other engine queued behind the stop: the Connect's save lands
    // after that start has taken the host over, and its rule must not bring the old engine back.
    {"MenuConnectOnTheProtectedTunnelWhoseSaveLandsAfterTheOtherEngineTookOver",
     "start:singbox:ks slow:load:500 wait:1320 connect slow:save:1500 wait:711 disconnect "
     "start:xhttp:ks"},
    // The app's Off while its kill-switch change runs: the host refuses the stop, the app asks
    // again once the change has ended (or it has waited 30 s), and the off stands either way.
    {"AppsOffDuringAKillSwitchEnable", "start:singbox settle ks:on off settle"},
    {"AppsOffDuringAKillSwitchDisable", "start:xhttp:ks settle ks:off off settle"},
    {"AppsOffDuringAKillSwitchEnableThatOutlastsTheAppsWait",
     "start:singbox settle slow:save:40000 ks:on off settle"},
    // The app's Off whose flag write waits behind a slow disk while a kill-switch enable is sent
    // and fails: the stop arrives as the change ends and is refused, and by the time the app
    // hears of it its change is over, so it does not ask again. The off stands after the change,
    // so the host carries the refused stop out.
    {"AppsOffRefusedAsAFailingKillSwitchEnableEnds",
     "start:xhttp:ks holdfiles:3500 storefail:save:1 wait:2169 off ks:on"},
    // A kill-switch start cancelled by a stop while its save is slow, with the menu's Connect of
    // the same engine queued behind that stop: the Connect saves the same profile after the
    // cancelled start, so its settings decide; the cancelled start's late rule is not switched
    // off over them, and the Connect's tunnel is not stopped.
    {"CancelledStartsLateRuleWhileAConnectOfTheSameProfileSavesAfterIt",
     "connect wait:1579 slow:save:2500 start:singbox:ks stop connect wait:2397 wait:588"},
    // A stop that cancels an engine change back to an engine whose tunnel is stuck on its way
    // down, and whose first profile loads fail: it still holds the tunnel that is up, and the
    // cancelled start's rule does not stay beside it.
    {"StopWhoseLoadsFailAfterCancellingAnEngineChangeBackToAStuckEngine",
     "stuck:xhttp start:xhttp:ks wait:1328 start:singbox:ks wait:2313 start:xhttp:ks "
     "storefail:load:2 stop"},
    // The menu's Connect of the other engine while a stop holds the tunnel, given up across a
    // sleep after its save: its rule is what brings a protected tunnel up, and its tunnel runs the
    // forwarding settings that start saved, so the hold counted for the held engine goes with it.
    {"ConnectOfTheOtherEngineGivenUpAcrossSleepWhileAStopHoldsTheTunnel",
     "start:xhttp:ks stop slow:load:3000 slow:save:3500 wait:13000 connect sleep:102000 "
     "sleep:33000"},
    // A kill-switch enable after a protected start of the other engine that the system refused:
    // that start's profile carries the rule and the host reports on it, so the enable keeps it,
    // not the profile of the engine last resolved (whose saves fail here).
    {"KillSwitchEnableKeepsTheProfileOfARefusedProtectedStart",
     "connect storefail:save:2:current disconnect start:xhttp:ks fail:xhttp:refuse wait:399 "
     "ks:on"},
    // An engine change whose hand-off cannot hold the other engine's tunnel (its provider dies on
    // the pause): that tunnel keeps its rule and is the one the kill switch counts on, so the
    // host reports on it, not on the profile a stop before it had picked.
    {"FailedHandOffLeavesTheHostOnTheEngineItCouldNotHold",
     "start:singbox:ks disconnect guard:die slow:save:3500 start:xhttp:ks wait:193 disconnect "
     "start:singbox wait:14400"},
    // A stop that holds the tunnel while an engine change's hand-off still pauses it: the
    // hand-off's pause, given up once its failed save answers, leaves the hold counted, since
    // the stop's pause owns it by then.
    {"HandOffPauseGivenUpAfterAStopsPauseTookTheHoldOver",
     "ks:on settle disconnect slow:save:4000 drop:xhttp wait:2511 start:xhttp wait:8900 "
     "storefail:save:2 wait:3400 start:singbox:ks wait:628 stop wait:1799 wait:2198"},
    // A kill-switch enable on a running tunnel the host counts held, which came back on demand
    // with forwarding settings while the enable waited for the profiles: the enable tells its
    // guard to hold, as the settings it saves say.
    {"KillSwitchEnableOnATunnelCountedHeldThatCameBackForwarding",
     "holdfiles:2000 slow:load:3000 guard:die xray:10 sleep:51000 ks:on wait:3700 "
     "storefail:reload:2 fail:singbox:provider start:singbox:ks wait:8800 ks:on"},
    // The menu's Connect of the other engine under the kill switch, whose save fails while the
    // held engine's rule is still being switched off (its tunnel keeps dropping, so nothing is
    // handed off): nothing of the start reached the system, the host goes back to the held
    // engine, and that rule comes back once its late switch-off lands.
    {"EngineChangeWhoseSaveFailsWhileTheHeldEnginesRuleIsSwitchedOff",
     "start:singbox slow:save:500 wait:1724 drop:xhttp start:xhttp:ks wait:1251 storefail:save:2 "
     "wait:1570 connect wait:927"},
    // An engine change given up across sleep puts the held engine's rule back on a slow disk; the
    // user's off comes meanwhile, and the rule brings that tunnel up before it is off again: it
    // goes down again under the off.
    {"GivenUpHandOffsRuleBackBringsTheTunnelUpAfterTheUsersOff",
     "ks:on settle slow:save:3500 start:xhttp:ks sleep:88000 disconnect start:singbox:ks wait:1535 "
     "storefail:load:2 wait:1430 wait:2346 wait:2407"},
    // A kill-switch disable whose save fails rolls back to the hold; the provider dies on the
    // rollback's hold, and its tunnel comes back on demand with the forwarding settings while the
    // rollback saves the held ones: once that save lands, its guard is told to hold.
    {"RolledBackDisableWhoseHoldKillsTheProviderThatComesBackForwarding",
     "start:singbox:ks wait:952 holdfiles:3500 save:7 ks:off storefail:save:1 slow:save:2000 "
     "wait:2996 wait:850 guard:die wait:1665"},
    // A kill-switch enable after a refused kill-switch start of the other engine: it switches that
    // engine's rule off, and its own first save fails. The kill switch stays asked for, so the
    // rule is saved on the enable's profile, whose object already carried it from the failed save.
    {"KillSwitchEnableWhoseSaveFailsAfterItSwitchedTheOtherEnginesRuleOff",
     "connect storefail:save:1:current fail:xhttp:refuse wait:1438 start:xhttp:ks ks:on"},
    // A kill-switch enable whose restart runs out of time across sleep saves its rule late, after
    // a start of the other engine has begun: that rule goes off again, so that it does not bring
    // the old engine up beside the new one.
    {"FailedKillSwitchEnablesLateRuleLandingAfterAStartOfTheOtherEngine",
     "stuck:singbox start:singbox wait:1610 ks:on slow:save:1500 sleep:118000 start:xhttp"},
    // A stop of the user's off runs out of time and its rule switch-off fails once; a kill-switch
    // enable comes before the second try, which must not switch the enable's new rule off again
    // (the kill switch stayed asked for and held with no tunnel up and no rule on).
    {"KillSwitchEnableAfterTheUsersOffWhileOnDemandStartsFail",
     "ondemandfails slow:save:500 start:xhttp:ks wait:2530 off wait:2997 start:xhttp stop "
     "drop:xhttp wait:857 off wait:926 wait:2261 wait:6400 ks:on storefail:save:1 wait:823"},
    // Under the kill switch, the menu bar's Connect changes the engine and its start runs out of
    // time over a sleep; a start of the held engine came while the failed change restored it
    // (holding the first start's answer back), and both engines' profiles ended with their rule
    // on. A start is refused while that restore runs.
    {"StartOfTheHeldEngineWhileAFailedEngineChangeRestoresIt",
     "start:xhttp:ks settle connect slow:save:3000 sleep:109000 wait:1176 start:xhttp "
     "sleep:100000"},
    // The menu bar's Connect changes the engine under the kill switch and its hand-off is given up
    // over a sleep; the held engine's rule is put back, and a start of the held engine with the
    // kill switch came while that save ran: the given-up change then switched the rule off again
    // (a newer start had come), landing after the new start's own rule.
    {"KillSwitchStartOfTheHeldEngineOverASleepAfterAGivenUpEngineChange",
     "start:xhttp:ks slow:save:2000 wait:1548 connect sleep:24000 wait:2910 start:xhttp:ks "
     "wait:1396 sleep:117000"},
    // The kill switch on, the menu's Disconnect, a stop whose rule switch-off fails over a long
    // sleep, and a kill-switch start: the stop ran out of time, and its second try of the
    // switch-off landed over the new start's rule (nothing up, no rule to bring it).
    {"KillSwitchStartAfterAStopOverASleepWithFailingSaves",
     "ks:on wait:11000 disconnect wait:768 slow:save:1000 never:singbox "
     "storefail:save:2:current stop sleep:114000 start:singbox:ks wait:1770"},
    // A kill-switch start of xhttp while a stuck sing-box tunnel saves slowly, then a sleep and
    // the menu bar's Connect: the given-up hand-off put the held engine's rule back with the
    // pause's blocking settings, over the Connect's forwarding ones, and the tunnel came back held
    // while the host did not count it held.
    {"MenuConnectAfterASleepOverAKillSwitchStartBesideAStuckSingbox",
     "start:singbox:ks stuck:singbox slow:save:3000 wait:399 start:xhttp:ks sleep:73000 connect "
     "wait:2833 wait:1062"},
    // Two kill-switch starts of different engines with the current profile's save failing, over
    // two sleeps: the hand-off's pause was given up with the flag put back, its second save of
    // the blocking settings landed afterwards, and the tunnel came back held while the host did
    // not count it held.
    {"KillSwitchEngineChangeWithAFailedSaveOverTwoSleeps",
     "slow:save:2000 start:xhttp:ks wait:900 wait:1508 start:singbox:ks storefail:save:1:current "
     "sleep:17000 sleep:88000 settle"},
    // A start cancelled by a stop whose slow save lands after a kill-switch enable's save: the
    // start's forwarding settings without the rule ended up stored over the kill switch's policy,
    // and nothing brought a protected tunnel up. The policy is saved again once the change ends.
    {"KillSwitchEnableBeforeTheSlowSaveOfAStartAStopCancelled",
     "connect settle slow:save:2500 start:singbox fail:singbox:provider slow:save:500 stop "
     "wait:991 ks:on wait:1104 wait:449"},
    {"KillSwitchEnableAfterAnOffBeforeTheSlowSaveOfTheCancelledStart",
     "fail:singbox:refuse connect slow:save:2500 start:singbox off slow:save:500 ks:on wait:1104 "
     "wait:2344"},
    // A kill-switch start under the user's off whose profile cannot be loaded back: its rule
    // switch-off failed, and the second try landed over the rule of a newer kill-switch start
    // (which never connected): nothing up, no rule to bring it.
    {"KillSwitchStartAfterAFailedStartWhoseRuleSwitchOffFails",
     "disconnect never:singbox slow:save:3500 start:singbox:ks wait:1670 "
     "storefail:reload:2:current wait:2323 start:singbox:ks read wait:2866 storefail:save:2 "
     "wait:1418"},
    // A kill-switch start whose profile cannot be loaded back switches its rule off; that save
    // fails, and a newer kill-switch start of the same engine fails its own save: the rule must
    // still go off, or it brings xhttp up beside the menu's Connect.
    {"MenuConnectAfterTwoFailedKillSwitchStartsOfXhttp",
     "slow:save:500 storefail:reload:1 start:xhttp:ks wait:285 wait:382 storefail:save:2 "
     "start:xhttp:ks wait:2007 connect"},
    // Two Offs around a kill-switch enable whose guard dies, with the file work held, then a
    // kill-switch start of xhttp queued behind the stop: the second Off's "manual_stop" write,
    // held on the file worker, landed after the start had cleared the flag, and the stop then ran
    // out of time under that stale off (no tunnel up, no rule on, the kill switch asked for).
    {"KillSwitchStartOfXhttpAfterOffsAroundAnEnableWhoseGuardDied",
     "holdfiles:3000 off guard:die wait:2789 ks:on wait:1222 never:singbox holdfiles:1000 off "
     "start:xhttp:ks wait:2562"},
    // The same with a running xhttp tunnel, an engine change to sing-box and a kill-switch enable
    // after the second Off: an Off's write that landed late overrode the later requests.
    {"KillSwitchEnableAfterOffsAroundAnEngineChangeWithTheFileWorkHeld",
     "start:xhttp:ks holdfiles:1500 wait:1305 off guard:die ks:on wait:2985 start:singbox:ks "
     "stuck:xhttp wait:1875 off ks:on"},
    // A sing-box tunnel held after a failed engine change, then a kill-switch start of xhttp that
    // ran out of time over a sleep with slow loads and saves, and a kill-switch enable: the held
    // tunnel came back on demand at the wake while the start's own profile stayed down, the
    // enable moved the host onto it and saved it forwarding, and its guard went on holding while
    // the host did not count it held.
    {"KillSwitchEnableOntoTheHeldEngineAfterAStartOverASleepRanOutOfTime",
     "start:singbox:ks wait:1452 fail:xhttp:provider start:xhttp:ks never:xhttp wait:1646 settle "
     "slow:load:4000 slow:save:1000 start:xhttp:ks sleep:88000 ks:on wait:2684"},
    // The same with the provider dying when the enable asks its guard whether it holds: the
    // enable goes on without the answer, and the tunnel, down by then, comes back up held.
    {"ProviderDiesWhenAnEnableAsksWhetherTheHeldEngineHolds",
     "start:singbox:ks wait:1452 fail:xhttp:provider start:xhttp:ks never:xhttp wait:1646 settle "
     "slow:load:4000 slow:save:1000 start:xhttp:ks sleep:88000 guard:die ks:on wait:5000"},
    // A menu Connect under the kill switch cancelled by an Off while its save is slow, then a
    // kill-switch start of xhttp queued behind the stop over a sleep: the cancelled start's rule
    // switch-off landed once the xhttp start had begun, took that start for one that had saved
    // this profile, and saved sing-box's rule back on beside xhttp.
    {"KillSwitchStartOfTheOtherEngineWhileACancelledStartsRuleGoesOff",
     "ks:on wait:1912 slow:save:4000 connect wait:2147 disconnect wait:1956 read start:xhttp:ks "
     "sleep:118000"},
    // The same switch-off landing after a plain start queued behind a second stop resumed the
    // tunnel that the cancelled start's rule had brought up: that start saved the same profile,
    // so its rule comes back and its tunnel stays.
    {"PlainStartResumingTheTunnelOfACancelledStartWhoseRuleGoesOff",
     "start:xhttp:ks slow:save:4000 off start:singbox:ks sleep:68000 wait:1660 disconnect "
     "wait:1434 start:singbox wait:957 settle"},
    // The menu's Disconnect under the kill switch while every save is slow and the first three
    // fail: the stop ran out of time with its rule switch-off still failing, its time-out took the
    // rule for off (the profile object already said so) and left it, and the rule brought the
    // tunnel back against the user's off.
    {"DisconnectUnderTheKillSwitchWhoseRuleSwitchOffOutlivesTheStop",
     "start:singbox:ks settle slow:save:4000 storefail:save:3 disconnect wait:30000"},
    // Found with calm settles (no network change to bring a tunnel back through a rule left on).
    // The menu's Disconnect while every save fails after the first three: the rule of the engine
    // the menu's Connect moved onto stays on, and its tunnel with it, against the user's off.
    {"DisconnectWhileSavesFailLeavesNoRuleOn",
     "calmsettles start:xhttp:ks wait:100 storefailafter:save:3 connect wait:100 never:singbox "
     "wait:100 disconnect wait:100"},
    // Both engines' kill-switch starts while every profile load fails: the failed engine's
    // profile keeps its rule on beside the one that holds.
    {"KillSwitchStartsOfBothEnginesWhileLoadsFail",
     "calmsettles fail:xhttp:provider start:singbox:ks wait:100 start:xhttp:ks "
     "storefailafter:load:0 wait:2500"},
    // A kill-switch enable and the menu's Connect while saves fail, the app's Off, then a
    // kill-switch start of the same engine that fails to save: the off stands again, and the
    // tunnel with its rule must go.
    {"OffThenAFailedKillSwitchStartWhileSavesFail",
     "calmsettles start:singbox:ks settle storefailafter:save:2 wait:100 ks:on connect off "
     "start:singbox:ks wait:50"},
    // The app's Off written while the file worker is slow, a kill-switch enable right behind it,
    // and reloads failing: the tunnel counts as held while its guard forwards.
    {"KillSwitchEnableRightAfterAnOffWhoseWriteIsSlow",
     "calmsettles lazyfiles storefailafter:reload:1 start:singbox:ks wait:757 off ks:on"},
    // A kill-switch start whose tunnel never connects, then a long sleep, and a system that never
    // gives up a connect: the tunnel stays connecting with its rule on, holding nothing, until
    // some network change comes.
    {"KillSwitchStartThatNeverConnectsAcrossASleep",
     "calmsettles nogiveup never:xhttp start:xhttp:ks sleep:476000 wait:100"},
    // A plain start of the other engine that never connects after an Off and the menu's Connect
    // while the file worker is slow and saves fail: the hand-off's block outlives the start, and
    // the guard holds the tunnel that the host counts as forwarding.
    {"HandOffBlockOutlivingAPlainStartThatNeverConnects",
     "lazyfiles start:xhttp:ks wait:1700 off connect slow:reload:3500 files storefailafter:save:3 "
     "start:singbox never:singbox wait:922 wait:2624 sleep:117000"},
    // Found by the calm sweep. A kill-switch start while saves fail after a disable, behind the
    // app's Off whose write is slow: the held profile, saved without the kill switch, came back
    // forwarding with its guard not enforcing.
    {"HeldProfileSavedWithoutTheKillSwitchComesBackEnforcing",
     "lazyfiles ks:off storefailafter:save:1 off start:xhttp:ks"},
    {"MenuConnectAfterAnOffWhoseStopFoundSavesFailing",
     "lazyfiles connect off files start:xhttp:ks wait:309 disconnect storefailafter:save:1 "
     "wait:1028 stop off connect"},
    // A second Off that only writes the flag (the first one's stop has already held the tunnel)
    // while the file worker is slow: nothing asks the host to stop again, and the tunnel stayed
    // up with its rule on.
    {"SecondOffThatOnlyWritesTheFlagAfterTheStopHeld",
     "calmsettles lazyfiles start:singbox:ks disconnect settle off start:singbox files off "
     "wait:2771"},
    // The app's Off stops a kill-switch start whose save has landed, and every profile load fails
    // from then on: the rule brings the tunnel up while the host reports on no profile.
    {"OffStopsAKillSwitchStartWhileLoadsFail",
     "calmsettles lazyfiles storefailafter:load:1 off start:singbox:ks"},
    {"KillSwitchStartOfXhttpAfterAnOffWhileLoadsFail",
     "calmsettles lazyfiles off start:xhttp:ks storefailafter:load:1"},
    {"KillSwitchStartOfTheOtherEngineAfterAConnectAndAnOffWhileSavesAreSlow",
     "calmsettles lazyfiles ks:on slow:save:4000 wait:354 connect off slow:load:1000 files "
     "start:xhttp:ks"},
};

INSTANTIATE_TEST_SUITE_P(Cases, HostSequenceRegression, ::testing::ValuesIn(kRegressionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Storage calls among the other operations ----------------------------------------------

// Storage steps, sent back to back until another step comes:
//   save:<n>   "saveConfig" of the sing-box configuration number n
//   xray:<n>   "setSharedDefault" of "xray_config", configuration number n
//   clear      "clearRuntimeState"
//   holdfiles:<ms>  the host's file worker is held that long (a slow disk), or until a settle
// A sequence of the plain generator with bursts of one to three storage steps put among its
// steps: in the settled mode right after a settle (so a fault still reaches the operation after
// it), otherwise anywhere.
Sequence generateWithStorage(quint64 seed, int length, bool settleEach) {
  std::mt19937_64 random(seed ^ 0x5707a6eULL);
  const auto pick = [&random](int n) { return int(random() % quint64(n)); };
  int number = 0;
  Sequence steps;
  const auto burst = [&] {
    if (pick(4) == 0) steps << QStringLiteral("holdfiles:%1").arg(500 * (1 + pick(8)));
    for (int i = 1 + pick(3); i > 0; --i) {
      const int kind = pick(6);
      ++number;
      steps << (kind < 3   ? QStringLiteral("save:%1").arg(number)
                : kind < 5 ? QStringLiteral("xray:%1").arg(number)
                           : QStringLiteral("clear"));
    }
  };
  for (const Step& step : generate(seed, length, settleEach)) {
    if (!settleEach && pick(4) == 0) burst();
    steps << step;
    if (settleEach && step == "settle" && pick(3) == 0) burst();
  }
  return steps;
}

void runStorageSeeds(bool settleEach, quint64 first, int count) {
  for (quint64 seed = first; seed < first + quint64(count); ++seed) {
    std::mt19937_64 lengths(seed ^ 0x5eedULL);
    const int length = 20 + int(lengths() % 41);
    const std::string failure =
        describe(seed, settleEach, generateWithStorage(seed, length, settleEach));
    if (!failure.empty()) ADD_FAILURE() << failure << "\n  (with storage steps)";
  }
}

// Fewer than the plain modes: those cover the kill switch; these add the storage calls to it.
int storageSeedsPerMode(bool settleEach) {
  bool ok = false;
  const int fromEnvironment = qEnvironmentVariableIntValue("KIVO_SEQ_SEEDS", &ok);
  if (ok && fromEnvironment > 0) return fromEnvironment;
#ifdef KIVO_SEQ_SANITIZED
  return settleEach ? 4 : 3;
#else
  return settleEach ? 15 : 10;
#endif
}

class HostSequencesWithStorage : public ::testing::TestWithParam<bool> {};

TEST_P(HostSequencesWithStorage, FixedSeeds) {
  const bool settleEach = GetParam();
  runStorageSeeds(settleEach, settleEach ? 20'001 : 30'001, storageSeedsPerMode(settleEach));
}

// As for the plain modes: a fresh seed every run, printed so that a failure can be replayed with
// KIVO_SEQ_SEED=<n>.
TEST_P(HostSequencesWithStorage, OneFreshSeed) {
  bool ok = false;
  quint64 seed = qEnvironmentVariable("KIVO_SEQ_SEED").toULongLong(&ok);
  if (!ok) seed = QRandomGenerator::system()->bounded(1'000'000'000);
  std::printf("[ sequence ] KIVO_SEQ_SEED=%llu (with storage steps, %s mode)\n",
              static_cast<unsigned long long>(seed), GetParam() ? "settled" : "overlapping");
  std::fflush(stdout);
  runStorageSeeds(GetParam(), seed, 1);
}

INSTANTIATE_TEST_SUITE_P(Modes, HostSequencesWithStorage, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "Settled" : "Overlapping");
});

// Shrunk sequences with storage steps that failed once.
const RegressionCase kStorageRegressionCases[] = {
    // A start sent right behind a storage call that a slow disk still holds builds from what that
    // call leaves, not from what was there before it.
    {"StartBehindASaveOnASlowDisk", "holdfiles:500 save:20 start:singbox:ks"},
    {"KillSwitchBehindASaveOnASlowDisk", "holdfiles:500 save:3 ks:on"},
    {"StartBehindAClearOnASlowDisk", "holdfiles:500 clear start:xhttp"},
    {"StartBehindAnXraySettingOnASlowDisk", "holdfiles:1500 xray:25 start:xhttp:ks"},
    {"KillSwitchStartBehindASettingOnASlowDisk",
     "ks:on clear settle holdfiles:1000 xray:29 start:xhttp"},
    // A clear forgets the resolved engine, so a kill-switch change picks the other engine's
    // profile; when it cannot switch the held engine's rule off, the host keeps reporting on the
    // tunnel that rule brings back.
    {"KillSwitchOnAfterAFailedProtectedStartAndAClear",
     "ks:off start:xhttp:ks wait:109 fail:xhttp:provider clear sleep:98000 slow:save:500 "
     "storefail:save:1:current ks:on wait:1664"},
    // An engine change under the kill switch that a slow disk holds back until a sleep: its
    // time-out fires before its saves land, and the new engine's rule that stays must not find
    // the old engine still up.
    {"EngineChangeAbandonedAcrossSleepAfterItsSave",
     "start:xhttp settle start:singbox:ks wait:1312 slow:save:4000 holdfiles:4000 xray:19 "
     "start:xhttp:ks sleep:88000"},
    // The menu's Connect after the user's off waits behind a slow disk when a stop cancels it:
    // nothing of it reached the system, so the off stands, and a failed profile load in the stop
    // leaves nothing up.
    {"StopCancellingAConnectHeldBehindASlowDiskAfterTheUsersOff",
     "ks:on settle disconnect holdfiles:2500 save:18 wait:2363 storefail:load:1 connect stop"},
    // The menu's Connect after the user's off, queued behind the off and then held behind a slow
    // disk until a sleep: it runs out of time after it began its save, its rule is switched off
    // again, and the off stands.
    {"ConnectAfterTheUsersOffHeldBehindASlowDiskUntilASleep",
     "start:xhttp:ks slow:reload:1000 holdfiles:4000 save:19 disconnect connect wait:151 "
     "sleep:80000"},
    // A start under the kill switch on a held tunnel, held behind a slow disk until a sleep: it
    // runs out of time before its save lands, the tunnel comes back on demand with the held
    // settings stored before, and the host still counts it held.
    {"ProtectedStartOnAHeldTunnelAbandonedAcrossSleepBeforeItsSaveLands",
     "connect wait:1312 fail:singbox:refuse connect slow:load:3500 wait:9800 slow:save:500 ks:on "
     "wait:6800 holdfiles:2500 save:10 start:singbox:ks sleep:21000 sleep:94000 settle"},
    // A plain engine change under the kill switch, held behind a slow disk until a sleep while the
    // held engine's tunnel is down: it runs out of time while the held engine's rule is being
    // switched off, so that rule comes back, and the held engine stays counted held.
    {"EngineChangeAbandonedAcrossSleepWithTheHeldEngineDown",
     "ks:on wait:464 holdfiles:3500 xray:7 start:xhttp slow:save:3000 drop:singbox sleep:80000 "
     "wait:795 wait:2787"},
    // A start queued behind the user's off and held behind a slow disk until a sleep runs out of
    // time before its save lands; a kill-switch change then holds the tunnel, and the late save
    // leaves that hold counted.
    {"KillSwitchChangeAfterAnAbandonedStartBehindTheUsersOff",
     "start:singbox:ks disconnect start:singbox:ks holdfiles:2000 clear wait:1759 slow:load:2500 "
     "wait:1997 slow:save:3000 sleep:61000 ks:on"},
    // The engine change given up across a sleep with the held engine down, then a newer start
    // whose profile load fails: a start that ended before reaching the system changes nothing
    // of what the given-up one left.
    {"EngineChangeAbandonedAcrossSleepThenANewerStartFailsToLoad",
     "ks:on wait:464 holdfiles:3500 xray:7 start:xhttp slow:save:3000 drop:singbox sleep:80000 "
     "storefail:load:2 start:xhttp wait:6300"},
    // An engine change given up across a sleep while the held engine's rule was being switched
    // off, with the menu's Connect queued behind a slow disk: that Connect fails to load the
    // profiles, so it changed nothing, and the held engine keeps its rule.
    {"EngineChangeGivenUpAcrossSleepWhileANewerConnectFailsToLoad",
     "start:singbox:ks holdfiles:3500 clear wait:994 start:xhttp slow:save:1500 sleep:69000 "
     "drop:singbox holdfiles:3000 xray:16 connect wait:2232 storefail:load:2"},
    // An engine change that runs out of time across a sleep restores the held engine; the menu's
    // Connect, queued behind a slow disk, fails to load and so decided nothing: the restore goes
    // on, and the other engine's tunnel, up beside the held one, goes down.
    {"RestoreOfAGivenUpEngineChangeGoesOnWhileANewerConnectFailsToLoad",
     "start:singbox:ks holdfiles:3500 wait:994 start:xhttp slow:save:1500 sleep:69000 "
     "drop:singbox holdfiles:3000 xray:16 connect wait:2232 storefail:load:2"},
    // A start of the running engine given up across a sleep whose save lands while the menu's
    // Connect waits behind a slow disk: the rule it saved is the host's, and stays.
    {"SameEngineStartGivenUpAcrossSleepWhileANewerConnectFailsToLoad",
     "start:xhttp:ks holdfiles:3500 clear wait:994 start:xhttp slow:save:1500 sleep:69000 "
     "drop:singbox holdfiles:3000 xray:16 connect wait:2232 storefail:load:2"},
    // The user's off, then a start of the other engine given up across a sleep: its rule is all
    // that can bring a protected tunnel up, and the Connect that fails to load changes nothing.
    {"StartAfterTheUsersOffGivenUpAcrossSleepWhileANewerConnectFailsToLoad",
     "start:singbox:ks disconnect holdfiles:3500 clear wait:994 start:xhttp slow:save:1500 "
     "sleep:69000 drop:singbox holdfiles:3000 xray:16 connect wait:2232 storefail:load:2"},
    // The menu's Connect whose save fails gives the held engine its rule back and reports on it;
    // a kill-switch enable after a clear (which forgets the engine last resolved) keeps that
    // profile, so no second rule comes up beside it.
    {"KillSwitchEnableAfterAFailedConnectGaveTheHeldEngineItsRuleBack",
     "ks:on settle start:xhttp:ks slow:save:3500 wait:1285 sleep:23000 connect "
     "storefail:save:1:current wait:2625 clear wait:1594 ks:on"},
    // The same with a second Connect before the enable: it looks at the profiles before the held
    // engine's rule is back, so that rule, once it lands, goes off again beside the Connect's.
    {"SecondConnectBeforeTheHeldEnginesRuleIsBack",
     "ks:on settle start:xhttp:ks slow:save:3500 wait:1285 sleep:23000 connect "
     "storefail:save:1:current wait:2625 clear wait:1594 connect ks:on"},
    // A start after the user's off runs out of time across a sleep, and a kill-switch enable then
    // clears the off and brings the tunnel up: the start's late save has its rule switched off,
    // but the off from before that start no longer stands over the enable that came after it.
    {"KillSwitchEnableAfterAStartGivenUpBehindTheUsersOff",
     "start:singbox:ks disconnect holdfiles:3500 clear wait:994 start:xhttp slow:save:1500 "
     "sleep:69000 ks:on"},
    // The same enable waiting behind a slow disk when the start's save lands, and then failing to
    // load the profiles: it wrote nothing, so the off from before that start stands again.
    {"KillSwitchEnableThatFailsToLoadAfterAStartGivenUpBehindTheUsersOff",
     "start:singbox:ks disconnect holdfiles:3500 clear wait:994 start:xhttp slow:save:1500 "
     "sleep:69000 holdfiles:3000 xray:16 ks:on wait:2232 storefail:load:2"},
    // A start on a held tunnel runs out of time across a sleep before its save lands; the tunnel
    // comes back on demand with the held settings stored before, and the menu's Connect, queued
    // behind a slow disk, fails to load: the host counts the tunnel held again.
    {"StartOnAHeldTunnelGivenUpAcrossSleepWhileANewerConnectFailsToLoad",
     "start:xhttp:ks stop holdfiles:3500 clear wait:994 start:xhttp slow:save:1500 sleep:69000 "
     "holdfiles:3000 xray:16 connect wait:2232 storefail:load:2"},
    // Two starts after the user's off whose reloads fail: the first one's rule brings its tunnel
    // up while the second start runs, and once the second gives the off back, that tunnel goes
    // down again.
    {"StartsAfterTheUsersOffWhoseReloadsFailWhileTheFirstRuleBringsTheTunnelUp",
     "disconnect slow:save:500 holdfiles:2000 save:39 start:xhttp:ks wait:721 "
     "storefail:reload:2:current wait:1810 start:xhttp wait:2950"},
    // A menu Connect whose new profile's save waits behind a slow disk, given up across a sleep,
    // then a second Connect that loads the profiles before that save lands: it cannot see the
    // first profile and makes its own, so the first one's late rule goes off again instead of
    // bringing a second tunnel of the same engine up beside it.
    {"ConnectsNewProfileSavedLateAfterANewerConnectLookedWithoutIt",
     "start:xhttp:ks wait:1985 slow:save:2500 holdfiles:2500 save:9 connect sleep:58000 "
     "wait:1146 connect"},
};

INSTANTIATE_TEST_SUITE_P(Storage, HostSequenceRegression,
                         ::testing::ValuesIn(kStorageRegressionCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kivo::testing
