#include "app/widgets/dialogs.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/widgets/labels.h"
#include "app/widgets/navigator.h"
#include "app/widgets/theme.h"

namespace kivo {

namespace {

constexpr int kMinWidth = 320;
constexpr int kPreferredWidth = 420;
constexpr int kMaxWidth = 560;
constexpr int kMaxBodyHeight = 420;
constexpr int kSideMargin = 24;

}  // namespace

AlertDialog::AlertDialog(QWidget* host)
    : QDialog(host),
      title_(plainLabel(QString(), QStringLiteral("dialog-title"), this)),
      scroll_(new QScrollArea(this)),
      actions_(new QHBoxLayout) {
  setProperty("role", QStringLiteral("dialog"));
  setFixedWidth(kPreferredWidth);

  title_->setObjectName(QStringLiteral("dialog-title"));
  title_->setWordWrap(true);
  title_->hide();

  scroll_->setObjectName(QStringLiteral("dialog-content"));
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

  actions_->setSpacing(8);
  actions_->addStretch(1);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(kSideMargin, kSideMargin, kSideMargin, 20);
  layout->setSpacing(16);
  layout->addWidget(title_);
  layout->addWidget(scroll_, 1);
  layout->addLayout(actions_);

  if (auto* navigator = Navigator::of(host)) navigator->trackDialog(this);
}

AlertDialog::~AlertDialog() {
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
  // Wide content (a long link, a row of buttons) widens the dialog up to the Material maximum.
  const int wanted = content->minimumSizeHint().width() + 2 * kSideMargin;
  setFixedWidth(qBound(kMinWidth, qMax(kPreferredWidth, wanted), kMaxWidth));
  fitBodyHeight();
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

SharedTask<std::optional<int>> AlertDialog::openAsync(Scheduler& scheduler) {
  if (!completer_) {
    completer_.emplace(scheduler);
    if (finished_) {
      completer_->complete(std::nullopt);
    } else {
      fitBodyHeight();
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
  if (completer_) completer_->complete(answer);
  emit answered(answer);
  deleteLater();
}

void AlertDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  fitBodyHeight();
}

// A scroll area asks for little room by itself; give it the height its wrapped content needs,
// up to a limit past which it scrolls.
void AlertDialog::fitBodyHeight() {
  QWidget* content = scroll_->widget();
  if (!content) return;
  // Measure with the style sheet's font, which a widget only gets when polished.
  ensurePolished();
  content->ensurePolished();
  const int width = this->width() - 2 * kSideMargin;
  const int wanted =
      content->hasHeightForWidth() ? content->heightForWidth(width) : content->sizeHint().height();
  // Content that fits gets no scroll bar at all: a bar that comes and goes would change the
  // width the text wraps at, and with it the height it needs.
  scroll_->setVerticalScrollBarPolicy(wanted > kMaxBodyHeight ? Qt::ScrollBarAsNeeded
                                                              : Qt::ScrollBarAlwaysOff);
  const int height = qMin(wanted, kMaxBodyHeight);
  scroll_->setFixedHeight(height);
}

QCoro::Task<std::optional<bool>> showConfirmDialog(QWidget* host, ConfirmDialogTexts texts,
                                                   Scheduler& scheduler) {
  auto* dialog = new AlertDialog(host);
  dialog->setObjectName(QStringLiteral("confirm-dialog"));
  dialog->setTitle(texts.title);
  dialog->setBodyText(texts.body);
  enum Answer { kCancel = 0, kConfirm = 1 };
  dialog->addAction(texts.cancel, kCancel, QStringLiteral("dialog-cancel"));
  dialog->addAction(texts.confirm, kConfirm, QStringLiteral("dialog-confirm"));
  const std::optional<int> answer = co_await dialog->openAsync(scheduler);
  if (!answer) co_return std::nullopt;
  co_return *answer == kConfirm;
}

}  // namespace kivo
