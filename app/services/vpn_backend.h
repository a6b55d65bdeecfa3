#pragma once
// How the connection model drives the host. Its one production implementation is the channel
// client SingboxService; tests substitute their own. Failures of the host become neutral values
// except where an operation says otherwise.

#include <QCoro/QCoroTask>
#include <QString>
#include <QVariantMap>
#include <optional>

#include "app/services/vpn_protection.h"
#include "engine/async/stream.h"

namespace kivo {

class VpnBackend {
 public:
  virtual ~VpnBackend() = default;

  // Host errors propagate.
  virtual QCoro::Task<bool> saveConfig(QString config) = 0;
  // Fails with the host's refusal as a TextFailure, or a TimeoutException after 45 s.
  virtual QCoro::Task<bool> startVPN(bool killSwitch, QString mode) = 0;
  // False after 12 s or on a host error.
  virtual QCoro::Task<bool> stopVPN() = 0;
  virtual QCoro::Task<bool> forceStopVPN() = 0;
  virtual QCoro::Task<QString> getVPNStatus() = 0;    // "Stopped" when absent
  virtual QCoro::Task<QString> getNetworkType() = 0;  // "unknown" when absent
  virtual QCoro::Task<QString> getLastError() = 0;    // "" when absent
  virtual QCoro::Task<QString> getDebugLogTail(int maxBytes) = 0;
  virtual QCoro::Task<std::optional<QString>> pingNE() = 0;
  virtual QCoro::Task<VpnProtectionSnapshot> getProtectionState() = 0;
  virtual QCoro::Task<bool> setKillSwitch(bool enabled) = 0;
  virtual QCoro::Task<bool> openProtectionSettings() = 0;
  // The menu-bar item and start at login: true when the host made the change; false when it is
  // missing or answers anything else; a host refusal fails with its text as a TextFailure.
  virtual QCoro::Task<bool> setMenuBarEnabled(bool enabled) = 0;
  virtual QCoro::Task<bool> setStartOnStartup(bool enabled) = 0;
  // What the host has now; none when it gives no Boolean answer.
  virtual QCoro::Task<std::optional<bool>> getMenuBarEnabled() = 0;
  virtual QCoro::Task<std::optional<bool>> getStartOnStartup() = 0;
  virtual QCoro::Task<QString> getSharedDefault(QString key) = 0;
  virtual QCoro::Task<bool> setSharedDefault(QString key, QString value) = 0;
  // Host errors propagate.
  virtual QCoro::Task<bool> clearRuntimeState() = 0;

  virtual BroadcastStream<QVariantMap> onStatusChanged() = 0;
  virtual BroadcastStream<QVariantMap> onTrafficUpdate() = 0;
  virtual BroadcastStream<QVariantMap> onLogMessage() = 0;
  virtual BroadcastStream<QVariantMap> onLatencyUpdate() = 0;
  virtual BroadcastStream<QVariantMap> onNetworkChanged() = 0;
  // Activation codes the host hands over ("deepLinkActivate").
  virtual BroadcastStream<QString> onDeepLink() = 0;
  virtual void dispose() = 0;
};

}  // namespace kivo
