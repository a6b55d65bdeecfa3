#pragma once
// A PreferencesStore held in memory for tests: the same strict typed reads as the real store,
// writes that finish at once, and injected write failures.

#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariant>

#include "engine/plugins/preferences_store.h"

namespace kivo {

class InMemoryPreferences : public PreferencesStore {
 public:
  static inline const QString kDefaultFailure = QStringLiteral("Preferences write failed");

  // Preloads a value without recording a write. Supported: bool, any integer, double, QString,
  // QStringList; anything else is a test mistake and throws std::invalid_argument.
  void seed(const QString& key, const QVariant& value);
  // The next `count` writes (set, remove or clear) throw Exception(message).
  void failNextWrites(int count, const QString& message = kDefaultFailure);
  // The next write (set or remove) of `key` throws Exception(message); later ones succeed.
  void failNextWriteOf(const QString& key, const QString& message = kDefaultFailure);
  // Every write throws Exception(message) until switched off.
  void setFailAllWrites(bool fail, const QString& message = kDefaultFailure);
  // What the store says of its file from now on, as the file store reports a file it could not
  // use. While `health` says nothing is saved, writes change the values and answer false, as that
  // store's do.
  void setHealth(const StoreHealth& health) { health_ = health; }
  StoreHealth health() const override { return health_; }
  // Keys written (set or removed) in call order; a clear adds no key.
  const QStringList& writes() const { return writes_; }
  int clearCount() const { return clears_; }

  std::optional<bool> getBool(const QString& key) const override { return cache_.getBool(key); }
  std::optional<qint64> getInt(const QString& key) const override { return cache_.getInt(key); }
  std::optional<double> getDouble(const QString& key) const override {
    return cache_.getDouble(key);
  }
  std::optional<QString> getString(const QString& key) const override {
    return cache_.getString(key);
  }
  std::optional<QStringList> getStringList(const QString& key) const override {
    return cache_.getStringList(key);
  }
  bool containsKey(const QString& key) const override { return cache_.contains(key); }
  QStringList getKeys() const override { return cache_.keys(); }

  QCoro::Task<bool> setBool(const QString& key, bool value) override;
  QCoro::Task<bool> setInt(const QString& key, qint64 value) override;
  QCoro::Task<bool> setDouble(const QString& key, double value) override;
  QCoro::Task<bool> setString(const QString& key, const QString& value) override;
  QCoro::Task<bool> setStringList(const QString& key, const QStringList& value) override;
  QCoro::Task<bool> remove(const QString& key) override;
  QCoro::Task<bool> clear() override;

 protected:
  // The values as reads see them, for a store built on this one that finishes its writes itself.
  PreferencesCache& cache() { return cache_; }

 private:
  // The result of a write (of `key`; empty for a clear) whose cache change is already made.
  QCoro::Task<bool> finishWrite(const QString& key = QString());

  PreferencesCache cache_;
  QStringList writes_;
  int clears_ = 0;
  int failNext_ = 0;
  bool failAll_ = false;
  QString failureMessage_ = kDefaultFailure;
  QHash<QString, QString> failingKeys_;
  StoreHealth health_;
};

}  // namespace kivo
