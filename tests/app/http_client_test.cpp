#include "app/services/http/http_client.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <QCoroTask>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTcpSocket>
#include <exception>
#include <functional>

#include "engine/errors.h"
#include "tests/support/test_panel.h"

namespace kivo {
namespace {

// Requests go to panel.test on loopback the way the app reaches its panel: dialled at the pinned
// address, checked against the name, with the test CA as the extra root.
class HttpClientTest : public ::testing::Test {
 protected:
  // Port 0 means the panel's main port. The URL carries the name to verify, while dialAddress
  // decides where the socket goes. Every phase limit is 1.5 s, so a broken test fails quickly
  // instead of hanging.
  HttpRequest panelRequest(const QByteArray& method, const QString& pathAndQuery,
                           quint16 port = 0) {
    HttpRequest request;
    request.method = method;
    request.url = QUrl(QStringLiteral("https://panel.test:%1%2")
                           .arg(port ? port : panel.port())
                           .arg(pathAndQuery));
    request.dialAddress = QStringLiteral("127.0.0.1");
    request.extraCaPem = TestPanel::testCaPem();
    request.connectTimeoutMs = 1500;
    request.responseTimeoutMs = 1500;
    request.bodyTimeoutMs = 1500;
    return request;
  }

  // QCoro::waitFor never returns when the task throws, so the failure is carried out by hand.
  HttpResponse send(const HttpRequest& request) {
    // The exception is caught inside the coroutine, and an empty response is returned so waitFor
    // completes. Rethrowing it afterwards keeps its dynamic type for the tests' typed catch
    // clauses.
    std::exception_ptr failure;
    auto run = [&]() -> QCoro::Task<HttpResponse> {
      try {
        co_return co_await client.send(request);
      } catch (...) {
        failure = std::current_exception();
      }
      co_return HttpResponse{};
    };
    HttpResponse response = QCoro::waitFor(run());
    if (failure) std::rethrow_exception(failure);
    return response;
  }

  // The panel is declared first, so it is destroyed after the client.
  TestPanel panel;
  HttpClient client;
};

TEST_F(HttpClientTest, AnswersComeBackWithStatusHeadersAndBody) {
  panel.route("POST", "/api/echo", {201, {{"X-Reply", "yes"}}, "created"});
  HttpRequest request = panelRequest("POST", QStringLiteral("/api/echo?a=1"));
  request.headers = {{"Content-Type", "application/json"}, {"X-Test", "42"}};
  request.body = R"({"k":1})";

  const HttpResponse response = send(request);
  EXPECT_EQ(response.statusCode, 201);
  // Header lookup ignores case: x-reply finds X-Reply.
  EXPECT_EQ(response.header("x-reply"), "yes");
  EXPECT_EQ(response.body, "created");

  ASSERT_EQ(panel.requests().size(), 1);
  const TestPanel::Request& seen = panel.requests()[0];
  EXPECT_EQ(seen.method, "POST");
  // The target the panel saw keeps the query string.
  EXPECT_EQ(seen.target, "/api/echo?a=1");
  EXPECT_EQ(seen.header("x-test"), "42");
  EXPECT_EQ(seen.body, R"({"k":1})");

  // Error statuses are answers too, whatever Qt makes of them.
  for (const int status : {400, 403, 404, 410, 503}) {
    // Routing the same path again changes its answer, which the loop relies on for each status.
    panel.route("GET", "/status", {status, {}, "why"});
    const HttpResponse answer = send(panelRequest("GET", QStringLiteral("/status")));
    EXPECT_EQ(answer.statusCode, status);
    EXPECT_EQ(answer.body, "why");
  }
}

TEST_F(HttpClientTest, PinnedConnectionSendsTheHostNameAsSniAndHostHeader) {
  // The leaf names panel.test and web.test only, no IP: it verifies only when the name check uses
  // the host name, not the dialled address.
  panel.route("GET", "/", {});
  // Both names on both listening ports, so the check does not depend on the default port.
  for (const char* host : {"panel.test", "web.test"}) {
    for (const quint16 port : {panel.port(), panel.alternatePort()}) {
      SCOPED_TRACE(std::string(host) + ':' + std::to_string(port));
      panel.clearRequests();
      HttpRequest request = panelRequest("GET", QStringLiteral("/"), port);
      // Only the name changes; the request is still dialled at loopback.
      request.url.setHost(QString::fromLatin1(host));
      EXPECT_EQ(send(request).statusCode, 200);
      ASSERT_EQ(panel.requests().size(), 1);
      // serverName is the SNI the panel received. The Host header carries the port. localPort
      // shows which listener took the connection.
      EXPECT_EQ(panel.requests()[0].serverName, QByteArray(host));
      EXPECT_EQ(panel.requests()[0].host, QByteArray(host) + ':' + QByteArray::number(port));
      EXPECT_EQ(panel.requests()[0].localPort, port);
    }
  }
}

TEST_F(HttpClientTest, RedirectIsReturnedNotFollowed) {
  const QByteArray location = "https://panel.test:" + QByteArray::number(panel.port()) + "/new";
  panel.route("GET", "/old", TestPanel::redirect(location));
  panel.route("GET", "/new", {200, {}, "moved"});

  const HttpResponse response = send(panelRequest("GET", QStringLiteral("/old")));
  EXPECT_EQ(response.statusCode, 302);
  EXPECT_EQ(response.header("Location"), location);
  // A single recorded request shows /new was never fetched.
  EXPECT_EQ(panel.requests().size(), 1);
}

TEST_F(HttpClientTest, ConnectLimitEndsOnceTheRequestIsSent) {
  // A slow answer is the response limit's business, not the connect limit's.
  TestPanel::Answer slow{200, {}, "late"};
  // The 400 ms delay exceeds both 200 ms limits, yet the answer arrives. Both limits must
  // therefore stop once the request is sent, leaving the wait to the 1.5 s response limit.
  slow.delayMs = 400;
  panel.route("GET", "/slow", slow);
  HttpRequest request = panelRequest("GET", QStringLiteral("/slow"));
  request.connectTimeoutMs = 200;
  request.requestTimeoutMs = 200;
  EXPECT_EQ(send(request).body, "late");
}

// What an ordinary server sends besides a plain body: chunks (with an extension and a trailer), a
// compressed body (the client asks for one), both at once, and answers that have no body.
TEST_F(HttpClientTest, ChunkedCompressedAndEmptyAnswersComeBackAsSent) {
  QByteArray text;
  for (int i = 0; i < 2000; ++i) text += "line " + QByteArray::number(i) + '\n';
  // Splits into 1000-byte chunks with a hex size line. Only the first chunk carries an extension.
  // A zero-size chunk with a trailer ends the body.
  auto chunked = [](const QByteArray& bytes) {
    QByteArray out;
    for (qsizetype at = 0; at < bytes.size(); at += 1000) {
      const QByteArray part = bytes.mid(at, 1000);
      out +=
          QByteArray::number(part.size(), 16) + (at == 0 ? ";note=1" : "") + "\r\n" + part + "\r\n";
    }
    return out + "0\r\nX-Trailer: t\r\n\r\n";
  };
  // compressBound gives the worst-case output size. compress2 at level 6 writes the zlib format,
  // and the buffer is then cut to the bytes actually written.
  QByteArray deflated(qsizetype(compressBound(uLong(text.size()))), '\0');
  uLongf deflatedSize = uLongf(deflated.size());
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(deflated.data()), &deflatedSize,
                      reinterpret_cast<const Bytef*>(text.constData()), uLong(text.size()), 6),
            Z_OK);
  deflated.resize(qsizetype(deflatedSize));

  panel.route("GET", "/chunked", {200, {{"Transfer-Encoding", "chunked"}}, chunked(text)});
  panel.route("GET", "/deflated", {200, {{"Content-Encoding", "deflate"}}, deflated});
  panel.route("GET", "/both",
              {200,
               {{"Content-Encoding", "deflate"}, {"Transfer-Encoding", "chunked"}},
               chunked(deflated)});
  for (const char* path : {"/chunked", "/deflated", "/both"}) {
    SCOPED_TRACE(path);
    const HttpResponse response = send(panelRequest("GET", QString::fromLatin1(path)));
    EXPECT_EQ(response.statusCode, 200);
    EXPECT_EQ(response.body, text);
    // The client advertises gzip and deflate on every request.
    EXPECT_EQ(panel.requests().last().header("accept-encoding"), "gzip, deflate");
  }

  // A 204 and a HEAD answer carry no body. The HEAD's Content-Length of 1234 must not make the
  // client wait for 1234 bytes.
  panel.route("GET", "/empty", {204, {}, {}});
  EXPECT_EQ(send(panelRequest("GET", QStringLiteral("/empty"))).statusCode, 204);
  panel.route("HEAD", "/head", {200, {{"Content-Length", "1234"}}, {}});
  const HttpResponse head = send(panelRequest("HEAD", QStringLiteral("/head")));
  EXPECT_EQ(head.statusCode, 200);
  EXPECT_EQ(head.header("content-length"), "1234");
  EXPECT_TRUE(head.body.isEmpty());
}

TEST(HttpTrustTest, ExtraCaIsAddedToTheSystemRootsEachKeptOnce) {
  const QList<QSslCertificate> system = QSslConfiguration::systemCaCertificates();
  ASSERT_FALSE(system.isEmpty());
  // Qt lists a root once per file that holds it (here its own file and the system's bundle).
  QList<QSslCertificate> distinct;
  for (const QSslCertificate& certificate : system) {
    if (!distinct.contains(certificate)) distinct.append(certificate);
  }
  // Duplicates are dropped and first-seen order is kept.
  EXPECT_EQ(systemTrustRoots(), distinct);

  const QList<QSslCertificate> trusted = trustedCertificates(TestPanel::testCaPem());
  // The extra CA is appended once, after every system root.
  ASSERT_EQ(trusted.size(), distinct.size() + 1);
  EXPECT_EQ(trusted.first(distinct.size()), distinct);
  EXPECT_EQ(trusted.last(), QSslCertificate(TestPanel::testCaPem()));

  // An empty PEM adds nothing. Text that is not PEM throws TlsException.
  EXPECT_EQ(trustedCertificates({}), distinct);
  EXPECT_THROW(trustedCertificates("not a certificate"), TlsException);
}

TEST(HttpTrustTest, WithoutAnExtraCaTheSystemRootsAreLookedUpByQtItself) {
  // Qt's default configuration trusts the system's roots through OpenSSL's lookup in the system's
  // certificate folder. Any list of its own, even an empty one or the very same roots, turns that
  // lookup off, so an equal configuration is the proof that nothing replaced it.
  QSslConfiguration expected = QSslConfiguration::defaultConfiguration();
  expected.setPeerVerifyMode(QSslSocket::VerifyPeer);
  EXPECT_EQ(tlsTrustConfiguration({}), expected);
  // Whitespace-only PEM counts as no extra CA.
  EXPECT_EQ(tlsTrustConfiguration("  \n"), expected);

  QSslConfiguration ownEmptyList = expected;
  ownEmptyList.setCaCertificates({});
  EXPECT_NE(tlsTrustConfiguration({}), ownEmptyList);

  const QSslConfiguration withExtra = tlsTrustConfiguration(TestPanel::testCaPem());
  EXPECT_EQ(withExtra.caCertificates(), trustedCertificates(TestPanel::testCaPem()));
  EXPECT_EQ(withExtra.peerVerifyMode(), QSslSocket::VerifyPeer);
}

// Every failure, with a secret in the path and the query that must never reach the error text.
struct FailureCase {
  // type is the expected typeName(), and fragment is a substring the error text must contain.
  const char* name;
  std::function<void(HttpRequest&)> adjust;
  const char* type;
  QString fragment;
  qint64 timeoutMs = 0;  // the limit a TimeoutException must report
};

class HttpFailureTest : public HttpClientTest {
 protected:
  HttpFailureTest() {
    silent.listen(QHostAddress::LocalHost, 0);  // accepts, never speaks TLS
    plain.listen(QHostAddress::LocalHost, 0);   // answers the TLS hello in plain HTTP
    // Whatever the client sends, including a TLS hello, gets a plain HTTP 400 and a disconnect.
    // The client reports that as a handshake failure.
    QObject::connect(&plain, &QTcpServer::newConnection, &plain, [this] {
      QTcpSocket* socket = plain.nextPendingConnection();
      socket->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
      socket->disconnectFromHost();
    });
    // The local server listens, notes its port, and closes when the constructor ends. A connection
    // to that port is then refused.
    QTcpServer closed;
    closed.listen(QHostAddress::LocalHost, 0);
    closedPort = closed.serverPort();
  }

  QTcpServer silent;
  QTcpServer plain;
  quint16 closedPort = 0;
  // The rogue panel presents a certificate the test CA did not issue.
  TestPanel rogue{TestPanel::Certificate::Rogue};
};

TEST_F(HttpFailureTest, FailuresAreTypedAndNameOnlyTheRedactedUrl) {
  TestPanel::Answer hang;
  hang.behaviour = TestPanel::Behaviour::Hang;
  // Prefix routes let the secret path suffix still reach these answers.
  panel.routePrefix("GET", "/subs/hang", hang);
  TestPanel::Answer close;
  close.behaviour = TestPanel::Behaviour::Close;
  panel.routePrefix("GET", "/subs/close", close);
  // Sends 100 of the 4000 body bytes, then stalls.
  TestPanel::Answer stall{200, {}, QByteArray(4000, 'x')};
  stall.behaviour = TestPanel::Behaviour::StallMidBody;
  stall.stallAfter = 100;
  panel.routePrefix("GET", "/subs/stall", stall);

  // Each timeout row shortens only the limit under test; the others stay generous.
  auto onPort = [](quint16 port) { return [port](HttpRequest& r) { r.url.setPort(port); }; };
  auto onPath = [](const char* path) {
    return [path](HttpRequest& r) { r.url.setPath(QString::fromLatin1(path)); };
  };
  const quint16 silentPort = silent.serverPort();
  // The whole-exchange row reuses the stall. The body limit stays at 1.5 s, so only the 250 ms
  // total limit can fire.
  const FailureCase cases[] = {
      {"certificate of another name", [](HttpRequest& r) { r.url.setHost("other.test"); },
       "CertificateException", "Certificate rejected"},
      {"extra CA missing", [](HttpRequest& r) { r.extraCaPem.clear(); }, "CertificateException",
       "Certificate rejected"},
      {"rogue certificate", onPort(rogue.port()), "CertificateException", "Certificate rejected"},
      {"extra CA not PEM", [](HttpRequest& r) { r.extraCaPem = "garbage"; }, "TlsException",
       "not a valid PEM certificate"},
      {"server without TLS", onPort(plain.serverPort()), "HandshakeException",
       "wrong version number"},
      {"closed port", onPort(closedPort), "SocketException", "Connection refused"},
      {"closed without answer", onPath("/subs/close/SECRETTOKEN"), "SocketException",
       "Connection closed"},
      {"no TLS handshake",
       [=](HttpRequest& r) {
         r.url.setPort(silentPort);
         r.connectTimeoutMs = 200;
       },
       "TimeoutException", "HTTP connect timed out", 200},
      {"request limit",
       [=](HttpRequest& r) {
         r.url.setPort(silentPort);
         r.requestTimeoutMs = 150;
       },
       "TimeoutException", "HTTP request timed out", 150},
      {"never answers",
       [](HttpRequest& r) {
         r.url.setPath("/subs/hang/SECRETTOKEN");
         r.responseTimeoutMs = 200;
       },
       "TimeoutException", "HTTP response head timed out", 200},
      {"stalls mid-body",
       [](HttpRequest& r) {
         r.url.setPath("/subs/stall/SECRETTOKEN");
         r.bodyTimeoutMs = 200;
       },
       "TimeoutException", "HTTP response body timed out", 200},
      {"whole exchange over its limit while every phase keeps to its own",
       [](HttpRequest& r) {
         r.url.setPath("/subs/stall/SECRETTOKEN");
         r.totalTimeoutMs = 250;
       },
       "TimeoutException", "HTTP exchange timed out", 250},
      {"pinned over http", [](HttpRequest& r) { r.url.setScheme("http"); }, "ArgumentError",
       "Pinned panel connections require HTTPS"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The secret sits in both the path and the query, so the check below covers both.
    HttpRequest request = panelRequest("GET", QStringLiteral("/subs/SECRETTOKEN?k=QUERYSECRET"));
    request.redactedUrl = QStringLiteral("https://panel.test/subs/<redacted>?");
    c.adjust(request);
    try {
      send(request);
      ADD_FAILURE() << "no failure";
    } catch (const Error& error) {
      EXPECT_EQ(error.typeName(), QString::fromLatin1(c.type)) << error.what();
      EXPECT_TRUE(error.text().contains(c.fragment)) << error.what();
      // A timeout must report the limit that fired, not the elapsed time.
      if (const auto* timeout = dynamic_cast<const TimeoutException*>(&error)) {
        EXPECT_EQ(timeout->durationMs(), c.timeoutMs);
      }
      // Argument and PEM errors carry no uri suffix in these expectations.
      if (QLatin1String(c.type) != QLatin1String("ArgumentError") &&
          QLatin1String(c.type) != QLatin1String("TlsException")) {
        EXPECT_TRUE(error.text().endsWith(QStringLiteral(", uri = ") + request.redactedUrl))
            << error.what();
      }
      EXPECT_FALSE(error.text().contains(QStringLiteral("SECRET"))) << error.what();
    }
  }
  // The rogue panel saw no request: the rejected certificate ends the exchange before anything is
  // sent.
  EXPECT_TRUE(rogue.requests().isEmpty());
}

TEST_F(HttpFailureTest, WithoutARedactedUrlOnlyTheOriginIsNamed) {
  HttpRequest request = panelRequest("GET", QStringLiteral("/subs/SECRETTOKEN?k=QUERYSECRET"));
  // With no redactedUrl set, the text keeps only scheme, host and port, and drops the path and
  // query.
  request.url.setPort(closedPort);
  try {
    send(request);
    ADD_FAILURE() << "no failure";
  } catch (const SocketException& error) {
    EXPECT_EQ(error.text(), QStringLiteral("SocketException: Connection refused, uri = "
                                           "https://panel.test:%1")
                                .arg(closedPort));
  }
}

}  // namespace
}  // namespace kivo
