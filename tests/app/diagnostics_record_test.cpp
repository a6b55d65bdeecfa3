// SessionDiagnostics: the stored JSON text, reading it back with its defaults, and the entries
// that cannot be read.

#include <gtest/gtest.h>

#include "app/services/diagnostics/diagnostics_service.h"
#include "app/services/diagnostics/session_diagnostics.h"
#include "engine/errors.h"

namespace kivo {
namespace {

// 2026-01-01T09:05:00Z
constexpr qint64 kNineOFive = 1767258300000;

// Sets every field, including the optional exitIp and disconnectReason; the 42 ms offset shows up
// as ".042" in the written timestamp, and the Cyrillic reason checks that non-ASCII text is
// written as is rather than escaped.
SessionDiagnostics fullRecord() {
  SessionDiagnostics record;
  record.timestamp = kNineOFive + 42;
  record.networkType = QStringLiteral("wifi");
  record.method = QStringLiteral("vless_reality");
  record.server = QStringLiteral("nl-amsterdam");
  record.connectTimeMs = 1234;
  record.exitIp = QStringLiteral("203.0.113.7");
  record.sessionDurationS = 303;
  record.disconnectReason = QStringLiteral("Кабель отключён");
  return record;
}

// The round trip compares whole records, so every field written must also be read back.
TEST(SessionDiagnosticsJson, WritesEveryKeyInOrderAndReadsItBack) {
  const SessionDiagnostics record = fullRecord();
  EXPECT_EQ(record.toJsonText().toStdString(),
            R"({"timestamp":"2026-01-01T09:05:00.042Z","network_type":"wifi",)"
            R"("method":"vless_reality","server":"nl-amsterdam","connect_time_ms":1234,)"
            R"("exit_ip":"203.0.113.7","session_duration_s":303,)"
            R"("disconnect_reason":"Кабель отключён"})");
  // Reading the text back must give a record equal to the one that was written.
  EXPECT_EQ(SessionDiagnostics::fromJsonText(record.toJsonText()), record);
}

// Unset optional fields are left out rather than written as null, while connect_time_ms and
// session_duration_s still appear with their defaults of -1 and 0.
TEST(SessionDiagnosticsJson, LeavesOutTheOptionalKeysWhenUnset) {
  SessionDiagnostics record;
  record.timestamp = kNineOFive;
  record.networkType = QStringLiteral("cellular");
  record.method = QStringLiteral("xhttp");
  record.server = QStringLiteral("de-frankfurt");
  EXPECT_EQ(record.toJsonText().toStdString(),
            R"({"timestamp":"2026-01-01T09:05:00.000Z","network_type":"cellular",)"
            R"("method":"xhttp","server":"de-frankfurt","connect_time_ms":-1,)"
            R"("session_duration_s":0})");
  EXPECT_EQ(SessionDiagnostics::fromJsonText(record.toJsonText()), record);
}

// Only the timestamp is present: missing strings become "unknown" for network type and method and
// an empty server, and an explicit null exit_ip reads the same as a missing one.
TEST(SessionDiagnosticsJson, ReadsMissingAndNullFieldsAsTheirDefaults) {
  const auto record = SessionDiagnostics::fromJsonText(
      QStringLiteral(R"({"timestamp":"2026-01-01T09:05:00Z","exit_ip":null})"));
  EXPECT_EQ(record.timestamp, kNineOFive);
  EXPECT_EQ(record.networkType, QStringLiteral("unknown"));
  EXPECT_EQ(record.method, QStringLiteral("unknown"));
  EXPECT_EQ(record.server, QString());
  EXPECT_EQ(record.connectTimeMs, -1);
  EXPECT_EQ(record.sessionDurationS, 0);
  EXPECT_FALSE(record.exitIp);
  EXPECT_FALSE(record.disconnectReason);
}

TEST(SessionDiagnosticsJson, ReadsTimestampsWithOrWithoutAZone) {
  struct Case {
    const char* text;
    qint64 expected;
  };
  // Worked example: 12:05 at +03:00 is 09:05 UTC, so it gives the same milliseconds as the Z form.
  const Case cases[] = {
      {"2026-01-01T09:05:00.250Z", kNineOFive + 250},
      {"2026-01-01T12:05:00+03:00", kNineOFive},
      // No zone: read as UTC, as the history is written, whatever the machine's zone.
      {"2026-01-01T09:05:00", kNineOFive},
  };
  for (const Case& c : cases) {
    const QString json = QStringLiteral(R"({"timestamp":"%1"})").arg(QLatin1String(c.text));
    EXPECT_EQ(SessionDiagnostics::fromJsonText(json).timestamp, c.expected) << c.text;
  }
}

TEST(SessionDiagnosticsJson, RejectsEntriesItCannotRead) {
  // Rejected in turn: text that is not JSON, an array instead of an object, no timestamp, a
  // numeric timestamp, an unparseable one, a method of the wrong type, a number given as a string,
  // a fraction where an integer is needed, and an integer too large for a signed 64-bit value.
  const char* entries[] = {
      "not json",
      R"(["2026-01-01T09:05:00Z"])",
      R"({"method":"xhttp"})",
      R"({"timestamp":1767258300000})",
      R"({"timestamp":"yesterday"})",
      R"({"timestamp":"2026-01-01T09:05:00Z","method":5})",
      R"({"timestamp":"2026-01-01T09:05:00Z","connect_time_ms":"120"})",
      R"({"timestamp":"2026-01-01T09:05:00Z","session_duration_s":1.5})",
      R"({"timestamp":"2026-01-01T09:05:00Z","connect_time_ms":18446744073709551615})",
  };
  // Each entry must fail with FormatException specifically, not with another exception and not
  // with a default record.
  for (const char* entry : entries) {
    EXPECT_THROW(SessionDiagnostics::fromJsonText(QString::fromUtf8(entry)), FormatException)
        << entry;
  }
}

// The method is never set here, so "vless" is the default; a successful result has no error key,
// while a failed one adds error after latency_ms.
TEST(MethodTestResultJson, CarriesTheErrorOnlyOnFailure) {
  MethodTestResult ok;
  ok.success = true;
  ok.latencyMs = 37;
  EXPECT_EQ(ok.toJson().dump(), R"({"method":"vless","success":true,"latency_ms":37})");

  MethodTestResult failed;
  failed.latencyMs = 3;
  failed.error = QStringLiteral("SocketException: Connection refused");
  EXPECT_EQ(failed.toJson().dump(), R"({"method":"vless","success":false,"latency_ms":3,)"
                                    R"("error":"SocketException: Connection refused"})");
}

}  // namespace
}  // namespace kivo
