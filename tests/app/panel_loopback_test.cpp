// SubscriptionService over real TLS against the local test panel: panel.test and web.test are
// pinned to 127.0.0.1 and trusted through the test CA. Name resolution is stood in for by the
// same loopback address, and the limits are shortened so that stalls end quickly.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <QCoroTask>
#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <cerrno>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "app/services/subscription/subscription_service.h"
#include "app/services/telemetry/telemetry_service.h"
#include "engine/errors.h"
#include "engine/json/json_parse.h"
#include "tests/support/in_memory_preferences.h"
#include "tests/support/test_panel.h"

namespace kivo {
namespace {

// AddressSanitizer keeps freed memory in quarantine and adds shadow memory, so resident growth
// measures the sanitizer there, not the reader: the bound is checked in the normal build only.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

using Json = nlohmann::ordered_json;

constexpr char kToken[] = "tokLoop42";
constexpr char kInvite[] = "INVITE-LOOP";

const QByteArray kDocument = R"({"inbounds":[{"type":"tun"}],)"
                             R"("outbounds":[{"type":"vless","tag":"proxy"}],)"
                             R"("dns":{"servers":[{"tag":"remote"}]},"route":{}})";

class PanelLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp.isValid());
    TelemetryService::Dependencies telemetry;
    telemetry.applicationSupportDirectory = [this] { return temp.path(); };
    TelemetryService::resetForTesting(std::move(telemetry));
  }

  void TearDown() override { TelemetryService::resetForTesting({}); }

  // The body's time limit of the service's requests, short so that a stalled body ends fast.
  qint64 bodyTimeoutCapMs = 300;

  std::unique_ptr<SubscriptionService> makeService() {
    SubscriptionService::Dependencies deps;
    deps.preferences = std::make_shared<InMemoryPreferences>();
    deps.loadCaPem = [] { return TestPanel::testCaPem(); };
    deps.pinnedAddresses =
        PinnedPanelAddresses{{QStringLiteral("panel.test"), QStringLiteral("127.0.0.1")},
                             {QStringLiteral("web.test"), QStringLiteral("127.0.0.1")}};
    deps.executor = [this](HttpRequest request) {
      sent.push_back(request);
      if (!request.dialAddress) request.dialAddress = QStringLiteral("127.0.0.1");
      request.responseTimeoutMs = qMin<qint64>(request.responseTimeoutMs, 2000);
      request.bodyTimeoutMs = qMin<qint64>(request.bodyTimeoutMs, bodyTimeoutCapMs);
      HttpClient client;
      return client.send(std::move(request));
    };
    return std::make_unique<SubscriptionService>(std::move(deps));
  }

  // QCoro::waitFor never returns when the task throws, so the failure is carried out by hand.
  template <typename T>
  T wait(QCoro::Task<T> task) {
    std::exception_ptr failure;
    auto run = [&]() -> QCoro::Task<std::optional<T>> {
      try {
        co_return co_await task;
      } catch (...) {
        failure = std::current_exception();
      }
      co_return std::nullopt;
    };
    std::optional<T> result = QCoro::waitFor(run());
    if (failure) std::rethrow_exception(failure);
    return *result;
  }

  template <typename T>
  QString errorOf(QCoro::Task<T> task) {
    try {
      wait(std::move(task));
    } catch (const std::exception& error) {
      return errorText(error);
    }
    return {};
  }

  QString url(const TestPanel& panel, const char* host, const QString& pathAndQuery) const {
    return QStringLiteral("https://%1:%2%3")
        .arg(QLatin1String(host))
        .arg(panel.port())
        .arg(pathAndQuery);
  }

  QString subscriptionUrl(const TestPanel& panel) const {
    return url(panel, "panel.test",
               QStringLiteral("/subs/") + kToken + QStringLiteral("/config.json"));
  }

  QString activationUrl(const TestPanel& panel) const {
    return url(panel, "web.test", QStringLiteral("/activate/") + kInvite);
  }

  QByteArray journal() const {
    QFile file(TelemetryService::instance().currentFile());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }

  QTemporaryDir temp;
  std::vector<HttpRequest> sent;
};

TEST_F(PanelLoopbackTest, PinnedRequestsNameTheHostNeverTheAddress) {
  TestPanel panel;
  auto service = makeService();
  const QByteArray settingsPath = QByteArray("/api/settings/") + kToken;
  panel.route("GET", QByteArray("/subs/") + kToken + "/config.json", {200, {}, kDocument});
  panel.route(
      "GET", QByteArray("/activate/") + kInvite,
      {200, {}, R"({"subscription_url":"https://panel.test/subs/t/config.json","name":"Acme"})"});
  panel.route("GET", settingsPath,
              {200,
               {},
               R"({"settings":{"ai_bypass":false,"bypass_domains":["x.com"]},"updated_at":"t1"})"});
  panel.route("PUT", settingsPath, {200, {}, R"({"updated_at":"t2"})"});

  EXPECT_EQ(QByteArray::fromStdString(wait(service->fetchConfig(subscriptionUrl(panel))).dump()),
            kDocument);
  EXPECT_EQ(wait(service->fetchActivation(activationUrl(panel)))["name"], "Acme");
  EXPECT_EQ(wait(service->fetchSettings(subscriptionUrl(panel))),
            SyncedSettings(false, {QStringLiteral("x.com")}, QStringLiteral("t1")));
  EXPECT_EQ(wait(service->pushSettings(subscriptionUrl(panel), Json{{"ai_bypass", true}})),
            QStringLiteral("t2"));

  ASSERT_EQ(panel.requests().size(), 4);
  const QByteArray port = QByteArray::number(panel.port());
  const struct {
    QByteArray serverName;
    QByteArray method;
  } expected[] = {
      {"panel.test", "GET"}, {"web.test", "GET"}, {"panel.test", "GET"}, {"panel.test", "PUT"}};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const TestPanel::Request& request = panel.requests()[i];
    EXPECT_EQ(request.serverName, expected[i].serverName);
    EXPECT_EQ(request.host, expected[i].serverName + ':' + port);
    EXPECT_EQ(request.method, expected[i].method);
  }
  EXPECT_EQ(panel.requests()[3].header("content-type"), "application/json");
  EXPECT_EQ(panel.requests()[3].body, R"({"ai_bypass":true})");
  for (const HttpRequest& request : sent) EXPECT_TRUE(request.dialAddress.has_value());
}

TEST_F(PanelLoopbackTest, StalledBodyEndsAsATimeoutThatNamesNoSecret) {
  TestPanel panel;
  auto service = makeService();
  TestPanel::Answer stalled{200, {}, QByteArray(4096, ' ')};
  stalled.behaviour = TestPanel::Behaviour::StallMidBody;
  stalled.stallAfter = 10;
  panel.routePrefix("", "/", stalled);

  // Both dial targets are tried, each ends when its body limit runs out.
  const QString expected =
      QStringLiteral(
          "TimeoutException after 0:00:00.300000: HTTP response body timed out, uri = ") +
      url(panel, "web.test", QStringLiteral("/activate/<redacted>?"));
  EXPECT_EQ(errorOf(service->fetchActivation(activationUrl(panel))), expected);
  EXPECT_EQ(panel.requests().size(), 2);

  EXPECT_FALSE(wait(service->fetchSettings(subscriptionUrl(panel))).has_value());
  EXPECT_EQ(panel.requests().size(), 4);
  // Appends run in call order: once this one is written, so are the records before it.
  auto marker = []() -> QCoro::Task<bool> {
    QCoro::Task<void> written = TelemetryService::instance().logEvent(QStringLiteral("marker"));
    co_await written;
    co_return true;
  };
  wait(marker());
  const QByteArray written = journal();
  EXPECT_TRUE(written.contains("settings_fetch_failed"));
  EXPECT_TRUE(written.contains("HTTP response body timed out"));
  EXPECT_FALSE(written.contains(kToken));
  EXPECT_FALSE(written.contains(kInvite));
}

TEST_F(PanelLoopbackTest, ClosedConnectionIsASocketErrorThatNamesNoSecret) {
  TestPanel panel;
  auto service = makeService();
  TestPanel::Answer closed;
  closed.behaviour = TestPanel::Behaviour::Close;
  panel.routePrefix("", "/", closed);
  const QString error = errorOf(service->fetchActivation(activationUrl(panel)));
  EXPECT_TRUE(error.startsWith(QStringLiteral("SocketException: "))) << error.toStdString();
  EXPECT_TRUE(error.endsWith(url(panel, "web.test", QStringLiteral("/activate/<redacted>?"))))
      << error.toStdString();
}

TEST_F(PanelLoopbackTest, RejectedCertificateIsNotRetriedThroughNameResolution) {
  TestPanel rogue(TestPanel::Certificate::Rogue);
  auto service = makeService();
  EXPECT_TRUE(errorOf(service->fetchConfig(subscriptionUrl(rogue)))
                  .startsWith(QStringLiteral("CertificateException: ")));
  EXPECT_EQ(sent.size(), 1u);
  sent.clear();
  EXPECT_EQ(errorOf(service->fetchActivation(activationUrl(rogue))),
            QStringLiteral("Exception: TLS validation failed for activation endpoint."));
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_TRUE(rogue.requests().isEmpty());
}

TEST_F(PanelLoopbackTest, RedirectToAnotherHostOnThePinnedPathFails) {
  TestPanel panel;
  auto service = makeService();
  panel.route("GET", QByteArray("/subs/") + kToken + "/config.json",
              TestPanel::redirect("https://evil.test:" + QByteArray::number(panel.port()) +
                                  "/subs/x/config.json"));
  EXPECT_EQ(errorOf(service->fetchConfig(subscriptionUrl(panel))),
            QStringLiteral("Bad state: Pinned panel connection changed origin"));
  EXPECT_EQ(panel.requests().size(), 1);
}

TEST_F(PanelLoopbackTest, SocketFailureReportsTheOperatingSystemsError) {
  // A socket bound to a port but never listening keeps that port ours and refuses every
  // connection: no other test can take the port meanwhile.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{holder};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const quint16 closedPort = ntohs(address.sin_port);
  auto service = makeService();
  const QString url = QStringLiteral("https://panel.test:%1/subs/%2/config.json")
                          .arg(closedPort)
                          .arg(QLatin1String(kToken));
  EXPECT_TRUE(errorOf(service->fetchConfig(url))
                  .startsWith(QStringLiteral("SocketException: Connection refused")));

  Json failed;
  for (const QByteArray& line : journal().split('\n')) {
    if (line.isEmpty()) continue;
    const Json record = Json::parse(line.toStdString());
    if (record["event"] == "subscription_fetch_failed") failed = record;
  }
  ASSERT_TRUE(failed.is_object());
  EXPECT_EQ(failed["fields"]["error_kind"], "socket");
  EXPECT_EQ(failed["fields"]["os_error_message"], "Connection refused");
  EXPECT_EQ(failed["fields"]["os_error_code"], ECONNREFUSED);
}

// ---------------------------------------------------------------------------------------------
// Hostile answers: every reader of a panel answer ends in its own error, never in a crash, an
// unbounded body or the JSON library's text.

enum class Reader { Subscription, Activation, SettingsRead, SettingsWrite };
enum class Hostile {
  NestingAtLimit,
  NestingOnePast,
  NumberOutOfRange,
  BodyAtLimit,
  BodyOneByteOver,
  LengthAnnouncedOverLimit,
  LengthPromisesMoreThanSent,
  BodyStopsHalfWay,
  EndlessHead,
  OversizedHeader,
  ManyHeaders,
  CorruptGzip,
  GzipBomb,
  EndlessChunkedBody,
};

struct ReaderTraits {
  const char* name;
  QByteArray method;
  QByteArray path;
  QByteArray body;  // a valid answer object that ends in "}"
  qint64 limit;
};

ReaderTraits traitsOf(Reader reader) {
  const QByteArray settings = QByteArray("/api/settings/") + kToken;
  switch (reader) {
    case Reader::Subscription:
      return {"Subscription", "GET", QByteArray("/subs/") + kToken + "/config.json", kDocument,
              SubscriptionService::kSubscriptionMaxBodyBytes};
    case Reader::Activation:
      return {"Activation", "GET", QByteArray("/activate/") + kInvite,
              R"({"subscription_url":"https://panel.test/subs/t/config.json","name":"Acme"})",
              SubscriptionService::kActivationMaxBodyBytes};
    case Reader::SettingsRead:
      return {"SettingsRead", "GET", settings,
              R"({"settings":{"ai_bypass":false,"bypass_domains":["x.com"]},"updated_at":"t1"})",
              SubscriptionService::kSettingsMaxBodyBytes};
    case Reader::SettingsWrite:
      return {"SettingsWrite", "PUT", settings, R"({"updated_at":"t2"})",
              SubscriptionService::kSettingsMaxBodyBytes};
  }
  return {};
}

const char* hostileName(Hostile hostile) {
  switch (hostile) {
    case Hostile::NestingAtLimit:
      return "NestingAtLimit";
    case Hostile::NestingOnePast:
      return "NestingOnePast";
    case Hostile::NumberOutOfRange:
      return "NumberOutOfRange";
    case Hostile::BodyAtLimit:
      return "BodyAtLimit";
    case Hostile::BodyOneByteOver:
      return "BodyOneByteOver";
    case Hostile::LengthAnnouncedOverLimit:
      return "LengthAnnouncedOverLimit";
    case Hostile::LengthPromisesMoreThanSent:
      return "LengthPromisesMoreThanSent";
    case Hostile::BodyStopsHalfWay:
      return "BodyStopsHalfWay";
    case Hostile::EndlessHead:
      return "EndlessHead";
    case Hostile::OversizedHeader:
      return "OversizedHeader";
    case Hostile::ManyHeaders:
      return "ManyHeaders";
    case Hostile::CorruptGzip:
      return "CorruptGzip";
    case Hostile::GzipBomb:
      return "GzipBomb";
    case Hostile::EndlessChunkedBody:
      return "EndlessChunkedBody";
  }
  return "";
}

void PrintTo(Reader reader, std::ostream* os) { *os << traitsOf(reader).name; }
void PrintTo(Hostile hostile, std::ostream* os) { *os << hostileName(hostile); }

// The answer's object with one more member `"x": value` before its closing brace.
QByteArray withMember(const QByteArray& object, const QByteArray& value) {
  return object.left(object.size() - 1) + R"(,"x":)" + value + "}";
}

QByteArray nestedArrays(int depth) { return QByteArray(depth, '[') + QByteArray(depth, ']'); }

QByteArray gzipOf(const QByteArray& data) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  QByteArray out(qsizetype(deflateBound(&stream, uLong(data.size())) + 32), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
  stream.avail_in = uInt(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = uInt(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(qsizetype(stream.total_out));
  deflateEnd(&stream);
  return out;
}

// 64 MiB of spaces in about 64 KiB: far past every reader's limit once inflated.
const QByteArray& gzipBomb() {
  static const QByteArray bomb = gzipOf(QByteArray(64 * 1024 * 1024, ' '));
  return bomb;
}

TestPanel::Answer hostileAnswer(const ReaderTraits& traits, Hostile hostile) {
  TestPanel::Answer answer{200, {}, traits.body};
  const QByteArray padded = traits.body + QByteArray(traits.limit - traits.body.size(), ' ');
  switch (hostile) {
    case Hostile::NestingAtLimit:  // the answer object is the first level
      answer.body = withMember(traits.body, nestedArrays(kJsonMaxDepth - 1));
      break;
    case Hostile::NestingOnePast:
      answer.body = withMember(traits.body, nestedArrays(kJsonMaxDepth));
      break;
    case Hostile::NumberOutOfRange:
      answer.body = withMember(traits.body, "1e999");
      break;
    case Hostile::BodyAtLimit:
      answer.body = padded;
      break;
    case Hostile::BodyOneByteOver:
      answer.body = padded + ' ';
      break;
    case Hostile::LengthAnnouncedOverLimit:
      // Only the head and a few bytes arrive: the announced length alone must end the request.
      answer.headers = {{"Content-Length", QByteArray::number(traits.limit + 1)}};
      answer.behaviour = TestPanel::Behaviour::StallMidBody;
      answer.stallAfter = 5;
      break;
    case Hostile::LengthPromisesMoreThanSent:
      answer.headers = {{"Content-Length", QByteArray::number(traits.body.size() + 100)}};
      break;
    case Hostile::BodyStopsHalfWay:
      answer.behaviour = TestPanel::Behaviour::StallMidBody;
      answer.stallAfter = traits.body.size() / 2;
      break;
    case Hostile::EndlessHead:
      answer.behaviour = TestPanel::Behaviour::EndlessHead;
      break;
    case Hostile::OversizedHeader:
      answer.headers = {{"X-Big", QByteArray(1024 * 1024, 'b')}};
      break;
    case Hostile::ManyHeaders:
      for (int i = 0; i < 10000; ++i) {
        answer.headers.append({"X-H" + QByteArray::number(i), QByteArray(90, 'h')});
      }
      break;
    case Hostile::CorruptGzip: {
      // The answer compressed, one byte in the middle of its compressed data flipped: the
      // stream either breaks or fails its check sum.
      answer.body = gzipOf(traits.body);
      answer.body[answer.body.size() / 2] = char(answer.body[answer.body.size() / 2] ^ 0x55);
      answer.headers = {{"Content-Encoding", "gzip"}};
      break;
    }
    case Hostile::GzipBomb:
      answer.body = gzipBomb();
      answer.headers = {{"Content-Encoding", "gzip"}};
      break;
    case Hostile::EndlessChunkedBody:
      answer.behaviour = TestPanel::Behaviour::EndlessChunkedBody;
      break;
  }
  return answer;
}

// The growth of the process's resident memory that a case may cause at its peak, or 0 when the
// case has no bound of its own.
qint64 memoryBound(const ReaderTraits& traits, Hostile hostile) {
  switch (hostile) {
    case Hostile::EndlessHead:
    case Hostile::OversizedHeader:
    case Hostile::ManyHeaders:
      return 64LL * 1024 * 1024;
    case Hostile::GzipBomb:
    case Hostile::EndlessChunkedBody:
      // The body is read into one buffer reserved once for the limit. Under a small limit what
      // else a read costs (TLS and socket buffers, the panel's own) counts most: a few MiB.
      return qMax(2 * traits.limit, 8LL * 1024 * 1024);
    default:
      return 0;
  }
}

// A field of the process's status in bytes: its resident memory ("VmRSS") or the peak of it since
// the last reset ("VmHWM").
qint64 statusBytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stoll(line.substr(prefix.size())) * 1024;
  }
  return -1;
}

void resetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The start of the text each reader ends in ("ok" for success).
QString expectedOutcome(const ReaderTraits& traits, Hostile hostile) {
  switch (hostile) {
    case Hostile::NestingAtLimit:
    case Hostile::BodyAtLimit:
      return QStringLiteral("ok");
    case Hostile::NestingOnePast:
      return QStringLiteral("FormatException: Answer nests deeper than 128 levels");
    case Hostile::NumberOutOfRange:
      return QStringLiteral("FormatException: Answer holds a number out of range");
    case Hostile::BodyOneByteOver:
    case Hostile::LengthAnnouncedOverLimit:
      return QStringLiteral("HttpException: Answer body exceeds %1 bytes").arg(traits.limit);
    case Hostile::LengthPromisesMoreThanSent:
      return QStringLiteral("SocketException: ");
    case Hostile::BodyStopsHalfWay:
      return QStringLiteral("TimeoutException after 0:00:00.300000: HTTP response body timed out");
    case Hostile::EndlessHead:
    case Hostile::OversizedHeader:
    case Hostile::ManyHeaders:
      return QStringLiteral("HttpException: Answer head exceeds 65536 bytes");
    case Hostile::CorruptGzip:
      return QStringLiteral("SocketException: Decompression failed: ");
    case Hostile::GzipBomb:
    case Hostile::EndlessChunkedBody:
      return QStringLiteral("HttpException: Answer body exceeds %1 bytes").arg(traits.limit);
  }
  return {};
}

class PanelHostileAnswerTest : public PanelLoopbackTest,
                               public ::testing::WithParamInterface<std::tuple<Reader, Hostile>> {
 protected:
  // The message of the last failure record of the settings requests written after `from` bytes
  // of the journal, or "ok" when none.
  QString settingsFailure(const char* event, qsizetype from) {
    auto marker = []() -> QCoro::Task<bool> {
      QCoro::Task<void> written = TelemetryService::instance().logEvent(QStringLiteral("marker"));
      co_await written;
      co_return true;
    };
    wait(marker());
    QString message = QStringLiteral("ok");
    for (const QByteArray& line : journal().mid(from).split('\n')) {
      if (line.isEmpty()) continue;
      const Json record = Json::parse(line.toStdString());
      if (record["event"] == event)
        message = QString::fromStdString(record["message"].get<std::string>());
    }
    return message;
  }

  QString outcome(Reader reader, SubscriptionService& service, const TestPanel& panel) {
    const qsizetype from = journal().size();
    switch (reader) {
      case Reader::Subscription: {
        const QString error = errorOf(service.fetchConfig(subscriptionUrl(panel)));
        return error.isEmpty() ? QStringLiteral("ok") : error;
      }
      case Reader::Activation: {
        const QString error = errorOf(service.fetchActivation(activationUrl(panel)));
        return error.isEmpty() ? QStringLiteral("ok") : error;
      }
      case Reader::SettingsRead: {
        const bool read = wait(service.fetchSettings(subscriptionUrl(panel))).has_value();
        const QString failure = settingsFailure("settings_fetch_failed", from);
        return read == (failure == QLatin1String("ok")) ? failure : QStringLiteral("mixed");
      }
      case Reader::SettingsWrite: {
        const bool written =
            wait(service.pushSettings(subscriptionUrl(panel), Json{{"ai_bypass", true}}))
                .has_value();
        const QString failure = settingsFailure("settings_push_http_failed", from);
        return written == (failure == QLatin1String("ok")) ? failure : QStringLiteral("mixed");
      }
    }
    return {};
  }
};

// A panel on a thread of its own, like a server in another process: it writes as fast as the
// loopback takes the bytes, whatever the client's thread is busy with. Routes are set while no
// request is in flight.
class PanelOnItsOwnThread {
 public:
  PanelOnItsOwnThread() {
    thread_.start();
    context_.moveToThread(&thread_);
    onThread([this] { panel_ = std::make_unique<TestPanel>(); });
  }
  ~PanelOnItsOwnThread() {
    onThread([this] { panel_.reset(); });
    thread_.quit();
    thread_.wait();
  }
  PanelOnItsOwnThread(const PanelOnItsOwnThread&) = delete;
  PanelOnItsOwnThread& operator=(const PanelOnItsOwnThread&) = delete;

  TestPanel& operator*() const { return *panel_; }

 private:
  void onThread(const std::function<void()>& work) {
    QMetaObject::invokeMethod(&context_, work, Qt::BlockingQueuedConnection);
  }

  QThread thread_;
  QObject context_;
  std::unique_ptr<TestPanel> panel_;
};

TEST_P(PanelHostileAnswerTest, EndsInTheReadersOwnError) {
  const auto [reader, hostile] = GetParam();
  const ReaderTraits traits = traitsOf(reader);
  const PanelOnItsOwnThread server;
  TestPanel& panel = *server;
  // A body that never ends must meet the reader's size limit, not the time limit: the 8 MiB take
  // longer than the short limit on a slow machine (a sanitizer build), so those cases get a long
  // one.
  if (hostile == Hostile::EndlessChunkedBody || hostile == Hostile::GzipBomb) {
    bodyTimeoutCapMs = 10'000;
  }
  auto service = makeService();
  panel.route(traits.method, traits.path, hostileAnswer(traits, hostile));
  // What the process's first HTTPS exchange costs once (the TLS library, the trust store) is paid
  // before the measure, on a path of its own so that nothing of the reader's is cached.
  panel.route("GET", "/warm-up", {200, {}, "ok"});
  HttpRequest warmUp;
  warmUp.url = QUrl(url(panel, "panel.test", QStringLiteral("/warm-up")));
  warmUp.dialAddress = QStringLiteral("127.0.0.1");
  warmUp.extraCaPem = TestPanel::testCaPem();
  HttpClient client;
  ASSERT_EQ(wait(client.send(warmUp)).body, "ok");

  resetPeakResident();
  const qint64 resident = statusBytes("VmRSS");
  // Where the kernel cannot reset the peak, the peak says nothing about this case.
  const bool peakReset = statusBytes("VmHWM") - resident < 1024 * 1024;
  const QString result = outcome(reader, *service, panel);
  const qint64 growth = statusBytes("VmHWM") - resident;
  RecordProperty("resident_growth_kib", std::to_string(growth / 1024));
  if (const qint64 bound = memoryBound(traits, hostile); bound && peakReset && !kSanitized) {
    EXPECT_LT(growth, bound) << "resident memory grew by " << growth / 1024 << " KiB";
  }
  const QString expected = expectedOutcome(traits, hostile);
  EXPECT_TRUE(result.startsWith(expected)) << result.left(300).toStdString();
  EXPECT_FALSE(result.contains(QLatin1String("[json.exception"))) << result.toStdString();
  EXPECT_FALSE(result.contains(QLatin1String(kToken))) << result.toStdString();
  // The process goes on: the same service still reads an ordinary answer.
  panel.route(traits.method, traits.path, {200, {}, traits.body});
  EXPECT_EQ(outcome(reader, *service, panel), QStringLiteral("ok"));
}

INSTANTIATE_TEST_SUITE_P(
    Readers, PanelHostileAnswerTest,
    ::testing::Combine(
        ::testing::Values(Reader::Subscription, Reader::Activation, Reader::SettingsRead,
                          Reader::SettingsWrite),
        ::testing::Values(Hostile::NestingAtLimit, Hostile::NestingOnePast,
                          Hostile::NumberOutOfRange, Hostile::BodyAtLimit, Hostile::BodyOneByteOver,
                          Hostile::LengthAnnouncedOverLimit, Hostile::LengthPromisesMoreThanSent,
                          Hostile::BodyStopsHalfWay, Hostile::EndlessHead, Hostile::OversizedHeader,
                          Hostile::ManyHeaders, Hostile::CorruptGzip, Hostile::GzipBomb,
                          Hostile::EndlessChunkedBody)),
    [](const ::testing::TestParamInfo<std::tuple<Reader, Hostile>>& info) {
      return std::string(traitsOf(std::get<0>(info.param)).name) + "_" +
             hostileName(std::get<1>(info.param));
    });

// ---------------------------------------------------------------------------------------------
// The standard ports over real sockets: the panel listens on a loopback address of its own (so
// that nothing else on the machine is in the way) on 443 and 9443, and the service runs with the
// production HTTP client. Binding these ports needs the right to bind low ports; without it the
// tests are skipped.

class PanelStandardPortsTest : public PanelLoopbackTest {
 protected:
  // A panel at `address` on `ports`, or none when they cannot be bound here.
  std::unique_ptr<TestPanel> panelAt(const QString& address, const QList<quint16>& ports) {
    try {
      return std::make_unique<TestPanel>(TestPanel::Certificate::Panel, Scheduler::main(), ports,
                                         address);
    } catch (const std::runtime_error&) {
      return nullptr;
    }
  }

  std::unique_ptr<SubscriptionService> productionService(const QString& address) {
    SubscriptionService::Dependencies deps;
    deps.preferences = std::make_shared<InMemoryPreferences>();
    deps.loadCaPem = [] { return TestPanel::testCaPem(); };
    deps.pinnedAddresses = PinnedPanelAddresses{{QStringLiteral("panel.test"), address},
                                                {QStringLiteral("web.test"), address}};
    return std::make_unique<SubscriptionService>(std::move(deps));
  }

  static QString standardSubscriptionUrl() {
    return QStringLiteral("https://panel.test/subs/") + kToken + QStringLiteral("/config.json");
  }
};

TEST_F(PanelStandardPortsTest, PinnedRequestOn443SendsTheHostWithoutAPort) {
  const QString address = QStringLiteral("127.61.7.34");
  auto panel = panelAt(address, {443});
  if (!panel) GTEST_SKIP() << "cannot bind " << address.toStdString() << ":443 here";
  panel->route("GET", QByteArray("/subs/") + kToken + "/config.json", {200, {}, kDocument});
  auto service = productionService(address);

  EXPECT_EQ(QByteArray::fromStdString(wait(service->fetchConfig(standardSubscriptionUrl())).dump()),
            kDocument);
  ASSERT_EQ(panel->requests().size(), 1);
  EXPECT_EQ(panel->requests()[0].host, "panel.test");
  EXPECT_EQ(panel->requests()[0].serverName, "panel.test");
  EXPECT_EQ(panel->requests()[0].localPort, 443);
}

TEST_F(PanelStandardPortsTest, RefusedStandardPortFallsBackTo9443OnThePinnedAddress) {
  const QString address = QStringLiteral("127.61.7.35");
  auto panel = panelAt(address, {9443});  // nothing listens on 443 there: refused
  if (!panel) GTEST_SKIP() << "cannot bind " << address.toStdString() << ":9443 here";
  const QByteArray settingsPath = QByteArray("/api/settings/") + kToken;
  panel->route("GET", QByteArray("/subs/") + kToken + "/config.json", {200, {}, kDocument});
  panel->route("GET", settingsPath,
               {200, {}, R"({"settings":{"ai_bypass":false},"updated_at":"t"})"});
  auto service = productionService(address);

  // The subscription fetch walks its own candidates; the settings read goes through the shared
  // port fallback. Both reach the pinned address on 9443 without trying name resolution.
  EXPECT_EQ(QByteArray::fromStdString(wait(service->fetchConfig(standardSubscriptionUrl())).dump()),
            kDocument);
  const std::optional<SyncedSettings> settings =
      wait(service->fetchSettings(standardSubscriptionUrl()));
  ASSERT_TRUE(settings.has_value());
  EXPECT_FALSE(settings->aiBypass());

  ASSERT_EQ(panel->requests().size(), 2);
  for (const TestPanel::Request& request : panel->requests()) {
    EXPECT_EQ(request.localPort, 9443);
    EXPECT_EQ(request.host, "panel.test:9443");
    EXPECT_EQ(request.serverName, "panel.test");
  }
  auto marker = []() -> QCoro::Task<bool> {
    QCoro::Task<void> recorded = TelemetryService::instance().logEvent(QStringLiteral("marker"));
    co_await recorded;
    co_return true;
  };
  wait(marker());
  const QByteArray written = journal();
  EXPECT_TRUE(written.contains("subscription_fetch_retrying_alternate_bootstrap"));
  EXPECT_TRUE(written.contains("panel_fetch_retrying_alternate_port"));
  EXPECT_FALSE(written.contains(kToken));
}

}  // namespace
}  // namespace kivo
