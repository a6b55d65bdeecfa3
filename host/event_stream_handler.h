#pragma once
// One per event channel: keeps the library's current sink and delivers events to it on the main
// loop. Events sent while nobody listens are dropped; nothing is replayed later.

#include <QVariantMap>
#include <mutex>
#include <optional>

#include "engine/async/scheduler.h"
#include "engine/channels/event_channel.h"

namespace kivo {

class EventStreamHandler : public StreamHandler {
 public:
  explicit EventStreamHandler(Scheduler& scheduler = Scheduler::main());

  std::optional<ChannelError> onListen(const QVariant& arguments, EventSink sink) override;
  std::optional<ChannelError> onCancel(const QVariant& arguments) override;

  // Safe from any thread. The sink is read when the event is delivered, not when it is sent, so an
  // event never reaches a listener that has already gone.
  void send(const QVariantMap& event);
  bool hasListener() const;

 private:
  struct Shared {
    std::mutex lock;
    std::optional<EventSink> eventSink;
  };
  Scheduler& scheduler_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace kivo
