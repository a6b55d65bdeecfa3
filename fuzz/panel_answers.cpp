// Answers of the organisation's panel: the body decoder every answer goes through, then the
// member-settings reader and the settings import. A body either decodes or fails with
// FormatException; readers of a decoded answer fail only with the library's own errors, and the
// imported bypass domains are normalised (trimmed, lower-case, no empty entry).
#include <QStringList>

#include "app/services/subscription/subscription_core.h"
#include "app/services/subscription/synced_settings.h"
#include "app/state/settings_sync.h"
#include "engine/errors.h"
#include "fuzz/fuzz_support.h"

using namespace kivo;
using fuzz::Json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Json answer;
  try {
    answer = _decodeJsonBody(fuzz::bytesOf(data, size));
  } catch (const FormatException&) {
    return 0;
  }
  if (!answer.is_object()) return 0;

  try {
    if (const std::optional<SyncedSettings> settings = SyncedSettings::fromAnswer(answer)) {
      for (const QString& domain : settings->bypassDomains()) (void)domain.size();
    }
  } catch (const Error&) {
  }
  const auto stamp = answer.find("updated_at");
  (void)settingsStampText(stamp == answer.end() ? nullptr : &*stamp);

  const auto settings = answer.find("settings");
  const Json& imported = settings != answer.end() ? *settings : answer;
  if (const std::optional<QStringList> domains = importedBypassDomains(imported)) {
    for (const QString& domain : *domains) {
      KIVO_FUZZ_CHECK(!domain.isEmpty());
      KIVO_FUZZ_CHECK(domain == domain.trimmed());
    }
    (void)settingsPushPayload(true, *domains).dump();
  }
  return 0;
}
