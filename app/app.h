#pragma once
// The application's root widget: it owns the one connection model for the life of the process,
// picks the root screen from the model's state, follows the application's lifecycle, keeps the
// kill-switch state current while in the foreground and asks before an activation link switches
// accounts. Also the process-wide hook for errors that escape the user interface's handlers.

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <concepts>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "app/services/vpn_protection.h"
#include "engine/async/scheduler.h"

namespace kivo {

class AppLocalizations;
class AutomationHarness;
class Navigator;
class PreferencesStore;
class VpnState;

// "Kivo B2B", followed by the deployment's suffix in a build made for a test deployment.
QString appWindowTitle();

// The interface texts in the model's language ("ru" or "en"; anything else reads as English, the
// first language the interface lists). Screens look them up on every refresh, so a change of
// language shows on the next notification.
const AppLocalizations& appStrings(const VpnState& vpnState);

// ---------------------------------------------------------------------------------------------
// Errors that escape the user interface's own handlers

// Receives an exception thrown out of a slot, a model listener or a timer tick of the interface.
// The default prints it; the library's start-up adds the telemetry record "flutter_error".
using FrameworkErrorHandler = std::function<void(std::exception_ptr)>;
FrameworkErrorHandler setFrameworkErrorHandler(FrameworkErrorHandler handler);
void reportFrameworkError(std::exception_ptr error);
// The console form of such an error, printed before it is reported anywhere else.
void presentFrameworkError(std::exception_ptr error);

// Qt cannot carry an exception through its event loop (it terminates the process), so every
// entry point from Qt into the interface's code is wrapped: `guarded(fn)` is `fn` with whatever
// it throws handed to reportFrameworkError.
template <typename F>
auto guarded(F fn) {
  // Constrained, so that Qt's connect can find how many of a signal's arguments `fn` takes.
  return [fn = std::move(fn)]<typename... Args>(
             Args && ... args) mutable -> void requires std::invocable<F&, Args...> {
    try {
      fn(std::forward<Args>(args)...);
    } catch (...) {
      reportFrameworkError(std::current_exception());
    }
  };
}

// ---------------------------------------------------------------------------------------------
// Root screen and protection watch, as decisions on plain values

enum class AppRoute { spinner, activation, updateRequired, home };

// What the router and the model listener read from the model.
struct AppRouterInputs {
  bool initialized = false;
  bool activated = false;
  bool updateRequired = false;
  bool activationPending = false;  // an activation code waits for the user's confirmation

  static AppRouterInputs from(const VpnState& vpnState);
};

// Spinner until initialised; then activation while not activated; then the update gate while an
// update is required; otherwise home.
AppRoute routeFor(const AppRouterInputs& inputs);

// The first screen a start will most likely show, read from the stored preferences before the
// model has started: home when an account is stored, else activation. A guess that only chooses
// which fonts are read ahead (the router decides from the started model); a wrong one costs a few
// faces read for nothing.
AppRoute expectedFirstRoute(const PreferencesStore* preferences);

// Whether a tick of the one-second watch reads the protection state: only for an initialised
// model the user has not switched off, while the kill switch is on or the guard is enforcing.
bool protectionWatchShouldRead(bool initialized, bool manualStop, bool killSwitch,
                               VpnProtectionPhase phase);

// The lifecycle states, named as the rest of the product names them.
enum class AppLifecycleState { resumed, inactive, hidden, paused, detached };
QString appLifecycleStateName(AppLifecycleState state);
AppLifecycleState appLifecycleStateFrom(Qt::ApplicationState state);

// ---------------------------------------------------------------------------------------------

class KivoVpnApp : public QWidget {
  Q_OBJECT

 public:
  static constexpr qint64 kProtectionWatchMs = 1000;
  // The narrowest the window can be made.
  static constexpr int kMinimumWidth = 360;

  struct Options {
    // Null: Scheduler::main().
    Scheduler* scheduler = nullptr;
    // Follow QGuiApplication::applicationStateChanged. Tests turn it off and call
    // didChangeAppLifecycleState themselves, so that focus changes of the test display do not
    // interfere.
    bool followApplicationState = true;
    // Null: read the router's inputs from the model. Lets tests reach states the model does not
    // produce on its own in a test setting (an update that became required).
    std::function<AppRouterInputs(const VpnState&)> readRouterInputs;
    // Null: the process's harness, which receives the model once.
    AutomationHarness* automationHarness = nullptr;
    // The screen start-up will most likely show first, whose fonts are read ahead while the
    // model starts. None: only the application's base font.
    std::optional<AppRoute> expectedRoute;
  };

  // Takes the model over: listens to it, starts its init() and disposes it when destroyed.
  explicit KivoVpnApp(std::shared_ptr<VpnState> vpnState, QWidget* parent = nullptr);
  KivoVpnApp(std::shared_ptr<VpnState> vpnState, Options options, QWidget* parent = nullptr);
  ~KivoVpnApp() override;

  VpnState& vpnState() const { return *_vpnState; }
  // The root navigator: the routed screen at the bottom, every other screen pushed on it.
  Navigator* navigator() const { return _navigator; }
  AppRoute route() const { return _route; }
  bool isProtectionWatchActive() const { return _protectionTimer.isActive(); }

 public Q_SLOTS:
  // The application came to the foreground or left it.
  void didChangeAppLifecycleState(kivo::AppLifecycleState state);

 protected:
  // Keys sent to the window itself (nothing inside it has the focus) still go back or activate.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  AppRouterInputs _readInputs() const;
  void _onVpnStateChanged();
  void _applyRoute(const AppRouterInputs& inputs);
  void _applyLocale();
  void _watchProtection();
  void _protectionTick();
  void _onResume();
  void _onPause();
  static QCoro::Task<void> _confirmActivationLink(QPointer<KivoVpnApp> self,
                                                  std::shared_ptr<VpnState> vpnState);

  std::shared_ptr<VpnState> _vpnState;
  Scheduler* _scheduler;
  std::function<AppRouterInputs(const VpnState&)> _readRouterInputs;
  Navigator* _navigator = nullptr;
  AppRoute _route = AppRoute::spinner;
  bool _routed = false;
  quint64 _listenerToken = 0;
  Timer _protectionTimer;
  bool _updateRequiredSeen = false;
  bool _activationDialogOpen = false;
};

}  // namespace kivo

Q_DECLARE_METATYPE(kivo::AppLifecycleState)
