#pragma once
// The library's view of the host's kill switch: an immutable snapshot of the host's protection
// dictionary with a derived phase, and two small evidence types that only read snapshots.

#include <QDateTime>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <functional>
#include <optional>

namespace kivo {

enum class VpnProtectionPhase { unconfirmed, off, blocked, forwarding, requiresAction };

// "unconfirmed", "off", "blocked", "forwarding", "requiresAction": the phase as telemetry names it.
QString protectionPhaseName(VpnProtectionPhase phase);

// The values a protection-gate episode may report, keyed "closed_reason", "failure_phase" and
// "failure_kind". The snapshot parser and the gate keep to them, and the telemetry anonymiser
// uses the same table as its allow-list for these fields.
const QMap<QString, QStringList>& protectionGateFieldValues();

struct VpnProtectionSnapshot {
  VpnProtectionPhase phase = VpnProtectionPhase::unconfirmed;
  QString message;
  std::optional<bool> requested;
  std::optional<QString> reason;
  std::optional<qint64> generation;
  std::optional<bool> paused;
  std::optional<bool> _bypassBlocked;
  std::optional<QString> failurePhase;
  std::optional<QString> failureKind;
  bool relayReachable = false;
  std::optional<qint64> unhealthySince;  // ms since the epoch

  // No map gives the default (unconfirmed) snapshot.
  static VpnProtectionSnapshot fromMap(const std::optional<QVariantMap>& map);

  // The guard blocks and the raw "bypass_blocked" is true or absent.
  bool bypassBlocked() const;
  // The guard blocks the tunnel's route while the direct routes keep working.
  bool vpnRouteDown() const;

  bool operator==(const VpnProtectionSnapshot&) const = default;
};

// Counts the guard's own failed probes during one session (at most 2, at most one per window).
class NativeProbeFailureEvidence {
 public:
  // `clock` answers "now" in ms since the epoch.
  explicit NativeProbeFailureEvidence(std::function<qint64()> clock, qint64 windowMs = 6000);
  void observe(const VpnProtectionSnapshot& snapshot);
  void reset();
  int count() const { return count_; }

 private:
  std::function<qint64()> clock_;
  qint64 windowMs_;
  std::optional<qint64> lastGeneration_;
  int count_ = 0;
  std::optional<qint64> lastCountedAt_;
};

// Proves that the guard forwarded healthily with one generation over a span.
class NativeHealthWindow {
 public:
  void observe(const VpnProtectionSnapshot& snapshot, qint64 atMs);
  bool provesHealthySince(qint64 startMs) const;
  void invalidate() { valid_ = false; }
  bool isValid() const { return valid_; }

 private:
  std::optional<qint64> generation_;
  std::optional<qint64> lastSeenAt_;
  bool valid_ = true;
  bool observed_ = false;
};

}  // namespace kivo
