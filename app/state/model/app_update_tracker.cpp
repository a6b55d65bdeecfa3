/*
 * Holds the update state that the model's flows write, with no decision logic of its own. Several
 * commands return what they replaced, or whether this is the first occurrence, so a caller can act
 * only on a change or on a first sight. A check in flight stays held until endCheck clears it and
 * records its time and result.
 */
#include "app/state/model/app_update_tracker.h"

#include <utility>

namespace kivo {

void AppUpdateTracker::setInstallInfo(std::optional<AppInstallInfo> info) {
  _appInstallInfo = std::move(info);
}

void AppUpdateTracker::setPolicy(std::optional<AppUpdatePolicy> policy,
                                 std::optional<qint64> fetchedAt) {
  _appUpdatePolicy = std::move(policy);
  _appUpdatePolicyFetchedAt = fetchedAt;
}

void AppUpdateTracker::setDismissal(qint64 build, qint64 at) {
  _appUpdateDismissedBuild = build;
  _appUpdateDismissedAt = at;
}

void AppUpdateTracker::setGatedBuild(std::optional<qint64> build) { _appUpdateGatedBuild = build; }

bool AppUpdateTracker::rememberGatedBuild(qint64 build) {
  // Any build other than the remembered one counts as new. An empty remembered build compares
  // unequal, so the first build is always remembered.
  if (_appUpdateGatedBuild == build) return false;
  _appUpdateGatedBuild = build;
  return true;
}

void AppUpdateTracker::noteConfigSeen(qint64 at) { _appUpdateConfigSeenAt = at; }

void AppUpdateTracker::noteResumeRefresh(qint64 at) { _appUpdateResumeRefreshAt = at; }

AppUpdateDecision AppUpdateTracker::adoptDecision(AppUpdateDecision decision) {
  return std::exchange(_appUpdateDecision, std::move(decision));
}

bool AppUpdateTracker::setPromptVisible(bool visible) {
  return std::exchange(_appUpdatePromptVisible, visible);
}

// The mark starts false, so this returns true on the first call only.
bool AppUpdateTracker::takeFirstLiveReport() { return !std::exchange(_appUpdateLiveLogged, true); }

bool AppUpdateTracker::notePromptShown(const QString& key) {
  if (_appUpdatePromptsShown.contains(key)) return false;
  _appUpdatePromptsShown.insert(key);
  return true;
}

void AppUpdateTracker::startCheck(SharedTask<AppUpdateCheckResult> check) {
  _appUpdateCheck = std::move(check);
}

void AppUpdateTracker::endCheck(qint64 at, std::optional<AppUpdateCheckResult> result) {
  _appUpdateCheck.reset();
  _lastAppUpdateCheckAt = at;
  _lastAppUpdateCheckResult = result;
}

}  // namespace kivo
