// A Qt Widgets window in a program of its own, linked to Qt Widgets alone: the bench's reference
// for what an empty window costs without the application's libraries loaded beside it. It speaks
// the bench children's protocol: "shown" once the window is on screen, then (unless it was asked
// to stop there with --start) "rss <KiB>" after 1.5 s idle.

#include <QApplication>
#include <QElapsedTimer>
#include <QWidget>
#include <cstdio>
#include <cstring>

#include "bench/bench_process.h"

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const bool startOnly = argc > 1 && std::strcmp(argv[1], "--start") == 0;
  QWidget window;
  window.resize(440, 760);
  window.show();
  kivo::bench::drainEvents();
  std::printf("shown\n");
  std::fflush(stdout);
  if (startOnly) return 0;
  QElapsedTimer idle;
  idle.start();
  while (idle.elapsed() < 1500) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  std::printf("rss %ld\n", kivo::bench::residentKiB());
  std::fflush(stdout);
  return 0;
}
