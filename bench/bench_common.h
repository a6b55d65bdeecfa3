#pragma once
// What the bench's parts share: the statistics, the figure lines and the table, and the generated
// subscription documents.

#include <QString>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/models/server.h"

namespace kivo::bench {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start);

// ---- the UI thread's turns ----

// What one event handled by the UI thread's loop at its top level cost: the thread's own
// processor time (what the handling needed, whatever else the machine runs) and the wall time.
struct Turn {
  double cpuMs = 0;
  double wallMs = 0;
};
// The observer of every such event while one is set; the bench's application object calls it.
using TurnObserver = std::function<void(const Turn&)>;
void setTurnObserver(TurnObserver observer);
const TurnObserver& turnObserver();
// This thread's processor time, in ms.
double threadCpuMs();

// The median of repeated samples with their lowest and highest.
struct Spread {
  double median = 0;
  double low = 0;
  double high = 0;
};
Spread spreadOf(std::vector<double> samples);
inline Spread single(double value) { return Spread{value, value, value}; }

// Prints `figure: <name> <value> <unit>` and keeps the row for the table; `what` says what the
// figure runs.
void figure(const std::string& name, const Spread& value, const std::string& unit,
            const std::string& what = {});
// A row of the table only (a part of a figure, or a figure's context).
void part(const std::string& name, const Spread& value, const std::string& unit,
          const std::string& what = {});
void printTable();

// ---- generated documents ----

QString serverId(int i);
std::vector<Server> generatedServers(int count);
// A sing-box subscription of `count` servers behind a selector and an automatic group.
Json directDocument(int count);
// An xray subscription (second schema) of `count` servers.
Json xhttpDocument(int count);
// The largest server count whose direct document stays within `bytes` once dumped.
int serversForDocumentBytes(qint64 bytes);

}  // namespace kivo::bench
