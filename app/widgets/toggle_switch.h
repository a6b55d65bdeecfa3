#pragma once
// A Material on/off switch. It is a checkable button: a click, Space, Enter or Return flips it and
// it emits toggled(bool).

#include <QAbstractButton>
#include <QColor>
#include <QWidget>

class QLabel;

namespace kivo {

class ToggleSwitch : public QAbstractButton {
  Q_OBJECT

 public:
  explicit ToggleSwitch(QWidget* parent = nullptr);

  // Track colour while on; green by default.
  void setActiveColor(const QColor& color);
  QColor activeColor() const { return activeColor_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool hitButton(const QPoint& pos) const override;

 private:
  QColor activeColor_;
};

// A settings row: title (white, 16 px) over an optional subtitle (grey, 14 px) with a switch at
// the end. A click anywhere on the row flips the switch. The switch is named
// "switch-tile-toggle"; a screen gives it its own key with toggle()->setObjectName(...).
class SwitchTile : public QWidget {
  Q_OBJECT

 public:
  explicit SwitchTile(const QString& title, const QString& subtitle = QString(),
                      QWidget* parent = nullptr);

  ToggleSwitch* toggle() const { return toggle_; }
  void setTitle(const QString& title);
  void setSubtitle(const QString& subtitle);
  void setChecked(bool checked);
  bool isChecked() const;
  // Enables or disables the switch. A switch that is disabled while it has the keyboard focus
  // leaves the focus on this row (not on the next control, where a stray Space would flip
  // something else) and gets it back when it is enabled again.
  void setSwitchEnabled(bool enabled);

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QLabel* title_;
  QLabel* subtitle_;
  ToggleSwitch* toggle_;
};

// Draws `widget` and its children at 65 % opacity (a control that does not react right now).
void setDimmed(QWidget* widget, bool dimmed);

}  // namespace kivo
