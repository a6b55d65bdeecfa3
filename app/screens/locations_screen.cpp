#include "app/screens/locations_screen.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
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
constexpr QColor kLatencyRed{0xF4, 0x43, 0x36};
constexpr int kLeadingWidth = 40;
constexpr int kTileInset = 16;

// The separator between rows: 1 px of white at 5 %, starting under the names (72 px in).
QWidget* separator() {
  auto* row = new QWidget;
  row->setFixedHeight(1);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(kTileInset + kLeadingWidth + kTileInset, 0, 0, 0);
  auto* line = new QFrame;
  line->setObjectName(QStringLiteral("location-separator"));
  line->setFixedHeight(1);
  line->setStyleSheet(QStringLiteral("background-color: %1; border: none;")
                          .arg(Theme::css(QColor(255, 255, 255, 13))));
  layout->addWidget(line);
  return row;
}

}  // namespace

bool latencyTimedOut(int ms) { return ms <= 0 || ms >= kTimeoutLatencyMs; }

QColor latencyColor(int ms) {
  if (latencyTimedOut(ms)) return Theme::kGrey500;
  if (ms < 150) return Theme::kGood;
  if (ms <= 300) return Theme::kBusy;
  return kLatencyRed;
}

QString latencyText(const AppLocalizations& strings, int ms) {
  return latencyTimedOut(ms) ? strings.locationsLatencyTimeout() : strings.latency(ms);
}

// ---------------------------------------------------------------------------------------------

ServerTile::ServerTile(const AppLocalizations& strings, Server server, bool selected,
                       std::optional<int> latencyMs, std::function<void()> onTap, QWidget* parent)
    : QFrame(parent),
      server(std::move(server)),
      selected(selected),
      latencyMs(latencyMs),
      _onTap(std::move(onTap)) {
  setObjectName(QStringLiteral("location-tile-") + this->server.id);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_Hover);
  setMinimumHeight(56);
  setStyleSheet(QStringLiteral("QFrame#%1 { background: transparent; border: none; }\n"
                               "QFrame#%1:hover, QFrame#%1:focus { background-color: %2; }")
                    .arg(objectName(), Theme::css(QColor(255, 255, 255, 10))));

  ServerNames names;
  names.name = this->server.name;
  names.nameRu = this->server.nameRu;
  names.country = this->server.country;

  QLabel* flag = plainLabel(QString());
  flag->setObjectName(QStringLiteral("location-flag"));
  flag->setStyleSheet(QStringLiteral("font-size: 28px;"));
  flag->setText(displayableFlag(this->server.flag, flag->font()));
  flag->setFixedWidth(kLeadingWidth);
  flag->setAlignment(Qt::AlignCenter);

  // Names from the catalog can be longer than the row: they end in an ellipsis.
  QLabel* name = new ElidedLabel(serverName(strings, names));
  name->setObjectName(QStringLiteral("location-name"));
  name->setStyleSheet(QStringLiteral("color: #FFFFFF; font-size: 16px; font-weight: 500;"));
  auto* texts = new QVBoxLayout;
  texts->setContentsMargins(0, 0, 0, 0);
  texts->setSpacing(2);
  texts->addWidget(name);
  if (const std::optional<QString> country = serverCountryLine(strings, names)) {
    QLabel* line = new ElidedLabel(*country);
    line->setObjectName(QStringLiteral("location-country"));
    line->setStyleSheet(
        QStringLiteral("color: %1; font-size: 14px;").arg(Theme::css(Theme::kGrey400)));
    texts->addWidget(line);
  }

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(kTileInset, 8, kTileInset + 8, 8);
  row->setSpacing(kTileInset);
  row->addWidget(flag, 0, Qt::AlignVCenter);
  row->addLayout(texts, 1);

  auto* trailing = new QHBoxLayout;
  trailing->setContentsMargins(0, 0, 0, 0);
  trailing->setSpacing(0);
  if (latencyMs) {
    // Tabular figures: a latency that changes in place keeps its width.
    QLabel* latency = new TabularLabel(latencyText(strings, *latencyMs));
    latency->setObjectName(QStringLiteral("location-latency"));
    latency->setStyleSheet(
        QStringLiteral("color: %1; font-size: 14px;").arg(latencyColor(*latencyMs).name()));
    trailing->addWidget(latency, 0, Qt::AlignVCenter);
  }
  if (selected) {
    if (latencyMs) trailing->addSpacing(12);
    auto* mark = new QLabel;
    mark->setObjectName(QStringLiteral("location-selected"));
    mark->setPixmap(screenPixmap(ScreenIcon::CheckCircle, Theme::kGood, 22));
    trailing->addWidget(mark, 0, Qt::AlignVCenter);
  }
  row->addLayout(trailing);
  setAccessibleName(name->text());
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
    : Page(QString(), parent), vpnState(vpnState), _list(new QVBoxLayout) {
  setObjectName(QStringLiteral("locations-screen"));
  // The list runs from edge to edge, as a list view does.
  setPadding(QMargins());
  _list->setContentsMargins(0, 0, 0, 0);
  _list->setSpacing(0);
  column()->addLayout(_list);
  refresh();
  _listener = vpnState.addListener(guarded([this] { refresh(); }));
}

LocationsScreen::~LocationsScreen() { vpnState.removeListener(_listener); }

std::vector<ServerTile*> LocationsScreen::tiles() const {
  std::vector<ServerTile*> result;
  for (QWidget* row : _rows) {
    if (auto* tile = qobject_cast<ServerTile*>(row)) result.push_back(tile);
  }
  return result;
}

void LocationsScreen::refresh() {
  const AppLocalizations& strings = appStrings(vpnState);
  appBar()->setTitle(strings.locationsTitle());

  // The row that has the keyboard focus keeps it across the rebuild (the new row of the same
  // server gets it); without this, hiding the old rows would pass the focus along the list.
  std::optional<QString> focusedId;
  if (QWidget* focused = QApplication::focusWidget()) {
    for (QWidget* row : _rows) {
      auto* tile = qobject_cast<ServerTile*>(row);
      if (tile && (tile == focused || tile->isAncestorOf(focused))) focusedId = tile->server.id;
    }
  }

  // Old rows go on a later turn: the tap that led here may still be running in one of them.
  for (QWidget* row : _rows) {
    row->hide();
    _list->removeWidget(row);
    row->deleteLater();
  }
  _rows.clear();

  const std::vector<Server> servers = vpnState.selectableServersForCurrentMethod();
  for (std::size_t i = 0; i < servers.size(); ++i) {
    const Server& server = servers[i];
    if (i > 0) {
      _rows.push_back(separator());
      _list->addWidget(_rows.back());
    }
    std::optional<int> latency;
    if (const auto it = vpnState.latencies.constFind(server.id); it != vpnState.latencies.cend()) {
      latency = *it;
    }
    const QString id = server.id;
    auto* tile = new ServerTile(strings, server, server.id == vpnState.selectedServerId, latency,
                                guarded([this, id] { choose(id); }));
    _rows.push_back(tile);
    _list->addWidget(tile);
  }
  if (focusedId) {
    // The same server, or the selected one when that server left the list.
    ServerTile* target = nullptr;
    for (ServerTile* tile : tiles()) {
      if (tile->server.id == *focusedId) target = tile;
    }
    for (ServerTile* tile : tiles()) {
      if (!target && tile->selected) target = tile;
    }
    if (target) {
      target->show();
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
