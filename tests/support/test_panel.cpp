/*
 * Serves scripted HTTPS answers to tests. Each listener peeks at a new connection's first bytes to
 * read the SNI name, then hands the descriptor to QSslServer. accept drains the queued
 * connections. handle buffers a socket's bytes until a whole head and a Content-Length body have
 * arrived, parses them into a Request, records it, and picks an Answer through answerFor from the
 * routes, newest first. respond then writes that answer according to its Behaviour, either at once
 * or after a scheduler timer kept in delays_, and stream feeds endless answers at the pace the
 * client reads them.
 */
#include "tests/support/test_panel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QFile>
#include <QHash>
#include <QPointer>
#include <QSocketNotifier>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <stdexcept>
#include <string>

namespace kivo {

namespace {

// Throws std::runtime_error naming the path when the file cannot be opened, so callers never go on
// with empty bytes.
QByteArray readFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    throw std::runtime_error("cannot read " + path.toStdString());
  }
  return file.readAll();
}

// The server name (SNI) of a TLS ClientHello, or empty bytes when there is none or the bytes are
// not a complete hello. QSslSocket does not tell a server which name the client asked for.
QByteArray serverNameOf(const QByteArray& hello) {
  // u8 gives -1 past the end of the bytes, and u16 gives -1 when either of its two bytes is
  // missing, so every read below also acts as a bounds check on a short or cut-off hello.
  auto u8 = [&](qsizetype at) -> int { return at < hello.size() ? quint8(hello[at]) : -1; };
  auto u16 = [&](qsizetype at) -> int {
    return u8(at) < 0 || u8(at + 1) < 0 ? -1 : (u8(at) << 8) | u8(at + 1);
  };
  // Byte 0 is the TLS record content type (22 is handshake), and byte 5, just after the 5-byte
  // record header, is the handshake message type (1 is ClientHello).
  if (u8(0) != 22 || u8(5) != 1) return {};  // handshake record holding a ClientHello
  // 5 bytes of record header, 4 of handshake header, 2 of client version and 32 of random put the
  // session id length at offset 43.
  qsizetype at = 5 + 4 + 2 + 32;             // handshake header, client version, random
  for (const int lengthBytes : {1, 2, 1}) {  // session id, cipher suites, compression methods
    // Each step reads a 1- or 2-byte length and skips that field plus its data. For example, an
    // empty session id moves at from 43 to 44, then 30 bytes of cipher suites move it to 44 + 2 +
    // 30 = 76.
    const int length = lengthBytes == 1 ? u8(at) : u16(at);
    // A length read past the end means the hello is truncated, so no name is reported.
    if (length < 0) return {};
    at += lengthBytes + length;
  }
  const int extensionsLength = u16(at);
  if (extensionsLength < 0) return {};
  at += 2;
  // Clamping to the buffer size lets a hello that was cut short still be searched up to its last
  // whole extension header.
  const qsizetype end = qMin(hello.size(), at + extensionsLength);
  while (at + 4 <= end) {
    const int type = u16(at);
    const int length = u16(at + 2);
    at += 4;
    if (type == 0) {  // server_name: list length (2), name type 0 (1), name length (2), name
      // at now points at the extension data: a 2-byte list length, a 1-byte name type and a 2-byte
      // name length, so the name itself starts at at + 5.
      const int nameLength = u16(at + 3);
      // Only name type 0 (host_name) is accepted, and a name reaching past the buffer gives empty
      // bytes rather than a partial name.
      if (u8(at + 2) != 0 || nameLength < 0 || at + 5 + nameLength > hello.size()) return {};
      return hello.mid(at + 5, nameLength);
    }
    // Skips the data of any extension other than server_name.
    at += length;
  }
  return {};
}

QByteArray reasonPhrase(int status) {
  static const QHash<int, QByteArray> phrases{{200, "OK"},
                                              {201, "Created"},
                                              {202, "Accepted"},
                                              {204, "No Content"},
                                              {301, "Moved Permanently"},
                                              {302, "Found"},
                                              {307, "Temporary Redirect"},
                                              {400, "Bad Request"},
                                              {403, "Forbidden"},
                                              {404, "Not Found"},
                                              {410, "Gone"},
                                              {500, "Internal Server Error"},
                                              {503, "Service Unavailable"}};
  // Statuses missing from the table get the generic phrase "Status", so the status line always has
  // three parts.
  return phrases.value(status, "Status");
}

// Matches names case-insensitively, as HTTP header names are. The first match wins, and a missing
// header gives a null QByteArray, which respond checks with isNull().
QByteArray findHeader(const QList<QPair<QByteArray, QByteArray>>& headers, const QByteArray& name) {
  for (const auto& [key, value] : headers) {
    if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
  }
  return {};
}

}  // namespace

// A TLS listener that peeks at each client's hello (without consuming it) to learn the SNI
// before QSslServer takes over the connection.
class TestPanel::Listener : public QSslServer {
 public:
  // Descriptors still waiting for their hello were never handed to QSslServer, so nothing else
  // would close them. Their notifiers are children of the listener and go with it.
  ~Listener() override {
    for (auto it = waiting_.cbegin(); it != waiting_.cend(); ++it) ::close(int(it.key()));
  }

  // take() removes the entry, so each descriptor's name is read only once. An unknown descriptor
  // gives empty bytes.
  QByteArray takeServerName(qintptr descriptor) { return serverNames_.take(descriptor); }

 protected:
  // Instead of wrapping the socket at once, this waits until the client's first bytes can be read,
  // so the hello can be peeked before the TLS handshake consumes it.
  void incomingConnection(qintptr descriptor) override {
    auto* notifier = new QSocketNotifier(descriptor, QSocketNotifier::Read, this);
    waiting_.insert(descriptor, notifier);
    connect(notifier, &QSocketNotifier::activated, this, [this, descriptor] {
      // The notifier is taken out of waiting_ and disabled so it fires only once for this
      // descriptor. It is deleted later because it is still inside its own activated signal.
      QSocketNotifier* done = waiting_.take(descriptor);
      done->setEnabled(false);
      done->deleteLater();
      char buffer[16384];
      // MSG_PEEK leaves the bytes queued, so QSslSocket later reads the same hello from its start.
      // A hello larger than the buffer is seen cut short, which serverNameOf tolerates.
      const ssize_t size = ::recv(int(descriptor), buffer, sizeof buffer, MSG_PEEK);
      serverNames_.insert(
          descriptor, size > 0 ? serverNameOf(QByteArray(buffer, qsizetype(size))) : QByteArray());
      // The name is stored before QSslServer wraps the descriptor, so accept can find it as soon
      // as the connection is pending.
      QSslServer::incomingConnection(descriptor);
    });
  }

 private:
  // Descriptors accepted at the TCP level whose first bytes have not arrived yet.
  QHash<qintptr, QSocketNotifier*> waiting_;
  // SNI per descriptor, filled before the socket is handed on and emptied by takeServerName.
  QHash<qintptr, QByteArray> serverNames_;
};

// Everything before the first '?'. A target without one is returned whole.
QByteArray TestPanel::Request::path() const {
  const qsizetype query = target.indexOf('?');
  return query < 0 ? target : target.left(query);
}

QByteArray TestPanel::Request::header(const QByteArray& name) const {
  return findHeader(headers, name);
}

TestPanel::TestPanel(Certificate certificate, Scheduler& scheduler, const QList<quint16>& ports,
                     const QString& address)
    : scheduler_(scheduler) {
  // The choice of certificate picks the base name of the .crt and .key files, which are read from
  // the committed certificate directory. The key is read as a PEM EC key.
  const QString name = certificate == Certificate::Panel   ? QStringLiteral("panel")
                       : certificate == Certificate::Probe ? QStringLiteral("probe")
                                                           : QStringLiteral("rogue");
  QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
  ssl.setLocalCertificate(
      QSslCertificate(readFile(certificatePath(name + QStringLiteral(".crt")))));
  ssl.setPrivateKey(
      QSslKey(readFile(certificatePath(name + QStringLiteral(".key"))), QSsl::Ec, QSsl::Pem));
  // VerifyNone means clients are not asked for a certificate of their own.
  ssl.setPeerVerifyMode(QSslSocket::VerifyNone);
  // An unreadable certificate or key gives null objects rather than an error, so both are checked
  // here.
  if (ssl.localCertificate().isNull() || ssl.privateKey().isNull()) {
    throw std::runtime_error("unreadable test certificate " + name.toStdString());
  }

  // One listener per entry of ports. A port of 0 lets the system pick one, which port() and
  // alternatePort() then report.
  for (const quint16 port : ports) {
    auto listener = std::make_unique<Listener>();
    listener->setSslConfiguration(ssl);
    if (!listener->listen(QHostAddress(address), port)) {
      throw std::runtime_error("test panel cannot listen on port " + std::to_string(port) + ": " +
                               listener->errorString().toStdString());
    }
    Listener* raw = listener.get();
    // The listener is the connection's context, so the connection goes away with it. accept drains
    // every queued connection, not just one.
    QObject::connect(raw, &QTcpServer::pendingConnectionAvailable, raw,
                     [this, raw] { accept(raw); });
    listeners_.push_back(std::move(listener));
  }
}

TestPanel::~TestPanel() {
  // Sockets go with their listener; drop the timers and listeners before the routes they read.
  delays_.clear();
  listeners_.clear();
}

// listeners_[0] belongs to the first entry of ports. The result is 0 when the panel was built with
// no ports.
quint16 TestPanel::port() const { return listeners_.empty() ? 0 : listeners_[0]->serverPort(); }
quint16 TestPanel::alternatePort() const {
  return listeners_.size() < 2 ? 0 : listeners_[1]->serverPort();
}

void TestPanel::route(const QByteArray& method, const QByteArray& path, Answer answer) {
  // Wraps the fixed answer in a responder that returns a copy for every request, so both kinds of
  // route live in one list.
  routeWith(method, path, [answer = std::move(answer)](const Request&) { return answer; });
}

void TestPanel::routePrefix(const QByteArray& method, const QByteArray& prefix, Answer answer) {
  routePrefixWith(method, prefix, [answer = std::move(answer)](const Request&) { return answer; });
}

void TestPanel::routeWith(const QByteArray& method, const QByteArray& path, Responder responder) {
  // New routes are appended, and answerFor scans from the end, so a later route overrides an
  // earlier one for the same path.
  routes_.append(Route{method, path, false, std::move(responder)});
}

void TestPanel::routePrefixWith(const QByteArray& method, const QByteArray& prefix,
                                Responder responder) {
  routes_.append(Route{method, prefix, true, std::move(responder)});
}

TestPanel::Answer TestPanel::redirect(const QByteArray& location, int status) {
  Answer answer;
  answer.status = status;
  // Only the status and Location are set. The body stays empty, so respond adds "Content-Length:
  // 0".
  answer.headers = {{"Location", location}};
  return answer;
}

QString TestPanel::certificatePath(const QString& fileName) {
  // KIVO_TEST_SUPPORT_DIR is a string literal, joined to the suffix at compile time.
  return QStringLiteral(KIVO_TEST_SUPPORT_DIR "/certs/") + fileName;
}

QByteArray TestPanel::testCaPem() {
  return readFile(certificatePath(QStringLiteral("test-ca.crt")));
}

void TestPanel::accept(Listener* listener) {
  while (listener->hasPendingConnections()) {
    auto* socket = static_cast<QSslSocket*>(listener->nextPendingConnection());
    // The descriptor is read while the socket still holds it, to fetch the SNI that the listener
    // stored under the same number.
    handle(socket, listener->takeServerName(socket->socketDescriptor()));
  }
}

void TestPanel::handle(QSslSocket* socket, const QByteArray& serverName) {
  // The socket deletes itself once the client disconnects. The delayed path below guards against
  // this with a QPointer.
  QObject::connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
  // Shared so that every readyRead call appends to one buffer until the request is complete.
  auto buffer = std::make_shared<QByteArray>();
  auto read = [this, socket, serverName, buffer] {
    buffer->append(socket->readAll());
    const qsizetype headEnd = buffer->indexOf("\r\n\r\n");
    // Nothing is parsed until the blank line that ends the head has arrived.
    if (headEnd < 0) return;

    Request request;
    request.serverName = serverName;
    request.localPort = socket->localPort();
    // The head is split on '\n' only, and trimmed() then strips each line's '\r'. For example, the
    // request line "GET /a?b=1 HTTP/1.1" gives method GET and target /a?b=1.
    const QList<QByteArray> lines = buffer->left(headEnd).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    request.method = requestLine.value(0);
    request.target = requestLine.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
      const qsizetype colon = lines[i].indexOf(':');
      if (colon > 0) {
        request.headers.append({lines[i].left(colon).trimmed(), lines[i].mid(colon + 1).trimmed()});
      }
    }
    request.host = request.header("Host");
    // A missing or unparsable Content-Length gives 0, so a request without a body is complete as
    // soon as its head is.
    const qsizetype bodyLength = request.header("Content-Length").toLongLong();
    // Waits for the whole body. With headEnd 100 and Content-Length 20, 124 bytes must be
    // buffered, counting 4 for the blank line.
    if (buffer->size() < headEnd + 4 + bodyLength) return;
    request.body = buffer->mid(headEnd + 4, bodyLength);

    // Later bytes on this connection start no second request, because the panel serves one request
    // per connection.
    QObject::disconnect(socket, &QSslSocket::readyRead, nullptr, nullptr);
    requests_.append(request);
    // When no route matches, the answer is a 404 with the body "Not Found".
    Answer answer = answerFor(request).value_or(Answer{404, {}, "Not Found"});
    if (answer.delayMs > 0) {
      // The timer is kept in delays_ until the destructor. The QPointer becomes null if the client
      // disconnected and the socket was deleted before the delay ran out.
      delays_.push_back(scheduler_.after(answer.delayMs, [this, guard = QPointer(socket), answer] {
        if (guard) respond(guard, answer);
      }));
    } else {
      respond(socket, answer);
    }
  };
  QObject::connect(socket, &QSslSocket::readyRead, socket, read);
  // Bytes buffered before the connection was made would raise no new readyRead, so they are read
  // once here.
  if (socket->bytesAvailable() > 0) read();
}

std::optional<TestPanel::Answer> TestPanel::answerFor(const Request& request) const {
  const QByteArray path = request.path();
  // Routes are scanned newest first, and an empty method matches any method.
  for (auto it = routes_.crbegin(); it != routes_.crend(); ++it) {
    if (!it->method.isEmpty() && it->method != request.method) continue;
    // Paths are compared without the query. A prefix route "/api" matches both "/api/x" and
    // "/apix", because startsWith does not stop at a slash.
    if (it->prefix ? path.startsWith(it->path) : path == it->path) return it->respond(request);
  }
  return std::nullopt;
}

void TestPanel::respond(QSslSocket* socket, const Answer& answer) {
  // The status line is kept separately because EndlessHead sends it without the answer's headers.
  const QByteArray statusLine =
      "HTTP/1.1 " + QByteArray::number(answer.status) + ' ' + reasonPhrase(answer.status) + "\r\n";
  QByteArray head = statusLine;
  for (const auto& [name, value] : answer.headers) head += name + ": " + value + "\r\n";
  switch (answer.behaviour) {
    case Behaviour::Hang:
      // Nothing is written and the connection stays open until the client leaves.
      return;
    case Behaviour::Close:
      socket->disconnectFromHost();
      return;
    case Behaviour::EndlessHead: {
      qint64 line = 0;
      // Each call writes one line "X-E<n>: " followed by 200 'e's, and the first call puts the
      // status line before it. The head never ends in a blank line.
      stream(socket, [statusLine, line]() mutable {
        const QByteArray header =
            "X-E" + QByteArray::number(line) + ": " + QByteArray(200, 'e') + "\r\n";
        return line++ == 0 ? statusLine + header : header;
      });
      return;
    }
    case Behaviour::EndlessChunkedBody: {
      bool first = true;
      // 0x4000 is the chunk size in hex, as chunked encoding requires: a size line, 16 KiB of 'c',
      // then CRLF. No final zero-length chunk is ever sent.
      const QByteArray chunk = "4000\r\n" + QByteArray(0x4000, 'c') + "\r\n";
      stream(socket, [head, chunk, first]() mutable {
        if (!first) return chunk;
        first = false;
        return head + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + chunk;
      });
      return;
    }
    case Behaviour::Answer:
    case Behaviour::StallMidBody:
      break;
  }
  // A caller's own Content-Length or Transfer-Encoding is kept. Otherwise the body size is added,
  // for example 9 for "Not Found".
  if (findHeader(answer.headers, "Content-Length").isNull() &&
      findHeader(answer.headers, "Transfer-Encoding").isNull()) {
    head += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\n";
  }
  head += "Connection: close\r\n\r\n";
  if (answer.behaviour == Behaviour::StallMidBody) {
    // The head advertises the full body length, but only the first stallAfter bytes are sent, and
    // the connection stays open.
    socket->write(head + answer.body.left(answer.stallAfter));
    return;
  }
  socket->write(head + answer.body);
  // disconnectFromHost closes only after the bytes queued by write have been sent.
  socket->disconnectFromHost();
}

void TestPanel::stream(QSslSocket* socket, std::function<QByteArray()> next) {
  // Keeps about 64 KiB queued at most, counting plaintext not yet encrypted plus ciphertext not
  // yet sent. This way the generator runs only as fast as the client reads.
  constexpr qint64 kPending = 64 * 1024;
  // Copied into the lambda, where it grows with every write until it reaches kEndlessCap.
  qint64 sent = 0;
  // Shared by the first call and the signal's, so the answer is made once.
  auto refill =
      std::make_shared<std::function<void()>>([socket, next = std::move(next), sent]() mutable {
        while (socket->state() == QAbstractSocket::ConnectedState &&
               socket->bytesToWrite() + socket->encryptedBytesToWrite() < kPending) {
          // After kEndlessCap bytes (512 MiB), the panel closes the connection itself.
          if (sent >= kEndlessCap) {
            socket->disconnectFromHost();
            return;
          }
          const QByteArray bytes = next();
          sent += bytes.size();
          socket->write(bytes);
        }
      });
  // Each batch of encrypted bytes that leaves tops the queue up again, and the first call starts
  // the flow.
  QObject::connect(socket, &QSslSocket::encryptedBytesWritten, socket, [refill] { (*refill)(); });
  (*refill)();
}

}  // namespace kivo
