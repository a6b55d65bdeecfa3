/*
 * Shows a bar of wrapped text near the bottom of a host widget and keeps it there. show()
 * dismisses the host's live bar, builds a new one that filters the host's events, places and
 * raises it, and arms a timer that dismisses it. Resizes of the host place it again; dismiss()
 * marks the bar, stops the timer and the filter, hides it and queues its deletion.
 */
#include "app/widgets/snack_bar.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>

#include "app/widgets/labels.h"
#include "app/widgets/theme.h"

namespace kivo {

namespace {

constexpr int kMargin = 16;
constexpr int kMaxWidth = 640;

}  // namespace

SnackBar::SnackBar(QWidget* host, const QString& text)
    : QFrame(host), label_(new WrappingLabel(text, this)) {
  setObjectName(QStringLiteral("snack-bar"));
  setProperty("role", QStringLiteral("snack-bar"));
  setAttribute(Qt::WA_StyledBackground);
  label_->setObjectName(QStringLiteral("snack-bar-text"));
  label_->setProperty("role", QStringLiteral("snack-bar-text"));
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(16, 14, 16, 14);
  layout->addWidget(label_);
  setAccessibleName(text);
  host->installEventFilter(this);
}

SnackBar* SnackBar::show(QWidget* host, const QString& text, Scheduler& scheduler,
                         qint64 durationMs) {
  if (SnackBar* previous = current(host)) previous->dismiss();
  auto* bar = new SnackBar(host, text);
  bar->place();
  bar->QWidget::show();
  bar->raise();
  bar->timer_ = scheduler.after(durationMs, [bar] { bar->dismiss(); });
  return bar;
}

SnackBar* SnackBar::current(const QWidget* host) {
  const auto bars = host->findChildren<SnackBar*>(QString(), Qt::FindDirectChildrenOnly);
  // Children come in insertion order, so walking backwards finds the newest bar not yet dismissed;
  // dismissed bars stay children until their deferred deletion runs.
  for (auto it = bars.rbegin(); it != bars.rend(); ++it) {
    if (!(*it)->dismissed_) return *it;
  }
  return nullptr;
}

QString SnackBar::text() const { return label_->text(); }

void SnackBar::dismiss() {
  if (dismissed_) return;
  dismissed_ = true;
  timer_.cancel();
  if (QWidget* host = parentWidget()) host->removeEventFilter(this);
  hide();
  deleteLater();
}

bool SnackBar::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget()) {
    if (event->type() == QEvent::Resize) place();
    // Widgets added to the page later would otherwise cover the bar.
    if (event->type() == QEvent::ChildAdded) raise();
  }
  return QFrame::eventFilter(watched, event);
}

void SnackBar::place() {
  QWidget* host = parentWidget();
  // The width is the host's width less a margin on each side, capped at kMaxWidth and never below
  // zero; a 400 px host gives 368.
  const int width = qMax(0, qMin(host->width() - 2 * kMargin, kMaxWidth));
  const int height = heightForWidth(width) > 0 ? heightForWidth(width) : sizeHint().height();
  setGeometry((host->width() - width) / 2, host->height() - height - kMargin, width, height);
}

}  // namespace kivo
