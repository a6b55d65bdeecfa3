// The anonymiser and the redaction of telemetry: any record gives an object, a sensitive key never
// keeps its value, the anonymised record reports only an allowed platform, and redacting text a
// second time changes nothing (a secret is never half-redacted).
// The first input byte picks the reader; the rest is a JSON record (or free text).
#include <QString>
#include <algorithm>

#include "app/services/telemetry/telemetry_anonymizer.h"
#include "app/services/telemetry/telemetry_redaction.h"
#include "engine/errors.h"
#include "fuzz/fuzz_support.h"

using namespace kivo;
using fuzz::Json;

namespace {

void checkRedactedMembers(const Json& map) {
  for (const auto& [key, value] : map.items()) {
    if (isSensitiveTelemetryKey(QString::fromStdString(key))) {
      KIVO_FUZZ_CHECK(value.is_null() || value == kTelemetryRedactedValue);
    } else if (value.is_object()) {
      checkRedactedMembers(value);
    }
  }
}

void checkText(const QString& text) {
  const QString once = sanitizeTelemetryMessage(text);
  KIVO_FUZZ_CHECK(sanitizeTelemetryMessage(once) == once);
  const QString level = sanitizeTelemetryLevel(text);
  KIVO_FUZZ_CHECK(level == "error" || level == "warning" || level == "debug" || level == "info");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::viewOf(data, size);
  const fuzz::Switches switches(input);
  if (switches.bit(0)) {
    checkText(QString::fromUtf8(input.data(), qsizetype(input.size())));
    return 0;
  }
  const std::optional<Json> record = fuzz::parseOutsideJson(input);
  if (!record) return 0;

  const Json redacted = sanitizeTelemetryMap(*record);
  KIVO_FUZZ_CHECK(redacted.is_object());
  checkRedactedMembers(redacted);
  (void)redacted.dump();

  const Json anonymous = anonymousDiagnostic(*record);
  KIVO_FUZZ_CHECK(anonymous.is_object());
  if (const auto platform = anonymous.find("platform"); platform != anonymous.end()) {
    KIVO_FUZZ_CHECK(platform->is_string());
    const std::string name = platform->get<std::string>();
    KIVO_FUZZ_CHECK(std::find(kAnonymousPlatforms.begin(), kAnonymousPlatforms.end(), name) !=
                    kAnonymousPlatforms.end());
  }
  (void)anonymous.dump();
  return 0;
}
