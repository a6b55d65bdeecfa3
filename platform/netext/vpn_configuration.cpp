/*
 * Converts VPN profile configurations to and from the ordered JSON form kept in the preferences
 * file, and picks the on-demand action for a network type. configurationToJson writes the
 * description, the enabled flag, an optional protocol object tagged by "type", the on-demand rules
 * as name pairs and the on-demand flag. configurationFromJson reads the same keys back and gives
 * none for a missing key, a wrong type or an unknown name, because it catches every nlohmann
 * exception. The name functions serve both directions: the FromName lookups compare against
 * interfaceName and actionName, so a name added to one switch is also accepted when parsing.
 */
#include "platform/netext/vpn_configuration.h"

#include <QStringList>

#include "engine/json/json_variant.h"

namespace kivo {

using Json = nlohmann::ordered_json;

// The code is stored as its int value, so the error keeps the platform numbering; for example,
// ConnectionFailed becomes 3.
PlatformError vpnError(VpnErrorCode code, const QString& description) {
  return PlatformError{kVpnErrorDomain, static_cast<int>(code), description};
}

std::optional<OnDemandRule::Action> onDemandAction(const QList<OnDemandRule>& rules,
                                                   InterfaceType interfaceType) {
  // Rules are tried in list order and the first match wins. A WiFi Disconnect rule placed after an
  // Any rule therefore never applies, and an empty list gives none.
  for (const OnDemandRule& rule : rules) {
    if (rule.interfaceTypeMatch == InterfaceType::Any || rule.interfaceTypeMatch == interfaceType) {
      return rule.action;
    }
  }
  return std::nullopt;
}

namespace {

const char* interfaceName(InterfaceType type) {
  switch (type) {
    case InterfaceType::Any:
      return "any";
    case InterfaceType::Ethernet:
      return "ethernet";
    case InterfaceType::WiFi:
      return "wifi";
    case InterfaceType::Cellular:
      return "cellular";
  }
  // Reached only for a value outside the enumerators, which is then written as "any".
  return "any";
}

std::optional<InterfaceType> interfaceFromName(const std::string& name) {
  // The reverse lookup goes through interfaceName, so the text written and the text accepted
  // always agree. An unknown name gives none, and configurationFromJson then rejects the whole
  // record.
  for (InterfaceType type : {InterfaceType::Any, InterfaceType::Ethernet, InterfaceType::WiFi,
                             InterfaceType::Cellular}) {
    if (name == interfaceName(type)) return type;
  }
  return std::nullopt;
}

const char* actionName(OnDemandRule::Action action) {
  switch (action) {
    case OnDemandRule::Action::Connect:
      return "connect";
    case OnDemandRule::Action::Disconnect:
      return "disconnect";
    case OnDemandRule::Action::EvaluateConnection:
      return "evaluateConnection";
    case OnDemandRule::Action::Ignore:
      return "ignore";
  }
  // A value outside the enumerators is written as "ignore".
  return "ignore";
}

std::optional<OnDemandRule::Action> actionFromName(const std::string& name) {
  for (auto action : {OnDemandRule::Action::Connect, OnDemandRule::Action::Disconnect,
                      OnDemandRule::Action::EvaluateConnection, OnDemandRule::Action::Ignore}) {
    if (name == actionName(action)) return action;
  }
  return std::nullopt;
}

// Returns false for a value that has no JSON form.
bool variantToJson(const QVariant& value, Json& out) {
  // An invalid or null variant becomes JSON null and counts as storable rather than as a failure.
  if (!value.isValid() || value.isNull()) {
    out = nullptr;
    return true;
  }
  switch (value.typeId()) {
    case QMetaType::Bool:
      out = value.toBool();
      return true;
    // Signed integer kinds are widened to 64 bits and unsigned kinds stay unsigned, so a large
    // unsigned value such as 2^64-1 is not turned negative.
    case QMetaType::Int:
    case QMetaType::Short:
    case QMetaType::Long:
    case QMetaType::LongLong:
      out = value.toLongLong();
      return true;
    case QMetaType::UInt:
    case QMetaType::UShort:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
      out = value.toULongLong();
      return true;
    case QMetaType::Double:
    case QMetaType::Float:
      out = value.toDouble();
      return true;
    case QMetaType::QString:
      out = value.toString().toStdString();
      return true;
    case QMetaType::QStringList:
    // Lists recurse element by element. A single element with no JSON form fails the whole value,
    // and the partly built `out` is then left behind.
    case QMetaType::QVariantList: {
      out = Json::array();
      for (const QVariant& item : value.toList()) {
        Json element;
        if (!variantToJson(item, element)) return false;
        out.push_back(std::move(element));
      }
      return true;
    }
    case QMetaType::QVariantMap:
    // A hash is converted through toMap, so its keys come out in the map's sorted order. Nested
    // values recurse, and any value that cannot be stored fails the whole configuration.
    case QMetaType::QVariantHash: {
      out = Json::object();
      const QVariantMap map = value.toMap();
      for (auto it = map.begin(); it != map.end(); ++it) {
        Json element;
        if (!variantToJson(it.value(), element)) return false;
        out[it.key().toStdString()] = std::move(element);
      }
      return true;
    }
    default:
      return false;
  }
}

void putOptional(Json& out, const char* key, const std::optional<bool>& value) {
  // An unset optional writes no key at all, so optionalBool reads it back as unset rather than
  // false.
  if (value) out[key] = *value;
}

std::optional<bool> optionalBool(const Json& json, const char* key) {
  if (!json.contains(key)) return std::nullopt;
  // A key that is present with a non-Boolean value throws, and configurationFromJson turns that
  // into none.
  return json.at(key).get<bool>();
}

QString text(const Json& json, const char* key) {
  // Throws for a missing key or a non-string value; configurationFromJson catches the exception.
  return QString::fromStdString(json.at(key).get<std::string>());
}

}  // namespace

std::variant<Json, PlatformError> configurationToJson(const VpnConfiguration& configuration) {
  Json out = Json::object();
  out["localizedDescription"] = configuration.localizedDescription.toStdString();
  out["enabled"] = configuration.enabled;
  if (configuration.protocol) {
    Json protocol = Json::object();
    // The protocol variant has only two alternatives, so anything that is not a tunnel provider is
    // read with std::get as OtherVpnProtocol.
    if (const auto* tunnel = std::get_if<TunnelProviderProtocol>(&*configuration.protocol)) {
      protocol["type"] = "tunnelProvider";
      protocol["providerBundleIdentifier"] = tunnel->providerBundleIdentifier.toStdString();
      protocol["serverAddress"] = tunnel->serverAddress.toStdString();
      Json providerConfiguration;
      // Fails the whole conversion instead of dropping the value. For example, a QDateTime inside
      // the provider configuration reaches the default case and gives ConfigurationInvalid.
      if (!variantToJson(tunnel->providerConfiguration, providerConfiguration)) {
        return vpnError(VpnErrorCode::ConfigurationInvalid,
                        QStringLiteral("The provider configuration holds a value that cannot be "
                                       "stored."));
      }
      protocol["providerConfiguration"] = std::move(providerConfiguration);
      protocol["includeAllNetworks"] = tunnel->includeAllNetworks;
      protocol["excludeLocalNetworks"] = tunnel->excludeLocalNetworks;
      putOptional(protocol, "excludeAPNs", tunnel->excludeAPNs);
      putOptional(protocol, "excludeCellularServices", tunnel->excludeCellularServices);
      putOptional(protocol, "excludeDeviceCommunication", tunnel->excludeDeviceCommunication);
    } else {
      const auto& other = std::get<OtherVpnProtocol>(*configuration.protocol);
      protocol["type"] = "other";
      // The protocol's own type text is stored under "kind", because "type" already tags which
      // alternative this is.
      protocol["kind"] = other.type.toStdString();
      protocol["serverAddress"] = other.serverAddress.toStdString();
    }
    out["protocol"] = std::move(protocol);
  }
  Json rules = Json::array();
  for (const OnDemandRule& rule : configuration.onDemandRules) {
    rules.push_back(Json{{"action", actionName(rule.action)},
                         {"interfaceTypeMatch", interfaceName(rule.interfaceTypeMatch)}});
  }
  out["onDemandRules"] = std::move(rules);
  out["onDemandEnabled"] = configuration.onDemandEnabled;
  return out;
}

std::optional<VpnConfiguration> configurationFromJson(const Json& json) {
  try {
    VpnConfiguration configuration;
    configuration.localizedDescription = text(json, "localizedDescription");
    configuration.enabled = json.at("enabled").get<bool>();
    if (json.contains("protocol")) {
      const Json& protocol = json.at("protocol");
      const std::string type = protocol.at("type").get<std::string>();
      if (type == "tunnelProvider") {
        TunnelProviderProtocol tunnel;
        tunnel.providerBundleIdentifier = text(protocol, "providerBundleIdentifier");
        tunnel.serverAddress = text(protocol, "serverAddress");
        const Json& providerConfiguration = protocol.at("providerConfiguration");
        // Only an object or null is accepted because the field is a map. An array or a scalar here
        // marks the record as not a stored configuration.
        if (!providerConfiguration.is_object() && !providerConfiguration.is_null()) {
          return std::nullopt;
        }
        tunnel.providerConfiguration =
            jsonToVariant(providerConfiguration, JsonIntegers::narrowest).toMap();
        tunnel.includeAllNetworks = protocol.at("includeAllNetworks").get<bool>();
        tunnel.excludeLocalNetworks = protocol.at("excludeLocalNetworks").get<bool>();
        // Absent keys stay unset, matching putOptional, so a profile saved without these
        // exclusions compares equal after loading.
        tunnel.excludeAPNs = optionalBool(protocol, "excludeAPNs");
        tunnel.excludeCellularServices = optionalBool(protocol, "excludeCellularServices");
        tunnel.excludeDeviceCommunication = optionalBool(protocol, "excludeDeviceCommunication");
        configuration.protocol = std::move(tunnel);
      } else if (type == "other") {
        configuration.protocol =
            OtherVpnProtocol{text(protocol, "kind"), text(protocol, "serverAddress")};
      } else {
        return std::nullopt;
      }
    }
    // onDemandRules is a required key; if it is missing, the read throws. A single unknown action
    // or interface name rejects the whole configuration rather than skipping that rule.
    for (const Json& rule : json.at("onDemandRules")) {
      const auto action = actionFromName(rule.at("action").get<std::string>());
      const auto match = interfaceFromName(rule.at("interfaceTypeMatch").get<std::string>());
      if (!action || !match) return std::nullopt;
      configuration.onDemandRules.append(OnDemandRule{*action, *match});
    }
    configuration.onDemandEnabled = json.at("onDemandEnabled").get<bool>();
    return configuration;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace kivo
