#pragma once
// A local HTTPS panel for tests: TLS on 127.0.0.1 with a certificate signed by the test CA (or a
// rogue self-signed one), answers scripted by method and path, and a record of every request it
// received. By default two listeners on ephemeral ports; the second stands for the alternate port
// 9443. One request per connection (the answer says "Connection: close").

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "engine/async/scheduler.h"

class QSslSocket;
class QSslServer;

namespace kivo {

class TestPanel {
 public:
  // Panel: panel.test and web.test; Probe: the address 127.0.0.1 (both from the test CA);
  // Rogue: panel.test, self-signed.
  enum class Certificate { Panel, Probe, Rogue };
  enum class Behaviour {
    Answer,        // head and body
    Hang,          // read the request, never answer
    Close,         // read the request, close without answering
    StallMidBody,  // head and the first `stallAfter` body bytes, then nothing
    // The status line, then header lines ("X-E<n>: " and 200 bytes) without end: written as fast
    // as the client reads them until it goes away (or kEndlessCap bytes have been sent).
    EndlessHead,
    // The head (with the answer's headers and "Transfer-Encoding: chunked"), then chunks of 16 KiB
    // without end, on the same terms.
    EndlessChunkedBody,
  };
  // What an endless answer sends at most before it gives up on a client that keeps reading.
  static constexpr qint64 kEndlessCap = 512LL * 1024 * 1024;

  struct Answer {
    int status = 200;
    // Sent as they are; "Content-Length" is added unless present or a "Transfer-Encoding" is.
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;  // sent as it is (already chunked when the headers say so)
    Behaviour behaviour = Behaviour::Answer;
    qint64 delayMs = 0;  // before the head is sent
    qsizetype stallAfter = 0;
  };

  struct Request {
    QByteArray method;
    QByteArray target;  // path with query
    QByteArray host;    // the Host header
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    quint16 localPort = 0;  // which listener took the connection
    QByteArray serverName;  // SNI of the client's hello; empty when none was sent

    QByteArray path() const;  // target without the query
    QByteArray header(const QByteArray& name) const;
  };

  // Computes the answer to a request when it arrives (for routes whose answer depends on it).
  using Responder = std::function<Answer(const Request&)>;

  // Listens on `address` (a loopback address) on each of `ports` (0 = an ephemeral port); throws
  // std::runtime_error when one of them cannot be bound.
  explicit TestPanel(Certificate certificate = Certificate::Panel,
                     Scheduler& scheduler = Scheduler::main(), const QList<quint16>& ports = {0, 0},
                     const QString& address = QStringLiteral("127.0.0.1"));
  ~TestPanel();
  TestPanel(const TestPanel&) = delete;
  TestPanel& operator=(const TestPanel&) = delete;

  quint16 port() const;
  quint16 alternatePort() const;  // 0 when the panel listens on one port only

  // Scripts an answer for a method ("" = any) and an exact path (the query is not compared) or
  // a path prefix. The most recently added matching route answers; no match answers 404.
  void route(const QByteArray& method, const QByteArray& path, Answer answer);
  void routePrefix(const QByteArray& method, const QByteArray& prefix, Answer answer);
  // The same with an answer computed for each request.
  void routeWith(const QByteArray& method, const QByteArray& path, Responder responder);
  void routePrefixWith(const QByteArray& method, const QByteArray& prefix, Responder responder);
  static Answer redirect(const QByteArray& location, int status = 302);

  const QList<Request>& requests() const { return requests_; }
  void clearRequests() { requests_.clear(); }

  // Paths and bytes of the committed test certificates.
  static QString certificatePath(const QString& fileName);
  static QByteArray testCaPem();

 private:
  struct Route {
    QByteArray method;
    QByteArray path;
    bool prefix;
    Responder respond;
  };
  class Listener;

  void accept(Listener* listener);
  void handle(QSslSocket* socket, const QByteArray& serverName);
  std::optional<Answer> answerFor(const Request& request) const;
  void respond(QSslSocket* socket, const Answer& answer);
  // Writes what `next` makes (empty bytes: done) whenever little is left to send.
  void stream(QSslSocket* socket, std::function<QByteArray()> next);

  Scheduler& scheduler_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  QList<Route> routes_;
  QList<Request> requests_;
  std::vector<Timer> delays_;
};

}  // namespace kivo
