/*
 * Retries a profile save or a load of all profiles by calling itself from the completion, with one
 * try fewer each time. The caller's failure callback decides after each failed try whether to go
 * on.
 */
#include "host/store_tries.h"

namespace kivo {

void saveTrying(const std::shared_ptr<TunnelProviderManager>& profile,
                std::function<void()> prepare, StoreFailure failed, VpnCompletion done, int tries) {
  // prepare runs before every try, the retries included, because each retry re-enters here.
  if (prepare) prepare();
  profile->save([profile, prepare, failed, done, tries](std::optional<PlatformError> error) {
    // failed is called for every failed try, the last one included with 0 left. With 3 tries it is
    // told 2, 1 and 0, and the third failure goes to done.
    if (error && failed(*error, tries - 1) && tries > 1) {
      return saveTrying(profile, prepare, failed, done, tries - 1);
    }
    done(error);
  });
}

void loadAllTrying(VpnSystem& system, StoreFailure failed, VpnLoadCompletion done, int tries) {
  // The system is captured by reference, so it must outlive every try.
  system.loadAll(
      [&system, failed, done, tries](QList<std::shared_ptr<TunnelProviderManager>> profiles,
                                     std::optional<PlatformError> error) {
        if (error && failed(*error, tries - 1) && tries > 1) {
          return loadAllTrying(system, failed, done, tries - 1);
        }
        done(std::move(profiles), error);
      });
}

}  // namespace kivo
