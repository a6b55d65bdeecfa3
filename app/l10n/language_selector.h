#pragma once
// The language selector of the app bars: a face showing the current language with a drop-down
// arrow, and a menu of the two interface languages that hands the choice to the model.

#include <QPushButton>

#include "engine/async/scheduler.h"

class QLabel;
class QMenu;

namespace kivo {

class VpnState;

class LanguageSelector : public QPushButton {
  Q_OBJECT

 public:
  // Named "language-selector"; the menu's actions are "language-option-ru" and
  // "language-option-en" with the language codes as their data.
  explicit LanguageSelector(VpnState& vpnState, QWidget* parent = nullptr);
  ~LanguageSelector() override;

  VpnState& vpnState;

  QMenu* menu() const { return _menu; }
  // The current language's name as the face shows it.
  QString faceText() const;

 private:
  void refresh();
  void openMenu();
  void choose(const QString& code);

  quint64 _listener = 0;
  QLabel* _face;
  QMenu* _menu;
};

}  // namespace kivo
