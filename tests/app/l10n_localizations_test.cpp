// The text tables of both languages, the message placeholders and the locale lookup.

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "app/l10n/app_localizations.h"
#include "app/l10n/text_tables.h"

namespace kivo {
namespace {

// Checks the two text tables and the AppLocalizations built on them. Every text and message id
// must have a non-empty text in both languages, and each table must list each id exactly once.
// Only the product title may read the same in both. Placeholders are filled in one pass, with
// values inserted literally, and punctuation that is easy to get wrong is pinned exactly. Locale
// lookup must resolve codes or throw LocalizationError. kTextNames expands the KIVO_L10N_TEXTS
// list into name strings, indexed by a TextId's integer value, so failures name the text.
const char* const kTextNames[] = {
#define KIVO_TEST_TEXT_NAME(name) #name,
    KIVO_L10N_TEXTS(KIVO_TEST_TEXT_NAME)
#undef KIVO_TEST_TEXT_NAME
};
// Fails the build if the name list and the id count ever differ in length.
static_assert(std::size(kTextNames) == kTextIdCount);

const AppLocalizations& en() { return lookupAppLocalizations(QStringLiteral("en")); }
const AppLocalizations& ru() { return lookupAppLocalizations(QStringLiteral("ru")); }

// Ids are walked as the integers 0 to count-1 cast to the enum, so every id in that range is
// checked. An empty text would show as a blank label.
TEST(L10nTablesTest, EveryTextAndMessageHasBothLanguages) {
  for (const AppLocalizations* strings : {&en(), &ru()}) {
    SCOPED_TRACE(strings->localeName().toStdString());
    for (int i = 0; i < kTextIdCount; ++i) {
      EXPECT_FALSE(strings->text(static_cast<TextId>(i)).isEmpty()) << kTextNames[i];
    }
    for (int i = 0; i < kMessageIdCount; ++i) {
      // Messages have no name list, so a failure shows only the message's number.
      EXPECT_FALSE(strings->messagePattern(static_cast<MessageId>(i)).isEmpty()) << "message " << i;
    }
  }
}

// A copy-pasted entry would silently replace another text of the same table.
TEST(L10nTablesTest, EachTableListsEveryIdOnce) {
  // `insert(...).second` is false for a duplicate, and the final size check catches a missing id.
  // A table with one id twice and another missing fails both checks.
  const auto checkTexts = [](std::span<const l10n::TextEntry> table, const char* language) {
    std::set<TextId> seen;
    for (const auto& entry : table) {
      EXPECT_TRUE(seen.insert(entry.id).second)
          << language << " lists " << kTextNames[static_cast<int>(entry.id)] << " twice";
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kTextIdCount)) << language;
  };
  checkTexts(l10n::englishTexts(), "English");
  checkTexts(l10n::russianTexts(), "Russian");

  const auto checkMessages = [](std::span<const l10n::MessageEntry> table, const char* language) {
    std::set<MessageId> seen;
    for (const auto& entry : table) {
      EXPECT_TRUE(seen.insert(entry.id).second)
          << language << " lists message " << static_cast<int>(entry.id) << " twice";
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kMessageIdCount)) << language;
  };
  checkMessages(l10n::englishMessages(), "English");
  checkMessages(l10n::russianMessages(), "Russian");
}

// An English text left in the Russian table (or the reverse) shows up as an identical pair.
TEST(L10nTablesTest, OnlyTheProductNameReadsTheSameInBothLanguages) {
  // Every text except the title must differ between the languages; a text left identical in the
  // Russian table fails here.
  for (int i = 0; i < kTextIdCount; ++i) {
    const auto id = static_cast<TextId>(i);
    if (id == TextId::appTitle) continue;
    EXPECT_NE(en().text(id), ru().text(id)) << kTextNames[i];
  }
  // The title is the one shared text, pinned to the same literal in both languages.
  EXPECT_EQ(en().appTitle(), QStringLiteral("Kivo B2B"));
  EXPECT_EQ(ru().appTitle(), QStringLiteral("Kivo B2B"));
}

// `call` is a std::function so each case can call its own accessor with its own argument types.
struct MessageCase {
  const char* name;
  std::function<QString(const AppLocalizations&)> call;
  const char* english;
  const char* russian;
};

// Each accessor fills its numbered placeholders: durationMinutes(5, 3) gives "5m 3s" in English
// and "5 мин 3 с" in Russian. The deadline date is inserted as given, not localized.
TEST(L10nMessagesTest, PlaceholdersAreFilledInBothLanguages) {
  const MessageCase cases[] = {
      {"activationLinkCurrent", [](auto& s) { return s.activationLinkCurrent("anna@corp"); },
       "Current account: anna@corp", "Текущий аккаунт: anna@corp"},
      {"durationSeconds", [](auto& s) { return s.durationSeconds(59); }, "59s", "59 с"},
      {"durationMinutes", [](auto& s) { return s.durationMinutes(5, 3); }, "5m 3s", "5 мин 3 с"},
      {"durationHours", [](auto& s) { return s.durationHours(1, 5); }, "1h 5m", "1 ч 5 мин"},
      {"latency", [](auto& s) { return s.latency(120); }, "120ms", "120 мс"},
      {"methodUnavailable", [](auto& s) { return s.methodUnavailable("Desc"); },
       "Desc — not offered by this subscription", "Desc — недоступно для вашего доступа"},
      {"invalidDomain", [](auto& s) { return s.invalidDomain("bad..domain"); },
       "Invalid domain: bad..domain", "Некорректный домен: bad..domain"},
      {"stealthTzMismatch",
       [](auto& s) {
         return s.stealthTzMismatch("Europe/Moscow (UTC+3)", "Europe/Amsterdam (UTC+1)");
       },
       "Mismatch: device is Europe/Moscow (UTC+3), exit is Europe/Amsterdam (UTC+1)",
       "Несовпадение: устройство — Europe/Moscow (UTC+3), выход — Europe/Amsterdam (UTC+1)"},
      {"updateBuildLine", [](auto& s) { return s.updateBuildLine(118, 120); },
       "Installed build 118, required 120 or newer", "Установлена сборка 118, нужна 120 или новее"},
      {"updateAvailableBody", [](auto& s) { return s.updateAvailableBody("1.4.0", 120); },
       "Version 1.4.0 (120) is ready to install.", "Версия 1.4.0 (120) готова к установке."},
      {"updateDeadlineBody", [](auto& s) { return s.updateDeadlineBody("May 1, 2026"); },
       "Starting May 1, 2026, the app will work only after an update. Please update before then.",
       "Начиная с May 1, 2026 приложение будет работать только после обновления. Обновите его "
       "заранее."},
      {"settingsUnreadable", [](auto& s) { return s.settingsUnreadable("/home/a/prefs.json"); },
       "Settings cannot be read: /home/a/prefs.json is not readable by this user. The app runs "
       "with default settings, and changes are not saved.",
       "Настройки не читаются: у этого пользователя нет доступа на чтение к /home/a/prefs.json. "
       "Приложение работает с настройками по умолчанию, изменения не сохраняются."},
      {"settingsUnwritable", [](auto& s) { return s.settingsUnwritable("/home/a"); },
       "Settings cannot be saved: /home/a is not writable by this user. Changes last until the "
       "app is closed.",
       "Настройки не сохраняются: у этого пользователя нет доступа на запись к /home/a. "
       "Изменения действуют до закрытия приложения."},
      {"settingsDamaged", [](auto& s) { return s.settingsDamaged("/home/a/p.json.damaged-1"); },
       "The settings file was damaged, so settings were reset. The damaged file is kept at "
       "/home/a/p.json.damaged-1.",
       "Файл настроек был повреждён, поэтому настройки сброшены. Повреждённый файл сохранён: "
       "/home/a/p.json.damaged-1."},
      {"settingsFolderInPlace",
       [](auto& s) { return s.settingsFolderInPlace("/home/a/prefs.json"); },
       "Settings cannot be read: /home/a/prefs.json is a folder, not the settings file. The app "
       "runs with default settings, and changes are not saved.",
       "Настройки не читаются: на месте файла настроек /home/a/prefs.json находится папка. "
       "Приложение работает с настройками по умолчанию, изменения не сохраняются."},
  };
  // Tying the case count to kMessageIdCount means adding a message breaks the build until it gets
  // a case. The count alone does not prove each message has its own case.
  static_assert(std::size(cases) == kMessageIdCount, "one case per message");
  for (const auto& c : cases) {
    EXPECT_EQ(c.call(en()), QString::fromUtf8(c.english)) << c.name;
    EXPECT_EQ(c.call(ru()), QString::fromUtf8(c.russian)) << c.name;
  }
}

// Values are inserted once: a value that looks like a marker stays as typed.
TEST(L10nMessagesTest, ValuesThatLookLikeMarkersAreNotExpanded) {
  // A value holding "%1 %2" is kept verbatim, and the two values "a %2" and "b %1" do not fill
  // each other's markers, so substitution is a single pass. Zero values print as 0 and are not
  // dropped.
  EXPECT_EQ(en().activationLinkCurrent("%1 %2"), QStringLiteral("Current account: %1 %2"));
  EXPECT_EQ(en().stealthTzMismatch("a %2", "b %1"),
            QStringLiteral("Mismatch: device is a %2, exit is b %1"));
  EXPECT_EQ(ru().updateAvailableBody("%2", 7),
            QString::fromUtf8("Версия %2 (7) готова к установке."));
  EXPECT_EQ(en().durationMinutes(0, 0), QStringLiteral("0m 0s"));
}

// Texts whose punctuation is easy to get wrong: three full stops against the ellipsis
// character, typographic quotes, the letter ё.
TEST(L10nTextsTest, TrickyTextsAreExact) {
  // `actual` is taken when the array is built, so each accessor runs once.
  struct Case {
    QString actual;
    const char* expected;
  };
  // English status texts end in three full stops, while the Russian ones use the single character
  // U+2026. English stealthChecking uses U+2026 too, so the two styles sit side by side in one
  // table.
  const Case cases[] = {
      {en().statusConnecting(), "Connecting..."},
      {ru().statusConnecting(),
       "\u041f\u043e\u0434\u043a\u043b\u044e\u0447\u0435\u043d\u0438\u0435\u2026"},
      {en().statusSwitching(), "Switching..."},
      {ru().statusSwitching(), "Переключение\u2026"},
      {en().statusDisconnecting(), "Disconnecting..."},
      {en().diagnosticsTesting(), "Testing..."},
      {ru().diagnosticsTesting(), "Проверка\u2026"},
      {en().stealthChecking(), "Checking\u2026"},
      {ru().stealthChecking(), "Проверка\u2026"},
      {ru().errorActivationExpired(), "Код приглашения истёк"},
      {en().errorActivationExpired(), "Activation code expired"},
      {en().blockedInternet(), "Internet blocked"},
      {en().settingsMethodDirectDescription(), "Fastest \u2014 direct connection, best on WiFi"},
      {ru().settingsAddDomainHint(), "Домен, например x.com"},
      {en().settingsAddDomainHint(), "Add domain (e.g. x.com)"},
      {en().updateLinkFallbackNotice(), "Could not open the link. Open it yourself:"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, QString::fromUtf8(c.expected));

  // The long advice texts are checked by fragment: guillemets U+00AB and U+00BB in Russian, an em
  // dash in English, and arrows U+2192 closing the Russian timezone advice.
  EXPECT_TRUE(ru().stealthWebRtcAdvice().contains(QString::fromUtf8("\u00abWebRTC Control\u00bb")));
  EXPECT_TRUE(
      ru().stealthWebRtcAdvice().contains(QString::fromUtf8("меню \u00abРазработка\u00bb")));
  EXPECT_TRUE(en().stealthWebRtcAdvice().contains(QStringLiteral("/webrtc \u2014 your real IP")));
  EXPECT_TRUE(ru().stealthTimezoneAdvice().endsWith(
      QString::fromUtf8("Windows \u2014 Параметры \u2192 Время и язык \u2192 Дата и время.")));
}

// Only the language code before "_" or "-" counts; region and encoding are ignored, so
// "ru_RU.UTF-8" gives "ru". isRussian must agree with localeName. The casts check that each code
// yields its own concrete class.
TEST(L10nLookupTest, PicksTheLanguageByItsCode) {
  const struct {
    const char* locale;
    const char* localeName;
  } cases[] = {{"en", "en"}, {"ru", "ru"}, {"en_US", "en"}, {"ru-RU", "ru"}, {"ru_RU.UTF-8", "ru"}};
  for (const auto& c : cases) {
    const AppLocalizations& strings = lookupAppLocalizations(QString::fromUtf8(c.locale));
    EXPECT_EQ(strings.localeName(), QString::fromUtf8(c.localeName)) << c.locale;
    EXPECT_EQ(isRussian(strings), QByteArray(c.localeName) == "ru") << c.locale;
    EXPECT_TRUE(isSupportedLocale(QString::fromUtf8(c.locale))) << c.locale;
  }
  EXPECT_NE(dynamic_cast<const AppLocalizationsRu*>(&ru()), nullptr);
  EXPECT_NE(dynamic_cast<const AppLocalizationsEn*>(&en()), nullptr);
}

// Other languages, the empty string, a full word such as "english", and "uk" are all rejected.
TEST(L10nLookupTest, UnsupportedLanguageThrowsTheGeneratorMessage) {
  for (const char* locale : {"de_DE", "", "english", "uk"}) {
    EXPECT_FALSE(isSupportedLocale(QString::fromUtf8(locale))) << locale;
  }
  // The test uses try/catch instead of EXPECT_THROW so it can read the error's text, which quotes
  // the locale that was asked for. FAIL runs only if nothing was thrown.
  try {
    lookupAppLocalizations(QStringLiteral("de_DE"));
    FAIL() << "expected LocalizationError";
  } catch (const LocalizationError& error) {
    EXPECT_EQ(error.text(),
              QStringLiteral(
                  "AppLocalizations.delegate failed to load unsupported locale \"de_DE\". This is "
                  "likely an issue with the localizations generation tool. Please file an issue "
                  "on GitHub with a reproducible sample app and the gen-l10n configuration that "
                  "was used."));
  }
  // A null QString is rejected the same way as an empty code.
  EXPECT_THROW(lookupAppLocalizations(QString()), LocalizationError);
}

// pick returns its first argument in the Russian interface and its second in any other.
TEST(L10nPickTest, RussianMemberOnlyInTheRussianInterface) {
  EXPECT_EQ(pick(ru(), QStringLiteral("Да"), QStringLiteral("Yes")), QStringLiteral("Да"));
  EXPECT_EQ(pick(en(), QStringLiteral("Да"), QStringLiteral("Yes")), QStringLiteral("Yes"));
}

}  // namespace
}  // namespace kivo
