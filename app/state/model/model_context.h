#pragma once
// What every concern of the connection model works with: the clock, the telemetry sink and the
// egress probes. The model makes it first, from its dependencies, so each default is chosen once.

#include <QCoro/QCoroTask>
#include <QString>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

namespace kivo {

class EgressProbeTransport;
class Scheduler;
class TelemetryService;

class ModelContext {
 public:
  using Json = nlohmann::ordered_json;

  // Null scheduler: Scheduler::main(). Null telemetry: TelemetryService::instance() as it is now.
  // Null probes: HTTPS probes over HttpClient on that scheduler.
  ModelContext(Scheduler* scheduler, TelemetryService* telemetry,
               std::shared_ptr<EgressProbeTransport> probes);

  Scheduler& scheduler() const { return *scheduler_; }
  TelemetryService& telemetry() const { return *telemetry_; }
  EgressProbeTransport& probes() const { return *probes_; }
  qint64 now() const;
  qint64 elapsed() const;

  // "[VpnState] " debug lines, also recorded as component logs "vpn_state".
  void log(const QString& message) const;
  // The telemetry service outlives the model: the returned recording never touches the context.
  QCoro::Task<void> event(QString event, Json fields, QString level, QString message,
                          Json metrics) const;
  void eventLater(QString event, Json fields, QString level, QString message, Json metrics) const;
  void exceptionLater(std::exception_ptr error, QString event, Json fields,
                      std::optional<QString> message) const;
  void flushLater(const QString& reason) const;

 private:
  Scheduler* scheduler_;
  TelemetryService* telemetry_;
  std::shared_ptr<EgressProbeTransport> probes_;
};

}  // namespace kivo
