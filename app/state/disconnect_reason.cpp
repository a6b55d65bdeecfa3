/*
 * Turns free failure text into a DisconnectReason through an ordered list of keyword rules, then
 * maps that reason to the name and short code telemetry reports. `toSentryMessage` builds one line
 * from the reason's name and the raw texts. The phase and exception mappers are separate lookups:
 * one converts a connect phase name through a fixed table, the other rethrows a stored exception
 * to find its kind.
 */
#include "app/state/disconnect_reason.h"

#include <initializer_list>
#include <stdexcept>

#include "engine/errors.h"

namespace kivo {

namespace disconnect_reason {

namespace {

// Plain substring tests on the already lower-cased text, so a word inside a longer word also
// matches.
bool containsAny(const QString& text, std::initializer_list<const char*> words) {
  for (const char* word : words) {
    if (text.contains(QLatin1String(word))) return true;
  }
  return false;
}

// A text of only whitespace counts as blank too, so the message never shows an empty field.
QString emptyAsMarker(const QString& text) {
  return text.trimmed().isEmpty() ? QStringLiteral("(empty)") : text;
}

}  // namespace

// Rules are tried top to bottom and the first match wins, so reordering them changes results:
// "network timeout" is networkChange, not timeout.
DisconnectReason classify(const QString& text) {
  const QString t = text.toLower();
  if (containsAny(t, {"userinitiated", "user initiated", "user disconnected",
                      "authenticationcanceled", "authentication canceled"})) {
    return DisconnectReason::userInitiated;
  }
  if (containsAny(t, {"network", "interface"})) return DisconnectReason::networkChange;
  if (containsAny(t, {"internalerror", "internal error", "providerfailed", "provider failed",
                      "crash", "fatal"})) {
    return DisconnectReason::engineCrash;
  }
  // Placed before the general timeout rule so a failed connection reads as a timeout even when it
  // also mentions a provider or configuration word from a later rule.
  if (containsAny(t, {"connectionfailed", "system: connection failed"})) {
    return DisconnectReason::timeout;
  }
  // Ahead of the "timeout" rule below, so "idle timeout" is systemStopped rather than timeout.
  if (containsAny(t, {"stopped by system", "sleep", "superceded", "idletimeout", "idle timeout",
                      "appupdate", "app update", "providerdisabled", "provider disabled",
                      "configurationdisabled", "configuration disabled", "configurationfailed",
                      "configuration failed", "configurationremoved", "configuration removed",
                      "userlogout", "user logout", "userswitch", "user switch"})) {
    return DisconnectReason::systemStopped;
  }
  if (containsAny(t, {"timeout", "deadline"})) return DisconnectReason::timeout;
  if (containsAny(t, {"reality", "verification failed"})) return DisconnectReason::realityFailed;
  if (containsAny(t, {"frozen", "dpi", "blocked"})) return DisconnectReason::dpiDetected;
  if (containsAny(t, {"kill switch", "killswitch"})) return DisconnectReason::killSwitch;
  // Both words must occur together: "proxy is dead" gives proxyDied, while "proxy error" falls
  // through to unknown.
  if ((t.contains(QLatin1String("proxy")) && t.contains(QLatin1String("dead"))) ||
      (t.contains(QLatin1String("turn")) && t.contains(QLatin1String("dead")))) {
    return DisconnectReason::proxyDied;
  }
  return DisconnectReason::unknown;
}

QString name(DisconnectReason reason) {
  switch (reason) {
    case DisconnectReason::userInitiated:
      return QStringLiteral("userInitiated");
    case DisconnectReason::networkChange:
      return QStringLiteral("networkChange");
    case DisconnectReason::timeout:
      return QStringLiteral("timeout");
    case DisconnectReason::realityFailed:
      return QStringLiteral("realityFailed");
    case DisconnectReason::dpiDetected:
      return QStringLiteral("dpiDetected");
    case DisconnectReason::killSwitch:
      return QStringLiteral("killSwitch");
    case DisconnectReason::proxyDied:
      return QStringLiteral("proxyDied");
    case DisconnectReason::engineCrash:
      return QStringLiteral("engineCrash");
    case DisconnectReason::systemStopped:
      return QStringLiteral("systemStopped");
    case DisconnectReason::unknown:
      // Falls out to the shared return, which also covers any value outside the listed members.
      break;
  }
  return QStringLiteral("unknown");
}

// Unlike `name`, some codes differ from the member name ("user" for userInitiated, "system" for
// systemStopped).
QString code(DisconnectReason reason) {
  switch (reason) {
    case DisconnectReason::userInitiated:
      return QStringLiteral("user");
    case DisconnectReason::networkChange:
      return QStringLiteral("network");
    case DisconnectReason::timeout:
      return QStringLiteral("timeout");
    case DisconnectReason::realityFailed:
      return QStringLiteral("reality_failed");
    case DisconnectReason::dpiDetected:
      return QStringLiteral("dpi_detected");
    case DisconnectReason::killSwitch:
      return QStringLiteral("kill_switch");
    case DisconnectReason::proxyDied:
      return QStringLiteral("proxy_died");
    case DisconnectReason::engineCrash:
      return QStringLiteral("engine_crash");
    case DisconnectReason::systemStopped:
      return QStringLiteral("system");
    case DisconnectReason::unknown:
      break;
  }
  return QStringLiteral("unknown");
}

QString toSentryMessage(DisconnectReason reason, const QString& lastError,
                        const QString& statusText, const QString& method, const QString& network,
                        const QString& lifecycle) {
  // For example: "VPN connection interrupted: timeout ne_error=(empty) raw=Disconnected method=…
  // network=wifi lifecycle=…"; method, network and lifecycle are inserted as given, even when
  // blank.
  return QStringLiteral("VPN connection interrupted: ") + name(reason) +
         QStringLiteral(" ne_error=") + emptyAsMarker(lastError) + QStringLiteral(" raw=") +
         emptyAsMarker(statusText) + QStringLiteral(" method=") + method +
         QStringLiteral(" network=") + network + QStringLiteral(" lifecycle=") + lifecycle;
}

}  // namespace disconnect_reason

// Several fine-grained phases fold into one telemetry phase; a name must match exactly, case
// included.
QString remoteConnectPhase(const QString& phase) {
  if (phase == QLatin1String("pre_check") || phase == QLatin1String("detect_network") ||
      phase == QLatin1String("resolve_mode")) {
    return QStringLiteral("pre_check");
  }
  if (phase == QLatin1String("fetch_subscription")) return QStringLiteral("fetch_config");
  if (phase == QLatin1String("save_config")) return QStringLiteral("save_config");
  if (phase == QLatin1String("start_vpn") || phase == QLatin1String("start_xhttp") ||
      phase == QLatin1String("awaiting_handshake")) {
    return QStringLiteral("start_vpn");
  }
  if (phase == QLatin1String("verify_egress")) return QStringLiteral("verify_tunnel");
  return QStringLiteral("unknown");
}

QString connectErrorType(std::exception_ptr error) {
  // A null pointer is answered here because rethrowing it is undefined behaviour.
  if (!error) return QStringLiteral("unknown");
  try {
    // Catch clauses are tried in order, so a type that derives from a later one must stay listed
    // before it.
    std::rethrow_exception(error);
  } catch (const HandshakeException&) {
    return QStringLiteral("HandshakeException");
  } catch (const CertificateException&) {
    return QStringLiteral("CertificateException");
  } catch (const SocketException&) {
    return QStringLiteral("SocketException");
  } catch (const TimeoutException&) {
    return QStringLiteral("TimeoutException");
  } catch (const StateError&) {
    return QStringLiteral("StateError");
  } catch (const FormatException&) {
    return QStringLiteral("FormatException");
  } catch (const ArgumentError&) {
    return QStringLiteral("ArgumentError");
  } catch (const PlatformException&) {
    return QStringLiteral("PlatformException");
  } catch (const TextFailure&) {
    return QStringLiteral("PlatformException");
  } catch (const Error&) {
    // The library's other failures (HTTP, TLS, OS, missing plug-in, plain exceptions).
    return QStringLiteral("Exception");
  } catch (const std::exception&) {
    // Program errors: JSON type errors, preference type errors, logic errors.
    return QStringLiteral("Error");
  } catch (...) {
    return QStringLiteral("unknown");
  }
}

}  // namespace kivo
