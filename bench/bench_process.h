#pragma once
// What every bench process needs from its own process, kept free of the application's libraries
// so that the reference window's program (empty_window.cpp) can use it linked to Qt alone.

#include <QCoreApplication>
#include <QFile>

namespace kivo::bench {

// Runs everything posted: layout requests, updates (paint) and deferred deletes.
inline void drainEvents() {
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
}

// This process's resident memory in KiB (VmRSS), 0 when it cannot be read.
inline long residentKiB() {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
  }
  return 0;
}

}  // namespace kivo::bench
