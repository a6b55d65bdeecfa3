#pragma once
// The process's TLS trust: the system's roots, optionally with an extra certificate authority.
// Every HTTPS client of the library builds its requests from these cached configurations.
//
// Without an extra CA the configuration is Qt's own default: OpenSSL looks the issuer of a
// server's chain up in the system's hashed certificate folder during the handshake, so no root is
// ever parsed into memory. An extra CA needs the whole list set explicitly (Qt turns that lookup
// off for any configuration given its own CA list), so only then is the system store read, once
// per process (over 100 ms and about 1.5 MiB of parsed certificates).

#include <QByteArray>
#include <QFuture>
#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>

namespace kivo {

// Finishes once tlsTrustConfiguration(extraCaPem) can be built without slow work on the calling
// thread, starting that work on a background thread if nothing has yet: loading the TLS library
// and, with an extra CA, reading the system's roots. The HTTP client awaits it before each HTTPS
// request, so the UI thread never waits for either, and a process that makes no request (before
// an activation, for one) never loads them.
QFuture<void> tlsTrustReady(const QByteArray& extraCaPem);

// The system's roots, each certificate once (the system lists many of them twice), read once per
// process. Safe from any thread; a caller that arrives while another thread is reading them waits
// for that read.
const QList<QSslCertificate>& systemTrustRoots();

// The system's roots followed by the certificates in `extraCaPem`. Throws TlsException when
// `extraCaPem` is not empty but holds no valid PEM certificate.
QList<QSslCertificate> trustedCertificates(const QByteArray& extraCaPem);

// A TLS configuration that verifies the peer against the system's roots plus `extraCaPem` (none
// when empty): built once per distinct extra CA and then handed out from the cache. With an extra
// CA the list is set whole, never added to: adding turns off the lookup of the system's roots as
// setting does, which would leave the extra CA the only one trusted. Throws TlsException as
// trustedCertificates does.
QSslConfiguration tlsTrustConfiguration(const QByteArray& extraCaPem = {});

}  // namespace kivo
