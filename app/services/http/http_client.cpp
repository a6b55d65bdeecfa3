#include "app/services/http/http_client.h"

#include <zlib.h>

#include <QCoroFuture>
#include <QCoroSignal>
#include <QHostAddress>
#include <QNetworkProxy>
#include <QSslConfiguration>
#include <QSslError>
#include <QSslSocket>
#include <QTcpSocket>
#include <cerrno>
#include <memory>

#include "engine/errors.h"

namespace kivo {

namespace {

enum class Phase { Connect, Request, ResponseHead, Body, Exchange };

QString phaseName(Phase phase) {
  switch (phase) {
    case Phase::Connect:
      return QStringLiteral("connect");
    case Phase::Request:
      return QStringLiteral("request");
    case Phase::ResponseHead:
      return QStringLiteral("response head");
    case Phase::Body:
      return QStringLiteral("response body");
    case Phase::Exchange:
      return QStringLiteral("exchange");
  }
  return {};
}

// The longest line of the chunked framing (a chunk size with its extensions) that is read.
constexpr qint64 kMaxChunkLineBytes = 1024;
// What a socket reads ahead of the exchange.
constexpr qint64 kSocketReadAheadBytes = 64 * 1024;
// Compressed bytes are inflated in pieces of this size.
constexpr qint64 kInflateInputBytes = 16 * 1024;

QString withUri(const QString& text, const QString& uri) {
  return text + QStringLiteral(", uri = ") + uri;
}

template <typename Failure>
std::exception_ptr failureWithOsError(const QString& text, const QString& osMessage,
                                      std::optional<int> code) {
  return std::make_exception_ptr(WithOsError<Failure>(text, OsErrorDetail{osMessage, code}));
}

// A SocketException named `text`; the operating system's text is the socket's own when it has one.
std::exception_ptr socketFailure(const QString& text, const QString& uri, const QString& detail,
                                 std::optional<int> code) {
  return failureWithOsError<SocketException>(withUri(text, uri), detail.isEmpty() ? text : detail,
                                             code);
}

// Signals, from the event loop and never from inside a socket's own signal, that an exchange has
// ended: whoever waits for it may then delete the socket.
class ExchangeEnd : public QObject {
  Q_OBJECT
 public:
  void post() {
    QMetaObject::invokeMethod(
        this, [this] { emit ended(); }, Qt::QueuedConnection);
  }

 signals:
  void ended();
};

// One request over a connection of its own: writes the request, reads the head line by line
// within HttpRequest::kMaxHeadBytes, then the body (by length, in chunks or until the server
// closes) straight into one buffer reserved once, inflating a compressed body on the way. Every
// phase has its timer; the first failure ends the exchange and stays its outcome.
class Exchange {
 public:
  Exchange(Scheduler& scheduler, const HttpRequest& request, QString uri)
      : scheduler_(scheduler), request_(request), uri_(std::move(uri)) {}

  // The socket and the end signal go later, from the event loop: the exchange may be deleted
  // by whoever the end signal resumed, while that signal is still being delivered.
  ~Exchange() {
    stopTimers();
    if (inflating_) inflateEnd(&zstream_);
    if (socket_) {
      QObject::disconnect(socket_.get(), nullptr, &context_, nullptr);
      socket_->abort();
      socket_.release()->deleteLater();
    }
    end_->deleteLater();
  }

  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  void start(const QByteArray& requestBytes, const QSslConfiguration* tls, const QString& target,
             bool acceptsCompression) {
    requestBytes_ = requestBytes;
    acceptsCompression_ = acceptsCompression;
    arm(timers_.connect, Phase::Connect, request_.connectTimeoutMs);
    if (request_.requestTimeoutMs > 0) {
      arm(timers_.request, Phase::Request, request_.requestTimeoutMs);
    }
    if (request_.totalTimeoutMs > 0) arm(timers_.total, Phase::Exchange, request_.totalTimeoutMs);

    const QUrl& url = request_.url;
    const quint16 port = quint16(url.port(tls ? 443 : 80));
    if (tls) {
      auto* socket = new QSslSocket;
      socket_.reset(socket);
      socket->setSslConfiguration(*tls);
      // The name drives both SNI and the certificate check, so a dialled address never stands in
      // for it.
      socket->setPeerVerifyName(url.host());
      QObject::connect(socket, &QSslSocket::encrypted, &context_, [this] { sendRequest(); });
      // Recorded only to tell a rejected certificate from other handshake failures; never ignored.
      QObject::connect(socket, &QSslSocket::sslErrors, &context_,
                       [this](const QList<QSslError>& errors) { sslErrors_ += errors; });
    } else {
      socket_.reset(new QTcpSocket);
      QObject::connect(socket_.get(), &QAbstractSocket::connected, &context_,
                       [this] { sendRequest(); });
    }
    socket_->setProxy(QNetworkProxy::NoProxy);
    // What the socket takes from the system ahead of the reader; the rest waits in the system's
    // own buffer, so a server that sends faster than the answer is read costs no memory here.
    socket_->setReadBufferSize(kSocketReadAheadBytes);
    QObject::connect(socket_.get(), &QAbstractSocket::bytesWritten, &context_,
                     [this] { onBytesWritten(); });
    QObject::connect(socket_.get(), &QAbstractSocket::readyRead, &context_, [this] { onRead(); });
    QObject::connect(socket_.get(), &QAbstractSocket::errorOccurred, &context_,
                     [this](QAbstractSocket::SocketError error) { onError(error); });
    QObject::connect(socket_.get(), &QAbstractSocket::disconnected, &context_,
                     [this] { onClosed(); });
    if (tls) {
      static_cast<QSslSocket*>(socket_.get())->connectToHostEncrypted(target, port, url.host());
    } else {
      socket_->connectToHost(target, port);
    }
  }

  bool done() const { return done_; }
  ExchangeEnd* end() const { return end_; }

  HttpResponse result() {
    if (failure_) std::rethrow_exception(failure_);
    HttpResponse response;
    response.statusCode = status_;
    response.headers = std::move(headers_);
    response.body = std::move(body_);
    return response;
  }

 private:
  enum class State { Status, Headers, Body, ChunkSize, ChunkEnd, Trailers, Finished };
  enum class Framing { None, Length, Chunked, UntilClose };

  struct Timers {
    Timer connect;
    Timer request;
    Timer head;
    Timer body;
    Timer total;
  };

  void arm(Timer& timer, Phase phase, qint64 ms) {
    timer = scheduler_.after(ms, [this, phase, ms] {
      fail(std::make_exception_ptr(TimeoutException(
          ms, withUri(QStringLiteral("HTTP ") + phaseName(phase) + QStringLiteral(" timed out"),
                      uri_))));
    });
  }

  void stopTimers() {
    timers_.connect.cancel();
    timers_.request.cancel();
    timers_.head.cancel();
    timers_.body.cancel();
    timers_.total.cancel();
  }

  void finish() {
    if (done_) return;
    done_ = true;
    state_ = State::Finished;
    stopTimers();
    QObject::disconnect(socket_.get(), nullptr, &context_, nullptr);
    // Not from inside the socket's own signal: closing may emit signals of its own.
    QMetaObject::invokeMethod(socket_.get(), &QAbstractSocket::abort, Qt::QueuedConnection);
    end_->post();
  }

  void fail(std::exception_ptr failure) {
    if (done_) return;
    failure_ = std::move(failure);
    body_.clear();
    finish();
  }

  void failMalformed(const QString& what) {
    fail(std::make_exception_ptr(
        HttpException(QStringLiteral("Malformed HTTP answer: ") + what, uri_)));
  }

  void failHeadTooLarge() {
    fail(std::make_exception_ptr(HttpException(
        QStringLiteral("Answer head exceeds %1 bytes").arg(HttpRequest::kMaxHeadBytes), uri_)));
  }

  void failBodyTooLarge() {
    fail(std::make_exception_ptr(HttpException(
        QStringLiteral("Answer body exceeds %1 bytes").arg(request_.maxBodyBytes), uri_)));
  }

  // A body that arrived but cannot be decoded: the transfer failed, the answer is not one.
  void failContent(const QString& reason) {
    fail(socketFailure(QStringLiteral("Decompression failed: ") + reason, uri_, {}, std::nullopt));
  }

  void sendRequest() {
    if (done_ || requestWritten_) return;
    requestWritten_ = true;
    socket_->write(requestBytes_);
    requestBytes_.clear();
  }

  void onBytesWritten() {
    if (done_ || requestSent_ || !requestWritten_ || socket_->bytesToWrite() > 0) return;
    requestSent_ = true;
    timers_.connect.cancel();
    timers_.request.cancel();
    if (state_ == State::Status) arm(timers_.head, Phase::ResponseHead, request_.responseTimeoutMs);
  }

  // Reads one line of at most `limit` bytes into `line` (without its line end). False while the
  // line is incomplete; a line that cannot fit fails the exchange through `tooLong`.
  template <typename TooLong>
  bool readLine(qint64 limit, QByteArray& line, TooLong tooLong) {
    if (limit <= 0) {
      tooLong();
      return false;
    }
    if (!socket_->canReadLine()) {
      if (socket_->bytesAvailable() >= limit) tooLong();
      return false;
    }
    line = socket_->readLine(limit);
    if (!line.endsWith('\n')) {
      tooLong();
      return false;
    }
    consumed_ = line.size();
    line.chop(line.endsWith("\r\n") ? 2 : 1);
    return true;
  }

  bool readHeadLine(QByteArray& line) {
    if (!readLine(HttpRequest::kMaxHeadBytes - headBytes_, line, [this] { failHeadTooLarge(); }))
      return false;
    headBytes_ += consumed_;
    return true;
  }

  void onRead() {
    while (!done_ && socket_->bytesAvailable() > 0) {
      if (!readNext()) return;
    }
  }

  // Reads what the current state of the answer expects. False when reading must stop: the line
  // is not complete yet, the exchange failed or it has finished.
  bool readNext() {
    switch (state_) {
      case State::Status:
        return readStatusLine();
      case State::Headers:
        return readHeaderLine();
      case State::Body:
        readBody(framing_ == Framing::Length || framing_ == Framing::Chunked
                     ? remaining_
                     : socket_->bytesAvailable());
        return true;
      case State::ChunkSize:
        return readChunkSize();
      case State::ChunkEnd:
        return readChunkEnd();
      case State::Trailers:
        return readTrailer();
      case State::Finished:
        return false;
    }
    return false;
  }

  bool readStatusLine() {
    QByteArray line;
    if (!readHeadLine(line)) return false;
    if (!line.startsWith("HTTP/1.") || line.size() < 12 || line[8] != ' ') {
      failMalformed(QStringLiteral("no status line"));
      return false;
    }
    bool ok = false;
    status_ = line.mid(9, 3).toInt(&ok);
    if (!ok || status_ < 100 || (line.size() > 12 && line[12] != ' ')) {
      failMalformed(QStringLiteral("no status code"));
      return false;
    }
    headers_.clear();
    state_ = State::Headers;
    return true;
  }

  bool readHeaderLine() {
    QByteArray line;
    if (!readHeadLine(line)) return false;
    if (line.isEmpty()) {
      onHead();
    } else if (!addHeader(headers_, line)) {
      failMalformed(QStringLiteral("bad header line"));
      return false;
    }
    return true;
  }

  bool readChunkSize() {
    QByteArray line;
    if (!readLine(kMaxChunkLineBytes, line,
                  [this] { failMalformed(QStringLiteral("bad chunk size")); })) {
      return false;
    }
    bool ok = false;
    const qsizetype extension = line.indexOf(';');
    const qint64 size = (extension < 0 ? line : line.left(extension)).trimmed().toLongLong(&ok, 16);
    if (!ok || size < 0) {
      failMalformed(QStringLiteral("bad chunk size"));
      return false;
    }
    remaining_ = size;
    state_ = size == 0 ? State::Trailers : State::Body;
    return true;
  }

  bool readChunkEnd() {
    QByteArray line;
    if (!readLine(kMaxChunkLineBytes, line,
                  [this] { failMalformed(QStringLiteral("bad chunk end")); })) {
      return false;
    }
    if (!line.isEmpty()) {
      failMalformed(QStringLiteral("bad chunk end"));
      return false;
    }
    state_ = State::ChunkSize;
    return true;
  }

  // Trailing fields count against the head's limit and are not kept.
  bool readTrailer() {
    QByteArray line;
    if (!readHeadLine(line)) return false;
    if (line.isEmpty()) endBody();
    return true;
  }

  static bool addHeader(HttpHeaders& headers, const QByteArray& line) {
    if (line.startsWith(' ') || line.startsWith('\t')) {  // a folded continuation
      if (headers.isEmpty()) return false;
      headers.last().second += ' ' + line.trimmed();
      return true;
    }
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0) return false;
    headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    return true;
  }

  QByteArray header(const QByteArray& name) const {
    for (const auto& [key, value] : headers_) {
      if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
    }
    return {};
  }

  void onHead() {
    // An interim answer (100 Continue) is followed by the real one.
    if (status_ < 200 && status_ != 101) {
      state_ = State::Status;
      return;
    }
    timers_.connect.cancel();
    timers_.request.cancel();
    timers_.head.cancel();
    requestSent_ = true;

    qint64 announced = -1;
    if (!readAnnouncedLength(announced)) return;
    const bool noBody =
        request_.method.toUpper() == "HEAD" || status_ < 200 || status_ == 204 || status_ == 304;
    if (noBody) {
      framing_ = Framing::None;
      endBody();
      return;
    }
    framing_ = bodyFraming(announced);
    // A body announced beyond the limit is not worth a single byte of reading.
    if (framing_ == Framing::Length && announced > request_.maxBodyBytes) {
      failBodyTooLarge();
      return;
    }
    if (!startInflating()) return;
    startBody(announced);
  }

  // The announced content length into `announced` (-1 when none); false when it is malformed.
  bool readAnnouncedLength(qint64& announced) {
    const QByteArray length = header("content-length");
    if (length.isNull()) return true;
    bool ok = false;
    announced = length.toLongLong(&ok);
    if (!ok || announced < 0) {
      failMalformed(QStringLiteral("bad content length"));
      return false;
    }
    return true;
  }

  Framing bodyFraming(qint64 announced) const {
    if (header("transfer-encoding").toLower().contains("chunked")) return Framing::Chunked;
    return announced >= 0 ? Framing::Length : Framing::UntilClose;
  }

  // Starts the inflater for a compressed body; false when the exchange failed instead.
  bool startInflating() {
    const QByteArray encoding = header("content-encoding").trimmed().toLower();
    if (!acceptsCompression_ || encoding.isEmpty() || encoding == "identity") return true;
    if (encoding != "gzip" && encoding != "x-gzip" && encoding != "deflate") {
      failContent(QStringLiteral("unsupported content encoding"));
      return false;
    }
    // Both the gzip and the zlib wrapping are recognised from the stream's own header.
    if (inflateInit2(&zstream_, 15 + 32) != Z_OK) {
      failContent(QStringLiteral("cannot start inflating"));
      return false;
    }
    inflating_ = true;
    return true;
  }

  void startBody(qint64 announced) {
    // One buffer for the whole body, reserved once: bytes are read or inflated straight into it
    // and it never grows, so a body costs its size (and at most one byte past the limit).
    const qint64 capacity =
        framing_ == Framing::Length && !inflating_ ? announced : request_.maxBodyBytes + 1;
    body_.reserve(qsizetype(capacity));
    arm(timers_.body, Phase::Body, request_.bodyTimeoutMs);
    if (framing_ == Framing::Chunked) {
      state_ = State::ChunkSize;
    } else {
      remaining_ = announced;
      state_ = State::Body;
      if (framing_ == Framing::Length && announced == 0) endBody();
    }
  }

  // Reads up to `wanted` body bytes that have arrived: into the body, or through the inflater.
  void readBody(qint64 wanted) {
    wanted = qMin(wanted, socket_->bytesAvailable());
    qint64 got = 0;
    if (!inflating_) {
      // At most one byte past the limit, enough to know it was passed.
      wanted = qMin(wanted, request_.maxBodyBytes + 1 - body_.size());
      const qsizetype old = body_.size();
      body_.resize(old + qsizetype(wanted));
      got = qMax<qint64>(0, socket_->read(body_.data() + old, wanted));
      body_.resize(old + qsizetype(got));
      if (body_.size() > request_.maxBodyBytes) {
        failBodyTooLarge();
        return;
      }
    } else {
      char input[kInflateInputBytes];
      got = qMax<qint64>(0, socket_->read(input, qMin(wanted, kInflateInputBytes)));
      if (!inflateInto(input, got)) return;
    }
    if (framing_ == Framing::UntilClose) return;
    remaining_ -= got;
    if (remaining_ > 0) return;
    if (framing_ == Framing::Chunked) {
      state_ = State::ChunkEnd;
    } else {
      endBody();
    }
  }

  bool inflateInto(const char* input, qint64 size) {
    if (inflateEnded_) return true;  // bytes after the end of the compressed stream are ignored
    zstream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input));
    zstream_.avail_in = uInt(size);
    const qsizetype capacity = qsizetype(request_.maxBodyBytes + 1);
    while (zstream_.avail_in > 0) {
      const qsizetype old = body_.size();
      body_.resize(capacity);
      zstream_.next_out = reinterpret_cast<Bytef*>(body_.data() + old);
      zstream_.avail_out = uInt(capacity - old);
      const int status = inflate(&zstream_, Z_NO_FLUSH);
      body_.resize(capacity - qsizetype(zstream_.avail_out));
      if (body_.size() > request_.maxBodyBytes) {
        failBodyTooLarge();
        return false;
      }
      if (status == Z_STREAM_END) {
        inflateEnded_ = true;
        return true;
      }
      if (status != Z_OK) {
        failContent(zstream_.msg ? QString::fromLatin1(zstream_.msg)
                                 : QStringLiteral("zlib error %1").arg(status));
        return false;
      }
    }
    return true;
  }

  void endBody() {
    if (inflating_ && !inflateEnded_) {
      failContent(QStringLiteral("the compressed body ends early"));
      return;
    }
    finish();
  }

  void onError(QAbstractSocket::SocketError error) {
    if (done_) return;
    if (error == QAbstractSocket::RemoteHostClosedError) {
      onClosed();
      return;
    }
    const QString detail = socket_->errorString();
    switch (error) {
      case QAbstractSocket::SslHandshakeFailedError:
        if (!sslErrors_.isEmpty()) {
          QStringList reasons;
          for (const QSslError& sslError : sslErrors_) reasons << sslError.errorString();
          reasons.removeDuplicates();
          const QString reason = reasons.join(QStringLiteral("; "));
          fail(failureWithOsError<CertificateException>(
              withUri(QStringLiteral("Certificate rejected: ") + reason, uri_), reason,
              std::nullopt));
          return;
        }
        [[fallthrough]];
      case QAbstractSocket::SslInternalError:
      case QAbstractSocket::SslInvalidUserDataError: {
        const QString text = detail.isEmpty() ? QStringLiteral("TLS handshake failed") : detail;
        fail(failureWithOsError<HandshakeException>(withUri(text, uri_), text, std::nullopt));
        return;
      }
      case QAbstractSocket::ConnectionRefusedError:
        fail(socketFailure(QStringLiteral("Connection refused"), uri_, detail, ECONNREFUSED));
        return;
      case QAbstractSocket::HostNotFoundError:
        fail(socketFailure(QStringLiteral("Host not found"), uri_, detail, std::nullopt));
        return;
      case QAbstractSocket::SocketTimeoutError:
        fail(socketFailure(QStringLiteral("Connection timed out"), uri_, detail, ETIMEDOUT));
        return;
      default:
        fail(socketFailure(
            detail.isEmpty() ? QStringLiteral("Network error (%1)").arg(int(error)) : detail, uri_,
            detail, std::nullopt));
        return;
    }
  }

  // The server closed the connection: what it sent before is read first; only a body that runs
  // until the close ends well here.
  void onClosed() {
    if (done_) return;
    onRead();
    if (done_) return;
    if (state_ == State::Body && framing_ == Framing::UntilClose) {
      endBody();
      return;
    }
    fail(socketFailure(QStringLiteral("Connection closed by the server"), uri_,
                       QStringLiteral("The remote host closed the connection"), ECONNRESET));
  }

  Scheduler& scheduler_;
  const HttpRequest& request_;
  const QString uri_;
  std::unique_ptr<QAbstractSocket> socket_;
  // Connections to the socket end with this object, before the socket goes.
  QObject context_;
  ExchangeEnd* end_ = new ExchangeEnd;
  Timers timers_;

  QByteArray requestBytes_;
  bool acceptsCompression_ = false;
  bool requestWritten_ = false;
  bool requestSent_ = false;
  QList<QSslError> sslErrors_;

  State state_ = State::Status;
  Framing framing_ = Framing::None;
  qint64 headBytes_ = 0;
  qint64 consumed_ = 0;
  qint64 remaining_ = 0;
  int status_ = 0;
  HttpHeaders headers_;
  QByteArray body_;
  z_stream zstream_{};
  bool inflating_ = false;
  bool inflateEnded_ = false;

  bool done_ = false;
  std::exception_ptr failure_;
};

QString originOnly(const QUrl& url) {
  return url
      .adjusted(QUrl::RemoveUserInfo | QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment)
      .toString();
}

// The Host header's value for `url`: its host, with the port only when that is neither absent nor
// the scheme's default.
QByteArray hostHeader(const QUrl& url) {
  QByteArray host = QUrl::toAce(url.host());
  if (url.host().contains(QLatin1Char(':'))) host = '[' + url.host().toLatin1() + ']';
  const int defaultPort = url.scheme() == QLatin1String("https") ? 443 : 80;
  if (url.port() != -1 && url.port() != defaultPort) host += ':' + QByteArray::number(url.port());
  return host;
}

bool hasHeader(const HttpHeaders& headers, const QByteArray& name) {
  for (const auto& [key, value] : headers) {
    if (key.compare(name, Qt::CaseInsensitive) == 0) return true;
  }
  return false;
}

// Checks the request and returns the address or name to dial.
QString validate(const HttpRequest& request, const QString& uri) {
  const QUrl& url = request.url;
  const bool https = url.scheme() == QLatin1String("https");
  if (!url.isValid() || url.host().isEmpty() || (!https && url.scheme() != QLatin1String("http"))) {
    throw ArgumentError(QStringLiteral("Unsupported URL: ") + uri);
  }
  if (request.connectTimeoutMs <= 0 || request.responseTimeoutMs <= 0 ||
      request.bodyTimeoutMs <= 0 || request.requestTimeoutMs < 0 || request.totalTimeoutMs < 0) {
    throw ArgumentError(QStringLiteral("Every HTTP time limit must be positive"));
  }
  if (request.maxBodyBytes < 0) {
    throw ArgumentError(QStringLiteral("The body limit must not be negative"));
  }
  const QByteArray method = request.method.toUpper();
  if (method.isEmpty() || method.contains(' ') || method.contains('\r') || method.contains('\n')) {
    throw ArgumentError(QStringLiteral("Unsupported HTTP method"));
  }
  if (!request.dialAddress) return url.host();
  if (!https) throw ArgumentError(QStringLiteral("Pinned panel connections require HTTPS"));
  const QHostAddress address(*request.dialAddress);
  if (address.protocol() != QAbstractSocket::IPv4Protocol) {
    throw ArgumentError(QStringLiteral("Pinned address is not an IPv4 address: ") +
                        *request.dialAddress);
  }
  return address.toString();
}

// The request as it goes on the wire. The client asks for gzip or deflate (and inflates what
// comes) unless the caller chose its own Accept-Encoding; every connection closes after its one
// request.
QByteArray requestBytes(const HttpRequest& request, bool& acceptsCompression) {
  const QUrl& url = request.url;
  QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
  if (target.isEmpty()) target = "/";
  if (url.hasQuery()) target += '?' + url.query(QUrl::FullyEncoded).toLatin1();

  const QByteArray method = request.method.toUpper();
  QByteArray bytes = method + ' ' + target + " HTTP/1.1\r\n";
  // A request dialled at a pinned address always names the URL's host; others may name their own.
  const bool ownHost = !request.dialAddress && hasHeader(request.headers, "Host");
  if (!ownHost) bytes += "Host: " + hostHeader(url) + "\r\n";
  acceptsCompression = !hasHeader(request.headers, "Accept-Encoding");
  if (acceptsCompression) bytes += "Accept-Encoding: gzip, deflate\r\n";
  for (const auto& [name, value] : request.headers) {
    if (name.compare("Content-Length", Qt::CaseInsensitive) == 0 ||
        name.compare("Connection", Qt::CaseInsensitive) == 0 ||
        (!ownHost && name.compare("Host", Qt::CaseInsensitive) == 0)) {
      continue;
    }
    bytes += name + ": " + value + "\r\n";
  }
  if (!request.body.isEmpty() || method == "POST" || method == "PUT" || method == "PATCH") {
    bytes += "Content-Length: " + QByteArray::number(request.body.size()) + "\r\n";
  }
  bytes += "Connection: close\r\n\r\n";
  return bytes + request.body;
}

}  // namespace

QByteArray HttpResponse::header(const QByteArray& name) const {
  for (const auto& [key, value] : headers) {
    if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
  }
  return {};
}

std::optional<OsErrorDetail> osErrorOf(std::exception_ptr error) {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const OsErrorCarrier& carrier) {
    return carrier.osError();
  } catch (...) {
    return std::nullopt;
  }
}

QByteArray pinnedHostHeader(const QUrl& url) { return hostHeader(url); }

HttpClient::HttpClient(Scheduler& scheduler) : scheduler_(scheduler) {}

QCoro::Task<HttpResponse> HttpClient::send(HttpRequest request) {
  // Only locals from here on: the client may be gone before the request ends.
  Scheduler& scheduler = scheduler_;
  const QString uri = request.redactedUrl.isEmpty() ? originOnly(request.url) : request.redactedUrl;
  const bool https = request.url.scheme() == QLatin1String("https");
  if (https) {
    // The first request of the process waits here, with the UI thread free, while the TLS library
    // loads (and, with an extra CA, the system's roots are read), rather than inside the build
    // below.
    QFuture<void> trust = tlsTrustReady(request.extraCaPem);
    if (!trust.isFinished()) co_await trust;
  }
  const QString target = validate(request, uri);
  std::optional<QSslConfiguration> tls;
  if (https) tls = tlsTrustConfiguration(request.extraCaPem);
  bool acceptsCompression = false;
  const QByteArray bytes = requestBytes(request, acceptsCompression);

  Exchange exchange(scheduler, request, uri);
  exchange.start(bytes, tls ? &*tls : nullptr, target, acceptsCompression);
  if (!exchange.done()) co_await qCoro(exchange.end(), &ExchangeEnd::ended);
  co_return exchange.result();
}

}  // namespace kivo

#include "http_client.moc"
