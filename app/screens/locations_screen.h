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
class ServerTile : public QFrame {
  Q_OBJECT

 public:
  ServerTile(const AppLocalizations& strings, Server server, bool selected,
             std::optional<int> latencyMs, std::function<void()> onTap, QWidget* parent = nullptr);

  const Server server;
  const bool selected;
  const std::optional<int> latencyMs;

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  std::function<void()> _onTap;
};

// Named "locations-screen"; the list is rebuilt from the model on every notification.
class LocationsScreen : public Page {
  Q_OBJECT

 public:
  explicit LocationsScreen(VpnState& vpnState, Scheduler& scheduler = Scheduler::main(),
                           QWidget* parent = nullptr);
  ~LocationsScreen() override;

  VpnState& vpnState;

  // The tiles in list order.
  std::vector<ServerTile*> tiles() const;

 private:
  void refresh();
  void choose(const QString& serverId);

  quint64 _listener = 0;
  QVBoxLayout* _list;
  std::vector<QWidget*> _rows;
};

}  // namespace kivo
