#pragma once
// A preferences store whose writes reach the cache at once and the disk only when the test lands
// them, each with the outcome given: what a caller does while its writes are on their way.

#include <optional>
#include <utility>
#include <vector>

#include "engine/async/tasks.h"
#include "engine/errors.h"
#include "tests/support/in_memory_preferences.h"

namespace kivo {

class HeldWritesPreferences final : public InMemoryPreferences {
 public:
  explicit HeldWritesPreferences(Scheduler& scheduler) : scheduler_(scheduler) {}

  QCoro::Task<bool> setBool(const QString& key, bool value) override {
    cache().setBool(key, value);
    return held(key);
  }
  QCoro::Task<bool> setInt(const QString& key, qint64 value) override {
    cache().setInt(key, value);
    return held(key);
  }
  QCoro::Task<bool> setDouble(const QString& key, double value) override {
    cache().setDouble(key, value);
    return held(key);
  }
  QCoro::Task<bool> setString(const QString& key, const QString& value) override {
    cache().setString(key, value);
    return held(key);
  }
  QCoro::Task<bool> setStringList(const QString& key, const QStringList& value) override {
    cache().setStringList(key, value);
    return held(key);
  }
  QCoro::Task<bool> remove(const QString& key) override {
    cache().remove(key);
    return held(key);
  }
  QCoro::Task<bool> clear() override {
    cache().clear();
    return held(QString());
  }

  std::size_t pending() const { return writes_.size(); }
  // The keys of the writes held so far, in call order (empty for a clear).
  const QStringList& heldKeys() const { return heldKeys_; }
  // Lands every write held so far, in call order: each fails with `failure` when one is given.
  void land(const std::optional<QString>& failure = std::nullopt) {
    heldKeys_.clear();
    for (Completer<bool>& write : std::exchange(writes_, {})) {
      if (failure) {
        write.completeError(std::make_exception_ptr(Exception(*failure)));
      } else {
        write.complete(true);
      }
    }
  }

 private:
  QCoro::Task<bool> held(const QString& key) {
    heldKeys_ << key;
    writes_.emplace_back(scheduler_);
    co_return co_await writes_.back().future();
  }

  Scheduler& scheduler_;
  std::vector<Completer<bool>> writes_;
  QStringList heldKeys_;
};

}  // namespace kivo
