#pragma once
// The routes of the local demo panel, installed on a TestPanel: activation with the demo invite
// code, the demo account's two subscription documents, its routing settings (kept in memory for
// the life of the panel) and the telemetry upload; and, on a second TestPanel that presents the
// probe certificate (127.0.0.1), the egress-probe endpoints of the demo deployment. Every request
// is reported in one line.

#include <QString>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "engine/async/scheduler.h"
#include "tests/support/test_panel.h"

namespace kivo::demo {

class DemoPanel {
 public:
  using Log = std::function<void(const QString& line)>;

  // Reads the demo documents (throws std::runtime_error when they are missing) and installs the
  // routes on `panel`. The routes refer to this object: the panel must not answer requests once
  // it is gone. `scheduler` stamps settings writes.
  explicit DemoPanel(TestPanel& panel, Scheduler& scheduler = Scheduler::main(), Log log = {});
  DemoPanel(const DemoPanel&) = delete;
  DemoPanel& operator=(const DemoPanel&) = delete;

  // Installs the two egress-probe endpoints on `probes`: "/" (the egress proof and the periodic
  // probe, and the privacy check's geo-IP answer: the demo's exit with its time zone) and
  // "/resolve" (the stall check's confirmation, a DNS-over-HTTPS JSON answer), both 200. Anything
  // else there answers 404.
  static void installProbeRoutes(TestPanel& probes, Log log = {});

 private:
  TestPanel::Answer readSettings() const;
  TestPanel::Answer writeSettings(const TestPanel::Request& request);

  Scheduler& scheduler_;
  Log log_;
  // The member's settings ("ai_bypass", "bypass_domains") and when they were last written; none
  // until the app first pushes them, so a read answers 404 ("no settings") until then.
  std::optional<nlohmann::ordered_json> settings_;
  std::string updatedAt_;
};

}  // namespace kivo::demo
