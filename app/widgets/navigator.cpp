#include "app/widgets/navigator.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <algorithm>

namespace kivo {

namespace {

// Whether `widget` is `page` or lies inside it, across window boundaries (dialogs are windows).
bool belongsTo(const QWidget* widget, const QWidget* page) {
  for (const QWidget* w = widget; w; w = w->parentWidget()) {
    if (w == page) return true;
  }
  return false;
}

}  // namespace

Navigator::Navigator(QWidget* parent, Scheduler& scheduler)
    : QWidget(parent), scheduler_(&scheduler), stack_(new QStackedWidget(this)) {
  setObjectName(QStringLiteral("navigator"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(stack_);
  // Alt+Left means "back" wherever the focus is, but buttons and scroll areas take arrow keys
  // with any modifier for themselves: it is caught on its way to them.
  qApp->installEventFilter(this);
}

Navigator::~Navigator() {
  // The pages die with the stack widget; their tasks still finish.
  for (auto& entry : entries_) {
    disconnect(entry.page, &QObject::destroyed, this, nullptr);
    entry.removed.complete();
  }
}

Navigator* Navigator::of(const QWidget* widget) {
  for (auto* w = const_cast<QWidget*>(widget); w; w = w->parentWidget()) {
    if (auto* navigator = qobject_cast<Navigator*>(w)) return navigator;
  }
  return nullptr;
}

Navigator::Entry Navigator::makeEntry(QWidget* page) {
  connect(page, &QObject::destroyed, this, &Navigator::onPageDestroyed);
  return Entry{page, Completer<void>(*scheduler_)};
}

SharedTask<void> Navigator::push(QWidget* page) {
  QWidget* previousTop = current();
  entries_.push_back(makeEntry(page));
  auto removed = entries_.back().removed.future();
  stack_->addWidget(page);
  showTop(previousTop);
  return removed;
}

bool Navigator::pop() {
  if (!canPop()) return false;
  QWidget* previousTop = current();
  Entry top = std::move(entries_.back());
  entries_.pop_back();
  showTop(previousTop);
  discard(std::move(top));
  return true;
}

void Navigator::popUntilRoot() {
  const auto dialogs = std::exchange(dialogs_, {});
  for (const auto& dialog : dialogs) {
    if (dialog && dialog->isVisible()) dialog->reject();
  }
  if (!canPop()) return;
  QWidget* previousTop = current();
  std::vector<Entry> removed(std::make_move_iterator(entries_.begin() + 1),
                             std::make_move_iterator(entries_.end()));
  entries_.erase(entries_.begin() + 1, entries_.end());
  showTop(previousTop);
  // Top first, as if popped one by one.
  for (auto it = removed.rbegin(); it != removed.rend(); ++it) discard(std::move(*it));
}

SharedTask<void> Navigator::replaceRoot(QWidget* page) {
  if (entries_.empty()) return push(page);
  QWidget* previousTop = current();
  Entry oldRoot = std::move(entries_.front());
  entries_.front() = makeEntry(page);
  auto removed = entries_.front().removed.future();
  stack_->insertWidget(0, page);
  showTop(previousTop);
  discard(std::move(oldRoot));
  return removed;
}

QWidget* Navigator::pageParent() const { return stack_; }

QWidget* Navigator::current() const { return entries_.empty() ? nullptr : entries_.back().page; }

QWidget* Navigator::root() const { return entries_.empty() ? nullptr : entries_.front().page; }

int Navigator::indexOf(const QWidget* widget) const {
  for (auto* w = widget; w; w = w->parentWidget()) {
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].page == w) return static_cast<int>(i);
    }
    if (w == this) break;
  }
  return -1;
}

bool Navigator::handleKey(QKeyEvent* event) {
  const Qt::KeyboardModifiers modifiers =
      event->modifiers() & ~(Qt::KeypadModifier | Qt::GroupSwitchModifier);
  const bool back = (event->key() == Qt::Key_Escape && modifiers == Qt::NoModifier) ||
                    (event->key() == Qt::Key_Left && modifiers == Qt::AltModifier);
  if (back) return canPop() && pop();
  const bool enter = (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
                     modifiers == Qt::NoModifier;
  if (!enter || event->isAutoRepeat()) return false;
  // A push button outside a dialog leaves Enter to its window; here it means the same as Space.
  auto* button = qobject_cast<QAbstractButton*>(QApplication::focusWidget());
  if (!button || !button->isEnabled() || !button->isVisible() || !isAncestorOf(button)) {
    return false;
  }
  button->click();
  return true;
}

bool Navigator::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    auto* target = qobject_cast<QWidget*>(watched);
    const Qt::KeyboardModifiers modifiers =
        key->modifiers() & ~(Qt::KeypadModifier | Qt::GroupSwitchModifier);
    // Only for key presses meant for this navigator's own window, not for a dialog or menu.
    if (key->key() == Qt::Key_Left && modifiers == Qt::AltModifier && target &&
        (target == this || isAncestorOf(target)) && handleKey(key)) {
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void Navigator::keyPressEvent(QKeyEvent* event) {
  if (handleKey(event)) {
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

void Navigator::trackDialog(QDialog* dialog) {
  dialogs_.removeAll(nullptr);
  dialogs_.append(dialog);
}

void Navigator::discard(Entry entry) {
  // A dialog over a page that leaves closes with it now, not when the page is finally deleted.
  const auto dialogs = dialogs_;
  for (const auto& dialog : dialogs) {
    if (dialog && dialog->isVisible() && belongsTo(dialog, entry.page)) dialog->reject();
  }
  disconnect(entry.page, &QObject::destroyed, this, nullptr);
  stack_->removeWidget(entry.page);
  entry.page->hide();
  entry.page->deleteLater();
  entry.removed.complete();
}

void Navigator::onPageDestroyed(QObject* page) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [page](const Entry& entry) { return entry.page == page; });
  if (it == entries_.end()) return;
  const bool wasTop = current() == page;
  Completer<void> removed = it->removed;
  entries_.erase(it);
  // The stack widget drops the dying page on its own.
  if (wasTop) {
    if (QWidget* top = current()) stack_->setCurrentWidget(top);
    emit currentChanged(current());
  }
  removed.complete();
}

void Navigator::showTop(QWidget* previousTop) {
  QWidget* top = current();
  // Read before the switch: hiding the page that has the focus hands it on to the next control
  // in the chain, which may well be on the new page.
  const bool focusOnTop = top && top->isAncestorOf(QApplication::focusWidget());
  if (top) stack_->setCurrentWidget(top);
  if (top != previousTop) {
    // The keyboard follows the page: focus left on a page that went away would otherwise fall
    // to the window, out of reach of the page's keys. The page itself takes the focus (one with
    // a main action hands it on) and Tab goes on from there.
    if (top && !focusOnTop) top->setFocus(Qt::OtherFocusReason);
    emit currentChanged(top);
  }
}

}  // namespace kivo
