#pragma once
// The common part of the two packet-tunnel provider stand-ins: the working directory and its
// files, the shared keys they write, the kill-switch guard and the provider messages. A subclass
// adds only what its engine needs from the configuration. The tunnels carry no traffic.
//
// The network-extension runtime calls every entry point on the main loop (the context's
// scheduler), and the provider keeps all its state there. The one piece of work that may leave
// the main loop is the check of the engine configuration at a start (a parse of the whole
// document, megabytes for a large catalog): the environment says where it runs, and the start is
// answered once it is done. Every other call is answered before it returns.

#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "platform/defaults/user_defaults.h"
#include "platform/netext/tunnel_provider.h"
#include "providers/protection_guard.h"
#include "providers/provider_settings.h"

namespace kivo::providers {

// Shared-settings keys the providers read and write.
inline const QString kResolvedModeKey = QStringLiteral("resolved_mode");
inline const QString kWorkingDirectoryKey = QStringLiteral("ne_working_directory");
inline const QString kRecentEventsKey = QStringLiteral("ne_recent_events");
inline const QString kSingboxLastErrorKey = QStringLiteral("singbox_last_error");
inline const QString kXrayLastErrorKey = QStringLiteral("xray_last_error");
inline const QString kProtectionRequestedKey = QStringLiteral("protection_requested");
inline const QString kXrayServerIdKey = QStringLiteral("xray_server_id");

// File names in the working directory.
inline const QString kLastErrorFile = QStringLiteral("last_error.txt");
inline const QString kDebugLogFile = QStringLiteral("debug_log.txt");
inline const QString kPreviousDebugLogFile = QStringLiteral("debug_log.1.txt");

// Faults a test asks of the running providers, read at every command (on the main loop).
struct ProviderFaults {
  // The guard ignores a "pause" and answers without "bypass_blocked".
  bool pauseAnswersWithoutBypassBlocked = false;
  // The guard ignores a "policy" disable and answers without "enabled".
  bool disableAnswersWithoutEnabled = false;
  // The provider ends its tunnel with an error instead of answering a protection command.
  bool diesDuringCommand = false;
};

// Where the providers keep their state; tests inject private ones.
struct ProviderEnvironment {
  // The group's shared settings; none: UserDefaults::suite(), looked up when a provider is made.
  std::shared_ptr<UserDefaults> sharedDefaults;
  // The group container; none: GroupContainer::path(), looked up when a provider is made.
  std::optional<QString> containerPath;
  // Lines kept in "ne_recent_events".
  int recentEventsLimit = 20;
  // The debug log moves to debug_log.1.txt before it would grow past this size.
  qint64 debugLogLimitBytes = 1'000'000;
  // None outside tests.
  std::shared_ptr<ProviderFaults> faults = nullptr;
  // Runs the check of the engine configuration at a start; none: within the start, on the main
  // loop (tests on virtual time). The program runs it on a worker (engineChecksOnThreadPool).
  std::function<void(std::function<void()>)> runEngineCheck = nullptr;
};

// Where the program checks engine configurations: a thread of Qt's global pool.
std::function<void(std::function<void()>)> engineChecksOnThreadPool();

// What sets one provider apart from the other besides its engine.
struct ProviderTraits {
  QString mode;          // "singbox" or "xhttp": "resolved_mode" and the "pong" reply
  QString folderName;    // its working directory in the group container
  QString lastErrorKey;  // the shared key of its last error
  QString engineName;    // how its messages name the engine
};

class PacketTunnelProvider : public TunnelProvider {
 public:
  PacketTunnelProvider(ProviderTraits traits, std::shared_ptr<TunnelProviderContext> context,
                       const ProviderEnvironment& environment);

  void startTunnel(const QVariantMap& options, const TunnelProviderProtocol& protocol,
                   StartCompletion completion) override;
  void stopTunnel(TunnelStopReason reason, StopCompletion completion) override;
  void handleAppMessage(const QByteArray& message, MessageCompletion completion) override;
  void recordFailure(const PlatformError& error) override;

 protected:
  // What the check of an engine configuration found: the reason it cannot run, without any of its
  // content (configurations hold secrets), or else a line for the debug log.
  struct EngineCheck {
    std::optional<QString> failure;
    QString logLine;
  };
  // The check of the engine configuration of `settings` (present: not empty and not "{}"). It may
  // run on another thread, after this provider is gone: it holds what it needs by value and
  // touches nothing of the provider.
  virtual std::function<EngineCheck()> engineCheck(const ProviderSettings& settings) const = 0;

  // `text` as a non-empty JSON object, or none with the reason (a byte position, never content).
  static std::optional<nlohmann::ordered_json> parseConfiguration(const QString& text,
                                                                  QString* error);

  const ProviderTraits& traits() const { return traits_; }
  const std::shared_ptr<UserDefaults>& sharedDefaults() const { return defaults_; }
  // A line in the working directory's debug log.
  void log(const QString& line);

 private:
  // Creates the working directory (0700) and records it; once per provider.
  void prepareWorkingDirectory();
  // Loads the engine of `settings`; false with the reason when it cannot run.
  bool runEngine(const ProviderSettings& settings, QString* error);
  // The same with what the check of its configuration found.
  bool takeEngine(const ProviderSettings& settings, const EngineCheck& check, QString* error);
  // The rest of a start once the engine configuration has been checked.
  void finishStart(const ProviderSettings& settings, const EngineCheck& check,
                   const StartCompletion& completion);
  void writeLastError(const QString& text);
  void addRecentEvent(const QString& event);
  QByteArray handleCommand(const QByteArray& message);
  nlohmann::ordered_json guardState() const;
  qint64 now() const;

  const ProviderTraits traits_;
  const std::shared_ptr<TunnelProviderContext> context_;
  const ProviderEnvironment environment_;
  std::shared_ptr<UserDefaults> defaults_;  // null when the shared settings are missing
  std::optional<QString> container_;
  std::optional<QString> workingDirectory_;
  bool prepared_ = false;
  bool stopped_ = false;
  ProtectionGuard guard_;
  // Expires with this provider: a check that finishes later finds it gone.
  std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

}  // namespace kivo::providers
