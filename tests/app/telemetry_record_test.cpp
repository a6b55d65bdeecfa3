// The telemetry record's key order, time stamps and identifiers.

#include "app/services/telemetry/telemetry_record.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QVariantMap>

namespace kivo {
namespace {

using Json = nlohmann::ordered_json;

constexpr qint64 kNewYear2026Ms = 1767225600000;  // 2026-01-01T00:00:00Z

// Collects the keys in iteration order; ordered_json iterates in insertion order, so the list
// shows the order in which the record builder added its keys.
std::vector<std::string> keysOf(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// The input is in microseconds since the epoch. Milliseconds are always printed with three digits,
// and six digits appear only when the value is not a whole number of milliseconds: 1234 ms plus 5
// µs prints ".234005", and 250 µs prints ".000250". The -1 case shows that a value before the
// epoch rounds down into the previous second, not toward zero.
TEST(TelemetryRecordTest, TimestampsHaveThreeDigitsOrSixWhenMicrosecondsAreSet) {
  const std::pair<qint64, const char*> cases[] = {
      {kNewYear2026Ms * 1000, "2026-01-01T00:00:00.000Z"},
      {(kNewYear2026Ms + 1234) * 1000, "2026-01-01T00:00:01.234Z"},
      {(kNewYear2026Ms + 1234) * 1000 + 5, "2026-01-01T00:00:01.234005Z"},
      {kNewYear2026Ms * 1000 + 250, "2026-01-01T00:00:00.000250Z"},
      {0, "1970-01-01T00:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999999Z"},
  };
  // Streaming the input after the check names the failing case in the test output.
  for (const auto& [micros, expected] : cases) {
    EXPECT_EQ(formatTelemetryTimestamp(micros), QString::fromLatin1(expected)) << micros;
  }
}

TEST(TelemetryRecordTest, FullRecordKeepsKeyOrderAndRedacts) {
  // Every context field is set, so every context key appears in the record with a value instead of
  // null.
  TelemetryContext context;
  context.environment = QStringLiteral("test");
  context.release = QStringLiteral("1.2.3+45");
  context.installationId = QStringLiteral("00112233aabbccdd");
  context.deviceId = QStringLiteral("ffeeddccbbaa9988");
  context.userId = QStringLiteral("alice");
  context.sessionId = QStringLiteral("1767225600000-abcdef");
  context.scenarioId = QStringLiteral("lab");
  context.selectedServer = QStringLiteral("de-1");
  context.method = QStringLiteral("xhttp");
  context.networkType = QStringLiteral("wifi");
  context.subscriptionUrl = QStringLiteral("https://panel.test/subs/abc/config.json");

  TelemetryEvent event;
  event.event = QStringLiteral("connect_failed");
  event.level = QStringLiteral("error");
  // The text holds a path token after "/subs/" and a credential value after "token="; both are
  // expected to become "<redacted>" in the line.
  event.message = QStringLiteral("GET /subs/abc/config.json: token=xyz");
  // "subscription_url" is a key whose whole value is replaced by "redacted", while "phase" passes
  // unchanged.
  event.fields = Json{{"phase", "start_vpn"}, {"subscription_url", "https://x/subs/abc"}};
  event.metrics = Json{{"elapsed_ms", 120}, {"ratio", 2.0}};
  event.runtime = QStringLiteral("native");

  // The time is 5 ms past the constant, so "ts" is expected to end in ".005Z".
  const Json record = buildTelemetryRecord(context, event, (kNewYear2026Ms + 5) * 1000);
  // The expected order is "ts", "platform", "runtime", then the context keys, then the event's
  // "level", "event", "message", "fields" and "metrics". "platform" has no context field behind
  // it.
  EXPECT_EQ(keysOf(record),
            (std::vector<std::string>{"ts", "platform", "runtime", "environment", "release",
                                      "installation_id", "device_id", "user_id", "session_id",
                                      "scenario_id", "selected_server", "method", "network_type",
                                      "level", "event", "message", "fields", "metrics"}));
  // The line is compact JSON with exactly one trailing newline. The double 2.0 keeps its ".0"
  // instead of printing as an integer.
  EXPECT_EQ(encodeTelemetryLine(record).toStdString(),
            R"({"ts":"2026-01-01T00:00:00.005Z","platform":"macos","runtime":"native",)"
            R"("environment":"test","release":"1.2.3+45","installation_id":"00112233aabbccdd",)"
            R"("device_id":"ffeeddccbbaa9988","user_id":"alice",)"
            R"("session_id":"1767225600000-abcdef","scenario_id":"lab","selected_server":"de-1",)"
            R"("method":"xhttp","network_type":"wifi","level":"error","event":"connect_failed",)"
            R"("message":"GET /subs/<redacted>/config.json: token=<redacted>",)"
            R"("fields":{"phase":"start_vpn","subscription_url":"redacted"},)"
            R"("metrics":{"elapsed_ms":120,"ratio":2.0}})"
            "\n");
}

TEST(TelemetryRecordTest, MissingContextIsNullAndEmptyPartsAreLeftOut) {
  TelemetryEvent event;
  event.event = QStringLiteral("component_log");
  event.fields = Json::object();
  event.metrics = Json::object();
  // An empty context and an event with only a name show the defaults: runtime "flutter", level
  // "info" and network type "unknown".
  const Json record = buildTelemetryRecord(TelemetryContext{}, event, kNewYear2026Ms * 1000);

  EXPECT_EQ(record["runtime"], "flutter");
  EXPECT_EQ(record["level"], "info");
  EXPECT_EQ(record["network_type"], "unknown");
  for (const char* key : {"environment", "release", "installation_id", "device_id", "user_id",
                          "session_id", "scenario_id", "selected_server", "method"}) {
    // Context keys are never dropped: an unset one is present with a null value.
    ASSERT_TRUE(record.contains(key)) << key;
    EXPECT_TRUE(record[key].is_null()) << key;
  }
  // An empty message and empty objects for fields and metrics leave their keys out entirely.
  EXPECT_FALSE(record.contains("message"));
  EXPECT_FALSE(record.contains("fields"));
  EXPECT_FALSE(record.contains("metrics"));
}

TEST(TelemetryRecordTest, IdentifiersAndPendingNames) {
  quint32 next = 0x04030201;
  // The source is deterministic: it returns 0x04030201 first and adds 0x04040404 on each call,
  // giving 0x08070605 next and then 0x0C0B0A09.
  const TelemetryRandomSource random = [&next] {
    const quint32 value = next;
    next += 0x04040404;
    return value;
  };
  // Bytes are taken lowest first from each 32-bit number.
  EXPECT_EQ(newTelemetryIdentifier(random), QStringLiteral("0102030405060708"));
  // The identifier took two calls (eight bytes). The third value, 0x0C0B0A09, supplies three bytes
  // lowest first, "090a0b", after the millisecond time and a dash.
  EXPECT_EQ(newTelemetrySessionId(kNewYear2026Ms, random), QStringLiteral("1767225600000-090a0b"));

  // Even a constant source must yield sixteen lowercase hex digits.
  const TelemetryRandomSource system = [] { return 0xDEADBEEFu; };
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{16}$"))
                  .match(newTelemetryIdentifier(system))
                  .hasMatch());

  // The random part is zero-padded to eight hex digits, so names from the same millisecond have
  // the same length.
  EXPECT_EQ(pendingTelemetryFileName(kNewYear2026Ms, 0xAB),
            QStringLiteral("events-1767225600000-000000ab.ndjson"));
  EXPECT_EQ(pendingTelemetryFileName(kNewYear2026Ms, 0xFFFFFFFF),
            QStringLiteral("events-1767225600000-ffffffff.ndjson"));
  // Names sort in time order.
  EXPECT_LT(pendingTelemetryFileName(kNewYear2026Ms, 0xFFFFFFFF),
            pendingTelemetryFileName(kNewYear2026Ms + 1, 0));
}

TEST(TelemetryRecordTest, ChannelValuesKeepTheirKinds) {
  // QVariantMap keeps its keys sorted, which is why the expected dump lists them alphabetically
  // and not in the order written here.
  QVariantMap entry{{QStringLiteral("int"), 3},
                    {QStringLiteral("double"), 2.0},
                    {QStringLiteral("bool"), true},
                    {QStringLiteral("text"), QStringLiteral("é")},
                    {QStringLiteral("null"), QVariant()},
                    {QStringLiteral("bytes"), QByteArray("\x01\xff", 2)},
                    {QStringLiteral("list"), QVariantList{1, QStringLiteral("a")}}};
  // Each kind maps to its own JSON kind: an int stays an integer, 2.0 stays a double, the bytes
  // become unsigned values (0xff gives 255), an invalid QVariant becomes null, and the list is
  // converted item by item.
  EXPECT_EQ(telemetryJsonFromVariant(entry).dump(),
            R"({"bool":true,"bytes":[1,255],"double":2.0,"int":3,"list":[1,"a"],"null":null,)"
            R"("text":"é"})");
}

}  // namespace
}  // namespace kivo
