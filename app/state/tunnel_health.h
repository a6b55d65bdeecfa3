#pragma once
// Pure helpers of the tunnel health signals and the stall check: reading speed values of the
// host's traffic events, recognising failed stream opens in the engine log, the evidence text of
// each stall trigger and the growing cooldown of repairs while the guard blocks.

#include <QString>
#include <QVariant>
#include <optional>

namespace kivo::tunnel_health {

// Bytes per second from a number or a text such as "1.5 KB/s", "0 B/s" or "12,5 MiB" (binary
// units); none for none, empty text or anything that does not read as a speed.
std::optional<qint64> _parseSpeedBytesPerSecond(const QVariant& value);

// An engine log line that reports a stream that could not be opened through the tunnel.
bool _isStreamOpenFailure(const QString& text);

// The text that explains why a trigger suspects a stall.
QString _stallTriggerEvidence(const QString& trigger, qint64 suspectedMs);

// The wait before the next repair while the guard blocks: 90 s for a new episode, else 90 s
// times 1, 1, 2, 4, 8, 10 by the number of repairs already made in it (at most 900 s).
qint64 blockedRepairCooldownMs(bool sameEpisode, int streak);

}  // namespace kivo::tunnel_health
