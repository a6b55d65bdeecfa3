#pragma once
// The deployment this build was made for: host names, pinned address, default subscription
// address, egress-probe addresses and the panel's extra CA. The values are chosen at build time
// (-DKIVO_DEPLOYMENT=<file>, default deployment/default.json) and compiled in.

#include <QByteArray>
#include <QStringList>

#include "app/services/deployment_values.h"

namespace kivo {

// Resource path of the panel's extra CA (present only when the deployment names one).
inline constexpr char kDeploymentCaAsset[] = ":/assets/kivovpn_ca.crt";

// The egress-probe addresses: [0] the egress proof's and the periodic probe's, [1] the stall
// check's confirmation probe. Always two or more (the build refuses a deployment with fewer).
QStringList deploymentEgressProbeUrls();

// PEM bytes of the panel's extra certificate authority, or empty bytes when the deployment ships
// none. Throws Exception when the deployment names a CA but its asset cannot be read.
QByteArray loadDeploymentCaPem();

// The CA the egress probes trust besides the system's roots: the deployment's extra CA when the
// deployment says its probes may trust it, else empty bytes (system roots only). Throws like
// loadDeploymentCaPem.
QByteArray loadEgressProbeCaPem();

// The CA the privacy check's services are trusted through besides the system's roots, on the
// same terms as loadEgressProbeCaPem.
QByteArray loadPrivacyCheckCaPem();

}  // namespace kivo
