/*
 * Pure helpers behind recovery: the back-off delay from the attempt count, the network and
 * stopped-status checks, pruning of each server's exit-failure times, and the engine-boundary test
 * for a method switch.
 */
#include "app/state/reconnect_policy.h"

#include <algorithm>

namespace kivo::reconnect {

bool _isUsablePhysicalNetworkType(const QString& type) {
  return type == QLatin1String("wifi") || type == QLatin1String("cellular") ||
         type == QLatin1String("ethernet");
}

bool isSlowPhase(int attempts) { return attempts >= kQuickAttempts; }

qint64 autoReconnectDelayMs(int attempts, quint32 random) {
  if (isSlowPhase(attempts)) {
    // 2^32 is a multiple of 16, so every second of jitter is equally likely.
    const qint64 jitterSeconds = random % (kSlowJitterMaxSeconds + 1);
    return kSlowBaseDelayMs + jitterSeconds * 1000;
  }
  qint64 delay = kQuickBaseDelayMs;
  // Doubling stops once the cap is reached, so a large count cannot overflow: with 3 attempts the
  // delay goes 5000, 10000, 20000, 40000, and with 4 it reaches 80000, which min cuts back to
  // 60000.
  for (int n = 0; n < attempts && delay < kQuickMaxDelayMs; ++n) delay *= 2;
  return std::min(delay, kQuickMaxDelayMs);
}

void pruneExitFailures(QMap<QString, QList<qint64>>& failures, qint64 now) {
  for (auto it = failures.begin(); it != failures.end();) {
    // Only times strictly older than the window go, so a failure exactly 600000 ms old is kept.
    it->removeIf([now](qint64 at) { return now - at > kExitFailureWindowMs; });
    // erase returns the next entry, so the iterator only advances by hand when the server is kept.
    it = it->isEmpty() ? failures.erase(it) : std::next(it);
  }
}

bool isNativeStoppedStatus(const QString& hostStatus) {
  const QString status = hostStatus.trimmed();
  return status == QLatin1String("Stopped") || status == QLatin1String("Disconnected") ||
         status == QLatin1String("Invalid");
}

bool _isXhttpEngineBoundarySwitch(const QString& oldMethod, const QString& newMethod) {
  return oldMethod == QLatin1String("xhttp") || newMethod == QLatin1String("xhttp");
}

}  // namespace kivo::reconnect
