#pragma once
// The top row of a page (back button, title, actions) and the page frame most screens share: an
// app bar over a vertically scrolling column.

#include <QFrame>
#include <QMargins>
#include <QString>

class QHBoxLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace kivo {

class AppBar : public QFrame {
  Q_OBJECT

 public:
  // Automatic shows the back button on every page of a Navigator but its root.
  enum class BackButton { Automatic, Shown, Hidden };

  explicit AppBar(const QString& title = QString(), QWidget* parent = nullptr);

  void setTitle(const QString& title);
  QString title() const;
  void setBackButton(BackButton mode);
  // Named "app-bar-back"; a click pops the enclosing Navigator and emits backClicked().
  QPushButton* backButton() const { return back_; }
  // Adds a widget (usually an icon button) at the end of the row.
  void addAction(QWidget* action);

 signals:
  void backClicked();

 protected:
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void updateBackButton();
  void updateBackText();

  QPushButton* back_;
  QLabel* title_;
  QHBoxLayout* row_;
  BackButton backMode_ = BackButton::Automatic;
};

// A page: app bar on top, then a scrolling column padded 24 px on every side.
class Page : public QWidget {
  Q_OBJECT

 public:
  explicit Page(const QString& title = QString(), QWidget* parent = nullptr);

  AppBar* appBar() const { return appBar_; }
  QScrollArea* scrollArea() const { return scroll_; }
  // The column to fill; its items stack from the top and wrapped text in it gets the height it
  // needs for the width it has.
  QVBoxLayout* column() const { return column_; }
  // Space around the column, 24 px on every side unless changed.
  void setPadding(const QMargins& padding);

 protected:
  // The page itself is given the focus when it comes up; the keyboard goes on to its first
  // control.
  void focusInEvent(QFocusEvent* event) override;

 private:
  AppBar* appBar_;
  QScrollArea* scroll_;
  QVBoxLayout* column_;
  QVBoxLayout* padding_ = nullptr;
};

}  // namespace kivo
