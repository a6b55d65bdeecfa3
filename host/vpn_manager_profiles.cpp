// The host's VPN profiles: which are its own, one per provider, stale ones removed at launch, the
// current profile, the provider of an engine mode and the protocol a start writes.

#include <QPointer>
#include <QSet>

#include "host/tunnel_protection.h"
#include "host/vpn_manager.h"
#include "platform/defaults/user_defaults.h"

namespace kivo {

namespace {

bool isActive(VpnStatus status) {
  return status == VpnStatus::Connecting || status == VpnStatus::Connected ||
         status == VpnStatus::Reasserting || status == VpnStatus::Disconnecting;
}

bool isUpOrComingUp(VpnStatus status) {
  return status == VpnStatus::Connecting || status == VpnStatus::Connected ||
         status == VpnStatus::Reasserting;
}

bool isActive(const VPNManager::Profile& profile) {
  return isActive(profile->connection()->status());
}

QString describe(const VPNManager::Profile& profile) {
  const QString& description = profile->localizedDescription();
  return description.isEmpty() ? QStringLiteral("?") : description;
}

}  // namespace

QString VPNManager::providerOf(const Profile& profile) {
  const TunnelProviderProtocol* protocol = profile ? profile->tunnelProviderProtocol() : nullptr;
  return protocol ? protocol->providerBundleIdentifier : QString();
}

bool VPNManager::sharedFlag(const QString& key) const {
  return sharedDefaults_ && sharedDefaults_->boolean(key);
}

void VPNManager::setSharedFlag(const QString& key, bool value) {
  if (!sharedDefaults_) return;
  // The App stores its flags as the texts "true" and "false". One that already reads as `value`
  // stays as it is instead of the whole settings file being rewritten to change its form.
  if (sharedDefaults_->contains(key) && sharedDefaults_->boolean(key) == value) return;
  sharedDefaults_->set(key, value);
}

TunnelProtection& VPNManager::tunnelProtection() {
  if (!tunnelProtection_) {
    QPointer<VPNManager> self(this);
    tunnelProtection_ = std::make_unique<TunnelProtection>(
        sharedDefaults_,
        [self](const QString& line) {
          if (self) self->log(line);
        },
        scheduler_);
    // A kill-switch change writes the user's off on behalf of its own request.
    tunnelProtection_->setManualStopWriter([self, defaults = sharedDefaults_](bool value) {
      if (self) return self->setSharedFlag(kManualStopKey, value, self->tunnel_.protectionMoment());
      if (defaults) defaults->set(kManualStopKey, value);
    });
  }
  return *tunnelProtection_;
}

QString VPNManager::providerBundleIdentifier(const QString& mode) const {
  return mode == QLatin1String("xhttp") ? xhttpProviderBundleIdentifier
                                        : libboxProviderBundleIdentifier;
}

bool VPNManager::isOwnProfile(const Profile& profile) const {
  const QString provider = providerOf(profile);
  return !provider.isEmpty() &&
         (provider == libboxProviderBundleIdentifier || provider == xhttpProviderBundleIdentifier);
}

void VPNManager::loadVPNManager() {
  log(QStringLiteral("[VPNManager] Loading VPN managers..."));
  QPointer<VPNManager> self(this);
  vpnSystem_.loadAll([self](Profiles profiles, std::optional<PlatformError> error) {
    if (!self) return;
    if (error) {
      self->log(QStringLiteral("[VPNManager] Failed to load VPN managers: ") + error->description);
      return;
    }
    self->log(QStringLiteral("[VPNManager] Found %1 existing VPN managers").arg(profiles.size()));
    self->deduplicateManagedTunnels(profiles);
    for (const Profile& profile : profiles) {
      if (!profile->tunnelProviderProtocol() || self->isOwnProfile(profile)) continue;
      const VpnStatus status = profile->connection()->status();
      if (status == VpnStatus::Connected || status == VpnStatus::Connecting) continue;
      const QString provider = providerOf(profile);
      self->log(QStringLiteral("[VPNManager] Removing stale VPN config: ") + describe(profile) +
                QStringLiteral(" (provider: ") +
                (provider.isEmpty() ? QStringLiteral("nil") : provider) + QLatin1Char(')'));
      profile->remove([self](std::optional<PlatformError> error) {
        if (self && error) {
          self->log(QStringLiteral("[VPNManager] Failed to remove stale config: ") +
                    error->description);
        }
      });
    }
    self->tunnel_.setReported(self->resolveAnyManagedTunnel(profiles));
    self->observeVPNStatus(/*sendInitialSnapshot=*/true);
  });
}

VPNManager::Profiles VPNManager::deduplicateManagedTunnels(const Profiles& profiles) {
  QHash<QString, Profile> kept;  // by provider
  QSet<TunnelProviderManager*> removed;
  QPointer<VPNManager> self(this);
  const auto lose = [&](const Profile& profile, const QString& provider) {
    // A duplicate that is up is left alone; only idle ones are removed.
    if (isActive(profile)) return;
    removed.insert(profile.get());
    log(QStringLiteral("[VPNManager] Removing duplicate VPN config: ") + describe(profile) +
        QStringLiteral(" (provider: ") + provider + QLatin1Char(')'));
    profile->remove([self](std::optional<PlatformError> error) {
      if (self && error) {
        self->log(QStringLiteral("[VPNManager] Failed to remove duplicate config: ") +
                  error->description);
      }
    });
  };
  for (const Profile& profile : profiles) {
    if (!isOwnProfile(profile)) continue;
    const QString provider = providerOf(profile);
    const auto it = kept.find(provider);
    if (it == kept.end()) {
      kept.insert(provider, profile);
    } else if (isActive(*it) || !isActive(profile)) {
      lose(profile, provider);
    } else {
      lose(*it, provider);
      *it = profile;
    }
  }
  Profiles staying;
  for (const Profile& profile : profiles) {
    if (!removed.contains(profile.get())) staying.append(profile);
  }
  return staying;
}

VPNManager::Profile VPNManager::resolveAnyManagedTunnel(const Profiles& profiles) const {
  // A tunnel on its way down is the past: while an engine change runs, the superseded engine
  // disconnects while the new one comes up, and the one coming up is the one that matters.
  for (const Profile& profile : profiles) {
    if (isOwnProfile(profile) && isUpOrComingUp(profile->connection()->status())) return profile;
  }
  return settledManagedTunnel(profiles);
}

VPNManager::Profile VPNManager::settledManagedTunnel(const Profiles& profiles) const {
  Profile firstOwn;
  Profile firstOfResolvedMode;
  Profile firstDisconnecting;
  Profile current;
  const QString resolvedMode =
      sharedDefaults_ ? sharedDefaults_->string(QStringLiteral("resolved_mode")).value_or(QString())
                      : QString();
  const QString preferred = providerBundleIdentifier(resolvedMode);
  for (const Profile& profile : profiles) {
    if (!isOwnProfile(profile)) continue;
    if (tunnel_.reportsOn(profile) && !profile->profileIdentifier().isEmpty()) current = profile;
    if (!firstDisconnecting && isActive(profile)) firstDisconnecting = profile;
    if (!firstOwn) firstOwn = profile;
    if (!firstOfResolvedMode && providerOf(profile) == preferred) firstOfResolvedMode = profile;
  }
  // With nothing up, the profile the host reports on is the one its last start, stop or restore
  // settled on (under the kill switch, the one whose rule brings a tunnel up); the engine last
  // resolved may be another, or forgotten by a clear.
  if (current) return current;
  if (firstDisconnecting) return firstDisconnecting;
  return firstOfResolvedMode ? firstOfResolvedMode : firstOwn;
}

VPNManager::Profiles VPNManager::otherOwnProfiles(const Profiles& profiles,
                                                  const Profile& profile) const {
  Profiles others;
  for (const Profile& other : profiles) {
    if (isOwnProfile(other) && other->profileIdentifier() != profile->profileIdentifier()) {
      others.append(other);
    }
  }
  return others;
}

VPNManager::Profile VPNManager::resolveManagedTunnel(
    const Profiles& profiles, const QString& providerBundleIdentifier) const {
  for (const Profile& profile : profiles) {
    if (profile->tunnelProviderProtocol() && providerOf(profile) == providerBundleIdentifier) {
      return profile;
    }
  }
  return nullptr;
}

QString VPNManager::currentTunnelMode() const {
  if (tunnel_.reported()) {
    if (const TunnelProviderProtocol* protocol = tunnel_.reported()->tunnelProviderProtocol()) {
      const QVariant mode = protocol->providerConfiguration.value(QStringLiteral("mode"));
      if (mode.typeId() == QMetaType::QString) return mode.toString();
    }
  }
  if (sharedDefaults_) {
    if (auto mode = sharedDefaults_->string(QStringLiteral("resolved_mode"))) return *mode;
  }
  return QStringLiteral("singbox");
}

TunnelProviderProtocol VPNManager::configuredProtocol(
    bool killSwitch, const QString& mode, std::optional<TunnelProviderProtocol> existing) {
  const bool protection = killSwitch || protectionRequested();
  TunnelProviderProtocol protocol = existing.value_or(TunnelProviderProtocol{});
  protocol.providerBundleIdentifier = providerBundleIdentifier(mode);
  protocol.serverAddress = tunnelDescription;

  const bool xhttp = mode == QLatin1String("xhttp");
  const auto sharedText = [this](const char* key) {
    return sharedDefaults_ ? sharedDefaults_->string(QLatin1String(key)).value_or(QString())
                           : QString();
  };
  // Built anew on every start: nothing of an earlier configuration is kept.
  QVariantMap configuration{{QStringLiteral("mode"), mode}};
  const QString configJson = sharedText(xhttp ? "xray_config" : "singbox_config");
  if (!configJson.isEmpty() && configJson != QLatin1String("{}")) {
    configuration.insert(QStringLiteral("configJson"), configJson);
  }
  if (xhttp) {
    const QString tag = sharedText("xray_selected_outbound_tag");
    if (!tag.isEmpty()) configuration.insert(QStringLiteral("xraySelectedOutboundTag"), tag);
  }
  configuration.insert(QStringLiteral("protectionEnabled"), protection);
  configuration.insert(QStringLiteral("protectionPaused"), tunnelProtection().paused());
  protocol.providerConfiguration = configuration;

  protocol.includeAllNetworks = protection;
  protocol.excludeLocalNetworks = true;
  // The stand-in system has every exclusion that the newest platform offers.
  protocol.excludeAPNs = true;
  protocol.excludeCellularServices = true;
  protocol.excludeDeviceCommunication = true;
  return protocol;
}

}  // namespace kivo
