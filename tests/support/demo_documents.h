#pragma once
// The fixed account of the local demo panel: its invite code, its subscription token and
// addresses, and the two subscription documents it serves (first version for "direct", second
// version for "xhttp"). Shared by the demo panel program and the tests that check the documents.

#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <nlohmann/json.hpp>

namespace kivo::demo {

// Eight upper-case hexadecimal characters, the form the activation screen suggests.
inline constexpr char kInviteCode[] = "DE40C0DE";
inline constexpr char kMemberName[] = "Demo Member";
inline constexpr char kSubscriptionToken[] = "demo7f3a9c2e51b8";
inline constexpr char kPanelHost[] = "panel.test";
// Where the demo panel program answers the egress probes (127.0.0.1, the probe certificate);
// deployment/demo.json points its probe addresses here.
inline constexpr quint16 kProbePort = 9553;

// The privacy check's geo-IP service of the demo deployment: the probe endpoints answer it too
// ("127.0.0.1:<port>"), with an exit in the Netherlands and its time zone. The demo has no
// DNS-leak test service: its probe lookups would leave the machine.
QString geoIpHost(quint16 port = kProbePort);
inline constexpr char kExitAddress[] = "127.0.0.1";
inline constexpr char kExitCountry[] = "NL";
inline constexpr char kExitTimeZone[] = "Europe/Amsterdam";

// "https://panel.test/subs/<token>/config.json": what the activation answer hands out.
QString subscriptionUrl();
// The second-version address the app derives from it: "/subs/v2/<token>/config.json".
QString xhttpSubscriptionUrl();

// The demo deployment's two egress-probe addresses on `port`: "https://127.0.0.1:<port>/" and the
// confirmation probe's "https://127.0.0.1:<port>/resolve?name=example.com&type=A".
QStringList probeUrls(quint16 port = kProbePort);

// The documents, read from tests/support/demo_panel/. Throw std::runtime_error when a file is
// missing or is not a JSON object.
nlohmann::ordered_json subscriptionDocument();
nlohmann::ordered_json xhttpSubscriptionDocument();

}  // namespace kivo::demo
