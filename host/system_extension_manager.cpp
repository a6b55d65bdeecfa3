/*
 * Activates a system extension package. The manager first looks for the package in the extensions
 * folder beside the executable; without one it reports success at once. Otherwise it numbers a
 * request, keeps one waiting completion and submits the request to a SystemExtensions
 * implementation, which calls the manager back as its delegate. LocalSystemExtensions finishes
 * every request as Completed, and ScriptedSystemExtensions replays the steps set for a request's
 * identifier. Posted callbacks check the shared alive flag first and do nothing once it is false.
 */
#include "host/system_extension_manager.h"

#include <QCoreApplication>
#include <QFileInfo>

#include "host/host_log.h"

namespace kivo {

namespace {

// The system's code for an extension it reports as unknown: the extension is already active.
constexpr int kAlreadyActiveCode = 1;
// The code for an application outside the folder the system accepts extensions from.
constexpr int kUnsupportedLocationCode = 3;

}  // namespace

// ---------------------------------------------------------------------------------------------
// This platform's system

void LocalSystemExtensions::submitActivationRequest(const SystemExtensionRequest& request,
                                                    SystemExtensionRequestDelegate& delegate) {
  // The answer is posted rather than given at once, so the delegate hears it only after submit has
  // returned.
  scheduler_.post([alive = alive_, request, delegate = &delegate] {
    if (*alive) delegate->requestDidFinish(request, SystemExtensionResult::Completed);
  });
}

// ---------------------------------------------------------------------------------------------
// The scripted system

ScriptedSystemExtensions::Step ScriptedSystemExtensions::Step::needsApproval() {
  Step step;
  step.kind = Kind::NeedsApproval;
  return step;
}

ScriptedSystemExtensions::Step ScriptedSystemExtensions::Step::replace(
    SystemExtensionProperties existing, SystemExtensionProperties replacement) {
  Step step;
  step.kind = Kind::Replace;
  step.existing = std::move(existing);
  step.replacement = std::move(replacement);
  return step;
}

ScriptedSystemExtensions::Step ScriptedSystemExtensions::Step::finish(
    SystemExtensionResult result) {
  Step step;
  step.kind = Kind::Finish;
  step.result = result;
  return step;
}

ScriptedSystemExtensions::Step ScriptedSystemExtensions::Step::fail(PlatformError error) {
  Step step;
  step.kind = Kind::Fail;
  step.error = std::move(error);
  return step;
}

void ScriptedSystemExtensions::submitActivationRequest(const SystemExtensionRequest& request,
                                                       SystemExtensionRequestDelegate& delegate) {
  // Every request is recorded, with or without a script; its index is what later reports use to
  // find it.
  submitted_.push_back({request, &delegate});
  const std::size_t index = submitted_.size() - 1;
  const auto script = scripts_.find(request.identifier);
  // A request without a script is never answered.
  if (script == scripts_.end()) return;
  for (const Step& step : script->second) {
    // Each step is posted as its own task, in script order, carrying a copy of the step.
    scheduler_.post([this, alive = alive_, index, step] {
      if (*alive) report(index, step);
    });
  }
}

void ScriptedSystemExtensions::report(std::size_t index, const Step& step) {
  const Submitted& entry = submitted_.at(index);
  switch (step.kind) {
    case Step::Kind::NeedsApproval:
      entry.delegate->requestNeedsUserApproval(entry.request);
      break;
    case Step::Kind::Replace:
      // The delegate's answers are collected in the order the steps ran.
      replacementAnswers_.push_back(entry.delegate->actionForReplacingExtension(
          entry.request, step.existing, step.replacement));
      break;
    case Step::Kind::Finish:
      entry.delegate->requestDidFinish(entry.request, step.result);
      break;
    case Step::Kind::Fail:
      entry.delegate->requestDidFail(entry.request, step.error);
      break;
  }
}

// ---------------------------------------------------------------------------------------------
// The manager

SystemExtensionManager& SystemExtensionManager::shared() {
  // The instance is never deleted; packages are looked up beside the executable.
  static SystemExtensionManager* instance =
      new SystemExtensionManager(std::make_shared<LocalSystemExtensions>(Scheduler::main()),
                                 QCoreApplication::applicationDirPath());
  return *instance;
}

SystemExtensionManager::SystemExtensionManager(std::shared_ptr<SystemExtensions> system,
                                               QString bundlePath)
    : system_(std::move(system)), bundlePath_(std::move(bundlePath)) {}

SystemExtensionManager::~SystemExtensionManager() = default;

void SystemExtensionManager::write(const QString& line) const {
  // The sink from the latest activateExtension call wins; an empty one sends lines to the system
  // log.
  if (log_) {
    log_(line);
  } else {
    systemLog(lcVPNManager(), line);
  }
}

std::optional<QString> SystemExtensionManager::extensionPackage(
    const QString& providerBundleIdentifier) const {
  // The name is one entry of the folder, never a way out of it.
  if (providerBundleIdentifier.isEmpty() || providerBundleIdentifier.contains(QLatin1Char('/')) ||
      providerBundleIdentifier == QLatin1String(".") ||
      providerBundleIdentifier == QLatin1String("..")) {
    return std::nullopt;
  }
  const QString path = bundlePath_ + QLatin1Char('/') + kExtensionsFolder + QLatin1Char('/') +
                       providerBundleIdentifier + QLatin1Char('.') + kExtensionSuffix;
  // Only existence is checked; any entry by that name counts.
  if (!QFileInfo::exists(path)) return std::nullopt;
  return path;
}

void SystemExtensionManager::activateExtension(const QString& providerBundleIdentifier,
                                               Completion completion, LogSink log) {
  // Each call replaces the sink, even one that ends early below.
  log_ = std::move(log);
  if (!extensionPackage(providerBundleIdentifier)) {
    write(QStringLiteral("[SystemExtensionManager] No system extension bundle for ") +
          providerBundleIdentifier + QStringLiteral("; using app extension packaging"));
    // In this case the completion runs before activateExtension returns.
    completion(true, std::nullopt);
    return;
  }
  // The system keeps one waiting completion. One still waiting belongs to a request this one
  // supersedes; its caller hears so now instead of never.
  Completion replaced = std::move(activationCompletion_);
  // Ids start at 1 and rise by one with each submitted request.
  const SystemExtensionRequest request{++requests_, providerBundleIdentifier};
  activationRequest_ = request.id;
  activationCompletion_ = std::move(completion);
  // The old caller is answered only after the new request is in place, so anything it starts from
  // inside its completion sees the new request as current.
  if (replaced) {
    replaced(false,
             QStringLiteral("System extension activation was superseded by a newer request."));
  }
  system_->submitActivationRequest(request, *this);
}

void SystemExtensionManager::complete(const SystemExtensionRequest& request, bool ok,
                                      std::optional<QString> message) {
  // A request that was superseded was answered then; its late outcome answers no one.
  if (request.id != activationRequest_ || !activationCompletion_) return;
  // The completion is taken out and cleared before it runs, so one that starts another activation
  // is neither overwritten nor called twice.
  const Completion completion = std::move(activationCompletion_);
  activationCompletion_ = nullptr;
  completion(ok, std::move(message));
}

SystemExtensionReplacementAction SystemExtensionManager::actionForReplacingExtension(
    const SystemExtensionRequest&, const SystemExtensionProperties& existing,
    const SystemExtensionProperties& replacement) {
  write(QStringLiteral("[SystemExtensionManager] Replacing existing extension ") +
        existing.bundleVersion + QStringLiteral(" with ") + replacement.bundleVersion);
  // Every replacement is accepted after logging both versions.
  return SystemExtensionReplacementAction::Replace;
}

// This only logs; the request stays waiting until it finishes or fails.
void SystemExtensionManager::requestNeedsUserApproval(const SystemExtensionRequest&) {
  write(
      QStringLiteral("[SystemExtensionManager] User approval needed — check System Settings > "
                     "Login Items & Extensions"));
}

void SystemExtensionManager::requestDidFinish(const SystemExtensionRequest& request,
                                              SystemExtensionResult result) {
  write(QStringLiteral("[SystemExtensionManager] Activation finished with result: ") +
        QString::number(static_cast<int>(result)));
  // A result that asks for a restart is a success as well.
  complete(request, true, std::nullopt);
}

void SystemExtensionManager::requestDidFail(const SystemExtensionRequest& request,
                                            const PlatformError& error) {
  write(QStringLiteral("[SystemExtensionManager] Activation failed: ") +
        QString::number(error.code) + QStringLiteral(" - ") + error.description);
  // An error in the system-extension domain with code 1 completes as a success.
  if (error.domain == SystemExtensions::kErrorDomain && error.code == kAlreadyActiveCode) {
    write(QStringLiteral(
        "[SystemExtensionManager] Treating OSSystemExtensionErrorDomain=1 as already active"));
    complete(request, true, std::nullopt);
    return;
  }
  // Code 3 gets a fixed message asking the user to move the app; any other code passes on the
  // system's own description.
  complete(request, false,
           error.code == kUnsupportedLocationCode
               ? QStringLiteral("Please move Kivo B2B to /Applications and try again.")
               : error.description);
}

}  // namespace kivo
