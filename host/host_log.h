#pragma once
// The host's system log: one category per component, like the platform's subsystem/category pairs.

#include <QLoggingCategory>
#include <QString>

namespace kivo {

Q_DECLARE_LOGGING_CATEGORY(lcVPNManager)
Q_DECLARE_LOGGING_CATEGORY(lcAppDelegate)
Q_DECLARE_LOGGING_CATEGORY(lcStatusBar)
Q_DECLARE_LOGGING_CATEGORY(lcLoginItem)

inline void systemLog(const QLoggingCategory& category, const QString& line) {
  qCDebug(category).noquote() << line;
}

}  // namespace kivo
