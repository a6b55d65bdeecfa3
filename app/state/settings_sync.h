#pragma once
// Pure pieces of the routing-settings sync: the panel's time stamps, the organisation's domain
// list from a subscription's settings object, and the body of a settings push.

#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>
#include <optional>

namespace kivo {

// The text of a time-stamp value: empty for an absent or null value, a text as it stands, any
// other value in its JSON form.
QString settingsStampText(const nlohmann::ordered_json* value);

// Whether the panel's stamp `candidate` is later than the last synchronised stamp `synced`.
// When both are ISO-8601 date-times with a zone they are compared as instants (any number of
// fraction digits, any offset); otherwise in plain code-unit order. Nothing synchronised yet (an
// empty `synced`) takes any stamp.
bool isNewerSettingsStamp(const QString& candidate, const QString& synced);

// The organisation's bypass domains in a subscription's settings object: "bypass_domains" when it
// is a list, else the built-in domains followed by "custom_bypass_domains" when that is a list,
// else none. Entries are taken as text and normalised; invalid ones are dropped.
std::optional<QStringList> importedBypassDomains(const nlohmann::ordered_json& settings);

// Two domain lists compare as their lines joined by line feeds.
bool sameDomainLines(const QStringList& a, const QStringList& b);

// The settings push body: exactly "ai_bypass" and "bypass_domains" (in the stored order).
nlohmann::ordered_json settingsPushPayload(bool aiBypass, const QStringList& bypassDomains);

}  // namespace kivo
