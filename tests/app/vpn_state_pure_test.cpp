// The connection model's pure readers: disconnect-reason classification, the status event, the
// telemetry names of connect phases and failures, and the second-version subscription address.

#include <gtest/gtest.h>

#include <functional>

#include "app/state/disconnect_reason.h"
#include "app/state/status_parsing.h"
#include "engine/errors.h"

namespace kivo {
namespace {

// The rows pin both the order of the rules and what each rule matches. For example, "network
// timeout" meets the network rule before the timeout rule. "proxy restarted" and "connection timed
// out" reach no rule and give unknown, so containing "proxy" or "timed out" alone does not choose
// a reason. The empty text also falls through to unknown.
TEST(DisconnectReasonClassify, FirstMatchingRuleWins) {
  struct Case {
    const char* text;
    DisconnectReason reason;
  };
  const Case cases[] = {
      {"User initiated disconnect", DisconnectReason::userInitiated},
      {"NEVPNConnectionErrorAuthenticationCanceled", DisconnectReason::userInitiated},
      {"SocketException: Network is unreachable", DisconnectReason::networkChange},
      // "network" is tested before "timeout", so a network time-out is a network change.
      {"network timeout", DisconnectReason::networkChange},
      {"provider failed: internal error", DisconnectReason::engineCrash},
      {"sing-box FATAL[0000]", DisconnectReason::engineCrash},
      {"ConnectionFailed", DisconnectReason::timeout},
      {"Stopped by system: sleep", DisconnectReason::systemStopped},
      {"configuration removed", DisconnectReason::systemStopped},
      {"TimeoutException after 0:00:45.000000: startVPN timed out", DisconnectReason::timeout},
      {"context deadline exceeded", DisconnectReason::timeout},
      {"REALITY handshake: verification failed", DisconnectReason::realityFailed},
      {"connection frozen by DPI", DisconnectReason::dpiDetected},
      {"kill switch engaged", DisconnectReason::killSwitch},
      {"the proxy is dead", DisconnectReason::proxyDied},
      {"turn relay dead", DisconnectReason::proxyDied},
      {"proxy restarted", DisconnectReason::unknown},
      {"Exception: Failed to start VPN tunnel", DisconnectReason::unknown},
      {"connection timed out", DisconnectReason::unknown},
      {"", DisconnectReason::unknown},
  };
  // Streaming the input text after the check names the failing row, because every row shares one
  // assertion.
  for (const Case& c : cases) {
    EXPECT_EQ(disconnect_reason::classify(QString::fromUtf8(c.text)), c.reason) << c.text;
  }
}

// name returns the enum's own spelling, while code returns a shorter form that can differ from it,
// as "user" for userInitiated. The message places the reason's name first, then ne_error, raw,
// method, network and lifecycle in argument order. A whitespace-only ne_error such as " " is
// written as "(empty)".
TEST(DisconnectReasonClassify, NamesCodesAndMessage) {
  EXPECT_EQ(disconnect_reason::name(DisconnectReason::systemStopped), "systemStopped");
  EXPECT_EQ(disconnect_reason::code(DisconnectReason::systemStopped), "system");
  EXPECT_EQ(disconnect_reason::code(DisconnectReason::userInitiated), "user");
  EXPECT_EQ(disconnect_reason::code(DisconnectReason::realityFailed), "reality_failed");
  EXPECT_EQ(disconnect_reason::toSentryMessage(DisconnectReason::proxyDied, QStringLiteral(" "),
                                               QStringLiteral("Stopped"), QStringLiteral("xhttp"),
                                               QStringLiteral("wifi"), QStringLiteral("resumed")),
            "VPN connection interrupted: proxyDied ne_error=(empty) raw=Stopped method=xhttp "
            "network=wifi lifecycle=resumed");
}

// Each host phase maps onto a coarser telemetry phase, and a phase with no mapping, such as
// "prepare_xhttp", becomes "unknown".
TEST(ConnectPhases, TelemetryPhaseAndErrorType) {
  EXPECT_EQ(remoteConnectPhase(QStringLiteral("detect_network")), "pre_check");
  EXPECT_EQ(remoteConnectPhase(QStringLiteral("fetch_subscription")), "fetch_config");
  EXPECT_EQ(remoteConnectPhase(QStringLiteral("awaiting_handshake")), "start_vpn");
  EXPECT_EQ(remoteConnectPhase(QStringLiteral("verify_egress")), "verify_tunnel");
  EXPECT_EQ(remoteConnectPhase(QStringLiteral("prepare_xhttp")), "unknown");

  // connectErrorType is read from the exception's class, not its message. TextFailure is reported
  // as "PlatformException", HttpException as the generic "Exception", and a standard logic_error
  // as "Error".
  const auto typeOf = [](std::exception_ptr error) { return connectErrorType(error); };
  EXPECT_EQ(typeOf(std::make_exception_ptr(TextFailure(QStringLiteral("refused")))),
            "PlatformException");
  EXPECT_EQ(typeOf(std::make_exception_ptr(TimeoutException(45000, QStringLiteral("x")))),
            "TimeoutException");
  EXPECT_EQ(typeOf(std::make_exception_ptr(HandshakeException(QStringLiteral("x")))),
            "HandshakeException");
  EXPECT_EQ(typeOf(std::make_exception_ptr(StateError(QStringLiteral("x")))), "StateError");
  EXPECT_EQ(typeOf(std::make_exception_ptr(HttpException(QStringLiteral("x")))), "Exception");
  EXPECT_EQ(typeOf(std::make_exception_ptr(std::logic_error("x"))), "Error");
  // A thrown value that is no exception class at all, here an int, gives "unknown".
  EXPECT_EQ(typeOf(std::make_exception_ptr(42)), "unknown");
}

// Each row gives the host event, the parsed triple of status text, code and reasserting flag, and
// the display text. A row with no parse result expects nullopt and skips the display check.
TEST(StatusEventParse, Table) {
  struct Case {
    QVariantMap event;
    std::optional<ParsedStatusEvent> expected;
    const char* display;
  };
  // An invalid QVariant, written {}, means the key is left out of the event. This lets one helper
  // test both an absent statusCode and an absent isReasserting.
  const auto status = [](const char* text, QVariant code, QVariant reasserting = {}) {
    QVariantMap event{{QStringLiteral("status"), QString::fromUtf8(text)}};
    if (code.isValid()) event.insert(QStringLiteral("statusCode"), code);
    if (reasserting.isValid()) event.insert(QStringLiteral("isReasserting"), reasserting);
    return event;
  };
  // The code must be an integer in 0..3; otherwise the status text supplies it. For example,
  // "Started" with no code yields 2 and "Weird" yields 0. The string "2" is not an integer, so
  // "Weird" keeps 0. The flag must be a bool: "yes" leaves it false. 0x100000002 would read as 2
  // if cut to 32 bits, yet "Stopping" still gives 3. An event typed "status" may carry its text
  // under "message", while an empty status or an "error" event parses to nothing.
  const Case cases[] = {
      {status("Connected", 2), ParsedStatusEvent{QStringLiteral("Connected"), 2, false},
       "Connected"},
      {status("Started", {}), ParsedStatusEvent{QStringLiteral("Started"), 2, false}, "Connected"},
      // The reasserting flag wins over the host's code.
      {status("Reasserting", 2, true), ParsedStatusEvent{QStringLiteral("Reasserting"), 1, true},
       "Connecting"},
      {status("Started", 2, true), ParsedStatusEvent{QStringLiteral("Reasserting"), 1, true},
       "Connecting"},
      // The kill switch's blocking pause of a reasserting tunnel: the host says "Stopped" with
      // the flag set, and the tunnel is shown as connecting.
      {status("Stopped", 0, true), ParsedStatusEvent{QStringLiteral("Reasserting"), 1, true},
       "Connecting"},
      {status("Stopped", 0, false), ParsedStatusEvent{QStringLiteral("Stopped"), 0, false},
       "Disconnected"},
      {status("Stopping", 3), ParsedStatusEvent{QStringLiteral("Stopping"), 3, false},
       "Disconnecting"},
      {status("Weird", {}), ParsedStatusEvent{QStringLiteral("Weird"), 0, false}, "Weird"},
      {status("Weird", QStringLiteral("2")), ParsedStatusEvent{QStringLiteral("Weird"), 0, false},
       "Weird"},
      {status("Connected", 2, QStringLiteral("yes")),
       ParsedStatusEvent{QStringLiteral("Connected"), 2, false}, "Connected"},
      // A code outside 0..3 is no code: the text decides, as when the key is absent. A wide
      // integer must not wrap into the range either.
      {status("Connected", 7), ParsedStatusEvent{QStringLiteral("Connected"), 2, false},
       "Connected"},
      {status("Connecting", 4), ParsedStatusEvent{QStringLiteral("Connecting"), 1, false},
       "Connecting"},
      {status("Weird", -1), ParsedStatusEvent{QStringLiteral("Weird"), 0, false}, "Weird"},
      {status("Stopping", QVariant(qlonglong(0x100000002))),
       ParsedStatusEvent{QStringLiteral("Stopping"), 3, false}, "Disconnecting"},
      {status("Started", QVariant(qulonglong(0xffffffffffffffffULL))),
       ParsedStatusEvent{QStringLiteral("Started"), 2, false}, "Connected"},
      {QVariantMap{{QStringLiteral("type"), QStringLiteral("status")},
                   {QStringLiteral("message"), QStringLiteral("Stopping")}},
       ParsedStatusEvent{QStringLiteral("Stopping"), 3, false}, "Disconnecting"},
      {QVariantMap{{QStringLiteral("status"), QString()}}, std::nullopt, ""},
      {QVariantMap{{QStringLiteral("type"), QStringLiteral("error")},
                   {QStringLiteral("message"), QStringLiteral("boom")}},
       std::nullopt, ""},
  };
  for (const Case& c : cases) {
    const auto parsed = parseStatusEvent(c.event);
    EXPECT_EQ(parsed, c.expected) << QVariant(c.event).toString().toStdString();
    // displayStatusFor works from the status text alone. Started shows as Connected, Reasserting
    // as Connecting, Stopped as Disconnected and Stopping as Disconnecting, and an unrecognised
    // text such as "Weird" is shown unchanged.
    if (parsed) {
      EXPECT_EQ(displayStatusFor(parsed->status), QString::fromUtf8(c.display));
    }
  }
}

// A host event and the text a reader makes of it.
struct EventTextCase {
  // The row label is streamed on failure, because an event map is hard to read in test output.
  const char* name;
  QVariantMap event;
  const char* expected;
};

// speedText tries the formatted key, then the raw key, and falls back to "0 B/s". A raw number is
// written as its decimal text, so 2048 gives "2048". A null or list-valued formatted entry is
// skipped in favour of the raw one.
TEST(StatusEventParse, SpeedTexts) {
  const QString formatted = QStringLiteral("formattedUplinkSpeed");
  const QString raw = QStringLiteral("uplinkSpeed");
  const EventTextCase cases[] = {
      {"formatted first", {{formatted, QStringLiteral("1 KB/s")}, {raw, 1024}}, "1 KB/s"},
      {"raw as text", {{raw, 2048}}, "2048"},
      {"neither", {}, "0 B/s"},
      {"null formatted", {{formatted, QVariant()}, {raw, QStringLiteral("3 B/s")}}, "3 B/s"},
      // A value with no text form (a list or a map from the host) is no speed text.
      {"number list", {{formatted, QVariant::fromValue(QList<double>{1.5})}}, "0 B/s"},
      {"list then raw",
       {{formatted, QVariantList{QStringLiteral("x")}}, {raw, QStringLiteral("4 B/s")}},
       "4 B/s"},
      {"map", {{raw, QVariantMap{{QStringLiteral("a"), 1}}}}, "0 B/s"},
  };
  for (const EventTextCase& c : cases) {
    const QString text = speedText(c.event, formatted, raw);
    EXPECT_EQ(text, QString::fromUtf8(c.expected)) << c.name;
    // The fallback is a real string, never a null QString, so callers can use the result without
    // checking for null.
    EXPECT_FALSE(text.isNull()) << c.name;
  }
}

// Only a non-empty string counts as a network type. A number, a null string, an empty string or an
// absent key all become "unknown".
TEST(StatusEventParse, NetworkTypes) {
  const QString key = QStringLiteral("networkType");
  const EventTextCase cases[] = {
      {"text", {{key, QStringLiteral("wifi")}}, "wifi"},
      {"absent", {}, "unknown"},
      {"number", {{key, 1}}, "unknown"},
      // An empty text names no network: the model, the diagnostics and the telemetry records
      // would otherwise carry a type of nothing.
      {"empty text", {{key, QString()}}, "unknown"},
      {"empty string", {{key, QStringLiteral("")}}, "unknown"},
  };
  for (const EventTextCase& c : cases)
    EXPECT_EQ(networkTypeOf(c.event), QString::fromUtf8(c.expected)) << c.name;
}

// An "alert" key is preferred over "error". An event typed "error" yields its "message", while
// other types such as "info" give no alert even when they carry a message.
TEST(StatusEventParse, AlertsOfOtherEvents) {
  EXPECT_EQ(engineAlertOf({{QStringLiteral("alert"), QStringLiteral("a")},
                           {QStringLiteral("error"), QStringLiteral("e")}}),
            QStringLiteral("a"));
  EXPECT_EQ(engineAlertOf({{QStringLiteral("type"), QStringLiteral("error")},
                           {QStringLiteral("message"), QStringLiteral("boom")}}),
            QStringLiteral("boom"));
  EXPECT_EQ(engineAlertOf({{QStringLiteral("type"), QStringLiteral("info")},
                           {QStringLiteral("message"), QStringLiteral("boom")}}),
            std::nullopt);
  // latencyOf maps both 0 and 65535 to -1 and passes 65534 through unchanged. A non-integer value
  // such as 12.5 yields no latency at all.
  EXPECT_EQ(latencyOf(QVariant(0)), -1);
  EXPECT_EQ(latencyOf(QVariant(65535)), -1);
  EXPECT_EQ(latencyOf(QVariant(65534)), 65534);
  EXPECT_EQ(latencyOf(QVariant(12.5)), std::nullopt);
}

}  // namespace
}  // namespace kivo
