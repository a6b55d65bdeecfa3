#pragma once
// Surfaces of the look: the card (dark panel with a faint border and rounded corners), the
// banner (a tinted notice), the chip (a small rounded tag) and the divider line.

#include <QFrame>
#include <QString>

#include "app/widgets/theme.h"

class QPushButton;
class QVBoxLayout;

namespace kivo {

class ElidedLabel;

// A card with a vertical layout for its content, inset 16 px unless changed.
class Card : public QFrame {
  Q_OBJECT

 public:
  explicit Card(QWidget* parent = nullptr);
  QVBoxLayout* body() const { return body_; }

 private:
  QVBoxLayout* body_;
};

// A notice tinted in a state colour (green unless another tone is set).
class Banner : public QFrame {
  Q_OBJECT

 public:
  explicit Banner(QWidget* parent = nullptr);
  QVBoxLayout* body() const { return body_; }

 private:
  QVBoxLayout* body_;
};

// A small rounded tag showing a text, optionally followed by a lock (fixed entry) or by a remove
// button ("chip-remove") that emits removeClicked(). A chip never grows past the width it is
// given: a text too long for it is cut in the middle (whole in its tool tip), and the lock or the
// remove button stays in view.
class Chip : public QFrame {
  Q_OBJECT

 public:
  enum class Trailing { None, Lock, Remove };

  explicit Chip(const QString& text, Trailing trailing = Trailing::None, QWidget* parent = nullptr);
  QString text() const;
  // Null unless the chip was made with Trailing::Remove.
  QPushButton* removeButton() const { return remove_; }

 signals:
  void removeClicked();

 private:
  ElidedLabel* label_;
  QPushButton* remove_ = nullptr;
};

// A 1 px horizontal line in white at 10 %.
QFrame* makeDivider(QWidget* parent = nullptr);

}  // namespace kivo
