// The two packet-tunnel provider stand-ins, run by the real network-extension stand-in on virtual
// time: what they record on start, their answers to "ping" and to the protection commands (keys
// and JSON types exactly as the host reads them), blocking without a configuration, failed starts
// and malformed messages.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <functional>
#include <nlohmann/json.hpp>
#include <vector>

#include "engine/async/scheduler.h"
#include "platform/defaults/user_defaults.h"
#include "platform/netext/vpn_system.h"
#include "providers/provider_ids.h"
#include "providers/provider_stand_ins.h"

namespace kivo::providers {
namespace {

using Json = nlohmann::ordered_json;

// Both configurations carry a credential that must never reach a log, an event or an error.
const QString kSecret = QStringLiteral("secret-uuid-5f1c");
// A sing-box style document: each outbound has a "type" and a "tag", and the first carries the
// credential in "uuid", which lets the tests check that a valid start never writes the credential
// out.
const QString kSingboxConfig = QStringLiteral(
    R"({"outbounds":[{"type":"vless","tag":"nl","uuid":"secret-uuid-5f1c"},{"type":"direct","tag":"direct"}]})");
// An xray style document: outbounds are named by "tag" and typed by "protocol", with the
// credential under settings.id; its only tags are "xhttp-nl-out" and "direct", which the
// unknown-selected-outbound case relies on.
const QString kXrayConfig = QStringLiteral(
    R"({"outbounds":[{"tag":"xhttp-nl-out","protocol":"vless","settings":{"id":"secret-uuid-5f1c"}},)"
    R"({"tag":"direct","protocol":"freedom"}]})");

// One row per provider mode: the bundle id the system routes a start to, the folder under the
// container where that provider keeps its debug log and last_error.txt, the defaults key for its
// last error, and a configuration it accepts.
struct ModeCase {
  const char* mode;
  QString bundleId;
  QString folder;
  QString lastErrorKey;
  QString config;
};
// gtest finds this overload by argument lookup in the same namespace, so failure output shows the
// mode name instead of the struct's raw bytes.
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.mode; }

const ModeCase kSingbox{"singbox", kSingboxBundleId, QStringLiteral("sing-box"),
                        QStringLiteral("singbox_last_error"), kSingboxConfig};
const ModeCase kXhttp{"xhttp", kXhttpBundleId, QStringLiteral("xray"),
                      QStringLiteral("xray_last_error"), kXrayConfig};

// Masks st_mode to 07777 (permission bits plus setuid, setgid and sticky), so 0600 only matches
// when no special bit is set; a missing path gives -1, which fails any comparison with a real
// mode.
int permissions(const QString& path) {
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) return -1;
  return int(st.st_mode & 07777);
}

// An unreadable or missing file reads as an empty string, so a comparison against expected text
// fails instead of throwing.
QString readText(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// configJson is left out of the map when absent, which the provider sees differently from an empty
// string: the "empty configuration" case passes "{}" while the "no configuration" case passes
// nothing.
QVariantMap providerConfiguration(const ModeCase& mode, std::optional<QString> configJson,
                                  bool protection, bool paused = false) {
  QVariantMap map{{QStringLiteral("mode"), QString::fromLatin1(mode.mode)},
                  {QStringLiteral("protectionEnabled"), protection},
                  {QStringLiteral("protectionPaused"), paused}};
  if (configJson) map.insert(QStringLiteral("configJson"), *configJson);
  return map;
}

// The in-place resume: the whole provider configuration plus the command.
Json resumeCommand(const ModeCase& mode, std::optional<QString> configJson, bool protection,
                   bool paused) {
  // Carries the same keys as providerConfiguration, and the command goes in last; ordered_json
  // keeps that insertion order in the dumped text.
  Json request{
      {"mode", mode.mode}, {"protectionEnabled", protection}, {"protectionPaused", paused}};
  if (configJson) request["configJson"] = configJson->toStdString();
  request["protection_command"] = "resume";
  return request;
}

// Each test gets a fresh temporary container, a defaults file inside it and a registry holding
// both providers, so nothing a provider records can leak from one test to the next.
class ProvidersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    // The canonical path has no symbolic links, so the container prefix built here can be compared
    // as plain text with the working directory the provider records.
    container = QFileInfo(dir.path()).canonicalFilePath() + QStringLiteral("/group");
    ASSERT_TRUE(QDir().mkpath(container));
    // The providers receive this same UserDefaults object through registerProviderStandIns, so
    // shared() reads exactly what they wrote.
    defaults = std::make_shared<UserDefaults>(container + QStringLiteral("/prefs/group.json"));
    registerProviderStandIns(registry, {defaults, container});
  }

  std::shared_ptr<TunnelProviderManager> savedProfile(const QString& bundleId,
                                                      const QVariantMap& configuration) {
    VpnConfiguration profile;
    profile.localizedDescription = QStringLiteral("Kivo B2B");
    profile.enabled = true;
    TunnelProviderProtocol protocol;
    protocol.providerBundleIdentifier = bundleId;
    protocol.serverAddress = QStringLiteral("Kivo B2B");
    protocol.providerConfiguration = configuration;
    // The profile's includeAllNetworks follows the same protectionEnabled value the provider will
    // read, keeping profile and provider configuration consistent.
    protocol.includeAllNetworks = configuration.value(QStringLiteral("protectionEnabled")).toBool();
    protocol.excludeLocalNetworks = true;
    profile.protocol = protocol;
    auto manager = system.createManager();
    manager->setConfiguration(profile);
    // save completes on the scheduler, so runUntilIdle is needed before the manager is handed
    // back; without it the start below would use an unsaved profile.
    manager->save([](std::optional<PlatformError> error) { EXPECT_FALSE(error); });
    scheduler.runUntilIdle();
    return manager;
  }

  // startTunnel only accepts the request and returns an error when it is refused; the provider's
  // start then runs on virtual time, which the advance moves forward so the status has settled by
  // the time this returns.
  std::shared_ptr<TunnelProviderManager> start(const QString& bundleId,
                                               const QVariantMap& configuration) {
    auto manager = savedProfile(bundleId, configuration);
    EXPECT_FALSE(manager->connection()->startTunnel());
    scheduler.advance(1000);
    return manager;
  }

  // The nested optional separates "handler never called" (outer empty, flagged by the EXPECT_TRUE)
  // from "called with no reply" (inner empty); both come back as nullopt.
  std::optional<QByteArray> send(const std::shared_ptr<TunnelProviderManager>& manager,
                                 const QByteArray& message) {
    std::optional<std::optional<QByteArray>> answer;
    EXPECT_FALSE(manager->connection()->sendProviderMessage(
        message, [&](std::optional<QByteArray> reply) { answer = std::move(reply); }));
    scheduler.runUntilIdle();
    EXPECT_TRUE(answer) << "no reply handler call";
    return answer ? *answer : std::nullopt;
  }

  // Parsing with exceptions off turns an unparsable reply into a discarded value, and a missing
  // reply gives a null Json; either one fails the callers' field checks instead of throwing.
  Json command(const std::shared_ptr<TunnelProviderManager>& manager, const Json& request) {
    const std::optional<QByteArray> reply =
        send(manager, QByteArray::fromStdString(request.dump()));
    if (!reply) return Json();
    return Json::parse(reply->constBegin(), reply->constEnd(), nullptr, false);
  }

  // An absent key reads as an empty string, so "not recorded" and "recorded as empty" look the
  // same here; use defaults->contains where the difference matters.
  QString shared(const QString& key) const { return defaults->string(key).value_or(QString()); }

  // Members are built in declaration order: system takes references to scheduler and registry and
  // a path from dir, so all three must stay declared above it.
  ManualScheduler scheduler;
  TunnelProviderRegistry registry;
  QTemporaryDir dir;
  VpnSystem system{scheduler, registry, dir.path() + QStringLiteral("/system")};
  QString container;
  std::shared_ptr<UserDefaults> defaults;
};

class ProviderModeTest : public ProvidersTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ProviderModeTest, StartsWithAValidConfigurationAndRecordsItself) {
  const ModeCase& mode = GetParam();
  // Protection is off and not paused, so after the start the guard reports it is neither enabled
  // nor blocking.
  auto manager = start(mode.bundleId, providerConfiguration(mode, mode.config, false));
  ASSERT_EQ(manager->connection()->status(), VpnStatus::Connected);

  const QString workingDirectory = container + QLatin1Char('/') + mode.folder;
  EXPECT_EQ(shared(QStringLiteral("resolved_mode")), QLatin1String(mode.mode));
  EXPECT_EQ(shared(QStringLiteral("ne_working_directory")), workingDirectory);
  // The working directory must be private to the owner (0700), and the debug log inside it owner
  // read-write only (0600).
  EXPECT_EQ(permissions(workingDirectory), 0700);
  EXPECT_TRUE(shared(QStringLiteral("ne_recent_events"))
                  .contains(QStringLiteral("%1: started").arg(QLatin1String(mode.mode))));
  const QString log = workingDirectory + QStringLiteral("/debug_log.txt");
  EXPECT_EQ(permissions(log), 0600);
  EXPECT_FALSE(readText(log).isEmpty());
  // The log has content yet contains no credential from the configuration.
  EXPECT_FALSE(readText(log).contains(kSecret));
  // A successful start leaves no last-error key at all, not even an empty one.
  EXPECT_FALSE(defaults->contains(mode.lastErrorKey));

  // "ping" gets a plain-text reply that names the mode, not a JSON object.
  EXPECT_EQ(send(manager, "ping"), QByteArray("pong ") + mode.mode);
  const Json state = command(manager, {{"protection_command", "state"}});
  EXPECT_EQ(state["enabled"], false);
  EXPECT_EQ(state["blocked"], false);
}

TEST_P(ProviderModeTest, ComesUpBlockingWithoutConfigurationWhenProtectionIsOn) {
  const ModeCase& mode = GetParam();
  // No configuration, protection on and paused: the provider must still reach Connected, but hold
  // all traffic.
  auto manager = start(mode.bundleId, providerConfiguration(mode, std::nullopt, true, true));
  ASSERT_EQ(manager->connection()->status(), VpnStatus::Connected);
  EXPECT_EQ(shared(QStringLiteral("resolved_mode")), QLatin1String(mode.mode));
  // Blocking on purpose is no failure.
  EXPECT_FALSE(defaults->contains(mode.lastErrorKey));

  Json state = command(manager, {{"protection_command", "state"}});
  EXPECT_EQ(state["enabled"], true);
  EXPECT_EQ(state["enforced"], true);
  EXPECT_EQ(state["blocked"], true);
  EXPECT_EQ(state["bypass_blocked"], true);

  // Resumed in place with a configuration, it forwards with no message (the host's success).
  state = command(manager, resumeCommand(mode, mode.config, true, false));
  EXPECT_EQ(state["enforced"], true);
  EXPECT_EQ(state["blocked"], false);
  EXPECT_EQ(state["message"], "");
}

// The name generator turns each ModeCase into its mode string, so the instances are named singbox
// and xhttp.
INSTANTIATE_TEST_SUITE_P(Modes, ProviderModeTest, ::testing::Values(kSingbox, kXhttp),
                         [](const auto& info) { return std::string(info.param.mode); });

// How the kill-switch controller reads the replies.
bool reportsEverythingBlocked(const Json& reply) {
  // "enforced" must be the JSON boolean true; a number such as 1 is not equal to it. A boolean
  // "bypass_blocked" then decides on its own; for example,
  // {"enforced":true,"bypass_blocked":false,"blocked":true} is false. Only when that key is
  // missing or not a boolean does "blocked" decide.
  if (reply.value("enforced", Json()) != true) return false;
  if (reply.contains("bypass_blocked") && reply["bypass_blocked"].is_boolean()) {
    return reply["bypass_blocked"].get<bool>();
  }
  return reply.contains("blocked") && reply["blocked"].is_boolean() && reply["blocked"].get<bool>();
}

// A resume counts as confirmed when "enforced" is true and "message" is absent, not a string, or
// empty; {"enforced":true,"message":"no outbounds"} is therefore not confirmed.
bool resumeConfirmed(const Json& reply) {
  const Json message = reply.value("message", Json());
  return reply.value("enforced", Json()) == true &&
         (!message.is_string() || message.get<std::string>().empty());
}

enum class Type { Boolean, Integer, Text };

// Every key the host passes on to the library, with the JSON type it must have.
const std::vector<std::pair<const char*, Type>> kStateKeys{
    {"enabled", Type::Boolean},
    {"enforced", Type::Boolean},
    {"blocked", Type::Boolean},
    {"bypass_blocked", Type::Boolean},
    {"message", Type::Text},
    {"requested", Type::Boolean},
    {"requiresAction", Type::Boolean},
    {"paused", Type::Boolean},
    {"reason", Type::Text},
    {"generation", Type::Integer},
    {"failure_phase", Type::Text},
    {"failure_kind", Type::Text},
    {"relay_reachable", Type::Boolean},
    {"unhealthy_since_ms", Type::Integer},
};

// ASSERT_TRUE inside this helper returns only from the helper, so after a missing key the calling
// test keeps running. is_number_integer accepts both signed and unsigned numbers but rejects
// floats.
void expectKeyTypes(const Json& reply) {
  for (const auto& [key, type] : kStateKeys) {
    ASSERT_TRUE(reply.contains(key)) << key;
    switch (type) {
      case Type::Boolean:
        EXPECT_TRUE(reply[key].is_boolean()) << key;
        break;
      case Type::Integer:
        EXPECT_TRUE(reply[key].is_number_integer()) << key;
        break;
      case Type::Text:
        EXPECT_TRUE(reply[key].is_string()) << key;
        break;
    }
  }
}

TEST_F(ProvidersTest, GuardAnswersEachCommandWithTheKeysAndTypesTheHostReads) {
  // Setting this before the start is what makes the first state reply show "requested" as true.
  defaults->set(QStringLiteral("protection_requested"), true);
  auto manager = start(kSingboxBundleId, providerConfiguration(kSingbox, kSingboxConfig, true));
  ASSERT_EQ(manager->connection()->status(), VpnStatus::Connected);

  // Steps run in order against the same tunnel, so each expectation depends on the state the steps
  // before it left behind.
  struct Step {
    const char* name;
    Json request;
    Json expected;  // these keys with these values (and types)
    bool changes;   // the generation moves on
  };
  // The policy requests carry "enabled" as a JSON boolean; the malformed-message test shows that a
  // string or a number there is refused.
  const Json policyOff{{"protection_command", "policy"}, {"enabled", false}};
  const Json policyOn{{"protection_command", "policy"}, {"enabled", true}};
  const std::vector<Step> steps{
      {"state while forwarding",
       {{"protection_command", "state"}},
       {{"enabled", true},
        {"enforced", true},
        {"blocked", false},
        {"bypass_blocked", false},
        {"paused", false},
        {"requested", true},
        {"requiresAction", false},
        {"message", ""},
        {"reason", "healthy"}},
       false},
      {"pause",
       {{"protection_command", "pause"}},
       {{"enforced", true}, {"blocked", true}, {"bypass_blocked", true}, {"paused", true}},
       true},
      {"pause again", {{"protection_command", "pause"}}, {{"blocked", true}}, false},
      {"state while paused", {{"protection_command", "state"}}, {{"reason", "paused"}}, false},
      {"resume with a configuration",
       resumeCommand(kSingbox, kSingboxConfig, true, false),
       {{"enforced", true}, {"blocked", false}, {"paused", false}, {"message", ""}},
       true},
      {"policy off", policyOff, {{"enabled", false}, {"interfaceBlocked", false}}, true},
      {"policy on", policyOn, {{"enabled", true}, {"enforced", true}, {"blocked", false}}, true},
      {"resume without a configuration",
       resumeCommand(kSingbox, std::nullopt, true, false),
       {{"enforced", true}, {"blocked", true}, {"reason", "engine_stopped"}},
       true},
      {"policy off without an engine",
       policyOff,
       {{"enabled", false}, {"blocked", false}, {"interfaceBlocked", true}},
       true},
  };

  // -1 marks "no earlier reply yet", so the first step is not compared with anything.
  qint64 generation = -1;
  bool wasBlocked = false;
  qint64 blockedSince = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Advancing before each step gives every reply a distinct now(); this is what lets the check
    // below tell a block time that stays put from one that was set again.
    scheduler.advance(1000);
    const Json reply = command(manager, step.request);
    ASSERT_TRUE(reply.is_object());
    expectKeyTypes(reply);
    for (const auto& [key, value] : step.expected.items()) {
      ASSERT_TRUE(reply.contains(key)) << key;
      EXPECT_EQ(reply[key], value) << key;
      // Comparing types as well catches, for example, a Boolean sent as 0 or as "false", which
      // would otherwise compare differently but less clearly.
      EXPECT_EQ(reply[key].type(), value.type()) << key;
    }
    const qint64 next = reply["generation"].get<qint64>();
    if (generation >= 0) {
      // Steps marked as changes must raise the generation; all other steps must leave it
      // unchanged, for example a second pause while already paused.
      if (step.changes) {
        EXPECT_GT(next, generation);
      } else {
        EXPECT_EQ(next, generation);
      }
    }
    generation = next;
    // The time the guard started holding traffic back stays put while it keeps holding.
    const bool blocked = reply["blocked"].get<bool>();
    // blockedSince is taken only when blocking starts. Traced through: pause sets it to that
    // step's now(); "pause again" and "state while paused" must report the same value; the resume
    // unblocks, so the reply shows 0; "resume without a configuration" blocks again at a later
    // now(); the final policy-off step is unblocked, so 0.
    if (blocked && !wasBlocked) blockedSince = scheduler.now();
    EXPECT_EQ(reply["unhealthy_since_ms"].get<qint64>(), blocked ? blockedSince : 0);
    wasBlocked = blocked;
  }
}

TEST_F(ProvidersTest, HostReadingsOfPauseAndResumeReplies) {
  auto manager = start(kXhttpBundleId, providerConfiguration(kXhttp, kXrayConfig, true));
  // A pause with the guard on must read as everything blocked, and the resume that follows with a
  // valid configuration as confirmed.
  EXPECT_TRUE(reportsEverythingBlocked(command(manager, {{"protection_command", "pause"}})));
  EXPECT_TRUE(resumeConfirmed(command(manager, resumeCommand(kXhttp, kXrayConfig, true, false))));
  // A resume whose configuration cannot run keeps holding traffic and says why.
  const Json held =
      command(manager, resumeCommand(kXhttp, QStringLiteral("{\"log\":{}}"), true, false));
  EXPECT_FALSE(resumeConfirmed(held));
  EXPECT_EQ(held["blocked"], true);
  EXPECT_TRUE(shared(QStringLiteral("xray_last_error")).contains(QStringLiteral("no outbounds")));
  // With the guard off nothing is enforced, so a pause cannot claim a block.
  command(manager, {{"protection_command", "policy"}, {"enabled", false}});
  // After policy off, "enforced" is not true, so reportsEverythingBlocked is false whatever
  // "blocked" says.
  EXPECT_FALSE(reportsEverythingBlocked(command(manager, {{"protection_command", "pause"}})));
}

TEST_F(ProvidersTest, FailedStartWritesItsLastErrorBeforeTheStatusMoves) {
  QVariantMap textFlag = providerConfiguration(kSingbox, std::nullopt, false);
  // insert overwrites the Boolean flag with the text "true"; the provider does not take it as
  // protection on, so with no configuration it fails the same way as the plain no-configuration
  // case.
  textFlag.insert(QStringLiteral("protectionEnabled"), QStringLiteral("true"));
  QVariantMap unknownTag = providerConfiguration(kXhttp, kXrayConfig, false);
  // This tag is not among those in kXrayConfig, so the otherwise valid configuration fails on the
  // outbound selection.
  unknownTag.insert(QStringLiteral("xraySelectedOutboundTag"), QStringLiteral("de-out"));
  struct Case {
    const char* name;
    ModeCase mode;
    QVariantMap configuration;
    QString error;  // a part of the last error
  };
  const std::vector<Case> cases{
      {"no configuration", kSingbox, providerConfiguration(kSingbox, std::nullopt, false),
       QStringLiteral("sing-box: no configuration was provided.")},
      {"empty configuration", kXhttp, providerConfiguration(kXhttp, QStringLiteral("{}"), false),
       QStringLiteral("xray: no configuration was provided.")},
      {"protection as text is no Boolean", kSingbox, textFlag,
       QStringLiteral("no configuration was provided")},
      {"broken JSON", kSingbox,
       providerConfiguration(kSingbox,
                             QStringLiteral(R"({"outbounds":[{"uuid":"secret-uuid-5f1c")"), false),
       QStringLiteral("sing-box: the configuration is not valid JSON")},
      {"not an object", kSingbox, providerConfiguration(kSingbox, QStringLiteral("[1,2]"), false),
       QStringLiteral("not a JSON object")},
      {"xray without outbounds", kXhttp,
       providerConfiguration(kXhttp, QStringLiteral(R"({"log":{"loglevel":"warning"}})"), false),
       QStringLiteral("xray: the configuration has no outbounds.")},
      {"unknown selected outbound", kXhttp, unknownTag,
       QStringLiteral("selected outbound \"de-out\"")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both the key and the file are cleared, so what is read at Disconnecting can only come from
    // this case's start.
    defaults->remove(c.mode.lastErrorKey);
    const QString errorFile = container + QLatin1Char('/') + c.mode.folder + "/last_error.txt";
    QFile::remove(errorFile);

    auto manager = savedProfile(c.mode.bundleId, c.configuration);
    std::optional<QString> atDisconnecting;
    std::optional<QString> fileAtDisconnecting;
    // The observer copies the last error at the first Disconnecting status; this proves the
    // provider wrote it, to both defaults and the file, before the status started to move.
    system.addStatusObserver(manager->connection(), [&](const auto& connection) {
      if (connection->status() == VpnStatus::Disconnecting && !atDisconnecting) {
        atDisconnecting = shared(c.mode.lastErrorKey);
        fileAtDisconnecting = readText(errorFile);
      }
    });
    // The request itself is accepted; the failure only arrives once the provider runs on the
    // advanced clock.
    ASSERT_FALSE(manager->connection()->startTunnel());
    scheduler.advance(1000);

    EXPECT_EQ(manager->connection()->status(), VpnStatus::Disconnected);
    ASSERT_TRUE(atDisconnecting) << "never disconnecting";
    EXPECT_TRUE(atDisconnecting->contains(c.error)) << atDisconnecting->toStdString();
    EXPECT_EQ(fileAtDisconnecting, atDisconnecting);
    EXPECT_EQ(permissions(errorFile), 0600);
    ASSERT_TRUE(manager->connection()->lastDisconnectError());
    // The error the connection reports must be the same text the provider recorded, with no
    // credential in it, even for the broken JSON case that contains one.
    EXPECT_EQ(manager->connection()->lastDisconnectError()->description, *atDisconnecting);
    EXPECT_FALSE(atDisconnecting->contains(kSecret));
  }
  // After all the failures, the shared event list and both providers' debug logs must still be
  // free of the credential.
  EXPECT_FALSE(shared(QStringLiteral("ne_recent_events")).contains(kSecret));
  for (const ModeCase& mode : {kSingbox, kXhttp}) {
    EXPECT_FALSE(
        readText(container + QLatin1Char('/') + mode.folder + "/debug_log.txt").contains(kSecret));
  }
}

TEST_F(ProvidersTest, ScriptedFaultsAreRecordedAsTheProvidersLastError) {
  const PlatformError failure{QStringLiteral("NEVPNErrorDomain"), 3,
                              QStringLiteral("The engine stopped in a test.")};
  for (const ModeCase& mode : {kSingbox, kXhttp}) {
    // Each mode is tried with a fault before connecting and a fault after it; in both, the
    // system's failure description must be recorded verbatim as that provider's last error.
    for (const TunnelFault fault : {TunnelFault::FailsToStart, TunnelFault::DropsAfterConnecting}) {
      SCOPED_TRACE(std::string(mode.mode) +
                   (fault == TunnelFault::FailsToStart ? " fails" : " drops"));
      defaults->remove(mode.lastErrorKey);
      TunnelScript script;
      script.fault = fault;
      script.failure = failure;
      // The script makes the system inject this fault for starts of this bundle; it stays set, and
      // the next iteration replaces it.
      system.setScriptForBundle(mode.bundleId, script);
      auto manager = start(mode.bundleId, providerConfiguration(mode, mode.config, false));
      // An extra second of virtual time lets a drop that happens after connecting take place
      // before the status is checked.
      scheduler.advance(1000);
      EXPECT_EQ(manager->connection()->status(), VpnStatus::Disconnected);
      EXPECT_EQ(shared(mode.lastErrorKey), failure.description);
      EXPECT_EQ(readText(container + QLatin1Char('/') + mode.folder + "/last_error.txt"),
                failure.description);
    }
  }
}

TEST_F(ProvidersTest, MalformedMessagesGetAnErrorReplyAndChangeNothing) {
  auto manager = start(kSingboxBundleId, providerConfiguration(kSingbox, kSingboxConfig, true));
  const Json before = command(manager, {{"protection_command", "state"}});
  // Each message fails in a different way: empty or not JSON, a ping in the wrong form, JSON that
  // is not an object, an object with no command or with a command that is not a string or not
  // known, or a policy whose "enabled" is missing or is not a Boolean.
  const std::vector<QByteArray> messages{
      "",
      "pong",
      "PING",
      "not json",
      "\xff\xfe{",
      "[1,2]",
      "\"state\"",
      "{}",
      R"({"protection_command":5})",
      R"({"protection_command":"bogus"})",
      R"({"protection_command":"policy"})",
      R"({"protection_command":"policy","enabled":"false"})",
      R"({"protection_command":"policy","enabled":0})",
  };
  for (const QByteArray& message : messages) {
    SCOPED_TRACE(message.toStdString());
    const std::optional<QByteArray> reply = send(manager, message);
    ASSERT_TRUE(reply);
    const Json parsed = Json::parse(reply->constBegin(), reply->constEnd(), nullptr, false);
    ASSERT_TRUE(parsed.is_object());
    ASSERT_TRUE(parsed.contains("error"));
    EXPECT_TRUE(parsed["error"].is_string());
  }
  // The whole state reply, generation included, must match the one from before, so no malformed
  // message may have moved anything.
  EXPECT_EQ(command(manager, {{"protection_command", "state"}}), before);
  EXPECT_EQ(manager->connection()->status(), VpnStatus::Connected);
}

TEST_F(ProvidersTest, LogAndRecentEventsStayBounded) {
  ProviderEnvironment environment{defaults, container};
  // The limits are set small so that twenty commands and a stop are enough to overflow both the
  // event list and the log.
  environment.recentEventsLimit = 3;
  environment.debugLogLimitBytes = 400;
  registerProviderStandIns(registry, environment);
  auto manager = start(kXhttpBundleId, providerConfiguration(kXhttp, kXrayConfig, true));
  // Each pause/resume pair adds events and log lines well beyond three events and 400 bytes.
  for (int i = 0; i < 10; ++i) {
    command(manager, {{"protection_command", "pause"}});
    command(manager, resumeCommand(kXhttp, kXrayConfig, true, false));
  }
  manager->connection()->stopTunnel();
  scheduler.advance(1000);

  const QStringList events = shared(QStringLiteral("ne_recent_events")).split(QLatin1Char('\n'));
  // Only the newest three events are kept, one per line, and the stop is the last of them.
  ASSERT_EQ(events.size(), 3);
  EXPECT_TRUE(events.last().endsWith(QStringLiteral("xhttp: stopped (user)")));
  const QString folder = container + QStringLiteral("/xray/");
  EXPECT_LE(QFileInfo(folder + "debug_log.txt").size(), 400);
  // The overflowed log rolls into debug_log.1.txt, which keeps content and the owner-only mode,
  // while the current log stays within the limit.
  EXPECT_GT(QFileInfo(folder + "debug_log.1.txt").size(), 0);
  EXPECT_EQ(permissions(folder + "debug_log.1.txt"), 0600);
}

// In the program the check of the engine configuration (a parse of the whole document) runs on a
// worker: the start is answered once it is done, what it found is recorded on the main loop as
// before, and a tunnel stopped meanwhile does not hear of it.
TEST_F(ProvidersTest, TheConfigurationIsCheckedOffTheMainLoop) {
  std::vector<std::function<void()>> held;
  ProviderEnvironment environment{defaults, container};
  // Instead of running the check, the provider's work is held here, so the test decides when the
  // worker finishes.
  environment.runEngineCheck = [&held](std::function<void()> work) {
    held.push_back(std::move(work));
  };
  registerProviderStandIns(registry, environment);
  const auto events = [this] { return shared(QStringLiteral("ne_recent_events")); };
  struct Case {
    const char* name;
    ModeCase mode;
    QString config;
    VpnStatus after;
    QString lastError;  // a part of it; empty: none
  };
  const std::vector<Case> cases{
      {"valid sing-box", kSingbox, kSingboxConfig, VpnStatus::Connected, {}},
      {"valid xray", kXhttp, kXrayConfig, VpnStatus::Connected, {}},
      {"broken JSON", kSingbox, QStringLiteral(R"({"outbounds":[)"), VpnStatus::Disconnected,
       QStringLiteral("sing-box: the configuration is not valid JSON")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    defaults->remove(QStringLiteral("ne_recent_events"));
    auto manager = savedProfile(c.mode.bundleId, providerConfiguration(c.mode, c.config, false));
    ASSERT_FALSE(manager->connection()->startTunnel());
    scheduler.advance(1000);
    // Each start queues exactly one check; until it runs, the tunnel stays Connecting and no
    // "started" event is written.
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(manager->connection()->status(), VpnStatus::Connecting);
    EXPECT_FALSE(events().contains(QStringLiteral("started")));

    held.front()();  // as the worker would
    // Clearing after the run keeps the next case's size check counting only its own pending check.
    held.clear();
    scheduler.advance(1000);
    EXPECT_EQ(manager->connection()->status(), c.after);
    // An empty lastError is found in any string, so for the valid cases this line always holds;
    // only the broken-JSON case really checks the recorded text.
    EXPECT_EQ(shared(c.mode.lastErrorKey).contains(c.lastError), true);
    EXPECT_EQ(events().contains(QStringLiteral("started")), c.after == VpnStatus::Connected);
    manager->connection()->stopTunnel();
    scheduler.advance(1000);
    // Stopping and clearing the last error gives the next case a clean start.
    defaults->remove(c.mode.lastErrorKey);
  }

  // Stopped before the check ends: the provider is let go, and the late check changes nothing.
  auto manager = savedProfile(kSingboxBundleId, providerConfiguration(kSingbox, kSingboxConfig,
                                                                      /*protection=*/true));
  ASSERT_FALSE(manager->connection()->startTunnel());
  scheduler.advance(1000);
  ASSERT_EQ(held.size(), 1u);
  // The stop comes while the check is still held, so the check finishes after the provider has
  // been let go.
  manager->connection()->stopTunnel();
  scheduler.advance(1000);
  ASSERT_EQ(manager->connection()->status(), VpnStatus::Disconnected);
  const QString before = events();
  // Running the late work must change neither the status nor the event list captured just before
  // it.
  held.front()();
  scheduler.advance(1000);
  EXPECT_EQ(manager->connection()->status(), VpnStatus::Disconnected);
  EXPECT_EQ(events(), before);
  EXPECT_FALSE(events().contains(QStringLiteral("started")));
}

}  // namespace
}  // namespace kivo::providers
