#pragma once
// HTTP for the panel and the probes: a fresh connection per request (HTTP/1.1, no proxy, redirects
// handed back to the caller), the system's trust roots plus an optional extra CA, an optional
// pinned IPv4 address to dial instead of resolving the host, and a time limit on every phase.
//
// The client speaks HTTP/1.1 over a socket of its own rather than through QNetworkAccessManager:
// Qt 6.4 gathers a response head without any limit and reports nothing until it is complete, so
// only a reader that sees the bytes as they arrive can hold a head to a size.

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QPair>
#include <QSslCertificate>
#include <QString>
#include <QUrl>
#include <exception>
#include <optional>

#include "app/services/http/trust_store.h"
#include "engine/async/scheduler.h"
#include "engine/errors.h"

namespace kivo {

using HttpHeaders = QList<QPair<QByteArray, QByteArray>>;

struct HttpRequest {
  QByteArray method = "GET";
  QUrl url;
  HttpHeaders headers;
  QByteArray body;
  // Limits in milliseconds. Connect and request both run until the request has been sent (request
  // is an extra, optional limit on that phase: 0 = none); response runs from then until the
  // response head has arrived; body from then until the whole body has been read.
  qint64 connectTimeoutMs = 10000;
  qint64 requestTimeoutMs = 0;
  qint64 responseTimeoutMs = 30000;
  qint64 bodyTimeoutMs = 30000;
  // The largest answer body accepted, in bytes. Reading stops as soon as the body (or the length
  // its head announces) goes beyond it, and the request fails with HttpException.
  qint64 maxBodyBytes = kDefaultMaxBodyBytes;
  static constexpr qint64 kDefaultMaxBodyBytes = 1024 * 1024;
  // The largest response head (status line and header fields) accepted from any server, counted
  // as it arrives; a longer one fails the request with HttpException.
  static constexpr qint64 kMaxHeadBytes = 64 * 1024;
  // A limit on the whole exchange, from the start to the end of the body (0 = none): when it
  // passes, the connection is closed at once, whatever phase it is in.
  qint64 totalTimeoutMs = 0;
  // IPv4 address to connect to instead of resolving the URL's host. The certificate is still
  // checked against the host (also sent as SNI and in the Host header). HTTPS only.
  std::optional<QString> dialAddress;
  // PEM certificates trusted in addition to the system's roots.
  QByteArray extraCaPem;
  // The URL as it may appear in error texts (no tokens, no query). When empty, only the scheme,
  // host and port are shown.
  QString redactedUrl;
};

struct HttpResponse {
  int statusCode = 0;
  HttpHeaders headers;
  QByteArray body;

  // The first header of that name (case-insensitive), or empty bytes.
  QByteArray header(const QByteArray& name) const;
};

// The operating system's error behind a socket or TLS failure: its text and, when the failure
// maps to one, its error number.
struct OsErrorDetail {
  QString message;
  std::optional<int> code;
};

// A failure of the HTTP client that carries the operating system's error. The type name stays the
// base's (SocketException, HandshakeException, …), so callers classify it as before.
class OsErrorCarrier {
 public:
  explicit OsErrorCarrier(OsErrorDetail detail) : osError_(std::move(detail)) {}
  virtual ~OsErrorCarrier() = default;
  const OsErrorDetail& osError() const { return osError_; }

 private:
  OsErrorDetail osError_;
};

template <typename Base>
class WithOsError final : public Base, public OsErrorCarrier {
 public:
  WithOsError(const QString& message, OsErrorDetail detail)
      : Base(message), OsErrorCarrier(std::move(detail)) {}
};

// The operating system's error carried by `error`, when it carries one.
std::optional<OsErrorDetail> osErrorOf(std::exception_ptr error);

// The Host header of a request dialled at a pinned address: the URL's host, with its port only
// when that is neither absent nor 443.
QByteArray pinnedHostHeader(const QUrl& url);

class HttpClient {
 public:
  explicit HttpClient(Scheduler& scheduler = Scheduler::main());

  // Sends the request and reads the whole response. Any HTTP status, 3xx included, is a response.
  // A body sent compressed (gzip or deflate, which the client asks for) comes back inflated, its
  // inflated size counted against `maxBodyBytes`.
  // Fails with TimeoutException (a phase ran over its limit), CertificateException (the server's
  // certificate was rejected), HandshakeException (another TLS handshake failure), SocketException
  // (refused, closed, unreachable, or a compressed body that cannot be inflated), HttpException (a
  // malformed answer, a head over kMaxHeadBytes or a body over `maxBodyBytes`), ArgumentError (a
  // bad request) or TlsException (a bad extra CA). Socket and TLS failures carry the operating
  // system's error (osErrorOf). Error texts name only `redactedUrl`.
  QCoro::Task<HttpResponse> send(HttpRequest request);

 private:
  Scheduler& scheduler_;
};

}  // namespace kivo
