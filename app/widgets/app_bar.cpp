/*
 * Builds the header row of a page and the page frame that puts that header over a vertically
 * scrolling, padded column. The back button's visibility is worked out again on every show: in
 * Automatic mode it asks the enclosing Navigator where this bar sits. A click on the back button
 * emits backClicked() and then pops that Navigator. Its tool tip and accessible name follow locale
 * changes. Page also passes keyboard focus it receives in a non-Tab way on to its first focusable
 * descendant.
 */
#include "app/widgets/app_bar.h"

#include <QEvent>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/l10n/app_localizations.h"
#include "app/widgets/icons.h"
#include "app/widgets/navigator.h"
#include "app/widgets/theme.h"

namespace kivo {

AppBar::AppBar(const QString& title, QWidget* parent)
    : QFrame(parent),
      back_(new QPushButton(this)),
      title_(plainLabel(title, QStringLiteral("title"), this)),
      row_(new QHBoxLayout(this)) {
  setObjectName(QStringLiteral("app-bar"));
  setProperty("role", QStringLiteral("app-bar"));
  setFixedHeight(64);

  back_->setObjectName(QStringLiteral("app-bar-back"));
  back_->setProperty("role", QStringLiteral("icon"));
  back_->setIcon(kitIcon(KitIcon::ArrowBack, Theme::kWhite, 24));
  back_->setIconSize(QSize(24, 24));
  back_->setCursor(Qt::PointingHandCursor);
  // Starts hidden. Automatic mode depends on the bar's place in a Navigator, which is only checked
  // by updateBackButton() when the bar is shown.
  back_->hide();
  updateBackText();
  // backClicked() is emitted before the pop, so connected code runs while the page is still on the
  // Navigator's stack. Without an enclosing Navigator only the signal fires.
  connect(back_, &QPushButton::clicked, this, [this] {
    emit backClicked();
    if (auto* navigator = Navigator::of(this)) navigator->pop();
  });

  title_->setObjectName(QStringLiteral("app-bar-title"));

  row_->setContentsMargins(8, 8, 8, 8);
  row_->setSpacing(4);
  row_->addWidget(back_);
  row_->addSpacing(8);
  // Stretch factor 1 lets the title take the leftover width. Widgets given to addAction() later
  // land after it, at the row's end edge.
  row_->addWidget(title_, 1);
}

void AppBar::setTitle(const QString& title) { title_->setText(title); }

QString AppBar::title() const { return title_->text(); }

void AppBar::setBackButton(BackButton mode) {
  backMode_ = mode;
  // Applies at once, not only at the next show.
  updateBackButton();
}

void AppBar::addAction(QWidget* action) { row_->addWidget(action); }

void AppBar::showEvent(QShowEvent* event) {
  QFrame::showEvent(event);
  // Re-checked on each show, because the bar's index in the Navigator can change after
  // construction, for example once the page is pushed.
  updateBackButton();
}

void AppBar::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LocaleChange) updateBackText();
  QFrame::changeEvent(event);
}

// The window's locale is the interface language (the root widget sets it); pages inherit it.
void AppBar::updateBackText() {
  const QString name = locale().name();
  const QString text =
      lookupAppLocalizations(isSupportedLocale(name) ? name : QStringLiteral("en")).back();
  back_->setToolTip(text);
  back_->setAccessibleName(text);
}

void AppBar::updateBackButton() {
  bool shown = backMode_ == BackButton::Shown;
  if (backMode_ == BackButton::Automatic) {
    const Navigator* navigator = Navigator::of(this);
    // The root page (index 0) and a bar with no Navigator both hide the button; only an index
    // above 0 shows it.
    shown = navigator && navigator->indexOf(this) > 0;
  }
  back_->setVisible(shown);
}

Page::Page(const QString& title, QWidget* parent)
    : QWidget(parent),
      appBar_(new AppBar(title, this)),
      scroll_(new QScrollArea(this)),
      column_(new QVBoxLayout) {
  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("page-content"));
  // The column fills the width and gives way to a stretch below it instead of being aligned to
  // the top: an aligned layout only ever gets its size hint, which is too short for wrapped text
  // at widths narrower than the hint's.
  padding_ = new QVBoxLayout(content);
  padding_->setContentsMargins(24, 24, 24, 24);
  padding_->setSpacing(0);
  padding_->addLayout(column_);
  padding_->addStretch(1);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(0);

  scroll_->setObjectName(QStringLiteral("page-scroll"));
  // The scroll area itself shows nothing when focused: Tab goes from control to control.
  scroll_->setFocusPolicy(Qt::NoFocus);
  // A resizable content widget keeps the column as wide as the viewport. With the horizontal bar
  // off, text wraps to that width instead of scrolling sideways.
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setWidget(content);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(appBar_);
  layout->addWidget(scroll_, 1);
}

void Page::setPadding(const QMargins& padding) { padding_->setContentsMargins(padding); }

void Page::focusInEvent(QFocusEvent* event) {
  QWidget::focusInEvent(event);
  // Focus that arrived by Tab or Backtab stays where Qt's normal focus chain put it; only other
  // reasons are forwarded.
  if (event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason) return;
  // Walks the focus chain until it wraps back to the page. The first visible, enabled descendant
  // that accepts Tab focus gets the focus; if there is none, the page keeps it.
  for (QWidget* next = nextInFocusChain(); next && next != this; next = next->nextInFocusChain()) {
    if (isAncestorOf(next) && next->isVisible() && next->isEnabled() &&
        (next->focusPolicy() & Qt::TabFocus)) {
      next->setFocus(Qt::OtherFocusReason);
      return;
    }
  }
}

}  // namespace kivo
