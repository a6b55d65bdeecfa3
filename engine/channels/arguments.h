#pragma once
// Strict reads of a method call's arguments. A missing map, a missing key and a value of another
// type all read as std::nullopt: "yes" is not a Boolean, and integers and doubles stay apart.

#include <QString>
#include <QVariant>
#include <optional>

namespace kivo {

// Whether `value` holds an integer (not a Boolean, not a real). The codec delivers Int or
// LongLong; values handed over in-process may be of any other integer type, which count too.
bool isIntegerVariant(const QVariant& value);

class Arguments {
 public:
  explicit Arguments(const QVariant& arguments);

  // True when the arguments are a text-keyed map.
  bool isMap() const;
  bool contains(const QString& key) const;
  std::optional<bool> boolean(const QString& key) const;
  std::optional<QString> text(const QString& key) const;
  // int32 or int64 values only.
  std::optional<qint64> integer(const QString& key) const;
  // float64 values only.
  std::optional<double> real(const QString& key) const;
  // The raw value; an invalid QVariant when absent.
  QVariant value(const QString& key) const;

 private:
  bool isMap_ = false;
  QVariantMap map_;
};

}  // namespace kivo
