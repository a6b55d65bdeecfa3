// VpnState: the app-update controller. It keeps the update policy that came with the last network
// subscription document (or was restored from the preferences), re-evaluates the decision when an
// input changes, and serves the update screens: the decision, the soft prompt and its dismissal,
// the update check, the update and support links, and the telemetry of the user's actions.

#include <QUrl>

#include "app/services/deployment.h"
#include "app/services/telemetry/telemetry_service.h"
#include "app/state/flow_guard.h"
#include "app/state/model/account_state.h"
#include "app/state/model/app_update_tracker.h"
#include "app/state/vpn_state.h"
#include "engine/errors.h"
#include "engine/json/json_parse.h"
#include "engine/plugins/preferences_store.h"
#include "engine/plugins/url_opener.h"
#include "engine/text.h"

namespace kivo {

namespace {

using Json = nlohmann::ordered_json;

// Preference keys for the three stored records: the policy as JSON with its fetch time and source,
// the dismissal as JSON with a build and a time, and the installed build seen while an update was
// required, stored as a plain integer.
const QString kPolicyKey = QStringLiteral("app_update_policy_v1");
const QString kDismissedKey = QStringLiteral("app_update_prompt_dismissed_v1");
const QString kGatedBuildKey = QStringLiteral("app_update_gated_build_v1");

// Larger stored policies are refused on both write and read.
constexpr qsizetype kMaxStoredPolicyBytes = 65'536;
// The install-information loader has its own 2 s limit; this one catches a loader that ignores it.
constexpr qint64 kInstallInfoLimitMs = 2'500;
// A check asked for within 15 s of the last one starts nothing new and answers with that check's
// success and a freshly computed required flag.
constexpr qint64 kCheckThrottleMs = 15'000;
// This limit only bounds how long the check screen waits; the subscription refresh itself keeps
// running past it.
constexpr qint64 kCheckLimitMs = 20'000;
// 24 hours in milliseconds (86,400,000). A resume refresh needs both the last sign of a document
// and the last resume refresh to be at least this old.
constexpr qint64 kResumeRefreshIntervalMs = 24LL * 3600 * 1000;

// An absent value is written as "null", so decisionKey tells an absent field apart from any
// number.
QString optionalNumber(const std::optional<qint64>& value) {
  return value ? QString::number(*value) : QStringLiteral("null");
}

// Only used to tell whether a re-evaluation changed anything the screens show.
QString decisionKey(const AppUpdateDecision& decision) {
  // Taking a pointer once lets each field below test a single null instead of unwrapping the
  // optional again and again.
  const AppUpdateTarget* target = decision.target ? &*decision.target : nullptr;
  // The fields are joined with '|' in a fixed order, so two decisions compare equal exactly when
  // every listed field renders the same. The policy revision is not part of the key; the notify
  // step in _recomputeAppUpdate compares it separately.
  return QStringList{
      appUpdateStateName(decision.state),
      decision.targetKey.value_or(QStringLiteral("null")),
      target ? QString::number(target->latestBuild) : QStringLiteral("null"),
      optionalNumber(target ? target->minimumBuild : std::nullopt),
      optionalNumber(target ? target->enforceAfter : std::nullopt),
      optionalNumber(target ? target->recommendedBuild : std::nullopt),
      decision.reason.value_or(QStringLiteral("null")),
  }
      .join(QLatin1Char('|'));
}

// An already finished task, handed back when the model has gone before a queued policy application
// gets its turn.
QCoro::Task<void> nothingToDo() { co_return; }

// A stored record whose text cannot be used.
[[noreturn]] void refuseStoredPolicy(const char* why) {
  // Throws a FormatException so the catch in _loadStoredAppUpdatePolicy clears the policy, reports
  // the failure and removes the stored record.
  throw FormatException(QString::fromLatin1(why));
}

}  // namespace

// -----------------------------------------------------------------------------------------------
// Getters

AppUpdateDecision VpnState::appUpdate() const {
  // Before activation every caller sees a default decision, whatever the tracker holds.
  return isActivated() ? _update->decision() : AppUpdateDecision{};
}

bool VpnState::appUpdateRequired() const { return appUpdate().state == AppUpdateState::required; }

bool VpnState::showAppUpdatePrompt() const {
  // Built on appUpdate(), so an inactive model passes the default decision together with the
  // stored dismissal build and time.
  return shouldShowSoftPrompt(appUpdate(), _update->dismissedAt(), _update->dismissedBuild(),
                              _now());
}

// -----------------------------------------------------------------------------------------------
// Start-up

QCoro::Task<void> VpnState::_initAppUpdate(FlowGuard guard) {
  // A loader placed in _installInfoLoader is used as given; only when none is set is the default
  // loader built from the context's scheduler and telemetry.
  std::function<QCoro::Task<AppInstallInfo>()> loader = _installInfoLoader;
  if (!loader) {
    Scheduler* scheduler = &_ctx.scheduler();
    TelemetryService* telemetry = &_ctx.telemetry();
    loader = [scheduler, telemetry] {
      AppInstallInfoOptions options;
      options.scheduler = scheduler;
      options.telemetry = telemetry;
      return loadAppInstallInfo(std::move(options));
    };
  }

  std::exception_ptr failure;
  // withTimeout gives up after 2.5 s, and guard ends the flow if the model goes away while
  // waiting.
  try {
    AppInstallInfo info = co_await guard(withTimeout(
        _ctx.scheduler(), loader(), kInstallInfoLimitMs, QStringLiteral("install info")));
    _update->setInstallInfo(std::move(info));
  } catch (...) {
    // An ended flow is rethrown so nothing below runs for a gone model. Any other error is kept
    // and handled after the catch.
    rethrowIfFlowEnded();
    failure = std::current_exception();
  }
  if (failure) {
    // Without install information the decision stays none: no gate for this run.
    _update->setInstallInfo(std::nullopt);
    try {
      // Rethrowing dispatches on the error's type: a timeout gets its own warning event with an
      // "install_info_timeout" reason, and anything else is reported as an exception.
      std::rethrow_exception(failure);
    } catch (const TimeoutException&) {
      _log(QStringLiteral("install info timed out; app update gate stays off"));
      Json fields = Json::object();
      fields["update_reason"] = "install_info_timeout";
      fields["error_type"] = utf8(errorTypeName(failure));
      _eventLater(QStringLiteral("app_update_storage_failed"), std::move(fields),
                  QStringLiteral("warning"));
    } catch (...) {
      _log(QStringLiteral("install info failed: ") + errorText(failure));
      _exceptionLater(failure, QStringLiteral("app_update_storage_failed"));
    }
  }

  // Order matters: the completion check reads the install information set above, and the
  // evaluation needs the stored policy and dismissal. live=false marks the result as coming from
  // storage, and notify=false keeps listeners quiet.
  _loadStoredAppUpdatePolicy();
  _recordAppUpdateCompletion();
  _recomputeAppUpdate(false, false);
}

void VpnState::_loadStoredAppUpdatePolicy() {
  try {
    // A missing key leaves the tracker untouched; only a record that is present gets validated.
    if (const std::optional<QString> stored = _prefs->getString(kPolicyKey)) {
      const QByteArray bytes = stored->toUtf8();
      // The limit counts UTF-8 bytes, the same measure used when a record is written.
      if (bytes.size() > kMaxStoredPolicyBytes) {
        refuseStoredPolicy("stored app update policy too large");
      }
      // Text that cannot be parsed becomes a discarded value, which the test below refuses.
      const Json record = tryParseJson(bytes).value_or(Json(Json::value_t::discarded));
      if (record.is_discarded() || !record.is_object()) {
        refuseStoredPolicy("stored app update policy malformed");
      }
      const auto fetchedAt = record.find("fetched_at");
      // fetched_at must be a JSON integer; a string or a fractional number refuses the whole
      // record.
      if (fetchedAt == record.end() || !fetchedAt->is_number_integer()) {
        refuseStoredPolicy("stored app update policy malformed");
      }
      const auto policy = record.find("policy");
      // A record without "policy" passes a null JSON to AppUpdatePolicy::parse, and parse decides
      // what that means; if it throws, the catch below clears the policy.
      _update->setPolicy(AppUpdatePolicy::parse(policy == record.end() ? Json() : *policy),
                         fetchedAt->get<qint64>());
    }
  } catch (...) {
    // Any failure clears both the policy and its fetch time, reports the failure and deletes the
    // record, so the next start does not trip on the same text.
    _update->setPolicy(std::nullopt, std::nullopt);
    _logAppUpdateStorageFailure(std::current_exception());
    _removeAppUpdatePref(kPolicyKey);
  }

  try {
    if (const std::optional<QString> stored = _prefs->getString(kDismissedKey)) {
      // Only text that is not JSON counts as an error and gets the record removed; well-formed
      // JSON of the wrong shape is left in storage and ignored.
      const Json record = tryParseJson(stored->toUtf8()).value_or(Json(Json::value_t::discarded));
      if (record.is_discarded()) {
        throw FormatException(QStringLiteral("stored app update dismissal is not JSON"));
      }
      // Any other shape is ignored: the prompt simply shows again.
      if (record.is_object() && record.contains("build") && record["build"].is_number_integer() &&
          record.contains("at") && record["at"].is_number_integer()) {
        _update->setDismissal(record["build"].get<qint64>(), record["at"].get<qint64>());
      }
    }
  } catch (...) {
    _logAppUpdateStorageFailure(std::current_exception());
    _removeAppUpdatePref(kDismissedKey);
  }
}

void VpnState::_recordAppUpdateCompletion() {
  std::optional<qint64> gated;
  try {
    // If the stored build cannot be read, the record is removed and the tracker's gated build is
    // not set at all for this run.
    gated = _prefs->getInt(kGatedBuildKey);
  } catch (...) {
    _logAppUpdateStorageFailure(std::current_exception());
    _removeAppUpdatePref(kGatedBuildKey);
    return;
  }
  const std::optional<AppInstallInfo>& info = _update->installInfo();
  const std::optional<qint64> installed = info ? info->build : std::nullopt;
  // A stored gated build below the installed one means the update that was required has since been
  // installed. Example: gated 120, installed 125 sends app_update_completed with from_build 120
  // and installed_build 125 and clears the record. An equal build, or a missing value on either
  // side, keeps it.
  if (gated && installed && *gated < *installed) {
    Json fields = Json::object();
    fields["update_channel"] = utf8(appUpdateChannelName(info->channel));
    Json metrics = Json::object();
    metrics["from_build"] = *gated;
    metrics["installed_build"] = *installed;
    _eventLater(QStringLiteral("app_update_completed"), std::move(fields), QStringLiteral("info"),
                QString(), std::move(metrics));
    _removeAppUpdatePref(kGatedBuildKey);
    _update->setGatedBuild(std::nullopt);
    return;
  }
  _update->setGatedBuild(gated);
}

// -----------------------------------------------------------------------------------------------
// Policy from subscription documents

void VpnState::_applyAppUpdatePolicyFromConfig(const Json& document, bool fromNetwork,
                                               const QString& source) {
  // A cached copy says nothing about what the panel wants now.
  if (!fromNetwork || _disposed) return;
  // Failures while extracting and copying the policy, or while queueing its application, are
  // logged and reported as app_update_policy_invalid; the policy in force is not touched.
  try {
    bool carriesPolicy = false;
    Json rawPolicy;
    // A network document that is not an object, has no "_kivo_settings", or has settings without
    // "app_update" leaves carriesPolicy false. Once applied, that clears the policy in force and
    // deletes its stored record.
    if (document.is_object()) {
      const auto settings = document.find("_kivo_settings");
      if (settings != document.end()) {
        // A settings value of the wrong kind is handed on and refused by the parser.
        if (!settings->is_object()) {
          // Example: "_kivo_settings": 5 hands 5 to the parser, which rejects it, so the current
          // policy stays.
          carriesPolicy = true;
          rawPolicy = *settings;
        } else if (const auto policy = settings->find("app_update"); policy != settings->end()) {
          carriesPolicy = true;
          rawPolicy = *policy;
        }
      }
    }
    // A copy of its own that no later change of the document can reach.
    if (carriesPolicy) rawPolicy = Json::parse(rawPolicy.dump());

    // Recorded for every network document, with or without a policy;
    // maybeRefreshAppUpdatePolicyOnResume counts it as a recent sign.
    _update->noteConfigSeen(_now());

    // Applications run one after another in arrival order.
    std::function<QCoro::Task<void>()> application = [this, alive = aliveToken(), carriesPolicy,
                                                      rawPolicy = std::move(rawPolicy), source] {
      // The alive token is tested when the queued application finally runs, not when it is queued.
      if (!alive) return nothingToDo();
      return _applyAppUpdatePolicy(carriesPolicy, rawPolicy, source);
    };
    // Errors from the run are dropped here because _applyAppUpdatePolicy already catches and
    // reports its own failures.
    detach(_appUpdatePolicyApply.run<void>(std::move(application)), [](std::exception_ptr) {});
  } catch (...) {
    const auto failure = std::current_exception();
    _log(QStringLiteral("app update policy read failed (") + source + QStringLiteral("): ") +
         errorText(failure));
    _exceptionLater(failure, QStringLiteral("app_update_policy_invalid"));
  }
}

QCoro::Task<void> VpnState::_applyAppUpdatePolicy(bool carriesPolicy, Json rawPolicy,
                                                  QString source) {
  // The model may have been disposed while this application waited in the queue.
  if (_disposed) co_return;
  try {
    std::optional<AppUpdatePolicy> next;
    if (carriesPolicy) {
      std::optional<QString> rejectedCode;
      try {
        // Only AppUpdatePolicyFormatException counts as a rejection. Any other error falls through
        // to the outer catch before setPolicy runs, so the policy in force also stays unchanged in
        // that case.
        next = AppUpdatePolicy::parse(rawPolicy);
      } catch (const AppUpdatePolicyFormatException& rejected) {
        rejectedCode = rejected.code();
      }
      if (rejectedCode) {
        // The policy in force stays: a broken document must not lift or impose a gate.
        _log(QStringLiteral("app update policy rejected (") + source + QStringLiteral("): ") +
             *rejectedCode);
        Json fields = Json::object();
        fields["update_reason"] = utf8(*rejectedCode);
        fields["update_source"] = "network";
        _eventLater(QStringLiteral("app_update_policy_invalid"), std::move(fields),
                    QStringLiteral("warning"));
        co_return;
      }
      // Some targets were refused during parsing, yet the rest of the policy is still applied; the
      // event carries the policy's revision.
      if (!next->rejectedTargets.isEmpty()) {
        Json fields = Json::object();
        fields["update_reason"] = "url_rejected";
        fields["update_source"] = "network";
        Json metrics = Json::object();
        metrics["policy_revision"] = next->revision;
        _eventLater(QStringLiteral("app_update_policy_invalid"), std::move(fields),
                    QStringLiteral("warning"), QString(), std::move(metrics));
      }
    }

    // Read before setPolicy overwrites it, so the stored record is removed only when a policy was
    // actually in force.
    const bool hadPolicy = _update->policy().has_value();
    const qint64 now = _now();
    // The fetch time is set to now only together with a policy; clearing the policy clears its
    // time as well.
    _update->setPolicy(next, next ? std::optional<qint64>(now) : std::nullopt);
    // live=true reports this evaluation as coming from the network, and notify=true lets listeners
    // hear of any visible change.
    _recomputeAppUpdate(true, true);

    if (next) {
      Json record = Json::object();
      record["policy"] = next->toJson();
      record["fetched_at"] = now;
      record["source"] = "network";
      const QString text = QString::fromStdString(record.dump());
      // The size is checked with the same limit the loader enforces, so a record that would be
      // refused on the next start is never written.
      if (text.toUtf8().size() > kMaxStoredPolicyBytes) {
        _logAppUpdateStorageFailure(std::make_exception_ptr(
            FormatException(QStringLiteral("app update policy too large to store"))));
      } else {
        // The write is detached, and _storeAppUpdatePref logs any failure.
        detach(_writeAppUpdatePref(_prefs->setString(kPolicyKey, text)));
      }
    } else if (hadPolicy) {
      _removeAppUpdatePref(kPolicyKey);
    }
  } catch (...) {
    const auto failure = std::current_exception();
    _log(QStringLiteral("app update policy apply failed (") + source + QStringLiteral("): ") +
         errorText(failure));
    _exceptionLater(failure, QStringLiteral("app_update_policy_invalid"));
  }
}

// -----------------------------------------------------------------------------------------------
// Re-evaluation

void VpnState::_recomputeAppUpdate(bool live, bool notify) {
  if (_disposed) return;
  // adoptDecision installs the new evaluation and hands back the one it replaced, which is used
  // for the comparisons below.
  const AppUpdateDecision previous =
      _update->adoptDecision(evaluateAppUpdate(isActivated(), _update->installInfo(), _now(),
                                               _update->policy(), _update->policyFetchedAt()));
  const AppUpdateDecision& decision = _update->decision();
  const bool changed = decisionKey(decision) != decisionKey(previous);

  // setPromptVisible hands back the previous visibility, so a prompt that appears or disappears
  // can trigger a notification even when the decision key is unchanged.
  const bool promptWasVisible = _update->setPromptVisible(showAppUpdatePrompt());

  if (decision.state == AppUpdateState::required) {
    // The install information carried by the decision wins over the tracker's own copy.
    const auto& info = decision.installInfo ? decision.installInfo : _update->installInfo();
    // This runs on every required evaluation; the preference is written only when the tracker's
    // rememberGatedBuild answers true for the build.
    _rememberGatedBuild(info ? info->build : std::nullopt);
  }

  bool report = false;
  // takeFirstLiveReport is consulted only for live evaluations, and a true answer reports even an
  // unchanged decision. Other evaluations report only a change made after initialization.
  if (live && _update->takeFirstLiveReport()) {
    report = true;
  } else if (changed && _initialized) {
    report = true;
  }
  if (report) {
    const QString origin = live ? QStringLiteral("network") : QStringLiteral("stored");
    _log(QStringLiteral("app update ") + appUpdateStateName(decision.state) +
         QStringLiteral(" for ") + decision.targetKey.value_or(QStringLiteral("-")) +
         QStringLiteral(" (") + origin + QStringLiteral(")"));
    Json fields = _appUpdateFields(decision);
    fields["update_source"] = utf8(origin);
    _eventLater(QStringLiteral("app_update_policy_applied"), std::move(fields),
                QStringLiteral("info"), QString(), _appUpdateMetrics(decision));
  }

  // Listeners hear of a changed key, a change in prompt visibility, or a new policy revision, and
  // only when the caller asked for notification.
  if (notify && (changed || promptWasVisible != _update->promptVisible() ||
                 previous.policyRevision != decision.policyRevision)) {
    notifyListeners();
  }
}

void VpnState::_rememberGatedBuild(std::optional<qint64> installedBuild) {
  // Without a known installed build nothing is stored.
  if (!installedBuild || !_update->rememberGatedBuild(*installedBuild)) return;
  detach(_writeAppUpdatePref(_prefs->setInt(kGatedBuildKey, *installedBuild)));
}

// -----------------------------------------------------------------------------------------------
// Update check and resume refresh

QCoro::Task<AppUpdateCheckResult> VpnState::checkForAppUpdate() {
  // Callers arriving while a check runs all share its single result.
  if (const auto& check = _update->checkInFlight()) {
    SharedTask<AppUpdateCheckResult> inflight = *check;
    co_return co_await inflight;
  }
  // An inactive model never starts a check and answers with success false.
  if (!isActivated()) co_return AppUpdateCheckResult{false, appUpdateRequired()};
  if (const std::optional<qint64> lastCheckAt = _update->lastCheckAt()) {
    const qint64 since = _now() - *lastCheckAt;
    // A clock set back does not hold the button off until it catches up.
    if (since >= 0 && since < kCheckThrottleMs) {
      const auto& last = _update->lastCheckResult();
      const bool lastSuccess = last && last->success;
      co_return AppUpdateCheckResult{lastSuccess, appUpdateRequired()};
    }
  }
  // The future is in place before the check starts, so a check that ends at once clears it.
  Completer<AppUpdateCheckResult> completer(_ctx.scheduler());
  // startCheck stores the shared future before the detached run begins; the order is explained in
  // the comment above.
  SharedTask<AppUpdateCheckResult> running = completer.future();
  _update->startCheck(running);
  detach(_runAppUpdateCheck(completer));
  co_return co_await running;
}

QCoro::Task<void> VpnState::_runAppUpdateCheck(Completer<AppUpdateCheckResult> completer) {
  bool success = false;
  // runFlow answers false when the flow ended because the model went away, and
  // _checkAppUpdatePolicy answers true on every path that completes the completer.
  const bool finished =
      co_await runFlow(_checkAppUpdatePolicy(FlowGuard(aliveToken()), completer, success), false);
  // A model gone meanwhile still answers the callers waiting on the check.
  if (!finished) completer.complete(AppUpdateCheckResult{success, false});
}

// Answers false when the model went away on the way; `success` says whether the refresh brought
// the document from the network.
QCoro::Task<bool> VpnState::_checkAppUpdatePolicy(FlowGuard guard,
                                                  Completer<AppUpdateCheckResult> completer,
                                                  bool& success) {
  std::exception_ptr failure;
  try {
    bool timedOut = false;
    try {
      QCoro::Task<bool> refreshing =
          withTimeout(_ctx.scheduler(), _refreshAvailableMethodsFromSubscription(), kCheckLimitMs,
                      QStringLiteral("app update check"));
      success = co_await refreshing;
    } catch (const TimeoutException&) {
      // The refresh goes on; a late document still brings its policy.
      timedOut = true;
    }
    // Throws if the model went away during the refresh, so nothing below touches a gone model.
    guard.check();
    if (timedOut) _log(QStringLiteral("app update check: no answer within the UI timeout"));
    // Waiting for the queued policy applications makes the required flag in the answer reflect the
    // document that was just fetched.
    if (success) co_await guard(_appUpdatePolicyApply.drain());
  } catch (...) {
    // An ended flow propagates to runFlow; any other error is kept and handed to the waiting
    // callers.
    rethrowIfFlowEnded();
    failure = std::current_exception();
  }
  guard.check();
  if (failure) {
    // The last check did not succeed: a throttled answer must not claim it did.
    _update->endCheck(_now(), std::nullopt);
    completer.completeError(failure);
    co_return true;
  }
  // A timed-out check lands here with success false, not as an error.
  const AppUpdateCheckResult result{success, appUpdateRequired()};
  _update->endCheck(_now(), result);
  completer.complete(result);
  co_return true;
}

void VpnState::maybeRefreshAppUpdatePolicyOnResume() {
  // Nothing is started when a methods refresh is already running.
  if (!_initialized || _disposed || !isActivated() || _account->methodsRefreshes() > 0) return;
  const qint64 now = _now();
  std::optional<qint64> lastSign = _update->policyFetchedAt();
  const std::optional<qint64> configSeenAt = _update->configSeenAt();
  // The later of the policy fetch time and the last network document counts. Example: a policy
  // fetched ten days ago but a document seen two hours ago means no refresh.
  if (configSeenAt && (!lastSign || *configSeenAt > *lastSign)) lastSign = configSeenAt;
  if (lastSign && now - *lastSign < kResumeRefreshIntervalMs) return;
  const std::optional<qint64> lastRefresh = _update->resumeRefreshAt();
  // At most one resume refresh per 24 hours, even when the previous one brought no document.
  if (lastRefresh && now - *lastRefresh < kResumeRefreshIntervalMs) return;
  // Noted before the refresh starts, so a quick second resume is held off too.
  _update->noteResumeRefresh(now);
  _log(QStringLiteral("resume: refreshing subscription for the app update policy"));
  detach(_refreshAvailableMethodsFromSubscription());
}

// -----------------------------------------------------------------------------------------------
// Links

QCoro::Task<bool> VpnState::openAppUpdateUrl() {
  const AppUpdateDecision decision = appUpdate();
  // The link must be allowed for the target's channel; otherwise it is never opened and a
  // url_rejected event is sent instead.
  if (decision.target && isAllowedUpdateUrl(decision.target->channel, decision.target->url)) {
    QCoro::Task<bool> opening = _openAppUpdateLink(decision.target->url, decision);
    co_return co_await opening;
  }
  Json fields = _appUpdateFields(decision);
  fields["update_reason"] = "url_rejected";
  _eventLater(QStringLiteral("app_update_open_failed"), std::move(fields),
              QStringLiteral("warning"), QString(), _appUpdateMetrics(decision));
  co_return false;
}

QCoro::Task<bool> VpnState::openSupportUrl() {
  // The address is always https on the deployment web host, with the /support path.
  const QUrl support(QStringLiteral("https://") + QString::fromLatin1(kDeploymentWebHost) +
                     QStringLiteral("/support"));
  QCoro::Task<bool> opening = _openAppUpdateLink(support, appUpdate());
  co_return co_await opening;
}

QCoro::Task<bool> VpnState::_openAppUpdateLink(QUrl uri, AppUpdateDecision decision) {
  // runFlow answers false when the model went away while the opener ran.
  co_return co_await runFlow(
      _openLinkOrReport(FlowGuard(aliveToken()), std::move(uri), std::move(decision)), false);
}

// A link the opener did not open is reported, unless the model went away meanwhile.
QCoro::Task<bool> VpnState::_openLinkOrReport(FlowGuard guard, QUrl uri,
                                              AppUpdateDecision decision) {
  // The opener stays alive for the call even when the model goes away meanwhile.
  std::shared_ptr<UrlOpener> opener = _openUrl;
  bool opened = false;
  std::exception_ptr failure;
  try {
    // Both a thrown error and a false answer count as a link not opened.
    QCoro::Task<bool> opening = opener->openUrl(uri);
    opened = co_await opening;
  } catch (...) {
    failure = std::current_exception();
  }
  // A link that opened returns at once, before the guard is checked.
  if (opened) co_return true;
  // Throws if the model went away, so no failure event is sent for a gone model.
  guard.check();
  Json fields = _appUpdateFields(decision);
  if (failure) {
    _log(QStringLiteral("app update link open failed: ") + errorText(failure));
    // The error type is added only when the opener threw, not when it answered false.
    fields["error_type"] = utf8(errorTypeName(failure));
  }
  _eventLater(QStringLiteral("app_update_open_failed"), std::move(fields),
              QStringLiteral("warning"), QString(), _appUpdateMetrics(decision));
  co_return false;
}

// -----------------------------------------------------------------------------------------------
// Telemetry of the screens and the prompt dismissal

void VpnState::recordAppUpdateAction(const QString& action) {
  const AppUpdateDecision decision = appUpdate();
  Json fields = _appUpdateFields(decision);
  fields["update_action"] = utf8(action);
  // Sent for every action, including when the decision state is none.
  _eventLater(QStringLiteral("app_update_action"), std::move(fields), QStringLiteral("info"),
              QString(), _appUpdateMetrics(decision));
}

void VpnState::recordAppUpdatePromptShown() {
  const AppUpdateDecision decision = appUpdate();
  // A none decision is never reported as shown.
  if (decision.state == AppUpdateState::none) return;
  // The key pairs the state name with the latest build, so a new build or a change of state counts
  // as a different prompt.
  const QString key =
      appUpdateStateName(decision.state) + QLatin1Char('/') +
      (decision.target ? QString::number(decision.target->latestBuild) : QStringLiteral("null"));
  // The event is sent only when notePromptShown answers true for this key.
  if (!_update->notePromptShown(key)) return;
  _eventLater(QStringLiteral("app_update_prompt_shown"), _appUpdateFields(decision),
              QStringLiteral("info"), QString(), _appUpdateMetrics(decision));
}

QCoro::Task<void> VpnState::dismissAppUpdatePrompt() {
  const AppUpdateDecision decision = appUpdate();
  // Without a target there is no build to tie the dismissal to, so nothing is recorded.
  if (!decision.target) co_return;
  const qint64 build = decision.target->latestBuild;
  const qint64 at = _now();
  // The in-memory dismissal is set before re-evaluation so the prompt hides at once; the stored
  // copy follows.
  _update->setDismissal(build, at);
  recordAppUpdateAction(QStringLiteral("later"));
  _recomputeAppUpdate();
  Json record = Json::object();
  record["build"] = build;
  record["at"] = at;
  // Unlike the other writes, this one is awaited, but _storeAppUpdatePref logs failures rather
  // than throwing them.
  QCoro::Task<void> storing =
      _writeAppUpdatePref(_prefs->setString(kDismissedKey, QString::fromStdString(record.dump())));
  co_await storing;
}

// -----------------------------------------------------------------------------------------------
// Records and telemetry helpers

QCoro::Task<void> VpnState::_writeAppUpdatePref(QCoro::Task<bool> write) {
  // The guard ties the write to the model's lifetime; when the model goes away the flow ends
  // quietly.
  co_await runFlow(_storeAppUpdatePref(FlowGuard(aliveToken()), std::move(write)));
}

QCoro::Task<void> VpnState::_storeAppUpdatePref(FlowGuard guard, QCoro::Task<bool> write) {
  try {
    co_await guard(std::move(write));
  } catch (...) {
    // An ended flow is rethrown for runFlow to handle; any other failure is logged and not passed
    // on.
    rethrowIfFlowEnded();
    _logAppUpdateStorageFailure(std::current_exception());
  }
}

void VpnState::_removeAppUpdatePref(const QString& key) {
  // Removal is detached, and its failures are logged like those of any other write.
  detach(_writeAppUpdatePref(_prefs->remove(key)));
}

void VpnState::_logAppUpdateStorageFailure(std::exception_ptr error) {
  _log(QStringLiteral("app update storage failed: ") + errorText(error));
  Json fields = Json::object();
  fields["error_type"] = utf8(errorTypeName(error));
  _eventLater(QStringLiteral("app_update_storage_failed"), std::move(fields),
              QStringLiteral("warning"));
}

VpnState::Json VpnState::_appUpdateFields(const AppUpdateDecision& decision) const {
  // The decision's own install information wins over the tracker's copy; without either, the
  // channel is reported as "unknown".
  const auto& info = decision.installInfo ? decision.installInfo : _update->installInfo();
  Json fields = Json::object();
  fields["update_state"] = utf8(appUpdateStateName(decision.state));
  fields["update_channel"] =
      info ? utf8(appUpdateChannelName(info->channel)) : std::string("unknown");
  if (decision.reason) fields["update_reason"] = utf8(*decision.reason);
  return fields;
}

VpnState::Json VpnState::_appUpdateMetrics(const AppUpdateDecision& decision) const {
  const auto& info = decision.installInfo ? decision.installInfo : _update->installInfo();
  Json metrics = Json::object();
  // installed_build appears only when the build is known; the target's fields and the revision are
  // added only when present.
  if (info && info->build) metrics["installed_build"] = *info->build;
  if (decision.target) {
    if (decision.target->minimumBuild) metrics["minimum_build"] = *decision.target->minimumBuild;
    metrics["latest_build"] = decision.target->latestBuild;
  }
  if (decision.policyRevision) metrics["policy_revision"] = *decision.policyRevision;
  return metrics;
}

}  // namespace kivo
