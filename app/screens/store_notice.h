#pragma once
// The line the home and activation screens show when the settings file cannot be read or saved,
// or was damaged and reset: what is wrong and where, in the interface language.

#include "app/widgets/labels.h"
#include "engine/async/change_notifier.h"

namespace kivo {

class AppLocalizations;
class VpnState;
struct StoreHealth;

// The notice for `health` in `strings`' language; empty when there is nothing to say.
QString storeNoticeText(const AppLocalizations& strings, const StoreHealth& health);

// A wrapping line of plain text in the error colour, hidden when all is well. It follows the
// model's notifications (language, and a store that fails later) by itself. A path can hold a
// folder name longer than the page is wide, so the text also breaks inside words.
class StoreNotice : public WrappingLabel {
 public:
  explicit StoreNotice(VpnState& vpnState, QWidget* parent = nullptr);
  ~StoreNotice() override;
  StoreNotice(const StoreNotice&) = delete;
  StoreNotice& operator=(const StoreNotice&) = delete;

  void refresh();

 private:
  VpnState& vpnState_;
  quint64 listener_ = 0;
};

}  // namespace kivo
