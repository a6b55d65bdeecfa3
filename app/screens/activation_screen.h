#pragma once
// The screen shown while no account is active: the member types the invite code handed out by
// the organisation, and the screen passes it, trimmed and upper-cased, to the model's activation.
// Progress, failure and success are the model's; the screen only shows them.

#include <QLineEdit>
#include <QValidator>
#include <QWidget>

#include "engine/async/scheduler.h"

class QLabel;
class QPushButton;

namespace kivo {

class AppBar;
class LanguageSelector;
class Spinner;
class VpnState;

// Upper-cases text as it is typed, keeping the cursor where it was (and inside the text when
// upper-casing changes its length). Accepts everything.
class UpperCaseTextFormatter : public QValidator {
  Q_OBJECT

 public:
  using QValidator::QValidator;
  State validate(QString& input, int& position) const override;
};

// The code field: a line edit whose empty-field hint is drawn in its own colour (the style sheet
// would tint it like the typed text).
class CodeField : public QLineEdit {
  Q_OBJECT

 public:
  using QLineEdit::QLineEdit;
  void setHint(const QString& hint, const QColor& color);
  QString hint() const { return _hint; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString _hint;
  QColor _hintColor;
};

class ActivationScreen : public QWidget {
  Q_OBJECT

 public:
  // Whether this platform offers scanning a QR-coded invite with a camera. It has no camera
  // scanner, so the code field carries no scan action.
  static constexpr bool kCameraScannerAvailable = false;
  // The example code shown in the empty field.
  static constexpr char kCodeHint[] = "5E0C7D1F";
  static constexpr int kMaxContentWidth = 480;

  explicit ActivationScreen(VpnState& vpnState, QWidget* parent = nullptr);
  ActivationScreen(VpnState& vpnState, Scheduler& scheduler, QWidget* parent = nullptr);
  ~ActivationScreen() override;

  VpnState& vpnState;

  CodeField* codeField() const { return _codeField; }
  QPushButton* activateButton() const { return _button; }

 protected:
  void focusInEvent(QFocusEvent* event) override;

 private:
  void refresh();
  // Sends the field's code, trimmed and upper-cased; an empty code does nothing.
  void _activate();

  quint64 _listener = 0;
  // The model's error goes as soon as the code is edited, until the next attempt.
  bool _errorDismissed = false;
  AppBar* _appBar;
  LanguageSelector* _languageSelector;
  QLabel* _icon;
  QLabel* _title;
  QLabel* _subtitle;
  CodeField* _codeField;
  QLabel* _errorLine;
  QPushButton* _button;
  QLabel* _buttonText;
  Spinner* _progress;
};

}  // namespace kivo
