// The locations screen: the latency colours and texts, and the list it shows of the real model
// (order, names, country lines, latencies, the selected mark) and what a tap does.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>

#include "app/l10n/app_localizations.h"
#include "app/screens/locations_screen.h"
#include "app/state/catalog/server_catalog.h"
#include "app/widgets/labels.h"
#include "tests/app/ui_fixture.h"

namespace kivo {
namespace {

struct LatencyCase {
  int ms;
  QColor color;
  const char* english;
  const char* russian;
};

TEST(LocationsLatencyTest, ColourAndTextFollowTheThresholds) {
  const QColor grey(0x9E, 0x9E, 0x9E), green(0x4C, 0xAF, 0x50), orange(0xFF, 0x98, 0x00),
      red(0xF4, 0x43, 0x36);
  const LatencyCase cases[] = {
      {-5, grey, "timeout", "нет ответа"},
      {0, grey, "timeout", "нет ответа"},
      {1, green, "1ms", "1 мс"},
      {149, green, "149ms", "149 мс"},
      {150, orange, "150ms", "150 мс"},
      {300, orange, "300ms", "300 мс"},
      {301, red, "301ms", "301 мс"},
      {65534, red, "65534ms", "65534 мс"},
      {65535, grey, "timeout", "нет ответа"},
      {70000, grey, "timeout", "нет ответа"},
  };
  const AppLocalizations& en = lookupAppLocalizations(QStringLiteral("en"));
  const AppLocalizations& ru = lookupAppLocalizations(QStringLiteral("ru"));
  for (const LatencyCase& c : cases) {
    EXPECT_EQ(latencyColor(c.ms), c.color) << c.ms;
    EXPECT_EQ(latencyText(en, c.ms), QString::fromUtf8(c.english)) << c.ms;
    EXPECT_EQ(latencyText(ru, c.ms), QString::fromUtf8(c.russian)) << c.ms;
  }
}

class LocationsScreenTest : public UiTest {
 protected:
  static Server server(const char* id, const char* name, const char* nameRu, const char* country) {
    Server s;
    s.id = QString::fromLatin1(id);
    s.name = QString::fromUtf8(name);
    s.nameRu = QString::fromUtf8(nameRu);
    s.flag = QStringLiteral("🇳🇱");
    s.country = QString::fromUtf8(country);
    return s;
  }

  // An activated account whose stored catalog holds three servers, "us-newyork" selected, with
  // the locations screen opened from the home screen.
  void openLocations(const char* language = "en") {
    const std::vector<Server> servers = {
        server("nl-amsterdam", "Amsterdam", "", "Netherlands"),
        server("us-newyork", "New York", "Нью-Йорк", "United States"),
        server("il-telaviv", "Tel Aviv", "", "Israel"),
    };
    prefs->seed(catalog::_serverCatalogKey(kSubscriptionUrl),
                catalog::_encodeServerCatalogPayload(servers, QStringLiteral("select")));
    prefs->seed(catalog::kSelectedServerKey, QStringLiteral("us-newyork"));
    prefs->seed(QStringLiteral("app_language"), QString::fromLatin1(language));
    startActivatedApp();
    tap(find("home-location-bar"));
    screen = qobject_cast<LocationsScreen*>(app->navigator()->current());
    ASSERT_NE(screen, nullptr);
  }

  static QString text(QWidget* tile, const char* part) {
    auto* label = tile->findChild<QLabel*>(QString::fromLatin1(part));
    return label ? label->text() : QStringLiteral("<none>");
  }

  // The tiles' ids, the selected one marked with "*".
  QStringList rows() const {
    QStringList result;
    for (ServerTile* tile : screen->tiles()) {
      const bool marked = tile->findChild<QLabel*>(QStringLiteral("location-selected"));
      result << tile->server.id + (marked ? QStringLiteral("*") : QString());
    }
    return result;
  }

  LocationsScreen* screen = nullptr;
};

TEST_F(LocationsScreenTest, ListsTheCatalogInOrderWithNamesAndTheSelectedMark) {
  openLocations();
  EXPECT_EQ(screen->objectName(), "locations-screen");
  EXPECT_EQ(screen->appBar()->title(), "Locations");
  EXPECT_EQ(rows(), (QStringList{"nl-amsterdam", "us-newyork*", "il-telaviv"}));

  QWidget* amsterdam = find("location-tile-nl-amsterdam");
  ASSERT_NE(amsterdam, nullptr);
  EXPECT_EQ(text(amsterdam, "location-name"), "Amsterdam");
  EXPECT_EQ(text(amsterdam, "location-country"), "Netherlands");
  // The country line would repeat the name: Tel Aviv and Israel both read "Israel".
  QWidget* telAviv = find("location-tile-il-telaviv");
  EXPECT_EQ(text(telAviv, "location-name"), "Israel");
  EXPECT_EQ(text(telAviv, "location-country"), "<none>");
  // No measurement: no latency text at all.
  EXPECT_EQ(text(amsterdam, "location-latency"), "<none>");
  for (QLabel* label : screen->findChildren<QLabel*>()) {
    if (label->pixmap().isNull()) {
      EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
    }
  }
}

TEST_F(LocationsScreenTest, RussianInterfaceUsesRussianNames) {
  openLocations("ru");
  EXPECT_EQ(screen->appBar()->title(), "Серверы");
  EXPECT_EQ(text(find("location-tile-us-newyork"), "location-name"), "Нью-Йорк");
  EXPECT_EQ(text(find("location-tile-us-newyork"), "location-country"), "США");
  // No Russian name: the localized form of the English one.
  EXPECT_EQ(text(find("location-tile-nl-amsterdam"), "location-name"), "Амстердам");
}

TEST_F(LocationsScreenTest, FollowsLatenciesAndSelectionChangedElsewhere) {
  openLocations();
  model().latencies[QStringLiteral("nl-amsterdam")] = 120;
  model().latencies[QStringLiteral("il-telaviv")] = 0;
  model().selectedServerId = QStringLiteral("il-telaviv");
  model().notifyListeners();
  flushDeletes();

  EXPECT_EQ(rows(), (QStringList{"nl-amsterdam", "us-newyork", "il-telaviv*"}));
  auto* latency = find("location-tile-nl-amsterdam")->findChild<QLabel*>("location-latency");
  ASSERT_NE(latency, nullptr);
  EXPECT_EQ(latency->text(), "120ms");
  EXPECT_TRUE(latency->styleSheet().contains(QStringLiteral("#4caf50")))
      << latency->styleSheet().toStdString();
  EXPECT_EQ(text(find("location-tile-il-telaviv"), "location-latency"), "timeout");
}

TEST_F(LocationsScreenTest, FocusedRowKeepsTheFocusWhenTheListIsRebuilt) {
  openLocations();
  makeActiveWindow(app.get());
  find("location-tile-il-telaviv")->setFocus(Qt::TabFocusReason);
  ASSERT_EQ(QApplication::focusWidget(), find("location-tile-il-telaviv"));

  // A latency arrives: the rows are made anew, the focus stays on the same server's row.
  model().latencies[QStringLiteral("il-telaviv")] = 80;
  model().notifyListeners();
  flushDeletes();
  QWidget* telAviv = find("location-tile-il-telaviv");
  ASSERT_NE(telAviv, nullptr);
  EXPECT_EQ(QApplication::focusWidget(), telAviv);

  // Enter on it still picks that server.
  pressKey(QApplication::focusWidget(), Qt::Key_Return);
  EXPECT_EQ(model().selectedServerId, "il-telaviv");
}

TEST_F(LocationsScreenTest, LatenciesUseTabularFigures) {
  openLocations();
  model().latencies[QStringLiteral("nl-amsterdam")] = 111;
  model().latencies[QStringLiteral("us-newyork")] = 148;
  model().latencies[QStringLiteral("il-telaviv")] = 0;
  model().notifyListeners();
  flushDeletes();
  auto* ones = qobject_cast<TabularLabel*>(
      find("location-tile-nl-amsterdam")->findChild<QLabel*>("location-latency"));
  auto* mixed = qobject_cast<TabularLabel*>(
      find("location-tile-us-newyork")->findChild<QLabel*>("location-latency"));
  ASSERT_NE(ones, nullptr);
  ASSERT_NE(mixed, nullptr);
  EXPECT_EQ(ones->text(), "111ms");
  // Every digit takes the widest digit's room, whatever the font's own figures are.
  EXPECT_EQ(ones->sizeHint().width(), mixed->sizeHint().width());
  const QFontMetrics metrics(ones->font());
  int widest = 0;
  for (char c = '0'; c <= '9'; ++c) widest = qMax(widest, metrics.horizontalAdvance(QChar(c)));
  EXPECT_EQ(TabularLabel::tabularWidth(ones->font(), QStringLiteral("111ms")),
            3 * widest + metrics.horizontalAdvance(QStringLiteral("ms")));
}

TEST_F(LocationsScreenTest, TapSelectsTheServerAndCloses) {
  openLocations();
  tap(find("location-tile-nl-amsterdam"));
  EXPECT_EQ(model().selectedServerId, "nl-amsterdam");
  EXPECT_EQ(app->navigator()->depth(), 1);
  scheduler.runUntilIdle();
  EXPECT_EQ(prefs->getString(catalog::kSelectedServerKey), std::optional<QString>("nl-amsterdam"));
}

TEST_F(LocationsScreenTest, TapOnTheSelectedServerStillCloses) {
  openLocations();
  pressKey(find("location-tile-us-newyork"), Qt::Key_Return);
  EXPECT_EQ(model().selectedServerId, "us-newyork");
  EXPECT_EQ(app->navigator()->depth(), 1);
}

}  // namespace
}  // namespace kivo
