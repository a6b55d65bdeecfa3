/*
 * Builds the styled surfaces, each a QFrame tagged with a "role" property. Card and Banner only
 * set up an inset vertical layout for callers to fill through body(). Chip lays an eliding label
 * out beside an optional lock picture or a remove button whose click is forwarded as
 * removeClicked(). makeDivider() returns a frame one pixel tall that spans its layout's width.
 */
#include "app/widgets/card.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/widgets/icons.h"
#include "app/widgets/labels.h"

namespace kivo {

Card::Card(QWidget* parent) : QFrame(parent), body_(new QVBoxLayout(this)) {
  setProperty("role", QStringLiteral("card"));
  body_->setContentsMargins(16, 16, 16, 16);
  body_->setSpacing(8);
}

Banner::Banner(QWidget* parent) : QFrame(parent), body_(new QVBoxLayout(this)) {
  setProperty("role", QStringLiteral("banner"));
  // The bottom inset is 4 px against 12 px on the other sides.
  body_->setContentsMargins(12, 12, 12, 4);
  body_->setSpacing(6);
}

Chip::Chip(const QString& text, Trailing trailing, QWidget* parent)
    : QFrame(parent), label_(new ElidedLabel(text, Qt::ElideMiddle, this)) {
  setProperty("role", QStringLiteral("chip"));
  // Never wider than its text needs, and narrower when the row is: the text then gives way in
  // its middle while the lock or the remove button stays.
  setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
  label_->setObjectName(QStringLiteral("chip-text"));
  label_->setProperty("role", QStringLiteral("chip-text"));

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(10, 6, 10, 6);
  row->setSpacing(4);
  // The label is added first with no stretch, so the lock or remove button always follows it at
  // the row's end.
  row->addWidget(label_);

  constexpr int kIconSize = 14;
  if (trailing == Trailing::Lock) {
    auto* lock = new QLabel(this);
    lock->setObjectName(QStringLiteral("chip-lock"));
    lock->setPixmap(kitPixmap(KitIcon::Lock, Theme::kGrey500, kIconSize));
    row->addWidget(lock);
  } else if (trailing == Trailing::Remove) {
    // Only the Remove variant creates this button; in every other case remove_ stays null.
    remove_ = new QPushButton(this);
    remove_->setObjectName(QStringLiteral("chip-remove"));
    remove_->setIcon(kitIcon(KitIcon::Close, Theme::kGrey500, kIconSize));
    remove_->setIconSize(QSize(kIconSize, kIconSize));
    // 14 + 4 gives an 18 × 18 button, which leaves 2 px around the icon on each side.
    remove_->setFixedSize(kIconSize + 4, kIconSize + 4);
    remove_->setProperty("role", QStringLiteral("chip-remove"));
    remove_->setCursor(Qt::PointingHandCursor);
    remove_->setAccessibleName(tr("Remove"));
    // Forwards the click signal to removeClicked() as it is.
    connect(remove_, &QPushButton::clicked, this, &Chip::removeClicked);
    row->addWidget(remove_);
  }
}

QString Chip::text() const { return label_->text(); }

QFrame* makeDivider(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setProperty("role", QStringLiteral("divider"));
  line->setFixedHeight(1);
  // Expanding horizontally and fixed vertically, the line fills the width its layout gives it and
  // stays exactly 1 px tall.
  line->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  return line;
}

}  // namespace kivo
