// What the application reads back from its own storage, which another process or a damaged disk
// may have changed: the stored server catalog, the host's stored engine configuration and the
// provider's configuration text. Each either reads or fails with the library's own error (a field
// of the wrong type included: a JSON library exception that escapes is a finding), and a catalog
// that reads is written and read back to the same servers.
// The first input byte picks the reader; the rest is the stored text.
#include <QString>

#include "app/state/catalog/server_catalog.h"
#include "engine/errors.h"
#include "fuzz/fuzz_support.h"
#include "providers/packet_tunnel_provider.h"

using namespace kivo;
using namespace kivo::catalog;

namespace {

// The provider's reader of its configuration text is meant for the providers only.
struct ProviderConfigurationReader : providers::PacketTunnelProvider {
  using PacketTunnelProvider::parseConfiguration;
};

void checkCatalog(const QString& text) {
  StoredServerCatalog stored;
  try {
    stored = catalog::_decodeServerCatalogPayload(text);
  } catch (const Error&) {
    return;
  }
  const QString selector = stored.selectorTag.value_or(QString());
  const StoredServerCatalog again = catalog::_decodeServerCatalogPayload(
      catalog::_encodeServerCatalogPayload(stored.servers, selector));
  KIVO_FUZZ_CHECK(again.servers.size() == stored.servers.size());
  for (size_t i = 0; i < stored.servers.size(); ++i) {
    KIVO_FUZZ_CHECK(again.servers[i].toJson() == stored.servers[i].toJson());
  }
}

void checkNativeConfig(const QString& text, const QString& selected) {
  (void)catalog::_nativeConfigLooksStale(text, selected);
  try {
    (void)catalog::_restoreServerCatalogFromNativeConfig(text, selected);
  } catch (const Error&) {
  }
}

void checkProviderConfiguration(const QString& text) {
  QString error;
  const std::optional<nlohmann::ordered_json> parsed =
      ProviderConfigurationReader::parseConfiguration(text, &error);
  if (parsed) {
    KIVO_FUZZ_CHECK(parsed->is_object() && !parsed->empty());
  } else {
    KIVO_FUZZ_CHECK(!error.isEmpty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::viewOf(data, size);
  const fuzz::Switches switches(input);
  const QString text = QString::fromUtf8(input.data(), qsizetype(input.size()));
  switch (switches.bits % 3) {
    case 0:
      checkCatalog(text);
      break;
    case 1:
      checkNativeConfig(text, QStringLiteral("nl-amsterdam"));
      break;
    default:
      checkProviderConfiguration(text);
      break;
  }
  return 0;
}
