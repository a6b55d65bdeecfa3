#pragma once
// The network path monitor: reports the current network path (reachability and the interfaces it
// uses) on a serial queue, now and on every change.

#include <QNetworkInformation>
#include <QString>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/dispatch/serial_queue.h"

namespace kivo {

struct NetworkPath {
  enum class Status { Satisfied, Unsatisfied, RequiresConnection };
  Status status = Status::Unsatisfied;
  bool usesWifi = false;
  bool usesWiredEthernet = false;
  bool usesCellular = false;
  bool isExpensive = false;

  // "satisfied", "unsatisfied", "requiresConnection"
  static QString statusWord(Status status);
  bool operator==(const NetworkPath&) const = default;
};

class PathMonitor {
 public:
  using Handler = std::function<void(const NetworkPath&)>;
  virtual ~PathMonitor() = default;
  // Before start().
  virtual void setUpdateHandler(Handler handler) = 0;
  // The handler runs on `queue` for the current path and every change. The queue must outlive the
  // monitor (or its cancel()).
  virtual void start(SerialQueue& queue) = 0;
  // No handler call after it returns (also when called from the handler itself).
  virtual void cancel() = 0;
  // Thread-safe; nullopt before the first path is known.
  virtual std::optional<NetworkPath> currentPath() const = 0;
};

// The path a QNetworkInformation backend describes.
NetworkPath networkPathFrom(QNetworkInformation::Reachability reachability,
                            QNetworkInformation::TransportMedium medium, bool metered);

// What a backend must tell for its paths to be of use: the host reports Wi-Fi and wired paths
// only, so a backend that knows reachability alone (glib's, where NetworkManager is absent) could
// never produce a network event. Such a backend is left unloaded: it would cost the process the
// whole gio stack (a few MiB resident, and its start-up work before the window shows) for nothing.
inline constexpr QNetworkInformation::Features kPathMonitorFeatures =
    QNetworkInformation::Features(QNetworkInformation::Feature::Reachability) |
    QNetworkInformation::Feature::TransportMedium;

// A monitor over QNetworkInformation; create it on the main thread, where the backend's updates
// arrive before they are forwarded to the queue. Null when no backend with kPathMonitorFeatures
// can be loaded (no monitor).
std::unique_ptr<PathMonitor> createSystemPathMonitor();
// The same over a backend with `required`.
std::unique_ptr<PathMonitor> createSystemPathMonitorWith(QNetworkInformation::Features required);

// The bookkeeping both monitors share: the handler, the latest path and delivery to the queue in
// publication order. Held by shared_ptr so queued deliveries never outlive it.
class PathDelivery : public std::enable_shared_from_this<PathDelivery> {
 public:
  void setHandler(PathMonitor::Handler handler);
  // Delivers the current path, when known, and every later publish().
  void start(SerialQueue& queue);
  void cancel();
  // Records `path` as current and, once started, queues one handler call with it.
  void publish(const NetworkPath& path);
  std::optional<NetworkPath> current() const;

 private:
  void deliverLocked(const NetworkPath& path);

  mutable std::mutex mutex_;
  PathMonitor::Handler handler_;
  SerialQueue* queue_ = nullptr;
  std::optional<NetworkPath> current_;
  bool cancelled_ = false;
  // Held while the handler runs, so cancel() waits for a running call; recursive so the handler
  // may cancel its own monitor.
  std::recursive_mutex callMutex_;
};

}  // namespace kivo
