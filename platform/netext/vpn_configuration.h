#pragma once
// The content of a VPN profile as the system's VPN preferences keep it (description, enabled flag,
// protocol, on-demand rules), the connection status values, the error object of this layer, and
// the JSON form in which the stand-in stores profiles.

#include <QList>
#include <QString>
#include <QVariantMap>
#include <nlohmann/json.hpp>
#include <optional>
#include <variant>

#include "engine/errors.h"

namespace kivo {

// The connection status with the platform's raw values.
enum class VpnStatus : int {
  Invalid = 0,
  Disconnected = 1,
  Connecting = 2,
  Connected = 3,
  Reasserting = 4,
  Disconnecting = 5,
};

// No tunnel: never configured, or stopped.
inline bool isDown(VpnStatus status) {
  return status == VpnStatus::Invalid || status == VpnStatus::Disconnected;
}

// Error codes of the VPN preferences and connections, numbered as the platform numbers them.
enum class VpnErrorCode : int {
  ConfigurationInvalid = 1,
  ConfigurationDisabled = 2,
  ConnectionFailed = 3,
  ConfigurationStale = 4,
  ConfigurationReadWriteFailed = 5,
  ConfigurationUnknown = 6,
};

inline const QString kVpnErrorDomain = QStringLiteral("NEVPNErrorDomain");

PlatformError vpnError(VpnErrorCode code, const QString& description);

enum class InterfaceType { Any, Ethernet, WiFi, Cellular };

struct OnDemandRule {
  enum class Action { Connect, Disconnect, EvaluateConnection, Ignore };
  Action action = Action::Connect;
  // Any: the rule applies on every network.
  InterfaceType interfaceTypeMatch = InterfaceType::Any;

  bool operator==(const OnDemandRule&) const = default;
};

// A protocol run by a packet-tunnel provider. An empty bundle identifier means none is set; the
// three exclusions that older systems lack stay unset unless written.
struct TunnelProviderProtocol {
  QString providerBundleIdentifier;
  QString serverAddress;
  QVariantMap providerConfiguration;
  bool includeAllNetworks = false;
  bool excludeLocalNetworks = false;
  std::optional<bool> excludeAPNs;
  std::optional<bool> excludeCellularServices;
  std::optional<bool> excludeDeviceCommunication;

  bool operator==(const TunnelProviderProtocol&) const = default;
};

// A protocol of another kind (IKEv2, IPsec, …): stored and loaded, but no tunnel runs for it here.
struct OtherVpnProtocol {
  QString type;
  QString serverAddress;

  bool operator==(const OtherVpnProtocol&) const = default;
};

using VpnProtocol = std::variant<TunnelProviderProtocol, OtherVpnProtocol>;

struct VpnConfiguration {
  QString localizedDescription;
  bool enabled = false;
  std::optional<VpnProtocol> protocol;
  QList<OnDemandRule> onDemandRules;
  bool onDemandEnabled = false;

  bool operator==(const VpnConfiguration&) const = default;
};

// The first rule that applies on `interfaceType` decides what on-demand does there; none when no
// rule applies.
std::optional<OnDemandRule::Action> onDemandAction(const QList<OnDemandRule>& rules,
                                                   InterfaceType interfaceType);

// JSON form of a configuration. Provider configuration values may be null, Booleans, integers,
// doubles, text, lists and text-keyed maps; anything else cannot be stored and gives an error
// (rather than being dropped silently).
std::variant<nlohmann::ordered_json, PlatformError> configurationToJson(
    const VpnConfiguration& configuration);
// None for a record that is not a stored configuration.
std::optional<VpnConfiguration> configurationFromJson(const nlohmann::ordered_json& json);

}  // namespace kivo
