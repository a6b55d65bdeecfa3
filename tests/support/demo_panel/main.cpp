// kivo_demo_panel: the local panel a newcomer runs next to a demo build of the app (built with
// deployment/demo.json, which pins panel.test and web.test to 127.0.0.1 and trusts the test CA).
// It listens on 127.0.0.1:9443, and also on 443 when allowed to, answers the demo deployment's
// egress probes on 127.0.0.1:9553 (a certificate for that address, from the same test CA), and
// stops on SIGINT, SIGTERM or the end of its standard input when that is a pipe (so it goes with
// the script that feeds it).

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QStringList>
#include <cstdio>
#include <exception>
#include <memory>

#include "tests/support/demo_documents.h"
#include "tests/support/demo_panel/demo_panel.h"
#include "tests/support/test_panel.h"

namespace kivo::demo {
namespace {

constexpr quint16 kAlternatePort = 9443;
constexpr quint16 kStandardPort = 443;

int signalPipe[2] = {-1, -1};

void onStopSignal(int) {
  const char byte = 1;
  // Only async-signal-safe work here; the event loop reads the byte and quits.
  [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

bool installStopSignals() {
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0) return false;
  struct sigaction action = {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return ::sigaction(SIGINT, &action, nullptr) == 0 && ::sigaction(SIGTERM, &action, nullptr) == 0;
}

bool stdinIsPipe() {
  struct stat info = {};
  return ::fstat(STDIN_FILENO, &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode));
}

void print(const QString& line) {
  std::fputs(line.toLocal8Bit().constData(), stdout);
  std::fputc('\n', stdout);
}

// 443 needs privileges; without them the app's first try there is refused at once and it moves
// on to 9443, so the panel is complete on 9443 alone. The demo's servers are 127.0.0.1 too, and
// the diagnostics screen's method test opens a connection to their port 443: only a panel there
// answers it.
std::unique_ptr<TestPanel> openPanel(QStringList& notes) {
  const QString withoutStandardPort =
      QStringLiteral("; Diagnostics > Test Connection (port 443) will fail");
  if (::geteuid() == 0) {
    try {
      return std::make_unique<TestPanel>(TestPanel::Certificate::Panel, Scheduler::main(),
                                         QList<quint16>{kAlternatePort, kStandardPort});
    } catch (const std::exception& error) {
      notes << QStringLiteral("not on 443: %1").arg(QString::fromLocal8Bit(error.what())) +
                   withoutStandardPort;
    }
  } else {
    notes << QStringLiteral("not on 443: binding it needs root") + withoutStandardPort;
  }
  return std::make_unique<TestPanel>(TestPanel::Certificate::Panel, Scheduler::main(),
                                     QList<quint16>{kAlternatePort});
}

}  // namespace

int runDemoPanel(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  if (!installStopSignals()) {
    std::perror("kivo_demo_panel: signal set-up");
    return 1;
  }
  QSocketNotifier stopSignal(signalPipe[0], QSocketNotifier::Read);
  QObject::connect(&stopSignal, &QSocketNotifier::activated, &app, [] {
    print(QStringLiteral("stopping"));
    QCoreApplication::quit();
  });

  std::unique_ptr<QSocketNotifier> stdinWatch;
  if (stdinIsPipe()) {
    stdinWatch = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(stdinWatch.get(), &QSocketNotifier::activated, &app, [&stdinWatch] {
      char buffer[256];
      const ssize_t size = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (size > 0) return;  // whatever is written is ignored; only the end counts
      stdinWatch->setEnabled(false);
      print(QStringLiteral("standard input closed, stopping"));
      QCoreApplication::quit();
    });
  }

  std::unique_ptr<TestPanel> panel;
  std::unique_ptr<DemoPanel> routes;
  std::unique_ptr<TestPanel> probes;
  QStringList notes;
  try {
    panel = openPanel(notes);
    routes = std::make_unique<DemoPanel>(*panel, Scheduler::main(), print);
    probes = std::make_unique<TestPanel>(TestPanel::Certificate::Probe, Scheduler::main(),
                                         QList<quint16>{kProbePort});
    DemoPanel::installProbeRoutes(*probes, print);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "kivo_demo_panel: %s\n", error.what());
    return 1;
  }

  print(QStringLiteral("Kivo demo panel for %1 and web.test (test CA: tests/support/certs)")
            .arg(QLatin1String(kPanelHost)));
  for (const QString& note : notes) print(note);
  print(QStringLiteral("invite code: %1").arg(QLatin1String(kInviteCode)));
  print(
      QStringLiteral("type it on the app's activation screen, then connect: both methods, "
                     "\"direct\" and \"xhttp\", connect and stay connected"));
  print(QStringLiteral("egress probes and the privacy check's geo-IP answered on 127.0.0.1 port %1")
            .arg(probes->port()));
  QString ports = QString::number(panel->port());
  if (panel->alternatePort() != 0) {
    ports += QStringLiteral(", ") + QString::number(panel->alternatePort());
  }
  print(QStringLiteral("listening on 127.0.0.1 port(s) %1").arg(ports));

  const int status = app.exec();
  probes.reset();
  panel.reset();  // its routes refer to `routes`
  routes.reset();
  return status;
}

}  // namespace kivo::demo

int main(int argc, char** argv) { return kivo::demo::runDemoPanel(argc, argv); }
