#pragma once
// The process's TLS trust: the system's roots, read once (reading the store costs over 100 ms, far
// too much for the UI thread on every request), plus an optional extra certificate authority.
// Every HTTPS client of the library builds its requests from these cached configurations.

#include <QByteArray>
#include <QFuture>
#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>

namespace kivo {

// Finishes once the system's roots are in memory, starting their read on a background thread if
// nothing has yet. The HTTP client awaits it before its first request, so the store is read only
// by a process that makes one (the TLS library and the roots weigh several megabytes) and never
// on the UI thread.
QFuture<void> trustStoreLoaded();

// The system's roots, each certificate once (the system lists many of them twice), read once per
// process. Safe from any thread; a caller that arrives while another thread is reading them waits
// for that read.
const QList<QSslCertificate>& systemTrustRoots();

// The system's roots followed by the certificates in `extraCaPem`. Throws TlsException when
// `extraCaPem` is not empty but holds no valid PEM certificate.
QList<QSslCertificate> trustedCertificates(const QByteArray& extraCaPem);

// A TLS configuration that verifies the peer against the system's roots plus `extraCaPem` (none
// when empty): built once per distinct extra CA and then handed out from the cache. The CA list
// is set whole (never added to), since an explicit list turns off Qt's on-demand loading of the
// system roots. Throws TlsException as trustedCertificates does.
QSslConfiguration tlsTrustConfiguration(const QByteArray& extraCaPem = {});

}  // namespace kivo
