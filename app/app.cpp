#include "app/app.h"

#include <QDebug>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLocale>
#include <QPalette>
#include <QThreadPool>
#include <QVBoxLayout>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/l10n/app_localizations.h"
#include "app/screens/home_screen.h"
#include "app/screens/placeholder_screens.h"
#include "app/services/deployment.h"
#include "app/services/diagnostics/automation_harness.h"
#include "app/services/telemetry/telemetry_service.h"
#include "app/state/subscription_url.h"
#include "app/state/vpn_state.h"
#include "app/widgets/dialogs.h"
#include "app/widgets/navigator.h"
#include "app/widgets/spinner.h"
#include "app/widgets/theme.h"
#include "engine/async/tasks.h"
#include "engine/errors.h"
#include "engine/plugins/preferences_store.h"

namespace kivo {

QString appWindowTitle() {
  return QStringLiteral("Kivo B2B") + QString::fromUtf8(kDeploymentTitleSuffix);
}

const AppLocalizations& appStrings(const VpnState& vpnState) {
  return appLocalizationsFor(vpnState.appLanguage());
}

// ---------------------------------------------------------------------------------------------
// Error hook

namespace {

FrameworkErrorHandler& frameworkErrorHandler() {
  static FrameworkErrorHandler handler;
  return handler;
}

}  // namespace

FrameworkErrorHandler setFrameworkErrorHandler(FrameworkErrorHandler handler) {
  return std::exchange(frameworkErrorHandler(), std::move(handler));
}

void presentFrameworkError(std::exception_ptr error) {
  qWarning().noquote() << "[KivoVpnApp] exception caught by the user interface"
                       << errorTypeName(error) << "-" << errorText(error);
}

void reportFrameworkError(std::exception_ptr error) {
  const FrameworkErrorHandler& handler = frameworkErrorHandler();
  if (!handler) {
    presentFrameworkError(error);
    return;
  }
  try {
    handler(error);
  } catch (...) {
    // A failing reporter must not turn one error into a crash.
    presentFrameworkError(error);
    presentFrameworkError(std::current_exception());
  }
}

// ---------------------------------------------------------------------------------------------
// Decisions

AppRouterInputs AppRouterInputs::from(const VpnState& vpnState) {
  AppRouterInputs inputs;
  inputs.initialized = vpnState.initialized();
  inputs.activated = vpnState.isActivated();
  inputs.updateRequired = vpnState.appUpdateRequired();
  inputs.activationPending = vpnState.pendingActivationCode().has_value();
  return inputs;
}

AppRoute routeFor(const AppRouterInputs& inputs) {
  if (!inputs.initialized) return AppRoute::spinner;
  if (!inputs.activated) return AppRoute::activation;
  if (inputs.updateRequired) return AppRoute::updateRequired;
  return AppRoute::home;
}

AppRoute expectedFirstRoute(const PreferencesStore* preferences) {
  std::optional<QString> stored;
  try {
    if (preferences) stored = preferences->getString(QStringLiteral("subscription_url"));
  } catch (const std::exception&) {
    // Stored as another type: not an address to expect an account from.
  }
  const bool accountStored = stored && !stored->isEmpty() && *stored != defaultSubscriptionUrl();
  return accountStored ? AppRoute::home : AppRoute::activation;
}

bool protectionWatchShouldRead(bool initialized, bool manualStop, bool killSwitch,
                               VpnProtectionPhase phase) {
  if (!initialized || manualStop) return false;
  return killSwitch || phase == VpnProtectionPhase::blocked ||
         phase == VpnProtectionPhase::forwarding;
}

QString appLifecycleStateName(AppLifecycleState state) {
  switch (state) {
    case AppLifecycleState::resumed:
      return QStringLiteral("resumed");
    case AppLifecycleState::inactive:
      return QStringLiteral("inactive");
    case AppLifecycleState::hidden:
      return QStringLiteral("hidden");
    case AppLifecycleState::paused:
      return QStringLiteral("paused");
    case AppLifecycleState::detached:
      break;
  }
  return QStringLiteral("detached");
}

AppLifecycleState appLifecycleStateFrom(Qt::ApplicationState state) {
  switch (state) {
    case Qt::ApplicationActive:
      return AppLifecycleState::resumed;
    case Qt::ApplicationInactive:
      return AppLifecycleState::inactive;
    case Qt::ApplicationHidden:
      return AppLifecycleState::hidden;
    case Qt::ApplicationSuspended:
      break;
  }
  return AppLifecycleState::paused;
}

// ---------------------------------------------------------------------------------------------
// Root widget

namespace {

// The root screen until the model is ready: a centred progress indicator on the page colour.
QWidget* makeLoadingPage(Scheduler& scheduler, QWidget* parent) {
  auto* page = new QWidget(parent);
  page->setObjectName(QStringLiteral("app-loading"));
  auto* spinner = new Spinner(page, scheduler);
  spinner->setObjectName(QStringLiteral("app-loading-spinner"));
  auto* layout = new QVBoxLayout(page);
  layout->addWidget(spinner, 0, Qt::AlignCenter);
  return page;
}

// Loads the face of each of `fonts` from `next` on, one per turn of the loop, so that work the
// loop has queued meanwhile (the model's start-up) waits for one face at most.
void loadFacesFrom(std::shared_ptr<const QList<QFont>> fonts, qsizetype next) {
  if (next >= fonts->size()) return;
  (void)QFontMetrics(fonts->at(next)).height();
  // The application may be ending: the rest is not needed then.
  if (QCoreApplication* app = QCoreApplication::instance()) {
    QMetaObject::invokeMethod(
        app, [fonts, next] { loadFacesFrom(fonts, next + 1); }, Qt::QueuedConnection);
  }
}

// The fonts are read the first time a text is laid out: the font configuration parsed and the
// installed fonts listed, then the face of each size and weight of the application's font
// loaded. Here that is the first screen after start-up, so a third of the program's whole
// start-up work would wait until the model has started and then hold that screen back. Read
// ahead while the model starts, when the loop mostly waits: the list on a worker thread (the font
// database is thread-safe and the same whichever thread fills it), then the faces the first
// screens use on the loop, where text is laid out (each thread keeps its own loaded faces). What
// is shown does not change, only when the work is done.
void readFontsAhead(std::optional<AppRoute> expectedRoute) {
  static std::once_flag once;
  std::call_once(once, [expectedRoute] {
    QThreadPool::globalInstance()->start([expectedRoute] {
      (void)QFontDatabase::families();
      QMetaObject::invokeMethod(
          QCoreApplication::instance(),
          [expectedRoute] {
            QList<QFont> fonts{Theme::font()};
            if (expectedRoute == AppRoute::activation) fonts = Theme::activationScreenFonts();
            if (expectedRoute == AppRoute::home) fonts = Theme::homeScreenFonts();
            loadFacesFrom(std::make_shared<const QList<QFont>>(std::move(fonts)), 0);
          },
          Qt::QueuedConnection);
    });
  });
}

}  // namespace

KivoVpnApp::KivoVpnApp(std::shared_ptr<VpnState> vpnState, QWidget* parent)
    : KivoVpnApp(std::move(vpnState), Options(), parent) {}

KivoVpnApp::KivoVpnApp(std::shared_ptr<VpnState> vpnState, Options options, QWidget* parent)
    : QWidget(parent),
      _vpnState(std::move(vpnState)),
      _scheduler(options.scheduler ? options.scheduler : &Scheduler::main()),
      _readRouterInputs(std::move(options.readRouterInputs)) {
  if (!_vpnState) throw ArgumentError(QStringLiteral("KivoVpnApp needs a VpnState"));
  setObjectName(QStringLiteral("kivo-vpn-app"));
  setWindowTitle(appWindowTitle());
  setAutoFillBackground(true);
  QPalette page = palette();
  page.setColor(QPalette::Window, Theme::kPage);
  setPalette(page);
  // Narrower than this the screens stop being usable; every screen is laid out to fit it.
  setMinimumWidth(kMinimumWidth);

  readFontsAhead(options.expectedRoute);
  _navigator = new Navigator(this, *_scheduler);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(_navigator);
  _applyLocale();
  _applyRoute(_readInputs());

  _listenerToken = _vpnState->addListener(guarded([this] { _onVpnStateChanged(); }));
  if (options.followApplicationState) {
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
      connect(app, &QGuiApplication::applicationStateChanged, this,
              guarded([this](Qt::ApplicationState state) {
                didChangeAppLifecycleState(appLifecycleStateFrom(state));
              }));
    }
  }
  _watchProtection();
  (options.automationHarness ? *options.automationHarness : AutomationHarness::instance())
      .attach(*_vpnState);
  // Not awaited: the router shows the spinner until the model says it is initialised. A failure
  // becomes the model's error (and the spinner stays).
  std::weak_ptr<VpnState> weak = _vpnState;
  detach(_vpnState->init(), [weak](std::exception_ptr error) {
    if (auto model = weak.lock()) model->setError(errorText(error));
  });
}

KivoVpnApp::~KivoVpnApp() {
  _protectionTimer.cancel();
  _vpnState->removeListener(_listenerToken);
  // The screens listen to the model: they go first.
  delete _navigator;
  _navigator = nullptr;
  _vpnState->dispose();
}

AppRouterInputs KivoVpnApp::_readInputs() const {
  return _readRouterInputs ? _readRouterInputs(*_vpnState) : AppRouterInputs::from(*_vpnState);
}

void KivoVpnApp::_onVpnStateChanged() {
  const AppRouterInputs inputs = _readInputs();
  _applyLocale();
  _applyRoute(inputs);

  // Only the rising edge closes what is open: pushed screens and dialogs go, and the update gate
  // the router has just put at the bottom is what remains. Posted, so it runs after this round
  // of notifications has updated every screen.
  const bool required = inputs.initialized && inputs.updateRequired;
  if (required && !_updateRequiredSeen) {
    QPointer<Navigator> navigator(_navigator);
    _scheduler->post(guarded([navigator] {
      if (navigator) navigator->popUntilRoot();
    }));
  }
  _updateRequiredSeen = required;

  if (inputs.activationPending && !_activationDialogOpen) {
    _activationDialogOpen = true;
    QPointer<KivoVpnApp> self(this);
    std::shared_ptr<VpnState> model = _vpnState;
    _scheduler->post(guarded([self, model] {
      if (self) detach(_confirmActivationLink(self, model));
    }));
  }
}

void KivoVpnApp::_applyRoute(const AppRouterInputs& inputs) {
  const AppRoute route = routeFor(inputs);
  if (_routed && route == _route) return;
  _routed = true;
  _route = route;
  QWidget* page = nullptr;
  // Made where the navigator keeps its pages: the screen is styled once, when it shows.
  QWidget* parent = _navigator->pageParent();
  switch (route) {
    case AppRoute::spinner:
      page = makeLoadingPage(*_scheduler, parent);
      break;
    case AppRoute::activation:
      page = makeActivationScreen(*_vpnState, *_scheduler, parent);
      break;
    case AppRoute::updateRequired:
      page = makeUpdateRequiredScreen(*_vpnState, *_scheduler, parent);
      break;
    case AppRoute::home:
      page = new HomeScreen(*_vpnState, *_scheduler, parent);
      break;
  }
  _navigator->replaceRoot(page);
}

void KivoVpnApp::_applyLocale() {
  const QLocale locale(appStrings(*_vpnState).localeName());
  if (this->locale() != locale) setLocale(locale);
}

void KivoVpnApp::_watchProtection() {
  _protectionTimer = _scheduler->every(kProtectionWatchMs, guarded([this] { _protectionTick(); }));
}

void KivoVpnApp::_protectionTick() {
  const VpnState& model = *_vpnState;
  if (!protectionWatchShouldRead(model.initialized(), model.manualStop(), model.killSwitch(),
                                 model.protection().phase)) {
    return;
  }
  // The model runs one read at a time; a tick during a read joins it.
  detach(_vpnState->refreshProtection());
}

void KivoVpnApp::keyPressEvent(QKeyEvent* event) {
  if (_navigator && _navigator->handleKey(event)) {
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

void KivoVpnApp::didChangeAppLifecycleState(AppLifecycleState state) {
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  fields["state"] = appLifecycleStateName(state).toStdString();
  detach(TelemetryService::instance().logEvent(QStringLiteral("app_lifecycle_changed"),
                                               std::move(fields), QStringLiteral("debug")));
  if (state == AppLifecycleState::resumed) {
    _onResume();
  } else {
    _onPause();
  }
}

void KivoVpnApp::_onResume() {
  _watchProtection();
  detach(_vpnState->refreshStatus());
  detach(_vpnState->verifyTunnelOnResume());
  _vpnState->_recomputeAppUpdate();
  _vpnState->maybeRefreshAppUpdatePolicyOnResume();
}

void KivoVpnApp::_onPause() { _protectionTimer.cancel(); }

namespace {
// The switch dialog's answers. Kept out of the coroutine below: GCC 12 has crashed compiling a
// type declared inside a coroutine's body and used in a template there.
constexpr int kSwitchCancel = 0;
constexpr int kSwitchConfirm = 1;
}  // namespace

QCoro::Task<void> KivoVpnApp::_confirmActivationLink(QPointer<KivoVpnApp> self,
                                                     std::shared_ptr<VpnState> vpnState) {
  QWidget* host = self && self->_navigator ? self->_navigator->current() : nullptr;
  if (!host || !vpnState->pendingActivationCode()) {
    if (self) self->_activationDialogOpen = false;
    co_return;
  }
  const QString account = vpnState->userName();
  const AppLocalizations& strings = appStrings(*vpnState);
  auto* dialog = new AlertDialog(host);
  dialog->setObjectName(QStringLiteral("account-switch-dialog"));
  dialog->setTitle(strings.accountSwitchTitle());
  QString body = strings.accountSwitchBody();
  if (!account.isEmpty()) body += QStringLiteral("\n\n") + strings.activationLinkCurrent(account);
  // Plain text: the account name comes from the panel.
  dialog->setBodyText(body);
  dialog->addAction(strings.cancel(), kSwitchCancel, QStringLiteral("account-switch-cancel"));
  dialog->addAction(strings.accountSwitchConfirm(), kSwitchConfirm,
                    QStringLiteral("account-switch-confirm"));
  SharedTask<std::optional<int>> answer = dialog->openAsync(*self->_scheduler);
  const std::optional<int> result = co_await answer;

  if (self) self->_activationDialogOpen = false;
  if (!self) co_return;
  // Dismissed without an answer declines, as Cancel does.
  QCoro::Task<void> resolving = vpnState->resolvePendingActivation(result == kSwitchConfirm);
  co_await resolving;
}

}  // namespace kivo
