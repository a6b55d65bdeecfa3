#pragma once
// Activation of the packet-tunnel providers that the application ships as system extensions. A
// provider shipped as an app extension (the only packaging on this platform) needs no activation
// and is ready at once. The system's side is the SystemExtensions interface: it takes activation
// requests and reports their outcome to a delegate.

#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "engine/async/scheduler.h"
#include "engine/errors.h"

namespace kivo {

enum class SystemExtensionResult { Completed = 0, WillCompleteAfterReboot = 1 };
enum class SystemExtensionReplacementAction { Cancel = 0, Replace = 1 };

// What the system knows of an installed or a submitted extension.
struct SystemExtensionProperties {
  QString bundleIdentifier;
  QString bundleVersion;
  QString bundleShortVersion;
};

// An activation request; `id` tells one request from the next.
struct SystemExtensionRequest {
  quint64 id = 0;
  QString identifier;
};

// Receives the outcome of a request, on the main loop.
class SystemExtensionRequestDelegate {
 public:
  virtual ~SystemExtensionRequestDelegate() = default;
  virtual SystemExtensionReplacementAction actionForReplacingExtension(
      const SystemExtensionRequest& request, const SystemExtensionProperties& existing,
      const SystemExtensionProperties& replacement) = 0;
  // The request stays open until the user decides.
  virtual void requestNeedsUserApproval(const SystemExtensionRequest& request) = 0;
  virtual void requestDidFinish(const SystemExtensionRequest& request,
                                SystemExtensionResult result) = 0;
  virtual void requestDidFail(const SystemExtensionRequest& request,
                              const PlatformError& error) = 0;
};

// The system's extension manager. Whoever submits a request keeps the delegate alive (and this
// object) until the request's outcome has been reported.
class SystemExtensions {
 public:
  static inline const QString kErrorDomain = QStringLiteral("OSSystemExtensionErrorDomain");

  virtual ~SystemExtensions() = default;
  virtual void submitActivationRequest(const SystemExtensionRequest& request,
                                       SystemExtensionRequestDelegate& delegate) = 0;
};

// This platform has no system-extension facility: a request for a packaged extension finishes at
// once (posted to the main loop), as the system does for one that is already active.
class LocalSystemExtensions final : public SystemExtensions {
 public:
  explicit LocalSystemExtensions(Scheduler& scheduler) : scheduler_(scheduler) {}
  ~LocalSystemExtensions() override { *alive_ = false; }
  void submitActivationRequest(const SystemExtensionRequest& request,
                               SystemExtensionRequestDelegate& delegate) override;

 private:
  Scheduler& scheduler_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// For tests: records every request and answers it as scripted for its identifier, each step posted
// to the scheduler in order; an unscripted request stays open until the test reports on it.
class ScriptedSystemExtensions final : public SystemExtensions {
 public:
  struct Step {
    enum class Kind { NeedsApproval, Replace, Finish, Fail } kind = Kind::Finish;
    SystemExtensionResult result = SystemExtensionResult::Completed;  // Finish
    PlatformError error;                                              // Fail
    SystemExtensionProperties existing;                               // Replace
    SystemExtensionProperties replacement;                            // Replace

    static Step needsApproval();
    static Step replace(SystemExtensionProperties existing, SystemExtensionProperties replacement);
    static Step finish(SystemExtensionResult result = SystemExtensionResult::Completed);
    static Step fail(PlatformError error);
  };
  struct Submitted {
    SystemExtensionRequest request;
    SystemExtensionRequestDelegate* delegate = nullptr;
  };

  explicit ScriptedSystemExtensions(Scheduler& scheduler) : scheduler_(scheduler) {}
  ~ScriptedSystemExtensions() override { *alive_ = false; }

  void script(const QString& identifier, std::vector<Step> steps) {
    scripts_[identifier] = std::move(steps);
  }
  void submitActivationRequest(const SystemExtensionRequest& request,
                               SystemExtensionRequestDelegate& delegate) override;

  const std::vector<Submitted>& submitted() const { return submitted_; }
  // Reports a step on the `index`-th submitted request now.
  void report(std::size_t index, const Step& step);
  // The delegate's answers to the replacement questions, in order.
  const std::vector<SystemExtensionReplacementAction>& replacementAnswers() const {
    return replacementAnswers_;
  }

 private:
  Scheduler& scheduler_;
  std::map<QString, std::vector<Step>> scripts_;
  std::vector<Submitted> submitted_;
  std::vector<SystemExtensionReplacementAction> replacementAnswers_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class SystemExtensionManager final : public SystemExtensionRequestDelegate {
 public:
  // (ok, message): called once per request, on the main loop.
  using Completion = std::function<void(bool ok, std::optional<QString> message)>;
  // Where a request's lines go: the host log of whoever asked.
  using LogSink = std::function<void(const QString& line)>;

  static inline const QString kExtensionsFolder =
      QStringLiteral("Contents/Library/SystemExtensions");
  static inline const QString kExtensionSuffix = QStringLiteral("systemextension");

  // The process's manager: the program's folder is its bundle, the system this platform's.
  static SystemExtensionManager& shared();
  SystemExtensionManager(std::shared_ptr<SystemExtensions> system, QString bundlePath);
  ~SystemExtensionManager() override;
  SystemExtensionManager(const SystemExtensionManager&) = delete;
  SystemExtensionManager& operator=(const SystemExtensionManager&) = delete;

  // Ready at once when the bundle ships no system extension for the provider; otherwise asks the
  // system and completes when it reports an outcome. `log` none: the system log only.
  void activateExtension(const QString& providerBundleIdentifier, Completion completion,
                         LogSink log = {});

  // The packaged extension of a provider, when the bundle has one.
  std::optional<QString> extensionPackage(const QString& providerBundleIdentifier) const;

  // Delegate of the requests.
  SystemExtensionReplacementAction actionForReplacingExtension(
      const SystemExtensionRequest& request, const SystemExtensionProperties& existing,
      const SystemExtensionProperties& replacement) override;
  void requestNeedsUserApproval(const SystemExtensionRequest& request) override;
  void requestDidFinish(const SystemExtensionRequest& request,
                        SystemExtensionResult result) override;
  void requestDidFail(const SystemExtensionRequest& request, const PlatformError& error) override;

  bool hasPendingActivation() const { return activationCompletion_ != nullptr; }

 private:
  void write(const QString& line) const;
  // Calls and clears the waiting completion when the outcome is for its request.
  void complete(const SystemExtensionRequest& request, bool ok, std::optional<QString> message);

  std::shared_ptr<SystemExtensions> system_;
  const QString bundlePath_;
  // The request that waits and its completion.
  quint64 activationRequest_ = 0;
  Completion activationCompletion_;
  quint64 requests_ = 0;
  // The latest asker's log; the system's later reports (also on a replaced request) go there.
  LogSink log_;
};

}  // namespace kivo
