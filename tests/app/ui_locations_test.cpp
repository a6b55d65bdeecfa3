// The locations screen: the latency colours and texts, and the list it shows of the real model
// (order, names, country lines, latencies, the selected mark) and what a tap does.

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>

#include "app/l10n/app_localizations.h"
#include "app/screens/locations_screen.h"
#include "app/state/catalog/server_catalog.h"
#include "app/widgets/labels.h"
#include "app/widgets/theme.h"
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
    // The rows take their colours and sizes from the application's theme, as in the program.
    Theme::apply(*qApp);
    startActivatedApp();
    tap(find("home-location-bar"));
    screen = qobject_cast<LocationsScreen*>(app->navigator()->current());
    ASSERT_NE(screen, nullptr);
    list = find<LocationsList>("locations-list");
    ASSERT_EQ(list, screen->list());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  }

  QModelIndex row(const char* id) const {
    return screen->rows()->index(screen->rows()->rowOf(QString::fromLatin1(id)));
  }

  // What a row shows for one of its parts, or "<none>".
  QString text(const char* id, int role) const {
    const QVariant value = row(id).data(role);
    return value.isValid() ? value.toString() : QStringLiteral("<none>");
  }

  // Where the row of `id` paints its parts, as the view paints it.
  ServerRowDelegate::Parts parts(const char* id) const {
    QStyleOptionViewItem option;
    option.font = list->font();
    option.rect = list->visualRect(row(id));
    return ServerRowDelegate::layOut(option, row(id));
  }

  // The rows' ids in list order, the one painted with the selected mark ending in "*".
  QStringList rows() const {
    QStringList result;
    for (int i = 0; i < screen->rows()->rowCount(); ++i) {
      const QModelIndex index = screen->rows()->index(i);
      QStyleOptionViewItem option;
      option.font = list->font();
      option.rect = list->visualRect(index);
      const bool marked = !ServerRowDelegate::layOut(option, index).mark.isEmpty();
      result << index.data(ServerListModel::IdRole).toString() +
                    (marked ? QStringLiteral("*") : QString());
    }
    return result;
  }

  // Whether the view paints `color` (as the solid body of text: within a small tolerance)
  // somewhere in `area` of its viewport.
  bool paintsColourIn(const QRect& area, const QColor& color) const {
    const QImage image = list->viewport()->grab().toImage();
    const qreal ratio = image.devicePixelRatio();
    const QRect pixels =
        QRectF(QPointF(area.topLeft()) * ratio, QSizeF(area.size()) * ratio).toAlignedRect();
    for (int y = pixels.top(); y <= pixels.bottom(); ++y) {
      for (int x = pixels.left(); x <= pixels.right(); ++x) {
        const QColor c = image.pixelColor(x, y);
        if (qAbs(c.red() - color.red()) <= 6 && qAbs(c.green() - color.green()) <= 6 &&
            qAbs(c.blue() - color.blue()) <= 6) {
          return true;
        }
      }
    }
    return false;
  }

  LocationsScreen* screen = nullptr;
  LocationsList* list = nullptr;
};

const QColor kGreen(0x4C, 0xAF, 0x50), kGrey(0x9E, 0x9E, 0x9E), kRed(0xF4, 0x43, 0x36);

TEST_F(LocationsScreenTest, ListsTheCatalogInOrderWithNamesAndTheSelectedMark) {
  openLocations();
  EXPECT_EQ(screen->objectName(), "locations-screen");
  EXPECT_EQ(screen->appBar()->title(), "Locations");
  EXPECT_EQ(rows(), (QStringList{"nl-amsterdam", "us-newyork*", "il-telaviv"}));

  EXPECT_EQ(text("nl-amsterdam", Qt::DisplayRole), "Amsterdam");
  EXPECT_EQ(text("nl-amsterdam", ServerListModel::CountryRole), "Netherlands");
  EXPECT_FALSE(parts("nl-amsterdam").country.isEmpty());
  // The country line would repeat the name: Tel Aviv and Israel both read "Israel".
  EXPECT_EQ(text("il-telaviv", Qt::DisplayRole), "Israel");
  EXPECT_EQ(text("il-telaviv", ServerListModel::CountryRole), "<none>");
  EXPECT_TRUE(parts("il-telaviv").country.isEmpty());
  // No measurement: no latency text at all.
  EXPECT_EQ(text("nl-amsterdam", ServerListModel::LatencyTextRole), "<none>");
  EXPECT_TRUE(parts("nl-amsterdam").latency.isEmpty());
  for (QLabel* label : screen->findChildren<QLabel*>()) {
    if (label->pixmap().isNull()) {
      EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
    }
  }
}

TEST_F(LocationsScreenTest, RussianInterfaceUsesRussianNames) {
  openLocations("ru");
  EXPECT_EQ(screen->appBar()->title(), "Серверы");
  EXPECT_EQ(text("us-newyork", Qt::DisplayRole), "Нью-Йорк");
  EXPECT_EQ(text("us-newyork", ServerListModel::CountryRole), "США");
  // No Russian name: the localized form of the English one.
  EXPECT_EQ(text("nl-amsterdam", Qt::DisplayRole), "Амстердам");
}

TEST_F(LocationsScreenTest, FollowsLatenciesAndSelectionChangedElsewhere) {
  openLocations();
  TunnelStatusPeer::of(model()).setLatency(QStringLiteral("nl-amsterdam"), 120);
  TunnelStatusPeer::of(model()).setLatency(QStringLiteral("il-telaviv"), 0);
  model().selectedServerId = QStringLiteral("il-telaviv");
  model().notifyListeners();
  flushDeletes();

  EXPECT_EQ(rows(), (QStringList{"nl-amsterdam", "us-newyork", "il-telaviv*"}));
  EXPECT_EQ(text("nl-amsterdam", ServerListModel::LatencyTextRole), "120ms");
  EXPECT_TRUE(paintsColourIn(parts("nl-amsterdam").latency, kGreen));
  EXPECT_EQ(text("il-telaviv", ServerListModel::LatencyTextRole), "timeout");
  EXPECT_TRUE(paintsColourIn(parts("il-telaviv").latency, kGrey));
  EXPECT_FALSE(paintsColourIn(parts("il-telaviv").latency, kGreen));

  // A later measurement in another band recolours the same row.
  TunnelStatusPeer::of(model()).setLatency(QStringLiteral("nl-amsterdam"), 420);
  model().notifyListeners();
  EXPECT_EQ(text("nl-amsterdam", ServerListModel::LatencyTextRole), "420ms");
  EXPECT_TRUE(paintsColourIn(parts("nl-amsterdam").latency, kRed));
  EXPECT_FALSE(paintsColourIn(parts("nl-amsterdam").latency, kGreen));
  // A measurement gone (the tunnel went down and only one came back): its text goes too.
  TunnelStatusPeer::of(model()).clearLatencies();
  TunnelStatusPeer::of(model()).setLatency(QStringLiteral("il-telaviv"), 0);
  model().notifyListeners();
  EXPECT_EQ(text("nl-amsterdam", ServerListModel::LatencyTextRole), "<none>");
  EXPECT_TRUE(parts("nl-amsterdam").latency.isEmpty());
}

TEST_F(LocationsScreenTest, LatencyAndSelectionChangesTouchOnlyTheirRows) {
  openLocations();
  int resets = 0;
  QList<int> changed;
  QObject::connect(screen->rows(), &QAbstractItemModel::modelReset, screen, [&] { ++resets; });
  QObject::connect(screen->rows(), &QAbstractItemModel::dataChanged, screen,
                   [&](const QModelIndex& first, const QModelIndex& last) {
                     for (int r = first.row(); r <= last.row(); ++r) changed << r;
                   });
  const auto changedRows = [&] { return std::exchange(changed, {}); };

  // Nothing shown changed: no row is touched.
  model().notifyListeners();
  EXPECT_EQ(changedRows(), QList<int>{});

  TunnelStatusPeer::of(model()).setLatency(QStringLiteral("us-newyork"), 80);
  model().notifyListeners();
  EXPECT_EQ(changedRows(), (QList<int>{1}));
  // The selection moves: its old and new rows, and none between them that kept their values.
  model().selectedServerId = QStringLiteral("il-telaviv");
  model().notifyListeners();
  EXPECT_EQ(changedRows(), (QList<int>{1, 2}));
  model().selectedServerId = QStringLiteral("nl-amsterdam");
  model().notifyListeners();
  EXPECT_EQ(changedRows(), (QList<int>{0, 2}));
  EXPECT_EQ(resets, 0);
  EXPECT_EQ(rows(), (QStringList{"nl-amsterdam*", "us-newyork", "il-telaviv"}));
  EXPECT_EQ(text("us-newyork", ServerListModel::LatencyTextRole), "80ms");

  // Another language changes every text: the rows are made again, in the same order.
  RoutingSettingsPeer::of(model()).setAppLanguage(QStringLiteral("ru"));
  model().notifyListeners();
  flushDeletes();
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(rows(), (QStringList{"nl-amsterdam*", "us-newyork", "il-telaviv"}));
  EXPECT_EQ(text("us-newyork", ServerListModel::LatencyTextRole), "80 мс");
}

// The list is not laid out again when measurements or the mark change, so a row's size must not
// depend on what it shows: with and without a measurement, a country line or the mark, every
// row asks for the same size and stays where it was.
TEST_F(LocationsScreenTest, RowsKeepOneSizeAndTheirPlacesWhateverTheyShow) {
  openLocations();
  const auto places = [this] {
    QList<QRect> rects;
    for (int i = 0; i < screen->rows()->rowCount(); ++i) {
      rects << list->visualRect(screen->rows()->index(i));
    }
    return rects;
  };
  const QList<QRect> before = places();
  TunnelStatusPeer::of(model()).setLatency(QStringLiteral("nl-amsterdam"), 120);
  TunnelStatusPeer::of(model()).setLatency(QStringLiteral("il-telaviv"), 0);
  model().selectedServerId = QStringLiteral("il-telaviv");
  model().notifyListeners();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  EXPECT_EQ(places(), before);
  QStyleOptionViewItem option;
  option.font = list->font();
  const QSize first = list->itemDelegate()->sizeHint(option, screen->rows()->index(0));
  for (int i = 1; i < screen->rows()->rowCount(); ++i) {
    EXPECT_EQ(list->itemDelegate()->sizeHint(option, screen->rows()->index(i)), first) << i;
  }
}

// A new catalog arriving while the screen is open makes the rows again, once; the current row,
// whose server left, goes to the selected one; measurements after it touch only their rows.
TEST_F(LocationsScreenTest, ANewCatalogWhileOpenRemakesTheRowsOnce) {
  openLocations();
  list->setCurrentIndex(row("il-telaviv"));
  int resets = 0;
  QList<int> changed;
  QObject::connect(screen->rows(), &QAbstractItemModel::modelReset, screen, [&] { ++resets; });
  QObject::connect(screen->rows(), &QAbstractItemModel::dataChanged, screen,
                   [&](const QModelIndex& first, const QModelIndex& last) {
                     for (int r = first.row(); r <= last.row(); ++r) changed << r;
                   });

  // The account's document lists Amsterdam and Frankfurt: a connect takes its catalog, and the
  // selection falls back to Amsterdam.
  run(model().connect());
  ASSERT_TRUE(advanceUntil([&] { return model().status() == QStringLiteral("Connected"); }));
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(rows(), (QStringList{"nl-amsterdam*", "de-frankfurt"}));
  EXPECT_EQ(list->currentIndex(), row("nl-amsterdam"));

  changed.clear();
  TunnelStatusPeer::of(model()).setLatency(QStringLiteral("de-frankfurt"), 80);
  model().notifyListeners();
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(changed, (QList<int>{1}));
}

TEST_F(LocationsScreenTest, KeyboardMovesAlongTheRowsAndPicksOne) {
  openLocations();
  makeActiveWindow(app.get());
  list->setFocus(Qt::TabFocusReason);
  ASSERT_EQ(QApplication::focusWidget(), list);
  // Focus comes to the first row; the arrows move along the list.
  EXPECT_EQ(list->currentIndex(), row("nl-amsterdam"));
  pressKey(list, Qt::Key_Down);
  pressKey(list, Qt::Key_Down);
  EXPECT_EQ(list->currentIndex(), row("il-telaviv"));
  pressKey(list, Qt::Key_Up);
  EXPECT_EQ(list->currentIndex(), row("us-newyork"));
  pressKey(list, Qt::Key_End);
  EXPECT_EQ(list->currentIndex(), row("il-telaviv"));
  pressKey(list, Qt::Key_Space);
  EXPECT_EQ(model().selectedServerId, "il-telaviv");
  EXPECT_EQ(app->navigator()->depth(), 1);
}

TEST_F(LocationsScreenTest, FocusStaysOnItsRowWhenTheListChanges) {
  openLocations();
  makeActiveWindow(app.get());
  list->setFocus(Qt::OtherFocusReason);
  list->setCurrentIndex(row("il-telaviv"));
  ASSERT_EQ(QApplication::focusWidget(), list);

  TunnelStatusPeer::of(model()).setLatency(QStringLiteral("il-telaviv"), 45);
  model().selectedServerId = QStringLiteral("nl-amsterdam");
  model().notifyListeners();
  EXPECT_EQ(QApplication::focusWidget(), list);
  EXPECT_EQ(list->currentIndex(), row("il-telaviv"));

  // Rows made again: the row of the same server stays current.
  RoutingSettingsPeer::of(model()).setAppLanguage(QStringLiteral("ru"));
  model().notifyListeners();
  flushDeletes();
  EXPECT_EQ(QApplication::focusWidget(), list);
  EXPECT_EQ(list->currentIndex(), row("il-telaviv"));

  // Enter on it still picks that server.
  pressKey(QApplication::focusWidget(), Qt::Key_Return);
  EXPECT_EQ(model().selectedServerId, "il-telaviv");
}

TEST_F(LocationsScreenTest, LatenciesUseTabularFigures) {
  openLocations();
  TunnelStatusPeer::of(model()).setLatency(QStringLiteral("nl-amsterdam"), 111);
  TunnelStatusPeer::of(model()).setLatency(QStringLiteral("us-newyork"), 148);
  TunnelStatusPeer::of(model()).setLatency(QStringLiteral("il-telaviv"), 0);
  model().notifyListeners();
  flushDeletes();
  EXPECT_EQ(text("nl-amsterdam", ServerListModel::LatencyTextRole), "111ms");
  const ServerRowDelegate::Parts ones = parts("nl-amsterdam");
  const ServerRowDelegate::Parts mixed = parts("us-newyork");
  // Every digit takes the widest digit's room, whatever the font's own figures are.
  EXPECT_EQ(ones.latency.width(), mixed.latency.width());
  const QFontMetrics metrics(ones.latencyFont);
  int widest = 0;
  for (char c = '0'; c <= '9'; ++c) widest = qMax(widest, metrics.horizontalAdvance(QChar(c)));
  EXPECT_EQ(ones.latency.width(), 3 * widest + metrics.horizontalAdvance(QStringLiteral("ms")));
  EXPECT_EQ(TabularLabel::tabularWidth(ones.latencyFont, QStringLiteral("111ms")),
            3 * widest + metrics.horizontalAdvance(QStringLiteral("ms")));
}

TEST_F(LocationsScreenTest, TapSelectsTheServerAndCloses) {
  openLocations();
  tap(list->viewport(), list->visualRect(row("nl-amsterdam")).center());
  EXPECT_EQ(model().selectedServerId, "nl-amsterdam");
  EXPECT_EQ(app->navigator()->depth(), 1);
  scheduler.runUntilIdle();
  EXPECT_EQ(prefs->getString(catalog::kSelectedServerKey), std::optional<QString>("nl-amsterdam"));
}

TEST_F(LocationsScreenTest, TapOnTheSelectedServerStillCloses) {
  openLocations();
  list->setCurrentIndex(row("us-newyork"));
  pressKey(list, Qt::Key_Return);
  EXPECT_EQ(model().selectedServerId, "us-newyork");
  EXPECT_EQ(app->navigator()->depth(), 1);
}

TEST_F(LocationsScreenTest, ATapBelowTheLastRowPicksNothing) {
  openLocations();
  const QRect last = list->visualRect(row("il-telaviv"));
  ASSERT_LT(last.bottom() + 10, list->viewport()->height());
  tap(list->viewport(), QPoint(last.center().x(), last.bottom() + 10));
  EXPECT_EQ(model().selectedServerId, "us-newyork");
  EXPECT_EQ(app->navigator()->current(), screen);
}

}  // namespace
}  // namespace kivo
