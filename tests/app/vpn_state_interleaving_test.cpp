// Seeded interleavings of the user's actions, the host's events and delays on virtual time. After
// the sequence the system is left alone until it is quiet; then what runs must be what the model
// shows and what the user last chose, every session's records must be its own, and no settings
// push may reach an account other than the one its edit was made in.
//
// Fixed seeds run in CI, one test each. Each run also tries one fresh seed and prints it; replay
// any seed with KIVO_INTERLEAVING_SEED=<seed> (the fresh-seed test then runs that one). A failing
// seed so replayed is shrunk to a shortest failing sequence, which is printed so that it can be
// kept below as a named regression case.

#include <QDir>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "tests/app/account_fixture.h"
#include "tests/app/interleaving.h"

namespace kivo {
namespace {

using Reply = FakeVpnBackend::Reply;
using Outcome = FakeEgressProbeTransport::Outcome;
using interleaving::Choices;
using interleaving::Step;

// The user's actions and the events the scripted host plays.
std::vector<interleaving::Offer> menu() {
  std::vector<interleaving::Offer> offers = interleaving::userActions();
  offers.insert(offers.end(), {
                                  {Step::Kind::hostDrop, 6},
                                  {Step::Kind::hostReassert, 5},
                                  {Step::Kind::networkChange, 4},
                                  {Step::Kind::slowStart, 3, 9, 1},
                                  {Step::Kind::slowProbes, 3, 4},
                                  {Step::Kind::failingProbe, 2},
                                  {Step::Kind::slowLastError, 2, 6},
                                  {Step::Kind::slowSharedSettings, 1, 2},
                              });
  return offers;
}

// What the host runs, as its calls left it: the engine started last and not stopped since, with
// the server its configuration selects.
struct HostEngine {
  bool running = false;
  QString mode;
  QString server;
  QString savedDirectServer;
  QString xhttpServer;
  // How much later the next starts answer (slow starts, in the order queued), and when the latest
  // start answers: the fake reports that tunnel started when it answers, even after a drop while
  // it was coming up.
  std::deque<qint64> startDelaysMs;
  qint64 startAnswersAt = 0;
};

class InterleavingTest : public interleaving::Bench {
 protected:
  void freshWorld() override {
    if (state) state->dispose();
    backend->leave();
    drainPendingWork(scheduler);
    state.reset();
    TelemetryService::resetForTesting({});
    QDir(temp.path()).removeRecursively();
    QDir().mkpath(temp.path());
    backend = std::make_shared<FakeVpnBackend>(scheduler);
    prefs = std::make_shared<InMemoryPreferences>();
    accounts = std::make_shared<FakeAccountSubscriptionService>(scheduler);
    subscriptions = accounts;
    probes = std::make_shared<FakeEgressProbeTransport>(scheduler);
    VpnStateTest::SetUp();
    offerBothAccounts();
    backend->protectionState = VpnProtectionSnapshot::fromMap(
        QVariantMap{{"enabled", true}, {"enforced", true}, {"blocked", false}});
    backend->onCall = [this](const FakeVpnBackend::Call& call) { observeHost(call); };
    host = HostEngine{};
    activate();
    startModel();
  }

  void observeHost(const FakeVpnBackend::Call& call) {
    if (call.method == QLatin1String("saveConfig")) {
      const QString server =
          interleaving::selectedServerIn(call.args.value(QStringLiteral("config")).toString());
      if (!server.isEmpty()) host.savedDirectServer = server;
    } else if (call.method == QLatin1String("setSharedDefault") &&
               call.args.value(QStringLiteral("key")).toString() ==
                   QLatin1String("xray_server_id")) {
      host.xhttpServer = call.args.value(QStringLiteral("value")).toString();
    } else if (call.method == QLatin1String("startVPN")) {
      host.running = true;
      host.startAnswersAt = call.at;
      if (!host.startDelaysMs.empty()) {
        host.startAnswersAt += host.startDelaysMs.front();
        host.startDelaysMs.pop_front();
      }
      host.mode = call.args.value(QStringLiteral("mode")).toString();
      host.server = host.mode == QLatin1String("xhttp") ? host.xhttpServer : host.savedDirectServer;
    } else if (call.method == QLatin1String("stopVPN")) {
      host.running = false;
    }
  }

  void playHostEvent(const Step& step, Choices& choices) override {
    VpnState& s = model();
    switch (step.kind) {
      case Step::Kind::hostDrop:
        if (host.running) {
          // A tunnel still coming up drops, and its start then brings it up after all.
          host.running = scheduler.now() < host.startAnswersAt;
          backend->pushStatus(QStringLiteral("Stopped"), 0);
        }
        break;
      case Step::Kind::hostReassert:
        if (host.running) {
          choices.resumedByHost = true;
          backend->pushStatus(QStringLiteral("Reasserting"), 1, true);
          scheduler.advance(1'500);
          if (host.running) backend->pushStatus(QStringLiteral("Connected"), 2);
        }
        break;
      case Step::Kind::networkChange: {
        const bool wifi = s.networkType() != QLatin1String("wifi");
        backend->network.add(QVariantMap{{"networkType", wifi ? "wifi" : "cellular"}});
        break;
      }
      case Step::Kind::slowStart:
        backend->queueReply(QStringLiteral("startVPN"), Reply::of(true, step.arg * 5'000));
        host.startDelaysMs.push_back(step.arg * 5'000);
        break;
      case Step::Kind::slowProbes:
        probes->standing = Outcome::success(step.arg * 7'000);
        break;
      case Step::Kind::failingProbe:
        probes->queue(Outcome::failure(SocketException(QStringLiteral("Network is unreachable"))));
        break;
      case Step::Kind::slowLastError:
        backend->setReply(QStringLiteral("getLastError"), Reply::of(QString(), step.arg * 1'000));
        break;
      case Step::Kind::slowSharedSettings:
        backend->setReply(QStringLiteral("setSharedDefault"), Reply::of(true, step.arg * 400));
        break;
      default:
        break;
    }
  }

  // The host is healthy from here on; the system settles.
  void settle() override {
    probes->standing = Outcome::success();
    scheduler.advance(6 * 60'000);
    scheduler.runUntilIdle();
  }

  std::optional<std::string> readHost(interleaving::HostRun& run) override {
    run = {host.running, false, host.mode, host.server};
    return std::nullopt;
  }

  void check(quint64 seed) { checkSeed(seed, kSteps, menu(), "KIVO_INTERLEAVING_SEED"); }

  static constexpr int kSteps = 24;
  HostEngine host;
};

// Shortest failing sequences, kept by name: those of seeds that once failed, and those of the
// faults the sequences were written to find.
struct RegressionCase {
  const char* name;
  std::vector<Step> steps;
};

class InterleavingRegressionTest : public InterleavingTest,
                                   public ::testing::WithParamInterface<RegressionCase> {};

TEST_P(InterleavingRegressionTest, KeepsItsPromises) {
  EXPECT_EQ(runSequence(GetParam().steps).value_or("kept"), "kept");
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, InterleavingRegressionTest,
    ::testing::Values(RegressionCase{"MethodBackAndServerChoiceWhileTheFirstConnectRuns",
                                     {{Step::Kind::switchMethod, 1, 1101},
                                      {Step::Kind::connect, 0, 312},
                                      {Step::Kind::switchMethod, 0, 598},
                                      {Step::Kind::selectServer, 1, 64}}},
                      RegressionCase{"ServerThenMethodThenConnect",
                                     {{Step::Kind::selectServer, 2, 724},
                                      {Step::Kind::switchMethod, 1, 1323},
                                      {Step::Kind::connect, 0, 1401}}},
                      RegressionCase{"ServerChosenWhileTheStartIsPending",
                                     {{Step::Kind::slowStart, 2, 0},
                                      {Step::Kind::connect, 0, 1'000},
                                      {Step::Kind::selectServer, 2, 1'000}}},
                      RegressionCase{"ServerChosenDuringTheXhttpProof",
                                     {{Step::Kind::switchMethod, 1, 1'000},
                                      {Step::Kind::slowProbes, 2, 0},
                                      {Step::Kind::connect, 0, 3'000},
                                      {Step::Kind::selectServer, 1, 1'000}}},
                      RegressionCase{"SessionEndSlowerThanTheRestart",
                                     {{Step::Kind::connect, 0, 5'000},
                                      {Step::Kind::slowLastError, 4, 0},
                                      {Step::Kind::selectServer, 1, 1'000}}},
                      RegressionCase{"EditJustBeforeAnAccountSwitch",
                                     {{Step::Kind::slowSharedSettings, 1, 0},
                                      {Step::Kind::toggleAiBypass, 0, 100},
                                      {Step::Kind::switchAccount, 0, 1'000}}},
                      RegressionCase{"AccountSwitchAfterAMethodSwitchWithASlowSessionEnd",
                                     {{Step::Kind::slowLastError, 3, 277},
                                      {Step::Kind::connect, 0, 14568},
                                      {Step::Kind::switchMethod, 1, 660},
                                      {Step::Kind::toggleAiBypass, 0, 609},
                                      {Step::Kind::switchAccount, 0, 1328}}},
                      RegressionCase{"DropWhileTheStartIsSlow",
                                     {{Step::Kind::slowStart, 7, 37},
                                      {Step::Kind::connect, 0, 1084},
                                      {Step::Kind::hostDrop, 0, 525}}},
                      RegressionCase{"ServerChosenRightAfterAnOffThenOnBehindASlowStart",
                                     {{Step::Kind::connect, 0, 546},
                                      {Step::Kind::slowStart, 9, 4981},
                                      {Step::Kind::toggleRuBypass, 0, 420},
                                      {Step::Kind::failingProbe, 0, 3713},
                                      {Step::Kind::disconnect, 0, 3752},
                                      {Step::Kind::connect, 0, 733},
                                      {Step::Kind::selectServer, 1, 89}}}),
    [](const ::testing::TestParamInfo<RegressionCase>& info) {
      return std::string(info.param.name);
    });

// Fixed seeds, one test each (so they run side by side and each stays short).
class InterleavingSeedTest : public InterleavingTest, public ::testing::WithParamInterface<int> {};

TEST_P(InterleavingSeedTest, KeepsTheModelAndTheHostInStep) { check(quint64(GetParam())); }

INSTANTIATE_TEST_SUITE_P(Fixed, InterleavingSeedTest, ::testing::Range(1, 13));

// One fresh seed per run, printed (or the one KIVO_INTERLEAVING_SEED names, replayed).
TEST_F(InterleavingTest, AFreshSeedKeepsTheModelAndTheHostInStep) {
  const quint64 seed = interleaving::freshSeed("KIVO_INTERLEAVING_SEED", "interleaving");
  check(seed);
}

}  // namespace
}  // namespace kivo
