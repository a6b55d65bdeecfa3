#pragma once
// The locations screen: the servers of the current method with their names, country lines,
// measured latencies and a mark on the selected one. A tap selects the server in the model and
// closes the screen.
//
// The catalog can hold thousands of servers, so the list is a model and a view: the model holds
// one row per server with what the row shows, the view paints only the rows in sight, and a
// notification that changes a few latencies repaints those rows alone.

#include <QAbstractListModel>
#include <QHash>
#include <QListView>
#include <QMap>
#include <QString>
#include <QStyledItemDelegate>
#include <optional>
#include <utility>
#include <vector>

#include "app/models/server.h"
#include "app/widgets/app_bar.h"
#include "engine/async/scheduler.h"

namespace kivo {

class AppLocalizations;
class VpnState;

// A latency at or below 0, or at 65535 and above, is the host's way of saying no answer came.
bool latencyTimedOut(int ms);
// Grey for no answer, green below 150 ms, orange up to 300 ms, red above.
QColor latencyColor(int ms);
// "timeout" for no answer, otherwise the localized number of milliseconds.
QString latencyText(const AppLocalizations& strings, int ms);

// The rows of the locations list, one per server in catalog order. The display role is the
// server's localized name; the other roles are below. A row's server is fixed: a different list
// or another language makes the rows again, while latencies and the selection change in place,
// each change reported for the rows it touches.
class ServerListModel : public QAbstractListModel {
  Q_OBJECT

 public:
  enum Role {
    IdRole = Qt::UserRole + 1,
    FlagRole,         // the flag as given by the catalog
    CountryRole,      // the country line; none when it would repeat the name
    LatencyRole,      // milliseconds; none without a measurement
    LatencyTextRole,  // "timeout" or the localized figure; none without a measurement
    LatencyColorRole,
    SelectedRole,
  };

  explicit ServerListModel(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  // Shows `servers` in `strings`' language; rows are made again only when either differs from
  // what is shown. Returns true when they were.
  bool setServers(const AppLocalizations& strings, const std::vector<Server>& servers);
  // Shows the selection and the measurements, reporting only the rows whose values changed. Each
  // call walks the rows once alongside `latencies`; the map is read, never kept.
  void setState(const QString& selectedServerId, const QMap<QString, int>& latencies);

  const Server& server(int row) const { return _servers[std::size_t(row)]; }
  // The row of a server id (its first, should the catalog repeat an id), or -1.
  int rowOf(const QString& serverId) const { return _rowOfId.value(serverId, -1); }

 private:
  std::optional<int> latencyAt(int row) const;
  // Marks the rows of `serverId` as changed.
  void markRowsOf(const QString& serverId);

  const AppLocalizations* _strings = nullptr;
  // What a row shows is worked out when the view asks for it, so making the rows of a long
  // catalog costs a copy of the list and an index of its ids.
  std::vector<Server> _servers;
  QHash<QString, int> _rowOfId;
  bool _repeatedIds = false;
  // The rows by server id, in id order, and each row's measurement as last reported.
  std::vector<std::pair<QString, int>> _rowsById;
  std::vector<std::optional<int>> _latencyOfRow;
  // The rows the current call to setState changed.
  std::vector<bool> _changedRows;
  QString _selectedServerId;
};

// Paints one row: flag, name over the country line, latency and the selected mark, with a thin
// line above every row but the first. Names longer than the row end in an ellipsis; the latency
// is always shown whole, its digits of equal width.
class ServerRowDelegate : public QStyledItemDelegate {
  Q_OBJECT

 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  // Where a row's parts go within `option.rect`; a part the row does not show is empty.
  struct Parts {
    QRect flag, name, country, latency, mark;
    QFont flagFont, nameFont, countryFont, latencyFont;
  };
  static Parts layOut(const QStyleOptionViewItem& option, const QModelIndex& index);
  // The text the row shows for its name (elided to its room) and the flag as the font can show it.
  static QString shownName(const Parts& parts, const QModelIndex& index);
  static QString shownCountry(const Parts& parts, const QModelIndex& index);
  QString shownFlag(const QFont& font, const QString& flag) const;

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  // A name or country line cut for room shows whole as a tool tip.
  bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                 const QModelIndex& index) override;

 private:
  // The flag checked against the font once per flag, not once per painted row.
  mutable QHash<QString, QString> _flags;
};

// The list itself, named "locations-list": a click on a row, or Space, Enter or Return on the
// current row, emits `chosen` with its server id. The arrows, Home, End and the page keys move
// the current row; typing a name's first letters jumps to it.
class LocationsList : public QListView {
  Q_OBJECT

 public:
  explicit LocationsList(QWidget* parent = nullptr);

 signals:
  void chosen(const QString& serverId);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                   const QList<int>& roles = QList<int>()) override;
};

// Named "locations-screen". The rows are made once per list of servers (and language); a
// notification that changes only latencies or the selection updates those rows in place, and one
// that changes nothing shown does nothing.
class LocationsScreen : public Page {
  Q_OBJECT

 public:
  explicit LocationsScreen(VpnState& vpnState, Scheduler& scheduler = Scheduler::main(),
                           QWidget* parent = nullptr);
  ~LocationsScreen() override;

  VpnState& vpnState;

  LocationsList* list() const { return _list; }
  ServerListModel* rows() const { return _model; }

 private:
  void refresh();
  void choose(const QString& serverId);

  quint64 _listener = 0;
  const AppLocalizations* _strings = nullptr;
  // What the rows were last made from, with `_strings`.
  quint64 _listRevision = 0;
  QString _listMethod;
  ServerListModel* _model;
  LocationsList* _list;
};

}  // namespace kivo
