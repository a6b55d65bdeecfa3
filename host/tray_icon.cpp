#include "host/tray_icon.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QIcon>
#include <QKeySequence>
#include <QMenu>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QPointer>
#include <QSystemTrayIcon>

namespace kivo {

namespace {

// QSystemTrayIcon has neither a disabled state nor an opacity, so the item draws both into the
// pixmap it hands over.
class SystemTrayIcon final : public TrayIcon {
 public:
  SystemTrayIcon() : tray_(new QSystemTrayIcon()) {
    QObject::connect(
        tray_, &QSystemTrayIcon::activated,
        [tray = QPointer<QSystemTrayIcon>(tray_)](QSystemTrayIcon::ActivationReason reason) {
          // A click on the button opens the menu, as the menu bar does; the context
          // click opens it by itself.
          if (!tray || reason != QSystemTrayIcon::Trigger) return;
          if (QMenu* menu = tray->contextMenu()) menu->popup(QCursor::pos());
        });
    tray_->show();
  }

  ~SystemTrayIcon() override {
    tray_->hide();
    // A menu line may be removing the item from inside its own signal; let Qt finish it first.
    tray_->deleteLater();
    if (menu_) menu_->deleteLater();
  }

  bool hasButton() const override { return QSystemTrayIcon::isSystemTrayAvailable(); }

  void setImage(const QImage& image) override {
    image_ = image;
    redraw();
  }
  void setButtonEnabled(bool enabled) override {
    enabled_ = enabled;
    redraw();
  }
  void setOpacity(double opacity) override {
    opacity_ = opacity;
    redraw();
  }

  void setMenu(std::vector<TrayMenuLine> lines) override {
    QMenu* previous = menu_;
    menu_ = new QMenu();
    actions_.clear();
    for (TrayMenuLine& line : lines) {
      if (line.separator) {
        actions_.push_back(menu_->addSeparator());
        continue;
      }
      QAction* action = menu_->addAction(line.title);
      action->setEnabled(line.enabled);
      if (!line.keyEquivalent.isEmpty()) {
        action->setShortcut(QKeySequence(QStringLiteral("Ctrl+") + line.keyEquivalent.toUpper()));
      }
      if (line.action) QObject::connect(action, &QAction::triggered, std::move(line.action));
      actions_.push_back(action);
    }
    tray_->setContextMenu(menu_);
    if (previous) previous->deleteLater();
  }

  void updateLine(std::size_t index, const QString& title, bool enabled) override {
    if (index >= actions_.size() || !actions_[index]) return;
    actions_[index]->setText(title);
    actions_[index]->setEnabled(enabled);
  }

 private:
  void redraw() {
    if (image_.isNull()) {
      tray_->setIcon(QIcon());
      return;
    }
    // The image is a template: its shape in the desktop's text colour.
    QImage shape = image_.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    shape.setDevicePixelRatio(1.0);  // drawn pixel for pixel; the ratio is set on the result
    {
      QPainter tint(&shape);
      tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
      tint.fillRect(shape.rect(), QApplication::palette().color(QPalette::WindowText));
    }
    QPixmap drawn(shape.size());
    drawn.fill(Qt::transparent);
    {
      QPainter painter(&drawn);
      // A disabled button is drawn at half strength, under the pulse's opacity.
      painter.setOpacity(opacity_ * (enabled_ ? 1.0 : 0.5));
      painter.drawImage(0, 0, shape);
    }
    drawn.setDevicePixelRatio(image_.devicePixelRatio());
    tray_->setIcon(QIcon(drawn));
  }

  QSystemTrayIcon* tray_;
  QMenu* menu_ = nullptr;
  std::vector<QPointer<QAction>> actions_;
  QImage image_;
  bool enabled_ = true;
  double opacity_ = 1.0;
};

}  // namespace

std::unique_ptr<TrayIcon> SystemStatusBar::addItem() {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return nullptr;
  return std::make_unique<SystemTrayIcon>();
}

// ---------------------------------------------------------------------------------------------
// In memory

FakeStatusBar::Item::~Item() {
  if (bar_ && bar_->item_ == this) bar_->item_ = nullptr;
}

void FakeStatusBar::Item::setMenu(std::vector<TrayMenuLine> lines) {
  lines_ = std::move(lines);
  ++menusBuilt_;
}

void FakeStatusBar::Item::updateLine(std::size_t index, const QString& title, bool enabled) {
  if (index >= lines_.size()) return;
  lines_[index].title = title;
  lines_[index].enabled = enabled;
}

const TrayMenuLine* FakeStatusBar::Item::line(const QString& title) const {
  for (const TrayMenuLine& line : lines_) {
    if (!line.separator && line.title == title) return &line;
  }
  return nullptr;
}

bool FakeStatusBar::Item::choose(const QString& title) {
  const TrayMenuLine* found = line(title);
  if (!found || !found->enabled) return false;
  // The action may remove this item; run a copy.
  const auto action = found->action;
  if (action) action();
  return true;
}

FakeStatusBar::~FakeStatusBar() {
  if (item_) item_->bar_ = nullptr;
}

std::unique_ptr<TrayIcon> FakeStatusBar::addItem() {
  if (!available) return nullptr;
  auto item = std::make_unique<Item>(*this);
  item_ = item.get();
  ++itemsCreated_;
  return item;
}

}  // namespace kivo
