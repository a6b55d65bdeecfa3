/*
 * Events cross threads through a posted task. send checks for a sink and posts the event to the
 * scheduler's loop, and the task looks up the sink again there.
 */
#include "host/event_stream_handler.h"

namespace kivo {

EventStreamHandler::EventStreamHandler(Scheduler& scheduler)
    : scheduler_(scheduler), shared_(std::make_shared<Shared>()) {}

std::optional<ChannelError> EventStreamHandler::onListen(const QVariant&, EventSink sink) {
  std::lock_guard guard(shared_->lock);
  shared_->eventSink = std::move(sink);
  return std::nullopt;
}

std::optional<ChannelError> EventStreamHandler::onCancel(const QVariant&) {
  std::lock_guard guard(shared_->lock);
  shared_->eventSink.reset();
  return std::nullopt;
}

bool EventStreamHandler::hasListener() const {
  std::lock_guard guard(shared_->lock);
  return shared_->eventSink.has_value();
}

void EventStreamHandler::send(const QVariantMap& event) {
  {
    std::lock_guard guard(shared_->lock);
    if (!shared_->eventSink) return;
  }
  // The task holds only a weak reference, so an event still queued when the handler is destroyed
  // is dropped and never touches freed state.
  std::weak_ptr<Shared> weak = shared_;
  scheduler_.post([weak, event] {
    auto shared = weak.lock();
    if (!shared) return;
    std::optional<EventSink> sink;
    {
      std::lock_guard guard(shared->lock);
      // The sink is copied under the lock and called after the lock is released, so the mutex is
      // not held while the sink runs.
      sink = shared->eventSink;
    }
    if (sink) sink->success(event);
  });
}

}  // namespace kivo
