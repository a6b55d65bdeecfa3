/*
 * Turns a parsed JSON value into a QVariant by recursing through arrays and objects. Integers
 * become int when `integers` is narrowest and the value fits, otherwise qint64, and quint64 only
 * when even qint64 cannot hold it.
 */
#include "engine/json/json_variant.h"

#include <QString>
#include <limits>
#include <string>

namespace kivo {

using Json = nlohmann::ordered_json;

QVariant jsonToVariant(const Json& json, JsonIntegers integers) {
  const bool narrowest = integers == JsonIntegers::narrowest;
  switch (json.type()) {
    case Json::value_t::boolean:
      return json.get<bool>();
    case Json::value_t::number_integer: {
      const auto number = json.get<qint64>();
      // With narrowest, 5000000000 is above the int maximum of 2147483647, so it stays qint64.
      if (narrowest && number >= std::numeric_limits<int>::min() &&
          number <= std::numeric_limits<int>::max()) {
        return static_cast<int>(number);
      }
      return QVariant::fromValue<qint64>(number);
    }
    case Json::value_t::number_unsigned: {
      const auto number = json.get<quint64>();
      if (narrowest && number <= quint64(std::numeric_limits<int>::max())) {
        return static_cast<int>(number);
      }
      // Only values above 9223372036854775807 fall through to quint64.
      if (number <= quint64(std::numeric_limits<qint64>::max())) {
        return QVariant::fromValue<qint64>(qint64(number));
      }
      return QVariant::fromValue<quint64>(number);
    }
    case Json::value_t::number_float:
      return json.get<double>();
    case Json::value_t::string:
      return QString::fromStdString(json.get<std::string>());
    case Json::value_t::array: {
      QVariantList list;
      for (const Json& item : json) list.append(jsonToVariant(item, integers));
      return list;
    }
    case Json::value_t::object: {
      QVariantMap map;
      for (auto it = json.begin(); it != json.end(); ++it) {
        // QVariantMap sorts by key, so the document's member order is lost here.
        map.insert(QString::fromStdString(it.key()), jsonToVariant(it.value(), integers));
      }
      return map;
    }
    default:
      // Null and binary values become an invalid QVariant.
      return {};
  }
}

}  // namespace kivo
