#pragma once
// The language selector of the app bars: a face showing the current language with a drop-down
// arrow, and a menu of the two interface languages. Its owner tells it the current language and
// hears the user's choice.

#include <QPushButton>
#include <QString>

class QLabel;
class QMenu;

namespace kivo {

class LanguageSelector : public QPushButton {
  Q_OBJECT

 public:
  // Named "language-selector"; the menu's actions are "language-option-ru" and
  // "language-option-en" with the language codes as their data.
  explicit LanguageSelector(QWidget* parent = nullptr);

  // Shows `language` as the current one: "ru" is Russian, anything else English.
  void setLanguage(const QString& language);

  QMenu* menu() const { return _menu; }
  // The current language's name as the face shows it.
  QString faceText() const;

 signals:
  // The user picked the language with this code ("ru" or "en") from the menu.
  void languageChosen(const QString& code);

 private:
  void openMenu();

  QLabel* _face;
  QMenu* _menu;
};

}  // namespace kivo
