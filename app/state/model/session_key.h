#pragma once
// The values that tie a protection read or a repair to one session of the connection model.

#include <QString>
#include <optional>

namespace kivo {

// Compared by value: any change of attempt, user intent, selection, network or kill switch makes
// another session.
struct SessionKey {
  int connectAttemptId = 0;
  int userDisconnectEpoch = 0;
  int selectionGeneration = 0;
  QString selectedServerId;
  QString bypassMethod;
  std::optional<qint64> lastNetworkChangeAt;
  QString networkType;
  bool killSwitch = false;
  bool operator==(const SessionKey&) const = default;
};

}  // namespace kivo
