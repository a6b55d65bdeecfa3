/*
 * Keeps preferences in memory for tests. Every write changes the cache first, records the key (or
 * counts a clear), and then lets finishWrite choose the outcome. The outcome is false while the
 * health says nothing is saved. Otherwise, in order of priority, a failure of every write, a
 * countdown of failing writes, or a one-time failure for one key. Results come back as tasks that
 * have already finished.
 */
#include "tests/support/in_memory_preferences.h"

#include <stdexcept>

#include "engine/errors.h"

namespace kivo {

namespace {

// Runs to completion at once: the task is ready when returned.
QCoro::Task<bool> completed(std::optional<QString> failure, bool saved = true) {
  // Thrown inside the coroutine, so the setter returns normally and the error surfaces when the
  // task is awaited.
  if (failure) throw Exception(*failure);
  co_return saved;
}

}  // namespace

void InMemoryPreferences::seed(const QString& key, const QVariant& value) {
  switch (value.typeId()) {
    case QMetaType::Bool:
      cache_.setBool(key, value.toBool());
      return;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
      // Every listed integer type is stored as a 64-bit int. Types outside the listed cases,
      // unsigned 64-bit included, reach the default and throw.
      cache_.setInt(key, value.toLongLong());
      return;
    case QMetaType::Double:
    case QMetaType::Float:
      cache_.setDouble(key, value.toDouble());
      return;
    case QMetaType::QString:
      cache_.setString(key, value.toString());
      return;
    case QMetaType::QStringList:
      cache_.setStringList(key, value.toStringList());
      return;
    default:
      throw std::invalid_argument(std::string("InMemoryPreferences::seed: unsupported type ") +
                                  value.typeName());
  }
}

void InMemoryPreferences::failNextWrites(int count, const QString& message) {
  // Shares failureMessage_ with setFailAllWrites, so the later of the two calls sets the message
  // both use.
  failNext_ = count;
  failureMessage_ = message;
}

void InMemoryPreferences::setFailAllWrites(bool fail, const QString& message) {
  failAll_ = fail;
  failureMessage_ = message;
}

void InMemoryPreferences::failNextWriteOf(const QString& key, const QString& message) {
  // Replaces any earlier message for the same key, so at most one failure is pending per key.
  failingKeys_.insert(key, message);
}

QCoro::Task<bool> InMemoryPreferences::finishWrite(const QString& key) {
  // Not saving takes priority: the write answers false, and no failure counter or per-key failure
  // is used up.
  if (!health_.saving()) return completed(std::nullopt, false);
  std::optional<QString> failure;
  if (failAll_) {
    failure = failureMessage_;
  } else if (failNext_ > 0) {
    --failNext_;
    failure = failureMessage_;
  } else if (!key.isEmpty() && failingKeys_.contains(key)) {
    failure = failingKeys_.take(key);
  }
  return completed(failure);
}

QCoro::Task<bool> InMemoryPreferences::setBool(const QString& key, bool value) {
  cache_.setBool(key, value);
  writes_.append(key);
  return finishWrite(key);
}

QCoro::Task<bool> InMemoryPreferences::setInt(const QString& key, qint64 value) {
  cache_.setInt(key, value);
  writes_.append(key);
  return finishWrite(key);
}

QCoro::Task<bool> InMemoryPreferences::setDouble(const QString& key, double value) {
  cache_.setDouble(key, value);
  writes_.append(key);
  return finishWrite(key);
}

QCoro::Task<bool> InMemoryPreferences::setString(const QString& key, const QString& value) {
  cache_.setString(key, value);
  writes_.append(key);
  return finishWrite(key);
}

QCoro::Task<bool> InMemoryPreferences::setStringList(const QString& key, const QStringList& value) {
  cache_.setStringList(key, value);
  writes_.append(key);
  return finishWrite(key);
}

QCoro::Task<bool> InMemoryPreferences::remove(const QString& key) {
  cache_.remove(key);
  writes_.append(key);
  return finishWrite(key);
}

QCoro::Task<bool> InMemoryPreferences::clear() {
  cache_.clear();
  ++clears_;
  return finishWrite();
}

}  // namespace kivo
