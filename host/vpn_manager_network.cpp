// The network path monitor and the "network_events" it sends.

#include <QPointer>

#include "engine/text.h"
#include "host/vpn_manager.h"
#include "platform/dispatch/serial_queue.h"
#include "platform/path_monitor/path_monitor.h"

namespace kivo {

// Cancelling an earlier monitor first leaves a single monitor feeding handlePathUpdate.
void VPNManager::startNetworkMonitor() {
  if (appNetworkMonitor_) appNetworkMonitor_->cancel();
  appNetworkMonitor_ = makePathMonitor_();
  if (!appNetworkMonitor_) {
    log(QStringLiteral("[NET] NWPathMonitor unavailable"));
    return;
  }
  log(QStringLiteral("[NET] NWPathMonitor started"));
  QPointer<VPNManager> self(this);
  // The handler captures a guarded pointer, so an update that arrives after this manager is gone
  // is dropped.
  appNetworkMonitor_->setUpdateHandler([self](const NetworkPath& path) {
    if (self) self->handlePathUpdate(path);
  });
  appNetworkMonitor_->start(*networkMonitorQueue_);
}

void VPNManager::handlePathUpdate(const NetworkPath& path) {
  QString type;
  // Wi-Fi is checked first, so a path that reports both Wi-Fi and wired Ethernet counts as "wifi".
  if (path.usesWifi) {
    type = QStringLiteral("wifi");
  } else if (path.usesWiredEthernet) {
    type = QStringLiteral("ethernet");
  } else {
    return;  // Only Wi-Fi and wired paths are reported.
  }
  const bool hasInternet = path.status == NetworkPath::Status::Satisfied;
  // An event goes out only when the type or reachability differs from the last one sent. Repeated
  // identical updates send nothing, and a change in isExpensive alone is not reported.
  if (lastEmittedNetworkType_ == type && lastEmittedHasInternet_ == hasInternet) return;
  lastEmittedNetworkType_ = type;
  lastEmittedHasInternet_ = hasInternet;
  log(QStringLiteral("[NET] path: ") + NetworkPath::statusWord(path.status) +
      QStringLiteral(" - wifi:") + boolText(path.usesWifi) + QStringLiteral(" ethernet:") +
      boolText(path.usesWiredEthernet));
  networkStreamHandler_->send(QVariantMap{
      {QStringLiteral("networkType"), type},
      {QStringLiteral("isExpensive"), path.isExpensive},
      {QStringLiteral("hasInternet"), hasInternet},
  });
}

// This answers from the monitor's current path, not from the last emitted event. A path with
// neither Wi-Fi nor Ethernet, or no path at all, gives "other", and no monitor at all gives
// "unknown".
void VPNManager::getNetworkType(const Arguments&, MethodResult result) {
  if (!appNetworkMonitor_) {
    result.success(QStringLiteral("unknown"));
    return;
  }
  const auto path = appNetworkMonitor_->currentPath();
  if (path && path->usesWifi) {
    result.success(QStringLiteral("wifi"));
  } else if (path && path->usesWiredEthernet) {
    result.success(QStringLiteral("ethernet"));
  } else {
    result.success(QStringLiteral("other"));
  }
}

}  // namespace kivo
