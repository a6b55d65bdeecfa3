// The telemetry upload: the request a sealed journal is sent with, its anonymised gzip body, and
// the pass over the pending folder (order, per-pass limit, delivered and failed answers, files
// with nothing to send, one pass at a time). On virtual time with a fake executor, plus one
// exchange with the local HTTPS panel.

#include "app/services/telemetry/telemetry_upload.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "app/services/http/http_client.h"
#include "app/services/telemetry/telemetry_service.h"
#include "engine/errors.h"
#include "tests/support/in_memory_preferences.h"
#include "tests/support/task_test_utils.h"
#include "tests/support/test_panel.h"

namespace kivo {
namespace {

using Json = nlohmann::ordered_json;

constexpr qint64 kHourMs = 3600 * 1000;
const QByteArray kCaPem = "-----BEGIN CERTIFICATE-----\ntest\n-----END CERTIFICATE-----\n";

QByteArray gunzip(const QByteArray& data) {
  z_stream stream{};
  if (inflateInit2(&stream, 31) != Z_OK) return "<inflateInit2 failed>";
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
  stream.avail_in = uInt(data.size());
  QByteArray out;
  char chunk[4096];
  int result = Z_OK;
  while (result == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    result = inflate(&stream, Z_NO_FLUSH);
    out.append(chunk, qsizetype(sizeof chunk - stream.avail_out));
  }
  inflateEnd(&stream);
  return result == Z_STREAM_END ? out : QByteArray("<not a complete gzip stream>");
}

// A record as the journal writes it: identifiers, server and time stamp included.
Json journalRecord(const std::string& event, Json fields = nullptr, Json metrics = nullptr,
                   const std::string& level = "info") {
  Json record = {
      {"ts", "2026-01-01T00:00:00.000Z"},
      {"platform", "macos"},
      {"runtime", "flutter"},
      {"environment", "test"},
      {"release", "1.4.2+311"},
      {"installation_id", "0123456789abcdef"},
      {"device_id", "fedcba9876543210"},
      {"user_id", "alice"},
      {"session_id", "1767225600000-abcdef"},
      {"scenario_id", nullptr},
      {"selected_server", "de-1"},
      {"method", "xhttp"},
      {"network_type", "wifi"},
      {"level", level},
      {"event", event},
  };
  if (!fields.is_null()) record["fields"] = std::move(fields);
  if (!metrics.is_null()) record["metrics"] = std::move(metrics);
  return record;
}

QByteArray ndjson(const std::vector<Json>& records) {
  QByteArray text;
  for (const Json& record : records) text += QByteArray::fromStdString(record.dump()) + '\n';
  return text;
}

// What the panel receives for a journal record of `event` written by journalRecord.
std::string anonymousLine(const std::string& event, const std::string& level, Json fields = nullptr,
                          Json metrics = nullptr) {
  Json line = {{"event", event},        {"level", level},         {"platform", "macos"},
               {"runtime", "flutter"},  {"network_type", "wifi"}, {"method", "xhttp"},
               {"release", "1.4.2+311"}};
  if (!fields.is_null()) line["fields"] = std::move(fields);
  if (!metrics.is_null()) line["metrics"] = std::move(metrics);
  return line.dump() + "\n";
}

QCoro::Task<HttpResponse> answerStatus(int status) {
  HttpResponse response;
  response.statusCode = status;
  response.body = "ok";
  co_return response;
}

QCoro::Task<HttpResponse> failWith(std::exception_ptr error) {
  std::rethrow_exception(error);
  co_return HttpResponse{};
}

QCoro::Task<HttpResponse> waitForAnswer(SharedTask<HttpResponse> answer) {
  co_return co_await answer;
}

QCoro::Task<QByteArray> gzipInline(QByteArray data) { co_return gzipCompress(data); }

// A journal worker that takes a turn of virtual time per piece of work, as a busy disk would.
QCoro::Task<void> laterOnTheWorker(ManualScheduler& scheduler, std::function<void()> work) {
  co_await sleep(scheduler, 10);
  work();
}

QCoro::Task<QByteArray> gzipFailing(QByteArray) {
  throw Exception(QStringLiteral("gzip: compression failed"));
  co_return QByteArray();
}

// ---------------------------------------------------------------------------------------------
// Pure pieces

TEST(TelemetryUploadPieces, RequestFromTheSubscriptionUrl) {
  struct Case {
    const char* url;
    const char* uri;  // null: no request
    const char* token;
  };
  const Case cases[] = {
      {"https://panel.test/subs/tok-42/config.json?lang=en#top",
       "https://panel.test/api/telemetry/events?lang=en#top", "tok-42"},
      {"https://panel.test:9443/x/subs/abc/config.json",
       "https://panel.test:9443/api/telemetry/events", "abc"},
      {"https://panel.test/subs/a%2Bb/config.json", "https://panel.test/api/telemetry/events",
       "a+b"},
      {"https://panel.test/subs/v2/tok/config.json", nullptr, nullptr},
      {"https://panel.test/subs/config.json", nullptr, nullptr},
      {"https://panel.test/config.json", nullptr, nullptr},
      {"https://panel.test/subs/tok/other.json", nullptr, nullptr},
      {"", nullptr, nullptr},
      // The token goes into a header: control characters or spaces in it would forge headers.
      {"https://panel.test/subs/a%0D%0AX-Evil:%201/config.json", nullptr, nullptr},
      {"https://panel.test/subs/a%20b/config.json", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    const auto request = telemetryUploadRequest(QString::fromUtf8(c.url));
    ASSERT_EQ(request.has_value(), c.uri != nullptr) << c.url;
    if (!request) continue;
    EXPECT_EQ(request->uri.toString(), QString::fromUtf8(c.uri)) << c.url;
    EXPECT_EQ(request->token, QString::fromUtf8(c.token)) << c.url;
  }
}

TEST(TelemetryUploadPieces, BodyKeepsAnonymisedRecordsOfAllowedEvents) {
  QByteArray contents;
  contents += "\n  \n";
  contents +=
      ndjson({journalRecord("connect_requested", {{"initiator", "user"}, {"server", "de-1"}}),
              journalRecord("component_log", {{"component", "vpn_state"}}, nullptr, "debug")});
  contents += "[1,2]\n";
  contents += "{\"event\":\"connect_fail";  // cut short by a crash
  contents += "\n";
  Json withBadText =
      journalRecord("connect_failed", {{"reason", "dpi_detected"}}, {{"elapsed_ms", 900}}, "fatal");
  withBadText["message"] = "PLACEHOLDER";
  QByteArray badLine = QByteArray::fromStdString(withBadText.dump());
  badLine.replace("PLACEHOLDER", "bad \xff\xfe bytes");  // malformed UTF-8 is replaced, not fatal
  contents += badLine;                                   // the last line has no line feed

  const TelemetryUploadBody body = telemetryUploadBody(contents);
  EXPECT_EQ(body.platform, "macos");
  EXPECT_EQ(body.incompleteLines, 1);
  EXPECT_EQ(body.ndjson.toStdString(),
            anonymousLine("connect_requested", "info", {{"initiator", "user"}}) +
                anonymousLine("connect_failed", "info", {{"reason", "dpi_detected"}},
                              {{"elapsed_ms", 900}}));

  // Nothing allow-listed: nothing to send.
  EXPECT_TRUE(telemetryUploadBody(
                  ndjson({journalRecord("component_log"), journalRecord("session_started")}))
                  .ndjson.isEmpty());
  EXPECT_TRUE(telemetryUploadBody("").ndjson.isEmpty());
}

TEST(TelemetryUploadPieces, PlatformHeaderComesFromTheFirstRecord) {
  auto withPlatform = [](const Json& platform) {
    Json record = journalRecord("connect_requested");
    record["platform"] = platform;
    return ndjson({record});
  };
  EXPECT_EQ(telemetryUploadBody(withPlatform("linux")).platform, "linux");
  EXPECT_EQ(telemetryUploadBody("\n" + withPlatform("windows")).platform, "windows");
  // Anything that is not a platform name that may be reported gives the default.
  EXPECT_EQ(telemetryUploadBody(withPlatform("")).platform, "macos");
  EXPECT_EQ(telemetryUploadBody(withPlatform(7)).platform, "macos");
  EXPECT_EQ(telemetryUploadBody(withPlatform("macos\r\nX-Evil: 1")).platform, "macos");
  EXPECT_EQ(telemetryUploadBody(withPlatform("alice's mac")).platform, "macos");
  EXPECT_EQ(telemetryUploadBody("{broken\n" + withPlatform("linux")).platform, "macos");
  EXPECT_EQ(telemetryUploadBody("[1]\n" + withPlatform("linux")).platform, "macos");
}

TEST(TelemetryUploadPieces, GzipRoundTrip) {
  QByteArray text;
  for (int i = 0; i < 2000; ++i)
    text += QByteArray::fromStdString(anonymousLine("connect_requested", "info"));
  const QByteArray compressed = gzipCompress(text);
  ASSERT_GE(compressed.size(), 18);
  EXPECT_EQ(quint8(compressed[0]), 0x1f);  // gzip magic, not a bare zlib stream
  EXPECT_EQ(quint8(compressed[1]), 0x8b);
  EXPECT_LT(compressed.size(), text.size() / 10);
  EXPECT_EQ(gunzip(compressed), text);
  EXPECT_EQ(gunzip(gzipCompress(QByteArray())), QByteArray());
}

TEST(TelemetryUploadPieces, TimeInPendingFileNames) {
  const std::vector<std::pair<QString, std::optional<qint64>>> cases = {
      {QStringLiteral("events-1767225600000-0a1b2c3d.ndjson"), 1767225600000},
      {QStringLiteral("/tmp/t/pending/events-5-ffffffff.ndjson"), 5},
      {QStringLiteral("events-999999999999999-x.ndjson"), 999999999999999},
      {QStringLiteral("events-1234567890123456-0a1b2c3d.ndjson"), std::nullopt},  // 16 digits
      {QStringLiteral("events--0a1b2c3d.ndjson"), std::nullopt},
      {QStringLiteral("events-12a-0a1b2c3d.ndjson"), std::nullopt},
      {QStringLiteral("events-1767225600000.ndjson"), std::nullopt},
      {QStringLiteral("manual.ndjson"), std::nullopt},
      {QStringLiteral("/x/events-1-a/manual.ndjson"), std::nullopt},  // only the name counts
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(pendingFileTimeMs(path), expected) << path.toStdString();
  }
}

// ---------------------------------------------------------------------------------------------
// The pass, on virtual time with a fake executor

class TelemetryUploadTest : public ::testing::Test {
 protected:
  static inline const QString kSubscriptionUrl =
      QStringLiteral("https://panel.test/subs/tok-42/config.json?lang=en#top");

  void SetUp() override {
    ASSERT_TRUE(temp.isValid());
    respond = [](const HttpRequest&) { return answerStatus(200); };
    reset(QStringLiteral("telemetry"));
  }

  void TearDown() override { TelemetryService::resetForTesting({}); }

  // A fresh service whose journal lives in the folder `name` of the test's directory.
  void reset(const QString& name) {
    root = temp.path() + QLatin1Char('/') + name;
    TelemetryService::Dependencies deps;
    deps.scheduler = &scheduler;
    deps.openPreferences = [this]() -> std::shared_ptr<PreferencesStore> { return preferences; };
    deps.packageInfo = []() -> QCoro::Task<PackageInfo> {
      PackageInfo info;
      info.version = QStringLiteral("1.4.2");
      info.buildNumber = QStringLiteral("311");
      co_return info;
    };
    deps.hostDirectory = [this]() -> QCoro::Task<QString> { co_return QString(root); };
    deps.random = [this] { return ++randomCalls; };
    deps.uploadExecutor = [this](HttpRequest request) {
      requests.push_back(request);
      return respond(request);
    };
    deps.loadCaPem = [this] {
      ++caLoads;
      return kCaPem;
    };
    deps.gzipWorker = [this](QByteArray data) {
      return gzipFails ? gzipFailing(std::move(data)) : gzipInline(std::move(data));
    };
    if (fileWorker) deps.fileWorker = fileWorker;
    TelemetryService::resetForTesting(std::move(deps));
    requests.clear();
  }

  TelemetryService& service() { return TelemetryService::instance(); }

  void start(const QString& subscriptionUrl = kSubscriptionUrl) {
    TelemetrySessionContext context;
    context.subscriptionUrl = subscriptionUrl;
    context.method = QStringLiteral("xhttp");
    context.networkType = QStringLiteral("wifi");
    runTask(scheduler, service().init(context));
    service().enableUpload();
  }

  void flush(const QString& reason = QStringLiteral("test")) {
    runTask(scheduler, service().flushQueue(reason));
  }

  QString pendingDir() const { return root + QStringLiteral("/pending"); }

  // Writes a sealed journal as the journal would name it at `timeMs`.
  QString sealedFile(qint64 timeMs, const QByteArray& contents) {
    const QString path =
        pendingDir() + QLatin1Char('/') + pendingTelemetryFileName(timeMs, ++fileCounter);
    writeFile(path, contents);
    return path;
  }

  static void writeFile(const QString& path, const QByteArray& contents) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(contents);
  }

  QStringList pendingFiles() const { return QDir(pendingDir()).entryList(QDir::Files, QDir::Name); }

  // Bodies of the requests sent, decompressed.
  std::vector<std::string> sentBodies() const {
    std::vector<std::string> bodies;
    for (const HttpRequest& request : requests)
      bodies.push_back(gunzip(request.body).toStdString());
    return bodies;
  }

  // Reasons of the "telemetry_flush_requested" records anywhere in the journal.
  std::vector<std::string> flushReasons() const {
    std::vector<std::string> reasons;
    QStringList files;
    for (const QString& name : pendingFiles()) files << pendingDir() + QLatin1Char('/') + name;
    files << root + QStringLiteral("/current.ndjson");
    for (const QString& path : files) {
      QFile file(path);
      if (!file.open(QIODevice::ReadOnly)) continue;
      for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.isEmpty()) continue;
        const Json record = Json::parse(line.toStdString());
        if (record["event"] == "telemetry_flush_requested") {
          reasons.push_back(record["fields"]["reason"].get<std::string>());
        }
      }
    }
    return reasons;
  }

  QByteArray uploadable(int attempt) const {
    return ndjson({journalRecord("connect_failed", {{"reason", "timeout"}}, {{"attempt", attempt}},
                                 "error")});
  }
  static std::string uploadedLine(int attempt) {
    return anonymousLine("connect_failed", "error", {{"reason", "timeout"}},
                         {{"attempt", attempt}});
  }
  static QByteArray nothingToSend() {
    return ndjson({journalRecord("session_started", {{"session_reason", "connect"}}),
                   journalRecord("component_log", {{"component", "vpn_state"}}, nullptr, "debug")});
  }

  ManualScheduler scheduler;
  QTemporaryDir temp;
  QString root;
  std::shared_ptr<InMemoryPreferences> preferences = std::make_shared<InMemoryPreferences>();
  std::function<QCoro::Task<HttpResponse>(const HttpRequest&)> respond;
  // The journal's file worker; none: the service's own (inline on the loop).
  std::function<QCoro::Task<void>(std::function<void()>)> fileWorker;
  std::vector<HttpRequest> requests;
  bool gzipFails = false;
  int caLoads = 0;
  quint32 randomCalls = 0;
  quint32 fileCounter = 0;
};

TEST_F(TelemetryUploadTest, NothingHappensWithoutTheSwitchInitOrASubscriptionUrl) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"switch off",
       [this] {
         TelemetrySessionContext context;
         context.subscriptionUrl = kSubscriptionUrl;
         runTask(scheduler, service().init(context));
       }},
      {"not initialised", [this] { service().enableUpload(); }},
      {"no subscription URL",
       [this] {
         runTask(scheduler, service().init());
         service().enableUpload();
       }},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset(QStringLiteral("case%1").arg(++index));
    const QString sealed = sealedFile(scheduler.now() - kHourMs, uploadable(1));
    c.arrange();
    const bool initialised = service().isInitialized();
    QByteArray current;
    if (initialised) {
      runTask(scheduler, service().logEvent(QStringLiteral("connect_requested")));
      QFile file(service().currentFile());
      ASSERT_TRUE(file.open(QIODevice::ReadOnly));
      current = file.readAll();
    }

    flush(QStringLiteral("periodic"));

    EXPECT_TRUE(requests.empty());
    EXPECT_EQ(pendingFiles(), QStringList{QFileInfo(sealed).fileName()});  // nothing sealed
    EXPECT_EQ(service().isInitialized(), initialised);
    EXPECT_TRUE(flushReasons().empty());
    if (initialised) {
      QFile file(service().currentFile());
      ASSERT_TRUE(file.open(QIODevice::ReadOnly));
      EXPECT_EQ(file.readAll(), current);
    }
  }
}

TEST_F(TelemetryUploadTest, UploadsSealedFilesOldestFirstWithTheExactRequest) {
  start();
  const qint64 now = scheduler.now();
  // Written out of order: the names decide.
  sealedFile(now - kHourMs, ndjson({journalRecord("connect_failed", {{"reason", "dpi_detected"}},
                                                  {{"elapsed_ms", 1250}}, "error")}));
  sealedFile(
      now - 2 * kHourMs,
      ndjson({journalRecord("connect_requested", {{"initiator", "user"}, {"server", "de-1"}}),
              journalRecord("component_log", {{"component", "vpn_state"}}, nullptr, "debug")}));
  Json fields = Json::object();
  fields["initiator"] = "user";
  runTask(scheduler, service().logEvent(QStringLiteral("disconnect_requested"), fields));

  flush(QStringLiteral("connected"));

  ASSERT_EQ(requests.size(), 3u);
  for (const HttpRequest& request : requests) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.url.toString(),
              QStringLiteral("https://panel.test/api/telemetry/events?lang=en#top"));
    EXPECT_EQ(request.headers, (HttpHeaders{{"authorization", "Bearer tok-42"},
                                            {"content-type", "application/x-ndjson"},
                                            {"content-encoding", "gzip"},
                                            {"X-KivoVPN-Platform", "macos"}}));
    EXPECT_EQ(request.connectTimeoutMs, 15000);
    EXPECT_EQ(request.responseTimeoutMs, 20000);
    EXPECT_GT(request.bodyTimeoutMs, 0);
    EXPECT_FALSE(request.dialAddress.has_value());
    EXPECT_EQ(request.extraCaPem, kCaPem);
    // Error texts name the endpoint, never the query of the subscription URL.
    EXPECT_FALSE(request.redactedUrl.contains(QStringLiteral("lang")));
    EXPECT_FALSE(request.redactedUrl.contains(QStringLiteral("tok-42")));
  }
  // The journal's records, sealed by the pass, are the third file: its own records are not sent.
  EXPECT_EQ(sentBodies(),
            (std::vector<std::string>{
                anonymousLine("connect_requested", "info", {{"initiator", "user"}}),
                anonymousLine("connect_failed", "error", {{"reason", "dpi_detected"}},
                              {{"elapsed_ms", 1250}}),
                anonymousLine("disconnect_requested", "info", {{"initiator", "user"}})}));
  EXPECT_EQ(caLoads, 1);
  EXPECT_TRUE(pendingFiles().isEmpty());
  EXPECT_EQ(flushReasons(), std::vector<std::string>{});  // sent files are gone, current is new
  EXPECT_FALSE(service().isFlushing());
}

TEST_F(TelemetryUploadTest, AnyTwoHundredDeliversAnythingElseFailsAndEndsThePass) {
  struct Case {
    const char* name;
    std::function<QCoro::Task<HttpResponse>()> answer;
    bool delivered;
    bool gzipFails = false;
  };
  const Case cases[] = {
      {"200", [] { return answerStatus(200); }, true},
      {"202", [] { return answerStatus(202); }, true},
      {"204", [] { return answerStatus(204); }, true},
      {"299", [] { return answerStatus(299); }, true},
      {"301", [] { return answerStatus(301); }, false},
      {"401", [] { return answerStatus(401); }, false},
      {"404", [] { return answerStatus(404); }, false},
      {"413", [] { return answerStatus(413); }, false},
      {"500", [] { return answerStatus(500); }, false},
      {"socket",
       [] { return failWith(std::make_exception_ptr(SocketException(QStringLiteral("refused")))); },
       false},
      {"timeout",
       [] {
         return failWith(
             std::make_exception_ptr(TimeoutException(20000, QStringLiteral("response head"))));
       },
       false},
      {"certificate",
       [] {
         return failWith(std::make_exception_ptr(CertificateException(QStringLiteral("rogue"))));
       },
       false},
      {"gzip", [] { return answerStatus(200); }, false, true},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset(QStringLiteral("case%1").arg(++index));
    gzipFails = c.gzipFails;
    int calls = 0;
    respond = [&](const HttpRequest&) { return ++calls == 1 ? c.answer() : answerStatus(200); };
    start();
    const QString first =
        QFileInfo(sealedFile(scheduler.now() - 2 * kHourMs, uploadable(1))).fileName();
    const QString second =
        QFileInfo(sealedFile(scheduler.now() - kHourMs, uploadable(2))).fileName();

    flush();

    EXPECT_FALSE(service().isFlushing());
    if (c.delivered) {
      // Both sent; the journal sealed by the pass held nothing to send and went with them.
      EXPECT_EQ(requests.size(), 2u);
      EXPECT_TRUE(pendingFiles().isEmpty());
    } else {
      // The failed file stays, and so does everything after it: the next pass starts there.
      EXPECT_EQ(requests.size(), c.gzipFails ? 0u : 1u);
      const QStringList left = pendingFiles();
      ASSERT_EQ(left.size(), 3);
      EXPECT_EQ(left[0], first);
      EXPECT_EQ(left[1], second);
    }
  }
}

TEST_F(TelemetryUploadTest, AtMostFiveFilesPerPass) {
  start();
  for (int i = 0; i < 8; ++i) sealedFile(scheduler.now() - (10 - i) * kHourMs, uploadable(i));

  flush();
  EXPECT_EQ(sentBodies(),
            (std::vector<std::string>{uploadedLine(0), uploadedLine(1), uploadedLine(2),
                                      uploadedLine(3), uploadedLine(4)}));
  EXPECT_EQ(pendingFiles().size(), 4);  // three of ours and the journal sealed by the pass

  requests.clear();
  flush();
  EXPECT_EQ(sentBodies(),
            (std::vector<std::string>{uploadedLine(5), uploadedLine(6), uploadedLine(7)}));
  EXPECT_TRUE(pendingFiles().isEmpty());
}

TEST_F(TelemetryUploadTest, FilesWithNothingToSendStayADayUnlessSomethingIsDelivered) {
  start();
  const qint64 start = scheduler.now();
  const QString old = sealedFile(start - kHourMs, nothingToSend());
  const QString otherName = pendingDir() + QStringLiteral("/manual.ndjson");
  writeFile(otherName, nothingToSend());

  flush();
  EXPECT_TRUE(requests.empty());
  const QStringList afterFirst = pendingFiles();  // ours and the journal sealed by the pass
  EXPECT_EQ(afterFirst.size(), 3);
  EXPECT_TRUE(afterFirst.contains(QFileInfo(old).fileName()));

  // A file known to hold nothing is not read again while it is in the queue.
  QFile grown(old);
  ASSERT_TRUE(grown.open(QIODevice::Append));
  grown.write(uploadable(1));
  grown.close();
  flush();
  EXPECT_TRUE(requests.empty());

  // Just over a day after it was sealed it goes; the other sealed files are younger and the
  // file whose name holds no time stays.
  scheduler.setNow(start - kHourMs + 24 * kHourMs + 1);
  flush();
  EXPECT_TRUE(requests.empty());
  EXPECT_FALSE(QFileInfo::exists(old));
  EXPECT_TRUE(QFileInfo::exists(otherName));
  EXPECT_EQ(pendingFiles().size(), 4);  // manual and three journals sealed by the passes

  // Once something is delivered, every file with nothing to send goes in the same pass.
  sealedFile(start, uploadable(7));
  flush();
  EXPECT_EQ(sentBodies(), std::vector<std::string>{uploadedLine(7)});
  EXPECT_TRUE(pendingFiles().isEmpty());
}

TEST_F(TelemetryUploadTest, OnePassAtATime) {
  start();
  sealedFile(scheduler.now() - kHourMs, uploadable(1));
  Completer<HttpResponse> answer(scheduler);
  respond = [&](const HttpRequest&) { return waitForAnswer(answer.future()); };

  auto first = observeTask(service().flushQueue(QStringLiteral("connected")));
  scheduler.runUntilIdle();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(service().isFlushing());

  // A second call while the first waits for the panel returns at once and does nothing.
  auto second = observeTask(service().flushQueue(QStringLiteral("disconnect")));
  scheduler.runUntilIdle();
  EXPECT_TRUE(second.isDone());
  EXPECT_EQ(requests.size(), 1u);
  EXPECT_EQ(flushReasons(), std::vector<std::string>{"connected"});
  EXPECT_FALSE(first.isDone());

  answer.complete(HttpResponse{.statusCode = 200, .headers = {}, .body = {}});
  driveUntilDone(scheduler, first);
  EXPECT_FALSE(first.hasError());
  EXPECT_FALSE(service().isFlushing());

  // The next pass runs again.
  respond = [](const HttpRequest&) { return answerStatus(200); };
  sealedFile(scheduler.now(), uploadable(2));
  flush(QStringLiteral("periodic"));
  EXPECT_EQ(requests.size(), 2u);
  EXPECT_EQ(flushReasons(), std::vector<std::string>{});  // delivered files took theirs along
}

TEST_F(TelemetryUploadTest, AFileThatCannotBeDeletedFailsThatPassOnly) {
  start();
  const QString path = sealedFile(scheduler.now() - kHourMs, uploadable(1));
  // While the panel takes the file, something puts a folder in its place.
  respond = [&](const HttpRequest&) {
    QFile::remove(path);
    QDir().mkpath(path + QStringLiteral("/inside"));
    return answerStatus(200);
  };
  auto pass = observeTask(service().flushQueue(QStringLiteral("connected")));
  driveUntilDone(scheduler, pass);
  EXPECT_TRUE(pass.hasError());
  EXPECT_TRUE(pass.errorText().contains(path)) << pass.errorText().toStdString();
  EXPECT_FALSE(service().isFlushing());

  // A file that is already gone is no failure; and the next pass runs.
  QDir(path).removeRecursively();
  const QString next = sealedFile(scheduler.now(), uploadable(2));
  respond = [&](const HttpRequest&) {
    QFile::remove(next);
    return answerStatus(200);
  };
  flush();
  EXPECT_EQ(requests.size(), 2u);
  EXPECT_TRUE(pendingFiles().isEmpty());
}

TEST_F(TelemetryUploadTest, SubscriptionUrlWithoutTokenSendsNothing) {
  start(QStringLiteral("https://panel.test/subs/v2/tok-42/config.json"));
  const QString sealed = sealedFile(scheduler.now() - kHourMs, uploadable(1));

  flush();
  flush();

  EXPECT_TRUE(requests.empty());
  EXPECT_EQ(caLoads, 0);
  EXPECT_TRUE(QFileInfo::exists(sealed));
  EXPECT_EQ(flushReasons(), (std::vector<std::string>{"test", "test"}));
}

// The journal's files are the journal worker's: a sealed file is read and, once sent, deleted
// there, in turn behind the journal work handed over before, and the loop never waits on the
// disk. Here the sealed file is in place only while a piece of journal work runs, so a read or a
// delete on the loop finds nothing.
TEST_F(TelemetryUploadTest, TheSealedFileIsReadAndDeletedOnTheJournalWorker) {
  QString sealed;
  QString away;
  fileWorker = [&](std::function<void()> work) {
    return laterOnTheWorker(scheduler, [&, work = std::move(work)] {
      if (!away.isEmpty()) QFile::rename(away, sealed);
      try {
        work();
      } catch (...) {
        if (!away.isEmpty()) QFile::rename(sealed, away);
        throw;
      }
      if (!away.isEmpty()) QFile::rename(sealed, away);
    });
  };
  reset(QStringLiteral("worker"));
  start();
  sealed = sealedFile(scheduler.now() - kHourMs, uploadable(4));
  away = sealed + QStringLiteral(".away");
  ASSERT_TRUE(QFile::rename(sealed, away));

  auto pass = observeTask(service().flushQueue(QStringLiteral("connected")));
  driveUntilDone(scheduler, pass);
  EXPECT_FALSE(pass.hasError());

  EXPECT_EQ(sentBodies(), std::vector<std::string>{uploadedLine(4)});
  EXPECT_FALSE(QFileInfo::exists(away));
  EXPECT_FALSE(QFileInfo::exists(sealed));
}

TEST_F(TelemetryUploadTest, TheMaintenanceTimerRunsAPass) {
  start();
  sealedFile(scheduler.now() - kHourMs, uploadable(3));
  scheduler.advance(TelemetryService::kMaintenanceIntervalMs);
  scheduler.runUntilIdle();
  EXPECT_EQ(sentBodies(), std::vector<std::string>{uploadedLine(3)});
}

// ---------------------------------------------------------------------------------------------
// Against the local HTTPS panel: real TLS with the test CA as the extra trust root.

class TelemetryUploadLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(temp.isValid()); }
  void TearDown() override { TelemetryService::resetForTesting({}); }

  // A service on the real event loop whose uploads reach the panel: name resolution of
  // panel.test is stood in for by the loopback address.
  TelemetryService& makeService(QByteArray caPem) {
    TelemetryService::Dependencies deps;
    deps.openPreferences = [this]() -> std::shared_ptr<PreferencesStore> { return preferences; };
    deps.hostDirectory = [this]() -> QCoro::Task<QString> { co_return root(); };
    deps.loadCaPem = [caPem] { return caPem; };
    deps.uploadExecutor = [](HttpRequest request) {
      request.dialAddress = QStringLiteral("127.0.0.1");
      HttpClient client;
      return client.send(std::move(request));
    };
    TelemetryService::resetForTesting(std::move(deps));
    TelemetryService& service = TelemetryService::instance();
    TelemetrySessionContext context;
    context.subscriptionUrl =
        QStringLiteral("https://panel.test:%1/subs/tok-loop/config.json?x=1").arg(panel.port());
    QCoro::waitFor(service.init(context));
    service.enableUpload();
    return service;
  }

  QString root() const { return temp.path() + QStringLiteral("/telemetry"); }

  QString sealed(const QByteArray& contents) {
    const QString path =
        root() + QStringLiteral("/pending/") + pendingTelemetryFileName(1000, 0xabcdef01u);
    QDir().mkpath(root() + QStringLiteral("/pending"));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(contents);
    return path;
  }

  QTemporaryDir temp;
  TestPanel panel;
  std::shared_ptr<InMemoryPreferences> preferences = std::make_shared<InMemoryPreferences>();
};

TEST_F(TelemetryUploadLoopbackTest, PostsTheGzipBodyTrustedThroughTheExtraCa) {
  panel.route("POST", "/api/telemetry/events", {202, {}, "accepted"});
  const QByteArray contents =
      ndjson({journalRecord("connect_succeeded", nullptr, {{"connect_time_ms", 840}})});

  // Without the extra CA the panel's certificate is not trusted: nothing is sent, the file stays.
  const QString path = sealed(contents);
  TelemetryService& untrusting = makeService(QByteArray());
  QCoro::waitFor(untrusting.flushQueue(QStringLiteral("connected")));
  EXPECT_TRUE(panel.requests().isEmpty());
  EXPECT_TRUE(QFileInfo::exists(path));

  TelemetryService& service = makeService(TestPanel::testCaPem());
  QCoro::waitFor(service.flushQueue(QStringLiteral("connected")));

  ASSERT_EQ(panel.requests().size(), 1);
  const TestPanel::Request& request = panel.requests().first();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/telemetry/events?x=1");
  EXPECT_EQ(request.serverName, "panel.test");
  EXPECT_EQ(request.header("authorization"), "Bearer tok-loop");
  EXPECT_EQ(request.header("content-type"), "application/x-ndjson");
  EXPECT_EQ(request.header("content-encoding"), "gzip");
  EXPECT_EQ(request.header("x-kivovpn-platform"), "macos");
  EXPECT_EQ(gunzip(request.body).toStdString(),
            anonymousLine("connect_succeeded", "info", nullptr, {{"connect_time_ms", 840}}));
  EXPECT_FALSE(QFileInfo::exists(path));
}

}  // namespace
}  // namespace kivo
