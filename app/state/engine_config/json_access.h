#pragma once
// Small readers shared by the engine-configuration builders. Subscription documents are loosely
// typed: an element of the wrong kind is skipped, while a container of the wrong kind is a type
// error thrown by the JSON library itself.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::engine_config::detail {

using Json = nlohmann::ordered_json;

// The value under `key`, or nullptr when `object` is not an object, the key is absent or its
// value is null (a null container reads as an absent one).
inline const Json* field(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

inline Json* field(Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// True when `value` is the text `expected`.
inline bool isText(const Json& value, std::string_view expected) {
  return value.is_string() && value.get_ref<const std::string&>() == expected;
}

inline bool isText(const Json* value, std::string_view expected) {
  return value != nullptr && isText(*value, expected);
}

// True when object[key] is the text `expected`.
inline bool hasText(const Json& object, const char* key, std::string_view expected) {
  return isText(field(object, key), expected);
}

// object[key] when it is a text that is not empty.
inline std::optional<std::string> nonEmptyText(const Json& object, const char* key) {
  const Json* value = field(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const auto& text = value->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  return text;
}

// A value as it reads in a message: texts as they are, anything else in its JSON form.
inline std::string displayText(const Json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// The list itself; anything but a list is a type error.
inline Json::array_t& asList(Json& value) { return value.get_ref<Json::array_t&>(); }
inline const Json::array_t& asList(const Json& value) {
  return value.get_ref<const Json::array_t&>();
}

inline const Json::object_t& asObject(const Json& value) {
  return value.get_ref<const Json::object_t&>();
}

// Makes room in `object` (an object) for `extra` more members. Its members live in a vector of
// pairs with const keys, which the vector cannot move: its own growth (reserve included) copies
// every member with all it holds. Here only the keys are copied and the values moved, so an
// object with large members gets its room this way before keys are added.
inline void reserveMembers(Json& object, std::size_t extra) {
  auto& members = object.get_ref<Json::object_t&>();
  if (members.capacity() >= members.size() + extra) return;
  Json::object_t grown;
  grown.reserve(members.size() + extra);
  for (auto& [key, value] : members) grown.emplace_back(key, std::move(value));
  members.swap(grown);
}

// True when `list` is a list holding the text `expected`.
inline bool listHasText(const Json* list, std::string_view expected) {
  if (list == nullptr || !list->is_array()) return false;
  for (const auto& element : *list) {
    if (isText(element, expected)) return true;
  }
  return false;
}

// Removes the elements for which `drop` holds; returns how many went.
template <typename Predicate>
int removeWhere(Json::array_t& list, Predicate drop) {
  const auto before = list.size();
  std::erase_if(list, drop);
  return static_cast<int>(before - list.size());
}

// The scheme and host of a text read as an absolute URI ("scheme:" then optionally "//" and an
// authority). None when the text has no valid scheme. The host is lower-cased, without user
// information, port or the brackets of an IPv6 literal; empty when there is no authority.
struct UriParts {
  std::string scheme;
  std::string host;
};
std::optional<UriParts> parseUri(std::string_view text);

std::string trimmed(std::string_view text);
std::string lowerAscii(std::string_view text);

}  // namespace kivo::engine_config::detail
