#include "engine/async/change_notifier.h"

namespace kivo {

quint64 ChangeNotifier::addListener(Listener listener) {
  if (isDisposed() || !listener) return 0;
  const quint64 token = nextToken_++;
  listeners_.emplace(token, std::make_shared<Listener>(std::move(listener)));
  return token;
}

void ChangeNotifier::removeListener(quint64 token) { listeners_.erase(token); }

void ChangeNotifier::notifyListeners() {
  if (isDisposed()) return;
  // A listener may add or remove listeners, dispose this object or even destroy it, so each step
  // looks the list up again and stops once the object is gone.
  const LivenessToken alive = aliveToken();
  const quint64 end = nextToken_;
  auto it = listeners_.begin();
  while (it != listeners_.end() && it->first < end) {
    const quint64 token = it->first;
    const std::shared_ptr<Listener> listener = it->second;  // survives its own removal
    (*listener)();
    if (!alive) return;
    it = listeners_.upper_bound(token);
  }
}

void ChangeNotifier::dispose() {
  alive_.kill();
  listeners_.clear();
}

}  // namespace kivo
