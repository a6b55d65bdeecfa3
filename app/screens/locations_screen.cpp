#include "app/screens/locations_screen.h"

#include <QAccessible>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollArea>
#include <QToolTip>
#include <QVBoxLayout>
#include <algorithm>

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
constexpr int kRowPadding = 8;
constexpr int kTextGap = 2;
constexpr int kTrailingGap = 12;
constexpr int kMarkSize = 22;
constexpr int kMinimumRowHeight = 56;
// The line between rows: 1 px of white at 5 %, starting under the names.
constexpr QColor kSeparatorColor{255, 255, 255, 13};
constexpr int kSeparatorIndent = kTileInset + kLeadingWidth + kTileInset;
// A hovered or focused row: white at 4 %.
constexpr QColor kHighlightColor{255, 255, 255, 10};

QFont sizedFont(const QFont& base, int pixels, QFont::Weight weight = QFont::Normal) {
  QFont font = base;
  font.setPixelSize(pixels);
  font.setWeight(weight);
  return font;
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

ServerListModel::ServerListModel(QObject* parent) : QAbstractListModel(parent) {}

int ServerListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(_servers.size());
}

QVariant ServerListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= int(_servers.size())) return {};
  const Server& server = _servers[std::size_t(index.row())];
  const auto names = [&server] {
    ServerNames result;
    result.name = server.name;
    result.nameRu = server.nameRu;
    result.country = server.country;
    return result;
  };
  switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
      return serverName(*_strings, names());
    case IdRole:
      return server.id;
    case FlagRole:
      return server.flag;
    case CountryRole: {
      const std::optional<QString> country = serverCountryLine(*_strings, names());
      return country ? QVariant(*country) : QVariant();
    }
    case LatencyRole:
    case LatencyTextRole:
    case LatencyColorRole: {
      const std::optional<int> latency = latencyAt(index.row());
      if (!latency) return {};
      if (role == LatencyRole) return *latency;
      if (role == LatencyTextRole) return latencyText(*_strings, *latency);
      return latencyColor(*latency);
    }
    case SelectedRole:
      return server.id == _selectedServerId;
    default:
      return {};
  }
}

std::optional<int> ServerListModel::latencyAt(int row) const {
  return _latencyOfRow[std::size_t(row)];
}

void ServerListModel::markRowsOf(const QString& serverId) {
  const int first = rowOf(serverId);
  if (first < 0) return;
  _changedRows[std::size_t(first)] = true;
  if (!_repeatedIds) return;
  for (int i = first + 1; i < int(_servers.size()); ++i) {
    if (_servers[std::size_t(i)].id == serverId) _changedRows[std::size_t(i)] = true;
  }
}

QHash<int, QByteArray> ServerListModel::roleNames() const {
  QHash<int, QByteArray> names = QAbstractListModel::roleNames();
  names.insert(IdRole, "id");
  names.insert(FlagRole, "flag");
  names.insert(CountryRole, "country");
  names.insert(LatencyRole, "latency");
  names.insert(LatencyTextRole, "latencyText");
  names.insert(LatencyColorRole, "latencyColor");
  names.insert(SelectedRole, "selected");
  return names;
}

bool ServerListModel::setServers(const AppLocalizations& strings,
                                 const std::vector<Server>& servers) {
  if (&strings == _strings && servers == _servers) return false;
  beginResetModel();
  _strings = &strings;
  _servers = servers;
  _rowOfId.clear();
  _rowOfId.reserve(qsizetype(_servers.size()));
  _repeatedIds = false;
  _rowsById.clear();
  _rowsById.reserve(_servers.size());
  _latencyOfRow.assign(_servers.size(), std::nullopt);
  _changedRows.assign(_servers.size(), false);
  for (int i = 0; i < int(_servers.size()); ++i) {
    const QString& id = _servers[std::size_t(i)].id;
    _rowsById.emplace_back(id, i);
    if (_rowOfId.contains(id)) {
      _repeatedIds = true;
    } else {
      _rowOfId.insert(id, i);
    }
  }
  // In the order of the measurements' map, so that one walk along both pairs them up.
  std::sort(_rowsById.begin(), _rowsById.end());
  endResetModel();
  return true;
}

void ServerListModel::setState(const QString& selectedServerId,
                               const QMap<QString, int>& latencies) {
  if (selectedServerId != _selectedServerId) {
    markRowsOf(_selectedServerId);
    markRowsOf(selectedServerId);
    _selectedServerId = selectedServerId;
  }
  // The rows in id order and the map (ordered by id) are walked together: each row meets its
  // measurement, or learns it has none, without a look-up. The map itself is not kept: holding
  // a share of it would make the model's next write copy every measurement.
  auto measured = latencies.cbegin();
  for (const auto& [id, row] : _rowsById) {
    while (measured != latencies.cend() && measured.key() < id) ++measured;
    std::optional<int> now;
    if (measured != latencies.cend() && measured.key() == id) now = measured.value();
    std::optional<int>& shown = _latencyOfRow[std::size_t(row)];
    if (shown != now) {
      shown = now;
      _changedRows[std::size_t(row)] = true;
    }
  }

  // Changed rows are reported in runs of neighbours, so that a round of measurements that
  // touches every row is one report, not thousands. The marks are kept between calls: a round
  // allocates nothing.
  const int rows = int(_changedRows.size());
  for (int row = 0; row < rows;) {
    if (!_changedRows[std::size_t(row)]) {
      ++row;
      continue;
    }
    const int first = row;
    while (row < rows && _changedRows[std::size_t(row)]) _changedRows[std::size_t(row++)] = false;
    emit dataChanged(index(first), index(row - 1));
  }
}

// ---------------------------------------------------------------------------------------------

ServerRowDelegate::Parts ServerRowDelegate::layOut(const QStyleOptionViewItem& option,
                                                   const QModelIndex& index) {
  Parts parts;
  parts.flagFont = sizedFont(option.font, 28);
  parts.nameFont = sizedFont(option.font, 16, QFont::Medium);
  parts.countryFont = sizedFont(option.font, 14);
  parts.latencyFont = sizedFont(option.font, 14);

  const QRect content =
      option.rect.adjusted(kTileInset, kRowPadding, -(kTileInset + 8), -kRowPadding);
  const int middle = content.center().y();
  const auto centredAt = [middle](int left, int width, int height) {
    return QRect(left, middle - height / 2, width, height);
  };

  parts.flag = centredAt(content.left(), kLeadingWidth, QFontMetrics(parts.flagFont).height());

  // Trailing, from the right edge: the mark, then the latency.
  int trailingLeft = content.right() + 1;
  if (index.data(ServerListModel::SelectedRole).toBool()) {
    trailingLeft -= kMarkSize;
    parts.mark = centredAt(trailingLeft, kMarkSize, kMarkSize);
  }
  const QString latency = index.data(ServerListModel::LatencyTextRole).toString();
  if (!latency.isEmpty()) {
    if (!parts.mark.isEmpty()) trailingLeft -= kTrailingGap;
    const int width = TabularLabel::tabularWidth(parts.latencyFont, latency);
    trailingLeft -= width;
    parts.latency = centredAt(trailingLeft, width, QFontMetrics(parts.latencyFont).height());
  }

  // The names take what is left between the flag and the trailing part.
  const int textLeft = content.left() + kLeadingWidth + kTileInset;
  int textRight = trailingLeft - 1;
  if (!parts.mark.isEmpty() || !parts.latency.isEmpty()) textRight -= kTileInset;
  const int textWidth = qMax(0, textRight - textLeft + 1);
  const int nameHeight = QFontMetrics(parts.nameFont).height();
  const bool hasCountry = index.data(ServerListModel::CountryRole).isValid();
  const int countryHeight = hasCountry ? QFontMetrics(parts.countryFont).height() : 0;
  const int textsHeight = nameHeight + (hasCountry ? kTextGap + countryHeight : 0);
  const int textTop = middle - textsHeight / 2;
  parts.name = QRect(textLeft, textTop, textWidth, nameHeight);
  if (hasCountry) {
    parts.country = QRect(textLeft, textTop + nameHeight + kTextGap, textWidth, countryHeight);
  }
  return parts;
}

QString ServerRowDelegate::shownName(const Parts& parts, const QModelIndex& index) {
  return QFontMetrics(parts.nameFont)
      .elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, parts.name.width());
}

QString ServerRowDelegate::shownCountry(const Parts& parts, const QModelIndex& index) {
  const QVariant country = index.data(ServerListModel::CountryRole);
  if (!country.isValid()) return QString();
  return QFontMetrics(parts.countryFont)
      .elidedText(country.toString(), Qt::ElideRight, parts.country.width());
}

QString ServerRowDelegate::shownFlag(const QFont& font, const QString& flag) const {
  auto it = _flags.constFind(flag);
  if (it == _flags.cend()) it = _flags.insert(flag, displayableFlag(flag, font));
  return *it;
}

QSize ServerRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
  // Every row is as tall as one with a country line, so the rows can share one height.
  const int texts = QFontMetrics(sizedFont(option.font, 16, QFont::Medium)).height() + kTextGap +
                    QFontMetrics(sizedFont(option.font, 14)).height();
  const int flag = QFontMetrics(sizedFont(option.font, 28)).height();
  const int height = std::max({kMinimumRowHeight, texts + 2 * kRowPadding, flag + 2 * kRowPadding});
  return QSize(kSeparatorIndent, height);
}

bool ServerRowDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view,
                                  const QStyleOptionViewItem& option, const QModelIndex& index) {
  if (event->type() != QEvent::ToolTip || !index.isValid()) {
    return QStyledItemDelegate::helpEvent(event, view, option, index);
  }
  const Parts parts = layOut(option, index);
  QString whole;
  if (parts.name.contains(event->pos())) {
    const QString name = index.data(Qt::DisplayRole).toString();
    if (shownName(parts, index) != name) whole = name;
  } else if (parts.country.contains(event->pos())) {
    const QString country = index.data(ServerListModel::CountryRole).toString();
    if (shownCountry(parts, index) != country) whole = country;
  }
  if (whole.isEmpty()) {
    QToolTip::hideText();
  } else {
    QToolTip::showText(event->globalPos(), plainToolTip(whole), view);
  }
  return true;
}

void ServerRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const {
  painter->save();
  const QRect rect = option.rect;
  if (option.state & (QStyle::State_MouseOver | QStyle::State_HasFocus)) {
    painter->fillRect(rect, kHighlightColor);
  }
  if (option.state & QStyle::State_HasFocus) {
    // The keyboard's row: the focus ring inside its edge.
    const qreal inset = Theme::kFocusRingWidth / 2.0;
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(QPen(Theme::kFocusRing, Theme::kFocusRingWidth));
    painter->setBrush(Qt::NoBrush);
    painter->drawRoundedRect(QRectF(rect).adjusted(inset, inset, -inset, -inset), 8, 8);
    painter->setRenderHint(QPainter::Antialiasing, false);
  }
  if (index.row() > 0) {
    painter->fillRect(
        QRect(rect.left() + kSeparatorIndent, rect.top(), rect.width() - kSeparatorIndent, 1),
        kSeparatorColor);
  }

  const Parts parts = layOut(option, index);
  painter->setFont(parts.flagFont);
  painter->setPen(Theme::kWhite);
  painter->drawText(parts.flag, Qt::AlignCenter,
                    shownFlag(parts.flagFont, index.data(ServerListModel::FlagRole).toString()));

  painter->setFont(parts.nameFont);
  painter->drawText(parts.name, Qt::AlignLeft | Qt::AlignVCenter, shownName(parts, index));
  if (!parts.country.isEmpty()) {
    painter->setFont(parts.countryFont);
    painter->setPen(Theme::kGrey400);
    painter->drawText(parts.country, Qt::AlignLeft | Qt::AlignVCenter, shownCountry(parts, index));
  }
  if (!parts.latency.isEmpty()) {
    painter->setFont(parts.latencyFont);
    painter->setPen(index.data(ServerListModel::LatencyColorRole).value<QColor>());
    TabularLabel::drawTabular(*painter, parts.latency,
                              index.data(ServerListModel::LatencyTextRole).toString());
  }
  if (!parts.mark.isEmpty()) {
    static const QPixmap mark = screenPixmap(ScreenIcon::CheckCircle, Theme::kGood, kMarkSize);
    painter->drawPixmap(parts.mark, mark);
  }
  painter->restore();
}

// ---------------------------------------------------------------------------------------------

LocationsList::LocationsList(QWidget* parent) : QListView(parent) {
  setObjectName(QStringLiteral("locations-list"));
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  // One height for every row: the view places rows without asking each one for its size.
  setUniformItemSizes(true);
  // The selected server carries the mark; the view's own selection is not used.
  setSelectionMode(QAbstractItemView::NoSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setFocusPolicy(Qt::StrongFocus);
  setMouseTracking(true);
  viewport()->setAttribute(Qt::WA_Hover);
  viewport()->setCursor(Qt::PointingHandCursor);
  connect(this, &QAbstractItemView::clicked, this, [this](const QModelIndex& index) {
    if (index.isValid()) emit chosen(index.data(ServerListModel::IdRole).toString());
  });
}

void LocationsList::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  if ((key == Qt::Key_Space || key == Qt::Key_Enter || key == Qt::Key_Return) &&
      currentIndex().isValid()) {
    event->accept();
    emit chosen(currentIndex().data(ServerListModel::IdRole).toString());
    return;
  }
  QListView::keyPressEvent(event);
}

void LocationsList::dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                                const QList<int>& roles) {
  // A row's size never depends on its data (every row has the one height), so a change of
  // measurements or of the mark moves no row. QListView lays every row out again on any change,
  // and the item view's own handling asks every changed row for its place: both cost in
  // proportion to the catalog. The rows of a run are stacked in order, so the part of the view
  // they cover follows from the places of the first and the last.
  if (topLeft == bottomRight) {
    QAbstractItemView::dataChanged(topLeft, bottomRight, roles);
    return;
  }
  const QRect covered =
      visualRect(topLeft).united(visualRect(bottomRight)).intersected(viewport()->rect());
  if (!covered.isEmpty()) viewport()->update(covered);
#if QT_CONFIG(accessibility)
  if (QAccessible::isActive()) {
    QAccessibleTableModelChangeEvent event(this, QAccessibleTableModelChangeEvent::DataChanged);
    event.setFirstRow(topLeft.row());
    event.setFirstColumn(topLeft.column());
    event.setLastRow(bottomRight.row());
    event.setLastColumn(bottomRight.column());
    QAccessible::updateAccessibility(&event);
  }
#endif
}

// ---------------------------------------------------------------------------------------------

LocationsScreen::LocationsScreen(VpnState& vpnState, Scheduler&, QWidget* parent)
    : Page(QString(), parent),
      vpnState(vpnState),
      _model(new ServerListModel(this)),
      _list(new LocationsList(this)) {
  setObjectName(QStringLiteral("locations-screen"));
  _list->setItemDelegate(new ServerRowDelegate(_list));
  _list->setModel(_model);
  // The list scrolls itself, from edge to edge under the app bar, in place of the page's column.
  scrollArea()->hide();
  static_cast<QVBoxLayout*>(layout())->addWidget(_list, 1);
  connect(_list, &LocationsList::chosen, this, [this](const QString& id) { choose(id); });
  refresh();
  _listener = vpnState.addListener(guarded([this] { refresh(); }));
}

LocationsScreen::~LocationsScreen() { vpnState.removeListener(_listener); }

void LocationsScreen::refresh() {
  const AppLocalizations& strings = appStrings(vpnState);
  const bool newLanguage = &strings != _strings;
  if (newLanguage) appBar()->setTitle(strings.locationsTitle());
  _strings = &strings;

  // The current row (the one the keyboard is on) stays on its server when the rows are made
  // again, or moves to the selected one when that server left the list.
  const QModelIndex current = _list->currentIndex();
  const bool hadCurrent = current.isValid();
  const QString currentId =
      hadCurrent ? current.data(ServerListModel::IdRole).toString() : QString();
  // The list is read (a copy of every server) only when the model says it was replaced, the
  // method changed or the language did; a round of measurements leaves it alone.
  bool remade = false;
  if (newLanguage || vpnState.serversRevision() != _listRevision ||
      vpnState.method() != _listMethod) {
    remade = _model->setServers(strings, vpnState.selectableServersForCurrentMethod());
    _listRevision = vpnState.serversRevision();
    _listMethod = vpnState.method();
  }
  _model->setState(vpnState.selectedServerId(), vpnState.latencies());
  if (remade && hadCurrent) {
    int row = _model->rowOf(currentId);
    if (row < 0) row = _model->rowOf(vpnState.selectedServerId());
    if (row >= 0) _list->setCurrentIndex(_model->index(row));
  }
}

void LocationsScreen::choose(const QString& serverId) {
  // Not awaited: the model switches (and reconnects) on its own while the screen closes.
  detach(vpnState.selectServer(serverId));
  if (auto* navigator = Navigator::of(this)) navigator->pop();
}

}  // namespace kivo
