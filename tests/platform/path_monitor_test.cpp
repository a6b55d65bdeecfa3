#include "platform/path_monitor/path_monitor.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFile>
#include <mutex>
#include <vector>

#include "platform/path_monitor/fake_path_monitor.h"

namespace kivo {
namespace {

using Reach = QNetworkInformation::Reachability;
using Medium = QNetworkInformation::TransportMedium;
using Status = NetworkPath::Status;

TEST(PathMonitorTest, MapsNetworkInformation) {
  const struct {
    Reach reach;
    Medium medium;
    bool metered;
    NetworkPath expected;
  } cases[] = {
      {Reach::Online, Medium::WiFi, false, {Status::Satisfied, true, false, false, false}},
      {Reach::Online, Medium::Ethernet, true, {Status::Satisfied, false, true, false, true}},
      {Reach::Online, Medium::Cellular, true, {Status::Satisfied, false, false, true, true}},
      {Reach::Disconnected,
       Medium::Unknown,
       false,
       {Status::Unsatisfied, false, false, false, false}},
      {Reach::Local, Medium::WiFi, false, {Status::Unsatisfied, true, false, false, false}},
      {Reach::Site, Medium::Ethernet, false, {Status::Unsatisfied, false, true, false, false}},
      {Reach::Unknown,
       Medium::Bluetooth,
       false,
       {Status::RequiresConnection, false, false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.reach) * 10 + static_cast<int>(c.medium));
    EXPECT_EQ(networkPathFrom(c.reach, c.medium, c.metered), c.expected);
  }
  EXPECT_EQ(NetworkPath::statusWord(Status::Satisfied), QStringLiteral("satisfied"));
  EXPECT_EQ(NetworkPath::statusWord(Status::Unsatisfied), QStringLiteral("unsatisfied"));
  EXPECT_EQ(NetworkPath::statusWord(Status::RequiresConnection),
            QStringLiteral("requiresConnection"));
}

// Records what the handler saw and whether it ran on the monitor's queue.
struct Recorder {
  explicit Recorder(SerialQueue& queue) : queue(queue) {}
  PathMonitor::Handler handler() {
    return [this](const NetworkPath& path) {
      std::lock_guard lock(mutex);
      paths.push_back(path);
      allOnQueue = allOnQueue && queue.isCurrent();
    };
  }
  std::vector<NetworkPath> seen() {
    queue.flush();
    std::lock_guard lock(mutex);
    return paths;
  }
  SerialQueue& queue;
  std::mutex mutex;
  std::vector<NetworkPath> paths;
  bool allOnQueue = true;
};

NetworkPath wifi(Status status = Status::Satisfied) { return {status, true, false, false, false}; }
NetworkPath cellular() { return {Status::Satisfied, false, false, true, true}; }

TEST(PathMonitorTest, FakeDeliversCurrentPathAndChangesOnTheQueue) {
  SerialQueue queue(QStringLiteral("test.path"));
  Recorder recorder(queue);
  FakePathMonitor monitor;
  monitor.setUpdateHandler(recorder.handler());
  EXPECT_EQ(monitor.currentPath(), std::nullopt);

  monitor.setPath(wifi());  // before start: becomes current, not delivered yet
  EXPECT_TRUE(recorder.seen().empty());
  monitor.start(queue);
  monitor.setPath(cellular());
  monitor.setPath(cellular());  // a repeat is delivered too
  monitor.setPath(wifi(Status::Unsatisfied));
  EXPECT_EQ(recorder.seen(),
            (std::vector<NetworkPath>{wifi(), cellular(), cellular(), wifi(Status::Unsatisfied)}));
  EXPECT_TRUE(recorder.allOnQueue);
  EXPECT_EQ(monitor.currentPath(), wifi(Status::Unsatisfied));

  monitor.cancel();
  monitor.setPath(wifi());
  EXPECT_EQ(recorder.seen().size(), 4u);
  EXPECT_TRUE(monitor.isCancelled());
}

TEST(PathMonitorTest, NothingIsDeliveredAfterCancelEvenIfAlreadyQueued) {
  SerialQueue queue(QStringLiteral("test.cancel"));
  std::mutex gate;
  std::unique_lock hold(gate);
  queue.async([&] { std::lock_guard wait(gate); });  // keeps the deliveries below queued
  int calls = 0;
  FakePathMonitor monitor;
  monitor.setUpdateHandler([&](const NetworkPath&) { ++calls; });
  monitor.start(queue);
  monitor.setPath(wifi());
  monitor.cancel();
  hold.unlock();
  queue.flush();
  EXPECT_EQ(calls, 0);
}

TEST(PathMonitorTest, HandlerMayCancelItsOwnMonitor) {
  SerialQueue queue(QStringLiteral("test.self-cancel"));
  int calls = 0;
  FakePathMonitor monitor;
  monitor.setUpdateHandler([&](const NetworkPath&) {
    ++calls;
    monitor.cancel();
  });
  monitor.start(queue);
  monitor.setPath(wifi());
  monitor.setPath(cellular());
  queue.flush();
  EXPECT_EQ(calls, 1);
}

// Whether any network-information plug-in is mapped into this process.
bool networkInformationPluginLoaded() {
  QFile maps(QStringLiteral("/proc/self/maps"));
  return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("/networkinformation/");
}

// Before the cases that load a backend: each case runs in a process of its own under ctest.
TEST(PathMonitorTest, WithoutNetworkManagerTheHostsMonitorLoadsNoPlugin) {
  const QDBusConnection bus = QDBusConnection::systemBus();
  if (bus.isConnected() && bus.interface() &&
      bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.NetworkManager"))) {
    GTEST_SKIP() << "NetworkManager runs here";
  }
  if (networkInformationPluginLoaded()) GTEST_SKIP() << "an earlier case loaded a backend";
  // No backend here can tell the medium, so none is loaded: glib's would bring the gio stack
  // into the host for a monitor it could never serve.
  EXPECT_EQ(createSystemPathMonitor(), nullptr);
  EXPECT_EQ(QNetworkInformation::instance(), nullptr);
  EXPECT_FALSE(networkInformationPluginLoaded());
}

TEST(PathMonitorTest, SystemMonitorReportsItsCurrentPathWhenABackendLoads) {
  // Any backend that knows reachability, so that this runs on hosts without NetworkManager too.
  std::unique_ptr<PathMonitor> monitor =
      createSystemPathMonitorWith(QNetworkInformation::Feature::Reachability);
  if (!monitor) GTEST_SKIP() << "no network information backend here (the no-monitor case)";
  SerialQueue queue(QStringLiteral("test.system"));
  Recorder recorder(queue);
  monitor->setUpdateHandler(recorder.handler());
  monitor->start(queue);
  const auto seen = recorder.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(monitor->currentPath(), seen.front());
  monitor->cancel();
}

TEST(PathMonitorTest, TheHostsMonitorStandsOnlyOnABackendThatTellsTheMedium) {
  // The host reports Wi-Fi and wired paths only. Whatever was loaded before (the other case here
  // may have loaded a reachability-only backend), a monitor comes only over a backend that
  // tells the medium, and none comes otherwise.
  const auto tellsTheMedium = [] {
    const QNetworkInformation* info = QNetworkInformation::instance();
    return info && info->supports(QNetworkInformation::Feature::TransportMedium);
  };
  EXPECT_EQ(createSystemPathMonitor() != nullptr, tellsTheMedium());
  // A backend that knows reachability alone serves other monitors, never the host's.
  if (createSystemPathMonitorWith(QNetworkInformation::Feature::Reachability) &&
      !tellsTheMedium()) {
    EXPECT_EQ(createSystemPathMonitor(), nullptr);
  }
}

}  // namespace
}  // namespace kivo
