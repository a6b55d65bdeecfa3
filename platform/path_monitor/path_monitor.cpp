#include "platform/path_monitor/path_monitor.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QObject>
#include <QPointer>
#include <QtDebug>

namespace kivo {

QString NetworkPath::statusWord(Status status) {
  switch (status) {
    case Status::Satisfied:
      return QStringLiteral("satisfied");
    case Status::Unsatisfied:
      return QStringLiteral("unsatisfied");
    case Status::RequiresConnection:
      return QStringLiteral("requiresConnection");
  }
  return QStringLiteral("unsatisfied");
}

NetworkPath networkPathFrom(QNetworkInformation::Reachability reachability,
                            QNetworkInformation::TransportMedium medium, bool metered) {
  NetworkPath path;
  switch (reachability) {
    case QNetworkInformation::Reachability::Online:
      path.status = NetworkPath::Status::Satisfied;
      break;
    case QNetworkInformation::Reachability::Unknown:
      path.status = NetworkPath::Status::RequiresConnection;
      break;
    case QNetworkInformation::Reachability::Disconnected:
    case QNetworkInformation::Reachability::Local:
    case QNetworkInformation::Reachability::Site:
      path.status = NetworkPath::Status::Unsatisfied;
      break;
  }
  path.usesWifi = medium == QNetworkInformation::TransportMedium::WiFi;
  path.usesWiredEthernet = medium == QNetworkInformation::TransportMedium::Ethernet;
  path.usesCellular = medium == QNetworkInformation::TransportMedium::Cellular;
  path.isExpensive = metered;
  return path;
}

void PathDelivery::setHandler(PathMonitor::Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void PathDelivery::start(SerialQueue& queue) {
  std::lock_guard lock(mutex_);
  if (queue_ || cancelled_) return;
  queue_ = &queue;
  if (current_) deliverLocked(*current_);
}

void PathDelivery::cancel() {
  std::lock_guard call(callMutex_);  // waits for a handler call running on the queue
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  handler_ = nullptr;
}

void PathDelivery::publish(const NetworkPath& path) {
  std::lock_guard lock(mutex_);
  current_ = path;
  if (queue_ && !cancelled_) deliverLocked(path);
}

std::optional<NetworkPath> PathDelivery::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

void PathDelivery::deliverLocked(const NetworkPath& path) {
  // Queued under mutex_, so deliveries reach the queue in the order the paths were published.
  queue_->async([self = shared_from_this(), path] {
    std::lock_guard call(self->callMutex_);
    PathMonitor::Handler handler;
    {
      std::lock_guard lock(self->mutex_);
      if (self->cancelled_) return;
      handler = self->handler_;
    }
    if (handler) handler(path);
  });
}

namespace {

class SystemPathMonitor final : public PathMonitor {
 public:
  explicit SystemPathMonitor(QNetworkInformation* info)
      : info_(info), delivery_(std::make_shared<PathDelivery>()) {
    delivery_->publish(read());
    // The context object lives on this (main) thread, so updates are read where the backend lives.
    const auto update = [this] {
      const NetworkPath path = read();
      if (delivery_->current() != path) delivery_->publish(path);
    };
    QObject::connect(info_, &QNetworkInformation::reachabilityChanged, &context_, update);
    QObject::connect(info_, &QNetworkInformation::transportMediumChanged, &context_, update);
    QObject::connect(info_, &QNetworkInformation::isMeteredChanged, &context_, update);
  }
  ~SystemPathMonitor() override { delivery_->cancel(); }
  SystemPathMonitor(const SystemPathMonitor&) = delete;
  SystemPathMonitor& operator=(const SystemPathMonitor&) = delete;

  void setUpdateHandler(Handler handler) override { delivery_->setHandler(std::move(handler)); }
  void start(SerialQueue& queue) override { delivery_->start(queue); }
  void cancel() override {
    delivery_->cancel();
    if (info_) QObject::disconnect(info_, nullptr, &context_, nullptr);
  }
  std::optional<NetworkPath> currentPath() const override { return delivery_->current(); }

 private:
  NetworkPath read() const {
    return networkPathFrom(info_->reachability(), info_->transportMedium(), info_->isMetered());
  }

  // The backend goes away with the application object, which may end before the monitor.
  QPointer<QNetworkInformation> info_;
  std::shared_ptr<PathDelivery> delivery_;
  QObject context_;  // last, so its connections are gone before anything they use
};

}  // namespace

std::unique_ptr<PathMonitor> createSystemPathMonitor() {
  return createSystemPathMonitorWith(kPathMonitorFeatures);
}

namespace {

// Whether NetworkManager, the one backend here that tells the transport medium, can answer. Qt
// instantiates every network-information plug-in whenever any backend is asked for, glib's among
// them, which maps the whole gio stack into the process and starts its work before the window
// shows; so a monitor that needs the medium asks only when NetworkManager is on the system bus.
bool networkManagerRuns() {
  const QDBusConnection bus = QDBusConnection::systemBus();
  const QDBusConnectionInterface* names = bus.isConnected() ? bus.interface() : nullptr;
  return names && names->isServiceRegistered(QStringLiteral("org.freedesktop.NetworkManager"));
}

}  // namespace

std::unique_ptr<PathMonitor> createSystemPathMonitorWith(QNetworkInformation::Features required) {
  // The platform default (NetworkManager on Linux) is often absent; then any backend with the
  // features asked for will do. A loaded backend that lacks them is not used.
  const bool noBackendCanServe =
      required.testFlag(QNetworkInformation::Feature::TransportMedium) && !networkManagerRuns();
  if (!QNetworkInformation::instance() &&
      (noBackendCanServe || (!QNetworkInformation::loadDefaultBackend() &&
                             !QNetworkInformation::loadBackendByFeatures(required)))) {
    qWarning("PathMonitor: no network information backend");
    return nullptr;
  }
  QNetworkInformation* info = QNetworkInformation::instance();
  if (!info || !info->supports(required)) return nullptr;
  return std::make_unique<SystemPathMonitor>(info);
}

}  // namespace kivo
