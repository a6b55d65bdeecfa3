#pragma once
// The desktop's status area (the system tray) as the menu-bar item sees it: an icon button with a
// menu of lines. SystemStatusBar puts it on QSystemTrayIcon and QMenu; FakeStatusBar keeps the
// same model in memory so tests read what the item shows.

#include <QImage>
#include <QString>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace kivo {

// One line of the item's menu.
struct TrayMenuLine {
  QString title;
  bool separator = false;
  bool enabled = true;
  // A single character: the line's keyboard shortcut with the platform's command modifier.
  QString keyEquivalent;
  // None: choosing the line does nothing.
  std::function<void()> action;
};

// An item in the status area. Destroying it removes it from the status area.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;

  // False once the desktop has dropped the item's button (its status area went away).
  virtual bool hasButton() const = 0;
  // A null image leaves the button without one.
  virtual void setImage(const QImage& image) = 0;
  // A disabled button is drawn dimmed.
  virtual void setButtonEnabled(bool enabled) = 0;
  virtual void setOpacity(double opacity) = 0;
  // Replaces the menu with these lines.
  virtual void setMenu(std::vector<TrayMenuLine> lines) = 0;
  // Retitles and enables one line of the current menu.
  virtual void updateLine(std::size_t index, const QString& title, bool enabled) = 0;
};

class StatusBar {
 public:
  virtual ~StatusBar() = default;
  // A new item, shown; none when the desktop offers no status area.
  virtual std::unique_ptr<TrayIcon> addItem() = 0;
};

// The desktop's system tray.
class SystemStatusBar final : public StatusBar {
 public:
  std::unique_ptr<TrayIcon> addItem() override;
};

// In memory: what the item shows, for tests.
class FakeStatusBar final : public StatusBar {
 public:
  class Item final : public TrayIcon {
   public:
    explicit Item(FakeStatusBar& bar) : bar_(&bar) {}
    ~Item() override;

    bool hasButton() const override { return hasButton_; }
    void setImage(const QImage& image) override { image_ = image; }
    void setButtonEnabled(bool enabled) override { buttonEnabled_ = enabled; }
    void setOpacity(double opacity) override { opacity_ = opacity; }
    void setMenu(std::vector<TrayMenuLine> lines) override;
    void updateLine(std::size_t index, const QString& title, bool enabled) override;

    const QImage& image() const { return image_; }
    bool buttonEnabled() const { return buttonEnabled_; }
    double opacity() const { return opacity_; }
    const std::vector<TrayMenuLine>& lines() const { return lines_; }
    int menusBuilt() const { return menusBuilt_; }
    // The line with this title; null when there is none.
    const TrayMenuLine* line(const QString& title) const;
    // Chooses the line with this title, as the user would; false when it is missing or disabled.
    bool choose(const QString& title);
    // The desktop drops the button (the item stays until its owner removes it).
    void dropButton() { hasButton_ = false; }

   private:
    friend class FakeStatusBar;
    FakeStatusBar* bar_;
    bool hasButton_ = true;
    QImage image_;
    bool buttonEnabled_ = true;
    double opacity_ = 1.0;
    std::vector<TrayMenuLine> lines_;
    int menusBuilt_ = 0;
  };

  ~FakeStatusBar() override;
  std::unique_ptr<TrayIcon> addItem() override;

  // The item shown now; null when there is none.
  Item* item() const { return item_; }
  int itemsCreated() const { return itemsCreated_; }
  // False: the desktop has no status area, so no item can be added.
  bool available = true;

 private:
  Item* item_ = nullptr;
  int itemsCreated_ = 0;
};

}  // namespace kivo
