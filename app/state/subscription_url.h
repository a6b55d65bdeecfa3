#pragma once
// The subscription address: which addresses are acceptable, how one appears in a log line, and
// the second-version address that the "xhttp" method fetches.

#include <QString>

namespace kivo {

// The deployment's built-in subscription address. An account whose address is this one (or
// empty) is not activated.
QString defaultSubscriptionUrl();

// The empty text (no account), or an address with scheme "http" or "https" (any case) and a
// host.
bool isAcceptableSubscriptionUrl(const QString& url);

// The address with its token segment (the one after the first "subs", or after "subs/v2")
// shortened to its first four characters, "..." and its last four when it is longer than 8.
// "(empty)" for the empty text, "(invalid)" for text that does not parse.
QString _redactSubscriptionUrl(const QString& url);

// The second-version address: ".../subs/<token>/config.json" becomes
// ".../subs/v2/<token>/config.json"; a second-version address comes back unchanged. Throws
// Exception("Invalid subscription URL: cannot derive XHTTP config URL") or
// Exception("Invalid subscription URL: empty user token").
QString _xhttpSubscriptionUrl(const QString& url);

}  // namespace kivo
