// The update policy from the panel: parse (strict; a defective target is only listed as rejected),
// the round trip (parsing `toJson` gives the same revision and targets, nothing rejected, and
// writes the same JSON again), every kept link passes the allow-list, and the decision for each
// kept target is consistent with the policy.
#include <QUrl>

#include "app/services/update/app_update.h"
#include "engine/errors.h"
#include "fuzz/fuzz_support.h"

using namespace kivo;

namespace {

constexpr qint64 kNowMs = 1767225600000;  // 2026-01-01T00:00:00Z
const char* const kPlatforms[] = {"macos", "windows", "ios", "android", "linux"};

void checkDecision(const AppUpdatePolicy& policy, const AppUpdateTarget& target, const QString& key,
                   uint8_t bits) {
  AppInstallInfo info;
  info.platform = key.section(QLatin1Char('/'), 0, 0);
  info.channel = target.channel;
  // Installed builds around the target's numbers, so every rule of the table can be reached.
  const qint64 builds[] = {1, target.latestBuild - 1, target.latestBuild,
                           target.minimumBuild.value_or(2) - 1,
                           target.recommendedBuild.value_or(3) - 1};
  info.build = builds[bits % 5];
  if (bits & 8) info.osVersion = target.minimumOs.value_or(QStringLiteral("1"));
  if (bits & 16) info.signerSha256 = target.signerSha256;
  const std::optional<qint64> fetchedAt =
      (bits & 32) ? std::optional<qint64>(kNowMs - qint64(bits) * 86'400'000 / 4) : std::nullopt;

  const AppUpdateDecision decision = evaluateAppUpdate(true, info, kNowMs, policy, fetchedAt);
  KIVO_FUZZ_CHECK(decision.policyRevision == policy.revision);
  if (decision.state != AppUpdateState::none) {
    KIVO_FUZZ_CHECK(decision.target && decision.targetKey == info.target());
    // An update is only ever offered for a newer build.
    KIVO_FUZZ_CHECK(decision.target->latestBuild > *info.build);
  }
  if (decision.state == AppUpdateState::required) {
    KIVO_FUZZ_CHECK(target.minimumBuild && *info.build < *target.minimumBuild);
  }
  (void)shouldShowSoftPrompt(decision, kNowMs - 1000, target.latestBuild, kNowMs);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::viewOf(data, size);
  const fuzz::Switches switches(input);
  const std::optional<fuzz::Json> json = fuzz::parseOutsideJson(input);
  if (!json) return 0;

  AppUpdatePolicy policy;
  try {
    policy = AppUpdatePolicy::parse(*json);
  } catch (const AppUpdatePolicyFormatException&) {
    return 0;
  }
  KIVO_FUZZ_CHECK(policy.revision >= 0);
  KIVO_FUZZ_CHECK(policy.targets.size() + size_t(policy.rejectedTargets.size()) <= 16);

  const fuzz::Json written = policy.toJson();
  const AppUpdatePolicy again = AppUpdatePolicy::parse(written);
  KIVO_FUZZ_CHECK(again.revision == policy.revision);
  KIVO_FUZZ_CHECK(again.targets == policy.targets);
  KIVO_FUZZ_CHECK(again.rejectedTargets.isEmpty());
  KIVO_FUZZ_CHECK(again.toJson() == written);
  // The text form parses back as well (what the update controller stores).
  KIVO_FUZZ_CHECK(AppUpdatePolicy::parse(fuzz::Json::parse(written.dump())).targets ==
                  policy.targets);

  for (const auto& [key, target] : policy.targets) {
    KIVO_FUZZ_CHECK(isAllowedUpdateUrl(target.channel, target.url));
    for (const auto& [language, text] : target.messages.asKeyValueRange()) {
      KIVO_FUZZ_CHECK(!text.isEmpty() && text == text.trimmed());
      KIVO_FUZZ_CHECK(text.toUcs4().size() <= 300);
    }
    checkDecision(policy, target, key, switches.bits);
  }
  // Any installation, including platforms the policy does not name.
  AppInstallInfo other;
  other.platform = QString::fromLatin1(kPlatforms[switches.bits % 5]);
  other.build = switches.bits;
  other.channel = AppUpdateChannel(switches.bits % 6);
  const AppUpdateDecision decision = evaluateAppUpdate(true, other, kNowMs, policy, kNowMs);
  if (decision.state != AppUpdateState::none) KIVO_FUZZ_CHECK(decision.target);
  return 0;
}
