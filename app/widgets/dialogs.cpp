#include "app/widgets/dialogs.h"

#include <QBoxLayout>
#include <QEvent>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/widgets/labels.h"
#include "app/widgets/navigator.h"
#include "app/widgets/theme.h"

namespace kivo {

namespace {

constexpr int kMinWidth = 280;
constexpr int kPreferredWidth = 420;
constexpr int kMaxWidth = 560;
constexpr int kMaxBodyHeight = 420;
constexpr int kSideMargin = 24;
constexpr int kTopMargin = 24;
constexpr int kBottomMargin = 20;
constexpr int kSpacing = 16;
constexpr int kActionSpacing = 8;
// The least the body keeps when the window is short; past it the dialog may be cut by the window.
constexpr int kMinBodyHeight = 48;

}  // namespace

AlertDialog::AlertDialog(QWidget* host)
    : QDialog(host),
      title_(plainLabel(QString(), QStringLiteral("dialog-title"), this)),
      scroll_(new QScrollArea(this)),
      actions_(new QBoxLayout(QBoxLayout::LeftToRight)) {
  setProperty("role", QStringLiteral("dialog"));
  // Part of the window it opens over, not a window of its own with a title bar.
  setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
  setFixedWidth(kPreferredWidth);

  title_->setObjectName(QStringLiteral("dialog-title"));
  title_->setWordWrap(true);
  title_->hide();

  scroll_->setObjectName(QStringLiteral("dialog-content"));
  scroll_->setFocusPolicy(Qt::NoFocus);
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

  actions_->setSpacing(kActionSpacing);
  actions_->addStretch(1);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(kSideMargin, kTopMargin, kSideMargin, kBottomMargin);
  layout->setSpacing(kSpacing);
  layout->addWidget(title_);
  layout->addWidget(scroll_, 1);
  layout->addLayout(actions_);

  if (auto* navigator = Navigator::of(host)) navigator->trackDialog(this);
}

AlertDialog::~AlertDialog() {
  delete backdrop_;
  // Destroyed while open (for instance with its page): the awaiting code hears "dismissed".
  if (!finished_ && completer_) completer_->complete(std::nullopt);
}

void AlertDialog::setTitle(const QString& title) {
  title_->setText(title);
  title_->setVisible(!title.isEmpty());
  setWindowTitle(title);
}

void AlertDialog::setBodyText(const QString& text) {
  // The body can quote outside text (an account name) with words longer than the dialog.
  auto* body = new WrappingLabel(text);
  body->setProperty("role", QStringLiteral("dialog-body"));
  body->setObjectName(QStringLiteral("dialog-body"));
  body->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  setContent(body);
}

void AlertDialog::setContent(QWidget* content) {
  delete scroll_->takeWidget();
  scroll_->setWidget(content);
  fitToWindow();
}

QPushButton* AlertDialog::addAction(const QString& text, int result, const QString& objectName) {
  auto* button = new QPushButton(text, this);
  button->setObjectName(objectName);
  actions_->addWidget(button);
  connect(button, &QPushButton::clicked, this, [this, result] {
    pendingAnswer_ = result;
    accept();
  });
  return button;
}

QPushButton* AlertDialog::addDismissAction(const QString& text, const QString& objectName) {
  auto* button = new QPushButton(text, this);
  button->setObjectName(objectName);
  actions_->addWidget(button);
  connect(button, &QPushButton::clicked, this, &QDialog::reject);
  return button;
}

QWidget* AlertDialog::hostWindow() const {
  return parentWidget() ? parentWidget()->window() : nullptr;
}

SharedTask<std::optional<int>> AlertDialog::openAsync(Scheduler& scheduler) {
  if (!completer_) {
    completer_.emplace(scheduler);
    if (finished_) {
      completer_->complete(std::nullopt);
    } else {
      fitToWindow();
      adjustSize();
      open();
    }
  }
  return completer_->future();
}

void AlertDialog::done(int code) {
  const std::optional<int> answer = code == Accepted ? pendingAnswer_ : std::nullopt;
  QDialog::done(code);
  finish(answer);
}

void AlertDialog::finish(std::optional<int> answer) {
  if (finished_) return;
  finished_ = true;
  if (backdrop_) {
    backdrop_->hide();
    backdrop_->deleteLater();
    backdrop_ = nullptr;
  }
  if (completer_) completer_->complete(answer);
  emit answered(answer);
  deleteLater();
}

void AlertDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (QWidget* window = hostWindow()) {
    // The window behind is dimmed, and the dialog follows it when it is resized or moved.
    if (!backdrop_) {
      backdrop_ = new QWidget(window);
      backdrop_->setObjectName(QStringLiteral("dialog-backdrop"));
      backdrop_->setAttribute(Qt::WA_StyledBackground);
      backdrop_->setStyleSheet(QStringLiteral("background-color: rgba(0, 0, 0, 138);"));
    }
    backdrop_->setGeometry(window->rect());
    backdrop_->raise();
    backdrop_->show();
    window->installEventFilter(this);
  }
  fitToWindow();
}

bool AlertDialog::eventFilter(QObject* watched, QEvent* event) {
  if (watched == hostWindow() && isVisible() &&
      (event->type() == QEvent::Resize || event->type() == QEvent::Move)) {
    if (backdrop_) backdrop_->setGeometry(hostWindow()->rect());
    fitToWindow();
  }
  return QDialog::eventFilter(watched, event);
}

void AlertDialog::fitToWindow() {
  QWidget* window = hostWindow();
  const int room = window ? window->width() - 2 * kWindowInset : kMaxWidth;
  // Wide content (a long link) widens the dialog up to the Material maximum; the window's width
  // bounds it in any case.
  QWidget* content = scroll_->widget();
  const int wanted = content ? content->minimumSizeHint().width() + 2 * kSideMargin : 0;
  const int width = qMin(qBound(kMinWidth, qMax(kPreferredWidth, wanted), kMaxWidth), room);
  setFixedWidth(qMax(1, width));

  // The buttons stand in a row while their captions fit side by side, else one above the other
  // at the end edge, each as wide as its caption needs.
  ensurePolished();
  int rowWidth = 0;
  int buttons = 0;
  for (int i = 0; i < actions_->count(); ++i) {
    QWidget* button = actions_->itemAt(i)->widget();
    if (!button || button->isHidden()) continue;
    button->ensurePolished();
    rowWidth += button->sizeHint().width();
    ++buttons;
  }
  if (buttons > 1) rowWidth += (buttons - 1) * kActionSpacing;
  const bool stacked = rowWidth > this->width() - 2 * kSideMargin;
  actions_->setDirection(stacked ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
  for (int i = 0; i < actions_->count(); ++i) {
    if (QWidget* button = actions_->itemAt(i)->widget()) {
      actions_->setAlignment(button, stacked ? Qt::AlignRight : Qt::Alignment());
    }
  }

  fitBodyHeight();
  if (isVisible()) {
    adjustSize();
    place();
  }
}

void AlertDialog::place() {
  QWidget* window = hostWindow();
  if (!window) return;
  const QRect area = QRect(window->mapToGlobal(QPoint(0, 0)), window->size());
  QPoint topLeft = area.center() - QPoint(width() / 2, height() / 2);
  topLeft.setX(qMax(area.left() + kWindowInset, topLeft.x()));
  topLeft.setY(qMax(area.top() + kWindowInset, topLeft.y()));
  move(topLeft);
}

// A scroll area asks for little room by itself; give it the height its wrapped content needs,
// up to a limit past which it scrolls. The limit also keeps the whole dialog inside its window.
void AlertDialog::fitBodyHeight() {
  QWidget* content = scroll_->widget();
  if (!content) return;
  // Measure with the style sheet's font, which a widget only gets when polished.
  ensurePolished();
  content->ensurePolished();
  const int width = this->width() - 2 * kSideMargin;
  const int wanted =
      content->hasHeightForWidth() ? content->heightForWidth(width) : content->sizeHint().height();
  int limit = kMaxBodyHeight;
  if (QWidget* window = hostWindow()) {
    int chrome = kTopMargin + kBottomMargin + kSpacing + actions_->sizeHint().height();
    if (!title_->isHidden()) chrome += title_->heightForWidth(width) + kSpacing;
    limit = qMin(limit, qMax(kMinBodyHeight, window->height() - 2 * kWindowInset - chrome));
  }
  // Content that fits gets no scroll bar at all: a bar that comes and goes would change the
  // width the text wraps at, and with it the height it needs.
  scroll_->setVerticalScrollBarPolicy(wanted > limit ? Qt::ScrollBarAsNeeded
                                                     : Qt::ScrollBarAlwaysOff);
  scroll_->setFixedHeight(qMin(wanted, limit));
}

namespace {
// Kept out of the coroutine below: GCC 12 has crashed compiling a type declared inside a
// coroutine's body.
constexpr int kConfirmCancel = 0;
constexpr int kConfirmYes = 1;
}  // namespace

QCoro::Task<std::optional<bool>> showConfirmDialog(QWidget* host, ConfirmDialogTexts texts,
                                                   Scheduler& scheduler) {
  auto* dialog = new AlertDialog(host);
  dialog->setObjectName(QStringLiteral("confirm-dialog"));
  dialog->setTitle(texts.title);
  dialog->setBodyText(texts.body);
  dialog->addAction(texts.cancel, kConfirmCancel, QStringLiteral("dialog-cancel"));
  dialog->addAction(texts.confirm, kConfirmYes, QStringLiteral("dialog-confirm"));
  const std::optional<int> answer = co_await dialog->openAsync(scheduler);
  if (!answer) co_return std::nullopt;
  co_return *answer == kConfirmYes;
}

}  // namespace kivo
