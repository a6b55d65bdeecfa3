/*
 * Resolves the model's dependencies once at construction. It falls back to the main scheduler, the
 * telemetry singleton, and HTTP probes on that scheduler. It then forwards clock reads and
 * telemetry calls. The Later variants detach their task and discard any failure it reports, so the
 * model never waits on telemetry.
 */
#include "app/state/model/model_context.h"

#include <QDebug>

#include "app/services/egress_probe.h"
#include "app/services/telemetry/telemetry_service.h"
#include "engine/async/scheduler.h"
#include "engine/async/tasks.h"

namespace kivo {

ModelContext::ModelContext(Scheduler* scheduler, TelemetryService* telemetry,
                           std::shared_ptr<EgressProbeTransport> probes)
    : scheduler_(scheduler ? scheduler : &Scheduler::main()),
      telemetry_(telemetry ? telemetry : &TelemetryService::instance()),
      probes_(probes ? std::move(probes)
                     : std::make_shared<HttpEgressProbeTransport>(*scheduler_)) {}

qint64 ModelContext::now() const { return scheduler_->now(); }

qint64 ModelContext::elapsed() const { return scheduler_->elapsed(); }

void ModelContext::log(const QString& message) const {
  qDebug().noquote() << QStringLiteral("[VpnState] ") + message;
  // The debug line is written at once; the component log is detached and its failure is ignored.
  detach(telemetry_->recordComponentLog(QStringLiteral("vpn_state"), message),
         [](std::exception_ptr) {});
}

QCoro::Task<void> ModelContext::event(QString event, Json fields, QString level, QString message,
                                      Json metrics) const {
  // Unlike eventLater, the caller gets the task to await and sees its failure.
  return telemetry_->logEvent(std::move(event), std::move(fields), std::move(level),
                              std::move(message), std::move(metrics));
}

void ModelContext::eventLater(QString event, Json fields, QString level, QString message,
                              Json metrics) const {
  detach(telemetry_->logEvent(std::move(event), std::move(fields), std::move(level),
                              std::move(message), std::move(metrics)),
         [](std::exception_ptr) {});
}

void ModelContext::exceptionLater(std::exception_ptr error, QString event, Json fields,
                                  std::optional<QString> message) const {
  detach(telemetry_->captureException(std::move(error), std::move(event), std::move(fields),
                                      std::move(message)),
         [](std::exception_ptr) {});
}

void ModelContext::flushLater(const QString& reason) const {
  detach(telemetry_->flushQueue(reason), [](std::exception_ptr) {});
}

}  // namespace kivo
