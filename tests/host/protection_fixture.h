#pragma once
// The kill switch under test: a provider guard whose replies the test writes, a controller on the
// fixture's virtual time and shared settings (its log kept in `lines`), saved and running profiles
// straight in the network extension, and a record of how each completion was heard.

#include <QByteArray>
#include <QDir>
#include <QHash>
#include <QStringList>
#include <nlohmann/json.hpp>

#include "host/tunnel_protection.h"
#include "providers/provider_stand_ins.h"
#include "tests/host/tunnels_fixture.h"

namespace kivo::testing {

// What the guard of a running tunnel reports ("state"), or none when it does not answer.
inline std::optional<nlohmann::ordered_json> readGuardState(const VPNManager::Profile& profile,
                                                            ManualScheduler& scheduler) {
  std::optional<nlohmann::ordered_json> state;
  const auto error = profile->connection()->sendProviderMessage(
      R"({"protection_command":"state"})", [&state](std::optional<QByteArray> reply) {
        if (!reply) return;
        auto parsed =
            nlohmann::ordered_json::parse(reply->constBegin(), reply->constEnd(), nullptr, false);
        if (parsed.is_object()) state = std::move(parsed);
      });
  if (error) return std::nullopt;
  scheduler.runUntilIdle();
  return state;
}

// A packet-tunnel provider whose kill-switch guard answers what the test scripted: the reply to a
// "protection_command" by name (JSON text), "{}" for a command without one. It records every
// command it receives.
class ScriptedGuard final : public TunnelProvider {
 public:
  struct State {
    QHash<QString, QByteArray> replies;
    QList<nlohmann::ordered_json> commands;  // in arrival order
    int starts = 0;
    QVariantMap providerConfiguration;  // of the newest start

    QStringList commandNames() const {
      QStringList names;
      for (const auto& command : commands) {
        names << QString::fromStdString(command.value("protection_command", std::string("?")));
      }
      return names;
    }
  };

  static TunnelProviderFactory factory(std::shared_ptr<State> state) {
    return [state](std::shared_ptr<TunnelProviderContext>) {
      return std::make_unique<ScriptedGuard>(state);
    };
  }

  explicit ScriptedGuard(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void startTunnel(const QVariantMap&, const TunnelProviderProtocol& protocol,
                   StartCompletion completion) override {
    ++state_->starts;
    state_->providerConfiguration = protocol.providerConfiguration;
    completion(std::nullopt);
  }
  void stopTunnel(TunnelStopReason, StopCompletion completion) override { completion(); }
  void handleAppMessage(const QByteArray& message, MessageCompletion completion) override {
    const auto command = nlohmann::ordered_json::parse(message.constBegin(), message.constEnd());
    state_->commands.append(command);
    const QString name = QString::fromStdString(command.value("protection_command", std::string()));
    completion(state_->replies.value(name, QByteArrayLiteral("{}")));
  }

 private:
  std::shared_ptr<State> state_;
};

// How a completion was heard: how often, and with what.
struct Heard {
  int calls = 0;
  std::optional<PlatformError> error;
  QVariant value;
  QVariantMap map;
  TunnelProtection::Profile profile;

  bool failedWith(const QString& description) const {
    return error && error->domain == kProtectionErrorDomain && error->code == 1 &&
           error->description == description;
  }
};

inline TunnelProtection::BoolCompletion onBool(const std::shared_ptr<Heard>& heard) {
  return [heard](ProtectionResult<bool> outcome) {
    ++heard->calls;
    if (auto* error = std::get_if<PlatformError>(&outcome)) {
      heard->error = *error;
    } else {
      heard->value = std::get<bool>(outcome);
    }
  };
}

inline TunnelProtection::MessageCompletion onMessage(const std::shared_ptr<Heard>& heard) {
  return [heard](ProtectionResult<QVariantMap> outcome) {
    ++heard->calls;
    if (auto* error = std::get_if<PlatformError>(&outcome)) {
      heard->error = *error;
    } else {
      heard->map = std::get<QVariantMap>(outcome);
    }
  };
}

inline TunnelProtection::SnapshotCompletion onSnapshot(const std::shared_ptr<Heard>& heard) {
  return [heard](QVariantMap snapshot) {
    ++heard->calls;
    heard->map = std::move(snapshot);
  };
}

inline TunnelProtection::WaitCompletion onWait(const std::shared_ptr<Heard>& heard) {
  return [heard](std::optional<PlatformError> error) {
    ++heard->calls;
    heard->error = std::move(error);
  };
}

inline TunnelProtection::HandoffCompletion onHandoff(const std::shared_ptr<Heard>& heard) {
  return [heard](ProtectionResult<TunnelProtection::Profile> outcome) {
    ++heard->calls;
    if (auto* error = std::get_if<PlatformError>(&outcome)) {
      heard->error = *error;
    } else {
      heard->profile = std::get<TunnelProtection::Profile>(outcome);
    }
  };
}

class ProtectionFixture : public TunnelsFixture {
 protected:
  void SetUp() override {
    TunnelsFixture::SetUp();
    providers.registerFactory(kLibbox, ScriptedGuard::factory(guard));
    providers.registerFactory(kXhttp, ScriptedGuard::factory(otherGuard));
    protection = std::make_unique<TunnelProtection>(
        shared, [this](const QString& line) { lines.append(line); }, scheduler);
  }

  void TearDown() override {
    protection.reset();
    TunnelsFixture::TearDown();
  }

  // A saved profile of `bundle`; `killSwitch` writes the armed policy (full tunnel, on-demand).
  VPNManager::Profile savedProfile(const QString& bundle = kLibbox, bool killSwitch = false) {
    auto profile = addProfile(bundle);
    if (killSwitch) {
      TunnelProtection::configure(*profile, true, false);
      profile->save([](std::optional<PlatformError> error) { ASSERT_FALSE(error); });
      scheduler.runUntilIdle();
    }
    return profile;
  }

  // A saved profile whose tunnel is connected.
  VPNManager::Profile runningProfile(const QString& bundle = kLibbox, bool killSwitch = false) {
    auto profile = savedProfile(bundle, killSwitch);
    EXPECT_FALSE(profile->connection()->startTunnel());
    scheduler.advance(100);
    EXPECT_EQ(statusOf(profile), VpnStatus::Connected);
    return profile;
  }

  // The stored form of `profile` as the system now holds it.
  VPNManager::Profile stored(const VPNManager::Profile& profile) {
    for (const auto& candidate : storedProfiles()) {
      if (candidate->profileIdentifier() == profile->profileIdentifier()) return candidate;
    }
    return nullptr;
  }

  static QVariantMap providerConfiguration(const VPNManager::Profile& profile) {
    const auto* protocol = profile ? profile->tunnelProviderProtocol() : nullptr;
    return protocol ? protocol->providerConfiguration : QVariantMap();
  }

  bool flag(const char* key) const { return shared->boolean(QLatin1String(key)); }
  void setFlags(bool requested, bool paused) {
    shared->set(QStringLiteral("protection_requested"), requested);
    shared->set(QStringLiteral("protection_paused"), paused);
  }

  void scriptReplies(ReplyFault fault, qint64 lateMs = 25'000) {
    TunnelScript script;
    script.replyFault = fault;
    script.lateReplyMs = lateMs;
    vpnSystem.setDefaultScript(script);
  }

  std::shared_ptr<ScriptedGuard::State> guard = std::make_shared<ScriptedGuard::State>();
  std::shared_ptr<ScriptedGuard::State> otherGuard = std::make_shared<ScriptedGuard::State>();
  std::unique_ptr<TunnelProtection> protection;
  QStringList lines;  // the controller's log
};

// The kill switch end to end: the plug-in object on the method channel, both engines' real
// provider stand-ins with their guards, and configurations for both in the shared settings.
class ProtectedTunnelsFixture : public TunnelsFixture {
 protected:
  void SetUp() override {
    TunnelsFixture::SetUp();
    const QString container = dir.filePath(QStringLiteral("group"));
    ASSERT_TRUE(QDir().mkpath(container));
    providers::registerProviderStandIns(providers, {shared, container});
    shared->set("singbox_config", R"({"outbounds":[{"type":"direct","tag":"direct"}]})");
    shared->set("xray_config", R"({"outbounds":[{"protocol":"vless","tag":"proxy"}]})");
  }

  QVariantMap protectionState() { return result("getProtectionState").toMap(); }

  // The providers' recent events ("<time> <mode>: <event>"), without the time.
  QStringList recentEvents() const {
    QStringList events;
    for (const QString& line : shared->string("ne_recent_events").value_or(QString()).split('\n')) {
      events << line.section(' ', 1);
    }
    return events;
  }

  static bool isUp(VpnStatus status) {
    return status == VpnStatus::Connected || status == VpnStatus::Reasserting;
  }

  // The application's own profiles as the system holds them.
  VPNManager::Profiles ownProfiles() {
    VPNManager::Profiles own;
    for (const auto& profile : storedProfiles()) {
      const auto* protocol = profile->tunnelProviderProtocol();
      if (protocol && (protocol->providerBundleIdentifier == kLibbox ||
                       protocol->providerBundleIdentifier == kXhttp)) {
        own.append(profile);
      }
    }
    return own;
  }

  // What the guard of a running tunnel reports ("state"), or none when it does not answer.
  std::optional<nlohmann::ordered_json> guardState(const VPNManager::Profile& profile) {
    return readGuardState(profile, scheduler);
  }

  // The kill switch's promise after any path: with "protection_requested" true and no manual
  // stop, exactly one of the application's profiles has its tunnel up, running or held blocking,
  // and it is the profile the host reports on. When the shared settings say it is held, its guard
  // blocks everything, and a guard that holds the tunnel is reported held (so the host never calls
  // a blocked tunnel "Started"). No other own profile may bring its tunnel up on demand beside it.
  // Call it once the path has settled (provider faults cleared).
  ::testing::AssertionResult protectionHolds() {
    if (!shared->boolean("protection_requested")) {
      return ::testing::AssertionFailure() << "\"protection_requested\" is not true";
    }
    if (shared->boolean("manual_stop")) {
      return ::testing::AssertionFailure() << "a manual stop is recorded";
    }
    VPNManager::Profiles up;
    QStringList seen;
    const VPNManager::Profiles own = ownProfiles();
    for (const auto& profile : own) {
      const QString bundle = profile->tunnelProviderProtocol()->providerBundleIdentifier;
      seen << QStringLiteral("%1: status %2, on-demand %3")
                  .arg(bundle.section('.', -1))
                  .arg(int(statusOf(profile)))
                  .arg(profile->isOnDemandEnabled() ? "on" : "off");
      if (isUp(statusOf(profile))) up.append(profile);
    }
    const std::string profiles = seen.join("; ").toStdString();
    if (up.size() != 1) {
      return ::testing::AssertionFailure()
             << up.size() << " own tunnels are up, not exactly one (" << profiles << ")";
    }
    const auto holder = up.front();
    for (const auto& profile : own) {
      if (profile->profileIdentifier() != holder->profileIdentifier() &&
          profile->isOnDemandEnabled()) {
        return ::testing::AssertionFailure()
               << "another profile would come back on demand (" << profiles << ")";
      }
    }
    const auto& current = manager->currentProfile();
    if (!current || current->profileIdentifier() != holder->profileIdentifier()) {
      return ::testing::AssertionFailure()
             << "the host reports on another profile than the one up (" << profiles << ")";
    }
    const auto guard = guardState(holder);
    if (!guard)
      return ::testing::AssertionFailure() << "the guard of the tunnel up does not answer";
    const bool held = shared->boolean("protection_paused");
    if (held && guard->value("blocked", false) != true) {
      return ::testing::AssertionFailure()
             << "the tunnel counts as held but its guard forwards: " << guard->dump();
    }
    if (guard->value("paused", false) == true && !held) {
      return ::testing::AssertionFailure()
             << "the guard holds the tunnel but the host does not count it held: " << guard->dump();
    }
    return ::testing::AssertionSuccess();
  }
};

// A guard that enforces and forwards.
inline const QByteArray kEnforcing =
    R"({"enabled":true,"enforced":true,"blocked":false,"bypass_blocked":false,"message":""})";

}  // namespace kivo::testing
