/*
 * Turns the host's protection-state map into a typed VpnProtectionSnapshot and tracks the guard
 * across successive snapshots. Each field is read with a strict type check, so a value of the
 * wrong type counts as absent rather than being converted. NativeProbeFailureEvidence counts
 * generation advances while the guard blocks with reason "vpn_unavailable", at most two and at
 * most one per window. NativeHealthWindow checks that a run of observations stayed forwarding,
 * healthy and on one generation for a bounded span.
 */
#include "app/services/vpn_protection.h"

#include <QStringList>
#include <cmath>
#include <limits>

#include "engine/channels/arguments.h"

namespace kivo {

namespace {

// The latest instant a date can hold: 100,000,000 days after the epoch, in milliseconds.
constexpr double kMaxEpochMs = 8'640'000'000'000'000.0;

// Built once from the shared field table, so the accepted phases cannot drift from the values
// protectionGateFieldValues lists.
const QStringList& failurePhases() {
  static const QStringList phases =
      protectionGateFieldValues().value(QStringLiteral("failure_phase"));
  return phases;
}

const QStringList& failureKinds() {
  static const QStringList kinds =
      protectionGateFieldValues().value(QStringLiteral("failure_kind"));
  return kinds;
}

// The channel codec delivers reals as Double; in-process callers may hand a Float.
bool isReal(const QVariant& value) {
  return value.typeId() == QMetaType::Double || value.typeId() == QMetaType::Float;
}

// Only a real Bool counts: an integer 1 or the text "true" reads as none.
std::optional<bool> boolean(const QVariantMap& map, const char* key) {
  const QVariant value = map.value(QLatin1String(key));
  if (value.typeId() != QMetaType::Bool) return std::nullopt;
  return value.toBool();
}

std::optional<QString> text(const QVariantMap& map, const char* key) {
  const QVariant value = map.value(QLatin1String(key));
  if (value.typeId() != QMetaType::QString) return std::nullopt;
  return value.toString();
}

// An absent or non-Bool value matches neither true nor false.
bool equals(const QVariantMap& map, const char* key, bool expected) {
  const auto value = boolean(map, key);
  return value && *value == expected;
}

// requiresAction wins over every other field. With enabled and enforced both true, a Boolean
// "blocked" is still needed; otherwise, as with enabled true and enforced false, the phase is
// unconfirmed.
VpnProtectionPhase phaseOf(const QVariantMap& map) {
  if (equals(map, "requiresAction", true)) return VpnProtectionPhase::requiresAction;
  if (equals(map, "enabled", false) && equals(map, "enforced", false)) {
    return VpnProtectionPhase::off;
  }
  if (equals(map, "enabled", true) && equals(map, "enforced", true)) {
    if (const auto blocked = boolean(map, "blocked")) {
      return *blocked ? VpnProtectionPhase::blocked : VpnProtectionPhase::forwarding;
    }
  }
  return VpnProtectionPhase::unconfirmed;
}

std::optional<qint64> generationOf(const QVariantMap& map) {
  const QVariant value = map.value(QStringLiteral("generation"));
  if (!isIntegerVariant(value)) return std::nullopt;
  // Unsigned values are checked before toLongLong, so 2^63 gives none instead of wrapping to a
  // negative.
  if (value.typeId() == QMetaType::ULongLong || value.typeId() == QMetaType::ULong) {
    // Too large for a signed count: not a generation the guard can have produced.
    const qulonglong raw = value.toULongLong();
    if (raw > qulonglong(std::numeric_limits<qint64>::max())) return std::nullopt;
    return qint64(raw);
  }
  const qint64 generation = value.toLongLong();
  if (generation < 0) return std::nullopt;
  return generation;
}

std::optional<QString> failurePhaseOf(const QVariantMap& map) {
  const auto phase = text(map, "failure_phase");
  // Unlike the kind, an unlisted phase text is dropped rather than mapped to a catch-all.
  if (!phase || phase->isEmpty() || !failurePhases().contains(*phase)) return std::nullopt;
  return phase;
}

std::optional<QString> failureKindOf(const QVariantMap& map) {
  const auto kind = text(map, "failure_kind");
  if (!kind || kind->isEmpty()) return std::nullopt;
  // Unlisted non-empty kinds fold into "other", so an unfamiliar kind still shows that a failure
  // happened.
  if (failureKinds().contains(*kind)) return kind;
  return QStringLiteral("other");
}

// Accepts integer or real milliseconds in the range (0, kMaxEpochMs]. Zero, negatives and NaN give
// none.
std::optional<qint64> unixMsOf(const QVariantMap& map) {
  const QVariant value = map.value(QStringLiteral("unhealthy_since_ms"));
  double ms = 0;
  if (isIntegerVariant(value)) {
    ms = value.typeId() == QMetaType::ULongLong || value.typeId() == QMetaType::ULong
             ? double(value.toULongLong())
             : double(value.toLongLong());
  } else if (isReal(value)) {
    ms = value.toDouble();
  } else {
    return std::nullopt;
  }
  // NaN fails both comparisons.
  if (!(ms > 0 && ms <= kMaxEpochMs)) return std::nullopt;
  // Integers are returned exactly rather than through the double, which loses precision above
  // 2^53.
  if (isIntegerVariant(value)) return value.toLongLong();
  // A real such as 1700000000000.9 is truncated to 1700000000000.
  return qint64(std::trunc(ms));
}

}  // namespace

const QMap<QString, QStringList>& protectionGateFieldValues() {
  static const QMap<QString, QStringList> values = {
      {QStringLiteral("closed_reason"),
       {QStringLiteral("vpn_unavailable"), QStringLiteral("health_expired"),
        QStringLiteral("verifying"), QStringLiteral("outbound_changed"),
        QStringLiteral("monitor_stopped"), QStringLiteral("engine_stopped"),
        QStringLiteral("paused"), QStringLiteral("held"), QStringLiteral("unknown")}},
      {QStringLiteral("failure_phase"),
       {QStringLiteral("relay"), QStringLiteral("upstream"), QStringLiteral("response")}},
      {QStringLiteral("failure_kind"),
       {QStringLiteral("timeout"), QStringLiteral("eof"), QStringLiteral("reset"),
        QStringLiteral("other")}},
  };
  return values;
}

QString protectionPhaseName(VpnProtectionPhase phase) {
  switch (phase) {
    case VpnProtectionPhase::unconfirmed:
      return QStringLiteral("unconfirmed");
    case VpnProtectionPhase::off:
      return QStringLiteral("off");
    case VpnProtectionPhase::blocked:
      return QStringLiteral("blocked");
    case VpnProtectionPhase::forwarding:
      return QStringLiteral("forwarding");
    case VpnProtectionPhase::requiresAction:
      return QStringLiteral("requiresAction");
  }
  // Reached only for a value outside the enumerators.
  return QStringLiteral("unconfirmed");
}

VpnProtectionSnapshot VpnProtectionSnapshot::fromMap(const std::optional<QVariantMap>& map) {
  VpnProtectionSnapshot snapshot;
  // A missing map yields the default snapshot.
  if (!map) return snapshot;
  snapshot.phase = phaseOf(*map);
  snapshot.message = text(*map, "message").value_or(QString());
  snapshot.requested = boolean(*map, "requested");
  snapshot.reason = text(*map, "reason");
  snapshot.generation = generationOf(*map);
  snapshot.paused = boolean(*map, "paused");
  snapshot._bypassBlocked = boolean(*map, "bypass_blocked");
  snapshot.failurePhase = failurePhaseOf(*map);
  snapshot.failureKind = failureKindOf(*map);
  // A plain bool, true only for a Boolean true.
  snapshot.relayReachable = equals(*map, "relay_reachable", true);
  snapshot.unhealthySince = unixMsOf(*map);
  return snapshot;
}

bool VpnProtectionSnapshot::bypassBlocked() const {
  // An absent "bypass_blocked" counts as blocked.
  return phase == VpnProtectionPhase::blocked && _bypassBlocked.value_or(true);
}

bool VpnProtectionSnapshot::vpnRouteDown() const {
  // An absent "paused" counts as not paused here, unlike observe, which needs an explicit false.
  return phase == VpnProtectionPhase::blocked && bypassBlocked() && paused != true;
}

NativeProbeFailureEvidence::NativeProbeFailureEvidence(std::function<qint64()> clock,
                                                       qint64 windowMs)
    : clock_(std::move(clock)), windowMs_(windowMs) {}

void NativeProbeFailureEvidence::observe(const VpnProtectionSnapshot& snapshot) {
  // Only a guard that blocks because the tunnel is unavailable, and is not merely held in its
  // pause, is failing its own probes.
  const bool live = snapshot.phase == VpnProtectionPhase::blocked && snapshot.paused == false &&
                    snapshot.reason == QStringLiteral("vpn_unavailable");
  const std::optional<qint64> previous = lastGeneration_;
  lastGeneration_ = snapshot.generation;
  // Any non-live snapshot, missing generation or generation going backwards clears the count;
  // lastGeneration_ is still updated so the next snapshot compares against this one.
  if (!live || !previous || !snapshot.generation || *snapshot.generation < *previous) {
    count_ = 0;
    lastCountedAt_.reset();
    return;
  }
  if (*snapshot.generation == *previous) return;
  if (count_ >= 2) return;
  const qint64 now = clock_();
  // With a 10,000 ms window, generations 5, 6, 7, 8 seen at 0, 0, 3000 and 12000 ms: 6 counts, 7
  // is skipped as too soon, and 8 reaches the cap of 2.
  if (lastCountedAt_ && now - *lastCountedAt_ < windowMs_) return;
  ++count_;
  lastCountedAt_ = now;
}

void NativeProbeFailureEvidence::reset() {
  lastGeneration_.reset();
  count_ = 0;
  lastCountedAt_.reset();
}

void NativeHealthWindow::observe(const VpnProtectionSnapshot& snapshot, qint64 atMs) {
  bool healthy = snapshot.phase == VpnProtectionPhase::forwarding &&
                 snapshot.reason == QStringLiteral("healthy") && snapshot.paused == false &&
                 snapshot.generation.has_value();
  if (!observed_) {
    // The first generation is the one the whole span must keep, even when this first
    // observation already fails.
    observed_ = true;
    generation_ = snapshot.generation;
  } else if (snapshot.generation != generation_) {
    healthy = false;
  }
  // Once cleared, nothing in this file sets valid_ again, so a single bad observation spoils the
  // whole span.
  if (!healthy) valid_ = false;
  lastSeenAt_ = atMs;
}

bool NativeHealthWindow::provesHealthySince(qint64 startMs) const {
  if (!valid_ || !lastSeenAt_) return false;
  const qint64 span = *lastSeenAt_ - startMs;
  // For example, startMs 1000 and a last observation at 14000 give a span of 13,000 ms, which
  // falls inside the 12 to 120 s bounds and proves health.
  return span >= 12'000 && span <= 120'000;
}

}  // namespace kivo
