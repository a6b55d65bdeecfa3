#pragma once
// The application's page stack: one page visible at a time, pushed and popped like a browser
// history. The bottom page is the root, which the router replaces as the model's state changes.
// It also gives every page the desktop's keys: Esc and Alt+Left go back from any page above the
// root, and Enter activates the focused button as Space does.

#include <QList>
#include <QPointer>
#include <QWidget>
#include <vector>

#include "engine/async/scheduler.h"
#include "engine/async/tasks.h"

class QDialog;
class QKeyEvent;
class QStackedWidget;

namespace kivo {

class Navigator : public QWidget {
  Q_OBJECT

 public:
  explicit Navigator(QWidget* parent = nullptr, Scheduler& scheduler = Scheduler::main());
  ~Navigator() override;

  // The navigator that shows `widget` (or is `widget`), or null.
  static Navigator* of(const QWidget* widget);

  // Shows `page` on top and takes ownership of it. The returned task finishes when the page
  // leaves the stack (popped, replaced or destroyed); nothing needs to await it.
  SharedTask<void> push(QWidget* page);
  // Removes the top page unless it is the root; false when there was nothing to pop. Removed
  // pages are hidden at once (with any dialog open over them) and deleted on a later turn.
  bool pop();
  // Removes every page above the root and dismisses the dialogs opened over the navigator.
  void popUntilRoot();
  // Puts `page` at the bottom in place of the root; pages pushed above it stay. On an empty
  // stack `page` becomes the root and the current page.
  SharedTask<void> replaceRoot(QWidget* page);
  // The parent to make a page in before it is pushed or put at the root. A page made elsewhere
  // is moved here when it joins the stack, and a move restyles every widget it holds.
  QWidget* pageParent() const;

  bool canPop() const { return depth() > 1; }
  int depth() const { return static_cast<int>(entries_.size()); }
  QWidget* current() const;
  QWidget* root() const;
  // Position (0 = root) of the page that is or contains `widget`; -1 when it is not on the stack.
  int indexOf(const QWidget* widget) const;

  // Lets popUntilRoot() dismiss `dialog`; the dialog helpers call this for dialogs opened over
  // a page of this navigator.
  void trackDialog(QDialog* dialog);

  // The keys every page shares (Esc and Alt+Left back, Enter on a focused button); true when
  // `event` was one of them and was acted on. Key presses that the focused widget leaves alone
  // reach the navigator by themselves; the window that holds it hands on those sent to itself.
  bool handleKey(QKeyEvent* event);

 signals:
  // The top page changed (null when the stack became empty).
  void currentChanged(QWidget* page);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Entry {
    QWidget* page;
    Completer<void> removed;
  };

  Entry makeEntry(QWidget* page);
  // Takes the page out of the stack, deletes it on a later turn and completes its task. Pages are
  // deleted later so that a page may pop itself from one of its own slots.
  void discard(Entry entry);
  void onPageDestroyed(QObject* page);
  void showTop(QWidget* previousTop);

  Scheduler* scheduler_;
  QStackedWidget* stack_;
  std::vector<Entry> entries_;
  QList<QPointer<QDialog>> dialogs_;
};

}  // namespace kivo
