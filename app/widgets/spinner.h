#pragma once
// An indeterminate circular progress indicator. Its frames come from the Scheduler and run only
// while the spinner is visible, so tests drive it with virtual time and hidden spinners cost
// nothing.

#include <QColor>
#include <QWidget>

#include "engine/async/scheduler.h"

namespace kivo {

class Spinner : public QWidget {
  Q_OBJECT

 public:
  static constexpr qint64 kFrameMs = 16;
  static constexpr qint64 kTurnMs = 1400;  // one full turn of the arc

  explicit Spinner(QWidget* parent = nullptr, Scheduler& scheduler = Scheduler::main());

  void setDiameter(int diameter);
  void setStrokeWidth(qreal width);
  void setColor(const QColor& color);
  int diameter() const { return diameter_; }

  bool isAnimating() const { return frames_.isActive(); }
  // Milliseconds of animation since the spinner was last shown; picks the frame that is drawn.
  qint64 animationTime() const { return animationTime_; }

  QSize sizeHint() const override { return QSize(diameter_, diameter_); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void nextFrame();

  Scheduler* scheduler_;
  Timer frames_;
  qint64 startedAt_ = 0;
  qint64 animationTime_ = 0;
  int diameter_ = 40;
  qreal strokeWidth_ = 4;
  QColor color_;
};

}  // namespace kivo
