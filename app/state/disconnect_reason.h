#pragma once
// Why a tunnel went down or a connect failed, read from the failure's text, with the names and
// short codes that telemetry reports; and the telemetry names of a connect's phases and failures.

#include <QString>
#include <exception>

namespace kivo {

enum class DisconnectReason {
  userInitiated,
  networkChange,
  timeout,
  realityFailed,
  dpiDetected,
  killSwitch,
  proxyDied,
  engineCrash,
  systemStopped,
  unknown,
};

namespace disconnect_reason {

// The first rule whose words occur in the lower-cased text; `unknown` when none does.
DisconnectReason classify(const QString& text);
// The member name ("userInitiated"), reported as "disconnect_reason".
QString name(DisconnectReason reason);
// The short code ("user", "network", …), reported as "reason".
QString code(DisconnectReason reason);
// The message of "connection_interrupted_unexpected". Texts that are blank read "(empty)".
QString toSentryMessage(DisconnectReason reason, const QString& lastError,
                        const QString& statusText, const QString& method, const QString& network,
                        const QString& lifecycle);

}  // namespace disconnect_reason

// The telemetry phase of a connect phase ("detect_network" → "pre_check", …); "unknown" for any
// phase outside the table.
QString remoteConnectPhase(const QString& phase);

// The kind of a failure as "connect_failed" reports it in "error_type": "HandshakeException",
// "CertificateException", "SocketException", "TimeoutException", "StateError",
// "FormatException", "ArgumentError", "PlatformException" (also a failure that is only a text,
// which is how the host refuses a tunnel start), "Exception", "Error", else "unknown".
QString connectErrorType(std::exception_ptr error);

}  // namespace kivo
