// English texts. English status captions end in three full stops ("Connecting..."), while the
// privacy check's "Checking…" uses the ellipsis character: both are as the product shows them.

#include "app/l10n/text_tables.h"

namespace kivo::l10n {
namespace {

// indexById in app_localizations.cpp reads this list once, converts each text with
// QString::fromUtf8 and stores it under its id. The order and grouping of the entries therefore do
// not matter. An entry that is left out reads as an empty getter result, and for a repeated id the
// later entry wins. Several texts use non-ASCII characters (…, —, →), which the UTF-8 decoding
// keeps as written. The app name appears inside several sentences as plain text rather than
// through appTitle, so a rename must change each of them.
constexpr TextEntry kTexts[] = {
    {TextId::appTitle, "Kivo B2B"},
    {TextId::cancel, "Cancel"},
    {TextId::close, "Close"},
    {TextId::back, "Back"},
    {TextId::languageLabel, "Language"},
    {TextId::openVpnSettings, "Open VPN settings"},
    {TextId::statusConnecting, "Connecting..."},
    {TextId::statusConnected, "Connected"},
    {TextId::statusDisconnecting, "Disconnecting..."},
    {TextId::statusSwitching, "Switching..."},
    {TextId::statusDisconnected, "Disconnected"},

    {TextId::accountSwitchTitle, "Switch account?"},
    {TextId::accountSwitchBody,
     "This link connects the app to a different account and replaces the current one. Continue "
     "only if your organization sent you this link."},
    {TextId::accountSwitchConfirm, "Switch account"},

    {TextId::errorInvalidActivation, "Invalid activation code"},
    {TextId::errorActivationExpired, "Activation code expired"},
    {TextId::errorAccountDisabled, "Account is disabled"},
    {TextId::errorCertificate, "Could not verify the server certificate."},
    {TextId::errorPreviousSessionEnded, "Previous VPN session ended. Please reconnect."},
    {TextId::errorNoConnection, "No connection. Check your network and try again."},
    {TextId::errorActivateFailed, "Could not activate. Please try again."},
    {TextId::errorConnectFailed, "Could not connect. Please try again."},

    {TextId::networkCellular, "Cellular"},
    {TextId::networkNone, "None"},
    {TextId::networkUnknown, "Unknown"},

    {TextId::locationAmsterdam, "Amsterdam"},
    {TextId::locationNewYork, "New York"},
    {TextId::locationStockholm, "Stockholm"},
    {TextId::locationIsrael, "Israel"},
    {TextId::countryNetherlands, "Netherlands"},
    {TextId::countryUnitedStates, "United States"},
    {TextId::countrySweden, "Sweden"},
    {TextId::countryIsrael, "Israel"},

    {TextId::blockedRouteDownBypassOn,
     "VPN route is down. Russian sites and your exceptions still work."},
    {TextId::blockedRouteDown, "VPN route is down. Waiting for it to recover."},
    {TextId::blockedServerUnreachable,
     "The server is unreachable from your network. Internet is blocked for your protection (Kill "
     "Switch)."},
    {TextId::blockedInternet, "Internet blocked"},

    {TextId::protectionUpdating, "Updating protection…"},
    {TextId::protectionFinishSetup, "Finish setup in VPN settings"},
    {TextId::protectionActive, "Protected — your bypass rules are active"},
    {TextId::protectionOffHint, "Block internet whenever VPN is unavailable"},
    {TextId::protectionUnconfirmed, "Protection not confirmed"},

    {TextId::homeConnect, "Connect"},
    {TextId::homeConnectVpn, "Connect VPN"},
    {TextId::homeReconnecting, "Reconnecting"},
    {TextId::homeDisconnectTitle, "Disconnect VPN?"},
    {TextId::homeDisconnectBody,
     "The VPN will turn off and your traffic will go directly — the services you use will see "
     "your real IP address."},
    {TextId::homeDisconnectConfirm, "Disconnect"},

    {TextId::settingsTitle, "Settings"},
    {TextId::settingsKillSwitch, "Kill Switch"},
    {TextId::settingsRuBypass, "Russian IP Bypass"},
    {TextId::settingsRuBypassSubtitle, "Access Russian sites directly"},
    {TextId::settingsExtendedBypass, "Extended Bypass"},
    {TextId::settingsExtendedBypassSubtitle, "Route selected services directly, without VPN"},
    {TextId::settingsBypassedDomains, "Bypassed domains"},
    {TextId::settingsBypassListEmpty, "The list is empty — nothing will bypass the VPN."},
    {TextId::settingsBypassNote,
     "Synced to your account. Changes apply right away — the VPN reconnects briefly."},
    {TextId::settingsAddDomainHint, "Add domain (e.g. x.com)"},
    {TextId::settingsAddDomainTooltip, "Add domain"},
    {TextId::settingsAdBlock, "Ad Blocking"},
    {TextId::settingsAdBlockSubtitle, "Block ads at DNS level"},
    {TextId::settingsStartAtLogin, "Start at Login"},
    {TextId::settingsStartAtLoginSubtitle, "Open Kivo B2B and connect when you log in"},
    {TextId::settingsMenuBar, "Show in Menu Bar"},
    {TextId::settingsMenuBarSubtitle, "Quick access from the menu bar"},
    {TextId::settingsConnectionMethod, "Connection Method"},
    {TextId::settingsMethodDirectDescription, "Fastest — direct connection, best on WiFi"},
    {TextId::settingsMethodXhttpDescription, "Alternative engine for restrictive networks"},
    {TextId::settingsMethodNote, "For technical testing. Direct VLESS is recommended."},
    {TextId::settingsConnectionDiagnostics, "Connection Diagnostics"},
    {TextId::settingsInfo, "Info"},
    {TextId::settingsAppVersion, "App Version"},
    {TextId::settingsVpnBackend, "VPN Backend"},
    {TextId::settingsVpnBackendAvailable, "available"},

    {TextId::locationsTitle, "Locations"},
    {TextId::locationsLatencyTimeout, "timeout"},

    {TextId::diagnosticsTitle, "Diagnostics"},
    {TextId::diagnosticsCurrentSession, "Current Session"},
    {TextId::diagnosticsNetwork, "Network"},
    {TextId::diagnosticsMethod, "Method"},
    {TextId::diagnosticsServer, "Server"},
    {TextId::diagnosticsConnectTime, "Connect time"},
    {TextId::diagnosticsDuration, "Session"},
    {TextId::diagnosticsUpload, "Upload"},
    {TextId::diagnosticsDownload, "Download"},
    {TextId::diagnosticsNotConnected, "Not connected"},
    {TextId::diagnosticsMethodDirect, "Direct"},
    {TextId::diagnosticsDebug, "Debug"},
    {TextId::diagnosticsDebugLogging, "Debug Logging"},
    {TextId::diagnosticsDebugLoggingSubtitle, "Verbose sing-box logs (reconnects VPN)"},
    {TextId::diagnosticsConnectivityTests, "Connectivity Tests"},
    {TextId::diagnosticsTestConnection, "Test Connection"},
    {TextId::diagnosticsTesting, "Testing..."},
    {TextId::diagnosticsTestFailed, "failed"},
    {TextId::diagnosticsSessionHistory, "Session History"},
    {TextId::diagnosticsNoHistory, "No session history yet"},
    {TextId::diagnosticsCopyLog, "Copy Diagnostics Log"},
    {TextId::diagnosticsCopied, "Diagnostics copied to clipboard"},

    {TextId::stealthTitle, "Stealth Check"},
    {TextId::stealthRunCheck, "Run check"},
    {TextId::stealthChecking, "Checking…"},
    {TextId::stealthConnectFirst, "Connect the VPN to run the check"},
    {TextId::stealthCheckFailed, "Check failed — try again later"},
    {TextId::stealthDnsUnavailable, "Not available: this build has no DNS leak test service"},
    {TextId::stealthTimezone, "Timezone"},
    {TextId::stealthExitIp, "Exit IP"},
    {TextId::stealthExitRegion, "Exit region"},
    {TextId::stealthDeviceTimezone, "Device timezone"},
    {TextId::stealthTimezoneMatch, "Device timezone matches the exit region"},
    {TextId::stealthTimezoneAdvice,
     "Services compare the device timezone with your IP. How to change it: iPhone/iPad — Settings "
     "→ General → Date & Time; Mac — System Settings → General → Date & Time; Android — Settings "
     "→ System → Date & time; Windows — Settings → Time & language → Date & time."},
    {TextId::stealthVisibleResolvers, "Visible resolvers"},
    {TextId::stealthDnsLeak,
     "A Russian DNS resolver is visible from outside — DNS may be leaking past the tunnel"},
    {TextId::stealthDnsClean, "No Russian DNS resolver is visible from outside"},
    {TextId::stealthWebRtcAdvice,
     "The browser can expose your real IP via WebRTC. To verify: with the VPN on, open "
     "https://browserleaks.com/webrtc — your real IP must not appear. To disable: Firefox — "
     "about:config → media.peerconnection.enabled → false; Chrome/Edge — install the WebRTC "
     "Control extension; Safari — Develop menu → Experimental Features → disable WebRTC ICE "
     "candidates."},

    {TextId::activationSubtitle, "Enter your invite code to activate"},
    {TextId::activationScanQr, "Scan QR code"},
    {TextId::activationActivate, "Activate"},

    {TextId::updateRequiredTitle, "Update required"},
    {TextId::updateRequiredBody,
     "This version of Kivo B2B is no longer supported. Install the latest version to keep using "
     "the app. Your VPN keeps working while you update."},
    {TextId::updateNow, "Update"},
    {TextId::updateCheckAgain, "Check again"},
    {TextId::updateHelp, "Help"},
    {TextId::updateStillRequired, "This version still needs an update."},
    {TextId::updateCheckFailed, "Could not check for updates. Try again later."},
    {TextId::updateConnectToDownload, "Connect VPN to download"},
    {TextId::updateTurnOffVpn, "Turn off VPN"},
    {TextId::updateConnectedNote, "The VPN stays on while you download the update."},
    {TextId::updateAvailableTitle, "Update available"},
    {TextId::updateLater, "Later"},
    {TextId::updateBlockedNotice,
     "Internet is blocked by Kill Switch. Connect the VPN to download the update, or turn the VPN "
     "off."},
    {TextId::updateDialogTitle, "Before you update"},
    {TextId::updateDialogBody,
     "Kill Switch is on. While the update installs, the VPN stops and Kill Switch blocks the "
     "internet until you open the new version of Kivo B2B and connect. If you turn the VPN off "
     "first, the internet keeps working, but your traffic goes directly until you turn the VPN "
     "back on."},
    {TextId::updateDialogKeepVpn, "Keep VPN on and update"},
    {TextId::updateDialogTurnOff, "Turn off VPN and update"},
    {TextId::updateLinkFallbackNotice, "Could not open the link. Open it yourself:"},
    {TextId::updateCopyLink, "Copy link"},
    {TextId::updateLinkCopied, "Link copied"},
};

// The message methods fill these patterns with QString::arg. A method that passes two values in
// one call puts the first in %1 and the second in %2 wherever they stand, so a translation may
// reorder them. For example, durationMinutes with 3 and 7 gives "3m 7s". Qt reads a marker's
// number from the digits that follow it, so a digit placed straight after a marker would change
// which marker it is. Letters such as the "s" in "%1s" are safe.
constexpr MessageEntry kMessages[] = {
    {MessageId::activationLinkCurrent, "Current account: %1"},
    {MessageId::durationSeconds, "%1s"},
    {MessageId::durationMinutes, "%1m %2s"},
    {MessageId::durationHours, "%1h %2m"},
    {MessageId::latency, "%1ms"},
    {MessageId::methodUnavailable, "%1 — not offered by this subscription"},
    {MessageId::invalidDomain, "Invalid domain: %1"},
    {MessageId::stealthTzMismatch, "Mismatch: device is %1, exit is %2"},
    {MessageId::updateBuildLine, "Installed build %1, required %2 or newer"},
    {MessageId::updateAvailableBody, "Version %1 (%2) is ready to install."},
    {MessageId::updateDeadlineBody,
     "Starting %1, the app will work only after an update. Please update before then."},
    {MessageId::settingsUnreadable,
     "Settings cannot be read: %1 is not readable by this user. The app runs with default "
     "settings, and changes are not saved."},
    {MessageId::settingsUnwritable,
     "Settings cannot be saved: %1 is not writable by this user. Changes last until the app "
     "is closed."},
    {MessageId::settingsDamaged,
     "The settings file was damaged, so settings were reset. The damaged file is kept at %1."},
    {MessageId::settingsFolderInPlace,
     "Settings cannot be read: %1 is a folder, not the settings file. The app runs with default "
     "settings, and changes are not saved."},
};

}  // namespace

// Returns a view of the static array, which exists for the whole process. The Russian tables are
// read in the same way.
std::span<const TextEntry> englishTexts() { return kTexts; }
std::span<const MessageEntry> englishMessages() { return kMessages; }

}  // namespace kivo::l10n
