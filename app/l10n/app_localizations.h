#pragma once
// The interface texts in English and Russian: one getter per fixed text, one method per message
// with placeholders, and the lookup that picks the language for a locale.

#include <QString>

#include "engine/errors.h"

namespace kivo {

// Every fixed text of the interface, grouped by the screen that owns it. Each entry becomes a
// `TextId` value and an `AppLocalizations` getter of the same name. A screen that shows the same
// words as another screen, for the same purpose, reuses the owner's getter.
// clang-format off
#define KIVO_L10N_TEXTS(X)                                                                        \
  /* Shared by several screens */                                                                 \
  X(appTitle)                      /* window, home app bar, activation title */                   \
  X(cancel)                        /* every dialog's cancel, the connect button's cancel hint */  \
  X(close)                         /* the update-link dialog's only button */                    \
  X(back)                          /* the app bar's back button (tooltip, accessible name) */     \
  X(languageLabel)                 /* settings section header, language selector tooltip */       \
  X(openVpnSettings)               /* settings and update-required screen */                      \
  X(statusConnecting)              /* connect button caption, update-required status line */     \
  X(statusConnected)                                                                              \
  X(statusDisconnecting)                                                                          \
  X(statusSwitching)                                                                              \
  X(statusDisconnected)                                                                           \
  /* Account switch confirmation (activation link while signed in) */                             \
  X(accountSwitchTitle)                                                                           \
  X(accountSwitchBody)                                                                            \
  X(accountSwitchConfirm)                                                                         \
  /* Display functions: error messages */                                                         \
  X(errorInvalidActivation)                                                                       \
  X(errorActivationExpired)                                                                       \
  X(errorAccountDisabled)                                                                         \
  X(errorCertificate)                                                                             \
  X(errorPreviousSessionEnded)                                                                    \
  X(errorNoConnection)                                                                            \
  X(errorActivateFailed)                                                                          \
  X(errorConnectFailed)                                                                           \
  /* Display functions: network types */                                                          \
  X(networkCellular)                                                                              \
  X(networkNone)                                                                                  \
  X(networkUnknown)                                                                               \
  /* Display functions: locations and countries */                                                \
  X(locationAmsterdam)                                                                            \
  X(locationNewYork)                                                                              \
  X(locationStockholm)                                                                            \
  X(locationIsrael)                                                                               \
  X(countryNetherlands)                                                                           \
  X(countryUnitedStates)                                                                          \
  X(countrySweden)                                                                                \
  X(countryIsrael)                                                                                \
  /* Display functions: status while the kill switch blocks traffic */                            \
  X(blockedRouteDownBypassOn)                                                                     \
  X(blockedRouteDown)                                                                             \
  X(blockedServerUnreachable)                                                                     \
  X(blockedInternet)                                                                              \
  /* The kill-switch summary (the route-down and blocked rows are the blocked-state texts) */      \
  X(protectionUpdating)                                                                           \
  X(protectionFinishSetup)                                                                        \
  X(protectionActive)                                                                             \
  X(protectionOffHint)                                                                            \
  X(protectionUnconfirmed)                                                                        \
  /* Home screen */                                                                               \
  X(homeConnect)                                                                                  \
  X(homeConnectVpn)                                                                               \
  X(homeReconnecting)                                                                             \
  X(homeDisconnectTitle)                                                                          \
  X(homeDisconnectBody)                                                                           \
  X(homeDisconnectConfirm)                                                                        \
  /* Settings screen */                                                                           \
  X(settingsTitle)                 /* also the home screen's settings tooltip */                  \
  X(settingsKillSwitch)                                                                           \
  X(settingsRuBypass)                                                                             \
  X(settingsRuBypassSubtitle)                                                                     \
  X(settingsExtendedBypass)                                                                       \
  X(settingsExtendedBypassSubtitle)                                                               \
  X(settingsBypassedDomains)                                                                      \
  X(settingsBypassListEmpty)                                                                      \
  X(settingsBypassNote)                                                                           \
  X(settingsAddDomainHint)                                                                        \
  X(settingsAddDomainTooltip)                                                                     \
  X(settingsAdBlock)                                                                              \
  X(settingsAdBlockSubtitle)                                                                      \
  X(settingsStartAtLogin)                                                                         \
  X(settingsStartAtLoginSubtitle)                                                                 \
  X(settingsMenuBar)                                                                              \
  X(settingsMenuBarSubtitle)                                                                      \
  X(settingsConnectionMethod)      /* also the update-required screen's method label */           \
  X(settingsMethodDirectDescription)                                                              \
  X(settingsMethodXhttpDescription)                                                               \
  X(settingsMethodNote)                                                                           \
  X(settingsConnectionDiagnostics)                                                                \
  X(settingsInfo)                                                                                 \
  X(settingsAppVersion)                                                                           \
  X(settingsVpnBackend)                                                                           \
  X(settingsVpnBackendAvailable)                                                                  \
  /* Locations screen */                                                                          \
  X(locationsTitle)                /* also the update-required screen's location label */         \
  X(locationsLatencyTimeout)                                                                      \
  /* Diagnostics screen */                                                                        \
  X(diagnosticsTitle)              /* also the settings section header */                         \
  X(diagnosticsCurrentSession)                                                                    \
  X(diagnosticsNetwork)                                                                           \
  X(diagnosticsMethod)                                                                            \
  X(diagnosticsServer)                                                                            \
  X(diagnosticsConnectTime)                                                                       \
  X(diagnosticsDuration)                                                                          \
  X(diagnosticsUpload)                                                                            \
  X(diagnosticsDownload)                                                                          \
  X(diagnosticsNotConnected)                                                                      \
  X(diagnosticsMethodDirect)                                                                      \
  X(diagnosticsDebug)                                                                             \
  X(diagnosticsDebugLogging)                                                                      \
  X(diagnosticsDebugLoggingSubtitle)                                                              \
  X(diagnosticsConnectivityTests)                                                                 \
  X(diagnosticsTestConnection)                                                                    \
  X(diagnosticsTesting)                                                                           \
  X(diagnosticsTestFailed)                                                                        \
  X(diagnosticsSessionHistory)                                                                    \
  X(diagnosticsNoHistory)                                                                         \
  X(diagnosticsCopyLog)                                                                           \
  X(diagnosticsCopied)                                                                            \
  /* Privacy check screen */                                                                      \
  X(stealthTitle)                  /* also the settings navigation card */                        \
  X(stealthRunCheck)                                                                              \
  X(stealthChecking)               /* the running button and both cards without a result */       \
  X(stealthConnectFirst)                                                                          \
  X(stealthCheckFailed)                                                                           \
  X(stealthDnsUnavailable)         /* the build has no DNS-leak test service */                   \
  X(stealthTimezone)               /* section header and card title */                           \
  X(stealthExitIp)                                                                                \
  X(stealthExitRegion)                                                                            \
  X(stealthDeviceTimezone)                                                                        \
  X(stealthTimezoneMatch)                                                                         \
  X(stealthTimezoneAdvice)                                                                        \
  X(stealthVisibleResolvers)                                                                      \
  X(stealthDnsLeak)                                                                               \
  X(stealthDnsClean)                                                                              \
  X(stealthWebRtcAdvice)                                                                          \
  /* Activation screen */                                                                         \
  X(activationSubtitle)                                                                           \
  X(activationScanQr)              /* scan action tooltip and scanner title */                    \
  X(activationActivate)                                                                           \
  /* Update screens and banner */                                                                 \
  X(updateRequiredTitle)                                                                          \
  X(updateRequiredBody)                                                                           \
  X(updateNow)                     /* update button of the screen and the banner */               \
  X(updateCheckAgain)                                                                             \
  X(updateHelp)                                                                                   \
  X(updateStillRequired)                                                                          \
  X(updateCheckFailed)                                                                            \
  X(updateConnectToDownload)                                                                      \
  X(updateTurnOffVpn)                                                                             \
  X(updateConnectedNote)                                                                          \
  X(updateAvailableTitle)          /* banner title, settings version-row subtitle */              \
  X(updateLater)                                                                                  \
  X(updateBlockedNotice)                                                                          \
  X(updateDialogTitle)                                                                            \
  X(updateDialogBody)                                                                             \
  X(updateDialogKeepVpn)                                                                          \
  X(updateDialogTurnOff)                                                                          \
  X(updateLinkFallbackNotice)                                                                     \
  X(updateCopyLink)                                                                               \
  X(updateLinkCopied)
// clang-format on

enum class TextId {
#define KIVO_L10N_ENUM(name) name,
  KIVO_L10N_TEXTS(KIVO_L10N_ENUM)
#undef KIVO_L10N_ENUM
};

inline constexpr int kTextIdCount = 0
#define KIVO_L10N_COUNT(name) +1
    KIVO_L10N_TEXTS(KIVO_L10N_COUNT)
#undef KIVO_L10N_COUNT
    ;

// The messages with placeholders; each has a pattern per language with %1, %2 markers.
enum class MessageId {
  activationLinkCurrent,
  durationSeconds,
  durationMinutes,
  durationHours,
  latency,
  methodUnavailable,
  invalidDomain,
  stealthTzMismatch,
  updateBuildLine,
  updateAvailableBody,
  updateDeadlineBody,
  settingsUnreadable,
  settingsUnwritable,
  settingsDamaged,
  settingsFolderInPlace,
};
inline constexpr int kMessageIdCount = static_cast<int>(MessageId::settingsFolderInPlace) + 1;

// The texts of one interface language. The implementations differ only in their tables; the
// getters and message methods read them, so a text missing from a table reads as empty (and the
// table test names it) instead of failing at run time.
class AppLocalizations {
 public:
  virtual ~AppLocalizations() = default;
  AppLocalizations(const AppLocalizations&) = delete;
  AppLocalizations& operator=(const AppLocalizations&) = delete;

  // The canonical locale name: "en" or "ru".
  virtual QString localeName() const = 0;
  // The fixed text `id`; empty when the table lacks it.
  virtual QString text(TextId id) const = 0;
  // The pattern of message `id`, with %1, %2 for its placeholders; empty when the table lacks it.
  virtual QString messagePattern(MessageId id) const = 0;

#define KIVO_L10N_GETTER(name) \
  QString name() const { return text(TextId::name); }
  KIVO_L10N_TEXTS(KIVO_L10N_GETTER)
#undef KIVO_L10N_GETTER

  QString activationLinkCurrent(const QString& account) const;
  QString durationSeconds(qint64 seconds) const;
  QString durationMinutes(qint64 minutes, qint64 seconds) const;
  QString durationHours(qint64 hours, qint64 minutes) const;
  QString latency(qint64 ms) const;
  QString methodUnavailable(const QString& description) const;
  QString invalidDomain(const QString& domain) const;
  QString stealthTzMismatch(const QString& device, const QString& exit) const;
  QString updateBuildLine(qint64 installed, qint64 required) const;
  QString updateAvailableBody(const QString& name, qint64 build) const;
  QString updateDeadlineBody(const QString& date) const;
  // The settings file: `path` cannot be read, or cannot be written (a file or its folder), or it
  // was damaged and is kept at `path`, or a folder stands at `path` in the file's place.
  QString settingsUnreadable(const QString& path) const;
  QString settingsUnwritable(const QString& path) const;
  QString settingsDamaged(const QString& path) const;
  QString settingsFolderInPlace(const QString& path) const;

 protected:
  AppLocalizations() = default;
};

class AppLocalizationsEn final : public AppLocalizations {
 public:
  QString localeName() const override;
  QString text(TextId id) const override;
  QString messagePattern(MessageId id) const override;
};

class AppLocalizationsRu final : public AppLocalizations {
 public:
  QString localeName() const override;
  QString text(TextId id) const override;
  QString messagePattern(MessageId id) const override;
};

// Raised for a locale whose language the interface does not speak.
class LocalizationError : public Error {
 public:
  explicit LocalizationError(const QString& message) : Error(message, message) {}
  QString typeName() const override { return QStringLiteral("LocalizationError"); }
};

// Whether the interface speaks the language of `locale` ("en", "ru", also with a region such as
// "ru_RU" or "en-US").
bool isSupportedLocale(const QString& locale);

// The texts for `locale` by its language code; they live for the whole process. Throws
// LocalizationError for any language other than English and Russian.
const AppLocalizations& lookupAppLocalizations(const QString& locale);

// The texts of the interface language the model holds: its own language when the interface
// speaks it, English otherwise. Never throws.
const AppLocalizations& appLocalizationsFor(const QString& appLanguage);

// True when `strings` is the Russian implementation.
bool isRussian(const AppLocalizations& strings);

// The choice rule for a text pair that a screen writes inline: the Russian member in the Russian
// interface, the English one otherwise.
QString pick(const AppLocalizations& strings, const QString& ru, const QString& en);

}  // namespace kivo
