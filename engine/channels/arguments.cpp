/*
 * Wraps a call's argument QVariant as a text-keyed map and answers typed lookups that return
 * std::nullopt unless the stored value has exactly the expected meta type. A hash is copied into
 * the map; any other argument leaves the map empty, so every lookup misses.
 */
#include "engine/channels/arguments.h"

#include <QHash>

namespace kivo {

Arguments::Arguments(const QVariant& arguments) {
  switch (arguments.typeId()) {
    case QMetaType::QVariantMap:
      isMap_ = true;
      map_ = arguments.toMap();
      break;
    // Copied entry by entry so that every lookup below works on one QVariantMap.
    case QMetaType::QVariantHash: {
      isMap_ = true;
      const QVariantHash hash = arguments.toHash();
      for (auto it = hash.cbegin(); it != hash.cend(); ++it) map_.insert(it.key(), it.value());
      break;
    }
    // Lists, scalars and invalid values leave isMap_ false and map_ empty.
    default:
      break;
  }
}

bool isIntegerVariant(const QVariant& value) {
  switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
      return true;
    default:
      return false;
  }
}

bool Arguments::isMap() const { return isMap_; }

bool Arguments::contains(const QString& key) const { return map_.contains(key); }

QVariant Arguments::value(const QString& key) const { return map_.value(key); }

std::optional<bool> Arguments::boolean(const QString& key) const {
  const QVariant v = value(key);
  // A missing key yields an invalid QVariant, whose type is not Bool, so it also reads as
  // std::nullopt.
  if (v.typeId() != QMetaType::Bool) return std::nullopt;
  return v.toBool();
}

std::optional<QString> Arguments::text(const QString& key) const {
  const QVariant v = value(key);
  if (v.typeId() != QMetaType::QString) return std::nullopt;
  return v.toString();
}

std::optional<qint64> Arguments::integer(const QString& key) const {
  const QVariant v = value(key);
  // Narrower than isIntegerVariant: a UInt or Short value reads as std::nullopt here.
  if (v.typeId() != QMetaType::Int && v.typeId() != QMetaType::LongLong) return std::nullopt;
  return v.toLongLong();
}

std::optional<double> Arguments::real(const QString& key) const {
  const QVariant v = value(key);
  if (v.typeId() != QMetaType::Double) return std::nullopt;
  return v.toDouble();
}

}  // namespace kivo
