// A Qt Widgets window in a program of its own, linked to Qt Widgets alone: the bench's reference
// for what an empty window costs without the application's libraries loaded beside it. It speaks
// the bench children's protocol: "shown" once the window is on screen, then (unless it was asked
// to stop there with --start) "rss <KiB>" after 1.5 s idle.

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QWidget>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const bool startOnly = argc > 1 && std::strcmp(argv[1], "--start") == 0;
  QWidget window;
  window.resize(440, 760);
  window.show();
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
  std::printf("shown\n");
  std::fflush(stdout);
  if (startOnly) return 0;
  QElapsedTimer idle;
  idle.start();
  while (idle.elapsed() < 1500) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  QFile status(QStringLiteral("/proc/self/status"));
  long rss = 0;
  if (status.open(QIODevice::ReadOnly)) {
    for (const QByteArray& line : status.readAll().split('\n')) {
      if (line.startsWith("VmRSS:")) rss = line.mid(6).trimmed().split(' ').value(0).toLong();
    }
  }
  std::printf("rss %ld\n", rss);
  std::fflush(stdout);
  return 0;
}
