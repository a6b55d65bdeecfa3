#pragma once
// The user's choice of exit server and connection method. Every flow that runs a tunnel reads it;
// only the commands below change it, each named for why the choice moves: the user chose, the
// catalog or the build no longer offers it, a legacy value is replaced, or a failed switch puts
// the previous one back.

#include <QString>
#include <QStringList>

#include "app/state/catalog/server_ids.h"

namespace kivo {

class PreferencesStore;
namespace catalog {
struct SelectionRead;
}

class Selection {
 public:
  const QString& selectedServerId() const { return selectedServerId_; }
  const QString& bypassMethod() const { return bypassMethod_; }

  // Start-up: the stored server as the model uses it (trimmed, the fallback for a blank or
  // retired one); the caller writes it back when told to.
  catalog::SelectionRead loadServer(const PreferencesStore& prefs);
  // Start-up: the stored method if the account offers it, else "direct". Returns the stored
  // value ("direct" when none), for the caller to write back and report a migration.
  QString loadMethod(const PreferencesStore& prefs, const QStringList& availableMethods);

  // The user (or a server switch) chose this server.
  void choose(QString serverId) { selectedServerId_ = std::move(serverId); }
  void chooseMethod(QString method) { bypassMethod_ = std::move(method); }
  // The catalog or the built configuration no longer holds the chosen server or method.
  void fallbackServer(QString serverId) { selectedServerId_ = std::move(serverId); }
  void fallbackMethod(QString method) { bypassMethod_ = std::move(method); }
  // A legacy value ("auto", a retired server) gives way to the default.
  void resetServerToDefault() { selectedServerId_ = QString::fromUtf8(catalog::kFallbackServerId); }
  void resetMethodToDefault();
  // A refused build puts back the server it replaced, unless another was chosen meanwhile.
  void restoreServer(const QString& taken, QString previous) {
    if (selectedServerId_ == taken) selectedServerId_ = std::move(previous);
  }
  // A failed switch or activation puts back the method it replaced.
  void restoreMethod(QString method) { bypassMethod_ = std::move(method); }

  // A server switch under way, by the selection generation it began with: the user choosing its
  // server again while it runs is a choice of its own, which a failing switch must not undo.
  void beginServerSwitch(QString serverId, int generation) {
    switchingTo_ = std::move(serverId);
    switchGeneration_ = generation;
  }
  void endServerSwitch(int generation) {
    if (switchGeneration_ == generation) switchingTo_.clear();
  }
  bool switchingTo(const QString& serverId) const {
    return !switchingTo_.isEmpty() && switchingTo_ == serverId;
  }

 private:
  QString selectedServerId_ = QString::fromUtf8(catalog::kFallbackServerId);
  QString bypassMethod_ = QStringLiteral("direct");
  QString switchingTo_;
  int switchGeneration_ = 0;
};

}  // namespace kivo
