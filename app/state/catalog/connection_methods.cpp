/*
 * Reads connection-method lists from subscription documents and preferences into canonical form
 * and picks the method the model runs with. Both `_normalizeAvailableMethods` overloads end in the
 * text-list one. `_applyAvailableMethodsFromConfig` combines them into a `MethodsUpdate`. Invalid
 * document input throws `Exception` through `fail`, with an "Invalid subscription config: "
 * prefix.
 */
#include "app/state/catalog/connection_methods.h"

#include <string>

#include "app/state/engine_config/json_access.h"
#include "engine/errors.h"
#include "engine/plugins/preferences_store.h"

namespace kivo::catalog {

namespace {

[[noreturn]] void fail(const char* message) {
  throw Exception(QStringLiteral("Invalid subscription config: ") + QString::fromLatin1(message));
}

}  // namespace

QStringList allConnectionMethods() { return {kDirectMethod, kXhttpMethod}; }

QStringList _normalizeAvailableMethods(const QStringList& raw, bool allowLegacyDefault) {
  QStringList named;
  // Trimming and lower-casing let " XHTTP " match. The result follows canonical order, not input
  // order, and drops repeats: ["xhttp", "Direct", "ssh"] gives ["direct", "xhttp"].
  for (const QString& method : raw) named.append(method.trimmed().toLower());
  QStringList methods;
  for (const QString& method : allConnectionMethods()) {
    if (named.contains(method)) methods.append(method);
  }
  // Stored preferences take the default and fall back to every method, while a document's list
  // passes false and throws instead.
  if (methods.isEmpty()) {
    if (!allowLegacyDefault) {
      fail("available_methods must include at least one supported method");
    }
    return allConnectionMethods();
  }
  return methods;
}

QStringList _normalizeAvailableMethods(const Json& raw, bool allowLegacyDefault) {
  QStringList texts;
  for (const Json& element : engine_config::detail::asList(raw)) {
    if (element.is_string()) {
      texts.append(QString::fromStdString(element.get_ref<const std::string&>()));
    }
  }
  return _normalizeAvailableMethods(texts, allowLegacyDefault);
}

QString _normalizeBypassMethod(const QString& method) {
  // Any other text, including the empty text, reads as "direct".
  return method == kDirectMethod || method == kXhttpMethod ? method : kDirectMethod;
}

// Order-sensitive, which is sound here because both sides are normalised into canonical order.
bool _sameMethods(const QStringList& a, const QStringList& b) { return a == b; }

QString _bypassMethodFor(const QString& storedMethod, const QStringList& availableMethods) {
  const QString method = _normalizeBypassMethod(storedMethod);
  // Gives "direct" even when "direct" is not among the offered methods.
  return availableMethods.contains(method) ? method : kDirectMethod;
}

QStringList _storedAvailableMethods(const PreferencesStore& prefs) {
  const auto stored = prefs.getStringList(kAvailableMethodsKey);
  return stored ? _normalizeAvailableMethods(*stored) : allConnectionMethods();
}

std::optional<MethodsUpdate> _applyAvailableMethodsFromConfig(const Json& document,
                                                              const QStringList& availableMethods,
                                                              const QString& bypassMethod) {
  const Json* raw = engine_config::detail::field(document, "available_methods");
  if (raw == nullptr) return std::nullopt;
  if (!raw->is_array()) fail("available_methods must be a list");
  MethodsUpdate update;
  update.availableMethods = _normalizeAvailableMethods(*raw, false);
  update.changed = !_sameMethods(update.availableMethods, availableMethods);
  if (!update.availableMethods.contains(bypassMethod)) {
    update.bypassMethodFallback = kDirectMethod;
    // The fallback is set whenever the chosen method is not offered, but it counts as a change
    // only if the chosen method was not already "direct". Example: offered ["xhttp"] with "direct"
    // chosen leaves `changed` to the list comparison alone.
    update.changed = update.changed || bypassMethod != kDirectMethod;
  }
  return update;
}

}  // namespace kivo::catalog
