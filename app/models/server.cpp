/*
 * Converts a Server to and from its JSON object, checking that each field it reads is a string.
 * Any mismatch becomes nlohmann's type error 302, with a message that starts with "Server ".
 * fallback() builds the built-in server from the catalog's fallback id.
 */
#include "app/models/server.h"

#include <string>

#include "app/state/catalog/server_ids.h"

namespace kivo {

namespace {

using Json = nlohmann::ordered_json;

// Never returns. Every check in this file ends here, so one bad field aborts the whole read.
[[noreturn]] void typeError(const std::string& what) {
  throw Json::type_error::create(302, "Server " + what, nullptr);
}

QString requiredText(const Json& json, const char* key) {
  const auto it = json.find(key);
  if (it == json.end() || !it->is_string()) {
    typeError(std::string("field \"") + key + "\" must be a text");
  }
  return QString::fromStdString(it->get_ref<const std::string&>());
}

}  // namespace

Server Server::fromJson(const Json& json) {
  if (!json.is_object()) typeError("must be a JSON object");
  Server server;
  server.id = requiredText(json, "id");
  server.name = requiredText(json, "name");
  // An absent or null "name_ru" leaves nameRu empty. Any other non-string value still goes through
  // requiredText and throws.
  if (const auto it = json.find("name_ru"); it != json.end() && !it->is_null()) {
    server.nameRu = requiredText(json, "name_ru");
  }
  server.flag = requiredText(json, "flag");
  server.country = requiredText(json, "country");
  return server;
}

Json Server::toJson() const {
  Json json = Json::object();
  json["id"] = id.toStdString();
  json["name"] = name.toStdString();
  // Because an empty nameRu is left out, a server read without "name_ru" is written back without
  // it too.
  if (!nameRu.isEmpty()) json["name_ru"] = nameRu.toStdString();
  json["flag"] = flag.toStdString();
  json["country"] = country.toStdString();
  return json;
}

Server Server::fallback() {
  return Server{QString::fromUtf8(catalog::kFallbackServerId), QStringLiteral("Amsterdam"),
                QString(), QStringLiteral("🇳🇱"), QStringLiteral("Netherlands")};
}

}  // namespace kivo
