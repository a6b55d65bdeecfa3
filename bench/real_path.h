#pragma once
// The bench's parts that run the program's own path: the connection model on the real channel
// client, codec and host (with the provider stand-ins), its documents fetched over HTTPS from a
// local panel in a process of its own; and the program's binary itself under a virtual display.

#include <QProcess>

namespace kivo::bench {

// The local panel's process, started and waited for until it listens; ended with the object.
class PanelProcess {
 public:
  PanelProcess();
  ~PanelProcess();
  PanelProcess(const PanelProcess&) = delete;
  PanelProcess& operator=(const PanelProcess&) = delete;
  quint16 port() const { return _port; }

 private:
  QProcess _process;
  quint16 _port = 0;
};

// The local panel's process (`kivo_bench --panel`): serves the generated documents over TLS and
// prints "port <n>" once it listens; ends when its standard input closes.
int runPanel(int argc, char** argv);

// Connects on the real path at 500, 2,000 and 5,000 servers and with the 8 MiB document: the
// time to the host's receipt of "startVPN" and its ratio to the parse+dump floor (the faster of
// the plain and the ordered document types), the longest event the UI thread's loop handled (in the
// thread's processor time, so that the machine's load does not lengthen it) and the
// shared-defaults writes.
void benchRealPath(int runs);

// The latency round at 500 and 5,000 servers: the host's latency event to the locations
// screen's rows painted.
void benchLatencyRound(int runs);

// The wake-ups, log lines and timers of the program's window on the real path, connected and
// left alone.
void benchIdle();

// Start-up to the first frame and to the settled window, and idle memory, of the program's binary
// against a minimal Qt Widgets program, both under Xvfb and started from a small launcher.
void benchProgram(int runs);

}  // namespace kivo::bench
