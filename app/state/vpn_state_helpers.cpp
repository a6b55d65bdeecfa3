// VpnState: the settings fingerprint of an engine start, the shared-settings mirror, the
// one-time default reset, the organisation's settings object and the debug tail after a connect.

#include <vector>

#include "app/services/telemetry/telemetry_service.h"
#include "app/state/catalog/connection_methods.h"
#include "app/state/catalog/server_catalog.h"
#include "app/state/catalog/server_ids.h"
#include "app/state/engine_config/domain_rules.h"
#include "app/state/flow_guard.h"
#include "app/state/model/routing_settings.h"
#include "app/state/model/selection.h"
#include "app/state/model_names.h"
#include "app/state/vpn_state.h"
#include "engine/errors.h"
#include "engine/plugins/preferences_store.h"
#include "engine/text.h"

namespace kivo {

// -----------------------------------------------------------------------------------------------
// Applied settings

QString VpnState::_settingsFingerprint(const QString& mode) const {
  // Equal fingerprints mean the engine would be built with the same settings; the dumped JSON
  // string is what gets compared.
  Json fingerprint = Json::object();
  fingerprint["mode"] = utf8(mode);
  fingerprint["ru_bypass"] = ruBypass();
  fingerprint["ai_bypass"] = aiBypass();
  // The domain list enters the fingerprint only while AI bypass is on, so domain edits made with
  // it off require no new engine.
  if (aiBypass()) {
    std::vector<std::string> domains;
    for (const QString& domain : bypassDomains()) domains.push_back(utf8(domain));
    fingerprint["bypass_domains"] = engine_config::_effectiveAiBypassDomains(domains);
  }
  // The xray engine carries neither ad blocking nor the engine log level.
  if (mode != QLatin1String("xhttp")) {
    fingerprint["ad_block"] = adBlock();
    fingerprint["debug_logging"] = debugLogging();
  }
  return QString::fromStdString(fingerprint.dump());
}

// -----------------------------------------------------------------------------------------------
// Shared-settings mirror

QCoro::Task<void> VpnState::_syncNativeSharedDefaults() {
  co_await runFlow(_writeSharedDefaults(FlowGuard(aliveToken())));
}

QCoro::Task<void> VpnState::_writeSharedDefaults(FlowGuard guard) {
  // Every value is sent as text, with flags converted by boolText, and written in this order.
  const std::pair<QString, QString> values[] = {
      {QStringLiteral("selected_server"), selectedServerId()},
      {QStringLiteral("bypass_method"), bypassMethod()},
      {QStringLiteral("subscription_url"), subscriptionUrl()},
      {QStringLiteral("user_name"), userName()},
      {QStringLiteral("kill_switch"), boolText(killSwitch())},
      {model_names::kManualStopKey, boolText(manualStop())},
      {QStringLiteral("ru_bypass"), boolText(ruBypass())},
      {QStringLiteral("ad_block"), boolText(adBlock())},
      {QStringLiteral("debug_logging"), boolText(debugLogging())},
  };
  try {
    for (const auto& [key, value] : values) {
      // Each write is awaited before the next, so the first refused or failed key stops the
      // remaining keys from being written.
      const bool stored = co_await guard(_backend->setSharedDefault(key, value));
      // The client answers a host's refusal with false: that is a failed write too.
      if (!stored) throw Exception(QStringLiteral("the host did not store ") + key);
    }
  } catch (...) {
    // Failures are logged and reported but not rethrown, so the caller continues with a partial
    // mirror.
    rethrowIfFlowEnded();
    const auto failure = std::current_exception();
    _log(QStringLiteral("shared defaults sync failed: ") + errorText(failure));
    _exceptionLater(failure, QStringLiteral("shared_defaults_sync_failed"));
  }
}

QCoro::Task<void> VpnState::_syncNativeLanguage() {
  co_await runFlow(_writeNativeLanguage(FlowGuard(aliveToken())));
}

QCoro::Task<void> VpnState::_writeNativeLanguage(FlowGuard guard) {
  try {
    const bool stored =
        co_await guard(_backend->setSharedDefault(QStringLiteral("app_language"), appLanguage()));
    if (!stored) throw Exception(QStringLiteral("the host did not store app_language"));
  } catch (...) {
    rethrowIfFlowEnded();
    _exceptionLater(std::current_exception(), QStringLiteral("language_native_sync_failed"));
  }
}

// -----------------------------------------------------------------------------------------------
// One-time default reset

namespace {
const QString kDefaultResetFlag = QStringLiteral("migration_reset_defaults_20260414_grpc");
}

QCoro::Task<bool> VpnState::_applyOneTimeDefaultResetMigration() {
  // Once the flag is stored, the reset is skipped and reports no change. A missing flag counts as
  // not yet done.
  if (_prefs->getBool(kDefaultResetFlag).value_or(false)) co_return false;
  co_return co_await runFlow(_resetLegacyDefaults(FlowGuard(aliveToken())), false);
}

// The choices change before anything is awaited, so a caller that goes on while the writes land
// already sees the defaults; the writes land in call order and their answers are taken in it.
QCoro::Task<bool> VpnState::_resetLegacyDefaults(FlowGuard guard) {
  const QString oldServer = selectedServerId();
  const QString oldMethod = bypassMethod();
  std::vector<QCoro::Task<bool>> writes;
  // Only these two stored server choices are replaced; any other server stays as the user chose
  // it.
  if (selectedServerId() == QLatin1String("auto") ||
      selectedServerId() == QLatin1String("il-telaviv")) {
    _selection->resetServerToDefault();
    writes.push_back(_prefs->setString(catalog::kSelectedServerKey, selectedServerId()));
  }
  if (bypassMethod() == QLatin1String("auto")) {
    _selection->resetMethodToDefault();
    writes.push_back(_prefs->setString(catalog::kBypassMethodKey, bypassMethod()));
  }
  // The flag is written even when nothing was reset, so the migration runs only once.
  writes.push_back(_prefs->setBool(kDefaultResetFlag, true));
  // The writes are awaited one by one. A failure stops the rest, but the in-memory choices have
  // already changed.
  for (QCoro::Task<bool>& write : writes) co_await guard(std::move(write));
  // The result compares old against new. For example, a server of "auto" reset to the default
  // counts as a change, even if the method stayed the same.
  const bool changed = oldServer != selectedServerId() || oldMethod != bypassMethod();
  if (changed) {
    _log(QStringLiteral("reset legacy defaults — server:") + oldServer + QStringLiteral("->") +
         selectedServerId() + QStringLiteral(" method:") + oldMethod + QStringLiteral("->") +
         bypassMethod());
  }
  co_return changed;
}

// -----------------------------------------------------------------------------------------------
// The organisation's settings object of a subscription

QCoro::Task<void> VpnState::_applyRemoteSettings(const Json& document) {
  co_await runFlow(_applyRemoteSettingsSteps(FlowGuard(aliveToken()), document));
}

QCoro::Task<void> VpnState::_applyRemoteSettingsSteps(FlowGuard guard, const Json& document) {
  // A document without "_kivo_settings" applies nothing but is still logged as applied.
  if (!document.is_object() || !document.contains("_kivo_settings")) {
    _log(QStringLiteral("remote settings applied"));
    co_return;
  }
  const Json& settings = document.at("_kivo_settings");
  // This error is thrown outside the try below, so it reaches the caller instead of being reported
  // here.
  if (!settings.is_object()) {
    throw Exception(
        QStringLiteral("Invalid subscription config: _kivo_settings must be an object"));
  }
  // Non-string items are dumped to text before normalization, and items that fail to normalize are
  // dropped. A list whose items all fail still replaces the remote list with an empty one.
  if (settings.contains("ai_bypass_domains") && settings.at("ai_bypass_domains").is_array()) {
    QStringList domains;
    for (const Json& item : settings.at("ai_bypass_domains")) {
      const std::string text = item.is_string() ? item.get<std::string>() : item.dump();
      if (auto normalized = engine_config::_normalizeDomainSuffix(text)) {
        domains << QString::fromStdString(*normalized);
      }
    }
    _settings->setRemoteAiBypassDomains(domains);
  }
  // A failure to apply the other settings is reported but not rethrown, and the domain list set
  // above stays in place.
  try {
    co_await guard(_applySettingsFromConfig(guard, settings));
  } catch (...) {
    rethrowIfFlowEnded();
    const auto failure = std::current_exception();
    _log(QStringLiteral("config settings restore failed: ") + errorText(failure));
    _exceptionLater(failure, QStringLiteral("settings_config_restore_failed"), Json::object(),
                    errorText(failure));
  }
  _log(QStringLiteral("remote settings applied"));
}

// -----------------------------------------------------------------------------------------------
// Debug tail after a connect

QCoro::Task<void> VpnState::_showDebugLog() {
  co_await runFlow(_logDebugTail(FlowGuard(aliveToken())));
}

QCoro::Task<void> VpnState::_logDebugTail(FlowGuard guard) {
  // The tail is read three seconds after this call starts.
  co_await guard.pause(_ctx.scheduler(), 3000);
  const QString tail = co_await guard(_backend->getDebugLogTail(65536));
  if (tail.isEmpty()) co_return;
  QStringList lines = tail.trimmed().split(QLatin1Char('\n'));
  if (lines.size() > 30) lines = lines.mid(lines.size() - 30);
  _log(QStringLiteral("NE debug tail:\n") + lines.join(QLatin1Char('\n')));
}

}  // namespace kivo
