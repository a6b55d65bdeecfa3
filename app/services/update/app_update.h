#pragma once
// The update policy the panel sends in the subscription document, the facts about the running
// installation, and the pure rules that turn both into an update decision. Nothing here keeps
// state or talks to the network: the update controller calls these functions and the update
// screens read their results.

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "engine/errors.h"

namespace kivo {

class PluginRegistry;
class Scheduler;
class TelemetryService;

// In this order; the names below are the texts used in telemetry and in the decision key.
enum class AppUpdateState { none, recommended, deferred, required };

// How the application was distributed. The member name is the channel part of a target key
// ("macos/download").
enum class AppUpdateChannel { testflight, appstore, download, googleplay, microsoft, unknown };

QString appUpdateStateName(AppUpdateState state);
QString appUpdateChannelName(AppUpdateChannel channel);
// The channel of that member name; none for `unknown` and for any other text.
std::optional<AppUpdateChannel> appUpdateChannelNamed(const QString& name);

// A policy the parser refuses as a whole. The message is the code ("malformed" or
// "unsupported_schema"), which the controller reports as the telemetry reason.
class AppUpdatePolicyFormatException : public FormatException {
 public:
  static inline const QString kMalformed = QStringLiteral("malformed");
  static inline const QString kUnsupportedSchema = QStringLiteral("unsupported_schema");

  static AppUpdatePolicyFormatException malformed() {
    return AppUpdatePolicyFormatException(kMalformed);
  }
  static AppUpdatePolicyFormatException unsupportedSchema() {
    return AppUpdatePolicyFormatException(kUnsupportedSchema);
  }

  const QString& code() const { return message(); }
  QString typeName() const override { return QStringLiteral("AppUpdatePolicyFormatException"); }

 private:
  explicit AppUpdatePolicyFormatException(const QString& code) : FormatException(code) {}
};

// One platform/channel entry of the policy.
struct AppUpdateTarget {
  AppUpdateChannel channel = AppUpdateChannel::unknown;
  qint64 latestBuild = 0;
  QUrl url;
  // The link text as it stood in the policy when it passed the link rules; toJson writes it back
  // unchanged. Empty for a target made in code: toJson then writes `url` encoded.
  QString urlText;
  std::optional<QString> latestVersion;
  std::optional<qint64> minimumBuild;
  // Unix time in seconds (UTC).
  std::optional<qint64> enforceAfter;
  std::optional<qint64> recommendedBuild;
  std::optional<QString> minimumOs;
  std::optional<QString> signerSha256;
  // Language code ("ru", "en") -> text.
  QMap<QString, QString> messages;

  // The message in that language, else the English one, else the Russian one.
  std::optional<QString> messageFor(const QString& languageCode) const;
  // `enforceAfter` as a UTC date-time.
  std::optional<QDateTime> enforceAfterTime() const;

  nlohmann::ordered_json toJson() const;
  // The target under `key`, or none when the key or any required or checked field is invalid.
  static std::optional<AppUpdateTarget> _parse(const QString& key,
                                               const nlohmann::ordered_json& value);

  bool operator==(const AppUpdateTarget&) const = default;
};

struct AppUpdatePolicy {
  qint64 revision = 0;
  // In document order.
  std::vector<std::pair<QString, AppUpdateTarget>> targets;
  // Keys whose entries were refused, in document order.
  QStringList rejectedTargets;

  // The target under `key`, or null.
  const AppUpdateTarget* target(const QString& key) const;

  // Throws AppUpdatePolicyFormatException for a policy that cannot be used at all; a defective
  // target only lands in `rejectedTargets`.
  static AppUpdatePolicy parse(const nlohmann::ordered_json& json);
  // The policy as the panel writes it; rejected targets are left out.
  nlohmann::ordered_json toJson() const;

  bool operator==(const AppUpdatePolicy&) const = default;
};

// The facts about the running installation that the decision needs.
struct AppInstallInfo {
  // "macos", "windows", "ios", "android" or another platform name.
  QString platform;
  std::optional<qint64> build;
  AppUpdateChannel channel = AppUpdateChannel::unknown;
  std::optional<QString> osVersion;
  std::optional<QString> signerSha256;

  // The policy key of this installation: platform + "/" + channel name.
  QString target() const;

  bool operator==(const AppInstallInfo&) const = default;
};

// A default-constructed decision (state none, everything else none) stands wherever no
// evaluation has happened.
struct AppUpdateDecision {
  AppUpdateState state = AppUpdateState::none;
  std::optional<AppInstallInfo> installInfo;
  std::optional<QString> targetKey;
  std::optional<AppUpdateTarget> target;
  // "build_unknown", "signer_mismatch", "os_unsupported" or "stale_policy".
  std::optional<QString> reason;
  std::optional<qint64> policyRevision;

  bool operator==(const AppUpdateDecision&) const = default;
};

// Policies older than this no longer force an update (the panel may be out of reach).
inline constexpr qint64 kAppUpdateStalePolicyMs = 30LL * 24 * 3600 * 1000;
// A dismissed soft prompt stays hidden this long for the same latest build.
inline constexpr qint64 kAppUpdateDismissalMs = 24LL * 3600 * 1000;

// Turns policy, installation and time (milliseconds since the epoch) into one decision.
AppUpdateDecision evaluateAppUpdate(bool enabled, const std::optional<AppInstallInfo>& installInfo,
                                    qint64 nowMs, const std::optional<AppUpdatePolicy>& policy,
                                    std::optional<qint64> fetchedAtMs);

// Whether the soft prompt of a recommended or deferred decision is shown, given the last
// dismissal (time in milliseconds since the epoch and the latest build it was for).
bool shouldShowSoftPrompt(const AppUpdateDecision& decision, std::optional<qint64> dismissedAtMs,
                          std::optional<qint64> dismissedBuild, qint64 nowMs);

// Whether the application may open `uri` as the update link of `channel`: https on the channel's
// own host only, without user information or port; release downloads only under the releases
// folder of the service's own hosts.
bool isAllowedUpdateUrl(AppUpdateChannel channel, const QUrl& uri);

// Numeric comparison of dotted versions ("13.10" > "13.4.1"); negative, zero or positive.
int compareOsVersions(const QString& a, const QString& b);
// The first dotted version (up to three parts) in `text`.
std::optional<QString> parseOsVersion(const QString& text);

// Install information ----------------------------------------------------------------------------

// What a path is, as the platform reports it (symbolic links followed).
enum class AppFileType { notFound, file, directory, link, other };

// What the install information reads from the package information.
struct AppPackageInfo {
  QString buildNumber;
  QString installerStore;
  // The signing certificate's fingerprint as the platform gives it (Android only).
  QString buildSignature;
};
using AppPackageInfoLoader = std::function<QCoro::Task<AppPackageInfo>()>;

// Reads the engine's package-information plug-in; the loader throws MissingPluginException when
// none is registered. The registry must outlive the loader.
AppPackageInfoLoader pluginAppPackageInfo(const PluginRegistry& plugins);

// The platform facts loadAppInstallInfo reads; each left empty takes the running system's. The
// running system's own build (no `os` given) is a directly distributed one off macOS: its
// channel is `download`.
struct AppInstallInfoOptions {
  std::optional<QString> os;
  std::optional<QString> resolvedExecutable;
  std::optional<QString> operatingSystemVersion;
  std::function<AppFileType(const QString& path)> typeOf;
  qint64 timeoutMs = 2000;
  // Empty: this build's own package information.
  AppPackageInfoLoader packageInfo;
  Scheduler* scheduler = nullptr;         // null: Scheduler::main()
  TelemetryService* telemetry = nullptr;  // null: TelemetryService::instance() when reporting
};

// Where the macOS bundle keeps the provider when it ships as a system extension, relative to the
// bundle's contents folder.
inline constexpr char kAppSystemExtensionPath[] =
    "Library/SystemExtensions/is.kivonet.vpn.VPNExtension.systemextension";

// The running installation's facts. Never fails: what cannot be read within the time limit is
// reported to telemetry and read as no build number and channel `unknown`.
QCoro::Task<AppInstallInfo> loadAppInstallInfo(AppInstallInfoOptions options = {});

}  // namespace kivo
