// The VPN preferences of the network-extension stand-in: what is saved comes back, in creation
// order and as fresh handles, in a private file; reload and remove know removed profiles.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <future>

#include "engine/async/scheduler.h"
#include "platform/dispatch/serial_queue.h"
#include "platform/netext/vpn_system.h"

namespace kivo {
namespace {

// Counts how often a completion ran and keeps its error.
struct Answer {
  // Counts completions, so tests can tell "not yet", "once" and "more than once" apart.
  int calls = 0;
  std::optional<PlatformError> error;
  // The completion captures this, so the Answer must outlive the call that runs it.
  VpnCompletion completion() {
    return [this](std::optional<PlatformError> e) {
      ++calls;
      error = std::move(e);
    };
  }
};

TunnelProviderProtocol tunnelProtocol(const QString& bundleId) {
  TunnelProviderProtocol protocol;
  protocol.providerBundleIdentifier = bundleId;
  protocol.serverAddress = QStringLiteral("Kivo B2B");
  // Mixes strings, a bool, an int, a double and a nested map holding a list, so that a round trip
  // must keep each value's type.
  protocol.providerConfiguration = {
      {QStringLiteral("mode"), QStringLiteral("singbox")},
      {QStringLiteral("protectionEnabled"), true},
      {QStringLiteral("retries"), 3},
      {QStringLiteral("ratio"), 2.0},
      {QStringLiteral("nested"),
       QVariantMap{{QStringLiteral("list"), QVariantList{1, QStringLiteral("two"), false}}}},
  };
  protocol.includeAllNetworks = true;
  protocol.excludeLocalNetworks = true;
  protocol.excludeAPNs = true;
  protocol.excludeCellularServices = false;  // set, unlike excludeDeviceCommunication
  return protocol;
}

class NetextStoreTest : public ::testing::Test {
 protected:
  // Requires that no completion runs during save() and that exactly one runs within 1000 ms of
  // virtual time. Returns its error.
  std::optional<PlatformError> save(const std::shared_ptr<TunnelProviderManager>& manager) {
    Answer answer;
    manager->save(answer.completion());
    EXPECT_EQ(answer.calls, 0) << "completions arrive on the main loop, not during the call";
    scheduler.advance(1000);
    EXPECT_EQ(answer.calls, 1);
    return answer.error;
  }

  // Loads from the given system, not always the fixture's, so a second VpnSystem on the same
  // folder can act as a relaunch.
  QList<std::shared_ptr<TunnelProviderManager>> loadAll(VpnSystem& from) {
    QList<std::shared_ptr<TunnelProviderManager>> result;
    int calls = 0;
    from.loadAll([&](auto managers, std::optional<PlatformError> error) {
      ++calls;
      EXPECT_FALSE(error);
      result = managers;
    });
    scheduler.advance(1000);
    EXPECT_EQ(calls, 1);
    return result;
  }

  ManualScheduler scheduler;
  TunnelProviderRegistry registry;
  QTemporaryDir dir;
  // The folder does not exist yet, so the system must create it. The test at 786 checks the mode
  // it was given.
  QString folder = dir.path() + QStringLiteral("/system");
  VpnSystem system{scheduler, registry, folder};
};

TEST_F(NetextStoreTest, SavedProfilesComeBackInCreationOrderAsFreshHandlesFromAPrivateFile) {
  auto first = system.createManager();
  first->setLocalizedDescription(QStringLiteral("Kivo B2B"));
  first->setEnabled(true);
  first->setProtocolConfiguration(tunnelProtocol(QStringLiteral("is.kivonet.vpn.VPNExtension")));
  first->setOnDemandRules({OnDemandRule{OnDemandRule::Action::Connect, InterfaceType::Any},
                           OnDemandRule{OnDemandRule::Action::Ignore, InterfaceType::Cellular}});
  first->setOnDemandEnabled(true);
  auto second = system.createManager();
  second->setLocalizedDescription(QStringLiteral("Office"));
  second->setProtocolConfiguration(
      OtherVpnProtocol{QStringLiteral("ikev2"), QStringLiteral("vpn.example")});
  auto third = system.createManager();
  // An empty TunnelProviderProtocol still counts as a protocol and saves without error.
  third->setProtocolConfiguration(TunnelProviderProtocol{});
  for (const auto& manager : {first, second, third}) ASSERT_FALSE(save(manager));
  EXPECT_NE(first->profileIdentifier(), second->profileIdentifier());

  // A second system on the same folder stands for the next launch.
  VpnSystem relaunched(scheduler, registry, folder);
  const auto loaded = loadAll(relaunched);
  ASSERT_EQ(loaded.size(), 3);
  const QList<std::shared_ptr<TunnelProviderManager>> saved{first, second, third};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(loaded[i]->profileIdentifier(), saved[i]->profileIdentifier());
    // configuration() compares equal after the round trip, field by field.
    EXPECT_EQ(loaded[i]->configuration(), saved[i]->configuration());
  }
  const auto* protocol = loaded[0]->tunnelProviderProtocol();
  ASSERT_TRUE(protocol);
  // The double survives as Double and the int as Int, with neither collapsing into the other.
  EXPECT_EQ(protocol->providerConfiguration.value(QStringLiteral("ratio")).typeId(),
            QMetaType::Double);
  EXPECT_EQ(protocol->providerConfiguration.value(QStringLiteral("retries")).typeId(),
            QMetaType::Int);
  // An optional that was never set comes back unset, not as false.
  EXPECT_FALSE(protocol->excludeDeviceCommunication.has_value());
  // The other protocol kind comes back, but not as a tunnel provider protocol.
  EXPECT_EQ(loaded[1]->tunnelProviderProtocol(), nullptr);

  const auto again = loadAll(relaunched);
  // Each loadAll builds new handles with new connection identifiers, while the profile identifier
  // stays the same.
  EXPECT_NE(again[0].get(), loaded[0].get());
  EXPECT_NE(again[0]->connection()->identifier(), loaded[0]->connection()->identifier());
  EXPECT_EQ(again[0]->profileIdentifier(), loaded[0]->profileIdentifier());

  // The preferences file is readable and writable by its owner only.
  EXPECT_EQ(QFile::permissions(relaunched.preferencesFile()),
            QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
  EXPECT_EQ(QFile::permissions(folder), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                            QFile::ReadUser | QFile::WriteUser | QFile::ExeUser);
}

TEST_F(NetextStoreTest, SaveOverwritesItsProfileAndAFreshHandleBecomesANewOne) {
  auto handle = system.createManager();
  handle->setProtocolConfiguration(tunnelProtocol(QStringLiteral("a")));
  ASSERT_FALSE(save(handle));
  handle->setLocalizedDescription(QStringLiteral("changed"));
  handle->tunnelProviderProtocol()->providerConfiguration = {{QStringLiteral("mode"), 1}};
  ASSERT_FALSE(save(handle));

  auto twin = system.createManager();
  // Same configuration on a new handle: saving it adds a second profile instead of overwriting the
  // first.
  twin->setConfiguration(handle->configuration());
  ASSERT_FALSE(save(twin));

  const auto loaded = loadAll(system);
  ASSERT_EQ(loaded.size(), 2);
  EXPECT_EQ(loaded[0]->profileIdentifier(), handle->profileIdentifier());
  EXPECT_EQ(loaded[0]->configuration(), handle->configuration());
  EXPECT_EQ(loaded[1]->profileIdentifier(), twin->profileIdentifier());

  // Neither a profile without a protocol nor a value with no stored form is written.
  auto empty = system.createManager();
  // value_or(PlatformError{}) turns a missing error into one whose code fails the comparison,
  // instead of dereferencing nothing.
  EXPECT_EQ(save(empty).value_or(PlatformError{}).code, int(VpnErrorCode::ConfigurationInvalid));
  handle->tunnelProviderProtocol()->providerConfiguration = {
      {QStringLiteral("bytes"), QByteArray("\x01")}};
  EXPECT_EQ(save(handle).value_or(PlatformError{}).code, int(VpnErrorCode::ConfigurationInvalid));
  // Neither refused save changed what is stored.
  EXPECT_EQ(loadAll(system)[0]->configuration(), loaded[0]->configuration());
}

TEST_F(NetextStoreTest, ReloadAndRemoveFailForProfilesThatAreNotStored) {
  auto writer = system.createManager();
  writer->setProtocolConfiguration(tunnelProtocol(QStringLiteral("a")));
  ASSERT_FALSE(save(writer));
  auto reader = loadAll(system)[0];
  writer->setOnDemandEnabled(true);
  ASSERT_FALSE(save(writer));

  Answer reloaded;
  // reader was loaded before writer's second save, and reload brings in that change.
  reader->reload(reloaded.completion());
  scheduler.advance(1000);
  EXPECT_EQ(reloaded.calls, 1);
  EXPECT_FALSE(reloaded.error);
  EXPECT_TRUE(reader->isOnDemandEnabled());

  Answer removed;
  writer->remove(removed.completion());
  scheduler.advance(1000);
  EXPECT_EQ(removed.calls, 1);
  EXPECT_FALSE(removed.error);
  EXPECT_TRUE(loadAll(system).isEmpty());

  Answer afterRemoval, unsaved, removedTwice;
  // Three failures in one turn: reloading a removed profile, reloading a never-saved one, and
  // removing a profile already removed.
  reader->reload(afterRemoval.completion());
  system.createManager()->reload(unsaved.completion());
  reader->remove(removedTwice.completion());
  scheduler.advance(1000);
  for (const Answer* answer : {&afterRemoval, &unsaved, &removedTwice}) {
    EXPECT_EQ(answer->calls, 1);
    ASSERT_TRUE(answer->error);
    EXPECT_EQ(answer->error->domain, kVpnErrorDomain);
  }
  EXPECT_TRUE(reader->isOnDemandEnabled()) << "a failed reload leaves the handle as it was";
}

TEST_F(NetextStoreTest, InjectedStoreFailuresReachTheCompletion) {
  const PlatformError failure{QStringLiteral("test"), 9, QStringLiteral("disk on fire")};
  // Every load now fails with this error until it is cleared at 864.
  system.setStoreFailure(VpnSystem::StoreOperation::Load, failure);
  int calls = 0;
  system.loadAll([&](auto managers, std::optional<PlatformError> error) {
    ++calls;
    // A failed load also reports an empty list.
    EXPECT_TRUE(managers.isEmpty());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description, failure.description);
  });
  scheduler.advance(1000);
  EXPECT_EQ(calls, 1);
  system.setStoreFailure(VpnSystem::StoreOperation::Load, std::nullopt);
  EXPECT_TRUE(loadAll(system).isEmpty());
}

// The program's store: the file is encoded and written on the system's own writer, never within a
// main-loop turn. Operations still take effect and answer in call order, each write answered only
// once it has landed, and a write in flight when the system goes is still made.
TEST_F(NetextStoreTest, OnItsWriterTheStoreKeepsCallOrderWithoutHoldingTheMainLoop) {
  const QString ownFolder = dir.path() + QStringLiteral("/worker");
  // OnWorker moves encoding and writing onto storeQueue(), which is why the queue must exist.
  auto store =
      std::make_unique<VpnSystem>(scheduler, registry, ownFolder, VpnSystem::StoreWrites::OnWorker);
  ASSERT_TRUE(store->storeQueue());
  std::promise<void> gate;
  // Blocks the writer until gate is set. The shared future is copyable, so it fits into the queued
  // task.
  store->storeQueue()->async([held = gate.get_future().share()] { held.wait(); });

  std::vector<QString> order;
  // Builds a completion that records its name in order and fails the test on any error.
  const auto answered = [&order](QString name) {
    return [&order, name](std::optional<PlatformError> error) {
      EXPECT_FALSE(error) << name.toStdString();
      order.push_back(name);
    };
  };
  auto first = store->createManager();
  first->setProtocolConfiguration(tunnelProtocol(QStringLiteral("a")));
  first->save(answered(QStringLiteral("save")));
  first->setLocalizedDescription(QStringLiteral("changed"));
  first->save(answered(QStringLiteral("save again")));
  QString loadedDescription;
  store->loadAll([&](auto managers, std::optional<PlatformError> error) {
    EXPECT_FALSE(error);
    ASSERT_EQ(managers.size(), 1);
    loadedDescription = managers[0]->localizedDescription();
    order.push_back(QStringLiteral("load"));
  });
  auto second = store->createManager();
  second->setProtocolConfiguration(tunnelProtocol(QStringLiteral("b")));
  second->save(answered(QStringLiteral("save second")));

  // The writer is held: the main loop still runs everything it has, and nothing is answered.
  scheduler.advance(1000);
  EXPECT_TRUE(order.empty());
  // Nothing has reached the disk while the writer is held.
  EXPECT_FALSE(QFile::exists(store->preferencesFile()));

  gate.set_value();
  // Each write lands on the writer and then answers on the main loop, so flushing and running in
  // turns lets every answer through. Eight turns exceed the four operations queued.
  for (int turn = 0; turn < 8; ++turn) {
    store->storeQueue()->flush();
    scheduler.runUntilIdle();
  }
  EXPECT_EQ(order, (std::vector<QString>{QStringLiteral("save"), QStringLiteral("save again"),
                                         QStringLiteral("load"), QStringLiteral("save second")}));
  // The load ran after both saves of first, so it sees the second description.
  EXPECT_EQ(loadedDescription, QStringLiteral("changed"));
  EXPECT_EQ(first->connection()->status(), VpnStatus::Disconnected) << "known once saved";

  // Gone with its last save still on the writer: the file gets it, nobody hears of it.
  int lateAnswers = 0;
  second->setLocalizedDescription(QStringLiteral("last"));
  second->save([&](std::optional<PlatformError>) { ++lateAnswers; });
  scheduler.runUntilIdle();
  // The system is destroyed while the last save is still queued on the writer.
  store.reset();
  scheduler.advance(1000);
  // No completion runs for a save still pending when the system is destroyed.
  EXPECT_EQ(lateAnswers, 0);

  VpnSystem relaunched(scheduler, registry, ownFolder);
  const auto loaded = loadAll(relaunched);
  ASSERT_EQ(loaded.size(), 2);
  EXPECT_EQ(loaded[0]->localizedDescription(), QStringLiteral("changed"));
  // The pending save still reached the file, as a relaunched system on the same folder shows.
  EXPECT_EQ(loaded[1]->localizedDescription(), QStringLiteral("last"));
}

TEST(NetextFolderTest, DefaultFolderFollowsTheEnvironment) {
  // With no argument given, the folder is read from KIVO_SYSTEM_DIR in the environment.
  EXPECT_EQ(VpnSystem::defaultFolder(), qEnvironmentVariable("KIVO_SYSTEM_DIR"));
}

}  // namespace
}  // namespace kivo
