#pragma once
// A server location the user can pick: its id (also the tag of its outbound in the sing-box
// selector), display names, flag and country, with the JSON form the stored catalog uses.

#include <QString>
#include <nlohmann/json.hpp>

namespace kivo {

struct Server {
  QString id;
  // Display name (English).
  QString name;
  // Russian display name; empty when the server has none.
  QString nameRu;
  // Flag emoji.
  QString flag;
  QString country;

  // "id", "name", "flag" and "country" must be texts and "name_ru" a text or absent (or null,
  // read as empty). Anything else, or a value that is not an object, throws a JSON type error.
  static Server fromJson(const nlohmann::ordered_json& json);
  // {"id", "name", "name_ru" (only when not empty), "flag", "country"} in that order.
  nlohmann::ordered_json toJson() const;

  // The built-in server used while no catalog is known.
  static Server fallback();

  bool operator==(const Server&) const = default;
};

}  // namespace kivo
