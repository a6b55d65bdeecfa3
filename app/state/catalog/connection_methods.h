#pragma once
// The connection methods: the ones the subscription offers the account, and the one the user
// chose, each read into its canonical form.

#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>
#include <optional>

namespace kivo {
class PreferencesStore;
}

namespace kivo::catalog {

using Json = nlohmann::ordered_json;

inline const QString kAvailableMethodsKey = QStringLiteral("available_methods");
inline const QString kBypassMethodKey = QStringLiteral("bypass_method");
inline const QString kDirectMethod = QStringLiteral("direct");
inline const QString kXhttpMethod = QStringLiteral("xhttp");

// Every method, in canonical order.
QStringList allConnectionMethods();

// The supported methods that `raw` names (texts only, trimmed, any case), in canonical order.
// Naming none gives every method when `allowLegacyDefault`, else throws Exception("Invalid
// subscription config: available_methods must include at least one supported method").
QStringList _normalizeAvailableMethods(const QStringList& raw, bool allowLegacyDefault = true);
// `raw` must be a JSON list; its elements that are not texts are ignored.
QStringList _normalizeAvailableMethods(const Json& raw, bool allowLegacyDefault = true);

// "direct" or "xhttp" as they are; any other text reads as "direct".
QString _normalizeBypassMethod(const QString& method);

bool _sameMethods(const QStringList& a, const QStringList& b);

// The chosen method the model runs with: the stored one normalised, or "direct" when the offered
// methods do not include it.
QString _bypassMethodFor(const QString& storedMethod, const QStringList& availableMethods);

// The offered methods stored in the preferences, normalised; every method when none are stored.
QStringList _storedAvailableMethods(const PreferencesStore& prefs);

struct MethodsUpdate {
  // The new offered methods: the model's field and the preference "available_methods", written
  // even when unchanged.
  QStringList availableMethods;
  // Set when the chosen method is not offered: it falls back to "direct" (field, preference
  // "bypass_method" and the shared settings are written).
  std::optional<QString> bypassMethodFallback;
  // Listeners are to be notified.
  bool changed = false;
};

// What a document's "available_methods" does; none when the document has none. Throws
// Exception("Invalid subscription config: available_methods must be a list") or the "at least one
// supported method" failure.
std::optional<MethodsUpdate> _applyAvailableMethodsFromConfig(const Json& document,
                                                              const QStringList& availableMethods,
                                                              const QString& bypassMethod);

}  // namespace kivo::catalog
