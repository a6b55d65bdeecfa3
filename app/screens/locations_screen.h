#pragma once
// The locations screen: the servers of the current method with their names, country lines,
// measured latencies and a mark on the selected one. A tap selects the server in the model and
// closes the screen.

#include <QFrame>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

#include "app/models/server.h"
#include "app/widgets/app_bar.h"
#include "engine/async/scheduler.h"

class QHBoxLayout;
class QLabel;
class QVBoxLayout;

namespace kivo {

class AppLocalizations;
class VpnState;

// A latency at or below 0, or at 65535 and above, is the host's way of saying no answer came.
bool latencyTimedOut(int ms);
// Grey for no answer, green below 150 ms, orange up to 300 ms, red above.
QColor latencyColor(int ms);
// "timeout" for no answer, otherwise the localized number of milliseconds.
QString latencyText(const AppLocalizations& strings, int ms);

// One row of the list: flag, name over the country line, latency and the selected mark. Named
// "location-tile-<id>"; its parts are "location-flag", "location-name", "location-country",
// "location-latency" and "location-selected". A click, Space, Enter or Return runs `onTap`.
// The server of a row is fixed; its latency and selected mark change in place.
class ServerTile : public QFrame {
  Q_OBJECT

 public:
  ServerTile(const AppLocalizations& strings, Server server, bool selected,
             std::optional<int> latencyMs, std::function<void()> onTap, QWidget* parent = nullptr);

  const Server server;

  bool selected() const { return _selected; }
  std::optional<int> latencyMs() const { return _latencyMs; }

  // Shows `selected` and `latencyMs`, touching only the parts that differ from what is shown.
  void setState(const AppLocalizations& strings, bool selected, std::optional<int> latencyMs);

  // A thin line above the row, for every row but the first.
  void setSeparatorAbove(bool on);

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void placeTrailing();

  bool _selected = false;
  std::optional<int> _latencyMs;
  bool _separatorAbove = false;
  QHBoxLayout* _trailing;
  QLabel* _latency = nullptr;
  QLabel* _mark = nullptr;
  std::function<void()> _onTap;
};

// Named "locations-screen". The rows are built once per list of servers (and language); a
// notification that changes only latencies or the selection updates those rows in place, and one
// that changes nothing shown does nothing.
class LocationsScreen : public Page {
  Q_OBJECT

 public:
  explicit LocationsScreen(VpnState& vpnState, Scheduler& scheduler = Scheduler::main(),
                           QWidget* parent = nullptr);
  ~LocationsScreen() override;

  VpnState& vpnState;

  // The tiles in list order.
  std::vector<ServerTile*> tiles() const { return _tiles; }

 private:
  void refresh();
  void rebuild(const AppLocalizations& strings, const std::vector<Server>& servers);
  std::optional<int> latencyOf(const QString& serverId) const;
  void choose(const QString& serverId);

  quint64 _listener = 0;
  const AppLocalizations* _strings = nullptr;
  QWidget* _list = nullptr;
  std::vector<ServerTile*> _tiles;
};

}  // namespace kivo
