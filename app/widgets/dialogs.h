#pragma once
// Material alert dialogs that are awaited rather than run in a nested event loop: a dialog opens
// window-modal with open() and its answer arrives through a SharedTask. A dialog that goes away
// without an answer (Escape, closed, dismissed by its navigator, destroyed with its host) answers
// "dismissed" (no value).
//
// A dialog is drawn as part of the window it belongs to: undecorated, centred over that window
// with a dimmed backdrop behind it, never wider or taller than the window less a 16 px margin.
// Its buttons stand side by side while their captions fit, and stack otherwise.

#include <QDialog>
#include <QPointer>
#include <QString>
#include <optional>

#include "engine/async/scheduler.h"
#include "engine/async/tasks.h"

class QBoxLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace kivo {

class AlertDialog : public QDialog {
  Q_OBJECT

 public:
  // `host` is the page (or any widget of it) the dialog belongs to; the dialog dies with it.
  explicit AlertDialog(QWidget* host);
  ~AlertDialog() override;

  // Plain text, never rich text.
  void setTitle(const QString& title);
  void setBodyText(const QString& text);
  // Custom content in place of the body text; the dialog takes ownership.
  void setContent(QWidget* content);

  // A text button that closes the dialog with `result`. Buttons line up at the end in the order
  // they are added.
  QPushButton* addAction(const QString& text, int result, const QString& objectName);
  // A text button that closes the dialog without an answer.
  QPushButton* addDismissAction(const QString& text, const QString& objectName);

  // Opens the dialog (open(), never exec()) and returns its answer: the result of the pressed
  // action, or none when it was dismissed. The dialog deletes itself once answered; code that
  // awaits the answer must not touch it afterwards. Calling this again returns the same answer.
  SharedTask<std::optional<int>> openAsync(Scheduler& scheduler = Scheduler::main());

 signals:
  // Emitted once, when the dialog closes (not when it is destroyed while open).
  void answered(std::optional<int> answer);

 public:
  // The room a dialog keeps free at each edge of its window.
  static constexpr int kWindowInset = 16;

 protected:
  void done(int code) override;
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void finish(std::optional<int> answer);
  // Width, action layout and body height for the window as it is now; then the position.
  void fitToWindow();
  void fitBodyHeight();
  void place();
  QWidget* hostWindow() const;

  QLabel* title_;
  QScrollArea* scroll_;
  QBoxLayout* actions_;
  QPointer<QWidget> backdrop_;  // a child of the host window, which may go first
  std::optional<int> pendingAnswer_;
  bool finished_ = false;
  std::optional<Completer<std::optional<int>>> completer_;
};

struct ConfirmDialogTexts {
  QString title;
  QString body;
  QString confirm;
  QString cancel;
};

// A question with two buttons, cancel ("dialog-cancel") then confirm ("dialog-confirm"); the
// dialog itself is named "confirm-dialog". Answers true for confirm, false for cancel and none
// when dismissed.
QCoro::Task<std::optional<bool>> showConfirmDialog(QWidget* host, ConfirmDialogTexts texts,
                                                   Scheduler& scheduler = Scheduler::main());

}  // namespace kivo
