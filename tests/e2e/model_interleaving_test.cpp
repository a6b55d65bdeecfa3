// The model's seeded interleavings over the path production takes: the connection model, the
// channel client, the host plug-in object, the network-extension stand-in and both providers'
// stand-ins in one process on virtual time. The user's actions are the model's bench's; the host's
// events are the stand-ins' own: a provider that ends its tunnel, a provider that reasserts, a
// change of network (also the path the host reports), the machine's sleep and wake, a slow start,
// profile saves that fail, slow profile stores, slow or failing egress probes. After the sequence
// the faults end and the system is left alone until it is quiet; then the engine the host runs and
// the server its configuration selects must be the model's, and everything the model's bench
// judges must hold.
//
// Fixed seeds run in CI, one test each, and each run also tries one fresh seed and prints it;
// replay any seed with KIVO_WHOLE_HOST_SEED=<seed> (the fresh-seed test then runs that one, and
// shrinks it when it fails, for a named regression case below).

#include <gtest/gtest.h>

#include <QDir>
#include <QRegularExpression>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/services/singbox_service.h"
#include "providers/packet_tunnel_provider.h"
#include "providers/provider_settings.h"
#include "providers/provider_stand_ins.h"
#include "tests/app/interleaving.h"
#include "tests/e2e/whole_host.h"
#include "tests/host/protection_fixture.h"

namespace kivo {
namespace {

using Outcome = FakeEgressProbeTransport::Outcome;
using interleaving::Choices;
using interleaving::Step;

// Bundle identifier for the sing-box engine's profiles and provider factory. ownProfiles and
// readHost compare against it exactly, so a profile saved under any other identifier is never
// counted as one of ours.
const QString kSingboxBundle = QStringLiteral("is.kivonet.vpn.VPNExtension");
// Bundle identifier for the xhttp engine. readHost treats a live tunnel under this bundle as the
// xray engine and names its server through xrayServer rather than through the config JSON.
const QString kXhttpBundle = QStringLiteral("is.kivonet.vpn.XHTTPVPNExtension");

// The user's actions and the events the stand-ins play.
std::vector<interleaving::Offer> menu() {
  // Starts from the bench's user actions and appends the host's events, so one menu feeds
  // checkSeed. The numbers after each kind are the bench's Offer fields. A drawn step's arg is
  // scaled in playHostEvent: seconds of sleep, 5 s of connecting per unit of slow start, 500 ms
  // per unit of slow store, 7 s per unit of slow probe.
  std::vector<interleaving::Offer> offers = interleaving::userActions();
  offers.insert(offers.end(), {
                                  {Step::Kind::hostDrop, 5},
                                  {Step::Kind::hostReassert, 4},
                                  {Step::Kind::networkChange, 4},
                                  {Step::Kind::sleepWake, 3, 120, 1},
                                  {Step::Kind::slowStart, 3, 9, 1},
                                  {Step::Kind::saveFailure, 3, 2, 1},
                                  {Step::Kind::slowStore, 2, 8, 1},
                                  {Step::Kind::slowProbes, 3, 4},
                                  {Step::Kind::failingProbe, 2},
                              });
  return offers;
}

// What a provider was started (or resumed) with, and its way to the system while it runs.
struct EngineRun {
  // The provider settings' config JSON as last started or resumed, or empty when the settings
  // carried none. readHost hands it to selectedServerIn to name the sing-box server.
  QString configJson;
  // The outbound the settings select, or empty when absent. xrayServer checks it against the xray
  // server key, or reads the server from it when the key is empty.
  QString selectedOutboundTag;
  // Not taken from the settings. It is read from the shared defaults at the moment of the start or
  // resume, trimmed of surrounding whitespace.
  QString xrayServerId;
  // Weak, so the record never keeps a torn-down provider context alive. runningProvider locks it
  // and passes over a run whose context has already gone.
  std::weak_ptr<TunnelProviderContext> context;
  // Started and neither stopped nor ended since, as far as the provider knows.
  bool up = false;
};

// The real provider stand-in, with what it runs written down for the judge.
class RecordingProvider final : public TunnelProvider {
 public:
  RecordingProvider(std::unique_ptr<TunnelProvider> inner,
                    std::shared_ptr<UserDefaults> sharedDefaults, std::shared_ptr<EngineRun> run)
      : inner_(std::move(inner)), shared_(std::move(sharedDefaults)), run_(std::move(run)) {}

  // Records the settings before forwarding the start, so the record describes what was asked for
  // even when the start then fails. Only the completion decides whether the run counts as up.
  void startTunnel(const QVariantMap& options, const TunnelProviderProtocol& protocol,
                   StartCompletion completion) override {
    // Settings come from the protocol's provider configuration map, the same settings a resume
    // message replaces later.
    take(providers::ProviderSettings::fromMap(protocol.providerConfiguration));
    inner_->startTunnel(
        options, protocol,
        [run = run_, completion = std::move(completion)](std::optional<PlatformError> error) {
          // Set from the start's outcome alone. Any error leaves the run down, so runningProvider
          // ignores a provider whose start failed, even though its settings were recorded.
          run->up = !error;
          // The completion is forwarded after the flag is set, so whoever it reaches already sees
          // the run as up or down.
          completion(std::move(error));
        });
  }
  // Clears the flag before forwarding, so runningProvider stops returning this provider at once,
  // even while the inner stop is still running on virtual time.
  void stopTunnel(TunnelStopReason reason, StopCompletion completion) override {
    run_->up = false;
    inner_->stopTunnel(reason, std::move(completion));
  }
  // Only a resume changes the record. A resume does not touch the up flag, because the tunnel
  // neither starts nor stops here.
  void handleAppMessage(const QByteArray& message, MessageCompletion completion) override {
    // A resume carries the settings the engine runs from then on.
    const auto request = nlohmann::ordered_json::parse(message.toStdString(), nullptr, false);
    // A message without the key compares its empty default against "resume", so it is not taken.
    if (request.is_object() && request.value("protection_command", "") == "resume") {
      take(providers::ProviderSettings::fromJson(request));
    }
    // Every message reaches the real provider, whether or not it was recorded, so the wrapper
    // never changes what the provider answers.
    inner_->handleAppMessage(message, std::move(completion));
  }
  // Failures are only passed through; nothing about them is written to the run.
  void recordFailure(const PlatformError& error) override { inner_->recordFailure(error); }

 private:
  // Overwrites all three fields each time. A start or resume without a config or outbound clears
  // the earlier values instead of keeping them. The server key is re-read from the shared
  // defaults, so it reflects whatever the app wrote there last, not necessarily what accompanied
  // these settings.
  void take(const providers::ProviderSettings& settings) {
    run_->configJson = settings.configJson.value_or(QString());
    run_->selectedOutboundTag = settings.selectedOutboundTag.value_or(QString());
    run_->xrayServerId = shared_->string(providers::kXrayServerIdKey).value_or(QString()).trimmed();
  }

  // The real provider this wrapper owns and forwards every call to; it lives exactly as long as
  // the wrapper.
  std::unique_ptr<TunnelProvider> inner_;
  std::shared_ptr<UserDefaults> shared_;
  // Shared with the fixture's runs map, so the record survives even after the map moves on to a
  // newer provider for the bundle.
  std::shared_ptr<EngineRun> run_;
};

// Runs the bench's sequences against the whole host. It overrides freshWorld, playHostEvent,
// settle and readHost, which the bench calls in turn. The fixture owns the messenger, the host,
// the channel client and the per-bundle run records that tie the host's tunnels to what their
// providers were given.
class WholeHostInterleavingTest : public interleaving::Bench {
 protected:
  // The world is left before the bench's own teardown, so the state and the host are released
  // while everything the bench provides still exists.
  void TearDown() override {
    leaveWorld();
    interleaving::Bench::TearDown();
  }

  // Disposes the state first so it stops scheduling work, then drains. Objects are released
  // dependants first: state, channel client, host, messenger. A second drain runs whatever their
  // destructors queued. Calling it twice is harmless: state is checked, and resetting empty
  // pointers does nothing, so freshWorld and TearDown can both call it.
  void leaveWorld() {
    if (state) state->dispose();
    // The journal's upload retries would read its files again at every timer of the drain.
    TelemetryService::resetForTesting({});
    drainPendingWork(scheduler);
    state.reset();
    channelClient.reset();
    wholeHost.reset();
    messenger.reset();
    // Runs callbacks queued while the host and messenger were destroyed. Without it they would
    // fire in the next world.
    drainPendingWork(scheduler);
    // Cleared last, after every provider that might still write to a run is gone.
    runs.clear();
  }

  // Builds a new world for each sequence. The temp directory is wiped and recreated so the host
  // finds no files from an earlier run. The host must exist before recordProviders wraps its
  // factories, and the faults are cleared before the channel client and the state can start
  // anything.
  void freshWorld() override {
    leaveWorld();
    QDir(temp.path()).removeRecursively();
    QDir().mkpath(temp.path());
    // New preferences, accounts and probes for every world, so no sequence sees another's stored
    // settings or queued probe outcomes.
    prefs = std::make_shared<InMemoryPreferences>();
    accounts = std::make_shared<FakeAccountSubscriptionService>(scheduler);
    // The same fake serves as both the account service and the subscription service.
    subscriptions = accounts;
    probes = std::make_shared<FakeEgressProbeTransport>(scheduler);
    VpnStateTest::SetUp();
    // Both accounts are offered before the model starts, so an account switch in a sequence has a
    // second account to go to.
    offerBothAccounts();

    messenger = std::make_unique<BinaryMessenger>(scheduler);
    // Built on the shared scheduler and the temp path, so the host's files and timers belong to
    // this world alone.
    wholeHost = std::make_unique<WholeHost>(scheduler, temp.path(), *messenger, true, true);
    recordProviders();
    clearFaults();
    // The channel client talks to the host over the messenger's peer. This is the path production
    // takes, not a direct call into the host.
    channelClient = std::make_shared<SingboxService>(messenger->peer(), scheduler);

    VpnState::Dependencies deps;
    deps.backend = channelClient;
    deps.preferences = prefs;
    deps.scheduler = &scheduler;
    deps.telemetry = &TelemetryService::instance();
    deps.subscriptionService = subscriptions;
    deps.probeTransport = probes;
    // A constant random source, so every choice the state makes at random is the same on each run
    // and a seed replays exactly.
    deps.random = [] { return 7u; };
    state = std::make_unique<VpnState>(std::move(deps));
    // Seeded after the state is built but before startModel, so they are in place when the model
    // starts. The kill switch starts on and start-on-startup off.
    prefs->seed(QStringLiteral("subscription_url"), kSubscriptionUrl);
    prefs->seed(QStringLiteral("start_on_startup"), false);
    prefs->seed(QStringLiteral("kill_switch"), true);
    startModel();
    // Every world starts on a wired path; each networkChange step flips between wired and Wi-Fi
    // from here.
    pathWifi = false;
    setPath();
  }

  // The stand-ins the host runs, each wrapped so that what it runs is known.
  void recordProviders() {
    providers::ProviderEnvironment environment;
    environment.sharedDefaults = wholeHost->shared;
    environment.containerPath = wholeHost->container;
    providers::registerProviderStandIns(realProviders, environment);
    for (const QString& bundle : {kSingboxBundle, kXhttpBundle}) {
      wholeHost->providerRegistry.registerFactory(
          bundle,
          [this, bundle](
              std::shared_ptr<TunnelProviderContext> context) -> std::unique_ptr<TunnelProvider> {
            // A start that was slow on purpose is slow once.
            wholeHost->vpnSystem.setScriptForBundle(bundle, baseScript());
            auto run = std::make_shared<EngineRun>();
            run->context = context;
            // Replaces the bundle's earlier record, so readHost always judges the newest provider
            // of that bundle. An older provider still writes to its own record, which is no longer
            // in the map.
            runs[bundle] = run;
            return std::make_unique<RecordingProvider>(realProviders.create(bundle, context),
                                                       wholeHost->shared, run);
          });
    }
  }

  // A default TunnelScript, with none of the delays or failures the host events set.
  static TunnelScript baseScript() { return TunnelScript{}; }

  // Puts back the base script for the default and for both bundles, and clears every store
  // operation's failure and delay. freshWorld and settle both rely on this to leave no fault
  // standing.
  void clearFaults() {
    VpnSystem& system = wholeHost->vpnSystem;
    system.setDefaultScript(baseScript());
    system.setScriptForBundle(kSingboxBundle, baseScript());
    system.setScriptForBundle(kXhttpBundle, baseScript());
    for (const auto operation :
         {VpnSystem::StoreOperation::Load, VpnSystem::StoreOperation::Save,
          VpnSystem::StoreOperation::Reload, VpnSystem::StoreOperation::Remove}) {
      // An empty optional removes the failure; a zero delay makes the operation answer without
      // extra virtual time.
      system.setStoreFailure(operation, std::nullopt);
      system.setStoreDelay(operation, 0);
    }
  }

  // The path the host reports: Wi-Fi or wired, with the internet.
  void setPath() {
    // With no monitor the host reports no path, and pathWifi is still flipped by network changes.
    if (!wholeHost->monitor) return;
    NetworkPath path;
    // The path is always satisfied. Only Wi-Fi versus wired changes, and exactly one of the two
    // flags is set.
    path.status = NetworkPath::Status::Satisfied;
    path.usesWifi = pathWifi;
    path.usesWiredEthernet = !pathWifi;
    wholeHost->monitor->setPath(path);
    // The monitor's queue is flushed and the scheduler run until idle, so the host has taken in
    // the new path before the step returns.
    wholeHost->manager->networkMonitorQueue().flush();
    scheduler.runUntilIdle();
  }

  // The provider whose tunnel is up now, if any.
  std::shared_ptr<TunnelProviderContext> runningProvider() {
    // The map iterates in bundle order, so if both runs were up the sing-box bundle, which sorts
    // first, would be returned. A run whose context has expired is skipped, not returned as null.
    for (const auto& [bundle, run] : runs) {
      if (!run->up) continue;
      if (auto context = run->context.lock()) return context;
    }
    return nullptr;
  }

  // Events that act on a live tunnel set choices.resumedByHost only when a tunnel was running when
  // they came. The sleep and the network change still happen without one. Fault steps only change
  // scripts, store settings or probe outcomes, which take effect on later operations.
  void playHostEvent(const Step& step, Choices& choices) override {
    VpnSystem& system = wholeHost->vpnSystem;
    switch (step.kind) {
      case Step::Kind::hostDrop:
        // With no running provider, a drop does nothing at all.
        if (auto provider = runningProvider()) {
          choices.resumedByHost = true;
          // Every run is marked down before the cancel, so nothing reads either provider as
          // running while the cancel's effects are still being delivered.
          for (auto& [bundle, run] : runs) run->up = false;
          provider->cancelTunnel(
              vpnError(VpnErrorCode::ConnectionFailed, QStringLiteral("The provider ended.")));
        }
        break;
      case Step::Kind::hostReassert:
        if (auto provider = runningProvider()) {
          choices.resumedByHost = true;
          // Reasserting lasts exactly 1.5 s of virtual time, so timers due in that window see the
          // tunnel reasserting.
          provider->setReasserting(true);
          scheduler.advance(1'500);
          provider->setReasserting(false);
        }
        break;
      case Step::Kind::networkChange:
        if (runningProvider()) choices.resumedByHost = true;
        // The reported path flips before the system's network change is simulated, so anything
        // reacting to the change sees the new path already in place.
        pathWifi = !pathWifi;
        setPath();
        system.simulateNetworkChange();
        break;
      case Step::Kind::sleepWake:
        if (runningProvider()) choices.resumedByHost = true;
        // The sleep's consequences are run out before the clock jumps. For example, an arg of 44
        // jumps 44,000 ms before the wake.
        system.simulateSleep();
        scheduler.runUntilIdle();
        scheduler.jump(qint64(step.arg) * 1'000);
        system.simulateWake();
        break;
      // Both bundles get the same connecting time, arg × 5,000 ms; an arg of 9 gives 45,000 ms. It
      // lasts for each bundle until that bundle's factory next runs, or until clearFaults.
      case Step::Kind::slowStart: {
        TunnelScript slow = baseScript();
        slow.timings.connectingMs = qint64(step.arg) * 5'000;
        system.setScriptForBundle(kSingboxBundle, slow);
        system.setScriptForBundle(kXhttpBundle, slow);
        break;
      }
      case Step::Kind::saveFailure:
        // Only saves fail, with a configuration read-write error. Loads, reloads and removes are
        // untouched, and the step's arg is passed as the last argument.
        system.setStoreFailure(
            VpnSystem::StoreOperation::Save,
            vpnError(VpnErrorCode::ConfigurationReadWriteFailed, QStringLiteral("Disk full.")), 0,
            QString(), step.arg);
        break;
      case Step::Kind::slowStore:
        // Remove is never slowed here. Each of the other three waits arg × 500 ms; an arg of 8
        // gives 4,000 ms on every load, save and reload.
        for (const auto operation :
             {VpnSystem::StoreOperation::Load, VpnSystem::StoreOperation::Save,
              VpnSystem::StoreOperation::Reload}) {
          system.setStoreDelay(operation, qint64(step.arg) * 500);
        }
        break;
      case Step::Kind::slowProbes:
        // Becomes the standing outcome for every probe that has no queued one. An arg of 3 gives
        // 21,000.
        probes->standing = Outcome::success(step.arg * 7'000);
        break;
      case Step::Kind::failingProbe:
        // Queued rather than made standing, so it is a single failure ahead of whatever standing
        // outcome is set.
        probes->queue(Outcome::failure(SocketException(QStringLiteral("Network is unreachable"))));
        break;
      // User actions are played by the bench, not here, so any kind without a case is ignored.
      default:
        break;
    }
  }

  // The faults end, the network is back; the system settles.
  void settle() override {
    // Faults are cleared and probes succeed without delay. The path is left where the last network
    // change put it.
    clearFaults();
    probes->standing = Outcome::success();
    // Six minutes are advanced one minute at a time, so timers due in between fire in order. The
    // final run until idle catches any work they queued.
    for (int minute = 0; minute < 6; ++minute) scheduler.advance(60'000);
    scheduler.runUntilIdle();
  }

  // Loads every profile the system has and keeps those whose provider bundle is one of our two. An
  // empty optional means the load has not answered yet.
  QList<std::shared_ptr<TunnelProviderManager>> ownProfiles() {
    // Shared, so the callback can still write into it if it answers after this method has
    // returned.
    auto own = std::make_shared<std::optional<QList<std::shared_ptr<TunnelProviderManager>>>>();
    wholeHost->vpnSystem.loadAll([own](QList<std::shared_ptr<TunnelProviderManager>> profiles,
                                       std::optional<PlatformError>) {
      // Set even when the load reports an error, which is ignored. An answered load therefore
      // counts as answered, with whatever profiles it gave.
      own->emplace();
      for (const auto& profile : profiles) {
        const auto* protocol = profile->tunnelProviderProtocol();
        if (protocol && (protocol->providerBundleIdentifier == kSingboxBundle ||
                         protocol->providerBundleIdentifier == kXhttpBundle)) {
          (*own)->append(profile);
        }
      }
    });
    scheduler.runUntilIdle();
    // A slow store answers late.
    for (int wait = 0; wait < 100 && !own->has_value(); ++wait) scheduler.advance(100);
    // A load that never answers yields an empty list, and readHost then sees no tunnels.
    return own->value_or(QList<std::shared_ptr<TunnelProviderManager>>());
  }

  // The server the xray engine runs: its server key, checked against the outbound it selects.
  // A tunnel that the system brings back from its saved profile after the runtime state was
  // cleared (a kill-switch change after an Off, say) runs the saved configuration without the
  // key: the outbound it selects names the server.
  static QString xrayServer(const EngineRun& run) {
    // Without a key the server is read from the tag. "xhttp-nl-out" maps to "nl-amsterdam", and
    // any other "xhttp-<id>-out" gives <id>, so "xhttp-fi-out" gives "fi". A tag that matches
    // neither falls through with an empty key.
    if (run.xrayServerId.isEmpty()) {
      if (run.selectedOutboundTag == QLatin1String("xhttp-nl-out")) {
        return QStringLiteral("nl-amsterdam");
      }
      static const QRegularExpression pattern(QStringLiteral("^xhttp-(.+)-out$"));
      const QRegularExpressionMatch match = pattern.match(run.selectedOutboundTag);
      if (match.hasMatch()) return match.captured(1);
    }
    // The outbound the key should select: "nl-amsterdam" has its own tag, and any other key k
    // gives "xhttp-k-out". For example, key "fi" expects "xhttp-fi-out".
    const QString tag = run.xrayServerId == QLatin1String("nl-amsterdam")
                            ? QStringLiteral("xhttp-nl-out")
                            : QStringLiteral("xhttp-%1-out").arg(run.xrayServerId);
    if (run.selectedOutboundTag == tag) return run.xrayServerId;
    // A mismatch returns both values in one string that no server id equals. The judge then
    // reports the disagreement with the key and the outbound shown.
    return run.xrayServerId + QStringLiteral(" on outbound ") + run.selectedOutboundTag;
  }

  // Counts our tunnels that are Connected or Reasserting. A Connecting tunnel marks the host
  // running but sets no mode or server. A tunnel whose guard blocks everything sets held instead
  // of a mode. Mode and server come from the last up tunnel read. A string return is a broken
  // promise of its own; nullopt leaves the judging of the host run to the bench.
  std::optional<std::string> readHost(interleaving::HostRun& host) override {
    int up = 0;
    for (const auto& profile : ownProfiles()) {
      const VpnStatus status = profile->connection()->status();
      const QString bundle = profile->tunnelProviderProtocol()->providerBundleIdentifier;
      // A Connecting tunnel counts as running even though it is skipped just below.
      if (status == VpnStatus::Connecting) host.running = true;
      if (status != VpnStatus::Connected && status != VpnStatus::Reasserting) continue;
      // Counted before the guard is read, so a blocked tunnel still counts toward the
      // more-than-one check.
      ++up;
      // A tunnel whose guard blocks everything carries nothing: the kill switch holds traffic.
      const auto guard = testing::readGuardState(profile, scheduler);
      // A guard state that cannot be read, or that has no "blocked" field, counts as not blocked.
      if (guard && guard->value("blocked", false)) {
        host.held = true;
        continue;
      }
      host.running = true;
      const bool xhttp = bundle == kXhttpBundle;
      host.mode = xhttp ? QStringLiteral("xhttp") : QStringLiteral("singbox");
      const auto run = runs.find(bundle);
      // A tunnel of ours up with no run recorded for its bundle means the host started a provider
      // outside the wrapping factory.
      if (run == runs.end()) return "a tunnel of ours is up that no provider started";
      // The xray server comes from the key and the outbound. The sing-box server is parsed from
      // the config JSON the provider was last given.
      host.server = xhttp ? xrayServer(*run->second)
                          : interleaving::selectedServerIn(run->second->configJson);
    }
    // Two of our tunnels up at once is reported on its own, whatever the model expects.
    if (up > 1) return std::to_string(up) + " tunnels of ours are up";
    return std::nullopt;
  }

  // Plays kSteps steps drawn from menu() for the seed. The variable's name is passed so a failure
  // can say how to replay it.
  void check(quint64 seed) { checkSeed(seed, kSteps, menu(), "KIVO_WHOLE_HOST_SEED"); }

  // Steps drawn for every seed, whether fixed, fresh or from a sweep.
  static constexpr int kSteps = 24;
  std::unique_ptr<BinaryMessenger> messenger;
  std::unique_ptr<WholeHost> wholeHost;
  std::shared_ptr<SingboxService> channelClient;
  TunnelProviderRegistry realProviders;
  // Keyed by bundle in a std::map, so runningProvider walks the bundles in a fixed order.
  std::map<QString, std::shared_ptr<EngineRun>> runs;
  // The path the host last reported: false is wired, true is Wi-Fi.
  bool pathWifi = false;
};

// Shortest failing sequences, kept by name: sequences that broke a promise once (or that the judge
// once misread). A case marked open still breaks one; it is skipped unless KIVO_WHOLE_HOST_OPEN=1
// asks for it.
struct RegressionCase {
  // Used as the test's name, so it must be unique and made only of letters, digits and
  // underscores.
  const char* name;
  // Played as given, without drawing from the menu.
  std::vector<Step> steps;
  // When set, the case is skipped unless the environment asks for open cases.
  bool open = false;
};

class WholeHostRegressionTest : public WholeHostInterleavingTest,
                                public ::testing::WithParamInterface<RegressionCase> {};

// Plays the case's fixed steps through the same freshWorld, playHostEvent, settle and readHost
// path as a seed.
TEST_P(WholeHostRegressionTest, KeepsItsPromises) {
  // Only presence is checked, so the variable set to any value, even empty or 0, runs the open
  // cases.
  if (GetParam().open && !qEnvironmentVariableIsSet("KIVO_WHOLE_HOST_OPEN")) {
    GTEST_SKIP() << "open: the host still breaks this one";
  }
  // runSequence gives the broken promise as text, or nothing. Mapping nothing to "kept" makes a
  // failure print that text against "kept".
  EXPECT_EQ(runSequence(GetParam().steps).value_or("kept"), "kept");
}

// Each case becomes its own test named after the case, so one regression can be run alone with a
// gtest filter.
INSTANTIATE_TEST_SUITE_P(
    Sequences, WholeHostRegressionTest,
    ::testing::Values(
        RegressionCase{"ServerChosenWhileTheStartIsPending",
                       {{Step::Kind::slowStart, 2, 0},
                        {Step::Kind::connect, 0, 1'000},
                        {Step::Kind::selectServer, 2, 1'000}}},
        RegressionCase{"AConnectWhoseProfileCannotBeSavedSaysWhy",
                       {{Step::Kind::connect, 0, 299},
                        {Step::Kind::saveFailure, 2, 5759},
                        {Step::Kind::switchMethod, 1, 1308},
                        {Step::Kind::toggleAiBypass, 0, 1094},
                        {Step::Kind::slowStart, 1, 3607}}},
        RegressionCase{"KillSwitchOnBeforeTheFirstConnect",
                       {{Step::Kind::setKillSwitch, 1, 10702}}},
        RegressionCase{"AStartSlowerThanTheConnectWaits",
                       {{Step::Kind::slowStart, 9, 903}, {Step::Kind::connect, 0, 159}}},
        RegressionCase{"KillSwitchOnAfterTheUserSwitchedOffHoldsTraffic",
                       {{Step::Kind::disconnect, 0, 1145}, {Step::Kind::setKillSwitch, 1, 117905}}},
        RegressionCase{"ServerChosenWhileASlowStopRuns",
                       {{Step::Kind::connect, 0, 7902},
                        {Step::Kind::slowStore, 6, 1319},
                        {Step::Kind::disconnect, 0, 662},
                        {Step::Kind::selectServer, 1, 381}}},
        RegressionCase{"XhttpDropAfterAFailedProbe",
                       {{Step::Kind::switchMethod, 1, 8405},
                        {Step::Kind::failingProbe, 0, 7804},
                        {Step::Kind::connect, 0, 716},
                        {Step::Kind::hostDrop, 0, 13219}}},
        RegressionCase{"OffWhileTheKillSwitchIsSwitchedOffSlowly",
                       {{Step::Kind::slowStore, 4, 12260},
                        {Step::Kind::connect, 0, 13096},
                        {Step::Kind::setKillSwitch, 0, 1234},
                        {Step::Kind::disconnect, 0, 1183}}},
        RegressionCase{"KillSwitchOnTwiceWhileTheRestartIsSlow",
                       {{Step::Kind::connect, 0, 1052},
                        {Step::Kind::slowStart, 7, 3435},
                        {Step::Kind::setKillSwitch, 1, 460},
                        {Step::Kind::setKillSwitch, 1, 805}}},
        RegressionCase{"MethodSwitchAfterADropUnderTheKillSwitch",
                       {{Step::Kind::setKillSwitch, 1, 1403},
                        {Step::Kind::connect, 0, 1244},
                        {Step::Kind::saveFailure, 2, 4196},
                        {Step::Kind::switchMethod, 1, 54282},
                        {Step::Kind::hostDrop, 0, 301}}},
        RegressionCase{"MethodSwitchRightAfterADropUnderTheKillSwitch",
                       {{Step::Kind::setKillSwitch, 1, 1274},
                        {Step::Kind::slowStart, 6, 2937},
                        {Step::Kind::connect, 0, 14367},
                        {Step::Kind::hostDrop, 0, 1105},
                        {Step::Kind::switchMethod, 1, 891}}},
        RegressionCase{"KillSwitchOffAndOnWhileSavesFail",
                       {{Step::Kind::saveFailure, 2, 1290},
                        {Step::Kind::connect, 0, 8319},
                        {Step::Kind::setKillSwitch, 0, 7612},
                        {Step::Kind::setKillSwitch, 1, 301},
                        {Step::Kind::setKillSwitch, 1, 915}}},
        RegressionCase{"KillSwitchOnAfterAWakeDuringAMethodSwitch",
                       {{Step::Kind::setKillSwitch, 1, 12454},
                        {Step::Kind::connect, 0, 691},
                        {Step::Kind::slowStore, 2, 566},
                        {Step::Kind::switchMethod, 1, 4037},
                        {Step::Kind::sleepWake, 44, 1302},
                        {Step::Kind::setKillSwitch, 1, 8606}}},
        RegressionCase{"BackToDirectRightAfterANetworkChangeThenOn",
                       {{Step::Kind::toggleAiBypass, 0, 558},
                        {Step::Kind::switchMethod, 1, 98358},
                        {Step::Kind::slowStart, 1, 380},
                        {Step::Kind::connect, 0, 92191},
                        {Step::Kind::toggleAiBypass, 0, 1350},
                        {Step::Kind::networkChange, 0, 83751},
                        {Step::Kind::switchMethod, 0, 286},
                        {Step::Kind::connect, 0, 497}}},
        RegressionCase{"BackToDirectWhileAReconnectsProofRunsOnADroppedTunnel",
                       {{Step::Kind::connect, 0, 817},
                        {Step::Kind::saveFailure, 1, 384},
                        {Step::Kind::slowStore, 5, 59883},
                        {Step::Kind::switchMethod, 1, 712},
                        {Step::Kind::selectServer, 2, 10675},
                        {Step::Kind::slowProbes, 3, 11227},
                        {Step::Kind::hostDrop, 0, 707},
                        {Step::Kind::switchMethod, 0, 3431}}},
        RegressionCase{"MethodChosenWhileTheKillSwitchRestartsTheTunnel",
                       {{Step::Kind::connect, 0, 363},
                        {Step::Kind::setKillSwitch, 1, 189},
                        {Step::Kind::switchMethod, 1, 7358}}},
        RegressionCase{"OnAfterAnOffUnderTheKillSwitchWithSlowStores",
                       {{Step::Kind::setKillSwitch, 1, 1134},
                        {Step::Kind::slowStore, 5, 5041},
                        {Step::Kind::disconnect, 0, 30404},
                        {Step::Kind::connect, 0, 53636}}},
        RegressionCase{"DropAfterANetworkChangeWhileTheXhttpProofIsSlow",
                       {{Step::Kind::slowProbes, 1, 1067},
                        {Step::Kind::switchMethod, 1, 11535},
                        {Step::Kind::connect, 0, 3663},
                        {Step::Kind::networkChange, 0, 748},
                        {Step::Kind::hostDrop, 0, 813}}},
        RegressionCase{"OnRightAfterTheKillSwitchWentOffUnderAnOff",
                       {{Step::Kind::slowStart, 2, 894},
                        {Step::Kind::setKillSwitch, 1, 1472},
                        {Step::Kind::disconnect, 0, 1068},
                        {Step::Kind::setKillSwitch, 0, 1324},
                        {Step::Kind::connect, 0, 9}}},
        // Fresh seeds that failed after the host's late-save mends were combined, shrunk and kept.
        RegressionCase{"ServerChosenAfterAnAccountSwitchWhileTheStartIsSlow",
                       {{Step::Kind::connect, 0, 3000},
                        {Step::Kind::saveFailure, 2, 906},
                        {Step::Kind::switchMethod, 1, 62418},
                        {Step::Kind::connect, 0, 342},
                        {Step::Kind::slowStore, 8, 1109},
                        {Step::Kind::toggleRuBypass, 0, 424},
                        {Step::Kind::selectServer, 1, 150},
                        {Step::Kind::slowStart, 8, 1450},
                        {Step::Kind::selectServer, 0, 39560},
                        {Step::Kind::toggleRuBypass, 0, 144},
                        {Step::Kind::switchAccount, 0, 53},
                        {Step::Kind::selectServer, 1, 1266},
                        {Step::Kind::switchMethod, 1, 67093}}},
        // The same, shrunk: the switch's start outlasts the wait for it and still comes up.
        RegressionCase{"ServerChosenWhileTheStartOutlastsItsWait",
                       {{Step::Kind::connect, 0, 3000},
                        {Step::Kind::slowStore, 8, 1000},
                        {Step::Kind::slowStart, 8, 1000},
                        {Step::Kind::selectServer, 1, 100000}}},
        RegressionCase{"MethodChosenWhileTheStartOutlastsItsWait",
                       {{Step::Kind::connect, 0, 3000},
                        {Step::Kind::slowStore, 8, 1000},
                        {Step::Kind::slowStart, 8, 1000},
                        {Step::Kind::switchMethod, 1, 100000}}},
        RegressionCase{"OffRightAfterTheKillSwitchWentOnWithSlowStores",
                       {{Step::Kind::slowStore, 8, 6016},
                        {Step::Kind::setKillSwitch, 1, 802},
                        {Step::Kind::disconnect, 0, 745}}},
        RegressionCase{"OffLongAfterTheKillSwitchWentOnWithSlowStores",
                       {{Step::Kind::slowStore, 3, 9233},
                        {Step::Kind::setKillSwitch, 1, 354},
                        {Step::Kind::disconnect, 0, 117861}}},
        RegressionCase{"OffAfterAConnectUnderTheKillSwitchWithSlowStoresAndSaveFailures",
                       {{Step::Kind::setKillSwitch, 1, 847},
                        {Step::Kind::slowStore, 3, 4908},
                        {Step::Kind::saveFailure, 1, 6857},
                        {Step::Kind::setKillSwitch, 1, 1279},
                        {Step::Kind::connect, 0, 444},
                        {Step::Kind::disconnect, 0, 5301}}},
        RegressionCase{"DisconnectedShownWhileAnEngineRuns",
                       {{Step::Kind::connect, 0, 1144},
                        {Step::Kind::slowStore, 8, 1251},
                        {Step::Kind::setKillSwitch, 1, 697},
                        {Step::Kind::disconnect, 0, 808},
                        {Step::Kind::networkChange, 0, 910},
                        {Step::Kind::toggleRuBypass, 0, 1744},
                        {Step::Kind::selectServer, 1, 12186},
                        {Step::Kind::sleepWake, 119, 967}}},
        RegressionCase{"OnAfterTheKillSwitchWentOnTwiceWhileTheStartIsSlow",
                       {{Step::Kind::slowStart, 4, 4662},
                        {Step::Kind::setKillSwitch, 1, 1329},
                        {Step::Kind::setKillSwitch, 1, 1234},
                        {Step::Kind::connect, 0, 1237}}},
        RegressionCase{"OnEndsDisconnectedAfterALongInterleaving",
                       {{Step::Kind::connect, 0, 3000},
                        {Step::Kind::slowStore, 3, 483},
                        {Step::Kind::switchMethod, 1, 1412},
                        {Step::Kind::selectServer, 1, 3513},
                        {Step::Kind::slowProbes, 3, 1481},
                        {Step::Kind::hostDrop, 0, 496},
                        {Step::Kind::setKillSwitch, 0, 1490},
                        {Step::Kind::slowStore, 3, 723},
                        {Step::Kind::toggleAiBypass, 0, 6312},
                        {Step::Kind::slowStart, 9, 381}}},
        RegressionCase{"DropWhileTheKillSwitchGoesOffWithSlowStores",
                       {{Step::Kind::slowStore, 4, 789},
                        {Step::Kind::connect, 0, 61},
                        {Step::Kind::switchMethod, 0, 61967},
                        {Step::Kind::setKillSwitch, 0, 1293},
                        {Step::Kind::hostDrop, 0, 651}}},
        RegressionCase{"KillSwitchOnAfterAWakeWhileTheXhttpSwitchStartsSlowly",
                       {{Step::Kind::connect, 0, 14058},
                        {Step::Kind::slowProbes, 3, 9326},
                        {Step::Kind::switchMethod, 1, 1489},
                        {Step::Kind::slowStart, 9, 24},
                        {Step::Kind::sleepWake, 8, 935},
                        {Step::Kind::setKillSwitch, 1, 35680}}},
        RegressionCase{"KillSwitchOffThenOnAfterAFailedConnect",
                       {{Step::Kind::saveFailure, 1, 1496},
                        {Step::Kind::connect, 0, 1378},
                        {Step::Kind::setKillSwitch, 0, 60124},
                        {Step::Kind::setKillSwitch, 1, 1417}}},
        RegressionCase{"KillSwitchOffAndOnAfterAFailedSaveUnderAnOn",
                       {{Step::Kind::connect, 0, 10302},
                        {Step::Kind::toggleAiBypass, 0, 690},
                        {Step::Kind::saveFailure, 2, 8443},
                        {Step::Kind::setKillSwitch, 0, 414},
                        {Step::Kind::setKillSwitch, 1, 5749}}},
        RegressionCase{"AccountSwitchedWhileAnOnWaitsForTheKillSwitch",
                       {{Step::Kind::slowStart, 7, 14468},
                        {Step::Kind::setKillSwitch, 1, 671},
                        {Step::Kind::connect, 0, 1369},
                        {Step::Kind::switchAccount, 0, 1282}}},
        RegressionCase{"KillSwitchOffAfterAServerSwitchWhoseStopTimedOut",
                       {{Step::Kind::setKillSwitch, 1, 3615},
                        {Step::Kind::connect, 0, 747},
                        {Step::Kind::slowStore, 8, 342},
                        {Step::Kind::selectServer, 1, 264},
                        {Step::Kind::saveFailure, 2, 723},
                        {Step::Kind::hostReassert, 0, 858},
                        {Step::Kind::switchMethod, 0, 4719},
                        {Step::Kind::switchMethod, 0, 1103},
                        {Step::Kind::connect, 0, 1442},
                        {Step::Kind::setKillSwitch, 0, 6993}}},
        RegressionCase{"OffAfterARoutingChangeUnderTheKillSwitchWithSlowStores",
                       {{Step::Kind::slowStore, 3, 6930},
                        {Step::Kind::connect, 0, 7849},
                        {Step::Kind::setKillSwitch, 1, 826},
                        {Step::Kind::toggleRuBypass, 0, 1237},
                        {Step::Kind::disconnect, 0, 128},
                        {Step::Kind::sleepWake, 95, 644}}},
        RegressionCase{"DropWhileTheKillSwitchIsSwitchedOffWithSlowStores",
                       {{Step::Kind::connect, 0, 239},
                        {Step::Kind::slowStore, 1, 1282},
                        {Step::Kind::setKillSwitch, 0, 579},
                        {Step::Kind::hostDrop, 0, 69}}},
        // A tunnel that drops while the xhttp egress proof runs: the connect is superseded and
        // nothing brings the tunnel back.
        RegressionCase{"SleepDuringTheXhttpProofAfterTheKillSwitchWentOff",
                       {{Step::Kind::switchMethod, 1, 563},
                        {Step::Kind::slowProbes, 2, 955},
                        {Step::Kind::setKillSwitch, 1, 1304},
                        {Step::Kind::connect, 0, 58},
                        {Step::Kind::setKillSwitch, 0, 671},
                        {Step::Kind::sleepWake, 34, 542}}},
        RegressionCase{"DropDuringTheXhttpProofOfAServerSwitchThenKillSwitchOn",
                       {{Step::Kind::slowProbes, 2, 3334},
                        {Step::Kind::connect, 0, 1205},
                        {Step::Kind::switchMethod, 1, 1413},
                        {Step::Kind::selectServer, 0, 1862},
                        {Step::Kind::connect, 0, 10753},
                        {Step::Kind::selectServer, 1, 1051},
                        {Step::Kind::hostDrop, 0, 3574},
                        {Step::Kind::setKillSwitch, 1, 1265},
                        {Step::Kind::toggleRuBypass, 0, 1613},
                        {Step::Kind::toggleAiBypass, 0, 3655}}},
        // The user's On while a kill-switch change runs is refused, and the change queued before
        // it clears the error when it ends.
        RegressionCase{"OnWhileTheKillSwitchIsSwitchedOffTwiceWithSlowStores",
                       {{Step::Kind::slowStore, 8, 702},
                        {Step::Kind::setKillSwitch, 0, 1319},
                        {Step::Kind::setKillSwitch, 0, 133},
                        {Step::Kind::connect, 0, 88682}}},
        RegressionCase{"ServerChosenDuringTheXhttpProofAfterAnOffThenOn",
                       {{Step::Kind::slowProbes, 3, 250},
                        {Step::Kind::switchMethod, 1, 1257},
                        {Step::Kind::connect, 0, 4876},
                        {Step::Kind::disconnect, 0, 6410},
                        {Step::Kind::connect, 0, 1363},
                        {Step::Kind::selectServer, 1, 8403}}},
        RegressionCase{"OnAfterAnAccountSwitchUnderAKillSwitchOnHasNoConnectStart",
                       {{Step::Kind::slowStart, 5, 3138},
                        {Step::Kind::connect, 0, 4913},
                        {Step::Kind::disconnect, 0, 702},
                        {Step::Kind::slowStart, 1, 987},
                        {Step::Kind::setKillSwitch, 1, 688},
                        {Step::Kind::switchAccount, 0, 952},
                        {Step::Kind::selectServer, 0, 3253},
                        {Step::Kind::slowStore, 1, 531},
                        {Step::Kind::connect, 0, 57076}}},
        RegressionCase{"MethodChosenLongAfterAKillSwitchOnUnderASlowStart",
                       {{Step::Kind::connect, 0, 6193},
                        {Step::Kind::slowStart, 6, 527},
                        {Step::Kind::setKillSwitch, 1, 100338},
                        {Step::Kind::slowStore, 8, 5909},
                        {Step::Kind::switchMethod, 1, 51423}}},
        RegressionCase{"OnWhoseTunnelAKillSwitchChangeBroughtUpThenServerChoices",
                       {{Step::Kind::connect, 0, 81},
                        {Step::Kind::slowStart, 4, 1000},
                        {Step::Kind::setKillSwitch, 1, 246},
                        {Step::Kind::connect, 0, 332},
                        {Step::Kind::setKillSwitch, 0, 61578},
                        {Step::Kind::selectServer, 1, 146},
                        {Step::Kind::switchMethod, 0, 50877},
                        {Step::Kind::selectServer, 0, 394},
                        {Step::Kind::setKillSwitch, 0, 516},
                        {Step::Kind::connect, 0, 4743},
                        {Step::Kind::connect, 0, 49620},
                        {Step::Kind::addDomain, 769, 1120},
                        {Step::Kind::selectServer, 2, 983}}},
        // A server chosen while a kill-switch change restarts a slowly starting tunnel is shown
        // but not run.
        RegressionCase{"ServerChosenWhileTheKillSwitchRestartsASlowStart",
                       {{Step::Kind::slowStore, 1, 1264},
                        {Step::Kind::connect, 0, 765},
                        {Step::Kind::switchMethod, 0, 103458},
                        {Step::Kind::setKillSwitch, 1, 944},
                        {Step::Kind::slowStart, 9, 2067},
                        {Step::Kind::connect, 0, 941},
                        {Step::Kind::setKillSwitch, 1, 848},
                        {Step::Kind::selectServer, 1, 7548}}},
        RegressionCase{"ReassertAfterTheKillSwitchWentOffWhileSavesFail",
                       {{Step::Kind::setKillSwitch, 1, 3945},
                        {Step::Kind::connect, 0, 4622},
                        {Step::Kind::saveFailure, 1, 4069},
                        {Step::Kind::setKillSwitch, 0, 5916},
                        {Step::Kind::hostReassert, 0, 1129}}},
        // A plain connect whose start the host did not answer in time, then a method chosen while
        // the model shows Disconnected: the late tunnel must not come up on the method given up.
        RegressionCase{"BackToDirectAfterAWakeWhileAnXhttpConnectSavesSlowly",
                       {{Step::Kind::setKillSwitch, 1, 1402},
                        {Step::Kind::connect, 0, 1372},
                        {Step::Kind::disconnect, 0, 1446},
                        {Step::Kind::switchMethod, 1, 362},
                        {Step::Kind::slowStore, 5, 12358},
                        {Step::Kind::connect, 0, 820},
                        {Step::Kind::sleepWake, 110, 123},
                        {Step::Kind::switchMethod, 0, 1113}}},
        // Fresh seeds that failed once a given-up unanswered start was stopped, shrunk.
        RegressionCase{"ServerChosenBackRightAfterTheKillSwitchWasAskedForAgain",
                       {{Step::Kind::connect, 0, 12170},
                        {Step::Kind::selectServer, 2, 1489},
                        {Step::Kind::setKillSwitch, 1, 17},
                        {Step::Kind::selectServer, 0, 779}}},
        RegressionCase{"KillSwitchOffLongAfterAFailedSaveUnderAnOff",
                       {{Step::Kind::disconnect, 0, 51228},
                        {Step::Kind::setKillSwitch, 1, 12707},
                        {Step::Kind::saveFailure, 1, 1364},
                        {Step::Kind::setKillSwitch, 0, 108700}}},
        RegressionCase{"ServerChosenLongAfterTheKillSwitchWasAskedForAgainWithSlowStores",
                       {{Step::Kind::selectServer, 1, 924},
                        {Step::Kind::connect, 0, 1199},
                        {Step::Kind::slowStore, 8, 165},
                        {Step::Kind::setKillSwitch, 1, 12298},
                        {Step::Kind::selectServer, 2, 13500}}},
        RegressionCase{"ServerChosenBackAfterADropDuringAServerSwitchUnderTheKillSwitch",
                       {{Step::Kind::setKillSwitch, 1, 432},
                        {Step::Kind::connect, 0, 12170},
                        {Step::Kind::selectServer, 2, 1489},
                        {Step::Kind::hostDrop, 0, 41},
                        {Step::Kind::selectServer, 0, 779}}},
        RegressionCase{"ServerChosenRightAfterAKillSwitchOnUnderAnotherServerChoice",
                       {{Step::Kind::connect, 0, 843},
                        {Step::Kind::selectServer, 1, 64986},
                        {Step::Kind::setKillSwitch, 1, 110},
                        {Step::Kind::selectServer, 2, 246}}},
        RegressionCase{"ServerChosenAfterAnOnThatFollowedAnOffDuringTheXhttpProof",
                       {{Step::Kind::switchMethod, 1, 5},
                        {Step::Kind::slowProbes, 3, 6601},
                        {Step::Kind::connect, 0, 887},
                        {Step::Kind::networkChange, 0, 325},
                        {Step::Kind::disconnect, 0, 308},
                        {Step::Kind::switchMethod, 0, 63},
                        {Step::Kind::connect, 0, 3690},
                        {Step::Kind::selectServer, 2, 11553}}},
        RegressionCase{"ServerChosenAgainAfterAWakeThenAMethodSwitchWithSlowStores",
                       {{Step::Kind::slowStore, 5, 4720},
                        {Step::Kind::connect, 0, 6300},
                        {Step::Kind::selectServer, 1, 13693},
                        {Step::Kind::selectServer, 2, 69},
                        {Step::Kind::slowStart, 2, 4338},
                        {Step::Kind::toggleAiBypass, 0, 2467},
                        {Step::Kind::sleepWake, 56, 1104},
                        {Step::Kind::selectServer, 2, 494},
                        {Step::Kind::connect, 0, 10288},
                        {Step::Kind::switchMethod, 0, 8338}}},
        // The kill switch switched on over a sleep with slow stores, then xhttp chosen: the
        // switch's slow writes ended after the reconnect's connect had written the xray payloads
        // and sent its start, and the switch's clearing of stale payloads removed them under the
        // starting tunnel.
        RegressionCase{"XhttpChosenAfterAKillSwitchOnOverASleepWithSlowStores",
                       {{Step::Kind::connect, 0, 8580},
                        {Step::Kind::slowStore, 7, 8843},
                        {Step::Kind::sleepWake, 29, 284},
                        {Step::Kind::setKillSwitch, 1, 572},
                        {Step::Kind::switchMethod, 1, 1452},
                        {Step::Kind::selectServer, 0, 5557}}},
        // Off over a sleep with slow stores, the kill switch on and off, failing saves and a
        // network change: the host refused the off and held the tunnel, but a status change
        // overtook the change, which then said nothing of the refusal.
        RegressionCase{"KillSwitchOnAndOffAfterAnOffOverASleepWithFailingSaves",
                       {{Step::Kind::slowStore, 3, 487},
                        {Step::Kind::disconnect, 0, 111},
                        {Step::Kind::sleepWake, 58, 1244},
                        {Step::Kind::setKillSwitch, 1, 11748},
                        {Step::Kind::setKillSwitch, 0, 196},
                        {Step::Kind::saveFailure, 2, 675},
                        {Step::Kind::networkChange, 0, 48031}}},
        // The user's Off, the kill switch on, failing saves, the kill switch off and a network
        // change: a tunnel of ours holds traffic after the Off.
        RegressionCase{"KillSwitchOffWithFailingSavesAfterAnOffAndAnEnable",
                       {{Step::Kind::disconnect, 0, 1491},
                        {Step::Kind::setKillSwitch, 1, 1313},
                        {Step::Kind::saveFailure, 2, 1115},
                        {Step::Kind::setKillSwitch, 0, 1241},
                        {Step::Kind::networkChange, 0, 10458}}},
        RegressionCase{"InterruptionWrittenInASessionThatNeverConnected",
                       {{Step::Kind::slowStore, 5, 582},
                        {Step::Kind::connect, 0, 35457},
                        {Step::Kind::disconnect, 0, 895},
                        {Step::Kind::sleepWake, 67, 1159},
                        {Step::Kind::saveFailure, 1, 1112},
                        {Step::Kind::switchMethod, 1, 52340},
                        {Step::Kind::connect, 0, 1582},
                        {Step::Kind::toggleAiBypass, 0, 4961},
                        {Step::Kind::connect, 0, 12},
                        {Step::Kind::toggleRuBypass, 0, 1247},
                        {Step::Kind::toggleRuBypass, 0, 722},
                        {Step::Kind::slowProbes, 3, 6254},
                        {Step::Kind::setKillSwitch, 0, 1209},
                        {Step::Kind::selectServer, 2, 648},
                        {Step::Kind::connect, 0, 106495}}},
        RegressionCase{"KillSwitchOnAfterAnOffThatEndedAMethodSwitchBackToDirect",
                       {{Step::Kind::switchMethod, 1, 551},
                        {Step::Kind::connect, 0, 1010},
                        {Step::Kind::saveFailure, 1, 852},
                        {Step::Kind::selectServer, 2, 61},
                        {Step::Kind::slowProbes, 3, 5680},
                        {Step::Kind::disconnect, 0, 191},
                        {Step::Kind::connect, 0, 7918},
                        {Step::Kind::switchMethod, 0, 14505},
                        {Step::Kind::disconnect, 0, 947},
                        {Step::Kind::setKillSwitch, 1, 1163}}},
        RegressionCase{"ServerChosenTwiceAfterAnOffUnderTheKillSwitchWithFailingSaves",
                       {{Step::Kind::switchMethod, 1, 1335},
                        {Step::Kind::connect, 0, 6255},
                        {Step::Kind::setKillSwitch, 1, 709},
                        {Step::Kind::disconnect, 0, 317},
                        {Step::Kind::saveFailure, 2, 118},
                        {Step::Kind::connect, 0, 1485},
                        {Step::Kind::selectServer, 2, 104066},
                        {Step::Kind::selectServer, 0, 264},
                        {Step::Kind::setKillSwitch, 1, 1020}}},
        RegressionCase{"ServersChosenAfterAFailedKillSwitchOffUnderTheUsersOff",
                       {{Step::Kind::slowStore, 7, 1391},
                        {Step::Kind::disconnect, 0, 6592},
                        {Step::Kind::setKillSwitch, 1, 955},
                        {Step::Kind::hostDrop, 0, 12068},
                        {Step::Kind::saveFailure, 1, 464},
                        {Step::Kind::setKillSwitch, 0, 542},
                        {Step::Kind::hostReassert, 0, 13845},
                        {Step::Kind::sleepWake, 11, 872},
                        {Step::Kind::slowStart, 7, 5805},
                        {Step::Kind::selectServer, 2, 990},
                        {Step::Kind::selectServer, 2, 9750},
                        {Step::Kind::failingProbe, 0, 191}}},
        RegressionCase{"ReassertAfterASwitchBackToDirectDuringAnXhttpConnect",
                       {{Step::Kind::switchMethod, 1, 2},
                        {Step::Kind::slowProbes, 2, 299},
                        {Step::Kind::toggleAiBypass, 0, 946},
                        {Step::Kind::toggleAiBypass, 0, 420},
                        {Step::Kind::connect, 0, 116},
                        {Step::Kind::disconnect, 0, 1121},
                        {Step::Kind::connect, 0, 462},
                        {Step::Kind::switchMethod, 0, 10753},
                        {Step::Kind::hostReassert, 0, 439}}},
        RegressionCase{"ServerChosenAfterAnOffUnderTheKillSwitchWithFailingSavesThenOn",
                       {{Step::Kind::connect, 0, 1333},
                        {Step::Kind::setKillSwitch, 1, 403},
                        {Step::Kind::disconnect, 0, 1352},
                        {Step::Kind::saveFailure, 2, 534},
                        {Step::Kind::selectServer, 1, 11767},
                        {Step::Kind::connect, 0, 941},
                        {Step::Kind::setKillSwitch, 1, 5134}}},
        RegressionCase{"ServerChosenAfterAnOffUnderTheKillSwitchWithFailingSaves",
                       {{Step::Kind::connect, 0, 3000},
                        {Step::Kind::setKillSwitch, 1, 93002},
                        {Step::Kind::disconnect, 0, 887},
                        {Step::Kind::saveFailure, 2, 4},
                        {Step::Kind::connect, 0, 1255},
                        {Step::Kind::selectServer, 2, 123},
                        {Step::Kind::setKillSwitch, 1, 10517},
                        {Step::Kind::toggleAiBypass, 0, 485},
                        {Step::Kind::toggleAiBypass, 0, 1264}}},
        RegressionCase{"OffUnderTheKillSwitchWithSlowStoresAndFailingSaves",
                       {{Step::Kind::connect, 0, 9931},
                        {Step::Kind::setKillSwitch, 1, 106454},
                        {Step::Kind::slowStore, 5, 83443},
                        {Step::Kind::saveFailure, 2, 514},
                        {Step::Kind::disconnect, 0, 9295},
                        {Step::Kind::saveFailure, 1, 1329}}},
        RegressionCase{"BackToDirectUnderTheKillSwitchBeforeALongSleepWhileStartsAreSlow",
                       {{Step::Kind::slowStart, 1, 691},
                        {Step::Kind::switchMethod, 1, 1187},
                        {Step::Kind::setKillSwitch, 1, 6816},
                        {Step::Kind::connect, 0, 1359},
                        {Step::Kind::switchMethod, 0, 541},
                        {Step::Kind::sleepWake, 116, 3335}}},
        RegressionCase{"ServersChosenAroundAnOffOverASleepWithSlowStores",
                       {{Step::Kind::connect, 0, 3000},
                        {Step::Kind::switchMethod, 1, 411},
                        {Step::Kind::setKillSwitch, 1, 6219},
                        {Step::Kind::selectServer, 2, 811},
                        {Step::Kind::slowStore, 8, 1491},
                        {Step::Kind::disconnect, 0, 252},
                        {Step::Kind::sleepWake, 64, 108},
                        {Step::Kind::slowStore, 3, 990},
                        {Step::Kind::setKillSwitch, 1, 1306},
                        {Step::Kind::selectServer, 0, 269},
                        {Step::Kind::switchMethod, 1, 241}}},
        RegressionCase{"KillSwitchOffDuringAReassertBeforeASleepWhileStoresAreSlow",
                       {{Step::Kind::slowStore, 3, 892},
                        {Step::Kind::setKillSwitch, 1, 6076},
                        {Step::Kind::connect, 0, 1380},
                        {Step::Kind::slowStart, 7, 1282},
                        {Step::Kind::hostReassert, 0, 966},
                        {Step::Kind::setKillSwitch, 0, 1664},
                        {Step::Kind::sleepWake, 14, 6470}}},
        RegressionCase{"OffAndOnUnderTheKillSwitchAroundADropWithFailingSaves",
                       {{Step::Kind::slowStore, 2, 434},
                        {Step::Kind::setKillSwitch, 1, 7739},
                        {Step::Kind::connect, 0, 95774},
                        {Step::Kind::disconnect, 0, 381},
                        {Step::Kind::hostDrop, 0, 837},
                        {Step::Kind::connect, 0, 474},
                        {Step::Kind::saveFailure, 2, 1114},
                        {Step::Kind::selectServer, 0, 389},
                        {Step::Kind::saveFailure, 2, 12927}}},
        RegressionCase{"OffOnAndOffUnderTheKillSwitchAcrossASleepWhileStartsAreSlow",
                       {{Step::Kind::slowStart, 5, 1030},
                        {Step::Kind::setKillSwitch, 1, 13289},
                        {Step::Kind::disconnect, 0, 357},
                        {Step::Kind::connect, 0, 6368},
                        {Step::Kind::sleepWake, 55, 1425},
                        {Step::Kind::hostDrop, 0, 8424},
                        {Step::Kind::selectServer, 0, 1207},
                        {Step::Kind::disconnect, 0, 585}}},
        RegressionCase{"OnAfterAnOffUnderTheKillSwitchWithFailingSavesAcrossAnAccountSwitch",
                       {{Step::Kind::slowStart, 8, 8740},
                        {Step::Kind::setKillSwitch, 1, 1404},
                        {Step::Kind::disconnect, 0, 907},
                        {Step::Kind::hostReassert, 0, 85247},
                        {Step::Kind::saveFailure, 2, 9},
                        {Step::Kind::connect, 0, 1123},
                        {Step::Kind::connect, 0, 8744},
                        {Step::Kind::slowStore, 5, 14793},
                        {Step::Kind::selectServer, 0, 52386},
                        {Step::Kind::toggleAiBypass, 0, 270},
                        {Step::Kind::switchAccount, 0, 777},
                        {Step::Kind::selectServer, 0, 10533},
                        {Step::Kind::setKillSwitch, 1, 553},
                        {Step::Kind::toggleAiBypass, 0, 801},
                        {Step::Kind::sleepWake, 76, 1920}}},
        RegressionCase{"ServerChosenAfterAReassertUnderTheKillSwitchWithSlowStoresThenASleep",
                       {{Step::Kind::selectServer, 2, 260},
                        {Step::Kind::setKillSwitch, 1, 879},
                        {Step::Kind::slowStore, 4, 161},
                        {Step::Kind::hostReassert, 0, 2769},
                        {Step::Kind::selectServer, 0, 7663},
                        {Step::Kind::sleepWake, 83, 85}}},
        // After a sleep, a start the host timed out (its "Stopped" held back as a transient of
        // the start) left the tunnel reporting "Stopping"; the user's Off was answered true, the
        // tunnel never reported stopped, and the model forced its own state.
        RegressionCase{"OffAfterAServerChosenAcrossASleepAndAnAccountSwitchWhileStartsAreSlow",
                       {{Step::Kind::slowStore, 5, 939},
                        {Step::Kind::selectServer, 1, 1140},
                        {Step::Kind::connect, 0, 9850},
                        {Step::Kind::slowStart, 9, 13713},
                        {Step::Kind::switchMethod, 1, 53424},
                        {Step::Kind::switchAccount, 0, 104557},
                        {Step::Kind::sleepWake, 12, 62215},
                        {Step::Kind::selectServer, 0, 365},
                        {Step::Kind::disconnect, 0, 1414}}},
        RegressionCase{"ServerChosenDuringTheXhttpProof",
                       {{Step::Kind::switchMethod, 1, 1'000},
                        {Step::Kind::slowProbes, 2, 0},
                        {Step::Kind::connect, 0, 3'000},
                        {Step::Kind::selectServer, 1, 1'000}}},
        RegressionCase{"ConnectAfterAnOffUnderTheKillSwitchWhileStoresAndStartsAreSlow",
                       {{Step::Kind::slowStore, 1, 1264},
                        {Step::Kind::connect, 0, 765},
                        {Step::Kind::switchMethod, 0, 103458},
                        {Step::Kind::setKillSwitch, 1, 944},
                        {Step::Kind::slowStart, 9, 2067},
                        {Step::Kind::disconnect, 0, 12452},
                        {Step::Kind::setKillSwitch, 1, 848},
                        {Step::Kind::selectServer, 1, 7548},
                        {Step::Kind::connect, 0, 3211}}},
        RegressionCase{"BackToDirectAfterAnOffUnderTheKillSwitchWhileSavesFail",
                       {{Step::Kind::switchMethod, 1, 655},
                        {Step::Kind::toggleAiBypass, 0, 204},
                        {Step::Kind::toggleAiBypass, 0, 82182},
                        {Step::Kind::connect, 0, 1278},
                        {Step::Kind::setKillSwitch, 1, 49},
                        {Step::Kind::disconnect, 0, 10155},
                        {Step::Kind::saveFailure, 1, 849},
                        {Step::Kind::switchMethod, 1, 42594},
                        {Step::Kind::selectServer, 1, 263},
                        {Step::Kind::switchMethod, 0, 6793},
                        {Step::Kind::connect, 0, 1402},
                        {Step::Kind::selectServer, 1, 24}}},
        RegressionCase{"ConnectAfterServersChosenUnderTheKillSwitchWhileSavesFail",
                       {{Step::Kind::setKillSwitch, 1, 605},
                        {Step::Kind::switchMethod, 1, 266},
                        {Step::Kind::selectServer, 2, 740},
                        {Step::Kind::connect, 0, 11243},
                        {Step::Kind::disconnect, 0, 289},
                        {Step::Kind::toggleRuBypass, 0, 4284},
                        {Step::Kind::selectServer, 0, 31630},
                        {Step::Kind::toggleRuBypass, 0, 72},
                        {Step::Kind::saveFailure, 1, 64376},
                        {Step::Kind::connect, 0, 10031}}},
        RegressionCase{"OnTwiceAfterAnOffUnderTheKillSwitchWhileStartsAndStoresAreSlowThenASleep",
                       {{Step::Kind::setKillSwitch, 1, 115},
                        {Step::Kind::slowStart, 8, 328},
                        {Step::Kind::connect, 0, 246},
                        {Step::Kind::switchMethod, 1, 12722},
                        {Step::Kind::selectServer, 1, 136},
                        {Step::Kind::disconnect, 0, 669},
                        {Step::Kind::slowStore, 4, 367},
                        {Step::Kind::selectServer, 0, 918},
                        {Step::Kind::connect, 0, 10061},
                        {Step::Kind::connect, 0, 1342},
                        {Step::Kind::sleepWake, 24, 957}}},
        // Under the kill switch with every store call slow (4 s), the user's connect stopped
        // waiting for a second kill-switch change and was refused by the host while the change
        // still ran ("Wait for protection setup to finish."); the change's success then cleared
        // that newer failure, leaving the user's On with Disconnected and nothing said.
        RegressionCase{"ConnectRefusedDuringASecondKillSwitchChangeWhileStoresAreSlow",
                       {{Step::Kind::slowStore, 8, 699},
                        {Step::Kind::setKillSwitch, 1, 528},
                        {Step::Kind::connect, 0, 406},
                        {Step::Kind::setKillSwitch, 1, 10418},
                        {Step::Kind::hostDrop, 0, 119885},
                        {Step::Kind::toggleAiBypass, 0, 18},
                        {Step::Kind::slowStart, 9, 13200}}}),
    [](const ::testing::TestParamInfo<RegressionCase>& info) {
      // The case's name becomes the test's name; a repeated name would make gtest reject the
      // suite.
      return std::string(info.param.name);
    });

// The old engine's tunnel comes back by itself 10 ms after a method switch stopped it (as the
// system's on-demand rule would bring it up): the switch's connect must not take it for its own,
// or the model shows xhttp while the host runs sing-box.
TEST_F(WholeHostInterleavingTest, AMethodSwitchDoesNotTakeTheOldEnginesTunnelForItsOwn) {
  // Builds its own world, since this test plays no sequence through the bench.
  freshWorld();
  // Thirty seconds of virtual time are allowed for the first connect. The asserts check that it
  // finished Connected before the switch is tried.
  auto connecting = observeTask(model().connect());
  scheduler.advance(30'000);
  ASSERT_TRUE(connecting.isDone());
  ASSERT_EQ(model().status(), "Connected");
  std::shared_ptr<VpnConnection> old;
  // Keeps the sing-box profile's connection; it is the tunnel the method switch will stop.
  for (const auto& profile : ownProfiles()) {
    if (profile->tunnelProviderProtocol()->providerBundleIdentifier == kSingboxBundle) {
      old = profile->connection();
    }
  }
  ASSERT_TRUE(old);
  bool cameBack = false;
  Timer comeback;
  // Fires once, on the first Disconnected the old connection reports, and starts it again 10 ms
  // later. cameBack keeps later Disconnected reports from scheduling more starts.
  const auto watching = wholeHost->vpnSystem.addStatusObserver(
      old, [this, &cameBack, &comeback](const std::shared_ptr<VpnConnection>& connection) {
        if (cameBack || connection->status() != VpnStatus::Disconnected) return;
        cameBack = true;
        comeback = scheduler.after(10, [connection] { connection->startTunnel(); });
      });

  // The switch runs under settle's six minutes, which give the comeback time to happen and the
  // switch time to finish.
  auto switching = observeTask(model().switchMethod(QStringLiteral("xhttp")));
  settle();
  // Removed before the locals the observer captures by reference go out of scope.
  wholeHost->vpnSystem.removeStatusObserver(watching);

  // Without the comeback the test would not have exercised the case it names.
  ASSERT_TRUE(cameBack);
  ASSERT_TRUE(switching.isDone());
  interleaving::HostRun host;
  // readHost must report no broken promise, such as two tunnels up, before its mode and server are
  // compared with the model.
  ASSERT_EQ(readHost(host), std::nullopt);
  EXPECT_EQ(model().bypassMethod(), "xhttp");
  EXPECT_EQ(model().status(), "Connected");
  EXPECT_TRUE(host.running);
  // The host must run the xray engine the model shows, not the sing-box tunnel that came back.
  EXPECT_EQ(host.mode, "xhttp");
  EXPECT_EQ(host.server, model().selectedServerId());
}

// Fixed seeds, one test each.
class WholeHostSeedTest : public WholeHostInterleavingTest,
                          public ::testing::WithParamInterface<int> {};

// The parameter is the seed itself.
TEST_P(WholeHostSeedTest, KeepsTheModelAndTheHostInStep) { check(quint64(GetParam())); }

// Range's end is excluded, so seeds 1 to 12 run, one test each.
INSTANTIATE_TEST_SUITE_P(Fixed, WholeHostSeedTest, ::testing::Range(1, 13));

// Seeds of sweeps whose sequence never ended, so that it could not be shrunk: after a start the
// host refused, a server chosen elsewhere gave it up, and the model stopped the kill switch's
// blocking pause, which the host answered with the pause again, for ever.
INSTANTIATE_TEST_SUITE_P(NeverEnded, WholeHostSeedTest, ::testing::Values(880615));

// One fresh seed per run, printed (or the one KIVO_WHOLE_HOST_SEED names, replayed).
TEST_F(WholeHostInterleavingTest, AFreshSeedKeepsTheModelAndTheHostInStep) {
  // freshSeed picks and prints a new seed, or returns the one the variable names, so a printed
  // seed can be replayed here.
  check(interleaving::freshSeed("KIVO_WHOLE_HOST_SEED", "whole-host interleaving"));
}

// A sweep for longer runs: KIVO_WHOLE_HOST_SEEDS=<count> seeds from KIVO_WHOLE_HOST_FIRST=<first>
// (1 when not given), each failure reported with its seed; skipped unless a count is given.
TEST_F(WholeHostInterleavingTest, ASweepOfSeedsKeepsTheModelAndTheHostInStep) {
  // Unset or non-numeric values read as 0, so the sweep is skipped unless a positive count is
  // given.
  const int count = qEnvironmentVariableIntValue("KIVO_WHOLE_HOST_SEEDS");
  if (count <= 0) GTEST_SKIP() << "a sweep: run with KIVO_WHOLE_HOST_SEEDS=<count>";
  bool ok = false;
  // An unset or unparsable first seed falls back to 1.
  quint64 first = qEnvironmentVariable("KIVO_WHOLE_HOST_FIRST").toULongLong(&ok);
  if (!ok) first = 1;
  // Runs count seeds from first upward; for example, first 100 and count 3 runs 100, 101 and 102.
  for (quint64 seed = first; seed < first + quint64(count); ++seed) {
    check(seed);
    // Each seed's world is torn down before the next seed is checked, so one seed's host and
    // timers cannot reach the next.
    leaveWorld();
  }
}

}  // namespace
}  // namespace kivo
