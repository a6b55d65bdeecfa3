#pragma once
// The plug-in object with scriptable tunnel providers for both engines, calls whose answers are
// recorded in arrival order, the status events the library receives, the host log, and a guard
// that fails a test in which any channel call is answered twice.

#include <QCoro/QCoroTask>
#include <QStringList>
#include <QVariantMap>
#include <memory>

#include "engine/channels/event_channel.h"
#include "host/vpn_manager.h"
#include "tests/host/host_fixture.h"
#include "tests/support/fake_tunnel_provider.h"

namespace kivo {

// Reaches the plug-in object's tunnel state where no channel method does.
struct VPNManagerTestPeer {
  static void setProtectionChanging(VPNManager& manager, bool changing) {
    if (changing) {
      manager.tunnel_.beginProtectionChange(0);
    } else {
      manager.tunnel_.endProtectionChange();
    }
  }
  static void answerFromFileWork(VPNManager& manager, MethodResult result,
                                 std::function<QVariant()> work) {
    manager.answerFromFileWork(std::move(result), std::move(work));
  }
};

namespace testing {

inline const QString kLibbox = QStringLiteral("is.kivonet.vpn.VPNExtension");
inline const QString kXhttp = QStringLiteral("is.kivonet.vpn.XHTTPVPNExtension");
inline const QString kOldProvider = QStringLiteral("is.kivonet.vpn.OldExtension");

// How one channel call ended.
struct Answer {
  bool done = false;
  int order = 0;  // 1 for the first answer of the test, 2 for the next, …
  QVariant value;
  QString code;  // empty for a success
  QString message;

  std::pair<QString, QString> error() const { return {code, message}; }
};

class TunnelsFixture : public HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    for (const auto& [bundle, state] :
         {std::pair{kLibbox, singbox}, std::pair{kXhttp, xhttp}, std::pair{kOldProvider, old}}) {
      providers.registerFactory(bundle, FakeTunnelProvider::factory(state));
    }
    logLines().clear();
    secondAnswers() = 0;
    previousHandler() = qInstallMessageHandler(&TunnelsFixture::captureMessage);
  }

  void TearDown() override {
    qInstallMessageHandler(previousHandler());
    EXPECT_EQ(secondAnswers(), 0) << "a channel call was answered more than once";
    HostFixture::TearDown();
  }

  // Starts a call from the library's side; its answer is recorded when it arrives.
  std::shared_ptr<Answer> begin(const QString& method, const QVariant& arguments = {}) {
    auto answer = std::make_shared<Answer>();
    MethodChannel channel(messenger.peer(), VPNManager::kMethodChannel);
    watch(channel.invokeMethod(method, arguments), answer, &answersSeen);
    scheduler.runUntilIdle();
    return answer;
  }

  // Status events as the library receives them: "name/code" plus "/reasserting" when set.
  void listenToStatus() {
    EventChannel channel(messenger.peer(), VPNManager::kStatusChannel);
    statusSubscription = channel.receiveBroadcastStream().listen([this](const QVariant& event) {
      const QVariantMap map = event.toMap();
      QString text = map.value("status").toString() + QLatin1Char('/') +
                     QString::number(map.value("statusCode").toInt());
      if (map.value("isReasserting").toBool()) text += QStringLiteral("/reasserting");
      statusEvents.append(text);
    });
    scheduler.runUntilIdle();
  }

  // A saved profile of `bundle` straight in the system's preferences.
  VPNManager::Profile addProfile(const QString& bundle,
                                 const QString& description = QStringLiteral("Kivo B2B")) {
    auto profile = vpnSystem.createManager();
    TunnelProviderProtocol protocol;
    protocol.providerBundleIdentifier = bundle;
    protocol.serverAddress = QStringLiteral("Kivo B2B");
    profile->setProtocolConfiguration(protocol);
    profile->setLocalizedDescription(description);
    profile->setEnabled(true);
    profile->save([](std::optional<PlatformError> error) { ASSERT_FALSE(error); });
    scheduler.runUntilIdle();
    return profile;
  }

  VPNManager::Profiles storedProfiles() {
    VPNManager::Profiles stored;
    vpnSystem.loadAll([&stored](VPNManager::Profiles profiles, std::optional<PlatformError>) {
      stored = profiles;
    });
    scheduler.runUntilIdle();
    return stored;
  }

  // The only stored profile of `bundle`.
  VPNManager::Profile storedProfile(const QString& bundle) {
    VPNManager::Profile found;
    for (const auto& profile : storedProfiles()) {
      const auto* protocol = profile->tunnelProviderProtocol();
      if (!protocol || protocol->providerBundleIdentifier != bundle) continue;
      EXPECT_FALSE(found) << "more than one profile of " << bundle.toStdString();
      found = profile;
    }
    return found;
  }

  VpnStatus statusOf(const VPNManager::Profile& profile) {
    return profile ? profile->connection()->status() : VpnStatus::Invalid;
  }

  // Activations wait in `heldActivations` until the test answers them.
  void holdActivations() {
    activateSystemExtension = [this](const QString&, auto done) {
      heldActivations.push_back(std::move(done));
    };
  }

  // Starts "startVPN" and runs virtual time until it is answered.
  std::shared_ptr<Answer> startAndWait(const QVariantMap& arguments = {}) {
    auto answer = begin(QStringLiteral("startVPN"), arguments);
    scheduler.advance(200);
    EXPECT_TRUE(answer->done);
    return answer;
  }

  std::shared_ptr<Answer> stopAndWait() {
    auto answer = begin(QStringLiteral("stopVPN"));
    scheduler.advance(200);
    EXPECT_TRUE(answer->done);
    return answer;
  }

  bool logged(const QString& part) const { return !logLines().filter(part).isEmpty(); }

  std::shared_ptr<FakeTunnelProvider::State> singbox =
      std::make_shared<FakeTunnelProvider::State>();
  std::shared_ptr<FakeTunnelProvider::State> xhttp = std::make_shared<FakeTunnelProvider::State>();
  std::shared_ptr<FakeTunnelProvider::State> old = std::make_shared<FakeTunnelProvider::State>();
  std::vector<std::function<void(bool, std::optional<QString>)>> heldActivations;
  QStringList statusEvents;
  StreamSubscription statusSubscription;
  int answersSeen = 0;

 private:
  static QCoro::Task<void> watch(QCoro::Task<QVariant> task, std::shared_ptr<Answer> answer,
                                 int* counter) {
    try {
      answer->value = co_await task;
    } catch (const PlatformException& e) {
      answer->code = e.code();
      answer->message = e.message();
    } catch (const MissingPluginException&) {
      answer->code = QStringLiteral("<not implemented>");
    }
    answer->done = true;
    answer->order = ++*counter;
  }

  static QStringList& logLines() {
    static QStringList lines;
    return lines;
  }
  static int& secondAnswers() {
    static int count = 0;
    return count;
  }
  static QtMessageHandler& previousHandler() {
    static QtMessageHandler handler = nullptr;
    return handler;
  }
  static void captureMessage(QtMsgType type, const QMessageLogContext& context,
                             const QString& message) {
    if (message.contains(QLatin1String("ignored a second answer"))) ++secondAnswers();
    if (type == QtDebugMsg) {
      logLines().append(message);
      return;
    }
    if (previousHandler()) previousHandler()(type, context, message);
  }
};

}  // namespace testing
}  // namespace kivo
