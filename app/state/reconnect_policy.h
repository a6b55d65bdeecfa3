#pragma once
// The numbers and decisions behind the connection model's recovery: the auto-reconnect back-off
// (quick attempts, then slow recovery with jitter), which networks are worth reconnecting on,
// the exit-failure history and the engine-boundary rules of a method switch. Pure functions.

#include <QList>
#include <QMap>
#include <QString>
#include <QtGlobal>

namespace kivo::reconnect {

// Quick attempts before the slow recovery takes over.
inline constexpr int kQuickAttempts = 6;
inline constexpr qint64 kQuickBaseDelayMs = 5'000;
inline constexpr qint64 kQuickMaxDelayMs = 60'000;
inline constexpr qint64 kSlowBaseDelayMs = 60'000;
// The slow delay adds a whole number of seconds from 0 to this.
inline constexpr int kSlowJitterMaxSeconds = 15;
// A connection that holds this long resets the attempt counter.
inline constexpr qint64 kStableConnectionMs = 20'000;

// Exit failures on one server within the window; the threshold-th one is reported.
inline constexpr qint64 kExitFailureWindowMs = 600'000;
inline constexpr int kExitFailureThreshold = 3;
// Failures this soon after a network change say nothing about the exit.
inline constexpr qint64 kNetworkChangeGraceMs = 30'000;

// A method switch: the whole restart, the wait for the old engine to stop, its polling and the
// settle time before the other engine starts.
inline constexpr qint64 kMethodRestartLimitMs = 120'000;
inline constexpr qint64 kNativeStopWaitMs = 5'000;
inline constexpr qint64 kNativeStopPollMs = 200;
inline constexpr qint64 kNativeStatusReadLimitMs = 1'000;
inline constexpr qint64 kEngineBoundarySettleMs = 750;

// "wifi", "cellular" and "ethernet"; anything else ("other", "unknown") has no way out.
bool _isUsablePhysicalNetworkType(const QString& type);

// Whether the quick attempts are used up.
bool isSlowPhase(int attempts);

// The delay before the next attempt, given the attempts made so far: 5 s doubling per attempt up
// to 60 s in the quick phase, then 60 s plus `random` mod 16 whole seconds.
qint64 autoReconnectDelayMs(int attempts, quint32 random);

// Drops the failure times more than ten minutes before `now`, then the servers left with none.
void pruneExitFailures(QMap<QString, QList<qint64>>& failures, qint64 now);

// A host status text (trimmed) that says the engine is down.
bool isNativeStoppedStatus(const QString& hostStatus);

// Whether a switch between the two methods changes engines (every switch touching "xhttp").
bool _isXhttpEngineBoundarySwitch(const QString& oldMethod, const QString& newMethod);

}  // namespace kivo::reconnect
