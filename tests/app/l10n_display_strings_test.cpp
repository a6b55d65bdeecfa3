// The display functions: which model value maps to which localized text, in both languages.

#include <gtest/gtest.h>

#include <QRegularExpression>

#include "app/l10n/country_names.h"
#include "app/l10n/display_strings.h"
#include "app/state/catalog/server_ids.h"

namespace kivo {
namespace {

// Checks each display function against both the English and the Russian tables. Raw error text
// goes through an ordered list of rules and comes out as one fixed message. Network types, place
// names, countries and speeds either map onto localized text or come back unchanged. Server names
// and their country line depend on the Russian name and on whether name and country read as the
// same place. The blocked-protection status picks its text by priority among three flags. Most
// tests compare against `text(TextId)` of the same localization, so they test which text is
// chosen, not its wording; a few pin exact strings.
const AppLocalizations& en() { return lookupAppLocalizations(QStringLiteral("en")); }
const AppLocalizations& ru() { return lookupAppLocalizations(QStringLiteral("ru")); }

// The case tables hold `const char*` literals, some of them Cyrillic; this decodes them as UTF-8
// so raw inputs and expected values compare as QString text.
QString u8(const char* text) { return QString::fromUtf8(text); }

// The rules are tried in order: invalid invite or activation, expired, disabled, certificate,
// previous session ended, network words, then a generic text that depends on the context. Matching
// ignores case, so "INVALID INVITE" still hits the first rule. "Invalid invite: expired" matches
// both of the first two rules and yields errorInvalidActivation. A string naming both TLS and a
// socket error yields the certificate text, so swapping any two rules flips at least one case
// here.
TEST(DisplayErrorTest, FirstMatchingRuleDecides) {
  const struct {
    const char* raw;
    ErrorContext context;
    TextId expected;
  } cases[] = {
      {"Exception: Invalid activation code", ErrorContext::activation,
       TextId::errorInvalidActivation},
      {"INVALID INVITE", ErrorContext::connection, TextId::errorInvalidActivation},
      // Rule 1 comes before "expired".
      {"Invalid invite: expired", ErrorContext::activation, TextId::errorInvalidActivation},
      {"Exception: Invite Expired", ErrorContext::activation, TextId::errorActivationExpired},
      // "expired" wins whatever the context, even for a connection failure.
      {"session token expired; socket closed", ErrorContext::connection,
       TextId::errorActivationExpired},
      {"Exception: Account is disabled", ErrorContext::activation, TextId::errorAccountDisabled},
      {"account is disabled (tls)", ErrorContext::connection, TextId::errorAccountDisabled},
      // Certificate before the network words, both before the generic messages.
      {"HandshakeException: TLS failure, SocketException: reset", ErrorContext::connection,
       TextId::errorCertificate},
      {"CertificateException: unknown issuer", ErrorContext::activation, TextId::errorCertificate},
      {"previous session ended", ErrorContext::connection, TextId::errorPreviousSessionEnded},
      // The model's own notice after a stale session was stopped.
      {"Previous VPN session ended. Please reconnect.", ErrorContext::connection,
       TextId::errorPreviousSessionEnded},
      {"SocketException: Connection refused", ErrorContext::connection, TextId::errorNoConnection},
      {"Operation timed out", ErrorContext::activation, TextId::errorNoConnection},
      {"TimeoutException after 0:00:45.000000: connect", ErrorContext::connection,
       TextId::errorNoConnection},
      {"OSError: Network is unreachable", ErrorContext::connection, TextId::errorNoConnection},
      {"", ErrorContext::connection, TextId::errorConnectFailed},
      {"", ErrorContext::activation, TextId::errorActivateFailed},
      {"Bad state: engine refused", ErrorContext::connection, TextId::errorConnectFailed},
      {"HttpException: 500", ErrorContext::activation, TextId::errorActivateFailed},
  };
  // Comparing with the same table's text of the expected id keeps this test about rule choice; a
  // reworded message does not break it. The raw text is streamed so a failure names its case.
  for (const auto& c : cases) {
    EXPECT_EQ(displayError(en(), u8(c.raw), c.context), en().text(c.expected)) << c.raw;
    EXPECT_EQ(displayError(ru(), u8(c.raw), c.context), ru().text(c.expected)) << c.raw;
  }
}

// With no context argument the connection context applies. Unmatched input gets the generic text
// and never the raw one, so an engine message carrying a URL does not reach the screen.
TEST(DisplayErrorTest, DefaultsToTheConnectionContextAndNeverShowsTheRawText) {
  EXPECT_EQ(displayError(en(), QStringLiteral("engine said: https://panel/secret")),
            QStringLiteral("Could not connect. Please try again."));
  EXPECT_EQ(displayError(ru(), QStringLiteral("weird"), ErrorContext::activation),
            u8("Не удалось активировать. Попробуйте ещё раз."));
  // "expired" decides before the context does: a connection error still reads as the
  // activation-expired text.
  EXPECT_EQ(displayError(en(), QStringLiteral("Invite EXPIRED"), ErrorContext::connection),
            QStringLiteral("Activation code expired"));
}

// Types match as whole words ignoring case: "wifi" and "WiFi" both give Wi-Fi, and "Mobile" counts
// as cellular. The hyphenated "wi-fi", "other" and the empty string all fall to Unknown. Wi-Fi and
// Ethernet read the same in Russian.
TEST(NetworkNameTest, KnownTypesInAnyCaseElseUnknown) {
  const struct {
    const char* type;
    const char* english;
    const char* russian;
  } cases[] = {
      {"wifi", "Wi-Fi", "Wi-Fi"},
      {"WiFi", "Wi-Fi", "Wi-Fi"},
      {"cellular", "Cellular", "Мобильная сеть"},
      {"Mobile", "Cellular", "Мобильная сеть"},
      {"ETHERNET", "Ethernet", "Ethernet"},
      {"none", "None", "Нет"},
      {"other", "Unknown", "Неизвестно"},
      {"unknown", "Unknown", "Неизвестно"},
      {"wi-fi", "Unknown", "Неизвестно"},
      {"", "Unknown", "Неизвестно"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(networkName(en(), u8(c.type)), u8(c.english)) << c.type;
    EXPECT_EQ(networkName(ru(), u8(c.type)), u8(c.russian)) << c.type;
  }
}

// A name matches only as a whole, ignoring case, in either its English or its Russian spelling,
// and is returned in the table's spelling for the interface language. "Tel Aviv" in either
// spelling reads as Israel. A leading space, a suffix such as " 2" or "(XHTTP)", or an unknown
// name comes back exactly as given in both languages, odd casing included.
TEST(LocationNameTest, WholeNamesInEitherSpellingElseUnchanged) {
  const struct {
    const char* name;
    const char* english;
    const char* russian;
  } cases[] = {
      {"Amsterdam", "Amsterdam", "Амстердам"},
      {"AMSTERDAM", "Amsterdam", "Амстердам"},
      {"АМСТЕРДАМ", "Amsterdam", "Амстердам"},
      {"new york", "New York", "Нью-Йорк"},
      {"Нью-Йорк", "New York", "Нью-Йорк"},
      {"Stockholm", "Stockholm", "Стокгольм"},
      {"стокгольм", "Stockholm", "Стокгольм"},
      {"Israel", "Israel", "Израиль"},
      {"Tel Aviv", "Israel", "Израиль"},
      {"Тель-Авив", "Israel", "Израиль"},
      // Anything added, or any other name, comes back as given.
      {"Amsterdam 2", "Amsterdam 2", "Amsterdam 2"},
      {" Amsterdam", " Amsterdam", " Amsterdam"},
      {"FrankFurt", "FrankFurt", "FrankFurt"},
      {"New York (XHTTP)", "New York (XHTTP)", "New York (XHTTP)"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(locationName(en(), u8(c.name)), u8(c.english)) << c.name;
    EXPECT_EQ(locationName(ru(), u8(c.name)), u8(c.russian)) << c.name;
  }
}

// Aliases normalize to one name: "USA" gives United States, "Korea, Republic of" gives South
// Korea. A qualified name such as "Germany (Hesse)" or a server id like "us-newyork" is not a
// whole-name match and passes through unchanged.
TEST(CountryNameTest, WholeNamesInEitherSpellingElseUnchanged) {
  const struct {
    const char* country;
    const char* english;
    const char* russian;
  } cases[] = {
      {"Netherlands", "Netherlands", "Нидерланды"},
      {"нидерланды", "Netherlands", "Нидерланды"},
      {"United States", "United States", "США"},
      {"USA", "United States", "США"},
      {"сша", "United States", "США"},
      {"SWEDEN", "Sweden", "Швеция"},
      {"Швеция", "Sweden", "Швеция"},
      {"israel", "Israel", "Израиль"},
      {"Germany", "Germany", "Германия"},
      {"germany", "Germany", "Германия"},
      {"Германия", "Germany", "Германия"},
      {"United Kingdom", "United Kingdom", "Великобритания"},
      {"Korea, Republic of", "South Korea", "Южная Корея"},
      {"Federal Republic of Germany", "Germany", "Германия"},
      {"Germany (Hesse)", "Germany (Hesse)", "Germany (Hesse)"},
      {"us-newyork", "us-newyork", "us-newyork"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(countryName(en(), u8(c.country)), u8(c.english)) << c.country;
    EXPECT_EQ(countryName(ru(), u8(c.country)), u8(c.russian)) << c.country;
  }
}

// Every country the server catalog can name has a Russian name, and so has every country of the
// standard's list: none is left in English in the Russian interface.
TEST(CountryNameTest, EveryCountryHasARussianName) {
  // Two different checks follow. A catalog country's Russian name must hold no Latin letter at
  // all. A table entry's Russian name must hold at least one Cyrillic letter.
  const QRegularExpression latin(QStringLiteral("[A-Za-z]"));
  const QRegularExpression cyrillic(QStringLiteral("[А-Яа-яЁё]"));
  // Each prefix becomes an id such as "nl-city" for the catalog to derive its country. The English
  // check then shows that countryName leaves the catalog's English spelling unchanged, so the
  // catalog and the table spell countries the same way.
  for (const char* prefix : {"nl", "il", "us", "de", "gb", "fr", "jp", "sg", "ca"}) {
    const QString country =
        catalog::_serverCountry(QString::fromLatin1(prefix) + QStringLiteral("-city"));
    const QString russian = countryName(ru(), country);
    EXPECT_FALSE(russian.contains(latin)) << prefix << ": " << russian.toStdString();
    EXPECT_EQ(countryName(en(), country), country) << prefix;
  }
  // The lower bound keeps a truncated or empty table from passing the loop below with nothing
  // checked.
  ASSERT_GE(countryNameTable().size(), 240u);
  // Each entry is checked both ways, English to Russian and Russian to English. If two entries
  // shared one spelling in either language, one of the two reverse lookups would fail.
  for (const CountryNameEntry& entry : countryNameTable()) {
    const QString russian = QString::fromUtf8(entry.russian);
    EXPECT_TRUE(russian.contains(cyrillic)) << entry.code << ": " << entry.russian;
    EXPECT_EQ(countryName(ru(), QString::fromUtf8(entry.english)), russian) << entry.code;
    EXPECT_EQ(countryName(en(), russian), QString::fromUtf8(entry.english)) << entry.code;
  }
}

// Russian swaps the unit for its Cyrillic form and the decimal point for a comma, and adds a space
// where number and unit touch: "7MB/s" gives "7 МБ/с". An unknown unit, text without a number, or
// an empty string comes back unchanged. English returns every input unchanged.
TEST(SpeedTextTest, RussianUnitsAndDecimalCommaElseUnchanged) {
  const struct {
    const char* speed;
    const char* russian;
  } cases[] = {
      {"0 B/s", "0 Б/с"},
      {"1.5 KB/s", "1,5 КБ/с"},
      {"12.4 MB/s", "12,4 МБ/с"},
      {"3 GB/s", "3 ГБ/с"},
      {"2 KiB/s", "2 КиБ/с"},
      {"7MB/s", "7 МБ/с"},
      {"fast", "fast"},
      {"", ""},
      {"1.5 furlongs/s", "1.5 furlongs/s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(speedText(ru(), u8(c.speed)), u8(c.russian)) << c.speed;
    EXPECT_EQ(speedText(en(), u8(c.speed)), u8(c.speed)) << c.speed;
  }
}

// One server as the catalog gives it (name, optional Russian name, country) and what each language
// shows for it.
struct ServerCase {
  const char* name;
  const char* nameRu;
  const char* country;
  const char* englishName;
  const char* russianName;
  const char* englishLine;  // nullptr: no country line
  const char* russianLine;
};

// A non-empty Russian name is shown as given, and only in Russian. Otherwise Russian shows the
// English name run through the location table, so "Amsterdam" is localized and "Frankfurt" stays
// as it is. The country line is dropped when the country is empty, or when name and country read
// as the same place: "Tel Aviv" reads as Israel, and "tokyo" equals "TOKYO" ignoring case.
TEST(ServerNameTest, NameAndCountryLinePerLanguage) {
  const ServerCase cases[] = {
      // The built-in fallback server: no Russian name, so Russian shows the localized English.
      {"Amsterdam", "", "Netherlands", "Amsterdam", "Амстердам", "Netherlands", "Нидерланды"},
      // A Russian name is used as given in the Russian interface only.
      {"Amsterdam", "Амстердам-2", "Netherlands", "Amsterdam", "Амстердам-2", "Netherlands",
       "Нидерланды"},
      // Name and country both read as Israel: no line.
      {"Tel Aviv", "", "Israel", "Israel", "Израиль", nullptr, nullptr},
      {"Tel Aviv", "Израиль", "Israel", "Israel", "Израиль", nullptr, nullptr},
      // Compared ignoring case.
      {"tokyo", "", "TOKYO", "tokyo", "tokyo", nullptr, nullptr},
      {"New York", "", "United States", "New York", "Нью-Йорк", "United States", "США"},
      // Every country has its Russian name, not only the four the product names itself.
      {"Frankfurt", "", "Germany", "Frankfurt", "Frankfurt", "Germany", "Германия"},
      {"Frankfurt", "", "", "Frankfurt", "Frankfurt", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    // Aggregate order is name, Russian name, country.
    const ServerNames server{u8(c.name), u8(c.nameRu), u8(c.country)};
    SCOPED_TRACE(std::string(c.name) + " / " + c.nameRu + " / " + c.country);
    EXPECT_EQ(serverName(en(), server), u8(c.englishName));
    EXPECT_EQ(serverName(ru(), server), u8(c.russianName));
    const auto englishLine = serverCountryLine(en(), server);
    const auto russianLine = serverCountryLine(ru(), server);
    if (c.englishLine) {
      EXPECT_EQ(englishLine, u8(c.englishLine));
    } else {
      // The streamed text is built only when the expectation fails, that is when a line exists, so
      // the dereference reads a present value.
      EXPECT_FALSE(englishLine.has_value()) << englishLine->toStdString();
    }
    if (c.russianLine) {
      EXPECT_EQ(russianLine, u8(c.russianLine));
    } else {
      EXPECT_FALSE(russianLine.has_value()) << russianLine->toStdString();
    }
  }
}

// Ids match exactly and case matters: "Direct" passes through like the unknown "vless_reality".
// There is no localization argument, so the titles are the same in both languages.
TEST(MethodNameTest, KnownMethodsHaveTitlesOthersPassThrough) {
  EXPECT_EQ(methodName(QStringLiteral("direct")), QStringLiteral("VLESS Reality"));
  EXPECT_EQ(methodName(QStringLiteral("xhttp")), QStringLiteral("XHTTP (Xray)"));
  EXPECT_EQ(methodName(QStringLiteral("Direct")), QStringLiteral("Direct"));
  EXPECT_EQ(methodName(QStringLiteral("vless_reality")), QStringLiteral("vless_reality"));
}

// routeDown decides first, and bypassOn then chooses between its two texts. Next comes
// serverUnreachable. bypassOn alone changes nothing, and the all-false default gives
// blockedInternet.
TEST(ProtectionBlockedStatusTest, RouteDownDecidesFirst) {
  const struct {
    BlockedState state;
    TextId expected;
  } cases[] = {
      {{.routeDown = true, .bypassOn = true, .serverUnreachable = false},
       TextId::blockedRouteDownBypassOn},
      {{.routeDown = true, .bypassOn = true, .serverUnreachable = true},
       TextId::blockedRouteDownBypassOn},
      {{.routeDown = true, .bypassOn = false, .serverUnreachable = true}, TextId::blockedRouteDown},
      {{.routeDown = true, .bypassOn = false, .serverUnreachable = false},
       TextId::blockedRouteDown},
      {{.routeDown = false, .bypassOn = true, .serverUnreachable = true},
       TextId::blockedServerUnreachable},
      {{.routeDown = false, .bypassOn = false, .serverUnreachable = true},
       TextId::blockedServerUnreachable},
      {{.routeDown = false, .bypassOn = true, .serverUnreachable = false}, TextId::blockedInternet},
      {{}, TextId::blockedInternet},
  };
  for (const auto& c : cases) {
    // The flags print as digits, for example "101" for route down and server unreachable.
    SCOPED_TRACE(testing::Message()
                 << c.state.routeDown << c.state.bypassOn << c.state.serverUnreachable);
    EXPECT_EQ(protectionBlockedStatus(en(), c.state), en().text(c.expected));
    EXPECT_EQ(protectionBlockedStatus(ru(), c.state), ru().text(c.expected));
  }
  // Omitted designated members stay false. These two checks pin the exact wording the table cases
  // leave open.
  EXPECT_EQ(protectionBlockedStatus(ru(), {.routeDown = true, .bypassOn = true}),
            u8("Маршрут VPN недоступен. Российские сайты и исключения работают."));
  EXPECT_EQ(protectionBlockedStatus(en(), {.serverUnreachable = true}),
            QStringLiteral("The server is unreachable from your network. Internet is blocked for "
                           "your protection (Kill Switch)."));
}

}  // namespace
}  // namespace kivo
