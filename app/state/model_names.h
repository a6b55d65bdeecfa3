#pragma once
// Names that more than one file of the connection model writes.

#include <QString>

namespace kivo::model_names {

// The stored setting, mirrored to the host's shared settings, that says the user stopped the VPN.
inline const QString kManualStopKey = QStringLiteral("manual_stop");

// How a protection gate episode ends when the session it belongs to ends.
inline const QString kSessionEnded = QStringLiteral("session_ended");

}  // namespace kivo::model_names
