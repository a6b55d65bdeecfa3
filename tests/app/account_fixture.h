/*
 * Extends the connection-model fixture for account tests: a test-access class reads and drives the
 * account's private state through the model and its peers. A subscription fake that also answers
 * activation requests takes the place of the base fixture's fake. offerAccount prepares a code
 * that trades for a new account whose two documents are served.
 */
#pragma once
// The connection model's bench for the account: the subscription fake also answers activations,
// and the account's private state is readable.

#include <map>
#include <optional>
#include <utility>

#include "app/services/deployment.h"
#include "tests/app/vpn_state_fixture.h"

namespace kivo {

// Each member forwards to a private member of VpnState or reads one of its peers.
class VpnStateAccountTestAccess {
 public:
  using Json = nlohmann::ordered_json;
  static QCoro::Task<void> applyRemoteSettings(VpnState& state, Json document) {
    return state._applyRemoteSettings(std::move(document));
  }
  static QStringList remoteAiBypassDomains(const VpnState& state) {
    return RoutingSettingsPeer::of(state).remoteAiBypassDomains();
  }
  static bool refreshArmed(const VpnState& state) {
    return AccountStatePeer::of(state).refreshArmed();
  }
  static bool refreshRunning(const VpnState& state) {
    return AccountStatePeer::of(state).refreshRunning();
  }
  static bool refreshDeferred(const VpnState& state) {
    return AccountStatePeer::of(state).refreshDeferred();
  }
  static int methodsRefreshesInFlight(const VpnState& state) {
    return AccountStatePeer::of(state).methodsRefreshes();
  }
  static void schedulePostConnectRefresh(VpnState& state) {
    state._schedulePostConnectSubscriptionRefresh();
  }
  static QStringList availableMethods(const VpnState& state) {
    return ServerCatalogPeer::of(state).availableMethods();
  }
  static QCoro::Task<bool> refreshAvailableMethods(VpnState& state) {
    return state._refreshAvailableMethodsFromSubscription();
  }
};

// Answers activation addresses from a table; an address without an entry is an unknown code.
class FakeAccountSubscriptionService : public FakeSubscriptionService {
 public:
  explicit FakeAccountSubscriptionService(Scheduler& scheduler)
      : FakeSubscriptionService(scheduler), scheduler_(scheduler) {}

  // An entry either answers with a document or names the text it fails with.
  struct Activation {
    std::optional<Json> answer;
    std::optional<QString> failure;  // the full text of the Exception thrown
  };
  std::map<QString, Activation> activations;
  qint64 activationDelayMs = 0;
  QStringList activationRequests;

  // Records the address before waiting or looking it up, so unknown and failing codes still count
  // as requests.
  QCoro::Task<Json> fetchActivation(QString url) override {
    activationRequests << url;
    // A positive delay lets a test hold the activation open.
    if (activationDelayMs > 0) co_await sleep(scheduler_, activationDelayMs);
    const auto it = activations.find(url);
    if (it == activations.end()) throw Exception(QStringLiteral("Invalid activation code"));
    if (it->second.failure) throw Exception(*it->second.failure);
    Json answer = *it->second.answer;
    co_return answer;
  }

 private:
  Scheduler& scheduler_;
};

class AccountTest : public VpnStateTest {
 protected:
  static inline const QString kNewAccountUrl =
      QStringLiteral("https://panel.test/subs/NEWTOKEN999/config.json");
  static inline const QString kNewAccountXhttpUrl =
      QStringLiteral("https://panel.test/subs/v2/NEWTOKEN999/config.json");

  // The base fixture's subscription fake becomes this one, so documents and activations are served
  // by one fake and share its fetch record.
  AccountTest() { subscriptions = accounts; }

  // The code is appended as given; the model is expected to percent-encode it, so tests pass the
  // encoded form here.
  static QString activationUrl(const QString& code) {
    return QStringLiteral("https://") + QString::fromLatin1(kDeploymentWebHost) +
           QStringLiteral("/activate/") + code;
  }

  // `code` trades for the new account named `name`; both of its documents are served.
  void offerAccount(const QString& code, const QString& name = QStringLiteral("alice")) {
    Json answer = Json::object();
    answer["subscription_url"] = kNewAccountUrl.toStdString();
    answer["name"] = name.toStdString();
    // Overwriting both documents also undoes any edit an earlier case made to them.
    accounts->activations[activationUrl(code)] = {answer, std::nullopt};
    accounts->documents[kNewAccountUrl] = fixture("direct_minimal.json");
    accounts->documents[kNewAccountXhttpUrl] = fixture("xhttp_minimal.json");
  }

  // Built from the base fixture's scheduler, which the language initialises before this member.
  std::shared_ptr<FakeAccountSubscriptionService> accounts =
      std::make_shared<FakeAccountSubscriptionService>(scheduler);
};

}  // namespace kivo
