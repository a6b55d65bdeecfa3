/*
 * Tests the method and event channels over an in-process BinaryMessenger and its peer, with a
 * ManualScheduler driving both ends so that every delivery happens only inside runUntilIdle.
 * track() follows one invokeMethod task in a detached coroutine and writes its value, error and
 * resuming thread into a shared Outcome that the test reads afterwards. The method channel tests
 * cover routing in both directions, ordering, answers from other threads, first-answer-wins, error
 * mapping, codec typing and teardown. HeldWorker lets the large-argument tests hold an off-loop
 * encoding and release it on a thread of its own. The Arguments checks and the EventChannel tests,
 * with RecordingHandler on the sending side and Received on the listening side, close the file.
 */
#include <gtest/gtest.h>

#include <QPoint>
#include <QThread>
#include <deque>
#include <thread>

#include "engine/async/scheduler.h"
#include "engine/async/tasks.h"
#include "engine/async/worker.h"
#include "engine/channels/arguments.h"
#include "engine/channels/binary_messenger.h"
#include "engine/channels/event_channel.h"
#include "engine/channels/method_channel.h"
#include "engine/channels/standard_codec.h"
#include "engine/errors.h"

namespace kivo {
namespace {

// What became of one invokeMethod task.
struct Outcome {
  // Set only after value or error has been stored, so a test that sees done can read either one.
  bool done = false;
  QVariant value;
  std::exception_ptr error;
  // The thread the caller resumed on, which lets the tests check that answers come back on the
  // loop thread.
  QThread* finishedOn = nullptr;

  // Rethrows the stored error and returns it as E; if there is no error, or its type differs,
  // logic_error makes the test fail instead of yielding a default value.
  template <typename E>
  E errorAs() const {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const E& e) {
      return e;
    } catch (...) {
    }
    throw std::logic_error("the call did not fail with the expected type");
  }
};

// The shared Outcome outlives both the call and the coroutine, so the test can read it after any
// number of scheduler turns.
std::shared_ptr<Outcome> track(QCoro::Task<QVariant> task, std::function<void()> onDone = {}) {
  auto outcome = std::make_shared<Outcome>();
  // The coroutine takes its inputs as parameters, which are copied into its frame, rather than as
  // captures, which would dangle once this temporary closure is destroyed after the first
  // suspension.
  [](QCoro::Task<QVariant> task, std::shared_ptr<Outcome> outcome,
     std::function<void()> onDone) -> QCoro::Task<void> {
    try {
      outcome->value = co_await std::move(task);
    } catch (...) {
      outcome->error = std::current_exception();
    }
    outcome->done = true;
    outcome->finishedOn = QThread::currentThread();
    // onDone lets a test record the order in which callers finished.
    if (onDone) onDone();
  }(std::move(task), outcome, std::move(onDone));
  return outcome;
}

// Both ends use the same channel name, one on the messenger and one on its peer, so each end's
// calls reach the other end's handler.
class MethodChannelTest : public ::testing::Test {
 protected:
  ManualScheduler scheduler;
  BinaryMessenger messenger{scheduler};
  MethodChannel host{messenger, QStringLiteral("test/methods")};
  MethodChannel library{messenger.peer(), QStringLiteral("test/methods")};
};

TEST_F(MethodChannelTest, BothEndsCanHandleTheSameChannel) {
  // The library answers calls from the host on the very channel the host answers it on.
  host.setMethodCallHandler(
      [](const MethodCall& call, MethodResult result) { result.success("host:" + call.method); });
  library.setMethodCallHandler([](const MethodCall& call, MethodResult result) {
    result.success("library:" + call.method);
  });
  // Each side's call is routed to the other side's handler, as the prefixes in the answers show.
  auto fromLibrary = track(library.invokeMethod("getVPNStatus"));
  auto fromHost = track(host.invokeMethod("deepLinkActivate"));
  scheduler.runUntilIdle();
  EXPECT_EQ(fromLibrary->value, "host:getVPNStatus");
  EXPECT_EQ(fromHost->value, "library:deepLinkActivate");
}

TEST_F(MethodChannelTest, CallsArriveLaterAndEachAnswerReachesItsOwnCaller) {
  QStringList seen;
  std::vector<MethodResult> pending;
  host.setMethodCallHandler([&](const MethodCall& call, MethodResult result) {
    seen << call.method;
    // Keeping the MethodResult leaves the call unanswered until the test answers it.
    pending.push_back(result);
  });
  QStringList finished;
  auto a = track(library.invokeMethod("a"), [&] { finished << "a"; });
  auto b = track(library.invokeMethod("b"), [&] { finished << "b"; });
  auto c = track(library.invokeMethod("c"), [&] { finished << "c"; });
  EXPECT_TRUE(seen.isEmpty()) << "delivery must never be synchronous";

  scheduler.runUntilIdle();
  EXPECT_EQ(seen, QStringList({"a", "b", "c"}));
  ASSERT_EQ(pending.size(), 3u);
  pending[0].success("A");
  pending[1].success("B");
  pending[2].success("C");
  EXPECT_TRUE(finished.isEmpty()) << "answers are delivered on a later turn";
  scheduler.runUntilIdle();
  EXPECT_EQ(finished, QStringList({"a", "b", "c"}));
  EXPECT_EQ(a->value, "A");
  EXPECT_EQ(b->value, "B");
  EXPECT_EQ(c->value, "C");

  // Answered in reverse, each caller still gets its own result.
  pending.clear();
  finished.clear();
  auto x = track(library.invokeMethod("x"), [&] { finished << "x"; });
  auto y = track(library.invokeMethod("y"), [&] { finished << "y"; });
  scheduler.runUntilIdle();
  // Answered in reverse order: finished then reads y before x, while each value still matches its
  // own call.
  pending[1].success("Y");
  pending[0].success("X");
  scheduler.runUntilIdle();
  EXPECT_EQ(finished, QStringList({"y", "x"}));
  EXPECT_EQ(x->value, "X");
  EXPECT_EQ(y->value, "Y");
}

TEST_F(MethodChannelTest, AnswerFromAnotherThreadArrivesOnTheLoop) {
  std::optional<MethodResult> pending;
  host.setMethodCallHandler([&](const MethodCall&, MethodResult result) { pending = result; });
  auto outcome = track(library.invokeMethod("slow"));
  scheduler.runUntilIdle();
  ASSERT_TRUE(pending);

  // The thread gets its own copy of the result, which answers the same call as the copy kept in
  // pending.
  std::thread worker([result = *pending] { result.success(42); });
  worker.join();
  // The answer is recorded at once, but the caller resumes only on a later loop turn.
  EXPECT_TRUE(pending->isAnswered());
  EXPECT_FALSE(outcome->done);

  scheduler.runUntilIdle();
  ASSERT_TRUE(outcome->done);
  EXPECT_EQ(outcome->value, 42);
  EXPECT_EQ(outcome->finishedOn, QThread::currentThread());
}

TEST_F(MethodChannelTest, OnlyTheFirstAnswerCounts) {
  host.setMethodCallHandler([](const MethodCall&, MethodResult result) {
    EXPECT_FALSE(result.isAnswered());
    result.success(1);
    // A copy shares the answered state, so its success(2) is ignored, as are the error and
    // notImplemented calls below.
    MethodResult copy = result;
    EXPECT_TRUE(copy.isAnswered());
    copy.success(2);
    result.error("E", "late");
    result.notImplemented();
  });
  auto outcome = track(library.invokeMethod("once"));
  scheduler.runUntilIdle();
  ASSERT_TRUE(outcome->done);
  EXPECT_FALSE(outcome->error);
  EXPECT_EQ(outcome->value, 1);
}

TEST_F(MethodChannelTest, NotImplementedAndMissingHandlerBothThrowMissingPlugin) {
  // The empty handler removes the method call handler, the second way a call can go unimplemented.
  const std::vector<std::pair<const char*, MethodCallHandler>> cases = {
      {"not implemented", [](const MethodCall&, MethodResult result) { result.notImplemented(); }},
      {"no handler", {}},
  };
  for (const auto& [name, handler] : cases) {
    host.setMethodCallHandler(handler);
    auto outcome = track(library.invokeMethod("ping", QVariantMap{{"n", 1}}));
    scheduler.runUntilIdle();
    ASSERT_TRUE(outcome->done) << name;
    EXPECT_EQ(outcome->errorAs<MissingPluginException>().message(),
              "No implementation found for method ping on channel test/methods")
        << name;
  }
  // Setting an empty handler also unregisters the channel on the messenger.
  EXPECT_FALSE(messenger.hasMessageHandler("test/methods"));
}

TEST_F(MethodChannelTest, ErrorsReachTheCallerAsPlatformException) {
  host.setMethodCallHandler([](const MethodCall& call, MethodResult result) {
    if (call.method == "fail") {
      // The details map crosses the channel and comes back as a map holding attempt 2.
      result.error("START_FAILED", "VPN start timed out.", QVariantMap{{"attempt", 2}});
    } else if (call.method == "quiet") {
      // A null message arrives as null, not merely empty, as isNull below checks.
      result.error("NO_SESSION", QString());
    } else {
      // An exception thrown inside the handler reaches the caller as PlatformException with code
      // "error" and the exception's text.
      throw StateError("boom");
    }
  });
  auto fail = track(library.invokeMethod("fail"));
  auto quiet = track(library.invokeMethod("quiet"));
  auto thrown = track(library.invokeMethod("throw"));
  scheduler.runUntilIdle();

  const auto failed = fail->errorAs<PlatformException>();
  EXPECT_EQ(failed.code(), "START_FAILED");
  EXPECT_EQ(failed.message(), "VPN start timed out.");
  EXPECT_EQ(failed.details().toMap().value("attempt"), 2);
  EXPECT_TRUE(quiet->errorAs<PlatformException>().message().isNull());
  const auto crashed = thrown->errorAs<PlatformException>();
  EXPECT_EQ(crashed.code(), "error");
  EXPECT_EQ(crashed.message(), "Bad state: boom");
}

TEST_F(MethodChannelTest, ArgumentsAndResultsCrossAsFreshTypedValues) {
  QVariant seen;
  host.setMethodCallHandler([&](const MethodCall& call, MethodResult result) {
    seen = call.arguments;
    result.success(QVariantMap{{"count", qint64(5)}, {"ratio", 5.0}});
  });
  // A qint64 of 1 arrives as Int and a float arrives as Double, so the handler sees the codec's
  // types, not the ones it was built with.
  auto outcome = track(library.invokeMethod("m", QVariantMap{{"n", qint64(1)}, {"x", 1.0f}}));
  scheduler.runUntilIdle();
  EXPECT_EQ(seen.toMap().value("n").typeId(), QMetaType::Int);
  EXPECT_EQ(seen.toMap().value("x").typeId(), QMetaType::Double);
  EXPECT_EQ(outcome->value.toMap().value("count").typeId(), QMetaType::Int);
  EXPECT_EQ(outcome->value.toMap().value("ratio").typeId(), QMetaType::Double);

  // A result the codec cannot carry still answers the caller.
  host.setMethodCallHandler([](const MethodCall&, MethodResult result) {
    // QPoint has no encoding, so the caller receives a PlatformException with code "error" instead
    // of waiting forever.
    result.success(QVariant::fromValue(QPoint()));
  });
  auto unsendable = track(library.invokeMethod("m"));
  scheduler.runUntilIdle();
  EXPECT_EQ(unsendable->errorAs<PlatformException>().code(), "error");
}

TEST_F(MethodChannelTest, MalformedCallsAreAnsweredWithAnError) {
  bool called = false;
  host.setMethodCallHandler([&](const MethodCall&, MethodResult result) {
    called = true;
    result.success();
  });
  std::optional<std::optional<QByteArray>> reply;
  // Raw bytes sent straight through the peer, bypassing MethodChannel's encoding; the test expects
  // the codec to reject them before the handler runs.
  messenger.peer().send("test/methods",
                        QByteArray("\x07\x05"
                                   "ab",
                                   4),
                        [&](const std::optional<QByteArray>& answer) { reply = answer; });
  scheduler.runUntilIdle();
  EXPECT_FALSE(called);
  // The outer optional tells whether the reply callback ran at all, the inner one whether the
  // reply carried any bytes.
  ASSERT_TRUE(reply && *reply);
  try {
    StandardMethodCodec::decodeEnvelope(**reply);
    FAIL() << "expected an error envelope";
  } catch (const PlatformException& e) {
    EXPECT_EQ(e.code(), "error");
    EXPECT_TRUE(e.message().startsWith("FormatException: ")) << e.message().toStdString();
  }
}

// Taking the connection down settles every call still owed an answer, in both directions: one
// the host holds unanswered, one still on its way, and a call from the host into the library.
// Each caller ends with "no implementation", on a later turn, and a late answer reaches nobody.
TEST(MessengerLifetimeTest, CallsOwedAnAnswerEndAsMissingPluginWhenTheConnectionGoesAway) {
  // The inner block destroys messenger and channels at its closing brace while three calls are
  // still owed an answer.
  ManualScheduler scheduler;
  std::optional<MethodResult> held;
  std::shared_ptr<Outcome> unanswered, undelivered, fromHost;
  {
    BinaryMessenger messenger(scheduler);
    MethodChannel host(messenger, QStringLiteral("test/methods"));
    MethodChannel library(messenger.peer(), QStringLiteral("test/methods"));
    host.setMethodCallHandler([&](const MethodCall&, MethodResult result) { held = result; });
    // A library handler that never answers, so the host's call stays owed.
    library.setMethodCallHandler([](const MethodCall&, MethodResult) {});
    unanswered = track(library.invokeMethod("held"));
    fromHost = track(host.invokeMethod("deepLinkActivate"));
    scheduler.runUntilIdle();
    ASSERT_TRUE(held);
    // Sent after the held call was delivered, so this call is still on its way when the block
    // ends.
    undelivered = track(library.invokeMethod("queued"));
  }
  EXPECT_FALSE(unanswered->done) << "callers never run inside the messenger's destructor";
  scheduler.runUntilIdle();
  const std::vector<std::pair<std::shared_ptr<Outcome>, QString>> calls = {
      {unanswered, "held"}, {undelivered, "queued"}, {fromHost, "deepLinkActivate"}};
  for (const auto& [outcome, method] : calls) {
    ASSERT_TRUE(outcome->done) << method.toStdString();
    EXPECT_EQ(outcome->errorAs<MissingPluginException>().message(),
              "No implementation found for method " + method + " on channel test/methods");
  }

  // An answer given after teardown has nowhere to go; the caller keeps its MissingPluginException.
  held->success(1);
  scheduler.runUntilIdle();
  EXPECT_TRUE(unanswered->errorAs<MissingPluginException>().message().contains("held"));
}

// A worker whose jobs wait until the test runs them, each on a thread of its own: when an
// encoding ends is the test's choice, and the thread it ran on is seen.
class HeldWorker {
 public:
  explicit HeldWorker(Scheduler& scheduler) : scheduler_(scheduler) {}

  // Each call queues the work with a Completer and awaits its future, so the channel's encoding
  // waits until the test calls runNext.
  Worker worker() {
    // The lambda captures this, so the HeldWorker must outlive every channel given its worker; the
    // tests declare it before the messenger.
    return [this](std::function<void()> work) -> QCoro::Task<void> {
      Completer<void> done(scheduler_);
      jobs_.push_back({std::move(work), done});
      co_await done.future();
    };
  }

  std::size_t waiting() const { return jobs_.size(); }

  // Runs the oldest job on another thread and hands its end to the loop.
  void runNext() {
    // Call only when waiting() is nonzero; jobs are taken oldest first.
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    std::exception_ptr failure;
    // Captures by reference, which holds because the join below keeps job and failure alive for
    // the whole run of the thread.
    std::thread thread([&] {
      ranOn.push_back(std::this_thread::get_id());
      try {
        job.work();
      } catch (...) {
        failure = std::current_exception();
      }
    });
    thread.join();
    // Completed on the test thread after the join; the test expects the waiting encoder to resume
    // on the loop during runUntilIdle.
    if (failure) {
      job.done.completeError(failure);
    } else {
      job.done.complete();
    }
  }

  // The id of each thread a job ran on, in run order.
  std::vector<std::thread::id> ranOn;

 private:
  struct Job {
    std::function<void()> work;
    Completer<void> done;
  };
  Scheduler& scheduler_;
  std::deque<Job> jobs_;
};

QVariantMap largeConfig(QChar fill = QLatin1Char('x')) {
  // A string of kLargeArgumentsSize characters, a size the tests expect to send the call through
  // the channel's worker.
  return {{QStringLiteral("config"), QString(MethodChannel::kLargeArgumentsSize, fill)}};
}

// A call with large arguments is encoded on the channel's worker, off the loop, and keeps its
// place: calls sent while it is encoded, on its channel and on another, arrive after it, in the
// order they were sent. Small calls never go through the worker.
TEST(LargeArgumentsTest, AreEncodedOffTheLoopAndKeepTheirPlace) {
  ManualScheduler scheduler;
  HeldWorker encoder(scheduler);
  BinaryMessenger messenger(scheduler);
  MethodChannel host(messenger, QStringLiteral("test/methods"));
  MethodChannel hostOther(messenger, QStringLiteral("test/other"));
  MethodChannel library(messenger.peer(), QStringLiteral("test/methods"), encoder.worker());
  MethodChannel libraryOther(messenger.peer(), QStringLiteral("test/other"));
  QStringList arrived;
  QVariant config;
  host.setMethodCallHandler([&](const MethodCall& call, MethodResult result) {
    arrived << call.method;
    if (call.method == QLatin1String("saveConfig")) config = call.arguments;
    result.success(call.method);
  });
  hostOther.setMethodCallHandler([&](const MethodCall& call, MethodResult result) {
    arrived << QStringLiteral("other:") + call.method;
    result.success(true);
  });

  // A small call, made before any large one, to show that it skips the worker.
  auto before = track(library.invokeMethod("getVPNStatus"));
  scheduler.runUntilIdle();
  EXPECT_EQ(encoder.waiting(), 0u) << "a small call is encoded where it is made";
  EXPECT_EQ(arrived, QStringList{"getVPNStatus"});

  // Non-ASCII text takes the codec's other path: it must arrive as sent all the same.
  const QVariantMap large = largeConfig(QChar(0x0416));
  auto save = track(library.invokeMethod("saveConfig", large));
  auto start = track(library.invokeMethod("startVPN", QVariantMap{{"mode", "direct"}}));
  auto other = track(libraryOther.invokeMethod("ping"));
  scheduler.runUntilIdle();
  // Only the large call waits on the worker; the calls behind it are held in order rather than
  // handed to the worker.
  EXPECT_EQ(encoder.waiting(), 1u);
  EXPECT_EQ(arrived, QStringList{"getVPNStatus"}) << "nothing overtakes the call being encoded";
  EXPECT_FALSE(start->done);

  encoder.runNext();
  scheduler.runUntilIdle();
  ASSERT_EQ(encoder.ranOn.size(), 1u);
  // The encoding ran on a thread other than the test's.
  EXPECT_NE(encoder.ranOn.front(), std::this_thread::get_id());
  EXPECT_EQ(arrived, (QStringList{"getVPNStatus", "saveConfig", "startVPN", "other:ping"}));
  // The non-ASCII payload must arrive exactly as it was sent.
  EXPECT_EQ(config, QVariant(large));
  // Every call, the one before, the large one and the two held behind it, finishes without error.
  for (const auto& outcome : {before, save, start, other}) {
    ASSERT_TRUE(outcome->done);
    EXPECT_FALSE(outcome->error);
  }
  EXPECT_EQ(save->value, "saveConfig");
}

// An encoding that fails reaches its own caller as it would have on the loop (an argument the
// codec cannot carry), and the calls that waited behind it go on.
TEST(LargeArgumentsTest, AFailedEncodingFailsItsCallerAndTheCallsBehindItGoOn) {
  ManualScheduler scheduler;
  HeldWorker encoder(scheduler);
  BinaryMessenger messenger(scheduler);
  MethodChannel host(messenger, QStringLiteral("test/methods"));
  MethodChannel library(messenger.peer(), QStringLiteral("test/methods"), encoder.worker());
  QStringList arrived;
  host.setMethodCallHandler([&](const MethodCall& call, MethodResult result) {
    arrived << call.method;
    result.success(true);
  });
  QVariantMap refused = largeConfig();
  // The QPoint has no encoding, so encoding this large map fails on the worker.
  refused.insert(QStringLiteral("where"), QPoint(1, 2));
  auto failing = track(library.invokeMethod("saveConfig", refused));
  auto behind = track(library.invokeMethod("startVPN"));
  scheduler.runUntilIdle();
  EXPECT_TRUE(arrived.isEmpty());
  encoder.runNext();
  scheduler.runUntilIdle();
  ASSERT_TRUE(failing->done);
  // The caller sees the ArgumentError it would have seen had the encoding run on the loop.
  EXPECT_TRUE(failing->errorAs<ArgumentError>().message().contains("unsupported value type"));
  // startVPN, held behind the failed call, is still delivered once the failure is settled.
  EXPECT_EQ(arrived, QStringList{"startVPN"});
  EXPECT_EQ(behind->value, true);
}

// The connection going away while a call is encoded ends that call, and the one queued behind
// it, with "no implementation", as for every call owed an answer.
TEST(LargeArgumentsTest, ACallEncodedWhileTheConnectionGoesAwayEndsAsMissingPlugin) {
  ManualScheduler scheduler;
  HeldWorker encoder(scheduler);
  std::shared_ptr<Outcome> encoding, behind;
  {
    BinaryMessenger messenger(scheduler);
    MethodChannel host(messenger, QStringLiteral("test/methods"));
    MethodChannel library(messenger.peer(), QStringLiteral("test/methods"), encoder.worker());
    host.setMethodCallHandler([](const MethodCall&, MethodResult result) { result.success(); });
    // The large call is held at the worker when the block ends and the connection goes away.
    encoding = track(library.invokeMethod("saveConfig", largeConfig()));
    behind = track(library.invokeMethod("startVPN"));
    scheduler.runUntilIdle();
  }
  // The encoding is released only after teardown, so it finishes with nowhere to send the call.
  encoder.runNext();
  scheduler.runUntilIdle();
  for (const auto& [outcome, method] : std::vector<std::pair<std::shared_ptr<Outcome>, QString>>{
           {encoding, "saveConfig"}, {behind, "startVPN"}}) {
    ASSERT_TRUE(outcome->done) << method.toStdString();
    EXPECT_EQ(outcome->errorAs<MissingPluginException>().message(),
              "No implementation found for method " + method + " on channel test/methods");
  }
}

TEST(ArgumentsTest, ReadsAreStrict) {
  struct Row {
    const char* name;
    QVariant arguments;
    std::optional<bool> boolean;
    std::optional<QString> text;
    std::optional<qint64> integer;
    std::optional<double> real;
  };
  // In each row, at most one typed read succeeds, and only when the value arrived with exactly
  // that type; a null value, a missing key, list arguments or no arguments give nothing.
  const std::vector<Row> rows = {
      {"true", QVariantMap{{"k", true}}, true, {}, {}, {}},
      {"\"yes\" is text, not a Boolean", QVariantMap{{"k", "yes"}}, {}, "yes", {}, {}},
      {"1 is an integer, not a Boolean or a double", QVariantMap{{"k", 1}}, {}, {}, 1, {}},
      {"1.0 is a double, not an integer", QVariantMap{{"k", 1.0}}, {}, {}, {}, 1.0},
      {"int64", QVariantMap{{"k", qint64(1) << 40}}, {}, {}, qint64(1) << 40, {}},
      {"null value", QVariantMap{{"k", QVariant()}}, {}, {}, {}, {}},
      {"missing key", QVariantMap{{"other", true}}, {}, {}, {}, {}},
      {"arguments are a list", QVariantList{true}, {}, {}, {}, {}},
      {"no arguments", QVariant(), {}, {}, {}, {}},
  };
  for (const auto& row : rows) {
    // Read what actually arrives over a channel, not the value as built here.
    const Arguments args(StandardMessageCodec::decode(StandardMessageCodec::encode(row.arguments)));
    EXPECT_EQ(args.boolean("k"), row.boolean) << row.name;
    EXPECT_EQ(args.text("k"), row.text) << row.name;
    EXPECT_EQ(args.integer("k"), row.integer) << row.name;
    EXPECT_EQ(args.real("k"), row.real) << row.name;
  }
  // An empty map still counts as a map.
  EXPECT_TRUE(Arguments(QVariantMap{}).isMap());
  // A QVariantHash is read as a map too.
  EXPECT_TRUE(Arguments(QVariantHash{{"k", "v"}}).text("k") == "v");
  EXPECT_FALSE(Arguments(QVariant()).isMap());
  // contains reports a key whose value is null, unlike the typed reads, which return nothing for
  // it.
  EXPECT_TRUE(Arguments(QVariantMap{{"k", QVariant()}}).contains("k"));
  EXPECT_FALSE(Arguments(QVariantMap{{"k", QVariant()}}).contains("j"));
}

// The sending side's handler: records listen/cancel and keeps the last sink it was given.
struct RecordingHandler : StreamHandler {
  QVariantList listens;
  QVariantList cancels;
  std::optional<EventSink> sink;
  std::optional<ChannelError> refuseListen;

  // Each listen is recorded, even a refused one; a refusal returns the error and leaves the
  // earlier sink in place.
  std::optional<ChannelError> onListen(const QVariant& arguments, EventSink newSink) override {
    listens << arguments;
    if (refuseListen) return refuseListen;
    sink = newSink;
    return std::nullopt;
  }
  std::optional<ChannelError> onCancel(const QVariant& arguments) override {
    cancels << arguments;
    return std::nullopt;
  }
};

struct Received {
  QVariantList data;
  std::vector<std::exception_ptr> errors;
  int done = 0;

  // The three callbacks collect data, errors and end-of-stream counts separately, so each test can
  // check them apart.
  StreamSubscription listenTo(const BroadcastStream<QVariant>& stream) {
    return stream.listen([this](const QVariant& v) { data << v; },
                         [this](std::exception_ptr e) { errors.push_back(e); }, [this] { ++done; });
  }
};

class EventChannelTest : public ::testing::Test {
 protected:
  // The handler is a shared_ptr field, so it outlives the setup call and the test can inspect it
  // afterwards.
  void SetUp() override { hostChannel.setStreamHandler(handler); }

  // An event as it would arrive from the sending side, but straight onto the messenger.
  void sendRaw(const QVariant& event) {
    // Goes through the host's messenger directly, bypassing any EventSink, so it can send an event
    // while nothing is listening.
    messenger.send(kName, StandardMethodCodec::encodeSuccessEnvelope(event));
  }

  static inline const QString kName = QStringLiteral("test/events");
  ManualScheduler scheduler;
  BinaryMessenger messenger{scheduler};
  EventChannel hostChannel{messenger, kName};
  EventChannel libraryChannel{messenger.peer(), kName};
  std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
};

TEST_F(EventChannelTest, ListenAndCancelRoundTrip) {
  const BroadcastStream<QVariant> stream =
      libraryChannel.receiveBroadcastStream(QVariantMap{{"id", 7}});
  // Creating the stream alone does not send listen.
  EXPECT_TRUE(handler->listens.isEmpty()) << "nothing is sent before someone listens";

  Received received;
  StreamSubscription subscription = received.listenTo(stream);
  scheduler.runUntilIdle();
  ASSERT_EQ(handler->listens.size(), 1);
  EXPECT_EQ(handler->listens[0].toMap().value("id"), 7);
  // The sink exists only after the listen has reached the handler during runUntilIdle.
  ASSERT_TRUE(handler->sink);

  handler->sink->success(QVariantMap{{"status", "Connected"}});
  handler->sink->success(2.5);
  scheduler.runUntilIdle();
  ASSERT_EQ(received.data.size(), 2);
  EXPECT_EQ(received.data[0].toMap().value("status"), "Connected");
  EXPECT_EQ(received.data[1].typeId(), QMetaType::Double);

  // Cancelling removes the peer's message handler at once, while the cancel message reaches the
  // sending side on a later turn.
  subscription.cancel();
  EXPECT_FALSE(messenger.peer().hasMessageHandler(kName));
  scheduler.runUntilIdle();
  ASSERT_EQ(handler->cancels.size(), 1);
  EXPECT_EQ(handler->cancels[0].toMap().value("id"), 7);

  // An event sent after cancel is dropped, so the count stays at 2.
  handler->sink->success("after cancel");
  scheduler.runUntilIdle();
  EXPECT_EQ(received.data.size(), 2);
}

TEST_F(EventChannelTest, EventsWithoutListenerAreDroppedAndNeverReplayed) {
  const BroadcastStream<QVariant> stream = libraryChannel.receiveBroadcastStream();
  // Sent while no one listens: dropped, and not replayed to a later listener.
  sendRaw("before anyone listened");
  scheduler.runUntilIdle();

  Received first;
  StreamSubscription subscription = first.listenTo(stream);
  scheduler.runUntilIdle();
  handler->sink->success("live");
  scheduler.runUntilIdle();
  EXPECT_EQ(first.data, QVariantList{"live"});

  subscription.cancel();
  scheduler.runUntilIdle();
  // The first sink is kept, to show that neither it nor raw sends while away reach anyone.
  const EventSink staleSink = *handler->sink;
  staleSink.success("stale sink while away");
  sendRaw("raw while away");
  scheduler.runUntilIdle();

  Received second;
  subscription = second.listenTo(stream);
  scheduler.runUntilIdle();
  EXPECT_EQ(handler->listens.size(), 2);
  handler->sink->success("again");
  // The old sink stays dead after a new listen; only the new sink's event arrives.
  staleSink.success("stale sink after the new listen");
  scheduler.runUntilIdle();
  EXPECT_EQ(second.data, QVariantList{"again"});
  EXPECT_EQ(first.data, QVariantList{"live"});
}

TEST_F(EventChannelTest, ErrorEventAndEndOfStream) {
  const BroadcastStream<QVariant> stream = libraryChannel.receiveBroadcastStream();
  Received received;
  StreamSubscription subscription = received.listenTo(stream);
  scheduler.runUntilIdle();

  // The listener receives this as a FormatException and the stream stays open for the events that
  // follow.
  messenger.send(kName, QByteArray("\x05", 1));  // not an envelope
  handler->sink->error("STREAM_ERROR", "bad", QVariantMap{{"n", 1}});
  handler->sink->success("still open");
  // After the end, later events are dropped and done is counted once.
  handler->sink->endOfStream();
  handler->sink->success("after the end");
  scheduler.runUntilIdle();

  ASSERT_EQ(received.errors.size(), 2u);
  EXPECT_THROW(std::rethrow_exception(received.errors[0]), FormatException);
  try {
    std::rethrow_exception(received.errors[1]);
  } catch (const PlatformException& e) {
    EXPECT_EQ(e.code(), "STREAM_ERROR");
    EXPECT_EQ(e.message(), "bad");
    EXPECT_EQ(e.details().toMap().value("n"), 1);
  }
  EXPECT_EQ(received.data, QVariantList{"still open"});
  EXPECT_EQ(received.done, 1);
  // An ended stream stops listening on its own and never listens again.
  EXPECT_FALSE(messenger.peer().hasMessageHandler(kName));
  // The ended stream sent one cancel to the sending side.
  EXPECT_EQ(handler->cancels.size(), 1);
  Received late;
  late.listenTo(stream);
  scheduler.runUntilIdle();
  // A listener arriving after the end gets done at once, and no new listen is sent.
  EXPECT_EQ(late.done, 1);
  EXPECT_EQ(handler->listens.size(), 1);
}

// Two listeners share one listen, and cancel is sent only when the last of them cancels.
TEST_F(EventChannelTest, TwoListenersShareOneListen) {
  const BroadcastStream<QVariant> stream = libraryChannel.receiveBroadcastStream();
  Received one, two;
  StreamSubscription first = one.listenTo(stream);
  StreamSubscription second = two.listenTo(stream);
  scheduler.runUntilIdle();
  EXPECT_EQ(handler->listens.size(), 1);

  handler->sink->success("x");
  scheduler.runUntilIdle();
  first.cancel();
  scheduler.runUntilIdle();
  EXPECT_TRUE(handler->cancels.isEmpty());
  handler->sink->success("y");
  scheduler.runUntilIdle();
  second.cancel();
  scheduler.runUntilIdle();

  EXPECT_EQ(one.data, QVariantList{"x"});
  EXPECT_EQ(two.data, QVariantList({"x", "y"}));
  EXPECT_EQ(handler->cancels.size(), 1);
}

TEST_F(EventChannelTest, RefusalsAndUnknownCallsAreAnswered) {
  // A plain MethodChannel on the event channel's name, to send listen, cancel and an unknown
  // method directly.
  MethodChannel raw(messenger.peer(), kName);
  handler->refuseListen = ChannelError{"NOPE", "refused", {}};
  auto refused = track(raw.invokeMethod("listen"));
  auto cancel = track(raw.invokeMethod("cancel"));
  auto unknown = track(raw.invokeMethod("pause"));
  scheduler.runUntilIdle();

  EXPECT_EQ(refused->errorAs<PlatformException>().code(), "NOPE");
  EXPECT_EQ(refused->errorAs<PlatformException>().message(), "refused");
  // A refused listen leaves no active stream behind.
  const auto noStream = cancel->errorAs<PlatformException>();
  EXPECT_EQ(noStream.code(), "error");
  EXPECT_EQ(noStream.message(), "No active stream to cancel");
  // An unknown method on an event channel is answered as not implemented.
  EXPECT_NO_THROW(unknown->errorAs<MissingPluginException>());

  std::optional<std::optional<QByteArray>> reply;
  // A single raw byte that is not a valid call; the test expects an error envelope in reply.
  messenger.peer().send(kName, QByteArray("\xff", 1),
                        [&](const std::optional<QByteArray>& answer) { reply = answer; });
  scheduler.runUntilIdle();
  ASSERT_TRUE(reply && *reply);
  EXPECT_THROW(StandardMethodCodec::decodeEnvelope(**reply), PlatformException);
}

TEST_F(EventChannelTest, StreamOutlivesTheChannelObject) {
  // The stream is kept after the EventChannel object that made it is destroyed, and listening on
  // it still works.
  BroadcastStream<QVariant> stream;
  {
    EventChannel temporary(messenger.peer(), kName);
    stream = temporary.receiveBroadcastStream(QVariantMap{{"id", 1}});
  }
  Received received;
  StreamSubscription subscription = received.listenTo(stream);
  scheduler.runUntilIdle();
  ASSERT_TRUE(handler->sink);
  handler->sink->success("kept");
  scheduler.runUntilIdle();
  EXPECT_EQ(received.data, QVariantList{"kept"});
}

}  // namespace
}  // namespace kivo
