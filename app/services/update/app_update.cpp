/*
 * Loads what the running install is (platform, build, update channel, OS version and, on Android,
 * its signer), validates an update policy, and decides from both whether an update is recommended,
 * deferred or required. AppUpdatePolicy::parse accepts only schema 1 with at most 16 targets, each
 * keyed "platform/channel". A target whose link, build or limits are invalid is set aside in
 * rejectedTargets. Invalid optional hints are only dropped. evaluateAppUpdate looks up the target
 * whose key is AppInstallInfo::target() and passes it through targetVerdict, and
 * shouldShowSoftPrompt decides from that result and any earlier dismissal whether to prompt.
 * loadAppInstallInfo reads the install facts under a time-out, and on any failure reports it to
 * telemetry and returns a fallback with no build and an unknown channel.
 */
#include "app/services/update/app_update.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSysInfo>
#include <limits>

#include "app/services/deployment_values.h"
#include "app/services/telemetry/telemetry_record.h"
#include "app/services/telemetry/telemetry_service.h"
#include "engine/async/scheduler.h"
#include "engine/async/tasks.h"
#include "engine/plugins/package_info.h"
#include "engine/plugins/plugin_registry.h"

namespace kivo {

using Json = nlohmann::ordered_json;

namespace {

// The public web hosts of the stores, where their update links live.
constexpr char kTestflightHost[] = "testflight.apple.com";
constexpr char kAppStoreHost[] = "apps.apple.com";
constexpr char kGooglePlayHost[] = "play.google.com";
constexpr char kMicrosoftStoreHost[] = "apps.microsoft.com";

// A "targets" object with more members than this makes parse throw, counted before any target is
// checked, so even valid ones are lost.
constexpr int kMaxTargets = 16;
// enforce_after is in seconds since the epoch; a larger value rejects the whole target.
constexpr qint64 kMaxEnforceAfter = 4'102'444'800;  // 2100-01-01T00:00:00Z
// Counted in UCS-4 code points, so a character outside the BMP counts once and the cut never
// splits a surrogate pair.
constexpr int kMaxMessageCodePoints = 300;

// Every validating pattern is anchored: a trailing line feed or any other extra character never
// matches.
QRegularExpression anchoredRegex(const QString& pattern) {
  // anchoredPattern wraps the pattern so a match must span the whole text, not just a part of it.
  return QRegularExpression(QRegularExpression::anchoredPattern(pattern));
}

bool matchesWhole(const QRegularExpression& regex, const QString& text) {
  return regex.match(text).hasMatch();
}

const QRegularExpression& targetKeyPattern() {
  // "ios/appstore" matches, "iOS/appstore" and "ios/app-store" do not; the part after the slash
  // must still name a channel in _parse.
  static const QRegularExpression regex = anchoredRegex(QStringLiteral("[a-z]+/[a-z]+"));
  return regex;
}
const QRegularExpression& versionPattern() {
  static const QRegularExpression regex =
      anchoredRegex(QStringLiteral("[0-9]{1,4}\\.[0-9]{1,4}\\.[0-9]{1,4}"));
  return regex;
}
const QRegularExpression& minimumOsPattern() {
  static const QRegularExpression regex =
      anchoredRegex(QStringLiteral("[0-9]{1,2}(\\.[0-9]{1,2}){0,2}"));
  return regex;
}
const QRegularExpression& signerPattern() {
  // Only lowercase hex, the form readInstallInfo gives an Android fingerprint, so an uppercase
  // signer is left out.
  static const QRegularExpression regex = anchoredRegex(QStringLiteral("[0-9a-f]{64}"));
  return regex;
}
const QRegularExpression& releasePathPattern() {
  static const QRegularExpression regex =
      anchoredRegex(QStringLiteral("/static/releases/[A-Za-z0-9/._-]+"));
  return regex;
}

// A JSON integer that fits in 64 bits; none for any other value (2.0 and "2" included).
std::optional<qint64> jsonInteger(const Json& value) {
  // Non-negative JSON integers are held unsigned, so they are read first; 2^63 and above give none
  // rather than wrapping negative.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max())) {
      return std::nullopt;
    }
    return static_cast<qint64>(number);
  }
  // Only negative integers reach here; floating-point values and strings give none.
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

std::optional<QString> jsonText(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return QString::fromStdString(value.get<std::string>());
}

// The member `key` of `object`, or null when it is missing.
const Json& member(const Json& object, const char* key) {
  // A static null is returned by reference so a missing key still yields a lasting reference; an
  // explicit null member looks the same as a missing one.
  static const Json missing;
  const auto it = object.find(key);
  return it == object.end() ? missing : *it;
}

bool isPresent(const Json& object, const char* key) { return !member(object, key).is_null(); }

// "Explicit port": the authority part after "://" holds a ":" (which also catches a user
// information with a password).
bool hasExplicitPort(const QString& text) {
  const qsizetype schemeEnd = text.indexOf(QStringLiteral("://"));
  if (schemeEnd < 0) return false;
  const qsizetype start = schemeEnd + 3;
  qsizetype end = text.size();
  for (const QChar stop : {QLatin1Char('/'), QLatin1Char('?'), QLatin1Char('#')}) {
    const qsizetype at = text.indexOf(stop, start);
    if (at >= 0 && at < end) end = at;
  }
  return text.mid(start, end - start).contains(QLatin1Char(':'));
}

std::optional<QString> cleanMessage(const Json& value) {
  const std::optional<QString> raw = jsonText(value);
  if (!raw) return std::nullopt;
  QString text = *raw;
  // C0 controls, DEL and C1 controls become spaces, so a line feed never reaches the stored
  // message.
  for (QChar& ch : text) {
    const char16_t code = ch.unicode();
    if (code <= 0x1F || (code >= 0x7F && code <= 0x9F)) ch = QLatin1Char(' ');
  }
  text = text.trimmed();
  // A message that is empty after trimming is left out, so that language is absent from the map.
  if (text.isEmpty()) return std::nullopt;
  const QList<uint> codePoints = text.toUcs4();
  if (codePoints.size() > kMaxMessageCodePoints) {
    // Trimmed again after the cut: a cut that ends in a space would otherwise lose it on the
    // next parse of the written policy, and the stored policy would no longer match.
    text = QString::fromUcs4(reinterpret_cast<const char32_t*>(codePoints.constData()),
                             kMaxMessageCodePoints)
               .trimmed();
  }
  return text;
}

QMap<QString, QString> parseMessages(const Json& value) {
  QMap<QString, QString> messages;
  if (!value.is_object()) return messages;
  // Only "ru" and "en" are read; other languages are ignored, and a non-object value gives an
  // empty map.
  for (const char* language : {"ru", "en"}) {
    if (std::optional<QString> text = cleanMessage(member(value, language))) {
      messages.insert(QString::fromLatin1(language), *text);
    }
  }
  return messages;
}

// Store channels: the store's host, any path.
std::optional<QString> storeHost(AppUpdateChannel channel) {
  // download and unknown have no store host, so isAllowedUpdateUrl either applies the download
  // rules or rejects.
  switch (channel) {
    case AppUpdateChannel::testflight:
      return QString::fromLatin1(kTestflightHost);
    case AppUpdateChannel::appstore:
      return QString::fromLatin1(kAppStoreHost);
    case AppUpdateChannel::googleplay:
      return QString::fromLatin1(kGooglePlayHost);
    case AppUpdateChannel::microsoft:
      return QString::fromLatin1(kMicrosoftStoreHost);
    case AppUpdateChannel::download:
    case AppUpdateChannel::unknown:
      break;
  }
  return std::nullopt;
}

AppUpdateDecision decisionWith(AppUpdateState state, const AppInstallInfo& info,
                               const AppUpdatePolicy& policy, const QString& key,
                               const AppUpdateTarget& target,
                               std::optional<QString> reason = std::nullopt) {
  AppUpdateDecision decision;
  decision.state = state;
  decision.installInfo = info;
  decision.targetKey = key;
  decision.target = target;
  decision.reason = std::move(reason);
  decision.policyRevision = policy.revision;
  return decision;
}

// A part that is not a number counts as 0, so "14.x" compares like "14.0".
qint64 versionPart(const QString& part) {
  bool ok = false;
  const qint64 value = part.toLongLong(&ok);
  return ok ? value : 0;
}

// The verdict for a build below the target's minimum: required, unless the enforcement date is
// still ahead or the policy is too old to block the application.
std::pair<AppUpdateState, std::optional<QString>> belowMinimumVerdict(
    const AppUpdateTarget& target, qint64 nowMs, std::optional<qint64> fetchedAtMs) {
  // enforceAfter is in seconds and nowMs in milliseconds, hence the factor: an enforceAfter of
  // 1'700'000'000 defers until nowMs reaches 1'700'000'000'000.
  if (target.enforceAfter && nowMs < *target.enforceAfter * 1000) {
    return {AppUpdateState::deferred, std::nullopt};
  }
  // A policy that could not be refreshed for a month no longer blocks the application.
  if (!fetchedAtMs || nowMs - *fetchedAtMs > kAppUpdateStalePolicyMs) {
    return {AppUpdateState::recommended, QStringLiteral("stale_policy")};
  }
  return {AppUpdateState::required, std::nullopt};
}

// The verdict of the install's own target against its build.
std::pair<AppUpdateState, std::optional<QString>> targetVerdict(const AppInstallInfo& info,
                                                                const AppUpdateTarget& target,
                                                                qint64 nowMs,
                                                                std::optional<qint64> fetchedAtMs) {
  // Precondition: the build is known; evaluateAppUpdate returns before calling here otherwise.
  const qint64 build = *info.build;
  // Checked before the build comparison, so an Android install with no signer, or a target with
  // none or a different one, always gives none with signer_mismatch, even when up to date.
  if (info.platform == QLatin1String("android") &&
      (!target.signerSha256 || target.signerSha256 != info.signerSha256)) {
    return {AppUpdateState::none, QStringLiteral("signer_mismatch")};
  }
  // No newer build is offered: nothing to do, whatever the minimum.
  if (target.latestBuild <= build) return {AppUpdateState::none, std::nullopt};
  // A missing OS version counts as unsupported when the target names a minimum.
  if (target.minimumOs &&
      (!info.osVersion || compareOsVersions(*info.osVersion, *target.minimumOs) < 0)) {
    return {AppUpdateState::none, QStringLiteral("os_unsupported")};
  }
  // A minimum above the latest build cannot be met by updating, so it is ignored.
  if (target.minimumBuild && *target.minimumBuild <= target.latestBuild &&
      build < *target.minimumBuild) {
    return belowMinimumVerdict(target, nowMs, fetchedAtMs);
  }
  // recommendedBuild is not compared with latestBuild; here the build is already below latest.
  if (target.recommendedBuild && build < *target.recommendedBuild) {
    return {AppUpdateState::recommended, std::nullopt};
  }
  return {AppUpdateState::none, std::nullopt};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Names

QString appUpdateStateName(AppUpdateState state) {
  switch (state) {
    case AppUpdateState::none:
      return QStringLiteral("none");
    case AppUpdateState::recommended:
      return QStringLiteral("recommended");
    case AppUpdateState::deferred:
      return QStringLiteral("deferred");
    case AppUpdateState::required:
      return QStringLiteral("required");
  }
  // Reached only for a value outside the enumerators.
  return QStringLiteral("none");
}

QString appUpdateChannelName(AppUpdateChannel channel) {
  switch (channel) {
    case AppUpdateChannel::testflight:
      return QStringLiteral("testflight");
    case AppUpdateChannel::appstore:
      return QStringLiteral("appstore");
    case AppUpdateChannel::download:
      return QStringLiteral("download");
    case AppUpdateChannel::googleplay:
      return QStringLiteral("googleplay");
    case AppUpdateChannel::microsoft:
      return QStringLiteral("microsoft");
    case AppUpdateChannel::unknown:
      return QStringLiteral("unknown");
  }
  return QStringLiteral("unknown");
}

// unknown is not in the list, so "unknown" gives none and a ".../unknown" target key is rejected.
std::optional<AppUpdateChannel> appUpdateChannelNamed(const QString& name) {
  for (AppUpdateChannel channel :
       {AppUpdateChannel::testflight, AppUpdateChannel::appstore, AppUpdateChannel::download,
        AppUpdateChannel::googleplay, AppUpdateChannel::microsoft}) {
    if (appUpdateChannelName(channel) == name) return channel;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Target

std::optional<QString> AppUpdateTarget::messageFor(const QString& languageCode) const {
  // Fallback order is the requested language, then "en", then "ru": for "de" with only a Russian
  // message, the Russian one comes back.
  for (const QString& language : {languageCode, QStringLiteral("en"), QStringLiteral("ru")}) {
    const auto it = messages.constFind(language);
    if (it != messages.constEnd()) return *it;
  }
  return std::nullopt;
}

std::optional<QDateTime> AppUpdateTarget::enforceAfterTime() const {
  if (!enforceAfter) return std::nullopt;
  // enforceAfter is stored in seconds; the time is built in UTC.
  return QDateTime::fromMSecsSinceEpoch(*enforceAfter * 1000, Qt::UTC);
}

// Optional fields are written only when set, in this fixed order, which ordered_json keeps.
Json AppUpdateTarget::toJson() const {
  Json json = Json::object();
  json["latest_build"] = latestBuild;
  // The link exactly as it was validated: re-encoding it (a "#" inside the fragment becomes
  // "%23", for example) would write a different link than the one the allow-list accepted.
  json["url"] = (urlText.isEmpty() ? url.toString(QUrl::FullyEncoded) : urlText).toStdString();
  if (latestVersion) json["latest_version"] = latestVersion->toStdString();
  if (minimumBuild) json["minimum_build"] = *minimumBuild;
  if (enforceAfter) json["enforce_after"] = *enforceAfter;
  if (recommendedBuild) json["recommended_build"] = *recommendedBuild;
  if (minimumOs) json["minimum_os"] = minimumOs->toStdString();
  if (signerSha256) json["signer_sha256"] = signerSha256->toStdString();
  if (!messages.isEmpty()) {
    Json message = Json::object();
    for (const char* language : {"ru", "en"}) {
      const auto it = messages.constFind(QString::fromLatin1(language));
      if (it != messages.constEnd()) message[language] = it->toStdString();
    }
    json["message"] = std::move(message);
  }
  return json;
}

namespace {

// The download link: text on the channel's allow-list, no explicit port, no "..".
bool parseTargetLink(const Json& value, AppUpdateTarget& target) {
  const std::optional<QString> urlText = jsonText(member(value, "url"));
  // The raw text is checked before QUrl parses it, so a ".." anywhere (path, query or fragment) or
  // an explicit port is rejected before normalisation could hide it.
  if (!urlText || urlText->contains(QStringLiteral("..")) || hasExplicitPort(*urlText)) {
    return false;
  }
  const QUrl url(*urlText, QUrl::StrictMode);
  // The channel must already be set on the target, since it picks which hosts are allowed.
  if (!url.isValid() || !isAllowedUpdateUrl(target.channel, url)) return false;
  target.url = url;
  target.urlText = *urlText;
  return true;
}

// The minimum build, enforcement date and minimum OS: each, when present, must be valid.
bool parseTargetLimits(const Json& value, AppUpdateTarget& target) {
  // Unlike the hints, a present but invalid limit rejects the whole target; an explicit null
  // counts as absent.
  if (isPresent(value, "minimum_build")) {
    const std::optional<qint64> minimum = jsonInteger(member(value, "minimum_build"));
    if (!minimum || *minimum < 1) return false;
    target.minimumBuild = minimum;
  }
  if (isPresent(value, "enforce_after")) {
    const std::optional<qint64> enforceAfter = jsonInteger(member(value, "enforce_after"));
    // Accepted range is 1 to kMaxEnforceAfter seconds inclusive.
    if (!enforceAfter || *enforceAfter < 1 || *enforceAfter > kMaxEnforceAfter) return false;
    target.enforceAfter = enforceAfter;
  }
  if (isPresent(value, "minimum_os")) {
    const std::optional<QString> minimumOs = jsonText(member(value, "minimum_os"));
    if (!minimumOs || !matchesWhole(minimumOsPattern(), *minimumOs)) return false;
    target.minimumOs = minimumOs;
  }
  return true;
}

// The version text, recommended build, signer and messages: an invalid one is only left out.
void parseTargetHints(const Json& value, AppUpdateTarget& target) {
  // Each hint is checked on its own: an invalid one is simply left unset while the target stays.
  const std::optional<QString> latestVersion = jsonText(member(value, "latest_version"));
  if (latestVersion && matchesWhole(versionPattern(), *latestVersion)) {
    target.latestVersion = latestVersion;
  }
  const std::optional<qint64> recommended = jsonInteger(member(value, "recommended_build"));
  // A recommended build below 1 is dropped.
  if (recommended && *recommended >= 1) target.recommendedBuild = recommended;
  const std::optional<QString> signer = jsonText(member(value, "signer_sha256"));
  if (signer && matchesWhole(signerPattern(), *signer)) target.signerSha256 = signer;

  target.messages = parseMessages(member(value, "message"));
}

}  // namespace

std::optional<AppUpdateTarget> AppUpdateTarget::_parse(const QString& key, const Json& value) {
  // The key is checked first; its platform part can be any lowercase letters, so "linux/download"
  // parses, but the channel part must name a channel.
  if (!matchesWhole(targetKeyPattern(), key) || !value.is_object()) return std::nullopt;
  const std::optional<AppUpdateChannel> channel =
      appUpdateChannelNamed(key.mid(key.indexOf(QLatin1Char('/')) + 1));
  if (!channel) return std::nullopt;

  AppUpdateTarget target;
  target.channel = *channel;

  // latest_build is the one required field and must be at least 1.
  const std::optional<qint64> latestBuild = jsonInteger(member(value, "latest_build"));
  if (!latestBuild || *latestBuild < 1) return std::nullopt;
  target.latestBuild = *latestBuild;

  // The link is checked before the limits, and the hints are read only once both pass.
  if (!parseTargetLink(value, target) || !parseTargetLimits(value, target)) return std::nullopt;
  parseTargetHints(value, target);
  return target;
}

// ---------------------------------------------------------------------------------------------
// Policy

const AppUpdateTarget* AppUpdatePolicy::target(const QString& key) const {
  // A linear search over targets in policy order; the first matching key wins.
  for (const auto& [targetKey, target] : targets) {
    if (targetKey == key) return &target;
  }
  return nullptr;
}

AppUpdatePolicy AppUpdatePolicy::parse(const Json& json) {
  if (!json.is_object()) throw AppUpdatePolicyFormatException::malformed();
  // jsonInteger makes 1.0 and "1" fail as well as a missing schema, since none never equals 1.
  if (jsonInteger(member(json, "schema")) != 1) {
    throw AppUpdatePolicyFormatException::unsupportedSchema();
  }
  const Json& targets = member(json, "targets");
  // A missing "targets" reads as null and is malformed, like a non-object.
  if (!targets.is_object() || targets.size() > kMaxTargets) {
    throw AppUpdatePolicyFormatException::malformed();
  }

  AppUpdatePolicy policy;
  for (const auto& [rawKey, value] : targets.items()) {
    const QString key = QString::fromStdString(rawKey);
    // An invalid target does not fail the parse: its key is collected, so a policy whose targets
    // are all rejected still parses.
    if (std::optional<AppUpdateTarget> target = AppUpdateTarget::_parse(key, value)) {
      policy.targets.emplace_back(key, std::move(*target));
    } else {
      policy.rejectedTargets << key;
    }
  }
  const std::optional<qint64> revision = jsonInteger(member(json, "revision"));
  // A missing, non-integer or negative revision becomes 0.
  policy.revision = revision && *revision >= 0 ? *revision : 0;
  return policy;
}

Json AppUpdatePolicy::toJson() const {
  Json targetsJson = Json::object();
  // Only accepted targets are written, so rejected keys vanish when the policy is written and read
  // back.
  for (const auto& [key, target] : targets) targetsJson[key.toStdString()] = target.toJson();
  Json json = Json::object();
  json["schema"] = 1;
  json["revision"] = revision;
  json["targets"] = std::move(targetsJson);
  return json;
}

QString AppInstallInfo::target() const {
  // Example: platform "android" with channel googleplay gives "android/googleplay", the key looked
  // up in the policy.
  return platform + QLatin1Char('/') + appUpdateChannelName(channel);
}

// ---------------------------------------------------------------------------------------------
// Decision

AppUpdateDecision evaluateAppUpdate(bool enabled, const std::optional<AppInstallInfo>& installInfo,
                                    qint64 nowMs, const std::optional<AppUpdatePolicy>& policy,
                                    std::optional<qint64> fetchedAtMs) {
  // Disabled, or no install info: a default decision without even the install info.
  if (!enabled || !installInfo) return AppUpdateDecision{};
  const AppInstallInfo& info = *installInfo;

  AppUpdateDecision plain;
  plain.installInfo = info;
  // No policy: the decision carries only the install info.
  if (!policy) return plain;

  plain.policyRevision = policy->revision;
  if (!info.build) {
    plain.reason = QStringLiteral("build_unknown");
    return plain;
  }
  // Checked after the build, so an unknown channel, which readInstallInfo gives with no build,
  // reports build_unknown instead.
  if (info.channel == AppUpdateChannel::unknown) return plain;

  const QString key = info.target();
  const AppUpdateTarget* found = policy->target(key);
  // No target for this install's key: no state or reason beyond the revision.
  if (!found) return plain;
  auto [state, reason] = targetVerdict(info, *found, nowMs, fetchedAtMs);
  return decisionWith(state, info, *policy, key, *found, std::move(reason));
}

bool shouldShowSoftPrompt(const AppUpdateDecision& decision, std::optional<qint64> dismissedAtMs,
                          std::optional<qint64> dismissedBuild, qint64 nowMs) {
  // Required and none never prompt softly; required is handled elsewhere.
  if (decision.state != AppUpdateState::recommended && decision.state != AppUpdateState::deferred) {
    return false;
  }
  if (!decision.target) return false;
  // A dismissal of another latest build, or one with no time, does not hide the prompt: dismissing
  // build 118 still shows the prompt for 120.
  if (dismissedBuild != decision.target->latestBuild || !dismissedAtMs) return true;
  const qint64 age = nowMs - *dismissedAtMs;
  // A dismissal dated in the future (a clock set back) does not hide the prompt.
  return !(age >= 0 && age < kAppUpdateDismissalMs);
}

bool isAllowedUpdateUrl(AppUpdateChannel channel, const QUrl& uri) {
  // Only https with no user information and no explicit port is accepted for any channel.
  if (!uri.isValid() || uri.scheme() != QLatin1String("https")) return false;
  if (!uri.userInfo().isEmpty() || uri.port() != -1) return false;
  // Compared lowercase, so a mixed-case host still matches the constants.
  const QString host = uri.host().toLower();
  if (host.isEmpty()) return false;

  // Store channels accept any path, query or fragment, as long as the host is the store's own.
  if (const std::optional<QString> store = storeHost(channel)) return host == *store;
  if (channel != AppUpdateChannel::download) return false;

  // Download links must be on one of the two deployment hosts.
  if (host != QLatin1String(kDeploymentWebHost) && host != QLatin1String(kDeploymentPanelHost)) {
    return false;
  }
  // The encoded path: an escaped line feed or dot stays a "%" and fails the pattern.
  const QString path = uri.path(QUrl::FullyEncoded);
  return matchesWhole(releasePathPattern(), path) && !path.contains(QStringLiteral("..")) &&
         !uri.hasQuery() && !uri.hasFragment();
}

// Parts are compared as numbers and missing parts count as 0: "14" equals "14.0.0", and "14.2" is
// below "14.10".
int compareOsVersions(const QString& a, const QString& b) {
  const QStringList left = a.split(QLatin1Char('.'));
  const QStringList right = b.split(QLatin1Char('.'));
  const qsizetype length = std::max(left.size(), right.size());
  for (qsizetype i = 0; i < length; ++i) {
    const qint64 x = i < left.size() ? versionPart(left[i]) : 0;
    const qint64 y = i < right.size() ? versionPart(right[i]) : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

std::optional<QString> parseOsVersion(const QString& text) {
  // The first run of ASCII digits with up to two more ".digits" parts. Read at every start, so a
  // plain scan: no expression engine is loaded for it.
  const auto isDigit = [&text](qsizetype i) {
    return i < text.size() && text[i] >= QLatin1Char('0') && text[i] <= QLatin1Char('9');
  };
  qsizetype start = 0;
  while (start < text.size() && !isDigit(start)) ++start;
  // No digit at all gives none.
  if (start == text.size()) return std::nullopt;
  qsizetype end = start;
  while (isDigit(end)) ++end;
  for (int part = 0;
       part < 2 && end < text.size() && text[end] == QLatin1Char('.') && isDigit(end + 1); ++part) {
    end += 1;
    while (isDigit(end)) ++end;
  }
  return text.mid(start, end - start);
}

// ---------------------------------------------------------------------------------------------
// Install information

namespace {

AppPackageInfo fromPackageInfo(const PackageInfo& info) {
  // Only the build number and installer store are carried over.
  AppPackageInfo facts;
  facts.buildNumber = info.buildNumber;
  facts.installerStore = info.installerStore;
  return facts;
}

// The default loader when the options name none.
QCoro::Task<AppPackageInfo> buildPackageInfo() {
  co_return fromPackageInfo(PackageInfoPlugin::buildInfo());
}

QCoro::Task<AppPackageInfo> readPluginPackageInfo(std::shared_ptr<PackageInfoPlugin> plugin) {
  // A missing plug-in throws MissingPluginException, which reportInstallInfoFailure logs as a
  // warning.
  if (!plugin) throw MissingPluginException(QStringLiteral("package information"));
  co_return fromPackageInfo(plugin->info());
}

#if defined(Q_OS_MACOS)
constexpr bool kRunningBuildIsDownloadedOnly = false;
#else
// Off macOS, a run with no platform given by the caller is always treated as a download install.
constexpr bool kRunningBuildIsDownloadedOnly = true;
#endif

AppFileType systemTypeOf(const QString& path) {
  const QFileInfo info(path);
  // notFound is returned before the type checks, so a missing path never reads as a directory.
  if (!info.exists()) return AppFileType::notFound;
  if (info.isDir()) return AppFileType::directory;
  if (info.isFile()) return AppFileType::file;
  return AppFileType::other;
}

std::optional<qint64> parseBuildNumber(const QString& text) {
  bool ok = false;
  const qint64 build = text.toLongLong(&ok);
  // An empty or non-numeric build number gives none, which evaluateAppUpdate reports as
  // build_unknown.
  return ok ? std::optional<qint64>(build) : std::nullopt;
}

AppInstallInfo makeInstallInfo(const QString& platform, std::optional<qint64> build,
                               AppUpdateChannel channel, std::optional<QString> osVersion,
                               std::optional<QString> signer) {
  AppInstallInfo info;
  info.platform = platform;
  info.build = build;
  info.channel = channel;
  info.osVersion = std::move(osVersion);
  info.signerSha256 = std::move(signer);
  return info;
}

// The channel that can be told without the package information; none when it depends on it.
std::optional<AppUpdateChannel> channelFromPlatform(const QString& platform,
                                                    const AppInstallInfoOptions& options) {
  // This build runs where there is no store to install it from, and it never ships its providers
  // as system extensions, so the bundle check below could only ever answer `unknown`. Like the
  // directly distributed macOS build, it takes its updates as downloads. A platform named by the
  // caller keeps its own rule.
  if (!options.os && kRunningBuildIsDownloadedOnly) return AppUpdateChannel::download;
  // Everywhere else the macOS branch is only reached when the caller names the platform.
  if (platform == QLatin1String("macos")) {
    // Only the directly distributed build ships the provider as a system extension inside the
    // bundle; the executable sits in Contents/MacOS.
    const QString executable = options.resolvedExecutable ? *options.resolvedExecutable
                                                          : QCoreApplication::applicationFilePath();
    // From ".../App.app/Contents/MacOS/exe": the executable's folder is Contents/MacOS, and its
    // parent is Contents.
    const QString contents = QFileInfo(QFileInfo(executable).absolutePath()).absolutePath();
    const QString extension = contents + QLatin1Char('/') + QLatin1String(kAppSystemExtensionPath);
    // typeOf can be supplied by the options; otherwise the real file system is asked.
    const auto typeOf = options.typeOf ? options.typeOf : systemTypeOf;
    // Only a directory counts; a plain file at that path gives unknown.
    return typeOf(extension) == AppFileType::directory ? AppUpdateChannel::download
                                                       : AppUpdateChannel::unknown;
  }
  if (platform == QLatin1String("windows")) return AppUpdateChannel::download;
  // Their channel depends on the installer, so the package information must be read.
  if (platform == QLatin1String("ios") || platform == QLatin1String("android")) {
    return std::nullopt;
  }
  // Any other platform has no known channel.
  return AppUpdateChannel::unknown;
}

QCoro::Task<AppInstallInfo> readInstallInfo(AppInstallInfoOptions options, QString platform,
                                            std::optional<QString> osVersion) {
  const std::optional<AppUpdateChannel> known = channelFromPlatform(platform, options);
  // With an unknown channel the package information is never read, so the build stays unknown.
  if (known == AppUpdateChannel::unknown) {
    co_return makeInstallInfo(platform, std::nullopt, AppUpdateChannel::unknown, osVersion,
                              std::nullopt);
  }

  // The loader runs inside the time-out set up by loadAppInstallInfo, so a slow plug-in becomes a
  // TimeoutException there.
  AppPackageInfoLoader loader = options.packageInfo ? options.packageInfo : buildPackageInfo;
  QCoro::Task<AppPackageInfo> reading = loader();
  const AppPackageInfo package = co_await reading;
  const std::optional<qint64> build = parseBuildNumber(package.buildNumber);

  // For macOS and Windows this keeps download; iOS and Android overwrite it below.
  AppUpdateChannel channel = known.value_or(AppUpdateChannel::unknown);
  std::optional<QString> signer;
  if (platform == QLatin1String("ios")) {
    // Only the two installer names below give a store channel; any other iOS installer gives
    // unknown.
    if (package.installerStore == QLatin1String("com.apple.testflight")) {
      channel = AppUpdateChannel::testflight;
    } else if (package.installerStore == QLatin1String("com.apple")) {
      channel = AppUpdateChannel::appstore;
    } else {
      channel = AppUpdateChannel::unknown;
    }
  } else if (platform == QLatin1String("android")) {
    // Any installer other than the Play store, including none, is treated as a download.
    channel = package.installerStore == QLatin1String("com.android.vending")
                  ? AppUpdateChannel::googleplay
                  : AppUpdateChannel::download;
    // A fingerprint such as "AB:CD:…" becomes "abcd…", the lowercase form signerPattern accepts,
    // so it can equal a target's signer.
    QString fingerprint = package.buildSignature;
    fingerprint.remove(QLatin1Char(':'));
    fingerprint = fingerprint.toLower();
    // An empty fingerprint leaves the signer unset, which on Android gives signer_mismatch.
    if (!fingerprint.isEmpty()) signer = fingerprint;
  }
  co_return makeInstallInfo(platform, build, channel, osVersion, signer);
}

TelemetryService& telemetryOf(const AppInstallInfoOptions& options) {
  // An injected service is used when given; otherwise the shared instance.
  return options.telemetry ? *options.telemetry : TelemetryService::instance();
}

// A time-out and a missing plug-in are expected on some systems and reported as warnings; any
// other failure is reported as an error.
void reportInstallInfoFailure(TelemetryService& telemetry, std::exception_ptr failure) {
  const QString event = QStringLiteral("app_update_storage_failed");
  Json fields = Json::object();
  try {
    // Precondition: failure holds an exception; rethrowing is only a way to tell its type.
    std::rethrow_exception(failure);
  } catch (const TimeoutException&) {
    // A missing plug-in falls through with no reason field; both cases are logged as warnings with
    // the error type.
    fields["update_reason"] = "install_info_timeout";
  } catch (const MissingPluginException&) {
  } catch (...) {
    // Any other failure is captured as an exception, without the warning event.
    detach(telemetry.captureException(failure, event));
    return;
  }
  fields["error_type"] = errorTypeName(failure).toStdString();
  detach(telemetry.logEvent(event, std::move(fields), QStringLiteral("warning")));
}

}  // namespace

AppPackageInfoLoader pluginAppPackageInfo(const PluginRegistry& plugins) {
  // The registry is captured by reference and the plug-in is looked up on every call, so the
  // registry must outlive the loader.
  return [&plugins] {
    return readPluginPackageInfo(
        plugins.plugin<PackageInfoPlugin>(QString::fromLatin1(PackageInfoPlugin::kKey)));
  };
}

QCoro::Task<AppInstallInfo> loadAppInstallInfo(AppInstallInfoOptions options) {
  // Each fact can be overridden by the options; otherwise the build's own platform and the
  // system's product version are used.
  const QString platform = options.os ? *options.os : QString::fromLatin1(kTelemetryPlatform);
  const std::optional<QString> osVersion =
      parseOsVersion(options.operatingSystemVersion ? *options.operatingSystemVersion
                                                    : QSysInfo::productVersion());
  // Built up front so the same fallback can be returned after any failure.
  const AppInstallInfo fallback =
      makeInstallInfo(platform, std::nullopt, AppUpdateChannel::unknown, osVersion, std::nullopt);
  Scheduler& scheduler = options.scheduler ? *options.scheduler : Scheduler::main();

  // The report happens after the catch block: nothing is awaited inside it.
  std::exception_ptr failure;
  try {
    // The time-out covers the whole read, package information included.
    QCoro::Task<AppInstallInfo> reading =
        withTimeout(scheduler, readInstallInfo(options, platform, osVersion), options.timeoutMs,
                    QStringLiteral("install info"));
    co_return co_await reading;
  } catch (...) {
    failure = std::current_exception();
  }

  // Every failure is reported and answered with the fallback, so a caller never sees the
  // exception.
  reportInstallInfoFailure(telemetryOf(options), failure);
  co_return fallback;
}

}  // namespace kivo
