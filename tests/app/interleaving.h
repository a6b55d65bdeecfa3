#pragma once
// Seeded interleavings of the user's actions, the host's events and delays on virtual time, shared
// by the benches that run them: against the scripted host, and against the whole host with the
// channel client. Here are the steps and their generator, the user's actions on the model, the
// judge of the quiet point after a sequence, and the shrinker that makes a failing sequence short
// enough to keep by name. A bench brings its own world and its own host events.

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/services/diagnostics/diagnostics_service.h"
#include "app/state/tunnel_status_code.h"
#include "app/state/vpn_state.h"
#include "tests/app/account_fixture.h"
#include "tests/support/task_test_utils.h"

namespace kivo::interleaving {

using Json = nlohmann::ordered_json;

inline const QStringList kServers{"nl-amsterdam", "de-frankfurt", "fi-helsinki"};
inline const QStringList kMethods{"direct", "xhttp"};

struct Step {
  enum class Kind {
    // The user's actions.
    connect,
    disconnect,
    selectServer,
    switchMethod,
    toggleRuBypass,
    toggleAiBypass,
    addDomain,
    setKillSwitch,
    switchAccount,
    // The host's events; each bench plays those it can.
    hostDrop,
    hostReassert,
    networkChange,
    slowStart,
    slowProbes,
    failingProbe,
    slowLastError,
    slowSharedSettings,
    sleepWake,
    saveFailure,
    slowStore,
  };
  Kind kind = Kind::connect;
  int arg = 0;
  qint64 delayMs = 0;
};

inline const char* kindName(Step::Kind kind) {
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
    case Step::Kind::sleepWake:
      return "sleepWake";
    case Step::Kind::saveFailure:
      return "saveFailure";
    case Step::Kind::slowStore:
      return "slowStore";
  }
  return "?";
}

// The sequence in the form of a regression table's entry.
inline std::string describe(const std::vector<Step>& steps) {
  std::ostringstream out;
  for (const Step& step : steps) {
    out << "    {Step::Kind::" << kindName(step.kind) << ", " << step.arg << ", " << step.delayMs
        << "},\n";
  }
  return out.str();
}

// How often a kind of step comes in a generated sequence (out of the menu's total weight) and the
// range of its argument: argBase + [0, argCount), none when argCount is 0.
struct Offer {
  Step::Kind kind;
  int weight;
  int argCount = 0;
  int argBase = 0;
};

// A connect, then `length` steps drawn from `menu`, each followed by a gap.
inline std::vector<Step> generate(quint64 seed, int length, const std::vector<Offer>& menu) {
  std::mt19937_64 random(seed);
  const auto pick = [&](int n) { return int(random() % quint64(n)); };
  int total = 0;
  for (const Offer& offer : menu) total += offer.weight;
  std::vector<Step> steps;
  steps.push_back(Step{Step::Kind::connect, 0, 3'000});
  for (int i = 0; i < length; ++i) {
    Step step;
    int roll = pick(total);
    for (const Offer& offer : menu) {
      if (roll < offer.weight) {
        step.kind = offer.kind;
        if (offer.argCount > 0) step.arg = offer.argBase + pick(offer.argCount);
        break;
      }
      roll -= offer.weight;
    }
    // Mostly short gaps (actions that overlap), sometimes long ones (a settled tunnel).
    const int gap = pick(10);
    step.delayMs = gap < 6 ? pick(1'500) : gap < 9 ? pick(15'000) : 30'000 + pick(90'000);
    steps.push_back(step);
  }
  return steps;
}

// The user's actions, more often than the host's events; a bench adds the events it plays.
inline std::vector<Offer> userActions() {
  return {
      {Step::Kind::connect, 12},
      {Step::Kind::disconnect, 8},
      {Step::Kind::selectServer, 16, int(kServers.size())},
      {Step::Kind::switchMethod, 14, int(kMethods.size())},
      {Step::Kind::toggleRuBypass, 5},
      {Step::Kind::toggleAiBypass, 6},
      {Step::Kind::addDomain, 3, 1000},
      {Step::Kind::setKillSwitch, 5, 2},
      {Step::Kind::switchAccount, 5},
  };
}

// The user's choices as the sequence made them.
struct Choices {
  std::optional<QString> server;
  std::optional<QString> method;
  std::optional<bool> on;
  // Journal size when the latest choice was made: a failure report after it says why it did not
  // stick.
  size_t serverAt = 0;
  size_t methodAt = 0;
  size_t onAt = 0;
  std::set<QString> editedFor;
  // A tunnel the host brought back by itself (it reasserted, or came up on demand after a drop or
  // a wake) has a session without a connect of its own.
  bool resumedByHost = false;
  // The kill switch was switched on after the latest Off: it holds traffic back while the tunnel
  // is off, as the user asked last.
  bool holdAfterOff = false;
  // Journal size each time a kill-switch change was asked for, in order.
  std::vector<size_t> killSwitchAsks;
};

// The two accounts a sequence moves between, by the codes that activate them.
struct Accounts {
  QString firstUrl;
  QString firstCode;
  QString otherCode;
};

// Plays a user's action on the model; false for a host event (the bench plays those).
// `journalSize` counts the records written so far.
inline bool performUserAction(VpnState& s, const Step& step, Choices& choices,
                              std::vector<TaskObserver<void>>& tasks,
                              const std::function<size_t()>& journalSize,
                              const Accounts& accounts) {
  switch (step.kind) {
    case Step::Kind::connect:
      choices.on = true;
      choices.onAt = journalSize();
      tasks.push_back(observeTask(s.connect()));
      return true;
    case Step::Kind::disconnect:
      choices.on = false;
      choices.holdAfterOff = false;
      tasks.push_back(observeTask(s.disconnect()));
      return true;
    case Step::Kind::selectServer: {
      const QString id = kServers[step.arg % kServers.size()];
      choices.server = id;
      choices.serverAt = journalSize();
      tasks.push_back(observeTask(s.selectServer(id)));
      return true;
    }
    case Step::Kind::switchMethod: {
      // A second switch during a restart is ignored by design: only a switch that was taken
      // counts as the user's choice.
      if (s.restartInProgress()) return true;
      const QString method = kMethods[step.arg % kMethods.size()];
      choices.method = method;
      choices.methodAt = journalSize();
      tasks.push_back(observeTask(s.switchMethod(method)));
      return true;
    }
    case Step::Kind::toggleRuBypass:
      tasks.push_back(observeTask(s.setRuBypass(!s.ruBypass())));
      return true;
    case Step::Kind::toggleAiBypass:
      choices.editedFor.insert(s.subscriptionUrl());
      tasks.push_back(observeTask(s.setAiBypass(!s.aiBypass())));
      return true;
    case Step::Kind::addDomain: {
      choices.editedFor.insert(s.subscriptionUrl());
      auto adding = [](VpnState& model, QString domain) -> QCoro::Task<void> {
        QCoro::Task<bool> add = model.addBypassDomain(domain);
        co_await add;
      };
      tasks.push_back(observeTask(adding(s, QStringLiteral("site%1.example").arg(step.arg))));
      return true;
    }
    case Step::Kind::setKillSwitch:
      choices.holdAfterOff = step.arg == 1;
      choices.killSwitchAsks.push_back(journalSize());
      // Switched on under a tunnel that runs or comes up, the kill switch's full-tunnel settings
      // take effect only once the host has started that tunnel again: the session after that
      // restart is the host's, with no connect of its own.
      if (step.arg == 1 && !s.killSwitch() && s.statusCode() != tunnel_status::disconnected) {
        choices.resumedByHost = true;
      }
      tasks.push_back(observeTask(s.setKillSwitch(step.arg == 1)));
      return true;
    case Step::Kind::switchAccount: {
      const bool onFirst = s.subscriptionUrl() == accounts.firstUrl;
      tasks.push_back(
          observeTask(s.activateWithCode(onFirst ? accounts.otherCode : accounts.firstCode)));
      return true;
    }
    default:
      return false;
  }
}

// What the host runs at the quiet point: whether a tunnel of ours carries traffic (or is coming
// up), the engine ("singbox" or "xhttp") and the server of the one that does, and whether a tunnel
// of ours is up only to hold traffic back for the kill switch.
struct HostRun {
  bool running = false;
  bool held = false;
  QString mode;
  QString server;
};

inline bool failureReportedAfter(const std::vector<Json>& records, size_t mark,
                                 const std::string& event) {
  for (size_t i = mark; i < records.size(); ++i) {
    if (records[i]["event"] == event && !records[i]["fields"].contains("error_type")) return true;
  }
  return false;
}

inline bool eventAfter(const std::vector<Json>& records, size_t mark, const std::string& event) {
  for (size_t i = mark; i < records.size(); ++i) {
    if (records[i]["event"] == event) return true;
  }
  return false;
}

// A connect after `mark` failed and the model shows an error: the user sees why the tunnel is not
// up and can answer with another connect. A kill-switch change that the user asked for after
// seeing that failure (at one of `killSwitchAsks`) clears the error when it takes effect.
inline bool connectFailureShown(const std::vector<Json>& records, size_t mark,
                                const std::vector<size_t>& killSwitchAsks,
                                const std::optional<QString>& shown) {
  const bool showsError = shown && !shown->isEmpty();
  std::optional<size_t> failedAt;
  std::optional<size_t> askedAfter;
  for (size_t i = mark; i < records.size(); ++i) {
    const Json& event = records[i]["event"];
    if (event == "connect_failed" && !failedAt) {
      failedAt = i;
      for (const size_t ask : killSwitchAsks) {
        if (ask > i) {
          askedAfter = ask;
          break;
        }
      }
    }
    if (failedAt && showsError) return true;
    if (askedAfter && i >= *askedAfter &&
        (event == "kill_switch_applied" || event == "kill_switch_intent_saved" ||
         event == "kill_switch_setup_required")) {
      return true;
    }
  }
  return false;
}

// The first broken promise at a quiet point, or none. `records` is the whole journal, in order;
// `pushedTo` the account address of every settings push.
inline std::optional<std::string> judge(VpnState& s, const Choices& choices, const HostRun& host,
                                        const std::vector<Json>& records,
                                        const QStringList& pushedTo) {
  std::ostringstream why;
  const auto text = [](const QString& value) { return value.toStdString(); };
  const bool connected = s.isConnected();
  const QString wantedMode = s.bypassMethod() == QLatin1String("xhttp") ? QStringLiteral("xhttp")
                                                                        : QStringLiteral("singbox");
  if (connected) {
    if (!host.running) return std::string("the model shows Connected while no engine runs");
    if (host.mode != wantedMode) {
      why << "the model shows method " << text(s.bypassMethod()) << " while the host runs "
          << text(host.mode);
      return why.str();
    }
    if (host.server != s.selectedServerId()) {
      why << "the model shows server " << text(s.selectedServerId()) << " while the host runs "
          << text(host.server);
      return why.str();
    }
  }
  // The running session's figures are its own: its connect start is known.
  if (connected && !choices.resumedByHost && s.diagnostics()->connectTimeMs() < 0) {
    return std::string(
        "the connected session has no connect start (an older session's end cleared it)");
  }
  if (s.status() == QLatin1String("Disconnected") && host.running) {
    return std::string("the model shows Disconnected while an engine runs");
  }
  if (choices.server && s.selectedServerId() != *choices.server &&
      !failureReportedAfter(records, choices.serverAt, "server_switch_reconnect_failed")) {
    why << "the user chose server " << text(*choices.server) << " but the model shows "
        << text(s.selectedServerId());
    return why.str();
  }
  if (choices.method && s.bypassMethod() != *choices.method &&
      !failureReportedAfter(records, choices.methodAt, "mode_switch_failed")) {
    why << "the user chose method " << text(*choices.method) << " but the model shows "
        << text(s.bypassMethod());
    return why.str();
  }
  if (choices.on == false && (s.statusCode() != tunnel_status::disconnected || !s.manualStop())) {
    return std::string("the user switched off but the tunnel is not off");
  }
  // A kill-switch off that failed leaves the kill switch on, as the model shows with the error.
  const bool killSwitchOffRefused =
      !choices.killSwitchAsks.empty() && s.killSwitch() && s.error() && !s.error()->isEmpty() &&
      eventAfter(records, choices.killSwitchAsks.back(), "kill_switch_change_failed");
  if (choices.on == false && host.held && !choices.holdAfterOff && !killSwitchOffRefused) {
    return std::string("the user switched off but a tunnel of ours holds traffic back");
  }
  if (choices.on == true && !connected &&
      !connectFailureShown(records, choices.onAt, choices.killSwitchAsks, s.error())) {
    why << "the user switched on but the model shows " << text(s.status())
        << " (error: " << text(s.error().value_or(QString())) << ")";
    return why.str();
  }

  // Every session's records are its own: nothing of a session after its end, one connect per
  // session.
  std::map<std::string, int> connects;
  std::set<std::string> finished;
  std::set<std::string> established;
  for (const Json& record : records) {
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
      return "\"connection_interrupted\" written in session " + session + ", which never connected";
    }
    if (event == "connect_requested" && ++connects[session] > 1) {
      return "two connects in session " + session;
    }
  }

  for (const QString& url : pushedTo) {
    if (!choices.editedFor.count(url)) {
      return "a settings push reached " + text(url) + ", where no edit was made";
    }
  }
  return std::nullopt;
}

// Runs a sequence on a fresh world; answers the first broken promise, or none.
using Runner = std::function<std::optional<std::string>(const std::vector<Step>&)>;

// The same broken promise: session ids differ from run to run (they carry the wall-clock time).
inline bool sameFailure(const std::optional<std::string>& failure, const std::string& wanted) {
  static const std::regex sessionId("session [0-9]+-[0-9a-f]+");
  return failure && std::regex_replace(*failure, sessionId, "session #") ==
                        std::regex_replace(wanted, sessionId, "session #");
}

// Drops steps while the sequence still fails the same way, for a short failing sequence. Bounded:
// a shorter sequence is enough to keep as a regression case.
inline std::vector<Step> shrink(std::vector<Step> steps, const std::string& failure,
                                const Runner& run, int budget = 60) {
  bool progress = true;
  while (progress && budget > 0) {
    progress = false;
    for (size_t i = 0; i < steps.size() && budget > 0; ++i, --budget) {
      std::vector<Step> shorter = steps;
      shorter.erase(shorter.begin() + qsizetype(i));
      if (sameFailure(run(shorter), failure)) {
        steps = std::move(shorter);
        progress = true;
        break;
      }
    }
  }
  return steps;
}

// Runs the sequence of `seed`; a failure is reported, and shrunk when `replayVariable` is set
// (shrinking reruns the sequence many times: only for a seed replayed on purpose).
inline void check(quint64 seed, const std::vector<Step>& steps, const Runner& run,
                  const char* replayVariable) {
  const auto failure = run(steps);
  if (!failure) return;
  if (!std::getenv(replayVariable)) {
    ADD_FAILURE() << "seed " << seed << ": " << *failure << "\n"
                  << replayVariable << "=" << seed
                  << " replays it and prints its shortest failing sequence";
    return;
  }
  const std::vector<Step> shortest = shrink(steps, *failure, run);
  const auto shortFailure = run(shortest);
  ADD_FAILURE() << "seed " << seed << ": " << *failure << "\nshortest failing sequence ("
                << shortFailure.value_or("passes when replayed") << "):\n"
                << describe(shortest);
}

// The server a sing-box configuration's selector picks ("select"'s default), or empty.
inline QString selectedServerIn(const QString& configuration) {
  const Json parsed = Json::parse(configuration.toStdString(), nullptr, false);
  if (!parsed.is_object() || !parsed.contains("outbounds") || !parsed["outbounds"].is_array()) {
    return {};
  }
  for (const Json& outbound : parsed["outbounds"]) {
    if (outbound.is_object() && outbound.value("tag", "") == "select") {
      return QString::fromStdString(outbound.value("default", ""));
    }
  }
  return {};
}

// A fresh seed, printed, or the one `replayVariable` names.
inline quint64 freshSeed(const char* replayVariable, const char* label) {
  quint64 seed = std::random_device{}();
  if (const char* replay = std::getenv(replayVariable)) seed = std::strtoull(replay, nullptr, 10);
  std::cout << "[" << label << "] seed " << seed << " (" << replayVariable << "=" << seed
            << " replays it)" << std::endl;
  return seed;
}

// The frame a bench fills in: two accounts on offer, each with three servers on both methods; a
// sequence runs on a fresh world, then the host is healthy and the system settles, and the quiet
// point is judged.
class Bench : public AccountTest {
 protected:
  static constexpr const char* kBackCode = "BACK";
  static constexpr const char* kOtherCode = "OTHER";

  // A new system with empty preferences and journal and a new host, the model initialised.
  virtual void freshWorld() = 0;
  // Plays a host event the bench knows; others change nothing.
  virtual void playHostEvent(const Step& step, Choices& choices) = 0;
  // The host's faults end and the system is left alone until it is quiet.
  virtual void settle() = 0;
  // What the host runs; or what is wrong with it whatever the model shows.
  virtual std::optional<std::string> readHost(HostRun& run) = 0;

  Accounts accountsOnOffer() const {
    return {kSubscriptionUrl, QString::fromLatin1(kBackCode), QString::fromLatin1(kOtherCode)};
  }

  // Both accounts' documents and activations on offer, settings pushes answered.
  void offerBothAccounts() {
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
  }

  // Runs the steps on a fresh world; answers the first broken promise, or none.
  std::optional<std::string> runSequence(const std::vector<Step>& steps) {
    freshWorld();
    Choices choices;
    std::vector<TaskObserver<void>> tasks;
    const auto journalSize = [this] { return records().size(); };
    for (const Step& step : steps) {
      if (!performUserAction(model(), step, choices, tasks, journalSize, accountsOnOffer())) {
        playHostEvent(step, choices);
      }
      scheduler.advance(step.delayMs);
    }
    settle();
    for (const auto& task : tasks) {
      if (!task.isDone()) return "an action never ended";
    }
    HostRun run;
    if (auto wrong = readHost(run)) return wrong;
    return judge(model(), choices, run, records(), accounts->pushedTo);
  }

  // Runs the sequence `seed` draws from `menu`; see check() above.
  void checkSeed(quint64 seed, int length, const std::vector<Offer>& menu,
                 const char* replayVariable) {
    interleaving::check(
        seed, generate(seed, length, menu),
        [this](const std::vector<Step>& steps) { return runSequence(steps); }, replayVariable);
  }

 private:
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
};

}  // namespace kivo::interleaving
