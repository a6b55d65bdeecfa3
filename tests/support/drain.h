#pragma once
// Fixture teardown on virtual time.

#include <algorithm>
#include <optional>

#include "engine/async/scheduler.h"

namespace kivo {

// Before a fixture's scheduler goes away: runs posted work and lets every pending timer fire, so
// that coroutines still waiting on the scheduler resume (after a dispose they give up) and free
// their frames instead of staying suspended forever, which a leak checker reports as lost.
// Timers that keep repeating bound the drain to `rounds` steps of at most an hour each.
inline void drainPendingWork(ManualScheduler& scheduler, int rounds = 200) {
  scheduler.runUntilIdle();
  for (int i = 0; i < rounds; ++i) {
    const std::optional<qint64> delay = scheduler.nextTimerDelay();
    if (!delay) return;
    scheduler.advance(std::min<qint64>(*delay, 3600 * 1000));
  }
}

}  // namespace kivo
