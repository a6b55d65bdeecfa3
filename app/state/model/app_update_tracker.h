#pragma once
// What the model knows about updates of the app itself: the install information, the update
// policy in force and when it was fetched, the decision made from them, the user's dismissal of
// the soft prompt, the build a required update gated, the update check in flight and its last
// answer, and the few marks that keep telemetry and refreshes from repeating. The decision rules
// are free functions (app/services/update); the model's flows write through these commands.

#include <QSet>
#include <QString>
#include <QtGlobal>
#include <optional>

#include "app/services/update/app_update.h"
#include "app/state/app_update_check.h"
#include "engine/async/tasks.h"

namespace kivo {

class AppUpdateTracker {
 public:
  const std::optional<AppInstallInfo>& installInfo() const { return _appInstallInfo; }
  const std::optional<AppUpdatePolicy>& policy() const { return _appUpdatePolicy; }
  std::optional<qint64> policyFetchedAt() const { return _appUpdatePolicyFetchedAt; }
  const AppUpdateDecision& decision() const { return _appUpdateDecision; }
  std::optional<qint64> dismissedAt() const { return _appUpdateDismissedAt; }
  std::optional<qint64> dismissedBuild() const { return _appUpdateDismissedBuild; }
  std::optional<qint64> gatedBuild() const { return _appUpdateGatedBuild; }
  std::optional<qint64> configSeenAt() const { return _appUpdateConfigSeenAt; }
  std::optional<qint64> resumeRefreshAt() const { return _appUpdateResumeRefreshAt; }
  bool promptVisible() const { return _appUpdatePromptVisible; }
  const std::optional<SharedTask<AppUpdateCheckResult>>& checkInFlight() const {
    return _appUpdateCheck;
  }
  std::optional<qint64> lastCheckAt() const { return _lastAppUpdateCheckAt; }
  const std::optional<AppUpdateCheckResult>& lastCheckResult() const {
    return _lastAppUpdateCheckResult;
  }

  // Empty: no install information for this run, so no gate.
  void setInstallInfo(std::optional<AppInstallInfo> info);
  // The policy in force and when it was fetched; empty lifts it.
  void setPolicy(std::optional<AppUpdatePolicy> policy, std::optional<qint64> fetchedAt);
  // The soft prompt was put off for `build` at `at`.
  void setDismissal(qint64 build, qint64 at);
  void setGatedBuild(std::optional<qint64> build);
  // Whether `build` is a newer gated build than the one remembered (and is now remembered).
  bool rememberGatedBuild(qint64 build);
  // A document from the network was read, with or without a policy.
  void noteConfigSeen(qint64 at);
  void noteResumeRefresh(qint64 at);

  // The decision in force; returns the one before it.
  AppUpdateDecision adoptDecision(AppUpdateDecision decision);
  // Returns whether the prompt was visible before.
  bool setPromptVisible(bool visible);
  // True the first time only: the first live decision is always reported.
  bool takeFirstLiveReport();
  // True the first time only for `key`: each prompt is recorded once per run.
  bool notePromptShown(const QString& key);

  // The check's future is in place before the check starts.
  void startCheck(SharedTask<AppUpdateCheckResult> check);
  // The check ended at `at`; an empty result is a failure, which a throttled answer must not
  // report as a success.
  void endCheck(qint64 at, std::optional<AppUpdateCheckResult> result);

 private:
  std::optional<AppInstallInfo> _appInstallInfo;
  std::optional<AppUpdatePolicy> _appUpdatePolicy;
  std::optional<qint64> _appUpdatePolicyFetchedAt;
  AppUpdateDecision _appUpdateDecision;
  std::optional<qint64> _appUpdateDismissedAt;
  std::optional<qint64> _appUpdateDismissedBuild;
  std::optional<qint64> _appUpdateGatedBuild;
  std::optional<qint64> _appUpdateConfigSeenAt;
  std::optional<qint64> _appUpdateResumeRefreshAt;
  bool _appUpdatePromptVisible = false;
  bool _appUpdateLiveLogged = false;
  QSet<QString> _appUpdatePromptsShown;
  std::optional<SharedTask<AppUpdateCheckResult>> _appUpdateCheck;
  std::optional<qint64> _lastAppUpdateCheckAt;
  std::optional<AppUpdateCheckResult> _lastAppUpdateCheckResult;
};

}  // namespace kivo
