// VpnState: the server catalog and the connection methods — the model's side of the catalog's
// pure functions: it applies their results, writes the preferences and reports what happened.

#include "app/services/telemetry/telemetry_service.h"
#include "app/state/catalog/connection_methods.h"
#include "app/state/catalog/server_catalog.h"
#include "app/state/flow_guard.h"
#include "app/state/model/account_state.h"
#include "app/state/model/selection.h"
#include "app/state/model/server_catalog.h"
#include "app/state/vpn_state.h"
#include "engine/errors.h"
#include "engine/plugins/preferences_store.h"
#include "engine/text.h"

namespace kivo {

QStringList VpnState::availableMethods() const { return _catalog->availableMethods(); }
quint64 VpnState::serversRevision() const { return _catalog->revision(); }

// Picks from the catalog's current servers by the selected id; what it answers when the id matches
// none is decided by catalog::selectedServer.
Server VpnState::selectedServer() const {
  return catalog::selectedServer(_catalog->servers(), selectedServerId());
}

// Every server in the catalog is offered whatever the current method is; nothing here filters by
// method.
std::vector<Server> VpnState::selectableServersForCurrentMethod() const {
  return _catalog->servers();
}

// The document is read against the current selector tag and selected id. The model takes the
// result at once, before anything is written, so screens see the new servers even while the store
// is still running.
QCoro::Task<void> VpnState::_updateServersFromConfig(const Json& document, QString source) {
  const catalog::CatalogUpdate update =
      catalog::_updateServersFromConfig(document, _catalog->selectorTag(), selectedServerId());
  _takeServerUpdate(update);
  QCoro::Task<void> storing = _storeServerUpdate(update, source, _account->token());
  co_await storing;
}

// A new selector tag is adopted even when the document brings no server list. A selection fallback
// is only applied together with a new list, because it names a server of that list.
void VpnState::_takeServerUpdate(const catalog::CatalogUpdate& update) {
  if (update.selectorTag) _catalog->adoptSelectorTag(*update.selectorTag);
  if (!update.servers) return;
  _catalog->adoptServers(*update.servers);
  if (update.selectionFallback) _selection->fallbackServer(update.selectionFallback->server.id);
}

// Without a new list there is nothing to store. The fallback is copied into the flow's arguments
// here, so the flow does not hold on to the caller's update.
QCoro::Task<void> VpnState::_storeServerUpdate(const catalog::CatalogUpdate& update, QString source,
                                               AccountToken account) {
  if (!update.servers) co_return;
  // Read before the first suspension: the caller's update may not outlive it.
  co_await runFlow(_storeServers(FlowGuard(aliveToken()), update.selectionFallback,
                                 std::move(source), std::move(account)));
}

// The catalog is written before the selected id, and the fallback notice appears only after both
// writes. Listeners are notified once, at the end.
QCoro::Task<void> VpnState::_storeServers(FlowGuard guard,
                                          std::optional<catalog::SelectionFallback> fallback,
                                          QString source, AccountToken account) {
  co_await guard(_persistServerCatalog(guard, account, _catalog->servers(), source));
  if (fallback) {
    co_await guard(_persistSelectedServerId());
    _notice.show(fallback->notice, NoticeReason::serverFallback);
    _log(fallback->logLine);
  }
  notifyListeners();
}

// The catalog is stored under the account's subscription address. A token for an account the model
// no longer holds drops the write, so one account's servers never land under another's key.
QCoro::Task<void> VpnState::_persistServerCatalog(FlowGuard guard, AccountToken account,
                                                  std::vector<Server> servers, QString source) {
  if (!_account->holds(account)) {
    _log(QStringLiteral("server catalog store dropped: made for another account"));
    co_return;
  }
  const QString& url = account.subscriptionUrl();
  std::optional<catalog::PreferenceWrite> write;
  // The same servers for the same address reuse the remembered key and value instead of
  // serializing again. A new list is serialized once and remembered for the next call.
  if (auto stored = _catalog->storedFormFor(url, servers)) {
    write = catalog::PreferenceWrite{stored->key, stored->value};
  } else {
    write = catalog::_persistServerCatalog(url, servers, _catalog->selectorTag());
    if (write) _catalog->rememberStoredForm(url, servers, {write->key, write->value});
  }
  // No write means the catalog helper produced nothing to store, so no event is reported.
  if (!write) co_return;
  Json fields = Json::object();
  fields["source"] = utf8(source);
  try {
    const bool stored = co_await guard(_prefs->setString(write->key, write->value));
    // A store that answers false is turned into an exception, so it is reported through the same
    // failure path as a store that throws.
    if (!stored) throw Exception(QStringLiteral("the preferences did not store ") + write->key);
    _log(QStringLiteral("persisted ") + QString::number(servers.size()) +
         QStringLiteral(" servers from ") + source);
    Json metrics = Json::object();
    metrics["server_count"] = servers.size();
    _eventLater(QStringLiteral("server_catalog_persisted"), fields, QStringLiteral("info"),
                QString(), std::move(metrics));
  } catch (...) {
    // A flow that ended, for example because the model went away, leaves through the rethrow and
    // is not reported as a persist failure.
    rethrowIfFlowEnded();
    const auto failure = std::current_exception();
    _log(QStringLiteral("server catalog persist failed: ") + errorText(failure));
    _eventLater(QStringLiteral("server_catalog_persist_failed"), fields, QStringLiteral("warning"),
                errorText(failure));
    _exceptionLater(failure, QStringLiteral("server_catalog_persist_failed"), fields);
  }
}

// Restoring from the preferences runs synchronously and without a flow guard. Any exception while
// reading or adopting the catalog is reported, and the call answers false.
QCoro::Task<bool> VpnState::_restoreServerCatalogFromPrefs() {
  Json fields = Json::object();
  fields["source"] = "prefs";
  try {
    const auto stored = catalog::_restoreServerCatalogFromPrefs(*_prefs, subscriptionUrl());
    if (!stored) co_return false;
    // In this path the servers are adopted before the selector tag; the native path adopts the tag
    // first.
    _catalog->adoptServers(stored->servers);
    if (stored->selectorTag) _catalog->adoptSelectorTag(*stored->selectorTag);
    _log(QStringLiteral("restored ") + QString::number(stored->servers.size()) +
         QStringLiteral(" servers from persisted catalog"));
    Json metrics = Json::object();
    metrics["server_count"] = stored->servers.size();
    _eventLater(QStringLiteral("server_catalog_restored"), fields, QStringLiteral("info"),
                QString(), std::move(metrics));
    co_return true;
  } catch (...) {
    const auto failure = std::current_exception();
    _log(QStringLiteral("persisted server catalog restore failed: ") + errorText(failure));
    _eventLater(QStringLiteral("server_catalog_restore_failed"), fields, QStringLiteral("warning"),
                errorText(failure));
    _exceptionLater(failure, QStringLiteral("server_catalog_restore_failed"), fields);
    co_return false;
  }
}

QCoro::Task<bool> VpnState::_restoreServerCatalogFromNativeConfig() {
  co_return co_await runFlow(_restoreServersFromNativeConfig(FlowGuard(aliveToken())), false);
}

// The account token is taken before the first suspension. If the account changes while the host's
// setting is being read, the catalog is still adopted, but the store for the old token is dropped.
QCoro::Task<bool> VpnState::_restoreServersFromNativeConfig(FlowGuard guard) {
  // The shared configuration is the current account's; a catalog read from it is stored for it.
  const AccountToken account = _account->token();
  Json fields = Json::object();
  fields["source"] = "native_config";
  try {
    const QString config =
        co_await guard(_backend->getSharedDefault(QString(catalog::kNativeConfigSetting)));
    catalog::ParsedServers parsed =
        catalog::_restoreServerCatalogFromNativeConfig(config, _catalog->selectorTag());
    // The tag is kept even when the config yields no servers. An empty list counts as nothing
    // restored, so the current catalog is not replaced by an empty one.
    if (parsed.selectorTag) _catalog->adoptSelectorTag(*parsed.selectorTag);
    if (!parsed.servers || parsed.servers->empty()) co_return false;
    _catalog->adoptServers(std::move(*parsed.servers));
    const std::vector<Server>& servers = _catalog->servers();
    _log(QStringLiteral("restored ") + QString::number(servers.size()) +
         QStringLiteral(" servers from native config"));
    Json metrics = Json::object();
    metrics["server_count"] = servers.size();
    _eventLater(QStringLiteral("server_catalog_restored"), fields, QStringLiteral("info"),
                QString(), std::move(metrics));
    // Failures of this store are caught and reported inside the call, so they do not turn the
    // restore's answer into false.
    co_await _persistServerCatalog(guard, account, servers, QStringLiteral("native_config"));
    co_return true;
  } catch (...) {
    rethrowIfFlowEnded();
    const auto failure = std::current_exception();
    _log(QStringLiteral("native server catalog restore failed: ") + errorText(failure));
    _eventLater(QStringLiteral("server_catalog_restore_failed"), fields, QStringLiteral("warning"),
                errorText(failure));
    _exceptionLater(failure, QStringLiteral("server_catalog_restore_failed"), fields);
    co_return false;
  }
}

// Without an update there is no change, so no flow is started and nothing is written.
QCoro::Task<void> VpnState::_applyAvailableMethodsFromConfig(const Json& document) {
  auto update =
      catalog::_applyAvailableMethodsFromConfig(document, availableMethods(), bypassMethod());
  if (!update) co_return;
  co_await runFlow(_adoptAvailableMethods(FlowGuard(aliveToken()), std::move(*update)));
}

// The model takes the methods before the preferences are written. A bypass method fallback is also
// pushed to the host's shared settings, since the tunnel reads it from there.
QCoro::Task<void> VpnState::_adoptAvailableMethods(FlowGuard guard, catalog::MethodsUpdate update) {
  _catalog->setMethods(update.availableMethods);
  co_await guard(_prefs->setStringList(catalog::kAvailableMethodsKey, update.availableMethods));
  if (update.bypassMethodFallback) {
    _selection->fallbackMethod(*update.bypassMethodFallback);
    co_await guard(_prefs->setString(catalog::kBypassMethodKey, bypassMethod()));
    co_await guard(_syncNativeSharedDefaults());
  }
  // Writes can happen even when nothing changed, but listeners are only notified on an actual
  // change.
  if (update.changed) notifyListeners();
}

// The answer of the write is awaited but not checked, so a false answer from the store is not
// reported.
QCoro::Task<void> VpnState::_persistSelectedServerId() {
  QCoro::Task<bool> writing = _prefs->setString(catalog::kSelectedServerKey, selectedServerId());
  co_await writing;
}

}  // namespace kivo
