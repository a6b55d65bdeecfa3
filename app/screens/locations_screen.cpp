#include "app/screens/locations_screen.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QVBoxLayout>

#include "app/app.h"
#include "app/l10n/app_localizations.h"
#include "app/l10n/display_strings.h"
#include "app/screens/home_screen.h"
#include "app/screens/screen_icons.h"
#include "app/state/vpn_state.h"
#include "app/widgets/labels.h"
#include "app/widgets/navigator.h"
#include "app/widgets/theme.h"
#include "engine/async/tasks.h"

namespace kivo {

namespace {

constexpr int kTimeoutLatencyMs = 65535;
constexpr int kLeadingWidth = 40;
constexpr int kTileInset = 16;
// The line between rows: 1 px of white at 5 %, starting under the names.
constexpr QColor kSeparatorColor{255, 255, 255, 13};
constexpr int kSeparatorIndent = kTileInset + kLeadingWidth + kTileInset;

// The shared theme's colour band of a latency.
QString latencyBand(int ms) {
  if (latencyTimedOut(ms)) return QStringLiteral("none");
  if (ms < 150) return QStringLiteral("good");
  if (ms <= 300) return QStringLiteral("busy");
  return QStringLiteral("slow");
}

QLabel* roleLabel(const QString& text, const char* name) {
  QLabel* label = plainLabel(text, QString::fromLatin1(name));
  label->setObjectName(QString::fromLatin1(name));
  return label;
}

// Names from the catalog can be longer than the row: they end in an ellipsis.
QLabel* elidedRoleLabel(const QString& text, const char* name) {
  auto* label = new ElidedLabel(text);
  label->setProperty("role", QString::fromLatin1(name));
  label->setObjectName(QString::fromLatin1(name));
  return label;
}

}  // namespace

bool latencyTimedOut(int ms) { return ms <= 0 || ms >= kTimeoutLatencyMs; }

QColor latencyColor(int ms) {
  if (latencyTimedOut(ms)) return Theme::kGrey500;
  if (ms < 150) return Theme::kGood;
  if (ms <= 300) return Theme::kBusy;
  return Theme::kLatencySlow;
}

QString latencyText(const AppLocalizations& strings, int ms) {
  return latencyTimedOut(ms) ? strings.locationsLatencyTimeout() : strings.latency(ms);
}

// ---------------------------------------------------------------------------------------------

ServerTile::ServerTile(const AppLocalizations& strings, Server server, bool selected,
                       std::optional<int> latencyMs, std::function<void()> onTap, QWidget* parent)
    : QFrame(parent), server(std::move(server)), _onTap(std::move(onTap)) {
  setObjectName(QStringLiteral("location-tile-") + this->server.id);
  setProperty("role", QStringLiteral("location-tile"));
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_Hover);
  setMinimumHeight(56);

  ServerNames names;
  names.name = this->server.name;
  names.nameRu = this->server.nameRu;
  names.country = this->server.country;

  QLabel* flag = roleLabel(QString(), "location-flag");
  flag->ensurePolished();  // the flag is chosen for the font it is shown in
  flag->setText(displayableFlag(this->server.flag, flag->font()));
  flag->setFixedWidth(kLeadingWidth);
  flag->setAlignment(Qt::AlignCenter);

  QLabel* name = elidedRoleLabel(serverName(strings, names), "location-name");
  auto* texts = new QVBoxLayout;
  texts->setContentsMargins(0, 0, 0, 0);
  texts->setSpacing(2);
  texts->addWidget(name);
  if (const std::optional<QString> country = serverCountryLine(strings, names)) {
    texts->addWidget(elidedRoleLabel(*country, "location-country"));
  }

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(kTileInset, 8, kTileInset + 8, 8);
  row->setSpacing(kTileInset);
  row->addWidget(flag, 0, Qt::AlignVCenter);
  row->addLayout(texts, 1);

  _trailing = new QHBoxLayout;
  _trailing->setContentsMargins(0, 0, 0, 0);
  _trailing->setSpacing(12);
  row->addLayout(_trailing);
  setAccessibleName(name->text());
  setState(strings, selected, latencyMs);
}

void ServerTile::setState(const AppLocalizations& strings, bool selected,
                          std::optional<int> latencyMs) {
  const bool placed = _latency != nullptr || _mark != nullptr;
  if (latencyMs && !_latency) {
    _latency = new TabularLabel(QString());
    _latency->setObjectName(QStringLiteral("location-latency"));
    _latency->setProperty("role", QStringLiteral("location-latency"));
  } else if (!latencyMs && _latency) {
    delete _latency;
    _latency = nullptr;
  }
  if (latencyMs && (latencyMs != _latencyMs || _latency->text().isEmpty())) {
    const QString text = latencyText(strings, *latencyMs);
    if (_latency->text() != text) {
      _latency->setText(text);
      // A fixed size keeps a new figure of as many digits from laying the whole list out again
      // (Qt skips that for widgets of fixed size); a longer or shorter text sets a new size.
      _latency->setFixedSize(_latency->sizeHint());
    }
    const QString band = latencyBand(*latencyMs);
    if (_latency->property("latency").toString() != band) {
      _latency->setProperty("latency", band);
      _latency->style()->unpolish(_latency);
      _latency->style()->polish(_latency);
    }
  }
  _latencyMs = latencyMs;

  if (selected && !_mark) {
    _mark = new QLabel;
    _mark->setObjectName(QStringLiteral("location-selected"));
    _mark->setPixmap(screenPixmap(ScreenIcon::CheckCircle, Theme::kGood, 22));
  } else if (!selected && _mark) {
    delete _mark;
    _mark = nullptr;
  }
  _selected = selected;
  if (!placed || _trailing->count() != int(_latency != nullptr) + int(_mark != nullptr)) {
    placeTrailing();
  }
}

void ServerTile::placeTrailing() {
  // Latency first, then the mark.
  if (_latency) {
    _trailing->removeWidget(_latency);
    _trailing->addWidget(_latency, 0, Qt::AlignVCenter);
  }
  if (_mark) {
    _trailing->removeWidget(_mark);
    _trailing->addWidget(_mark, 0, Qt::AlignVCenter);
  }
}

void ServerTile::setSeparatorAbove(bool on) {
  if (_separatorAbove == on) return;
  _separatorAbove = on;
  update();
}

void ServerTile::paintEvent(QPaintEvent* event) {
  QFrame::paintEvent(event);
  if (!_separatorAbove) return;
  QPainter painter(this);
  painter.fillRect(QRect(kSeparatorIndent, 0, width() - kSeparatorIndent, 1), kSeparatorColor);
}

void ServerTile::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
    event->accept();
    if (_onTap) _onTap();
    return;
  }
  QFrame::mouseReleaseEvent(event);
}

void ServerTile::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  if (key == Qt::Key_Space || key == Qt::Key_Enter || key == Qt::Key_Return) {
    event->accept();
    if (_onTap) _onTap();
    return;
  }
  QFrame::keyPressEvent(event);
}

// ---------------------------------------------------------------------------------------------

LocationsScreen::LocationsScreen(VpnState& vpnState, Scheduler&, QWidget* parent)
    : Page(QString(), parent), vpnState(vpnState) {
  setObjectName(QStringLiteral("locations-screen"));
  // The list runs from edge to edge, as a list view does.
  setPadding(QMargins());
  refresh();
  _listener = vpnState.addListener(guarded([this] { refresh(); }));
}

LocationsScreen::~LocationsScreen() { vpnState.removeListener(_listener); }

std::optional<int> LocationsScreen::latencyOf(const QString& serverId) const {
  if (const auto it = vpnState.latencies.constFind(serverId); it != vpnState.latencies.cend()) {
    return *it;
  }
  return std::nullopt;
}

void LocationsScreen::refresh() {
  const AppLocalizations& strings = appStrings(vpnState);
  if (&strings != _strings) appBar()->setTitle(strings.locationsTitle());

  const std::vector<Server> servers = vpnState.selectableServersForCurrentMethod();
  bool sameRows = &strings == _strings && servers.size() == _tiles.size();
  for (std::size_t i = 0; sameRows && i < servers.size(); ++i) {
    sameRows = _tiles[i]->server == servers[i];
  }
  if (!sameRows) {
    rebuild(strings, servers);
    return;
  }
  // The same rows: only latencies and the selection can differ, and rows showing the same
  // values are left alone.
  for (ServerTile* tile : _tiles) {
    const bool selected = tile->server.id == vpnState.selectedServerId;
    const std::optional<int> latency = latencyOf(tile->server.id);
    if (selected != tile->selected() || latency != tile->latencyMs()) {
      tile->setState(strings, selected, latency);
    }
  }
}

void LocationsScreen::rebuild(const AppLocalizations& strings, const std::vector<Server>& servers) {
  _strings = &strings;

  // The row that has the keyboard focus keeps it across the rebuild (the new row of the same
  // server gets it); without this, hiding the old rows would pass the focus along the list.
  std::optional<QString> focusedId;
  if (QWidget* focused = QApplication::focusWidget()) {
    for (ServerTile* tile : _tiles) {
      if (tile == focused || tile->isAncestorOf(focused)) focusedId = tile->server.id;
    }
  }

  // The new rows are laid out once, in a list that is not shown yet, and then put in place of
  // the old one; adding them one by one to a shown list lays it out again for every row.
  auto* list = new QWidget;
  list->setObjectName(QStringLiteral("locations-list"));
  auto* layout = new QVBoxLayout(list);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  std::vector<ServerTile*> tiles;
  tiles.reserve(servers.size());
  for (const Server& server : servers) {
    const QString id = server.id;
    auto* tile = new ServerTile(strings, server, server.id == vpnState.selectedServerId,
                                latencyOf(server.id), guarded([this, id] { choose(id); }));
    tile->setSeparatorAbove(!tiles.empty());
    layout->addWidget(tile);
    tiles.push_back(tile);
  }

  // The old list goes on a later turn: the tap that led here may still be running in it.
  if (_list) {
    _list->hide();
    column()->removeWidget(_list);
    _list->deleteLater();
  }
  _list = list;
  _tiles = std::move(tiles);
  column()->addWidget(_list);

  if (focusedId) {
    // The same server, or the selected one when that server left the list.
    ServerTile* target = nullptr;
    for (ServerTile* tile : _tiles) {
      if (tile->server.id == *focusedId) target = tile;
    }
    for (ServerTile* tile : _tiles) {
      if (!target && tile->selected()) target = tile;
    }
    if (target) {
      _list->show();
      target->setFocus(Qt::OtherFocusReason);
    }
  }
}

void LocationsScreen::choose(const QString& serverId) {
  // Not awaited: the model switches (and reconnects) on its own while the screen closes.
  detach(vpnState.selectServer(serverId));
  if (auto* navigator = Navigator::of(this)) navigator->pop();
}

}  // namespace kivo
