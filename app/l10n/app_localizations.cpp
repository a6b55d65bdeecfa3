/*
 * Builds the per-language text tables and the locale lookup behind the interface texts. Each
 * language class fills a static array from its (id, text) list on first use and answers every
 * getter with one read from it. The message methods in the base class fetch a pattern through the
 * virtual messagePattern and fill in their arguments with QString::arg. Locale strings are cut to
 * their language code before any comparison, so isSupportedLocale and lookupAppLocalizations
 * accept the same codes, and appLocalizationsFor checks support first so that it falls back to
 * English instead of letting the lookup throw.
 */
#include "app/l10n/app_localizations.h"

#include <array>

#include "app/l10n/text_tables.h"

namespace kivo {
namespace {

// Turns a language's (id, text) list into an array indexed by id, so a getter is one array read.
// An id the list lacks stays a null string.
template <int Count, typename Entry>
std::array<QString, Count> indexById(std::span<const Entry> entries) {
  std::array<QString, Count> table;
  for (const Entry& entry : entries) {
    // The range check drops an entry whose id lies outside 0..Count-1 instead of writing past the
    // array.
    const int index = static_cast<int>(entry.id);
    // If a list names the same id twice, the later entry overwrites the earlier one.
    if (index >= 0 && index < Count) table[index] = QString::fromUtf8(entry.text);
  }
  return table;
}

// "ru_RU", "ru-RU" and "ru" all speak "ru".
QString languageCode(const QString& locale) {
  for (qsizetype i = 0; i < locale.size(); ++i) {
    const QChar c = locale.at(i);
    // Only the part before the first separator counts, so "ru_RU.UTF-8" gives "ru" and "sr@latin"
    // gives "sr".
    if (c == u'_' || c == u'-' || c == u'.' || c == u'@') return locale.left(i);
  }
  // With no separator the whole string is the code, and the callers compare it case-sensitively,
  // so "EN" matches neither language.
  return locale;
}

}  // namespace

QString AppLocalizations::activationLinkCurrent(const QString& account) const {
  return messagePattern(MessageId::activationLinkCurrent).arg(account);
}

QString AppLocalizations::settingsUnreadable(const QString& path) const {
  return messagePattern(MessageId::settingsUnreadable).arg(path);
}

QString AppLocalizations::settingsUnwritable(const QString& path) const {
  return messagePattern(MessageId::settingsUnwritable).arg(path);
}

QString AppLocalizations::settingsDamaged(const QString& path) const {
  return messagePattern(MessageId::settingsDamaged).arg(path);
}

QString AppLocalizations::settingsFolderInPlace(const QString& path) const {
  return messagePattern(MessageId::settingsFolderInPlace).arg(path);
}

QString AppLocalizations::durationSeconds(qint64 seconds) const {
  // arg(qint64) writes the number in decimal: 42 with the English "%1s" gives "42s".
  return messagePattern(MessageId::durationSeconds).arg(seconds);
}

QString AppLocalizations::durationMinutes(qint64 minutes, qint64 seconds) const {
  // Both numbers go in one arg call, so %1 gets minutes and %2 gets seconds: 3 and 7 give "3m 7s",
  // with no zero padding.
  return messagePattern(MessageId::durationMinutes)
      .arg(QString::number(minutes), QString::number(seconds));
}

QString AppLocalizations::durationHours(qint64 hours, qint64 minutes) const {
  return messagePattern(MessageId::durationHours)
      .arg(QString::number(hours), QString::number(minutes));
}

QString AppLocalizations::latency(qint64 ms) const {
  return messagePattern(MessageId::latency).arg(ms);
}

QString AppLocalizations::methodUnavailable(const QString& description) const {
  return messagePattern(MessageId::methodUnavailable).arg(description);
}

QString AppLocalizations::invalidDomain(const QString& domain) const {
  return messagePattern(MessageId::invalidDomain).arg(domain);
}

// The two values go in one pass, so a device text that itself contains "%2" stays as it is.
QString AppLocalizations::stealthTzMismatch(const QString& device, const QString& exit) const {
  return messagePattern(MessageId::stealthTzMismatch).arg(device, exit);
}

QString AppLocalizations::updateBuildLine(qint64 installed, qint64 required) const {
  // For example, 140 and 152 give "Installed build 140, required 152 or newer".
  return messagePattern(MessageId::updateBuildLine)
      .arg(QString::number(installed), QString::number(required));
}

QString AppLocalizations::updateAvailableBody(const QString& name, qint64 build) const {
  return messagePattern(MessageId::updateAvailableBody).arg(name, QString::number(build));
}

QString AppLocalizations::updateDeadlineBody(const QString& date) const {
  return messagePattern(MessageId::updateDeadlineBody).arg(date);
}

QString AppLocalizationsEn::localeName() const { return QStringLiteral("en"); }

QString AppLocalizationsEn::text(TextId id) const {
  // The function-local static is built once, on the first call, and is reused afterwards. Every
  // TextId enumerator lies in 0..kTextIdCount-1 because both come from the same list macro.
  static const auto table = indexById<kTextIdCount>(l10n::englishTexts());
  return table[static_cast<int>(id)];
}

QString AppLocalizationsEn::messagePattern(MessageId id) const {
  // kMessageIdCount is the last enumerator plus one, so the table is only as large as the enum
  // while settingsFolderInPlace stays last.
  static const auto table = indexById<kMessageIdCount>(l10n::englishMessages());
  return table[static_cast<int>(id)];
}

QString AppLocalizationsRu::localeName() const { return QStringLiteral("ru"); }

QString AppLocalizationsRu::text(TextId id) const {
  // An id missing from the Russian list reads as a null string here; it does not fall back to the
  // English text.
  static const auto table = indexById<kTextIdCount>(l10n::russianTexts());
  return table[static_cast<int>(id)];
}

QString AppLocalizationsRu::messagePattern(MessageId id) const {
  static const auto table = indexById<kMessageIdCount>(l10n::russianMessages());
  return table[static_cast<int>(id)];
}

bool isSupportedLocale(const QString& locale) {
  const QString code = languageCode(locale);
  return code == QLatin1String("en") || code == QLatin1String("ru");
}

const AppLocalizations& lookupAppLocalizations(const QString& locale) {
  // Both objects are built on the first call and live until the process exits, so the references
  // that callers keep stay valid.
  static const AppLocalizationsEn english;
  static const AppLocalizationsRu russian;
  const QString code = languageCode(locale);
  if (code == QLatin1String("en")) return english;
  if (code == QLatin1String("ru")) return russian;
  // Any other language code reaches this line, for example "de" from "de_DE".
  throw LocalizationError(
      QStringLiteral("AppLocalizations.delegate failed to load unsupported locale \"") + locale +
      QStringLiteral("\". This is likely an issue with the localizations generation tool. Please "
                     "file an issue on GitHub with a reproducible sample app and the gen-l10n "
                     "configuration that was used."));
}

const AppLocalizations& appLocalizationsFor(const QString& appLanguage) {
  // "ru-RU" is passed on as it is and the lookup cuts it to "ru"; an unsupported value such as
  // "de_DE" is replaced by "en", so the lookup never throws here.
  return lookupAppLocalizations(isSupportedLocale(appLanguage) ? appLanguage
                                                               : QStringLiteral("en"));
}

bool isRussian(const AppLocalizations& strings) {
  // AppLocalizationsRu is final, so this cast succeeds only for that exact class.
  return dynamic_cast<const AppLocalizationsRu*>(&strings) != nullptr;
}

QString pick(const AppLocalizations& strings, const QString& ru, const QString& en) {
  // The caller builds both strings before the choice, whichever one is returned.
  return isRussian(strings) ? ru : en;
}

}  // namespace kivo
