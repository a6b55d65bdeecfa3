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
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "tests/app/account_fixture.h"

namespace kivo {
namespace {

using Reply = FakeVpnBackend::Reply;
using Outcome = FakeEgressProbeTransport::Outcome;

const QStringList kServers{"nl-amsterdam", "de-frankfurt", "fi-helsinki"};
const QStringList kMethods{"direct", "xhttp"};

struct Step {
  enum class Kind {
    connect,
    disconnect,
    selectServer,
    switchMethod,
    toggleRuBypass,
    toggleAiBypass,
    addDomain,
    setKillSwitch,
    switchAccount,
    hostDrop,
    hostReassert,
    networkChange,
    slowStart,
    slowProbes,
    failingProbe,
    slowLastError,
    slowSharedSettings,
  };
  Kind kind = Kind::connect;
  int arg = 0;
  qint64 delayMs = 0;
};

const char* kindName(Step::Kind kind) {
  switch (kind) {
    case Step::Kind::connect:
      return "connect";
    case Step::Kind::disconnect:
      return "disconnect";
    case Step::Kind::selectServer:
      return "selectServer";
    case Step::Kind::switchMethod:
      return "switchMethod";
    case Step::Kind::toggleRuBypass:
      return "toggleRuBypass";
    case Step::Kind::toggleAiBypass:
      return "toggleAiBypass";
    case Step::Kind::addDomain:
      return "addDomain";
    case Step::Kind::setKillSwitch:
      return "setKillSwitch";
    case Step::Kind::switchAccount:
      return "switchAccount";
    case Step::Kind::hostDrop:
      return "hostDrop";
    case Step::Kind::hostReassert:
      return "hostReassert";
    case Step::Kind::networkChange:
      return "networkChange";
    case Step::Kind::slowStart:
      return "slowStart";
    case Step::Kind::slowProbes:
      return "slowProbes";
    case Step::Kind::failingProbe:
      return "failingProbe";
    case Step::Kind::slowLastError:
      return "slowLastError";
    case Step::Kind::slowSharedSettings:
      return "slowSharedSettings";
  }
  return "?";
}

std::string describe(const std::vector<Step>& steps) {
  std::ostringstream out;
  for (const Step& step : steps) {
    out << "    {Step::Kind::" << kindName(step.kind) << ", " << step.arg << ", " << step.delayMs
        << "},\n";
  }
  return out.str();
}

std::vector<Step> generate(quint64 seed, int length) {
  std::mt19937_64 random(seed);
  const auto pick = [&](int n) { return int(random() % quint64(n)); };
  std::vector<Step> steps;
  steps.push_back(Step{Step::Kind::connect, 0, 3'000});
  for (int i = 0; i < length; ++i) {
    Step step;
    // The user's own actions come more often than the host's events.
    const int roll = pick(100);
    if (roll < 12) {
      step.kind = Step::Kind::connect;
    } else if (roll < 20) {
      step.kind = Step::Kind::disconnect;
    } else if (roll < 36) {
      step.kind = Step::Kind::selectServer;
      step.arg = pick(kServers.size());
    } else if (roll < 50) {
      step.kind = Step::Kind::switchMethod;
      step.arg = pick(kMethods.size());
    } else if (roll < 55) {
      step.kind = Step::Kind::toggleRuBypass;
    } else if (roll < 61) {
      step.kind = Step::Kind::toggleAiBypass;
    } else if (roll < 64) {
      step.kind = Step::Kind::addDomain;
      step.arg = pick(1000);
    } else if (roll < 69) {
      step.kind = Step::Kind::setKillSwitch;
      step.arg = pick(2);
    } else if (roll < 74) {
      step.kind = Step::Kind::switchAccount;
    } else if (roll < 80) {
      step.kind = Step::Kind::hostDrop;
    } else if (roll < 85) {
      step.kind = Step::Kind::hostReassert;
    } else if (roll < 89) {
      step.kind = Step::Kind::networkChange;
    } else if (roll < 92) {
      step.kind = Step::Kind::slowStart;
      step.arg = 1 + pick(9);
    } else if (roll < 95) {
      step.kind = Step::Kind::slowProbes;
      step.arg = pick(4);
    } else if (roll < 97) {
      step.kind = Step::Kind::failingProbe;
    } else if (roll < 99) {
      step.kind = Step::Kind::slowLastError;
      step.arg = pick(6);
    } else {
      step.kind = Step::Kind::slowSharedSettings;
      step.arg = pick(2);
    }
    // Mostly short gaps (actions that overlap), sometimes long ones (a settled tunnel).
    const int gap = pick(10);
    step.delayMs = gap < 6 ? pick(1'500) : gap < 9 ? pick(15'000) : 30'000 + pick(90'000);
    steps.push_back(step);
  }
  return steps;
}

// What the host runs, as its calls left it: the engine started last and not stopped since, with
// the server its configuration selects.
struct HostEngine {
  bool running = false;
  QString mode;
  QString server;
  QString savedDirectServer;
  QString xhttpServer;
};

class InterleavingTest : public AccountTest {
 protected:
  static constexpr const char* kBackCode = "BACK";
  static constexpr const char* kOtherCode = "OTHER";

  // A fresh system: empty preferences and journal, a new host, both accounts on offer.
  void freshWorld() {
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
    for (const QString& url : {kSubscriptionUrl, kNewAccountUrl}) {
      const bool first = url == kSubscriptionUrl;
      Json direct = fixture("direct_minimal.json");
      addServer(direct, "fi-helsinki");
      direct["available_methods"] = Json::array({"direct", "xhttp"});
      accounts->documents[url] = direct;
      Json xhttp = fixture("xhttp_minimal.json");
      xhttp["available_servers"].push_back(
          Json{{"id", "fi-helsinki"}, {"name", "Helsinki"}, {"flag", ""}});
      xhttp["engines"]["xray"]["outbounds"].push_back(
          Json{{"tag", "xhttp-fi-helsinki-out"}, {"protocol", "vless"}});
      accounts->documents[first ? kXhttpUrl : kNewAccountXhttpUrl] = xhttp;
      Json answer = Json::object();
      answer["subscription_url"] = url.toStdString();
      answer["name"] = first ? "first" : "second";
      accounts->activations[activationUrl(QString::fromLatin1(first ? kBackCode : kOtherCode))] = {
          answer, std::nullopt};
    }
    accounts->pushAnswer = QStringLiteral("2026-01-01");
    backend->protectionState = VpnProtectionSnapshot::fromMap(
        QVariantMap{{"enabled", true}, {"enforced", true}, {"blocked", false}});
    backend->onCall = [this](const FakeVpnBackend::Call& call) { observeHost(call); };
    host = HostEngine{};
    activate();
    startModel();
  }

  static void addServer(Json& document, const std::string& id) {
    Json outbound;
    for (const Json& candidate : document["outbounds"]) {
      if (candidate["tag"] == "de-frankfurt") outbound = candidate;
    }
    outbound["tag"] = id;
    document["outbounds"].push_back(outbound);
    document["outbounds"][0]["outbounds"].push_back(id);
    document["outbounds"][1]["outbounds"].push_back(id);
    document["available_servers"].push_back(Json{{"id", id}, {"name", id}, {"flag", ""}});
  }

  void observeHost(const FakeVpnBackend::Call& call) {
    if (call.method == QLatin1String("saveConfig")) {
      const Json saved = Json::parse(
          call.args.value(QStringLiteral("config")).toString().toStdString(), nullptr, false);
      if (saved.is_object() && saved.contains("outbounds")) {
        for (const Json& outbound : saved["outbounds"]) {
          if (outbound.value("tag", "") == "select") {
            host.savedDirectServer = QString::fromStdString(outbound.value("default", ""));
          }
        }
      }
    } else if (call.method == QLatin1String("setSharedDefault") &&
               call.args.value(QStringLiteral("key")).toString() ==
                   QLatin1String("xray_server_id")) {
      host.xhttpServer = call.args.value(QStringLiteral("value")).toString();
    } else if (call.method == QLatin1String("startVPN")) {
      host.running = true;
      host.mode = call.args.value(QStringLiteral("mode")).toString();
      host.server = host.mode == QLatin1String("xhttp") ? host.xhttpServer : host.savedDirectServer;
    } else if (call.method == QLatin1String("stopVPN")) {
      host.running = false;
    }
  }

  // The user's choices as the sequence made them.
  struct Choices {
    std::optional<QString> server;
    std::optional<QString> method;
    std::optional<bool> on;
    // Journal size when the latest choice was made: a failure report after it says why it
    // did not stick.
    size_t serverAt = 0;
    size_t methodAt = 0;
    std::set<QString> editedFor;
    // A tunnel that reasserted and came back has a session without a connect of its own.
    bool reasserted = false;
  };

  void perform(const Step& step, Choices& choices, std::vector<TaskObserver<void>>& tasks) {
    VpnState& s = model();
    switch (step.kind) {
      case Step::Kind::connect:
        choices.on = true;
        tasks.push_back(observeTask(s.connect()));
        break;
      case Step::Kind::disconnect:
        choices.on = false;
        tasks.push_back(observeTask(s.disconnect()));
        break;
      case Step::Kind::selectServer: {
        const QString id = kServers[step.arg % kServers.size()];
        choices.server = id;
        choices.serverAt = records().size();
        tasks.push_back(observeTask(s.selectServer(id)));
        break;
      }
      case Step::Kind::switchMethod: {
        // A second switch during a restart is ignored by design: only a switch that was taken
        // counts as the user's choice.
        if (s.restartInProgress) break;
        const QString method = kMethods[step.arg % kMethods.size()];
        choices.method = method;
        choices.methodAt = records().size();
        tasks.push_back(observeTask(s.switchMethod(method)));
        break;
      }
      case Step::Kind::toggleRuBypass:
        tasks.push_back(observeTask(s.setRuBypass(!s.ruBypass())));
        break;
      case Step::Kind::toggleAiBypass:
        choices.editedFor.insert(s.subscriptionUrl());
        tasks.push_back(observeTask(s.setAiBypass(!s.aiBypass())));
        break;
      case Step::Kind::addDomain: {
        choices.editedFor.insert(s.subscriptionUrl());
        auto adding = [](VpnState& model, QString domain) -> QCoro::Task<void> {
          QCoro::Task<bool> add = model.addBypassDomain(domain);
          co_await add;
        };
        tasks.push_back(observeTask(adding(s, QStringLiteral("site%1.example").arg(step.arg))));
        break;
      }
      case Step::Kind::setKillSwitch:
        tasks.push_back(observeTask(s.setKillSwitch(step.arg == 1)));
        break;
      case Step::Kind::switchAccount: {
        const bool onFirst = s.subscriptionUrl() == kSubscriptionUrl;
        tasks.push_back(
            observeTask(s.activateWithCode(QString::fromLatin1(onFirst ? kOtherCode : kBackCode))));
        break;
      }
      case Step::Kind::hostDrop:
        if (host.running) {
          host.running = false;
          backend->pushStatus(QStringLiteral("Stopped"), 0);
        }
        break;
      case Step::Kind::hostReassert:
        if (host.running) {
          choices.reasserted = true;
          backend->pushStatus(QStringLiteral("Reasserting"), 1, true);
          scheduler.advance(1'500);
          if (host.running) backend->pushStatus(QStringLiteral("Connected"), 2);
        }
        break;
      case Step::Kind::networkChange: {
        const bool wifi = s.networkType != QLatin1String("wifi");
        backend->network.add(QVariantMap{{"networkType", wifi ? "wifi" : "cellular"}});
        break;
      }
      case Step::Kind::slowStart:
        backend->queueReply(QStringLiteral("startVPN"), Reply::of(true, step.arg * 5'000));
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
    }
  }

  bool failureReportedAfter(size_t mark, const std::string& event) {
    const std::vector<Json> all = records();
    for (size_t i = mark; i < all.size(); ++i) {
      if (all[i]["event"] == event && !all[i]["fields"].contains("error_type")) return true;
    }
    return false;
  }

  // Runs the steps on a fresh system; answers the first broken promise, or nothing.
  std::optional<std::string> runSequence(const std::vector<Step>& steps) {
    freshWorld();
    Choices choices;
    std::vector<TaskObserver<void>> tasks;
    for (const Step& step : steps) {
      perform(step, choices, tasks);
      scheduler.advance(step.delayMs);
    }
    // The host is healthy from here on; the system settles.
    probes->standing = Outcome::success();
    scheduler.advance(6 * 60'000);
    scheduler.runUntilIdle();
    for (const auto& task : tasks) {
      if (!task.isDone()) return "an action never ended";
    }
    return judge(choices);
  }

  std::optional<std::string> judge(Choices& choices) {
    VpnState& s = model();
    std::ostringstream why;
    const auto text = [](const QString& value) { return value.toStdString(); };
    const bool connected = s.statusCode == 2 && !s.isReasserting;
    const QString wantedMode = s.bypassMethod == QLatin1String("xhttp") ? QStringLiteral("xhttp")
                                                                        : QStringLiteral("singbox");
    if (connected) {
      if (!host.running) return std::string("the model shows Connected while no engine runs");
      if (host.mode != wantedMode) {
        why << "the model shows method " << text(s.bypassMethod) << " while the host runs "
            << text(host.mode);
        return why.str();
      }
      if (host.server != s.selectedServerId) {
        why << "the model shows server " << text(s.selectedServerId) << " while the host runs "
            << text(host.server);
        return why.str();
      }
    }
    // The running session's figures are its own: its connect start is known.
    if (connected && !choices.reasserted && s.diagnostics->connectTimeMs() < 0) {
      return std::string(
          "the connected session has no connect start (an older session's end "
          "cleared it)");
    }
    if (s.status == QLatin1String("Disconnected") && host.running) {
      return std::string("the model shows Disconnected while an engine runs");
    }
    if (choices.server && s.selectedServerId != *choices.server &&
        !failureReportedAfter(choices.serverAt, "server_switch_reconnect_failed")) {
      why << "the user chose server " << text(*choices.server) << " but the model shows "
          << text(s.selectedServerId);
      return why.str();
    }
    if (choices.method && s.bypassMethod != *choices.method &&
        !failureReportedAfter(choices.methodAt, "mode_switch_failed")) {
      why << "the user chose method " << text(*choices.method) << " but the model shows "
          << text(s.bypassMethod);
      return why.str();
    }
    if (choices.on == false && (s.statusCode != 0 || !s.manualStop)) {
      return std::string("the user switched off but the tunnel is not off");
    }
    if (choices.on == true && !connected) {
      why << "the user switched on but the model shows " << text(s.status)
          << " (error: " << text(s.error.value_or(QString())) << ")";
      return why.str();
    }

    // Every session's records are its own: nothing of a session after its end, one connect per
    // session.
    std::map<std::string, int> connects;
    std::set<std::string> finished;
    std::set<std::string> established;
    for (const Json& record : records()) {
      if (!record["session_id"].is_string()) continue;
      const std::string session = record["session_id"].get<std::string>();
      const std::string event = record["event"].get<std::string>();
      if (event == "component_log" || event == "native_log") continue;
      if (finished.count(session)) {
        why << "\"" << event << "\" written in session " << session << " after its end";
        return why.str();
      }
      if (event == "session_finished") finished.insert(session);
      // A session ends only after it was established: an end record in a session that never
      // connected belongs to an older one.
      if (event == "tunnel_established") established.insert(session);
      if (event == "connection_interrupted" && !established.count(session)) {
        return "\"connection_interrupted\" written in session " + session +
               ", which never connected";
      }
      if (event == "connect_requested" && ++connects[session] > 1) {
        return "two connects in session " + session;
      }
    }

    for (const QString& url : accounts->pushedTo) {
      if (!choices.editedFor.count(url)) {
        return "a settings push reached " + text(url) + ", where no edit was made";
      }
    }
    return std::nullopt;
  }

  // Drops steps while the sequence still fails, for the shortest failing sequence.
  std::vector<Step> shrink(std::vector<Step> steps) {
    // Bounded: a shorter sequence is enough to keep as a regression case.
    int budget = 60;
    bool progress = true;
    while (progress && budget > 0) {
      progress = false;
      for (size_t i = 0; i < steps.size() && budget > 0; ++i, --budget) {
        std::vector<Step> shorter = steps;
        shorter.erase(shorter.begin() + qsizetype(i));
        if (runSequence(shorter)) {
          steps = std::move(shorter);
          progress = true;
          break;
        }
      }
    }
    return steps;
  }

  void check(quint64 seed) {
    const std::vector<Step> steps = generate(seed, kSteps);
    const auto failure = runSequence(steps);
    if (!failure) return;
    // Shrinking reruns the sequence many times: only when a seed is replayed on purpose.
    if (!std::getenv("KIVO_INTERLEAVING_SEED")) {
      ADD_FAILURE() << "seed " << seed << ": " << *failure << "\nKIVO_INTERLEAVING_SEED=" << seed
                    << " replays it and prints its shortest failing sequence";
      return;
    }
    const std::vector<Step> shortest = shrink(steps);
    const auto shortFailure = runSequence(shortest);
    ADD_FAILURE() << "seed " << seed << ": " << *failure << "\nshortest failing sequence ("
                  << shortFailure.value_or("passes when replayed") << "):\n"
                  << describe(shortest);
  }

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
                                      {Step::Kind::switchAccount, 0, 1'000}}}),
    [](const ::testing::TestParamInfo<RegressionCase>& info) {
      return std::string(info.param.name);
    });

// Fixed seeds, one test each (so they run side by side and each stays short).
class InterleavingSeedTest : public InterleavingTest, public ::testing::WithParamInterface<int> {};

TEST_P(InterleavingSeedTest, KeepsTheModelAndTheHostInStep) { check(quint64(GetParam())); }

INSTANTIATE_TEST_SUITE_P(Fixed, InterleavingSeedTest, ::testing::Range(1, 13));

// One fresh seed per run, printed (or the one KIVO_INTERLEAVING_SEED names, replayed).
TEST_F(InterleavingTest, AFreshSeedKeepsTheModelAndTheHostInStep) {
  quint64 seed = std::random_device{}();
  if (const char* replay = std::getenv("KIVO_INTERLEAVING_SEED")) {
    seed = std::strtoull(replay, nullptr, 10);
  }
  std::cout << "[interleaving] seed " << seed << " (KIVO_INTERLEAVING_SEED=" << seed
            << " replays it)" << std::endl;
  check(seed);
}

}  // namespace
}  // namespace kivo
