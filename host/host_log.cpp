/*
 * Defines the four logging categories declared in the header, each under its own component name.
 */
#include "host/host_log.h"

namespace kivo {

Q_LOGGING_CATEGORY(lcVPNManager, "is.kivonet.vpn.VPNManager")
Q_LOGGING_CATEGORY(lcAppDelegate, "is.kivonet.vpn.AppDelegate")
Q_LOGGING_CATEGORY(lcStatusBar, "is.kivonet.vpn.StatusBarManager")
Q_LOGGING_CATEGORY(lcLoginItem, "is.kivonet.vpn.LoginItem")

}  // namespace kivo
