#pragma once
// Turning the loop of the bench's own process until what was posted has run.

#include <QCoreApplication>

namespace kivo::bench {

// Runs everything posted: layout requests, updates (paint) and deferred deletes.
inline void drainEvents() {
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
}

}  // namespace kivo::bench
